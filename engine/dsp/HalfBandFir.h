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
using Float4 = float __attribute__ ((vector_size (16)));

inline Float4 loadFloat4 (const float* p) noexcept
{
    Float4 v;
    __builtin_memcpy (&v, p, sizeof v);
    return v;
}

// Sum over k of c[k] x ring[(newest - k) & mask], k = 0 .. 47. Read from the
// oldest of the 48 entries upwards, the ring is at most two contiguous runs
// (before and after the wrap), each taken four entries at a time against
// four taps in reverse order; what is left of a run is added one by one.
inline float halfBandDot (const float* c, const float* ring, int newest) noexcept
{
    constexpr int last = halfBandTaps - 1;
    const int oldest = (newest - last) & halfBandRingMask;
    const int firstRun = halfBandRingSize - oldest < halfBandTaps ? halfBandRingSize - oldest : halfBandTaps;

    Float4 acc0 {}, acc1 {};
    float rest = 0.0f;

    // Entry j of the 48, counted from the oldest, meets tap last - j.
    const auto run = [&] (const float* u, int j0, int count) noexcept {
        int j = 0;
        for (; j + 8 <= count; j += 8)
        {
            const float* t = c + last - (j0 + j) - 3;
            acc0 += loadFloat4 (u + j) * __builtin_shufflevector (loadFloat4 (t), loadFloat4 (t), 3, 2, 1, 0);
            acc1 += loadFloat4 (u + j + 4) * __builtin_shufflevector (loadFloat4 (t - 4), loadFloat4 (t - 4), 3, 2, 1, 0);
        }
        for (; j + 4 <= count; j += 4)
        {
            const float* t = c + last - (j0 + j) - 3;
            acc0 += loadFloat4 (u + j) * __builtin_shufflevector (loadFloat4 (t), loadFloat4 (t), 3, 2, 1, 0);
        }
        for (; j < count; ++j)
            rest += u[j] * c[last - (j0 + j)];
    };
    run (ring + oldest, 0, firstRun);
    run (ring, firstRun, halfBandTaps - firstRun);

    const Float4 acc = acc0 + acc1;
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + rest;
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
