#pragma once

#include <cstdint>
#include <memory>

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

namespace orvik::shadel
{

// An impulse-response file is read at most this long (32 MiB).
inline constexpr std::int64_t maxIrFileBytes = 33554432;

enum class FileRead
{
    ok,
    missing,    // nothing there, or not a regular file
    tooLarge,   // more than the limit
    unreadable, // there, but it could not be opened or read
};

// The whole file in one read of at most limit + 1 bytes through one open
// descriptor, so what is checked, hashed and decoded afterwards is one set
// of bytes: a file replaced or grown meanwhile cannot slip in between. bytes
// is set only on success.
FileRead readWholeFile (const juce::File& file, std::int64_t limit, juce::MemoryBlock& bytes);

// Writes all of size bytes, again after an interrupted call; false on an
// error or a write that makes no progress.
bool writeFully (int fd, const char* data, std::size_t size) noexcept;

// SHA-256 of the bytes as 64 lower-case hex digits.
juce::String sha256Hex (const void* data, std::size_t size);
inline juce::String sha256Hex (const juce::MemoryBlock& bytes)
{
    return sha256Hex (bytes.getData(), bytes.getSize());
}

// JUCE's WAV reader over a file's bytes. Its header parser trusts the chunk
// sizes it reads (a metadata chunk that claims 4 GiB makes it allocate that
// much, a list chunk that runs past the end makes it loop forever) and it
// leaves samples of a depth it cannot convert unwritten. So the bytes are
// walked first: a RIFF "WAVE" form whose chunks all lie within the file,
// with one "fmt " chunk before one "data" chunk; the reader then sees only
// those two chunks (an extensible format's speaker mask cleared, as the
// reader mishandles some). A depth other than 8, 16, 24 or 32 bits (32 for
// floating point) counts as a file the reader does not accept, and a file
// that declares more than 64 channels is not handed to the reader at all
// (it opens with only its channel count known).
class IrWavReader
{
public:
    // False when the bytes are not such a WAV file.
    bool open (const juce::MemoryBlock& fileBytes);

    int channels() const noexcept;
    double sampleRate() const noexcept;
    std::int64_t length() const noexcept;

    // Every sample of every channel as floats into samples (resized to
    // channels x length); false when reading failed.
    bool readAll (juce::AudioBuffer<float>& samples);

private:
    juce::MemoryBlock wav;
    std::unique_ptr<juce::AudioFormatReader> reader;
    int declaredChannels = 0; // when there are too many for the reader
};

// Writes the bytes to a new file of its own beside target (created
// exclusively, never through a link, synced) and moves it over target in
// one step, so target is always either the old file or the whole new one.
// With expectedSha256 not empty the new file is hashed after writing and
// must match. The temporary file is removed on every failure.
bool replaceFileAtomically (const juce::File& target, const void* data, std::size_t size, const juce::String& expectedSha256 = {});

} // namespace orvik::shadel
