// Writes the editor page's module catalogue: the committed one is
// editor/project/rack/catalogue.js.
//   page_catalogue editor/project/rack/catalogue.js

#include <cstdio>

#include <juce_core/juce_core.h>

#include "tools/page-catalogue/PageCatalogue.h"

// Builds the whole catalogue in memory before touching the target file, and exits with 0 when
// written, 1 when the write fails and 2 on a wrong argument count.
int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: page_catalogue <file>\n");
        return 2;
    }
    const auto text = orvik::tools::buildPageCatalogue();
    // A relative argument resolves against the working directory; an absolute one is taken as it
    // is.
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]);
    // JUCE writes a temporary file first, so a failed write leaves the old catalogue in place.
    if (! file.replaceWithData (text.data(), text.size()))
    {
        std::fprintf (stderr, "page_catalogue: cannot write %s\n", file.getFullPathName().toRawUTF8());
        return 1;
    }
    std::printf ("page_catalogue: %zu bytes written\n", text.size());
    return 0;
}
