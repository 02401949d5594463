#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

namespace orvik::shadel::synthesis
{

// The convolution module's five factory impulse responses are ours, made by
// this code rather than recorded: rooms and plates from shaped noise. The
// committed files under Core/CShadel/irs are its output; a test renders them
// again and compares.

inline constexpr double factoryRate = 48000.0;
inline constexpr int factoryBits = 24;

// How one space sounds. Reverberation times are per band (below 500 Hz,
// between, above 4 kHz); the tail builds up after the pre-delay over
// buildUpMs and the early reflections fall within earlySpreadMs after it.
struct SpaceDesign
{
    const char* fileName;
    int channels;         // 2, or 4 for a true-stereo space (LL, LR, RL, RR)
    double seconds;
    double preDelayMs;
    double rt60LowSeconds;
    double rt60MidSeconds;
    double rt60HighSeconds;
    double buildUpMs;
    int earlyReflections;
    double earlySpreadMs;
    double earlyLevel;    // of the first reflection, against the tail's start
    double crossLevel;    // a true-stereo space's cross paths against its direct ones
    std::uint64_t seed;
};

// In the factory table's order.
extern const SpaceDesign factorySpaces[5];

// The samples of one space at factoryRate: one channel per file channel,
// scaled so that the louder input side carries unit energy.
juce::AudioBuffer<float> renderSpace (const SpaceDesign& design);

// A WAV file's bytes: integer PCM of factoryBits at factoryRate.
juce::MemoryBlock encodeWav (const juce::AudioBuffer<float>& samples);

// Writes every factory space into folder under its file name; false with a
// sentence in error when a file could not be written.
bool writeFactorySpaces (const juce::File& folder, juce::String& error);

} // namespace orvik::shadel::synthesis
