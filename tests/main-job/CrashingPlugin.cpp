// A VST3 bundle whose library aborts the process that loads it: the main
// job must lose only this plug-in's row to it.

#include <cstdlib>

[[gnu::constructor]] static void abortOnLoad()
{
    std::abort();
}
