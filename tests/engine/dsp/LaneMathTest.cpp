/*
 * Checks the lane math functions, two doubles or eight floats at a time, against scalar results
 * from the standard library. Arithmetic, roots, maxima, minima and sign copies must agree bit for
 * bit, while exp, expm1, tanh and log are sampled from fixed seeds and held to an error bound
 * counted in floating-point spacings at the exact value. Random draws hardly ever land on special
 * arguments, so signed zeros, saturation, symmetry and NaN are tested with fixed inputs. The
 * double functions are measured against long double references, the float ones against double
 * references.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/dsp/LaneMath.h"

using namespace orvik::dsp;

namespace
{

// Compares representations instead of values: -0.0 and 0.0 differ here although == calls them
// equal, and a NaN matches a NaN with the same bits.
bool sameBits (double a, double b)
{
    return std::memcmp (&a, &b, sizeof a) == 0;
}

// Distance from the exact value in units of the double spacing there.
double ulpsFrom (double got, long double exact)
{
    const double nearest = (double) exact;
    // The spacing is the gap to the next double above the magnitude: at 1.0 it is 2^-52, so a
    // result of 1 + 2^-52 scores 1. At zero the gap would be the smallest subnormal, so the caller
    // skips exact zeros.
    const double spacing = std::nextafter (std::fabs (nearest), std::numeric_limits<double>::infinity()) - std::fabs (nearest);
    // Subtracting in long double keeps the part of the exact value below double precision, where
    // that type is wider, so fractional distances show up.
    return (double) (std::fabs ((long double) got - exact) / spacing);
}

} // namespace

TEST (DoublePair, ArithmeticRoundsEachLaneLikeTheScalarOperation)
{
    std::mt19937_64 rng (3);
    std::uniform_real_distribution<double> dist (-4.0, 4.0);
    for (int i = 0; i < 20000; ++i)
    {
        const double a0 = dist (rng), a1 = dist (rng), b0 = dist (rng), b1 = dist (rng);
        const DoublePair a { a0, a1 }, b { b0, b1 };
        // The draws reach down to -4, so the absolute value is taken first to keep the root real.
        const DoublePair root = sqrtPair (absPair (a));
        const DoublePair quotient = a / b;
        const DoublePair larger = maxPair (a, b), smaller = minPair (a, b);
        const DoublePair signs = copySignPair (a, b);
        for (int lane = 0; lane < 2; ++lane)
        {
            const double x = lane == 0 ? a0 : a1;
            const double y = lane == 0 ? b0 : b1;
            ASSERT_TRUE (sameBits (root[lane], std::sqrt (std::fabs (x))));
            ASSERT_TRUE (sameBits (quotient[lane], x / y));
            ASSERT_TRUE (sameBits (larger[lane], std::max (x, y)));
            ASSERT_TRUE (sameBits (smaller[lane], std::min (x, y)));
            ASSERT_TRUE (sameBits (signs[lane], std::copysign (x, y)));
        }
    }
    // std::max and std::min keep the first argument on a tie, signed zeros included.
    EXPECT_TRUE (std::signbit (maxPair (pairOf (-0.0), pairOf (0.0))[0]));
    EXPECT_FALSE (std::signbit (minPair (pairOf (0.0), pairOf (-0.0))[0]));
}

TEST (DoublePair, FunctionsStayWithinAFewUlpsOfTheExactValue)
{
    struct Case
    {
        const char* name;
        // Limits are in the argument's own units. A logarithmic case needs both above zero,
        // because their logarithms become the sampling limits: 1e-12 to 0.1 gives draws from about
        // -27.6 to -2.3.
        double lo, hi;
        bool logarithmic; // sample the magnitude on a log scale
        double boundUlps;
    };
    const Case cases[] = {
        { "exp", -30.0, 30.0, false, 1.5 },      { "exp", -700.0, 700.0, false, 1.5 },
        { "exp", -1e-3, 1e-3, false, 1.5 },      { "tanh", -25.0, 25.0, false, 3.0 },
        { "tanh", -1.0, 1.0, false, 3.0 },       { "tanh", 1e-12, 0.1, true, 3.0 },
        { "log", 1e-300, 1e300, true, 1.5 },     { "log", 0.5, 2.0, false, 1.5 },
        { "log", 1.0 - 1e-6, 1.0 + 1e-6, false, 1.5 },
    };
    std::mt19937_64 rng (11);
    for (const auto& c : cases)
    {
        std::uniform_real_distribution<double> dist (c.logarithmic ? std::log (c.lo) : c.lo,
                                                     c.logarithmic ? std::log (c.hi) : c.hi);
        double worst = 0.0, worstAt = 0.0;
        for (int i = 0; i < 100000; ++i)
        {
            double x = dist (rng);
            // Exponentiating undoes the log scale. Odd draws are negated for tanh alone, to cover
            // both signs; log has to keep positive arguments.
            if (c.logarithmic)
                x = std::exp (x) * ((i & 1) != 0 && c.name[0] == 't' ? -1.0 : 1.0);
            const DoublePair in { x, x };
            double got;
            long double exact;
            // The first letter of the name picks both the function and its reference; a name
            // starting with neither e nor t is measured as log.
            switch (c.name[0])
            {
                case 'e': got = expPair (in)[1]; exact = std::exp ((long double) x); break;
                case 't': got = tanhPair (in)[1]; exact = std::tanh ((long double) x); break;
                default: got = logPair (in)[1]; exact = std::log ((long double) x); break;
            }
            if (exact == 0.0L)
                continue;
            const double error = ulpsFrom (got, exact);
            if (error > worst)
            {
                worst = error;
                worstAt = x;
            }
        }
        EXPECT_LE (worst, c.boundUlps) << c.name << " on [" << c.lo << ", " << c.hi << "] at " << worstAt;
    }
}

TEST (DoublePair, FunctionsKeepTheirExactPointsSymmetryAndNaN)
{
    EXPECT_EQ (expPair (pairOf (0.0))[0], 1.0);
    EXPECT_EQ (logPair (pairOf (1.0))[0], 0.0);
    // 1 - tanh(30) is about 2e^-60, or 1.8e-26, far below half the double spacing next to 1, so
    // exactly 1 is the correctly rounded result.
    EXPECT_EQ (tanhPair (pairOf (30.0))[0], 1.0);
    EXPECT_EQ (tanhPair (pairOf (-1e300))[0], -1.0);
    EXPECT_EQ (tanhPair (pairOf (std::numeric_limits<double>::infinity()))[0], 1.0);

    // The comparison with 0.0 accepts either zero, so the sign bit is checked separately in each
    // lane.
    const DoublePair zeros = tanhPair (DoublePair { -0.0, 0.0 });
    EXPECT_TRUE (zeros[0] == 0.0 && std::signbit (zeros[0]));
    EXPECT_TRUE (zeros[1] == 0.0 && ! std::signbit (zeros[1]));

    for (double x : { 1e-9, 0.01, 0.3, 0.7, 2.5, 9.0 })
    {
        // Opposite arguments share one call, one in each lane, and their results must be exact
        // negatives, not merely close.
        const DoublePair t = tanhPair (DoublePair { x, -x });
        EXPECT_EQ (t[0], -t[1]) << x;
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_TRUE (std::isnan (expPair (pairOf (nan))[0]));
    EXPECT_TRUE (std::isnan (tanhPair (pairOf (nan))[0]));
    // Zero and infinity are held to NaN here as well, unlike std::log, which returns an infinity
    // for both.
    for (double x : { nan, 0.0, -1.0, std::numeric_limits<double>::infinity() })
        EXPECT_TRUE (std::isnan (logPair (pairOf (x))[0])) << x;
}

TEST (DoublePair, ExpRoundedToFloatIsWithinOneFloatUlpOfTheFloatExponential)
{
    // Single-precision gains computed through expPair: the double result
    // rounded once, against the library's float exponential.
    std::mt19937_64 rng (17);
    // Within 40 of zero the results run from about 4e-18 to 2e17, all normal floats, so neither
    // overflow nor subnormal spacing enters the comparison.
    std::uniform_real_distribution<float> dist (-40.0f, 40.0f);
    int differing = 0;
    for (int i = 0; i < 1000000; ++i)
    {
        const float x = dist (rng);
        const float mine = (float) expPair (pairOf (x))[0];
        const float library = std::exp (x);
        if (mine != library)
        {
            ++differing;
            ASSERT_TRUE (mine == std::nextafter (library, 0.0f) || mine == std::nextafter (library, INFINITY))
                << x << ": " << mine << " against " << library;
        }
    }
    EXPECT_LT (differing, 10000) << "only near-ties may round the other way";
}

namespace
{

// Distance from the exact value in units of the float spacing there.
double floatUlpsFrom (float got, double exact)
{
    const float nearest = (float) exact;
    const float spacing = std::nextafter (std::fabs (nearest), INFINITY) - std::fabs (nearest);
    // The float is widened before subtracting, so the reference keeps its digits beyond float
    // precision. At 1.0 the spacing is 2^-23, and a result off by 2^-24 scores 0.5.
    return std::fabs ((double) got - exact) / spacing;
}

// One row of the accuracy table. The function writes its result through the second argument, and
// the lambdas used as references capture nothing, so they convert to plain function pointers.
struct OctetCase
{
    const char* name;
    void (*function) (const FloatOctet&, FloatOctet&);
    double (*exact) (double);
    float low, high;
    double ulps;
};

} // namespace

TEST (FloatOctet, FunctionsStayWithinAFewFloatUlpsOfTheExactValue)
{
    // The exp limits stay just inside the normal float range: e^-87 is about 1.6e-38 and e^88
    // about 1.7e38, so the spacing remains meaningful at both ends.
    const OctetCase cases[] = {
        { "exp", expOctet, [] (double x) { return std::exp (x); }, -87.0f, 88.0f, 3.0 },
        { "expm1", expm1Octet, [] (double x) { return std::expm1 (x); }, -87.0f, 88.0f, 3.0 },
        { "expm1 near 0", expm1Octet, [] (double x) { return std::expm1 (x); }, -1e-3f, 1e-3f, 3.0 },
        { "tanh", tanhOctet, [] (double x) { return std::tanh (x); }, -12.0f, 12.0f, 3.0 },
        { "tanh near 0", tanhOctet, [] (double x) { return std::tanh (x); }, -1e-3f, 1e-3f, 3.0 },
        { "log", logOctet, [] (double x) { return std::log (x); }, 1e-30f, 1e30f, 3.0 },
        { "log near 1", logOctet, [] (double x) { return std::log (x); }, 0.5f, 2.0f, 3.0 },
    };
    std::mt19937_64 rng (23);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // log spans decades, so its arguments are spread over the exponent.
        const bool logarithmic = c.low > 0.0f && c.high / c.low > 1e3f;
        // The wide log case draws between about -69.1 and 69.1, then exponentiates. The case from
        // 0.5 to 2 has a ratio of only 4 and is drawn linearly.
        std::uniform_real_distribution<double> dist (logarithmic ? std::log (c.low) : c.low,
                                                     logarithmic ? std::log (c.high) : c.high);
        double worst = 0.0;
        for (int i = 0; i < 200000; i += 8)
        {
            FloatOctet x;
            for (int l = 0; l < 8; ++l)
                x[l] = (float) (logarithmic ? std::exp (dist (rng)) : dist (rng));
            FloatOctet y;
            c.function (x, y);
            // The reference takes the float actually stored in the lane, not the double draw, so
            // rounding the argument does not count as an error of the function.
            for (int l = 0; l < 8; ++l)
                worst = std::max (worst, floatUlpsFrom (y[l], c.exact ((double) x[l])));
        }
        EXPECT_LE (worst, c.ulps);
    }
}

TEST (FloatOctet, FunctionsKeepTheirExactPointsAndHoldTheirRange)
{
    FloatOctet x { 0.0f, -0.0f, 1.0f, -200.0f, 200.0f, 1e-20f, -1e-20f, 0.5f };
    FloatOctet e, m, t;
    expOctet (x, e);
    expm1Octet (x, m);
    tanhOctet (x, t);
    EXPECT_EQ (e[0], 1.0f);
    EXPECT_EQ (m[0], 0.0f);
    EXPECT_EQ (t[0], 0.0f);
    EXPECT_TRUE (std::signbit (t[1]));
    // Beyond the held range the exponential stays finite and positive.
    EXPECT_GT (e[3], 0.0f);
    // The true e^200 is about 7e86, beyond the largest float, and e^-200 about 1e-87 would round
    // to zero.
    EXPECT_TRUE (std::isfinite (e[4]));
    EXPECT_EQ (t[4], 1.0f);
    EXPECT_EQ (t[3], -1.0f);

    FloatOctet ones = FloatOctet {} + 1.0f, logs;
    logOctet (ones, logs);
    for (int l = 0; l < 8; ++l)
        EXPECT_EQ (logs[l], 0.0f);
}
