/*
 * Checks import, validation, listing and index handling of a folder that stores impulse responses
 * as WAV files named by the SHA-256 of their bytes, beside a library.json that keeps their display
 * names. The helpers build WAV data in memory, write it to scratch folders, run the library
 * functions on those and compare returned messages, entries and folder contents. Several tests
 * build the same default WAV more than once and expect one digest, so the generated samples must
 * be the same on every call. The last tests cover two processes writing to one library and the
 * replacement step that leaves either the old or the new file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <juce_cryptography/juce_cryptography.h>

#include "Core/CShadel/IrFile.h"
#include "Core/CShadel/IrLibrary.h"
#include "tests/Core/CShadel/IrTestFiles.h"

using namespace orvik::shadel;
using namespace orvik::testing;

namespace
{

// Messages are compared as whole strings, so a change in the validator's wording must be repeated
// here. This one also answers damaged WAV files and unsupported sample formats, not just other
// file types.
const char* const notWav = "Only WAV files can be imported as an C-Shadel IR.";
const char* const channelMessage = "An C-Shadel IR has 1 (mono), 2 (stereo) or 4 (LL/LR/RL/RR) channels.";
const char* const rateMessage = "An C-Shadel IR must be recorded at 8 to 384 kHz.";
// Also the answer for a file with no samples at all, so the length has a lower bound as well as
// the upper one.
const char* const lengthMessage = "An C-Shadel IR lasts at most 4 seconds.";
// One message for NaN, infinity and finite values whose magnitude is above 8.
const char* const sampleMessage = "The IR has non-finite or excessive samples.";
const char* const energyMessage = "The IR is silent or far too loud.";

// The defaults give 4800 / 48000 = 0.1 s of stereo, which passes validation. Most tests start from
// this and change one property, so a refusal can only come from that property.
WavSpec room (int channels = 2, std::int64_t rate = 48000, int length = 4800)
{
    WavSpec spec;
    spec.channels = channels;
    spec.sampleRate = rate;
    spec.samples = roomLike (channels, length, (double) rate);
    return spec;
}

// Replaces the samples but keeps the other fields of the spec, such as its 48 kHz rate. Taking the
// spec by value lets calls be nested without changing the caller's copy.
WavSpec withSamples (WavSpec spec, std::vector<std::vector<float>> samples)
{
    spec.samples = std::move (samples);
    return spec;
}

// Needed for samples outside -1 to 1, and for NaN and infinity, which integer PCM cannot hold.
// Both fields must change together, since the flag alone would leave the bit depth of the integer
// format.
WavSpec floating (WavSpec spec)
{
    spec.floating = true;
    spec.bits = 32;
    return spec;
}

// A valid IR made exactly `size` bytes long by a padding chunk before its data.
juce::MemoryBlock paddedTo (std::size_t size)
{
    auto spec = room (2, 48000, 4800);
    // Measures the file without padding first, because the padding is whatever remains after that
    // size and the 8 bytes of the new chunk's own header (4 for the id, 4 for the length). A size
    // smaller than the two together would wrap around, as the subtraction is unsigned.
    const auto plain = wavBytes (spec).getSize();
    juce::MemoryBlock padding (size - plain - 8, true);
    spec.chunksBeforeData = chunk ("JUNK", padding);
    auto bytes = wavBytes (spec);
    // Guards the helper itself: if the writer's layout changes, the size-limit cases would
    // otherwise test a different size unnoticed.
    EXPECT_EQ (bytes.getSize(), size);
    return bytes;
}

// Hashes the whole file, header and extra chunks included. Two files with equal samples but
// different headers are therefore different IRs to the library.
juce::String digestOf (const juce::MemoryBlock& bytes)
{
    return sha256Hex (bytes);
}

// Reads the bytes as stored, so that line endings and escapes in the index can be compared
// exactly. A file that cannot be read gives an empty string.
juce::String textOf (const juce::File& file)
{
    juce::MemoryBlock bytes;
    file.loadFileAsData (bytes);
    return bytes.toString();
}

// Tells a file left alone from one replaced by an identical copy: a new file moved over the old
// name has another inode even when its bytes are equal.
ino_t inodeOf (const juce::File& file)
{
    // Zeroed first, so a failed stat yields inode 0 and not an indeterminate value.
    struct stat info {};
    ::stat (file.getFullPathName().toRawUTF8(), &info);
    return info.st_ino;
}

// Finds leftovers of the write-then-move step. Tests expect this list to be empty after failed
// writes as well as after successful ones.
juce::StringArray temporaryFiles (const juce::File& folder)
{
    juce::StringArray found;
    for (const auto& name : fileNames (folder))
        if (name.endsWith (".tmp"))
            found.add (name);
    return found;
}

} // namespace

// An unset, empty or relative value selects the default folder, while an absolute path or one
// starting with a tilde is used. JUCE expands the tilde to the home directory, so that last case
// counts as absolute.
TEST (IrLibrary, FolderFromEnvironment)
{
    const auto fallback = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                              .getChildFile ("Library/Application Support/Corvane Audio Lab/Orvik/IRs");
    struct Case
    {
        const char* value; // null: unset
        juce::File expected;
    };
    const Case cases[] = {
        { nullptr, fallback },
        { "", fallback },
        { "relative/irs", fallback },
        { "/tmp/orvik-irs", juce::File ("/tmp/orvik-irs") },
        { "~/my irs", juce::File ("~/my irs") },
    };
    for (const auto& c : cases)
    {
        // Lives for one pass of the loop, so each case sets its own value before the folder is
        // asked for.
        const ScopedEnvironment environment ("ORVIK_IR_LIBRARY", c.value);
        EXPECT_EQ (irLibraryFolder(), c.expected) << (c.value != nullptr ? c.value : "(unset)");
    }
}

// The message shows the first 8 of the 64 digits, enough to recognise the IR without filling the
// line.
TEST (IrLibrary, MissingIrMessage)
{
    EXPECT_EQ (missingUserIrMessage ("89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567"),
               "C-Shadel user IR 89abcdef is missing from the IR library: use LOCATE MISSING IR (no substitute was loaded).");
}

// Each limit is tested on both sides where it has a sharp edge, such as 7999 against 8000 Hz or
// 32000 against 32001 samples at 8 kHz, where 32000 / 8000 is exactly 4 s.
TEST (IrLibrary, ImportLimits)
{
    const ScratchFolder scratch;
    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        const char* message; // null: accepted
    };
    auto twelveBits = room();
    twelveBits.bits = 12;
    auto doubles = room();
    doubles.floating = true;
    doubles.bits = 64;
    auto eightBits = room();
    eightBits.bits = 8;
    auto truncated = room();
    // A frame takes 6 bytes here, so the real data is 4800 * 6 = 28800 bytes. The header claims
    // 28802, two bytes more than the file holds.
    truncated.dataSizeOverride = 4800 * 6 + 2;
    auto hugeMetadata = room();
    // Only a header is written, with a claimed length just under 4 GiB and no body. The file must
    // be refused on the claim, without the reader relying on that length.
    hugeMetadata.chunksBeforeData = chunkHeader ("bext", 0xfffffff0u);
    auto listPastEnd = room();
    // Claims 1 GiB after the sample data but supplies 4 bytes. The samples themselves are intact,
    // so this shows that chunks behind them are checked too.
    listPastEnd.chunksAfterData = chunkHeader ("LIST", 0x40000000u);
    listPastEnd.chunksAfterData.append ("adtl", 4);
    auto dataBeforeFormat = juce::MemoryBlock();
    {
        // "data" then "fmt ": the reader cannot know the frame size in time.
        const auto normal = wavBytes (room());
        const auto* b = static_cast<const char*> (normal.getData());
        // The format chunk is an 8-byte header and a 16-byte body, placed right after the 12-byte
        // RIFF header. The three appends below copy bytes 0 to 11, then everything from byte 36,
        // then bytes 12 to 35, so the total length is unchanged.
        const std::size_t formatChunk = 8 + 16;
        dataBeforeFormat.append (b, 12);
        dataBeforeFormat.append (b + 12 + formatChunk, normal.getSize() - 12 - formatChunk);
        dataBeforeFormat.append (b + 12, formatChunk);
    }
    juce::MemoryBlock aiff;
    // The literal is split because a hex escape takes in every hex digit that follows, and the A
    // of AIFF would join it. The length field 0x20 is 32, which matches the 40 bytes built here
    // minus the first 8.
    aiff.append ("FORM\0\0\0\x20" "AIFFCOMM", 16);
    aiff.append (juce::MemoryBlock (24, true).getData(), 24);

    // The loudness cases bracket a bound on the summed squares: 2 channels of 8000 samples at 8.0
    // give 2 * 8000 * 64 = 1,024,000 and are refused, while 7812 samples give 999,936 and pass.
    // Both have magnitude 8, which the per-sample check accepts, so the energy check alone
    // decides. The case one byte over the size limit appends the terminator of an empty literal, a
    // single zero byte.
    const Case cases[] = {
        { "stereo", wavBytes (room (2)), nullptr },
        { "mono", wavBytes (room (1)), nullptr },
        { "four channels", wavBytes (room (4)), nullptr },
        { "8-bit", wavBytes (eightBits), nullptr },
        { "16-bit", wavBytes ([] { auto s = room(); s.bits = 16; return s; }()), nullptr },
        { "float", wavBytes (floating (room())), nullptr },
        { "exactly 32 MiB", paddedTo ((std::size_t) maxIrFileBytes), nullptr },
        { "one byte over 32 MiB", [] { auto b = paddedTo ((std::size_t) maxIrFileBytes); b.append ("", 1); return b; }(), "The IR is larger than 32 MiB." },
        { "three channels", wavBytes (room (3)), channelMessage },
        { "six channels", wavBytes (room (6)), channelMessage },
        { "three hundred channels", wavBytes (room (300, 48000, 10)), channelMessage },
        { "AIFF", aiff, notWav },
        { "text", juce::MemoryBlock ("not a sound at all", 18), notWav },
        { "empty", juce::MemoryBlock(), notWav },
        { "12-bit", wavBytes (twelveBits), notWav },
        { "64-bit float", wavBytes (doubles), notWav },
        { "data chunk past the end", wavBytes (truncated), notWav },
        { "metadata chunk claiming 4 GiB", wavBytes (hugeMetadata), notWav },
        { "list chunk past the end", wavBytes (listPastEnd), notWav },
        { "data before format", dataBeforeFormat, notWav },
        { "7999 Hz", wavBytes (room (2, 7999, 100)), rateMessage },
        { "8000 Hz", wavBytes (room (2, 8000, 100)), nullptr },
        { "384000 Hz", wavBytes (room (2, 384000, 100)), nullptr },
        { "384001 Hz", wavBytes (room (2, 384001, 100)), rateMessage },
        { "no samples", wavBytes (withSamples (room(), makeChannels (2, 0, {}))), lengthMessage },
        { "exactly 4 s", wavBytes (room (1, 8000, 32000)), nullptr },
        { "one sample over 4 s", wavBytes (room (1, 8000, 32001)), lengthMessage },
        { "magnitude 8", wavBytes (floating (withSamples (room(), makeChannels (2, 10, [] (int, int i) { return i == 3 ? -8.0f : 0.1f; })))), nullptr },
        { "magnitude over 8", wavBytes (floating (withSamples (room(), makeChannels (2, 10, [] (int c, int i) { return c == 1 && i == 9 ? 8.001f : 0.1f; })))), sampleMessage },
        { "not a number", wavBytes (floating (withSamples (room(), makeChannels (2, 10, [] (int, int i) { return i == 0 ? std::nanf ("") : 0.1f; })))), sampleMessage },
        { "infinite", wavBytes (floating (withSamples (room(), makeChannels (1, 10, [] (int, int i) { return i == 5 ? INFINITY : 0.1f; })))), sampleMessage },
        { "silent", wavBytes (withSamples (room(), makeChannels (2, 4800, [] (int, int) { return 0.0f; }))), energyMessage },
        { "far too loud", wavBytes (floating (withSamples (room(), makeChannels (2, 8000, [] (int, int) { return 8.0f; })))), energyMessage },
        { "just below too loud", wavBytes (floating (withSamples (room(), makeChannels (2, 7812, [] (int, int) { return 8.0f; })))), nullptr },
    };
    for (const auto& c : cases)
    {
        // Every case gets the .wav extension, so the AIFF, text and empty cases are refused for
        // their content and not for their file name.
        const auto file = scratch.write (juce::String (c.name).replace (" ", "-") + ".wav", c.bytes);
        IrLibraryEntry entry;
        const auto result = validateIrFile (file, entry);
        if (c.message == nullptr)
        {
            EXPECT_TRUE (result.wasOk()) << c.name << ": " << result.getErrorMessage();
            EXPECT_EQ (entry.sha256, digestOf (c.bytes)) << c.name;
        }
        else
            EXPECT_EQ (result.getErrorMessage(), juce::String (c.message)) << c.name;
    }

    // A folder gets the same answer as an absent path, because only a regular file counts as
    // existing here.
    IrLibraryEntry entry;
    EXPECT_EQ (validateIrFile (scratch / "absent.wav", entry).getErrorMessage(), "The IR file does not exist.");
    EXPECT_EQ (validateIrFile (scratch.get(), entry).getErrorMessage(), "The IR file does not exist.");
}

// The entry takes its name from the file name without extension, cut to 90 characters, and its
// length from the sample count: 11025 / 44100 = 0.25 s.
TEST (IrLibrary, ValidationFillsTheEntry)
{
    const ScratchFolder scratch;
    const auto bytes = wavBytes (room (4, 44100, 11025));
    const auto longName = juce::String::repeatedString ("n", 100);
    const auto file = scratch.write (longName + ".wav", bytes);

    IrLibraryEntry entry;
    ASSERT_TRUE (validateIrFile (file, entry).wasOk());
    EXPECT_EQ (entry.sha256, digestOf (bytes));
    EXPECT_EQ (entry.name, longName.substring (0, 90));
    EXPECT_EQ (entry.channels, 4);
    EXPECT_EQ (entry.sampleRate, 44100.0);
    EXPECT_EQ (entry.seconds, 0.25);

    // Validation fills in the name only when it is empty. Importing behaves differently: the tests
    // below show it dropping a name the caller left in the entry.
    IrLibraryEntry named;
    named.name = "Kept";
    ASSERT_TRUE (validateIrFile (file, named).wasOk());
    EXPECT_EQ (named.name, "Kept");

    const auto json = irLibraryEntryToVar (entry);
    // Compares the exact text, so the order of the properties and the decimal point in 44100.0 are
    // part of the expected form, while the channel count stays an integer.
    EXPECT_EQ (juce::JSON::toString (json, true), "{\"sha256\": \"" + entry.sha256 + "\", \"name\": \"" + entry.name
                                                        + "\", \"channels\": 4, \"seconds\": 0.25, \"sampleRate\": 44100.0}");
}

TEST (IrLibrary, SameFileImportedTwiceIsStoredOnce)
{
    const ScratchFolder sources, library;
    const auto bytes = wavBytes (room());
    const auto first = sources.write ("Vault.wav", bytes);
    const auto again = sources.write ("Vault copy.wav", bytes);
    const auto digest = digestOf (bytes);

    IrLibraryEntry entry;
    // The empty third argument means that no particular digest is demanded. The target folder does
    // not exist yet, so this also shows that the import creates it.
    ASSERT_TRUE (importIrIntoLibrary (first, entry, {}, library / "IRs").wasOk());
    EXPECT_EQ (entry.sha256, digest);
    EXPECT_EQ (entry.name, "Vault");
    const auto stored = library / ("IRs/" + digest + ".wav");
    juce::MemoryBlock storedBytes;
    ASSERT_TRUE (stored.loadFileAsData (storedBytes));
    EXPECT_EQ (storedBytes, bytes);
    const auto inode = inodeOf (stored);

    // Neither this name nor the second file's own name may win over the one recorded at the first
    // import.
    entry.name = "not kept";
    ASSERT_TRUE (importIrIntoLibrary (again, entry, {}, library / "IRs").wasOk());
    EXPECT_EQ (entry.name, "Vault") << "a known IR keeps its library name";
    EXPECT_EQ (inodeOf (stored), inode) << "the second import copied the file again";
    // The digest starts with a hex digit, which sorts before the l of library.json, hence the
    // order of the expected names.
    EXPECT_EQ (fileNames (library / "IRs"), juce::StringArray (digest + ".wav", "library.json"));

    const auto index = readIrLibraryIndex (library / "IRs");
    ASSERT_EQ (index.getDynamicObject()->getProperties().size(), 1);
    const auto record = index[juce::Identifier (digest)];
    EXPECT_EQ (record["name"].toString(), "Vault");
    EXPECT_EQ ((int) record["channels"], 2);
    EXPECT_EQ ((double) record["seconds"], 0.1);
    EXPECT_EQ ((double) record["sampleRate"], 48000.0);
}

// A file under the right name is not enough to skip the copy. Here the stored name belongs to the
// stereo IR but the bytes are those of a mono one, so the import has to compare content and write
// the file again.
TEST (IrLibrary, ImportReplacesAStoredFileThatLostItsContent)
{
    const ScratchFolder sources, library;
    const auto bytes = wavBytes (room());
    const auto digest = digestOf (bytes);
    library.write (digest + ".wav", wavBytes (room (1)));
    IrLibraryEntry entry;
    ASSERT_TRUE (importIrIntoLibrary (sources.write ("a.wav", bytes), entry, {}, library.get()).wasOk());
    juce::MemoryBlock stored;
    (library / (digest + ".wav")).loadFileAsData (stored);
    EXPECT_EQ (stored, bytes);
    EXPECT_TRUE (temporaryFiles (library.get()).isEmpty());
}

// With a digest as third argument, the import accepts only the file with that content. The refusal
// comes before the folder is created, so a wrong choice leaves no trace on disk.
TEST (IrLibrary, LocatingChecksTheDigest)
{
    const ScratchFolder sources, library;
    const auto wanted = wavBytes (room (2, 48000, 4800));
    const auto other = wavBytes (room (1, 48000, 4800));
    const auto digest = digestOf (wanted);
    const auto folder = library / "not yet";

    IrLibraryEntry entry;
    EXPECT_EQ (importIrIntoLibrary (sources.write ("other.wav", other), entry, digest, folder).getErrorMessage(),
               "This file is not the missing IR: its content (SHA-256) is different.");
    EXPECT_FALSE (folder.exists()) << "a refused locate wrote something";

    // The demanded digest may be in either letter case, but the entry and the stored name stay
    // lower case. The second pass also covers locating an IR that the library already has.
    for (const auto& expected : { digest, digest.toUpperCase() })
    {
        ASSERT_TRUE (importIrIntoLibrary (sources.write ("wanted.wav", wanted), entry, expected, folder).wasOk()) << expected;
        EXPECT_EQ (entry.sha256, digest);
        EXPECT_TRUE (folder.getChildFile (digest + ".wav").existsAsFile());
    }
}

TEST (IrLibrary, ImportFailures)
{
    const ScratchFolder sources, library;
    const auto file = sources.write ("a.wav", wavBytes (room()));
    IrLibraryEntry entry;
    // Values from an earlier use of the entry, to show that a failed import resets it and does not
    // leave data that looks valid.
    entry.name = "stale";
    entry.channels = 9;

    // A refused file clears the entry and touches no folder.
    EXPECT_EQ (importIrIntoLibrary (sources.write ("b.wav", wavBytes (room (3))), entry, {}, library / "x").getErrorMessage(),
               juce::String (channelMessage));
    EXPECT_TRUE (entry.name.isEmpty());
    EXPECT_EQ (entry.channels, 0);
    EXPECT_FALSE ((library / "x").exists());

    // A folder cannot be created below a regular file, which makes this failure certain on any
    // system and independent of permissions.
    library.write ("plain file", juce::MemoryBlock ("x", 1));
    EXPECT_EQ (importIrIntoLibrary (file, entry, {}, library / "plain file/IRs").getErrorMessage(),
               "The IR library folder could not be created.");

    // The digest's name is taken by a folder: the copy cannot be moved there.
    const auto digest = digestOf (wavBytes (room()));
    (library / (digest + ".wav")).createDirectory();
    // The copy is first written under a temporary name and then moved. The move fails because a
    // folder holds the final name, and the temporary file has to be removed on that path too.
    EXPECT_EQ (importIrIntoLibrary (file, entry, {}, library.get()).getErrorMessage(), "The IR could not be copied into the library.");
    EXPECT_TRUE (temporaryFiles (library.get()).isEmpty());
}

// The audio file matters more than the index, which holds the names. With a folder in place of
// library.json the index cannot be replaced, yet the import reports success and the WAV is stored.
TEST (IrLibrary, IndexThatCannotBeWrittenDoesNotFailTheImport)
{
    const ScratchFolder sources, library;
    (library / "library.json").createDirectory();
    IrLibraryEntry entry;
    ASSERT_TRUE (importIrIntoLibrary (sources.write ("a.wav", wavBytes (room())), entry, {}, library.get()).wasOk());
    EXPECT_TRUE ((library / (entry.sha256 + ".wav")).existsAsFile());
    EXPECT_TRUE ((library / "library.json").isDirectory());
    EXPECT_TRUE (temporaryFiles (library.get()).isEmpty());
}

// An index over the size bound is read as empty, but it must not then be replaced by a new one
// holding a single record, since that would erase every name in it.
TEST (IrLibrary, OverSizeIndexIsLeftUntouched)
{
    const ScratchFolder sources, library;
    const auto bytes = wavBytes (room());
    const auto digest = digestOf (bytes);

    // A real index, padded with white space to one byte over the bound.
    auto text = "{\"" + digest + "\": {\"name\": \"Indexed\", \"channels\": 2, \"seconds\": 0.1, \"sampleRate\": 48000.0}}";
    const auto index = library / "library.json";
    // Pads after the closing brace, where JSON allows white space, so both sizes hold the same
    // valid document and differ only in length. Both arguments of the second append use the
    // block's size before it grows.
    const auto writeIndex = [&] (std::int64_t size) {
        juce::MemoryBlock block;
        block.append (text.toRawUTF8(), text.getNumBytesAsUTF8());
        block.append (juce::String::repeatedString (" ", (int) (size - (std::int64_t) block.getSize())).toRawUTF8(),
                      (std::size_t) (size - (std::int64_t) block.getSize()));
        index.replaceWithData (block.getData(), block.getSize());
    };

    // Exactly at the bound the index is still read, so the failure below comes from the one extra
    // byte.
    writeIndex (maxIrLibraryIndexBytes);
    EXPECT_EQ (readIrLibraryIndex (library.get())[juce::Identifier (digest)]["name"].toString(), "Indexed");

    writeIndex (maxIrLibraryIndexBytes + 1);
    const auto before = juce::SHA256 (index).toHexString();
    EXPECT_EQ (readIrLibraryIndex (library.get()).getDynamicObject()->getProperties().size(), 0);

    IrLibraryEntry entry;
    ASSERT_TRUE (importIrIntoLibrary (sources.write ("Fresh.wav", bytes), entry, {}, library.get()).wasOk());
    // The record naming this IR as Indexed is not seen, so the name falls back to that of the
    // source file.
    EXPECT_EQ (entry.name, "Fresh");
    EXPECT_EQ (juce::SHA256 (index).toHexString(), before) << "the over-size index was rewritten";
    EXPECT_EQ (index.getSize(), maxIrLibraryIndexBytes + 1);
    EXPECT_TRUE (temporaryFiles (library.get()).isEmpty());
}

// Reading gives an object in each of these cases, empty when the content is unusable, so a caller
// can look up a digest without first checking for null. Individual values are not checked at this
// stage: the first case counts 2 entries although one of them is a plain number.
TEST (IrLibrary, IndexForms)
{
    const ScratchFolder library;
    struct Case
    {
        const char* name;
        juce::MemoryBlock bytes;
        int entries;
    };
    // Suits text without zero bytes. The cases with raw bytes give their length directly instead.
    const auto make = [] (const char* text) { return juce::MemoryBlock (text, std::strlen (text)); };
    // The UTF-8 cases each break one rule: a lead byte followed by a quote, a lead byte with
    // nothing after it, a slash (U+002F) spread over two bytes, the surrogate U+DE40, and
    // U+110000, one past the last code point. The final case is the valid four-byte U+1F3B9, which
    // shows that long sequences as such are accepted.
    const Case cases[] = {
        { "object", make ("{\"a\": {\"name\": \"A\"}, \"b\": 1}"), 2 },
        { "array", make ("[1, 2]"), 0 },
        { "number", make ("5"), 0 },
        { "broken", make ("{\"a\": "), 0 },
        { "empty", make (""), 0 },
        { "too deep", make ((juce::String ("{\"a\":") + juce::String::repeatedString ("[", 100) + juce::String::repeatedString ("]", 100) + "}").toRawUTF8()), 0 },
        { "not UTF-8", juce::MemoryBlock ("{\"a\xc3\": 1}", 9), 0 },
        { "lead byte at the end", juce::MemoryBlock ("{\"a\": 1}\xe2", 9), 0 },
        { "overlong form", juce::MemoryBlock ("{\"\xc0\xaf\": 1}", 9), 0 },
        { "surrogate in UTF-8", juce::MemoryBlock ("{\"\xed\xb9\x80\": 1}", 10), 0 },
        { "past U+10FFFF", juce::MemoryBlock ("{\"\xf4\x90\x80\x80\": 1}", 11), 0 },
        { "four-byte character", juce::MemoryBlock ("{\"\xf0\x9f\x8e\xb9\": 1}", 11), 1 },
    };
    for (const auto& c : cases)
    {
        library.write ("library.json", c.bytes);
        const auto index = readIrLibraryIndex (library.get());
        // An assertion and not an expectation, because the next line dereferences the pointer.
        ASSERT_NE (index.getDynamicObject(), nullptr) << c.name;
        EXPECT_EQ (index.getDynamicObject()->getProperties().size(), c.entries) << c.name;
    }
    (library / "library.json").deleteFile();
    EXPECT_EQ (readIrLibraryIndex (library.get()).getDynamicObject()->getProperties().size(), 0);
}

// Fixes the stored text byte for byte: CR LF line ends, two-space indent, properties in the order
// they were set, and 1/3 written with 15 digits.
TEST (IrLibrary, IndexWrittenForm)
{
    const ScratchFolder library;
    // The var built from this pointer below takes shared ownership, as DynamicObject is reference
    // counted, so there is nothing to delete here.
    auto* record = new juce::DynamicObject();
    record->setProperty ("name", "Third");
    record->setProperty ("channels", 1);
    record->setProperty ("seconds", 1.0 / 3.0);
    record->setProperty ("sampleRate", 96000.0);
    auto* index = new juce::DynamicObject();
    index->setProperty ("00ff", juce::var (record));
    ASSERT_TRUE (writeIrLibraryIndex (library.get(), juce::var (index)));

    const auto text = textOf (library / "library.json");
    EXPECT_EQ (text, "{\r\n  \"00ff\": {\r\n    \"name\": \"Third\",\r\n    \"channels\": 1,\r\n"
                     "    \"seconds\": 0.333333333333333,\r\n    \"sampleRate\": 96000.0\r\n  }\r\n}");
    EXPECT_EQ (fileNames (library.get()), juce::StringArray ("library.json"));
}

TEST (IrLibrary, NamesOutsideTheBasicPlaneSurviveARewrite)
{
    // JUCE writes such a character as a UTF-16 pair of escapes, as other
    // JSON writers do, and reads the pair back as two characters.
    const ScratchFolder sources, library;
    const auto piano = juce::String::charToString ((juce::juce_wchar) 0x1f3b9);
    IrLibraryEntry entry;
    ASSERT_TRUE (importIrIntoLibrary (sources.write (piano + " Hall.wav", wavBytes (room())), entry, {}, library.get()).wasOk());
    EXPECT_EQ (entry.name, piano + " Hall");
    // The pair follows from 0x1f3b9 - 0x10000 = 0xf3b9: the upper ten bits are 0x3c, giving d83c,
    // and the lower ten are 0x3b9, giving dfb9.
    EXPECT_TRUE (textOf (library / "library.json").contains ("\\ud83c\\udfb9 Hall"));
    // The second pass lists what the first one wrote back. If a rewrite stored the two halves as
    // separate characters, the name would already differ there.
    for (int rewrite = 0; rewrite < 2; ++rewrite)
    {
        const auto listed = scanIrLibrary (library.get());
        ASSERT_EQ (listed.size(), 1u);
        EXPECT_EQ (listed[0].name, piano + " Hall") << rewrite;
        // One character for the symbol, one for the space and four for Hall. A pair left unjoined
        // would make 7.
        EXPECT_EQ (listed[0].name.length(), 6);
        ASSERT_TRUE (writeIrLibraryIndex (library.get(), readIrLibraryIndex (library.get())));
    }
}

// The folder is the source of truth and the index only adds names: a file is listed when it is a
// valid IR whose bytes hash to its name, with or without a record.
TEST (IrLibrary, ScanListsWhatMatchesItsName)
{
    const ScratchFolder sources, library;
    const auto import = [&] (const juce::String& name, const WavSpec& spec) {
        IrLibraryEntry entry;
        EXPECT_TRUE (importIrIntoLibrary (sources.write (name + ".wav", wavBytes (spec)), entry, {}, library.get()).wasOk()) << name;
        return entry;
    };
    const auto ten = import ("IR 10", room (2, 48000, 4800));
    const auto two = import ("IR 2", room (1, 48000, 4800));
    const auto three = import ("ir 3", room (4, 44100, 4410));

    // Not listed: content that does not hash to its name, a name that is not
    // 64 lower-case hex digits, another extension, an invalid IR under its
    // own digest.
    const auto stray = wavBytes (room (2, 48000, 2400));
    library.write (digestOf (wavBytes (room (2, 48000, 1200))) + ".wav", stray);
    library.write (digestOf (stray).toUpperCase() + ".wav", stray);
    library.write ("stray.wav", stray);
    library.write (digestOf (stray) + ".WAV", stray);
    // The name matches the content here, so only the full validation, which refuses silence, keeps
    // this file out of the list.
    const auto silent = wavBytes (withSamples (room(), makeChannels (2, 100, [] (int, int) { return 0.0f; })));
    library.write (digestOf (silent) + ".wav", silent);
    // Listed under its digest: a valid IR without an index entry.
    const auto unindexed = wavBytes (room (2, 32000, 3200));
    library.write (digestOf (unindexed) + ".wav", unindexed);
    (library / "sub").createDirectory();
    // Valid content under a correct name, but one level down: the scan does not enter subfolders.
    library.write ("sub/" + digestOf (stray) + ".wav", stray);

    const auto listed = scanIrLibrary (library.get());
    ASSERT_EQ (listed.size(), 4u);
    // Without a record the digest serves as the name. Even one starting with a letter would come
    // first, since a to f sort before the i of the others.
    EXPECT_EQ (listed[0].name, digestOf (unindexed)); // digits sort before letters
    // Names sort without regard to case and with numbers compared by value, so the order is 2, 3,
    // 10. A plain character sort would put IR 10 before IR 2.
    EXPECT_EQ (listed[1].sha256, two.sha256);
    EXPECT_EQ (listed[1].name, "IR 2");
    EXPECT_EQ (listed[2].name, "ir 3");
    EXPECT_EQ (listed[2].channels, 4);
    EXPECT_EQ (listed[2].sampleRate, 44100.0);
    EXPECT_EQ (listed[2].seconds, 0.1);
    EXPECT_EQ (listed[3].name, "IR 10");
    EXPECT_EQ (listed[3].sha256, ten.sha256);
    (void) three;

    // An entry whose file is gone stays in the index and is not listed.
    (library / (ten.sha256 + ".wav")).deleteFile();
    EXPECT_EQ (scanIrLibrary (library.get()).size(), 3u);
    EXPECT_TRUE (readIrLibraryIndex (library.get()).hasProperty (juce::Identifier (ten.sha256)));
}

// The 90-character limit also applies to names read from library.json, which may have been written
// by hand. The record here has a name of 200 characters and no other field, and the IR is still
// listed.
TEST (IrLibrary, NamesFromTheIndexAreCut)
{
    const ScratchFolder sources, library;
    const auto bytes = wavBytes (room());
    const auto digest = digestOf (bytes);
    const auto longName = juce::String::repeatedString ("0123456789", 20);
    const auto index = "{\"" + digest + "\": {\"name\": \"" + longName + "\"}}";
    library.write ("library.json", juce::MemoryBlock (index.toRawUTF8(), index.getNumBytesAsUTF8()));
    library.write (digest + ".wav", bytes);

    const auto listed = scanIrLibrary (library.get());
    ASSERT_EQ (listed.size(), 1u);
    EXPECT_EQ (listed[0].name, longName.substring (0, 90));

    IrLibraryEntry entry;
    // Importing the file again takes the indexed name, cut the same way, and not the name short
    // from the source file.
    ASSERT_TRUE (importIrIntoLibrary (sources.write ("short.wav", bytes), entry, {}, library.get()).wasOk());
    EXPECT_EQ (entry.name, longName.substring (0, 90));
}

TEST (IrLibrary, UserReferencesOfADocument)
{
    const juce::String a = juce::String::repeatedString ("a", 64), b = juce::String::repeatedString ("b", 64);
    const auto document = juce::parseXML (
        "<OrvikPreset><Graph/><modules>"
        "<Module typeId='c-shadel'><ShadelIR assetId='CVL_IR_USER' sha256='" + b + "'/></Module>"
        "<Module typeId='c-shadel'><Parameters/><shadelir assetId='CVL_IR_USER' sha256='" + a + "'/></Module>"
        "<Module typeId='c-shadel'><ShadelIR assetId='CVL_IR_USER' sha256='" + b + "'/></Module>"
        "<Module typeId='c-shadel'><ShadelIR assetId='CVL_IR_USER' sha256='" + a.toUpperCase() + "'/></Module>"
        "<Module typeId='c-shadel'><ShadelIR assetId='CVL_IR_SHADEL_COURIER_01' sha256='" + juce::String::repeatedString ("c", 64) + "'/></Module>"
        "<Module typeId='c-shadel'><ShadelIR assetId='cvl_ir_user' sha256='" + juce::String::repeatedString ("d", 64) + "'/></Module>"
        "<Module typeId='c-1176'/>"
        "</modules></OrvikPreset>");
    ASSERT_NE (document, nullptr);
    // Each digest comes back once, in lower case and in order of first appearance, so b stands
    // before a. The entries with digests c and d are left out because their assetId differs, for d
    // only in letter case: that comparison is exact.
    EXPECT_EQ (collectUserIrReferences (*document), juce::StringArray (b, a));
    EXPECT_TRUE (collectUserIrReferences (juce::XmlElement ("OrvikPreset")).isEmpty());
}

// Adding a record means reading the index, changing it and writing it back. If two processes did
// this at once without excluding each other, the later write would drop the other's record, and
// the count at the end would fall short.
TEST (IrLibrary, TwoProcessesImportingConcurrentlyKeepEveryEntry)
{
    const ScratchFolder sources, library;
    constexpr int each = 30;
    std::vector<juce::File> mine, theirs;
    juce::StringArray expected;
    for (int i = 0; i < 2 * each; ++i)
    {
        // A different last argument for each i gives different samples and so a different digest.
        // Files and digests are prepared before the fork, so both processes know them and the
        // parent can check the child's half.
        const auto bytes = wavBytes (withSamples (room(), roomLike (2, 2400, 48000.0, (std::uint32_t) i + 100)));
        expected.add (digestOf (bytes));
        (i < each ? mine : theirs).push_back (sources.write ("IR " + juce::String (i) + ".wav", bytes));
    }
    // Both import this one too: it must still be stored once.
    const auto shared = sources.write ("Shared.wav", wavBytes (room()));
    expected.add (digestOf (wavBytes (room())));

    // The child reports on the first pipe that it is running, and waits on the second for
    // permission to start.
    int ready[2], go[2];
    ASSERT_EQ (::pipe (ready), 0);
    ASSERT_EQ (::pipe (go), 0);
    const auto importAll = [&] (const std::vector<juce::File>& files) {
        bool ok = true;
        for (std::size_t i = 0; i < files.size(); ++i)
        {
            IrLibraryEntry entry;
            // The import stands before the && so that it still runs after an earlier failure, and
            // one refusal does not cut the overlap short.
            ok = importIrIntoLibrary (files[i], entry, {}, library.get()).wasOk() && ok;
            // Half of 30 is 15, so each process imports the shared file after its 16th own file,
            // which makes it likely that both handle it at about the same time.
            if (i == files.size() / 2)
                ok = importIrIntoLibrary (shared, entry, {}, library.get()).wasOk() && ok;
        }
        return ok;
    };

    // From here both processes hold copies of the same objects. The child leaves through _exit,
    // which skips destructors and exit handlers, so clean-up of the scratch folders and the test
    // run stays with the parent. A failed expectation in the child would not reach the parent, so
    // the exit status carries its result.
    const pid_t child = ::fork();
    ASSERT_GE (child, 0);
    if (child == 0)
    {
        // Starts the moment the parent does, so the two runs overlap.
        char byte = 0;
        (void) ! ::write (ready[1], "r", 1);
        (void) ! ::read (go[0], &byte, 1);
        ::_exit (importAll (theirs) ? 0 : 1);
    }
    char byte = 0;
    ASSERT_EQ (::read (ready[0], &byte, 1), 1);
    ASSERT_EQ (::write (go[1], "g", 1), 1);
    // Runs before the wait below. Waiting first would put the two imports one after the other and
    // test nothing about concurrency.
    const bool parentOk = importAll (mine);
    int status = 0;
    ASSERT_EQ (::waitpid (child, &status, 0), child);
    for (const int fd : { ready[0], ready[1], go[0], go[1] })
        ::close (fd);

    EXPECT_TRUE (parentOk);
    // The exit code has a meaning only if the child ended normally and not by a signal, hence the
    // assertion before it is read.
    ASSERT_TRUE (WIFEXITED (status));
    EXPECT_EQ (WEXITSTATUS (status), 0);

    const auto index = readIrLibraryIndex (library.get());
    auto* object = index.getDynamicObject();
    ASSERT_NE (object, nullptr);
    EXPECT_EQ (object->getProperties().size(), expected.size());
    for (const auto& digest : expected)
    {
        EXPECT_TRUE (object->hasProperty (digest)) << "lost " << digest;
        EXPECT_TRUE ((library / (digest + ".wav")).existsAsFile()) << digest;
    }
    // 30 + 30 own files and the shared one make 61 WAVs, plus library.json, so 62 names. A larger
    // number would mean a leftover temporary or lock file.
    EXPECT_EQ (fileNames (library.get()).size(), expected.size() + 1);
    EXPECT_TRUE (temporaryFiles (library.get()).isEmpty()) << temporaryFiles (library.get()).joinIntoString (", ");
    EXPECT_EQ (scanIrLibrary (library.get()).size(), (std::size_t) expected.size());
}

TEST (IrLibrary, AtomicReplacement)
{
    const ScratchFolder folder;
    const auto target = folder.write ("file", juce::MemoryBlock ("old", 3));
    const juce::MemoryBlock fresh ("fresh bytes", 11);

    // The optional last argument is the digest the written copy must have. On a mismatch the call
    // returns false, the old content stays and the temporary copy is gone.
    EXPECT_FALSE (replaceFileAtomically (target, fresh.getData(), fresh.getSize(), juce::String::repeatedString ("0", 64)));
    EXPECT_EQ (textOf (target), "old") << "a copy that failed its digest replaced the file";
    EXPECT_EQ (fileNames (folder.get()), juce::StringArray ("file"));

    EXPECT_TRUE (replaceFileAtomically (target, fresh.getData(), fresh.getSize(), sha256Hex (fresh)));
    EXPECT_EQ (textOf (target), "fresh bytes");
    EXPECT_EQ (fileNames (folder.get()), juce::StringArray ("file"));

    // Through a link the target itself is replaced, never the file it points to.
    const auto elsewhere = folder.write ("elsewhere", juce::MemoryBlock ("kept", 4));
    const auto link = folder / "link";
    ASSERT_EQ (::symlink (elsewhere.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    // Without a digest the content is not compared against one. Opening the link for writing would
    // have changed the other file, while moving a new file over the name replaces just the link.
    EXPECT_TRUE (replaceFileAtomically (link, fresh.getData(), fresh.getSize()));
    EXPECT_EQ (textOf (elsewhere), "kept");
    EXPECT_FALSE (link.isSymbolicLink());
    EXPECT_EQ (textOf (link), "fresh bytes");
}
