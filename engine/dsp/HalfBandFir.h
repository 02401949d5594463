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

} // namespace orvik
