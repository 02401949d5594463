#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

class PluginProcessor;

// Factory presets: rack documents shipped with the plug-in, one
// "<presetId>.orvikpreset" file each; the saturation module's family
// ("CCINDRAS_" identifiers) in the sub-folder "C-Cindras". Nothing is
// cached: every call reads the folders and files again. Message side.

// A preset identifier: 1 to 64 of the letters, digits, "_" and "-", so it
// names one file in its folder and can climb out of none.
bool isFactoryPresetId (const juce::String& presetId);

// "ORVIK_FACTORY_PRESETS" when it is an absolute path; otherwise
// "factory-presets" in the bundle's Contents/Resources, or beside the
// current application file when that is no folder (a Linux plug-in's
// shared object, a Standalone's executable).
juce::File factoryPresetFolder();

// Where a preset of this identifier lives; the identifier is not checked.
juce::File factoryPresetFile (const juce::File& folder, const juce::String& presetId);

// {"ok": true, "presets": [...]}: every loadable preset of the main folder
// in file-name order, then those of "C-Cindras"; files that fail a check
// are left out. Never fails.
juce::var listFactoryPresets();

// Reads the preset of this identifier and installs it through the
// processor's preset load (cross-faded). Refused before anything changes
// when the identifier, the file or its UiState is wrong; an install that
// fails keeps the previous document playing.
juce::Result loadFactoryPreset (PluginProcessor& processor, const juce::String& presetId);

// The whole file when it exists as a file of at most maxBytes bytes, read
// once (so a file that grows after the size check is refused, not cut).
bool readBoundedFile (const juce::File& file, juce::int64 maxBytes, juce::MemoryBlock& bytes);

} // namespace orvik
