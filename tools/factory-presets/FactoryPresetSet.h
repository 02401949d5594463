#pragma once

#include <vector>

#include <juce_core/juce_core.h>

namespace orvik::tools::presets
{

// One factory preset file as the build ships it.
struct PresetFile
{
    // Inside the factory preset folder: "<id>.orvikpreset", or
    // "C-Cindras/<id>.orvikpreset" for the saturation module's family.
    juce::String relativePath;
    // The one module type whose single-module plug-in ships it as well;
    // empty for a chain that only the rack ships.
    juce::String singleModuleType;
    // The rack's own written form of the document.
    juce::String text;
};

// Builds every factory preset through a rack: its modules added, their
// parameters set from real values, the page's UiState set, the document
// read back by a fresh rack and written again. UUIDs are derived from the
// preset identifier, so the set comes out the same on every run. Fails,
// naming the preset, when a rack refuses a step.
juce::Result buildFactoryPresets (std::vector<PresetFile>& files);

// The CMake list the build installs from: every file for the rack, and per
// module type the files of its single-module plug-in.
juce::String presetListCMake (const std::vector<PresetFile>& files);

// Writes the files and "FactoryPresets.cmake" into folder, which the call
// empties first.
juce::Result writeFactoryPresets (const std::vector<PresetFile>& files, const juce::File& folder);

} // namespace orvik::tools::presets
