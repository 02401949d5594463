#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "Shared/PitchTracker.h"

// The "Preserve" method of the two-voice harmoniser: pitch marks placed on
// the loudest sample of each period the tracker finds, and two-period
// raised-cosine grains cut around the mark and laid down again at the
// voices' own periods (pitch-synchronous overlap-add). The grains keep the
// waveform of one period, so the formants stay where they were.
namespace orvik::vorrin
{

class HowlLayer
{
public:
    static constexpr int tableSize = 1024;

    // Message side: tracker, rings and table for the rate, then reset. The
    // only call that allocates.
    void prepare (double sampleRate);

    // Audio-thread safe: tracker, rings, mark and grain times cleared.
    void reset() noexcept;

    // Audio thread: one stereo frame in; the two voices' grains, summed,
    // out. lower and upper are pitch ratios, their gains linear.
    void process (float left, float right, float lowerRatio, float upperRatio, float lowerGain, float upperGain,
                  float& outLeft, float& outRight) noexcept;

    int getRingSize() const noexcept { return ringSize; }
    const PitchTracker& getTracker() const noexcept { return tracker; }
    bool isMarkValid() const noexcept { return markValid; }
    std::uint64_t getMark() const noexcept { return mark; }

private:
    void emitPitchGrain (double period, double start, float gain) noexcept;

    PitchTracker tracker;
    double rate = 48000.0;
    int ringSize = 0;
    std::vector<float> input[2], output[2];
    std::array<float, tableSize> table {};
    std::uint64_t count = 0;
    std::uint64_t mark = 0;
    bool markValid = false;
    double nextMarkTime = 0.0, nextLowerGrain = 0.0, nextUpperGrain = 0.0;
};

} // namespace orvik::vorrin
