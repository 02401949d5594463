#include "Core/CTape/MagnetisationCurves.h"

#include <algorithm>
#include <numbers>

#include "Core/CTape/TapeTables.h"

namespace orvik::tape
{

MagnetisationCurve buildMagnetisationCurve (const CurveShape& shape)
{
    MagnetisationCurve curve {};
    const double b = shape.b, a = std::max (shape.a, 1e-4), c = shape.c, p = shape.p;
    for (int j = 0; j < curveSegments; ++j)
    {
        // The table axis: t = 512 x / (1 + x) inverts it.
        const double x = j / (double) (curveSegments - j);
        const double e = x / (a + x);
        const double f = (1.0 + b * e) * x;
        const double g = std::pow (f / c, p);
        const double h = std::pow (1.0 + g, -1.0 / p);
        // The exact derivative with respect to j: dy/df = h / (1 + g),
        // df/dx = 1 + b e (2 - e), dx/dj = (1 + x)^2 / 512.
        curve.points[j].y = f * h;
        curve.points[j].slope = (1.0 + b * e * (2.0 - e)) * h / (1.0 + g) * ((1.0 + x) * (1.0 + x)) / 512.0;
    }
    curve.points[curveSegments].y = c;
    curve.points[curveSegments].slope = 0.0;
    for (int j = 0; j < curveSegments; ++j)
    {
        auto& q = curve.points[j];
        const auto& next = curve.points[j + 1];
        const double d = next.y - q.y;
        q.q2 = 3.0 * d - 2.0 * q.slope - next.slope;
        q.q3 = q.slope + next.slope - 2.0 * d;
    }
    curve.saturation = c;
    return curve;
}

MagnetisationCurveBank::MagnetisationCurveBank()
{
    for (int k = 0; k < numModelRows; ++k)
    {
        const auto& row = modelRows[k];
        curves[k] = buildMagnetisationCurve ({ row.curveB, row.curveA, row.curveC, row.curveP });
    }
    for (int r = 0; r < numBiasRows; ++r)
    {
        const auto& row = biasRows[r];
        curves[firstBiasCurve + r] = buildMagnetisationCurve ({ row.curveB, row.curveA, row.curveC, row.curveP });
    }
}

const MagnetisationCurveBank& buildMagnetisationCurves()
{
    // Built in place in static storage: the bank is too large for a stack.
    static const MagnetisationCurveBank bank;
    return bank;
}

namespace
{

// I0 by its power series, twenty terms: the last is below 1e-14 of the sum
// for arguments up to 8.96.
double besselI0 (double x) noexcept
{
    const double half = x / 2.0;
    double term = 1.0, sum = 1.0;
    for (int m = 1; m < 20; ++m)
    {
        term *= (half / m) * (half / m);
        sum += term;
    }
    return sum;
}

// The odd taps (-1)^k / (pi (2k + 1)) of a half-band sinc under a Kaiser
// window reaching zero at distance halfLength, scaled to sum to 0.25.
template <int N>
void designOddTaps (double (&taps)[N], double halfLength) noexcept
{
    constexpr double beta = 8.96;
    const double i0Beta = besselI0 (beta);
    double sum = 0.0;
    for (int k = 0; k < N; ++k)
    {
        const double distance = (2.0 * k + 1.0) / halfLength;
        taps[k] = (k % 2 == 0 ? 1.0 : -1.0) / (std::numbers::pi * (2.0 * k + 1.0))
                  * besselI0 (beta * std::sqrt (1.0 - distance * distance)) / i0Beta;
        sum += taps[k];
    }
    for (auto& tap : taps)
        tap *= 0.25 / sum;
}

} // namespace

const HalfBandTapSets& buildHalfBandTaps()
{
    static const HalfBandTapSets taps = [] {
        HalfBandTapSets t {};
        designOddTaps (t.long31, 16.0);
        designOddTaps (t.short15, 8.0);
        return t;
    }();
    return taps;
}

} // namespace orvik::tape
