#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

namespace orvik::veskel
{

// A ring of stereo frames (left, right; a mono signal fills both halves)
// with its running write count. The audio thread writes the frames first
// and then stores the count with release order; a reader on the message
// thread loads the count with acquire order and reads the frames behind it.
struct AnalyserRing
{
    std::vector<float> frames; // 2 floats per frame
    std::atomic<std::uint64_t> writeCount { 0 };
};

// The signals the editor's analyser and matching read: the module's input
// (pre), its output (post) and the external key, each about 0.7 s long
// at any rate.
class SpectrumAnalyser
{
public:
    // Rate factor and ring length, rings allocated anew and zeroed, counts
    // cleared. Message side, with the audio thread held out.
    void prepare (double sampleRate);

    // Appends the frames of a block. Audio thread.
    void append (AnalyserRing& ring, const float* const* channels, int channelCount, int sampleCount) noexcept;

    AnalyserRing pre, post, key;
    // The key ring's write count at the last block without a usable key.
    std::atomic<std::uint64_t> keyIdleMark { 0 };
    double sampleRate = 48000.0;
    std::int32_t rateFactor = 1;
    std::int32_t ringLength = 0; // frames, a power of two
};

} // namespace orvik::veskel
