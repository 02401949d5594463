#include "host/HostRequest.h"

namespace orvik
{

// The preset, library and export requests: "factory-presets", "load-factory-
// preset", "user-library", "user-library-save", "import-preset" and
// "export".
std::span<const HostOperationEntry> presetOperations()
{
    return {};
}

} // namespace orvik
