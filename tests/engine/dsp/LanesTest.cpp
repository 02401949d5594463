/*
 * Checks the helpers that let one piece of code run on vector lanes or on single values. Loops,
 * loads, stores, finiteness checks, magnitudes and peaks are given the same data in both forms,
 * and the results must match plain scalar expressions. Lengths and positions are chosen so that
 * values land both in full vectors and in the leftover singles.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "engine/dsp/Lanes.h"

using namespace orvik;

namespace
{

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

// A stage written once for both widths: every index is taken exactly once,
// octets while eight remain, single floats for the rest, and both give the
// same values.
TEST (Lanes, InLanesTakesOctetsWhileEightRemainThenSingleSamples)
{
    // The lengths cover no call at all (0), singles only (1, 7), octets only (8, 16, 64) and both:
    // 23 gives two octets and seven singles.
    for (const int n : { 0, 1, 7, 8, 9, 16, 23, 64 })
    {
        SCOPED_TRACE (n);
        std::vector<float> in ((std::size_t) n), out ((std::size_t) n, -1.0f);
        for (int i = 0; i < n; ++i)
            in[(std::size_t) i] = 0.1f * (float) i - 1.3f;
        std::vector<int> taken ((std::size_t) n, 0);
        int octets = 0, singles = 0;
        // The second argument serves only as a tag: its nested type is the float or octet to work
        // in, so the generic lambda is compiled once per width and overloads of load and store
        // follow.
        dsp::inLanes (n, [&] (int i, auto lanes) {
            using V = typename decltype (lanes)::type;
            const int width = std::is_same_v<V, float> ? 1 : 8;
            (width == 8 ? octets : singles) += 1;
            for (int k = 0; k < width; ++k)
                ++taken[(std::size_t) (i + k)];
            V x;
            dsp::load (in.data() + i, x);
            x = x * 3.0f + 0.5f;
            dsp::store (x, out.data() + i);
        });
        EXPECT_EQ (octets, n / 8);
        EXPECT_EQ (singles, n % 8);
        for (int i = 0; i < n; ++i)
        {
            EXPECT_EQ (taken[(std::size_t) i], 1) << i;
            EXPECT_EQ (out[(std::size_t) i], in[(std::size_t) i] * 3.0f + 0.5f) << i;
        }
    }
}

TEST (Lanes, AllFiniteSeesANonFiniteValueInAnyLane)
{
    for (const float bad : { nan, infinity, -infinity })
        for (int lane = 0; lane < 8; ++lane)
        {
            // The array is rebuilt for each lane, so just one bad value is present at a time. The
            // largest float, the smallest subnormal and -0.0 must still count as finite.
            float values[8] = { 0.0f, -0.0f, 1.0f, -64.0f, std::numeric_limits<float>::max(),
                                std::numeric_limits<float>::denorm_min(), 3.0f, -2.0f };
            dsp::FloatOctet x;
            dsp::load (values, x);
            EXPECT_TRUE (dsp::allFinite (x));
            EXPECT_TRUE (dsp::allFinite (values[lane]));
            values[lane] = bad;
            dsp::load (values, x);
            EXPECT_FALSE (dsp::allFinite (x)) << lane << " " << bad;
            EXPECT_FALSE (dsp::allFinite (values[lane]));
        }
}

TEST (Lanes, MagnitudeWidenAndPeaksKeepEveryLaneToItself)
{
    const float values[8] = { -1.5f, 2.25f, -0.0f, 1e-30f, -3e30f, 7.0f, -7.5f, 0.125f };
    dsp::FloatOctet x;
    dsp::load (values, x);
    dsp::magnitude (x);
    double wide[8];
    dsp::widen (x, wide);
    for (int i = 0; i < 8; ++i)
    {
        float single = values[i];
        dsp::magnitude (single);
        EXPECT_EQ (x[i], std::fabs (values[i])) << i;
        EXPECT_EQ (single, std::fabs (values[i])) << i;
        EXPECT_EQ (wide[i], (double) std::fabs (values[i])) << i;
        // The equality above would accept -0.0 in lane 2, so the cleared sign is checked on its
        // own.
        EXPECT_FALSE (std::signbit (x[i])) << i;
    }

    dsp::PeakLanes peak;
    EXPECT_EQ (peak.largest(), 0.0f);
    // magnitude overwrote x, so the signed values are loaded again; the peak of 3e30 then comes
    // from -3e30, showing that take uses absolute values.
    dsp::load (values, x);
    peak.take (x);
    peak.take (-4.0f);
    EXPECT_EQ (peak.largest(), 3e30f);
    dsp::PeakLanes singles;
    singles.take (-4.0f);
    singles.take (0.5f);
    EXPECT_EQ (singles.largest(), 4.0f);
}

// As std::max from 0 over the values: quads while four remain, a NaN passed
// over.
TEST (Lanes, LargestOfIsTheMaximumFromZero)
{
    const double values[] = { -1.0, 0.5, std::numeric_limits<double>::quiet_NaN(), 0.25, 3.0, -7.0, 2.0, 1.0, 2.5 };
    struct Case
    {
        int n;
        double largest;
    };
    // The NaN falls among the single values for n = 3 and in a quad beyond.
    const Case cases[] = { { 0, 0.0 }, { 1, 0.0 }, { 2, 0.5 }, { 3, 0.5 }, { 4, 0.5 }, { 5, 3.0 }, { 9, 3.0 } };
    for (const auto& c : cases)
        EXPECT_EQ (dsp::largestOf (values, c.n), c.largest) << c.n;
    // With n = 6 the first four values form a quad and the maximum is the last of two singles, so
    // stopping early would return 0.
    const double tail[] = { 0.0, 0.0, 0.0, 0.0, 0.0, 9.0 };
    EXPECT_EQ (dsp::largestOf (tail, 6), 9.0);
}

TEST (Lanes, DoublesLoadAndStoreAsQuadsOrOneByOne)
{
    const double values[5] = { 1.0, -2.0, 3.5, -0.25, 9.0 };
    double out[5] = {};
    dsp::DoubleQuad q;
    dsp::loadDoubles (values, q);
    dsp::storeDoubles (q * 2.0, out);
    double single;
    // The type of the destination selects the single form here, and the offset of 4 continues
    // right after the quad.
    dsp::loadDoubles (values + 4, single);
    dsp::storeDoubles (single * 2.0, out + 4);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (out[i], 2.0 * values[i]) << i;
}

} // namespace
