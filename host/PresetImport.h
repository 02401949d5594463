#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

class PluginProcessor;

// A preset file holds at most this many bytes (4 MiB; exactly 4 MiB is
// accepted).
inline constexpr juce::int64 maxPresetFileBytes = 4194304;

// Opens a preset file chosen by the user: a QVX Rack state (".json" or
// ".qvxpreset", any letter case) is converted, any other file is read as
// our own rack document, whose user IRs lying beside it join the IR library
// first. The document is installed through the processor's preset load,
// all or nothing; a refusal anywhere leaves the processor as it was (IRs
// already copied into the library stay there). Message thread.
juce::Result importPresetFile (PluginProcessor& processor, const juce::File& file);

// Brings the user IRs a rack document names from presetFolder (each a file
// named by its digest plus ".wav") into the library in libraryFolder. Only
// files whose bytes hash to the digest are taken, and only names made of a
// digest are ever looked at or written. Returns the digests still missing
// from the library, in the document's order.
juce::StringArray importPresetIrs (const juce::XmlElement& document, const juce::File& presetFolder,
                                   const juce::File& libraryFolder);

} // namespace orvik
