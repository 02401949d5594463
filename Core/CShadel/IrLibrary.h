#pragma once

#include <string_view>
#include <vector>

#include <juce_core/juce_core.h>

namespace orvik::shadel
{

// The user's impulse responses: one folder shared by every instance and
// project. Each IR is stored under its content identity, a file named by
// the SHA-256 of its bytes plus ".wav", and "library.json" gives each
// identity a display name and a few facts. Message thread (or a module's
// preparation, which only reads).

// One IR of the library.
struct IrLibraryEntry
{
    juce::String sha256; // 64 lower-case hex digits
    juce::String name;
    int channels = 0;
    double seconds = 0.0;
    double sampleRate = 0.0;
};

// "ORVIK_IR_LIBRARY" when it is set to an absolute path, else
// "Library/Application Support/Corvane Audio Lab/Orvik/IRs" in the user's
// home folder. Evaluated on every call; the folder need not exist.
juce::File irLibraryFolder();

// The sentence with which a module refuses to prepare without its user IR.
juce::String missingUserIrMessage (const juce::String& digest);

// The import checks on a file as it stands (at most 32 MiB, WAV, 1, 2 or 4
// channels, 8..384 kHz, 1 sample to 4 seconds, samples finite and within
// +-8, energy within bounds). On success fills the entry; a name already in
// the entry is kept, else it is the file's name without extension (at most
// 90 characters).
juce::Result validateIrFile (const juce::File& file, IrLibraryEntry& entry);

// Copies a valid IR into the folder under its digest and records it in the
// index. expectedSha256 is empty for a plain import and the digest of the
// missing IR when the user locates one (either case). A known IR keeps its
// library name. The file is read once: the bytes that were checked are the
// bytes stored.
juce::Result importIrIntoLibrary (const juce::File& file, IrLibraryEntry& entry, const juce::String& expectedSha256,
                                  const juce::File& folder);

// Every valid IR in the folder whose content matches its name, sorted by
// name (natural order, not case-sensitive).
std::vector<IrLibraryEntry> scanIrLibrary (const juce::File& folder);

// {"sha256", "name", "channels", "seconds", "sampleRate"}.
juce::var irLibraryEntryToVar (const IrLibraryEntry& entry);

// "library.json" may be at most this long (16 MiB).
inline constexpr std::int64_t maxIrLibraryIndexBytes = 16 * 1024 * 1024;

// Names taken from the index or a file name are cut to this many characters.
inline constexpr int maxIrNameLength = 90;

// The index as a JSON object; an empty one when it is missing, larger than
// 16 MiB, unreadable or not an object.
juce::var readIrLibraryIndex (const juce::File& folder);

// The index file's bytes: a JSON object, or an empty one for anything else
// (bytes that are not UTF-8, text that nests too deep or is not an object).
juce::var parseIrLibraryIndex (std::string_view bytes);

// The index in its written form: multi-line, CR LF, at most 15 decimals.
juce::String irLibraryIndexText (const juce::var& index);

// Writes the index through a temporary file moved over "library.json";
// false when either step failed.
bool writeIrLibraryIndex (const juce::File& folder, const juce::var& index);

// The digests of the user IRs a rack document's modules name, once each,
// in document order.
juce::StringArray collectUserIrReferences (const juce::XmlElement& rackDocument);

} // namespace orvik::shadel
