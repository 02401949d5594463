#pragma once

#include <array>
#include <cstddef>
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

// One contiguous run of Count entries against the taps t: four entries at a
// time into the two accumulators in turn, the rest one by one.
template <int Count>
inline void halfBandRun (const float* u, const float* t, Float4& acc0, Float4& acc1, float& rest) noexcept
{
    constexpr int quads = Count / 4;
#pragma GCC unroll 12
    for (int q = 0; q < quads; ++q)
        (q % 2 == 0 ? acc0 : acc1) += loadFloat4 (u + 4 * q) * loadFloat4 (t + 4 * q);
#pragma GCC unroll 3
    for (int j = 4 * quads; j < Count; ++j)
        rest += u[j] * t[j];
}

// The 48 entries from `oldest` on: the first run up to the end of the ring
// (all 48 when they do not wrap), the second from its start.
template <int Oldest>
float halfBandDotFrom (const float* c, const float* ring) noexcept
{
    constexpr int firstRun = halfBandRingSize - Oldest < halfBandTaps ? halfBandRingSize - Oldest : halfBandTaps;
    Float4 acc0 {}, acc1 {};
    float rest = 0.0f;
    halfBandRun<firstRun> (ring + Oldest, c, acc0, acc1, rest);
    halfBandRun<halfBandTaps - firstRun> (ring, c + firstRun, acc0, acc1, rest);
    const Float4 acc = acc0 + acc1;
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + rest;
}

using HalfBandDotFunction = float (*) (const float*, const float*) noexcept;

template <int... oldest>
constexpr std::array<HalfBandDotFunction, sizeof...(oldest)> makeHalfBandDots (std::integer_sequence<int, oldest...>)
{
    return { &halfBandDotFrom<oldest>... };
}

// Straight-line code for every position of the oldest entry.
inline constexpr auto halfBandDots = makeHalfBandDots (std::make_integer_sequence<int, halfBandRingSize> {});

// Sum over k of c[k] x ring[(newest - k) & mask], k = 0 .. 47. Read from the
// oldest of the 48 entries upwards, the ring is at most two contiguous runs
// (before and after the wrap), each taken four entries at a time into two
// alternating accumulators; what is left of a run is added one by one.
// Entry j of the 48, counted from the oldest, meets tap 47 - j, which is
// tap j as well: the design makes the taps mirror-symmetric bit for bit,
// so the taps are read forwards alongside the entries.
inline float halfBandDot (const float* c, const float* ring, int newest) noexcept
{
    return halfBandDots[(std::size_t) ((newest - (halfBandTaps - 1)) & halfBandRingMask)](c, ring);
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
