#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Core/CHeat/HeatShapers.h"

using namespace orvik::heat;

namespace
{

// ln cosh and its integral from 0, in long double by Simpson's rule on a
// fine grid: far more accurate than the table it checks.
long double lnCoshLong (long double x)
{
    const long double a = std::fabs (x);
    return a + std::log1p (std::exp (-2.0L * a)) - std::log (2.0L);
}

double exactF2 (double x)
{
    const int steps = 4000;
    const long double h = (long double) std::fabs (x) / steps;
    long double sum = 0.0L;
    for (int i = 0; i < steps; ++i)
    {
        const long double a = i * h;
        sum += lnCoshLong (a) + 4.0L * lnCoshLong (a + 0.5L * h) + lnCoshLong (a + h);
    }
    const double magnitude = (double) (sum * h / 6.0L);
    return x < 0.0 ? -magnitude : magnitude;
}

// The style's normalised static curve, written from its gain and offset.
double staticCurve (double k, double c, double u)
{
    return (std::tanh (k * u + c) - std::tanh (c)) / ((1.0 - std::tanh (c) * std::tanh (c)) * k);
}

TEST (HeatCurveTable, HoldsTheTwoAntiderivativesOfTanh)
{
    const auto& table = buildCurveTable();
    ASSERT_EQ (table.size(), 3074u);
    EXPECT_EQ (&table, &buildCurveTable()) << "one table for the process";
    EXPECT_EQ (table[0], 0.0);
    EXPECT_EQ (table[curvePoints], 0.0);
    double worstF1 = 0.0, worstF2 = 0.0;
    for (int i : { 1, 7, 128, 300, 768, 1200, 1536 })
    {
        const double x = i / 128.0;
        worstF1 = std::max (worstF1, std::fabs (table[(std::size_t) (curvePoints + i)] - (double) lnCoshLong (x)));
        worstF2 = std::max (worstF2, std::fabs (table[(std::size_t) i] - exactF2 (x)));
    }
    // F1 is ln cosh itself, to rounding. F2 sums Simpson's error, h^5 / 2880
    // times the fourth derivative of ln cosh (at most 2), about 2e-14 per
    // step of 1/128 where the curve bends (the table measures 8.3e-13 at 1,
    // where it has bent most), and stays there as F1 straightens.
    EXPECT_LT (worstF1, 1e-15);
    EXPECT_LT (worstF2, 1e-12);
}

TEST (HeatCurveTable, LookupFollowsTheIntegralInsideAndBeyond)
{
    const auto& table = buildCurveTable();
    struct Case
    {
        double x;
        double tolerance;
    };
    // Between the points the Hermite cubic on F1's slopes errs by at most
    // h^4 / 384 times the largest fourth derivative of F2 (about 0.8):
    // about 8e-12 for h = 1/128. Beyond 12 the quadratic continues F1 as
    // |x| - ln 2 and so drops exp (-2 |x|) < 4e-11 of slope: 4e-10 at 22.
    const Case cases[] = { { 0.001, 1e-11 }, { 0.3, 1e-11 },  { 1.0 + 1.0 / 256.0, 1e-11 }, { 2.71, 1e-11 },
                           { 7.77, 1e-11 },  { 11.99, 1e-11 }, { 12.0, 1e-11 },            { 15.5, 2e-10 },
                           { 22.0, 4e-10 } };
    for (const auto& c : cases)
        for (const double sign : { 1.0, -1.0 })
        {
            const double x = sign * c.x;
            double f2;
            lanes::curveF2 (table, x, f2);
            EXPECT_NEAR (f2, exactF2 (x), c.tolerance) << x;
        }
}

TEST (HeatLevelCompensation, TableGivesTheStatedValues)
{
    CompensationTable table;
    buildLevelCompensationTable (table);
    // Drive 0, 6, 12, 18 and 24 dB, to four decimals.
    const double expected[3][5] = {
        { 1.0025, 1.0098, 1.0394, 1.1590, 1.5878 }, // WARM
        { 1.0148, 1.0579, 1.2183, 1.7329, 3.0262 }, // HOT
        { 1.0025, 1.0050, 1.0100, 1.0199, 1.0395 }, // CONSOLE
    };
    for (int style = 0; style < 3; ++style)
        for (int j = 0; j < 5; ++j)
            EXPECT_NEAR (table[style][6 * j], expected[style][j], 0.00005) << "style " << style << ", " << 6 * j << " dB";
    for (int i = 0; i < compensationSteps; ++i)
        EXPECT_EQ (table[iron][i], 1.0);
    // In between it grows with drive.
    for (int style = 0; style < 3; ++style)
        for (int i = 1; i < compensationSteps; ++i)
            EXPECT_GT (table[style][i], table[style][i - 1]) << style << " " << i;
}

// The steps against the curve itself: the first-order step is the curve's
// mean over the step, the second-order one the second divided difference
// of F2, which near close points approaches tanh of the middle point.
TEST (HeatShapers, StepsFollowTheCurveTheyAntiAlias)
{
    struct FirstCase
    {
        double p, u, k, c;
    };
    const FirstCase first[] = { { 0.1, 0.35, 1.0, 0.3 }, { -0.8, 0.9, 1.0, 0.15 }, { 2.0, 1.9, 1.0, 0.05 },
                                { 0.2, 0.2 + 5e-7, 1.0, 0.3 } };
    for (const auto& c : first)
    {
        // Mean of the curve over [p, u] by Simpson's rule.
        const int steps = 2000;
        const double h = (c.u - c.p) / steps;
        double sum = 0.0;
        for (int i = 0; i < steps; ++i)
        {
            const double a = c.p + i * h;
            sum += staticCurve (c.k, c.c, a) + 4.0 * staticCurve (c.k, c.c, a + 0.5 * h) + staticCurve (c.k, c.c, a + h);
        }
        const double mean = sum / (6.0 * steps);
        ShaperMemory memory;
        memory.previous = c.p;
        memory.fresh = false;
        // Quotients of antiderivatives lose their digits as the step
        // narrows: 1e-16 of G over a step of 0.25 or more is below 1e-14;
        // under 1e-6 the midpoint stands in, within the curve's curvature
        // times the step squared.
        EXPECT_NEAR (antiderivativeStep (memory, c.u, c.k, c.c), mean, 1e-12) << c.p << " .. " << c.u;
        EXPECT_EQ (memory.previous, c.u);
    }

    const auto& table = buildCurveTable();
    const auto secondDifference = [] (double x0, double x1, double x2) {
        const auto d = [] (double a, double b) { return (exactF2 (a) - exactF2 (b)) / (a - b); };
        return 2.0 * (d (x0, x1) - d (x1, x2)) / (x0 - x2);
    };
    struct ThreeCase
    {
        double x0, x1, x2, expected, tolerance;
    };
    const ThreeCase three[] = {
        // Wide points: the divided differences of the exact integral. The
        // table's 1e-11 in F2, divided by spreads of 0.5 and 1.5, stays
        // below 1e-10.
        { 1.4, 0.9, -0.1, secondDifference (1.4, 0.9, -0.1), 1e-10 },
        { -3.0, -2.2, -1.5, secondDifference (-3.0, -2.2, -1.5), 1e-10 },
        { 13.0, 11.0, 9.5, secondDifference (13.0, 11.0, 9.5), 1e-9 },
        // All three beyond +-12: the curve's limits, exactly.
        { 12.0, 30.0, 12.5, 1.0, 0.0 },
        { -12.0, -15.0, -400.0, -1.0, 0.0 },
        // Equal points: tanh itself; close points: tanh near the middle.
        { 0.7, 0.7, 0.7, std::tanh (0.7), 1e-15 },
        { 0.5004, 0.5, 0.4996, std::tanh (0.5), 1e-6 },
        { 0.3, 0.8, 0.3 + 1e-4, secondDifference (0.3, 0.8, 0.3 + 1e-4), 1e-6 },
    };
    for (const auto& c : three)
        EXPECT_NEAR (tanhThreePointStep (table, c.x0, c.x1, c.x2), c.expected, c.tolerance)
            << c.x0 << ", " << c.x1 << ", " << c.x2;
}

// A constant input gives the static curve from the first sample of a fresh
// memory on; after a step in the input, the first-order styles are back on
// it one sample later, "HOT" (three points and a residual delayed by one)
// three samples later.
TEST (HeatShapers, ConstantInputGivesTheStaticCurve)
{
    const auto& table = buildCurveTable();
    struct Case
    {
        int style;
        double k, o;
        double h, gD, aH, bias, envelope, meanSquare;
        int settle;
    };
    const Case cases[] = {
        { warm, 1.0, 0.3, 0.2, 2.0, 0.0, 0.0, 0.1, 0.0, 1 },
        { warm, 1.0, 0.3, -0.45, 10.0, 0.2, 0.6, 0.4, 0.0, 1 },
        { hot, 2.0, 0.12, 0.3, 1.5, 0.0, 0.0, 0.0, 0.0, 3 },
        { hot, 2.0, 0.12, -0.7, 15.8, 0.35, 0.9, 1.2, 0.0, 3 },
        { console, 1.0, 0.15, 0.25, 3.0, 0.0, 0.0, 0.0, 0.001, 1 }, // below 0.063 RMS: no input gain
        { console, 1.0, 0.15, 0.5, 8.0, 0.1, 0.3, 0.5, 0.04, 1 },   // RMS 0.2: gain (0.063 / 0.2)^0.5
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.style);
        const double gC = std::sqrt (c.meanSquare) > 0.063 ? std::sqrt (0.063 / std::sqrt (c.meanSquare)) : 1.0;
        const double op = c.aH + c.o - 0.35 * c.bias * std::tanh (c.envelope);
        const auto expected = [&] (double h) {
            return staticCurve (c.k, op, h * c.gD * gC) / (c.gD * gC);
        };
        // The curve and its reference differ by the rounding of a few tanh
        // evaluations, relative to the driven input.
        const double tolerance = 1e-14 * std::max (1.0, std::fabs (c.h) * c.gD);
        ShaperMemory memory;
        for (int n = 0; n < 6; ++n)
            EXPECT_NEAR (shapeStyle (table, c.style, memory, c.h, c.gD, c.aH, c.bias, c.envelope, c.meanSquare, 0.0),
                         expected (c.h), tolerance)
                << "sample " << n;

        const double next = c.h * 0.4 + 0.1;
        for (int n = 0; n < 6; ++n)
        {
            const double y = shapeStyle (table, c.style, memory, next, c.gD, c.aH, c.bias, c.envelope, c.meanSquare, 0.0);
            if (n < c.settle)
                EXPECT_GT (std::fabs (y - expected (next)), 1e-6) << "sample " << n << " after the step is anti-aliased";
            else
                EXPECT_NEAR (y, expected (next), tolerance) << "sample " << n << " after the step";
        }
    }

    // "IRON" passes the engine's core-deficit output through.
    ShaperMemory memory;
    EXPECT_EQ (shapeStyle (table, iron, memory, 0.3, 2.0, 0.0, 0.0, 0.0, 0.0, 0.123), 0.123);
}

} // namespace
