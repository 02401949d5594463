#pragma once

#include <utility>

namespace orvik
{

// The 2x oversampling filter is a 95-tap half-band low-pass at twice the host
// rate. Its even-distance taps are zero and its centre tap is 0.5, so only the
// 48 odd-distance taps are stored; the centre becomes a plain delayed sample.
constexpr int halfBandTaps = 48;

// Ring slots per history. 128 rather than the 64 the 48 taps need: a block
// form stores up to 80 (128 - 48) new entries before it reads any of them,
// so a block of up to 80 samples stores its input once and then computes
// every output, instead of alternating stores and reads 16 entries at a time
// (a vector read of entries stored just before waits for the stores).
constexpr int halfBandRingSize = 128; // power of two: positions wrap by masking
constexpr int halfBandRingMask = halfBandRingSize - 1;

// Every slot s is kept twice, at s and s + halfBandRingSize, so that the 48
// entries an output reads, and those of eight neighbouring outputs, are one
// contiguous run wherever the position stands.
constexpr int halfBandRingStorage = 2 * halfBandRingSize;

// Up (23.5 host samples) and down (23.5) together.
constexpr int oversamplingLatencySamples = 47;

// One record serves two channels; an engine keeps one for the way up, one for
// the way down and, with a key detector, one for the way up of the key.
struct HalfBandFir
{
    struct Channel
    {
        float coefficients[halfBandTaps]; // identical in every channel and record
        float upRing[halfBandRingStorage];
        float downRingBranch[halfBandRingStorage];
        float downRingCentre[halfBandRingStorage];
        float upNewest[8];         // the newest eight entries of upRing, oldest first
        float downNewestBranch[8]; // the newest eight entries of downRingBranch
        int upPosition;   // slot of the newest entry of upRing
        int downPosition; // slot of the newest entry of both down rings
    };

    Channel channels[2] {};

    // Audio thread. One host-rate sample in, the two samples at twice the
    // rate out: (branch, centre), branch being the earlier one.
    std::pair<float, float> upStep (int channel, float x) noexcept;

    // Audio thread. The two samples of one host-rate period, in the order
    // upStep produced them, back to one host-rate sample.
    float downStep (int channel, float branch, float centre) noexcept;

    // Audio thread. upStep over n host-rate samples of one channel, giving
    // the same bits and leaving the same state: pairs receives 2n samples,
    // the (branch, centre) of each input in turn. Computes eight outputs at
    // a time.
    void upBlock (int channel, const float* in, float* pairs, int n) noexcept;

    // Audio thread. downStep over n pairs laid out as upBlock writes them,
    // giving the same bits and leaving the same state.
    void downBlock (int channel, const float* pairs, float* out, int n) noexcept;

    // Audio thread (prepare, reset, non-finite recovery): zeroes every ring
    // and position and keeps the coefficients.
    void clear() noexcept;
};

// Computes the taps into both channel blocks and clears every ring and
// position. Engines call it once at construction; no allocation.
void designOversamplingFir (HalfBandFir& record) noexcept;

namespace detail
{
// Index in a ring's storage where the 48 entries of the output whose newest
// entry sits in `slot` start; they run on contiguously.
constexpr int halfBandWindowStart (int slot) noexcept
{
    return (slot - (halfBandTaps - 1)) & halfBandRingMask;
}

// The dot product of a step: the 48 entries from `window` on, except that
// the newest eight come from `newest` (oldest first), which first takes in x
// as its newest entry. Audio thread; built for AVX2 and the baseline, picked
// at load time.
float halfBandStepDot (const float* c, const float* window, float* newest, float x) noexcept;
} // namespace detail

inline std::pair<float, float> HalfBandFir::upStep (int channel, float x) noexcept
{
    auto& ch = channels[channel];
    const int p = (ch.upPosition + 1) & halfBandRingMask;
    ch.upPosition = p;
    ch.upRing[p] = x;
    ch.upRing[p + halfBandRingSize] = x;
    const float* window = ch.upRing + detail::halfBandWindowStart (p);
    const float branch = 2.0f * detail::halfBandStepDot (ch.coefficients, window, ch.upNewest, x);
    return { branch, window[24] }; // the input 23 steps ago
}

inline float HalfBandFir::downStep (int channel, float branch, float centre) noexcept
{
    auto& ch = channels[channel];
    const int q = (ch.downPosition + 1) & halfBandRingMask;
    ch.downPosition = q;
    ch.downRingBranch[q] = branch;
    ch.downRingBranch[q + halfBandRingSize] = branch;
    ch.downRingCentre[q] = centre;
    ch.downRingCentre[q + halfBandRingSize] = centre;
    const int start = detail::halfBandWindowStart (q);
    return detail::halfBandStepDot (ch.coefficients, ch.downRingBranch + start, ch.downNewestBranch, branch)
           + 0.5f * ch.downRingCentre[start + 23]; // the centre 24 steps ago
}

} // namespace orvik
