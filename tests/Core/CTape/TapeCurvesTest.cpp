#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Core/CTape/MagnetisationCurves.h"
#include "Core/CTape/TapeTables.h"

using namespace orvik::tape;

namespace
{

// The curve in closed form: y = f / (1 + (f / c)^p)^(1 / p) with
// f = (1 + b x / (a + x)) x.
double closedForm (const CurveShape& shape, double x)
{
    const double f = (1.0 + shape.b * x / (std::max (shape.a, 1e-4) + x)) * x;
    return f / std::pow (1.0 + std::pow (f / shape.c, shape.p), 1.0 / shape.p);
}

CurveShape shapeOf (int curve)
{
    if (curve < firstBiasCurve)
    {
        const auto& r = modelRows[curve];
        return { r.curveB, r.curveA, r.curveC, r.curveP };
    }
    const auto& r = biasRows[curve - firstBiasCurve];
    return { r.curveB, r.curveA, r.curveC, r.curveP };
}

TEST (MagnetisationCurves, OddThroughZeroWithUnitSlopeTowardsTheSaturation)
{
    const auto& bank = buildMagnetisationCurves();
    for (int k = 0; k < numCurves; ++k)
    {
        const auto& curve = bank.curves[k];
        EXPECT_EQ (lookupCurve (curve, 0.0), 0.0) << k;
        // Small signals pass unchanged: to the first order of the segment.
        EXPECT_NEAR (lookupCurve (curve, 1e-9) / 1e-9, 1.0, 1e-6) << k;
        for (const double v : { 0.01, 0.3, 1.0, 2.5, 40.0 })
            EXPECT_EQ (lookupCurve (curve, -v), -lookupCurve (curve, v)) << k << " " << v;
        // Far out the last segment ends on c with zero slope.
        EXPECT_NEAR (lookupCurve (curve, 1e12), curve.saturation, 1e-9) << k;
        EXPECT_EQ (curve.saturation, shapeOf (k).c) << k;
        // An infinite value lands on the last segment, where it is not a
        // number (the engine's output check then clears the states).
        EXPECT_TRUE (std::isnan (lookupCurve (curve, std::numeric_limits<double>::infinity()))) << k;
    }
    EXPECT_EQ (bank.curves[7].saturation, 0.969743);
}

// At the table points the lookup gives the table's values, which are the
// closed form's; between them the cubic segments with the exact slopes stay
// within 1e-9 of it (4.4e-10 measured over these points); a slope off by a
// factor, or a segment read from the wrong point, is far outside.
TEST (MagnetisationCurves, TheTableIsTheClosedForm)
{
    const auto& bank = buildMagnetisationCurves();
    double largest = 0.0;
    for (int k = 0; k < numCurves; ++k)
    {
        const auto& curve = bank.curves[k];
        const auto shape = shapeOf (k);
        // v = 2^m - 1 puts t = 512 v / (1 + v) exactly on point 512 - 2^(9-m).
        for (const double v : { 1.0, 3.0, 7.0, 15.0, 31.0 })
        {
            const int j = (int) (512.0 * v / (1.0 + v));
            EXPECT_EQ (lookupCurve (curve, v), curve.points[j].y) << k << " " << v;
            EXPECT_NEAR (curve.points[j].y, closedForm (shape, v), 1e-15 * std::max (1.0, curve.points[j].y)) << k;
        }
        for (double v = 1e-3; v < 100.0; v *= 1.01)
            largest = std::max (largest, std::fabs (lookupCurve (curve, v) - closedForm (shape, v)));
    }
    EXPECT_LT (largest, 1e-9);
}

// The nominal bias row is model row 7's curve, so the bias section, which
// swaps the nominal curve's recording for its neighbours', adds nothing at
// the nominal voltage.
TEST (MagnetisationCurves, TheNominalBiasCurveIsModelRowSeven)
{
    const auto& bank = buildMagnetisationCurves();
    for (int j = 0; j <= curveSegments; ++j)
    {
        const auto& a = bank.curves[nominalBiasCurve].points[j];
        const auto& b = bank.curves[7].points[j];
        ASSERT_EQ (a.y, b.y) << j;
        ASSERT_EQ (a.slope, b.slope) << j;
        ASSERT_EQ (a.q2, b.q2) << j;
        ASSERT_EQ (a.q3, b.q3) << j;
    }
}

} // namespace
