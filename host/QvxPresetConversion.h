#pragma once

#include <memory>

#include <juce_core/juce_core.h>

namespace orvik
{

// The module type of ours that plays the role of a QVX Rack module key
// (one instance suffix "x2", "x3" or "x4" allowed), or empty text. The two
// compressor keys depend on the module's algorithm member.
juce::String mapQvxModuleName (const juce::String& key, const juce::var& moduleObject);

// Turns a QVX Rack version 7 preset state into a rack document (root
// "OrvikPreset", schema version 2) that the processor's install validates
// as any other. On failure document is reset and the result carries the one
// sentence that says why. Message thread.
juce::Result convertQvxPreset (const juce::var& json, const juce::String& name, const juce::String& presetId,
                               std::unique_ptr<juce::XmlElement>& document);

} // namespace orvik
