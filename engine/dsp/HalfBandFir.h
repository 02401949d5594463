#pragma once

#include <utility>

namespace orvik
{

// The 2x oversampling filter is a 95-tap half-band low-pass at twice the host
// rate. Its even-distance taps are zero and its centre tap is 0.5, so only the
// 48 odd-distance taps are stored; the centre becomes a plain delayed sample.
constexpr int halfBandTaps = 48;
constexpr int halfBandRingSize = 64; // power of two: positions wrap by masking
constexpr int halfBandRingMask = halfBandRingSize - 1;

// Up (23.5 host samples) and down (23.5) together.
constexpr int oversamplingLatencySamples = 47;

// One record serves two channels; an engine keeps one for the way up, one for
// the way down and, with a key detector, one for the way up of the key.
struct HalfBandFir
{
    struct Channel
    {
        float coefficients[halfBandTaps]; // identical in every channel and record
        float upRing[halfBandRingSize];
        float downRingBranch[halfBandRingSize];
        float downRingCentre[halfBandRingSize];
        int upPosition;   // newest entry of upRing
        int downPosition; // newest entry of both down rings
    };

    Channel channels[2] {};

    // Audio thread. One host-rate sample in, the two samples at twice the
    // rate out: (branch, centre), branch being the earlier one.
    std::pair<float, float> upStep (int channel, float x) noexcept;

    // Audio thread. The two samples of one host-rate period, in the order
    // upStep produced them, back to one host-rate sample.
    float downStep (int channel, float branch, float centre) noexcept;

    // Audio thread. upStep over n host-rate samples of one channel, giving
    // the same bits: pairs receives 2n samples, the (branch, centre) of each
    // input in turn. Saves a call and a dispatch per sample.
    void upBlock (int channel, const float* in, float* pairs, int n) noexcept;

    // Audio thread. downStep over n pairs laid out as upBlock writes them,
    // giving the same bits.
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
// Sum over k of c[k] x ring[(newest - k) & mask], k = 0 .. 47, in an order
// that depends on where the 48 entries sit in the ring (see the definition).
// Audio thread; built for AVX2 and the baseline, picked at load time.
float halfBandDot (const float* c, const float* ring, int newest) noexcept;
} // namespace detail

inline std::pair<float, float> HalfBandFir::upStep (int channel, float x) noexcept
{
    auto& ch = channels[channel];
    const int p = (ch.upPosition + 1) & halfBandRingMask;
    ch.upPosition = p;
    ch.upRing[p] = x;

    const float branch = 2.0f * detail::halfBandDot (ch.coefficients, ch.upRing, p);
    const float centre = ch.upRing[(p - 23) & halfBandRingMask];
    return { branch, centre };
}

inline float HalfBandFir::downStep (int channel, float branch, float centre) noexcept
{
    auto& ch = channels[channel];
    const int q = (ch.downPosition + 1) & halfBandRingMask;
    ch.downPosition = q;
    ch.downRingBranch[q] = branch;
    ch.downRingCentre[q] = centre;

    return detail::halfBandDot (ch.coefficients, ch.downRingBranch, q)
           + 0.5f * ch.downRingCentre[(q - 24) & halfBandRingMask];
}

} // namespace orvik
