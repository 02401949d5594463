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

// Unaligned vector access. Vectors travel through references: an
// eight-float vector passed or returned by value would change the
// baseline's ABI.
[[gnu::always_inline]] inline void load (const float* from, Float8& v) noexcept
{
    __builtin_memcpy (&v, from, sizeof v);
}

[[gnu::always_inline]] inline void store (float* to, const Float8& v) noexcept
{
    __builtin_memcpy (to, &v, sizeof v);
}

// Every path sums one output in this order, so that they all give the same
// bits. Entry j of the 48 an output reads, counted from the oldest, meets tap
// 47 - j, which is tap j as well (the design makes the taps mirror-symmetric
// bit for bit); entries j and 47 - j are therefore added first and the sum
// multiplied by tap j, j = 0 .. 23. Products j = m, m + 8 and m + 16 are
// summed in that order into lane m = 0 .. 7, and the eight lanes combine as
// ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)).

// One output, taps across the lanes: its 40 older entries from u on, its
// newest eight in `newest`.
[[gnu::always_inline]] inline float windowDot (const float* c, const float* u, const Float8& newest) noexcept
{
    Float8 low0, low1, low2, high1, high2, taps0, taps1, taps2;
    load (u, low0);
    load (u + 8, low1);
    load (u + 16, low2);
    load (u + 32, high1);
    load (u + 24, high2);
    load (c, taps0);
    load (c + 8, taps1);
    load (c + 16, taps2);
    const Float8 pairs0 = low0 + __builtin_shufflevector (newest, newest, 7, 6, 5, 4, 3, 2, 1, 0);
    const Float8 pairs1 = low1 + __builtin_shufflevector (high1, high1, 7, 6, 5, 4, 3, 2, 1, 0);
    const Float8 pairs2 = low2 + __builtin_shufflevector (high2, high2, 7, 6, 5, 4, 3, 2, 1, 0);
    const Float8 lanes = (taps0 * pairs0 + taps1 * pairs1) + taps2 * pairs2;
    const Float4 halves = __builtin_shufflevector (lanes, lanes, 0, 1, 2, 3) + __builtin_shufflevector (lanes, lanes, 4, 5, 6, 7);
    const Float4 quarters = halves + __builtin_shufflevector (halves, halves, 2, 3, 2, 3);
    return quarters[0] + quarters[1];
}

// The steps keep their newest eight entries apart as well, stored as one
// vector: the next step reads them back whole, straight from the store. Read
// from the ring, where each arrives as a single float, they would make every
// step wait until the previous step's store has left the store buffer.
[[gnu::always_inline]] inline void pushNewest (float* newest, float x, Float8& entries) noexcept
{
    Float8 previous;
    load (newest, previous);
    const Float8 fresh = { x, x, x, x, x, x, x, x };
    entries = __builtin_shufflevector (previous, fresh, 1, 2, 3, 4, 5, 6, 7, 8);
    store (newest, entries);
}

// Lane m of eight neighbouring outputs, the first reading its 48 entries
// from u on, output i from u + i on: one output per lane, each tap broadcast.
[[gnu::always_inline]] inline void laneSum (const float* c, const float* u, int m, Float8& sum) noexcept
{
    Float8 older0, older1, older2, newer0, newer1, newer2;
    load (u + m, older0);
    load (u + m + 8, older1);
    load (u + m + 16, older2);
    load (u + 47 - m, newer0);
    load (u + 39 - m, newer1);
    load (u + 31 - m, newer2);
    sum = (c[m] * (older0 + newer0) + c[m + 8] * (older1 + newer1)) + c[m + 16] * (older2 + newer2);
}

[[gnu::always_inline]] inline void groupDot (const float* c, const float* u, Float8& dot) noexcept
{
    Float8 x, y;
    laneSum (c, u, 0, x);
    laneSum (c, u, 4, y);
    Float8 partial = x + y;
    laneSum (c, u, 2, x);
    laneSum (c, u, 6, y);
    const Float8 even = partial + (x + y);
    laneSum (c, u, 1, x);
    laneSum (c, u, 5, y);
    partial = x + y;
    laneSum (c, u, 3, x);
    laneSum (c, u, 7, y);
    dot = even + (partial + (x + y));
}

// Runs `count` outputs, the first of them with its newest entry in slot
// `firstNewest`, in groups of eight: emit (i, start, dot) receives outputs
// i .. i + 7, whose windows start at ring index start .. start + 7. A last
// group of fewer than eight computes all eight lanes for emit to keep the
// first ones; the others read entries not yet (or long) stored. Thanks to
// the second copy of every slot, the windows of the seven outputs after
// any output still end inside the storage.
template <typename Emit>
[[gnu::always_inline]] inline void inGroups (const float* c, const float* ring, int firstNewest, int count, Emit&& emit) noexcept
{
    for (int i = 0; i < count; i += 8)
    {
        const int start = detail::halfBandWindowStart (firstNewest + i);
        Float8 dot;
        groupDot (c, ring + start, dot);
        emit (i, start, dot);
    }
}

// A plain loop on purpose (the build keeps it one, see engine/CMakeLists.txt):
// the compiler would turn it into a string instruction whose start-up costs
// more than the whole copy of at most 80 entries.
[[gnu::always_inline]] inline void copyFloats (float* to, const float* from, int count) noexcept
{
    int k = 0;
    for (; k + 8 <= count; k += 8)
    {
        Float8 v;
        load (from + k, v);
        store (to + k, v);
    }
    for (; k < count; ++k)
        to[k] = from[k];
}

// Stores count <= halfBandRingSize entries into the slots from `first` on,
// both copies, as that many steps would.
[[gnu::always_inline]] inline void storeEntries (float* ring, int first, const float* values, int count) noexcept
{
    copyFloats (ring + first, values, count);
    const int beforeWrap = std::min (count, halfBandRingSize - first);
    copyFloats (ring + first + halfBandRingSize, values, beforeWrap);
    copyFloats (ring, values + beforeWrap, count - beforeWrap);
}

// The newest eight entries of a ring whose newest entry sits in `slot`.
[[gnu::always_inline]] inline void copyNewest (float* newest, const float* ring, int slot) noexcept
{
    Float8 entries;
    load (ring + detail::halfBandWindowStart (slot) + halfBandTaps - 8, entries);
    store (newest, entries);
}

// The block forms store this many entries ahead of the position, then
// compute their outputs: the window of the first of them still finds its
// 47 older entries untouched.
constexpr int entriesAhead = halfBandRingSize - halfBandTaps;

} // namespace

ORVIK_CLONE_FOR_AVX2
float detail::halfBandStepDot (const float* c, const float* window, float* newest, float x) noexcept
{
    Float8 entries;
    pushNewest (newest, x, entries);
    return windowDot (c, window, entries);
}

ORVIK_CLONE_FOR_AVX2
void HalfBandFir::upBlock (int channel, const float* in, float* pairs, int n) noexcept
{
    auto& ch = channels[channel];
    for (int done = 0; done < n;)
    {
        const int count = std::min (entriesAhead, n - done);
        storeEntries (ch.upRing, (ch.upPosition + 1) & halfBandRingMask, in + done, count);
        inGroups (ch.coefficients, ch.upRing, ch.upPosition + 1, count,
                  [&] (int i, int start, const Float8& dot) __attribute__ ((always_inline)) {
                      Float8 centre;
                      load (ch.upRing + start + 24, centre);
                      const Float8 branch = 2.0f * dot;
                      float* to = pairs + 2 * (done + i);
                      if (count - i >= 8)
                      {
                          store (to, __builtin_shufflevector (branch, centre, 0, 8, 1, 9, 2, 10, 3, 11));
                          store (to + 8, __builtin_shufflevector (branch, centre, 4, 12, 5, 13, 6, 14, 7, 15));
                      }
                      else
                      {
                          for (int k = 0; k < count - i; ++k)
                          {
                              to[2 * k] = branch[k];
                              to[2 * k + 1] = centre[k];
                          }
                      }
                  });
        ch.upPosition = (ch.upPosition + count) & halfBandRingMask;
        done += count;
    }
    copyNewest (ch.upNewest, ch.upRing, ch.upPosition);
}

ORVIK_CLONE_FOR_AVX2
void HalfBandFir::downBlock (int channel, const float* pairs, float* out, int n) noexcept
{
    auto& ch = channels[channel];
    for (int done = 0; done < n;)
    {
        const int count = std::min (entriesAhead, n - done);
        float branches[entriesAhead], centres[entriesAhead];
        const float* from = pairs + 2 * done;
        int k = 0;
        for (; k + 8 <= count; k += 8)
        {
            Float8 first, second;
            load (from + 2 * k, first);
            load (from + 2 * k + 8, second);
            store (branches + k, __builtin_shufflevector (first, second, 0, 2, 4, 6, 8, 10, 12, 14));
            store (centres + k, __builtin_shufflevector (first, second, 1, 3, 5, 7, 9, 11, 13, 15));
        }
        for (; k < count; ++k)
        {
            branches[k] = from[2 * k];
            centres[k] = from[2 * k + 1];
        }
        const int first = (ch.downPosition + 1) & halfBandRingMask;
        storeEntries (ch.downRingBranch, first, branches, count);
        storeEntries (ch.downRingCentre, first, centres, count);

        inGroups (ch.coefficients, ch.downRingBranch, ch.downPosition + 1, count,
                  [&] (int i, int start, const Float8& dot) __attribute__ ((always_inline)) {
                      Float8 centre;
                      load (ch.downRingCentre + start + 23, centre);
                      const Float8 y = dot + 0.5f * centre;
                      if (count - i >= 8)
                          store (out + done + i, y);
                      else
                          for (int j = 0; j < count - i; ++j)
                              out[done + i + j] = y[j];
                  });
        ch.downPosition = (ch.downPosition + count) & halfBandRingMask;
        done += count;
    }
    copyNewest (ch.downNewestBranch, ch.downRingBranch, ch.downPosition);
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
        std::fill (std::begin (ch.upNewest), std::end (ch.upNewest), 0.0f);
        std::fill (std::begin (ch.downNewestBranch), std::end (ch.downNewestBranch), 0.0f);
        ch.upPosition = 0;
        ch.downPosition = 0;
    }
}

} // namespace orvik
