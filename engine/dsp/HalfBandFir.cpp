#include "engine/dsp/HalfBandFir.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numbers>

#include "engine/util/TargetClones.h"

namespace orvik
{

namespace
{

constexpr double kaiserBeta = 8.96;

// Zeroth-order modified Bessel function of the first kind by its power
// series; 48 terms are far past convergence for arguments up to beta.
double besselI0 (double x) noexcept
{
    const double half = x / 2.0;
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < halfBandTaps; ++k)
    {
        const double ratio = half / k;
        term *= ratio * ratio;
        sum += term;
    }
    return sum;
}

} // namespace

namespace
{

using Float4 = float __attribute__ ((vector_size (16)));
using Float8 = float __attribute__ ((vector_size (32)));

// Unaligned loads. The product comes back through a reference: an
// eight-float vector returned by value would change the baseline's ABI.
template <typename Vector>
[[gnu::always_inline]] inline void multiply (const float* u, const float* t, Vector& product) noexcept
{
    Vector a, b;
    __builtin_memcpy (&a, u, sizeof a);
    __builtin_memcpy (&b, t, sizeof b);
    product = a * b;
}

// One contiguous run of Count entries against the taps t. Quads of four
// entries go to two four-lane accumulators in turn, kept as the low and high
// half of acc, so eight entries at a time fill both; a last odd quad goes to
// the low half alone (padded with -0, which adds exactly nothing, not even
// to the sign of a zero). What is left goes one by one into rest. Every lane
// therefore sums the same products in the same order as four-wide code.
template <int Count>
[[gnu::always_inline]] inline void halfBandRun (const float* u, const float* t, Float8& acc, float& rest) noexcept
{
    constexpr int octets = Count / 8;
#pragma GCC unroll 6
    for (int q = 0; q < octets; ++q)
    {
        Float8 product;
        multiply (u + 8 * q, t + 8 * q, product);
        acc += product;
    }
    if constexpr (Count % 8 >= 4)
    {
        Float4 product;
        multiply (u + 8 * octets, t + 8 * octets, product);
        const Float4 nothing = { -0.0f, -0.0f, -0.0f, -0.0f };
        acc += __builtin_shufflevector (product, nothing, 0, 1, 2, 3, 4, 5, 6, 7);
    }
#pragma GCC unroll 3
    for (int j = Count / 4 * 4; j < Count; ++j)
        rest += u[j] * t[j];
}

// The 48 entries from `Oldest` on: the first run up to the end of the ring
// (all 48 when they do not wrap), the second from its start, whose quads
// start again at the first accumulator.
template <int Oldest>
[[gnu::always_inline]] inline float halfBandDotFrom (const float* c, const float* ring) noexcept
{
    constexpr int firstRun = halfBandRingSize - Oldest < halfBandTaps ? halfBandRingSize - Oldest : halfBandTaps;
    Float8 acc {};
    float rest = 0.0f;
    halfBandRun<firstRun> (ring + Oldest, c, acc, rest);
    halfBandRun<halfBandTaps - firstRun> (ring, c + firstRun, acc, rest);
    const Float4 sum = __builtin_shufflevector (acc, acc, 0, 1, 2, 3) + __builtin_shufflevector (acc, acc, 4, 5, 6, 7);
    return ((sum[0] + sum[1]) + (sum[2] + sum[3])) + rest;
}

// Read from the oldest of the 48 entries upwards, the ring is at most two
// contiguous runs (before and after the wrap); each position of the oldest
// entry has its own straight-line code. Entry j of the 48, counted from the
// oldest, meets tap 47 - j, which is tap j as well: the design makes the
// taps mirror-symmetric bit for bit, so the taps are read forwards alongside
// the entries. The order of the sums changes with the wrap, and callers rely
// on every path giving the bits of this one.
[[gnu::always_inline]] inline float dotAt (const float* c, const float* ring, int newest) noexcept
{
#define ORVIK_HALF_BAND_CASE(o) \
    case o:                     \
        return halfBandDotFrom<o> (c, ring);
#define ORVIK_HALF_BAND_CASES(o)                                                                 \
    ORVIK_HALF_BAND_CASE (o) ORVIK_HALF_BAND_CASE (o + 1) ORVIK_HALF_BAND_CASE (o + 2)           \
        ORVIK_HALF_BAND_CASE (o + 3) ORVIK_HALF_BAND_CASE (o + 4) ORVIK_HALF_BAND_CASE (o + 5) \
            ORVIK_HALF_BAND_CASE (o + 6) ORVIK_HALF_BAND_CASE (o + 7)
    static_assert (halfBandRingSize == 64, "one case per ring position");
    switch ((newest - (halfBandTaps - 1)) & halfBandRingMask)
    {
        ORVIK_HALF_BAND_CASES (0)
        ORVIK_HALF_BAND_CASES (8)
        ORVIK_HALF_BAND_CASES (16)
        ORVIK_HALF_BAND_CASES (24)
        ORVIK_HALF_BAND_CASES (32)
        ORVIK_HALF_BAND_CASES (40)
        ORVIK_HALF_BAND_CASES (48)
        ORVIK_HALF_BAND_CASES (56)
        default:
            return 0.0f; // unreachable: the index is masked
    }
#undef ORVIK_HALF_BAND_CASES
#undef ORVIK_HALF_BAND_CASE
}

} // namespace

ORVIK_CLONE_FOR_AVX2
float detail::halfBandDot (const float* c, const float* ring, int newest) noexcept
{
    return dotAt (c, ring, newest);
}

// The loops give the bits of upStep and downStep (the tests hold them to
// it), but write up to 16 new entries before reading any of them: the 48
// entries a dot product reads never reach the 16 slots ahead of the newest,
// and a vector load of an entry just stored one float at a time would wait
// for the store to leave the store buffer.
constexpr int entriesAhead = halfBandRingSize - halfBandTaps;

// Runs n samples in groups: store (slot, i) writes a group's
// entries ahead of the position, then output (i) advances the position by
// one and reads sample i's result. The lambdas are forced inline: on their
// own they would be built for the baseline only, outside the AVX2 clone.
template <typename Store, typename Output>
[[gnu::always_inline]] inline void inGroups (int& position, int n, Store&& store, Output&& output) noexcept
{
    for (int first = 0; first < n; first += entriesAhead)
    {
        const int count = std::min (entriesAhead, n - first);
        for (int i = 0; i < count; ++i)
            store ((position + 1 + i) & halfBandRingMask, first + i);
        for (int i = first; i < first + count; ++i)
        {
            position = (position + 1) & halfBandRingMask;
            output (position, i);
        }
    }
}

ORVIK_CLONE_FOR_AVX2
void HalfBandFir::upBlock (int channel, const float* in, float* pairs, int n) noexcept
{
    auto& ch = channels[channel];
    inGroups (
        ch.upPosition, n, [&] (int slot, int i) __attribute__ ((always_inline)) { ch.upRing[slot] = in[i]; },
        [&] (int p, int i) __attribute__ ((always_inline)) {
            pairs[2 * i] = 2.0f * dotAt (ch.coefficients, ch.upRing, p);
            pairs[2 * i + 1] = ch.upRing[(p - 23) & halfBandRingMask];
        });
}

ORVIK_CLONE_FOR_AVX2
void HalfBandFir::downBlock (int channel, const float* pairs, float* out, int n) noexcept
{
    auto& ch = channels[channel];
    inGroups (
        ch.downPosition, n,
        [&] (int slot, int i) __attribute__ ((always_inline)) {
            ch.downRingBranch[slot] = pairs[2 * i];
            ch.downRingCentre[slot] = pairs[2 * i + 1];
        },
        [&] (int q, int i) __attribute__ ((always_inline)) {
            out[i] = dotAt (ch.coefficients, ch.downRingBranch, q) + 0.5f * ch.downRingCentre[(q - 24) & halfBandRingMask];
        });
}

void designOversamplingFir (HalfBandFir& record) noexcept
{
    constexpr double pi = std::numbers::pi;
    constexpr double halfSpan = halfBandTaps - 1; // 47: outermost odd distance

    double h[halfBandTaps];
    double sum = 0.0;
    const double i0Beta = besselI0 (kaiserBeta);

    for (int i = 0; i < halfBandTaps; ++i)
    {
        const double c = 2.0 * i - halfSpan; // -47, -45, ..., 47 at the doubled rate
        const double r = c / halfSpan;
        const double x = kaiserBeta * std::sqrt (std::max (0.0, 1.0 - r * r));
        const double window = besselI0 (x) / i0Beta;
        h[i] = std::sin (pi * c / 2.0) / (pi * c) * window;
        sum += h[i];
    }

    // Normalised so the odd taps carry half the DC gain and the 0.5 centre
    // tap the other half: unity gain through the full filter.
    float coefficients[halfBandTaps];
    for (int i = 0; i < halfBandTaps; ++i)
        coefficients[i] = static_cast<float> (0.5 * h[i] / sum);

    for (auto& ch : record.channels)
        std::copy (coefficients, coefficients + halfBandTaps, ch.coefficients);

    record.clear();
}

void HalfBandFir::clear() noexcept
{
    for (auto& ch : channels)
    {
        std::fill (std::begin (ch.upRing), std::end (ch.upRing), 0.0f);
        std::fill (std::begin (ch.downRingBranch), std::end (ch.downRingBranch), 0.0f);
        std::fill (std::begin (ch.downRingCentre), std::end (ch.downRingCentre), 0.0f);
        ch.upPosition = 0;
        ch.downPosition = 0;
    }
}

} // namespace orvik
