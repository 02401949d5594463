/*
 * Checks an in-place complex FFT against two independent calculations: a direct sum for accuracy
 * and a plain stage-by-stage loop for identical bits. fftSetup fills a plan with its size,
 * bit-reversal table and twiddles, and fftExecute reads that plan while overwriting the caller's
 * data. A plan that is empty or destroyed leaves the data as it was. Neither direction scales, so
 * forward followed by inverse multiplies by N.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "engine/dsp/FftPlan.h"
#include "tests/engine/dsp/AllocationCounter.h"

using namespace orvik;

namespace
{

using Complex = std::complex<double>;

// The seed fixes the values, so a failure can be repeated and both directions of one order start
// from the same input.
std::vector<Complex> randomSignal (int n, unsigned seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<double> dist (-1.0, 1.0);
    std::vector<Complex> x (static_cast<size_t> (n));
    for (auto& v : x)
        v = { dist (rng), dist (rng) };
    return x;
}

// Direct evaluation of the transform sum in extended precision.
std::vector<Complex> naiveDft (const std::vector<Complex>& x, bool inverse)
{
    const size_t n = x.size();
    const long double sign = inverse ? 1.0L : -1.0L;
    // Each root comes straight from its own angle, not from multiplying the previous one, so
    // rounding errors do not build up along the table.
    std::vector<std::complex<long double>> roots (n);
    for (size_t k = 0; k < n; ++k)
    {
        const long double a = sign * 2.0L * std::numbers::pi_v<long double> * static_cast<long double> (k) / static_cast<long double> (n);
        roots[k] = { std::cos (a), std::sin (a) };
    }
    std::vector<Complex> out (n);
    for (size_t k = 0; k < n; ++k)
    {
        long double re = 0.0L, im = 0.0L;
        for (size_t j = 0; j < n; ++j)
        {
            // The roots repeat every n, so the exponent can be reduced: for n = 8, k = 3 and j = 5
            // use root 15 % 8 = 7.
            const auto& w = roots[(k * j) % n];
            const long double xr = x[j].real(), xi = x[j].imag();
            re += xr * w.real() - xi * w.imag();
            im += xr * w.imag() + xi * w.real();
        }
        out[k] = { static_cast<double> (re), static_cast<double> (im) };
    }
    return out;
}

// The transform written stage by stage exactly as designed: bit-reversal
// swaps, then for every span each butterfly with twiddle k x stride.
void referenceFft (const FftPlan& plan, std::vector<Complex>& data, bool inverse)
{
    const int n = plan.size;
    // Bit reversal is its own inverse, so each pair is swapped only from its lower index. For n =
    // 8, i = 1 swaps with 4; swapping again at i = 4 would undo it.
    for (int i = 0; i < n; ++i)
        if (i < plan.bitReverse[static_cast<size_t> (i)])
            std::swap (data[static_cast<size_t> (i)], data[static_cast<size_t> (plan.bitReverse[static_cast<size_t> (i)])]);

    for (int span = 2; span <= n; span *= 2)
    {
        const int half = span / 2;
        // The table holds the n / 2 roots of the full size, and shorter spans pick every stride-th
        // one: n = 8 with span 4 uses entries 0 and 2.
        const int stride = n / span;
        for (int b = 0; b < n; b += span)
            for (int k = 0; k < half; ++k)
            {
                auto w = plan.twiddles[static_cast<size_t> (k * stride)];
                // The table holds forward roots; the conjugate reverses the angle, so one table
                // serves both directions.
                if (inverse)
                    w = std::conj (w);
                auto& lo = data[static_cast<size_t> (b + k)];
                auto& hi = data[static_cast<size_t> (b + k + half)];
                // Spelled out instead of using the complex operator*, because the bit-for-bit
                // comparison depends on which products are rounded and in what order.
                const Complex t { w.real() * hi.real() - w.imag() * hi.imag(),
                                  w.real() * hi.imag() + w.imag() * hi.real() };
                // hi has to be written first, as it needs the old value of lo.
                hi = lo - t;
                lo = lo + t;
            }
    }
}

// Divides the largest error by the largest expected magnitude, so a bin close to 0 is not judged
// by its own tiny size. Both vectors need the same length, and want needs a non-zero entry.
double relativeError (const std::vector<Complex>& got, const std::vector<Complex>& want)
{
    double err = 0.0, norm = 0.0;
    for (size_t i = 0; i < got.size(); ++i)
    {
        err = std::max (err, std::abs (got[i] - want[i]));
        norm = std::max (norm, std::abs (want[i]));
    }
    return err / norm;
}

TEST (FftPlan, AgreesWithTheDirectTransformForOrders1To12)
{
    for (int order = 1; order <= 12; ++order)
    {
        SCOPED_TRACE (order);
        FftPlan plan;
        ASSERT_TRUE (fftSetup (plan, order));
        ASSERT_EQ (plan.size, 1 << order);

        for (const bool inverse : { false, true })
        {
            SCOPED_TRACE (inverse);
            auto x = randomSignal (plan.size, static_cast<unsigned> (order));
            // The reference has to be computed first, because fftExecute overwrites x.
            const auto want = naiveDft (x, inverse);
            fftExecute (plan, x.data(), inverse);
            EXPECT_LE (relativeError (x, want), 1e-9);
        }
    }
}

TEST (FftPlan, GivesExactlyTheStageByStageResult)
{
    // The fast passes reorder independent butterflies but must keep every
    // rounding of the plain stage-by-stage transform, on any machine.
    for (int order = 1; order <= 14; ++order)
    {
        SCOPED_TRACE (order);
        FftPlan plan;
        ASSERT_TRUE (fftSetup (plan, order));
        for (const bool inverse : { false, true })
        {
            // Sentinels past the end: exactly N values are touched.
            constexpr size_t guard = 16;
            auto x = randomSignal (plan.size + static_cast<int> (guard), 100u + static_cast<unsigned> (order));
            std::vector<Complex> want (x.begin(), x.end() - guard);
            const std::vector<Complex> tail (x.end() - guard, x.end());
            referenceFft (plan, want, inverse);
            fftExecute (plan, x.data(), inverse);
            // memcmp also tells 0.0 from -0.0, which == would accept as equal.
            ASSERT_EQ (0, std::memcmp (x.data(), want.data(), want.size() * sizeof (Complex))) << "inverse " << inverse;
            ASSERT_TRUE (std::equal (tail.begin(), tail.end(), x.end() - guard)) << "inverse " << inverse;
        }
    }
}

TEST (FftPlan, ForwardThenInverseScalesByN)
{
    for (const int order : { 1, 2, 5, 10, 13, 16 })
    {
        SCOPED_TRACE (order);
        FftPlan plan;
        ASSERT_TRUE (fftSetup (plan, order));
        const auto original = randomSignal (plan.size, 7);
        auto x = original;
        fftExecute (plan, x.data(), false);
        fftExecute (plan, x.data(), true);
        // For N = 2, the values a, b become a + b, a - b and then 2a, 2b, so one division by N
        // restores them.
        for (auto& v : x)
            v /= static_cast<double> (plan.size);
        EXPECT_LE (relativeError (x, original), 1e-13);
    }
}

TEST (FftPlan, ImpulseAndSingleToneTransformExactly)
{
    FftPlan plan;
    ASSERT_TRUE (fftSetup (plan, 8));
    const int n = plan.size;

    std::vector<Complex> x (static_cast<size_t> (n));
    x[0] = 1.0;
    fftExecute (plan, x.data(), false);
    // Exact equality holds because in the plain stages the 1 only ever sits in the lower half of a
    // butterfly and the upper half is 0, so nothing is rounded.
    for (int k = 0; k < n; ++k)
        ASSERT_EQ (x[static_cast<size_t> (k)], Complex (1.0, 0.0)) << k;

    // exp(+2 pi i 5 n / N) lands in bin 5 only, with weight N; the inverse of
    // an impulse in bin 5 is that tone again.
    for (int i = 0; i < n; ++i)
        x[static_cast<size_t> (i)] = std::polar (1.0, 2.0 * std::numbers::pi * 5 * i / n);
    fftExecute (plan, x.data(), false);
    // Bin 5 holds 256 here, so the absolute bound of 1e-11 is about 4e-14 of the peak.
    for (int k = 0; k < n; ++k)
        ASSERT_NEAR (std::abs (x[static_cast<size_t> (k)] - Complex (k == 5 ? n : 0.0, 0.0)), 0.0, 1e-11) << k;

    std::fill (x.begin(), x.end(), Complex());
    x[5] = 1.0;
    fftExecute (plan, x.data(), true);
    for (int i = 0; i < n; ++i)
        ASSERT_NEAR (std::abs (x[static_cast<size_t> (i)] - std::polar (1.0, 2.0 * std::numbers::pi * 5 * i / n)), 0.0, 1e-14) << i;
}

TEST (FftPlan, SetupFillsTheTablesAndRefusesOrdersOutside1To22)
{
    FftPlan plan;
    ASSERT_TRUE (fftSetup (plan, 1));
    ASSERT_EQ (plan.twiddles.size(), 1u);
    EXPECT_EQ (plan.twiddles[0], Complex (1.0, 0.0));
    EXPECT_EQ (plan.bitReverse, (std::vector<int> { 0, 1 }));

    ASSERT_TRUE (fftSetup (plan, 3));
    EXPECT_EQ (plan.order, 3);
    EXPECT_EQ (plan.size, 8);
    // Index 1 is 001 in three bits and reverses to 100, which is 4; index 3 is 011 and becomes
    // 110, which is 6.
    EXPECT_EQ (plan.bitReverse, (std::vector<int> { 0, 4, 2, 6, 1, 5, 3, 7 }));
    ASSERT_EQ (plan.twiddles.size(), 4u);
    for (int k = 0; k < 4; ++k)
    {
        // The negative angle makes these forward roots: k = 2 is -i.
        EXPECT_NEAR (plan.twiddles[static_cast<size_t> (k)].real(), std::cos (-2.0 * std::numbers::pi * k / 8), 1e-16);
        EXPECT_NEAR (plan.twiddles[static_cast<size_t> (k)].imag(), std::sin (-2.0 * std::numbers::pi * k / 8), 1e-16);
    }

    // A refused order must leave the working plan untouched, so every field is compared with this
    // copy. The orders tried include 23, one past the largest, and 31, where 2 to the order no
    // longer fits a 32-bit int.
    const FftPlan before = plan;
    for (const int bad : { 0, -1, 23, 31 })
    {
        SCOPED_TRACE (bad);
        EXPECT_FALSE (fftSetup (plan, bad));
        EXPECT_EQ (plan.order, before.order);
        EXPECT_EQ (plan.size, before.size);
        EXPECT_EQ (plan.twiddles, before.twiddles);
        EXPECT_EQ (plan.bitReverse, before.bitReverse);
    }

    // Still usable after the refusals.
    auto x = randomSignal (8, 1);
    const auto want = naiveDft (x, false);
    fftExecute (plan, x.data(), false);
    EXPECT_LE (relativeError (x, want), 1e-12);

    // A refused order on a plan that never was set up leaves it empty.
    FftPlan empty;
    EXPECT_FALSE (fftSetup (empty, 23));
    EXPECT_EQ (empty.size, 0);
    EXPECT_TRUE (empty.twiddles.empty());
}

TEST (FftPlan, LargestOrderIsAccepted)
{
    FftPlan plan;
    ASSERT_TRUE (fftSetup (plan, fftMaxOrder));
    EXPECT_EQ (plan.size, 4194304);
    EXPECT_EQ (plan.twiddles.size(), 2097152u);
    // Index 1 has only the lowest of 22 bits set, so its reversal has only the highest, 2 to the
    // 21.
    EXPECT_EQ (plan.bitReverse[1], 2097152);

    // An impulse at 1 is the first row of the transform: every twiddle
    // appears in the first half of it.
    std::vector<Complex> x (static_cast<size_t> (plan.size));
    x[1] = 1.0;
    fftExecute (plan, x.data(), false);
    for (const size_t k : { size_t { 0 }, size_t { 1 }, size_t { 12345 }, size_t { 1048576 }, size_t { 2097151 } })
        EXPECT_NEAR (std::abs (x[k] - plan.twiddles[k]), 0.0, 1e-12) << k;
    // Bin N / 2 is half a turn, -1, and lies one past the last twiddle, so it is checked against a
    // constant.
    EXPECT_NEAR (std::abs (x[2097152] - Complex (-1.0, 0.0)), 0.0, 1e-12);
}

TEST (FftPlan, EmptyAndDestroyedPlansDoNothing)
{
    auto x = randomSignal (16, 3);
    const auto original = x;

    FftPlan empty;
    fftExecute (empty, x.data(), false);
    EXPECT_EQ (x, original);

    FftPlan plan;
    ASSERT_TRUE (fftSetup (plan, 4));
    destroyFftPlan (plan);
    EXPECT_EQ (plan.size, 0);
    EXPECT_EQ (plan.twiddles.capacity(), 0u);
    EXPECT_EQ (plan.bitReverse.capacity(), 0u);
    fftExecute (plan, x.data(), true);
    EXPECT_EQ (x, original);

    // A destroyed plan can be set up again. x still holds the original signal, because both
    // earlier calls left it alone.
    ASSERT_TRUE (fftSetup (plan, 4));
    fftExecute (plan, x.data(), false);
    EXPECT_LE (relativeError (x, naiveDft (original, false)), 1e-12);
}

TEST (FftPlan, ExecuteDoesNotAllocate)
{
    FftPlan plan;
    ASSERT_TRUE (fftSetup (plan, 12));
    auto x = randomSignal (plan.size, 9);
    test::ScopedAllocationCount allocations;
    // The low bit of i alternates forward and inverse, so both directions are counted.
    for (int i = 0; i < 4; ++i)
        fftExecute (plan, x.data(), (i & 1) != 0);
    EXPECT_EQ (allocations.count(), 0);
}

} // namespace
