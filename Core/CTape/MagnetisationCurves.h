#pragma once

#include <cmath>

namespace orvik::tape
{

// The tape's magnetisation: y = f / (1 + (f / c)^p)^(1 / p) with
// f = (1 + b x / (a + x)) x, a saturation towards c with knee sharpness p fed
// by an input pre-shaped by b and a. Tabulated on t = 512 |v| / (1 + |v|),
// which maps all of 0..infinity onto 513 points, with cubic Hermite segments
// between them; at v = 0 the curve passes 0 with unit slope, so small
// signals go through unchanged.
struct CurveShape
{
    double b, a, c, p;
};

inline constexpr int curveSegments = 512;

struct CurvePoint
{
    double y;      // the value at the point
    double slope;  // per unit of the table index
    double q2, q3; // the segment to the next point: y + u (slope + u (q2 + u q3))
};

struct MagnetisationCurve
{
    CurvePoint points[curveSegments + 1];
    double saturation; // c, the value it tends to
};

// Curves 0..19 are the model rows' (tape x 5 + eqStandard), 20 + r the bias
// rows'.
inline constexpr int numCurves = 30;
inline constexpr int firstBiasCurve = 20;
inline constexpr int nominalBiasCurve = 25;

struct MagnetisationCurveBank
{
    MagnetisationCurveBank();
    MagnetisationCurve curves[numCurves];
};

// Message side: one curve of the given shape.
MagnetisationCurve buildMagnetisationCurve (const CurveShape& shape);

// The process-wide bank (about 0.5 MB), built once on the first call, which
// the engine's prepare makes; afterwards only read, from any thread, without
// locking.
const MagnetisationCurveBank& buildMagnetisationCurves();

// Any thread: F(v), odd in v.
inline double lookupCurve (const MagnetisationCurve& curve, double v) noexcept
{
    const double magnitude = std::fabs (v);
    const double t = 512.0 * magnitude / (1.0 + magnitude);
    // A t that is not a number (an infinite v) lands on the last segment.
    const int j = t < 511.0 ? (int) t : 511;
    const double u = t - j;
    const CurvePoint& q = curve.points[j];
    const double h = q.y + u * (q.slope + u * (q.q2 + u * q.q3));
    return std::copysign (std::fabs (h), v);
}

// The kernel's half-band filters for its 4x grid, Kaiser-windowed
// (beta 8.96): the odd taps of the 31-tap filter (2x to 1x) and of the
// 15-tap filter (4x to 2x), each set summing to 0.25, so that a pair of
// mirrored taps and the 0.5 centre give unity gain. Built once per process.
struct HalfBandTapSets
{
    double long31[8];
    double short15[4];
};

const HalfBandTapSets& buildHalfBandTaps();

} // namespace orvik::tape
