// Writes the factory presets and the list the build installs them from into
// a folder: the committed one is host/factory-presets.
//   factory_presets host/factory-presets

#include <cstdio>

#include "tools/factory-presets/FactoryPresetSet.h"

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: factory_presets <folder>\n");
        return 2;
    }
    std::vector<orvik::tools::presets::PresetFile> files;
    auto result = orvik::tools::presets::buildFactoryPresets (files);
    if (result.wasOk())
        result = orvik::tools::presets::writeFactoryPresets (files, juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    if (result.failed())
    {
        std::fprintf (stderr, "factory_presets: %s\n", result.getErrorMessage().toRawUTF8());
        return 1;
    }
    std::printf ("factory_presets: %d presets written\n", (int) files.size());
    return 0;
}
