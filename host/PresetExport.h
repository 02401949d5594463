#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

// The file name an export offers for a preset named `name` (the request's
// UiState "name"; anything but a text gives "Orvik"): its first 90
// characters without the characters the framework's file name rule
// forbids, nor control characters, nor leading dots or tildes, followed by
// ".orvikpreset". The result is one plain name: it holds no separator and
// does not start as a home-folder path, so it cannot leave the folder it is
// saved in, and it is never hidden or empty.
juce::String exportPresetFileName (const juce::var& name);

// The file an export writes for the file the user chose: the part of its
// name after the last dot replaced by "orvikpreset" (a name without a dot
// gets ".orvikpreset" added), in the same folder.
juce::File exportPresetTarget (const juce::File& chosen);

enum class NewFileResult
{
    written,
    exists,  // something (a file, a folder, a link, even a broken one) is there
    failed,  // could not be created or written; nothing of ours is left
};

// Writes the bytes to a file that must not exist yet: created exclusively,
// never through a symbolic link, with the given permissions, every byte
// written, then synced and closed. A file this call created but could not
// complete is removed again, so a failure leaves nothing behind.
NewFileResult writeNewFile (const juce::File& target, const void* data, std::size_t size, int mode);

// Puts the user IRs a rack document names beside an exported preset, each
// as the file named by its digest plus ".wav" in destinationFolder, copied
// from the library's file of that digest. A file already there with those
// contents counts; anything else at that name is left as it is. A copy is
// made only from a library file whose bytes hash to its digest.
// Returns how many of the referenced IRs lie beside the preset afterwards.
int exportPresetIrs (const juce::XmlElement& document, const juce::File& destinationFolder, const juce::File& libraryFolder);

} // namespace orvik
