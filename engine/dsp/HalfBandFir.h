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

    // Audio thread (prepare, reset, non-finite recovery): zeroes every ring
    // and position and keeps the coefficients.
    void clear() noexcept;
};

// Computes the taps into both channel blocks and clears every ring and
// position. Engines call it once at construction; no allocation.
void designOversamplingFir (HalfBandFir& record) noexcept;

namespace detail
{
// Sum over k of c[k] x ring[(newest - k) & mask]. Four running sums let the
// multiplications overlap instead of waiting on one addition chain.
inline float halfBandDot (const float* c, const float* ring, int newest) noexcept
{
    float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
    for (int k = 0; k < halfBandTaps; k += 4)
    {
        s0 += c[k] * ring[(newest - k) & halfBandRingMask];
        s1 += c[k + 1] * ring[(newest - k - 1) & halfBandRingMask];
        s2 += c[k + 2] * ring[(newest - k - 2) & halfBandRingMask];
        s3 += c[k + 3] * ring[(newest - k - 3) & halfBandRingMask];
    }
    return (s0 + s1) + (s2 + s3);
}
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
