/*
 * Compares fast exponentials, logarithms and powers with the standard library over seeded random
 * arguments, keeping the worst error of each run and testing it against a bound at the end. The
 * double functions are judged by relative error, the float powers by their distance in ulps. The
 * two-lane power must meet the same bound as the scalar one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "engine/dsp/FastMath.h"
#include "tests/support/Signals.h"

namespace fm = orvik::fastmath;

namespace
{

// Distance in ulps between two positive finite floats.
int ulps (float a, float b)
{
    // For floats of the same sign, consecutive values have consecutive bit patterns, so the
    // integer difference counts the steps between them.
    std::int32_t ia, ib;
    std::memcpy (&ia, &a, 4);
    std::memcpy (&ib, &b, 4);
    return std::abs (ia - ib);
}

TEST (FastMath, DoubleExponentialAndLogarithmAgreeWithTheLibrary)
{
    orvik::testing::Rng rng (5);
    double worstExp = 0.0, worstLog = 0.0;
    for (int i = 0; i < 200000; ++i)
    {
        const double x = rng.uniform (-120.0, 120.0);
        worstExp = std::max (worstExp, std::fabs (fm::exp2 (x) / std::exp2 (x) - 1.0));
        // Drawing the exponent uniformly covers small and large values evenly, from about 9e-14 to
        // 2981.
        const double y = std::exp (rng.uniform (-30.0, 8.0));
        // Relative to the value, or absolute where log2 passes through 0.
        worstLog = std::max (worstLog, std::fabs (fm::log2 (y) - std::log2 (y)) / std::max (1.0, std::fabs (std::log2 (y))));
    }
    EXPECT_LT (worstExp, 2e-15);
    EXPECT_LT (worstLog, 2e-15);
    EXPECT_NEAR (fm::exp (1.0), std::exp (1.0), 1e-15);
    EXPECT_NEAR (fm::log (10.0), std::log (10.0), 1e-15);
    EXPECT_EQ (fm::exp2 (0.0), 1.0);
    EXPECT_NEAR (fm::log2 (1.0), 0.0, 1e-17);
}

TEST (FastMath, FloatPowersAreTheExactPowerRoundedOrItsNeighbour)
{
    orvik::testing::Rng rng (9);
    for (const float y : { 7.02028f, 3.79454f, 3.2877f, 1.48427f, 0.013701f })
    {
        int worstScalar = 0, worstPair = 0;
        for (int i = 0; i < 100000; ++i)
        {
            const auto a = (float) std::exp (rng.uniform (-25.0, 6.0));
            const auto b = (float) std::exp (rng.uniform (-25.0, 6.0));
            const auto exactA = (float) std::pow ((double) a, (double) y);
            const auto exactB = (float) std::pow ((double) b, (double) y);
            // Powers that leave the normal float range are skipped: exp(-25) to the 7.02028 is
            // about exp(-175), which rounds to 0. One such lane drops the whole pair.
            if (! std::isnormal (exactA) || ! std::isnormal (exactB))
                continue;
            worstScalar = std::max (worstScalar, ulps (fm::pow (a, y), exactA));
            const auto pair = fm::pow (fm::Float2 { a, b }, y);
            worstPair = std::max ({ worstPair, ulps (pair[0], exactA), ulps (pair[1], exactB) });
        }
        EXPECT_LE (worstScalar, 1) << y;
        EXPECT_LE (worstPair, 1) << y;
    }
    // An infinite base gives an infinite power, as the library's does.
    EXPECT_EQ (fm::pow (INFINITY, 3.79454f), INFINITY);
    EXPECT_EQ (fm::pow (fm::Float2 { INFINITY, 1.0f }, 7.02028f)[0], INFINITY);
    // The infinite lane must not disturb its neighbour.
    EXPECT_EQ (fm::pow (fm::Float2 { INFINITY, 1.0f }, 7.02028f)[1], 1.0f);
    EXPECT_EQ (fm::abs (fm::Float2 { -2.0f, -0.0f })[0], 2.0f);
    // -0.0f compares equal to 0.0f, so only the sign bit shows that abs cleared it.
    EXPECT_FALSE (std::signbit (fm::abs (fm::Float2 { -2.0f, -0.0f })[1]));
}

} // namespace
