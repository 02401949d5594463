#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <juce_core/juce_core.h>

namespace orvik::testing
{

// WAV files written byte by byte, so a test controls every field a reader
// sees: the format code, the depth, the chunk sizes and what lies around
// the data.
struct WavSpec
{
    int channels = 2;
    std::int64_t sampleRate = 48000;
    int bits = 24;          // 8, 12, 16, 24 or 32
    bool floating = false;  // format 3 (with bits 32 or 64)
    std::vector<std::vector<float>> samples; // per channel; the first channel's length counts
    juce::MemoryBlock chunksBeforeData;      // whole chunks, header included
    juce::MemoryBlock chunksAfterData;
    std::int64_t dataSizeOverride = -1;      // a data chunk size other than the real one
};

juce::MemoryBlock wavBytes (const WavSpec& spec);

// One chunk with its header (and its pad byte for an odd size).
juce::MemoryBlock chunk (const char* id, const juce::MemoryBlock& body);
juce::MemoryBlock chunkHeader (const char* id, std::uint32_t claimedSize);

// Channels of the given length, each sample from value (channel, index).
std::vector<std::vector<float>> makeChannels (int channels, int length, const std::function<float (int, int)>& value);

// A decaying noise burst with a fixed seed per channel, like a small room.
std::vector<std::vector<float>> roomLike (int channels, int length, double rate, std::uint32_t seed = 1);

// A folder of its own under the temporary folder, removed with its contents.
class ScratchFolder
{
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder (const ScratchFolder&) = delete;
    ScratchFolder& operator= (const ScratchFolder&) = delete;

    const juce::File& get() const noexcept { return folder; }
    juce::File operator/ (const juce::String& name) const { return folder.getChildFile (name); }

    // Writes bytes to a file in the folder and returns it.
    juce::File write (const juce::String& name, const juce::MemoryBlock& bytes) const;

private:
    juce::File folder;
};

// The names of the files directly in a folder, sorted.
juce::StringArray fileNames (const juce::File& folder);

// Sets or unsets an environment variable for one scope.
class ScopedEnvironment
{
public:
    ScopedEnvironment (const char* name, const char* value);
    ~ScopedEnvironment();
    ScopedEnvironment (const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator= (const ScopedEnvironment&) = delete;

private:
    juce::String name, previous;
    bool hadPrevious = false;
};

} // namespace orvik::testing
