/*
 * Builds WAV files in memory and gives tests repeatable sample data, a private folder on disk and
 * a temporary environment variable. wavBytes encodes the samples through putSample, wraps the
 * parts with chunk and chunkHeader, and adds the RIFF header last because it needs the finished
 * body's size. The two classes undo their effect in their destructors, so they must outlive the
 * code that depends on them.
 */
#include "tests/Core/CShadel/IrTestFiles.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

namespace orvik::testing
{
namespace
{

void put32 (juce::MemoryOutputStream& out, std::uint32_t v)
{
    out.writeInt ((int) v);
}

void put16 (juce::MemoryOutputStream& out, int v)
{
    out.writeShort ((short) v);
}

// Writes one sample little-endian. Floating samples keep their value even beyond 1.0; a floating
// request with another depth falls through to the integer code.
void putSample (juce::MemoryOutputStream& out, float x, int bits, bool floating)
{
    if (floating && bits == 32)
    {
        out.writeFloat (x);
        return;
    }
    if (floating && bits == 64)
    {
        out.writeDouble (x);
        return;
    }
    const double clipped = std::max (-1.0, std::min (1.0, (double) x));
    if (bits == 8)
    {
        // 8-bit WAV samples are unsigned around 128: -1.0 becomes 1, 0.0 becomes 128 and 1.0
        // becomes 255.
        out.writeByte ((char) (std::uint8_t) std::lround (clipped * 127.0 + 128.0));
        return;
    }
    // 12-bit data sits in 16-bit words.
    const int storedBits = bits == 12 ? 16 : bits;
    // Full scale is symmetric: at 16 bits 1.0 gives 32767 and -1.0 gives -32767. The loop then
    // emits the low byte first.
    const auto full = (std::int64_t) std::llround (clipped * (double) ((1ll << (storedBits - 1)) - 1));
    for (int b = 0; b < storedBits / 8; ++b)
        out.writeByte ((char) ((full >> (8 * b)) & 0xff));
}

} // namespace

juce::MemoryBlock chunkHeader (const char* id, std::uint32_t claimedSize)
{
    juce::MemoryBlock block;
    juce::MemoryOutputStream out (block, false);
    out.write (id, 4);
    put32 (out, claimedSize);
    // The stream may allocate more than it wrote; flushing trims the block to its 8 bytes before
    // it is returned.
    out.flush();
    return block;
}

juce::MemoryBlock chunk (const char* id, const juce::MemoryBlock& body)
{
    auto block = chunkHeader (id, (std::uint32_t) body.getSize());
    block.append (body.getData(), body.getSize());
    // RIFF chunks start on even offsets. The size in the header leaves the pad byte out.
    if ((body.getSize() & 1) != 0)
        block.append ("", 1);
    return block;
}

juce::MemoryBlock wavBytes (const WavSpec& spec)
{
    // Other channels in the spec must be at least this long; channels the spec counts but does not
    // supply are written as silence.
    const int length = spec.samples.empty() ? 0 : (int) spec.samples[0].size();
    const int storedBits = spec.bits == 12 ? 16 : spec.bits;
    const int frameBytes = spec.channels * storedBits / 8;

    juce::MemoryBlock data;
    {
        // The scope ends the stream, which trims data to its real size before getSize is read
        // below.
        juce::MemoryOutputStream out (data, false);
        for (int i = 0; i < length; ++i)
            for (int c = 0; c < spec.channels; ++c)
                putSample (out, c < (int) spec.samples.size() ? spec.samples[(std::size_t) c][(std::size_t) i] : 0.0f, spec.bits, spec.floating);
    }

    juce::MemoryBlock format;
    {
        juce::MemoryOutputStream out (format, false);
        put16 (out, spec.floating ? 3 : 1);
        put16 (out, spec.channels);
        put32 (out, (std::uint32_t) spec.sampleRate);
        put32 (out, (std::uint32_t) (spec.sampleRate * frameBytes));
        put16 (out, frameBytes);
        put16 (out, spec.bits);
    }

    juce::MemoryBlock body;
    body.append ("WAVE", 4);
    auto fmt = chunk ("fmt ", format);
    body.append (fmt.getData(), fmt.getSize());
    body.append (spec.chunksBeforeData.getData(), spec.chunksBeforeData.getSize());
    // The header is written apart from the data so that its size can disagree with the bytes that
    // follow; padding still follows the real size.
    auto dataHeader = chunkHeader ("data", spec.dataSizeOverride >= 0 ? (std::uint32_t) spec.dataSizeOverride : (std::uint32_t) data.getSize());
    body.append (dataHeader.getData(), dataHeader.getSize());
    body.append (data.getData(), data.getSize());
    if ((data.getSize() & 1) != 0)
        body.append ("", 1);
    body.append (spec.chunksAfterData.getData(), spec.chunksAfterData.getSize());

    auto file = chunkHeader ("RIFF", (std::uint32_t) body.getSize());
    file.append (body.getData(), body.getSize());
    return file;
}

std::vector<std::vector<float>> makeChannels (int channels, int length, const std::function<float (int, int)>& value)
{
    std::vector<std::vector<float>> samples ((std::size_t) channels, std::vector<float> ((std::size_t) length));
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < length; ++i)
            samples[(std::size_t) c][(std::size_t) i] = value (c, i);
    return samples;
}

std::vector<std::vector<float>> roomLike (int channels, int length, double rate, std::uint32_t seed)
{
    return makeChannels (channels, length, [&] (int c, int i) {
        // A small linear congruential sequence per channel: fixed on every run.
        std::uint32_t state = seed * 2654435761u + (std::uint32_t) c * 40503u + (std::uint32_t) i * 2246822519u;
        state ^= state >> 15;
        state *= 2246822519u;
        state ^= state >> 13;
        // The low 24 bits map to -1.0 up to just below 1.0.
        const double noise = (double) (state & 0xffffff) / (double) 0x800000 - 1.0;
        // The envelope falls to about 0.001 after 0.3 seconds, which is sample 14400 at 48 kHz.
        return (float) (0.5 * noise * std::exp (-6.9 * i / (0.3 * rate)));
    });
}

namespace
{
// mkdtemp picks and creates the name in one step: test processes running side
// by side (ctest -j, or other build trees) never share, and delete, one folder.
juce::File makeUniqueFolder()
{
    const auto base = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("orvik-shadel-test-XXXXXX");
    std::string path = base.getFullPathName().toStdString();
    // mkdtemp replaces the X characters in place, so path must be writable and holds the real name
    // afterwards.
    if (::mkdtemp (path.data()) == nullptr)
        throw std::runtime_error ("no scratch folder: " + path);
    return juce::File (juce::String (path));
}
} // namespace

ScratchFolder::ScratchFolder()
    : folder (makeUniqueFolder())
{
}

ScratchFolder::~ScratchFolder()
{
    folder.deleteRecursively();
}

juce::File ScratchFolder::write (const juce::String& name, const juce::MemoryBlock& bytes) const
{
    const auto file = folder.getChildFile (name);
    file.getParentDirectory().createDirectory();
    if (bytes.isEmpty()) // JUCE would delete the file instead
    {
        // create leaves an existing file as it is, so old contents have to be deleted first.
        file.deleteFile();
        file.create();
    }
    else
        file.replaceWithData (bytes.getData(), bytes.getSize());
    return file;
}

// Subfolders are listed too, without descending into them. Sorting is case-sensitive and removes
// the dependence on directory order.
juce::StringArray fileNames (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, "*"))
        names.add (f.getFileName());
    names.sort (false);
    return names;
}

ScopedEnvironment::ScopedEnvironment (const char* n, const char* value) : name (n)
{
    if (const char* old = std::getenv (n))
    {
        // Copied at once, since a later setenv may invalidate the pointer. The flag tells a
        // variable set to empty text from one that was unset.
        previous = old;
        hadPrevious = true;
    }
    if (value != nullptr)
        ::setenv (n, value, 1);
    else
        ::unsetenv (n);
}

ScopedEnvironment::~ScopedEnvironment()
{
    if (hadPrevious)
        ::setenv (name.toRawUTF8(), previous.toRawUTF8(), 1);
    else
        ::unsetenv (name.toRawUTF8());
}

} // namespace orvik::testing
