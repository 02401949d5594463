#pragma once

#include <array>
#include <cmath>
#include <cstdint>

#include "Core/CHeat/HeatSettings.h"
#include "engine/dsp/LaneMath.h"
#include "engine/dsp/Lanes.h"

// The four saturation styles and the tables they need. "WARM", "HOT" and
// "CONSOLE" are offset tanh curves rendered with antiderivative
// anti-aliasing (first order, second order for "HOT"); only the nonlinear
// residual is delayed, so the clean part of the signal stays time-aligned.
// "IRON" takes the engine's core-deficit signal as it is.
//
// The curve arithmetic is written once for a double, a DoublePair or a
// DoubleQuad (V), with the same operations in the same order on every lane:
// the engine runs it on quads over whole chunks, shapeStyle on one value,
// and each lane gives the bits the single value would. Branches become lane
// selections; the costly forms are evaluated only when a lane needs them.
namespace orvik::heat
{

// Curve gain k and offset o of each style, in style order.
struct StyleRow
{
    double k;
    double o;
};

inline constexpr StyleRow styleRows[numStyles] = {
    { 1.0, 0.3 },  // "WARM"
    { 2.0, 0.12 }, // "HOT"
    { 1.0, 0.15 }, // "CONSOLE"
    { 1.0, 0.05 }, // "IRON"
};

// The first and second antiderivatives of tanh at x = i / 128, i = 0..1536
// (0 to 12): F2 (the integral of ln cosh from 0) in entries 0..1536, then
// F1 = ln cosh in entries 1537..3073.
inline constexpr int curveStepsPerUnit = 128;
inline constexpr int curvePoints = 1537;
inline constexpr double curveEnd = 12.0;
using CurveTable = std::array<double, 2 * curvePoints>;

// The one table of the process, built on first use under the one-time guard
// of a function-local static and read-only afterwards (any thread).
const CurveTable& buildCurveTable();

// Drive steps of the level-compensation table: 0 to 24 dB in 1 dB steps.
inline constexpr int compensationSteps = 25;
using CompensationTable = double[numStyles][compensationSteps];

// Message side: each style's make-up factor per whole dB of drive, measured
// on a -18 dBFS test sine (the ratio of its RMS to that of the static
// curve's output); "IRON" is 1 throughout.
void buildLevelCompensationTable (CompensationTable& table);

// One style's memory in one channel: the previous driven input and a fresh
// flag; "HOT" also keeps the input before that and the previous residual.
// A fresh memory starts from the next input, so the first sample after a
// reset or a style change takes the midpoint form without a jump.
struct ShaperMemory
{
    double previous = 0.0;
    double beforePrevious = 0.0;
    double previousResidual = 0.0;
    bool fresh = true;
};

namespace lanes
{
using dsp::DoublePair;
using dsp::DoubleQuad;

template <typename V>
inline constexpr int count = (int) (sizeof (V) / sizeof (double));

// The lane math of engine/dsp on one value goes through a pair, so that a
// single value gets the bits of a lane.
inline void expOf (double x, double& r) noexcept { r = dsp::expPair (dsp::pairOf (x))[0]; }
inline void expOf (const DoubleQuad& x, DoubleQuad& r) noexcept { dsp::expQuad (x, r); }
inline void logOf (double x, double& r) noexcept { r = dsp::logPair (dsp::pairOf (x))[0]; }
inline void logOf (const DoubleQuad& x, DoubleQuad& r) noexcept { dsp::logQuad (x, r); }
inline void tanhOf (double x, double& r) noexcept { r = dsp::tanhPair (dsp::pairOf (x))[0]; }
inline void tanhOf (const DoubleQuad& x, DoubleQuad& r) noexcept { dsp::tanhQuad (x, r); }
inline void tanhOf (const DoublePair& x, DoublePair& r) noexcept { r = dsp::tanhPair (x); }

inline void absOf (double x, double& r) noexcept { r = std::fabs (x); }
inline void absOf (const DoubleQuad& x, DoubleQuad& r) noexcept
{
    dsp::BitsQuad bits;
    __builtin_memcpy (&bits, &x, sizeof bits);
    bits &= INT64_MAX;
    __builtin_memcpy (&r, &bits, sizeof r);
}

inline bool anyOf (bool m) noexcept { return m; }
inline bool anyOf (const dsp::BitsQuad& m) noexcept { return (m[0] | m[1] | m[2] | m[3]) != 0; }

inline double laneAt (double v, int) noexcept { return v; }
inline double laneAt (const DoubleQuad& v, int i) noexcept { return v[i]; }
inline void setLane (double& v, int, double x) noexcept { v = x; }
inline void setLane (DoubleQuad& v, int i, double x) noexcept { v[i] = x; }

template <typename V>
inline void splat (double x, V& v) noexcept
{
    v = V {} + x;
}

// ln cosh y = log1p (exp (-2 |y|)) + |y| - ln 2, for any y without overflow.
template <typename V>
[[gnu::always_inline]] inline void lnCosh (const V& y, V& result) noexcept
{
    constexpr double ln2 = 0.69314718055994530942;
    V a, e, l;
    absOf (y, a);
    expOf (V (-2.0 * a), e);
    logOf (V (1.0 + e), l);
    result = (l + a) - ln2;
}

// F2 from the table: odd; below 12 in magnitude the cubic Hermite between
// the neighbouring points with F1 as their slopes, beyond it the quadratic
// F2 (12) + F1 (12) (|x| - 12) + (|x| - 12)^2 / 2 that F1 -> |x| - ln 2
// continues into.
template <typename V>
[[gnu::always_inline]] inline void curveF2 (const CurveTable& table, const V& x, V& result) noexcept
{
    V a, p0, p1, m0, m1, t;
    absOf (x, a);
    for (int i = 0; i < count<V>; ++i)
    {
        const double ai = laneAt (a, i);
        // A lane beyond the table (or NaN) reads the first interval and
        // takes the tail below.
        const double s = ai < curveEnd ? ai * curveStepsPerUnit : 0.0;
        const int n = (int) s;
        setLane (t, i, s - n);
        setLane (p0, i, table[(std::size_t) n]);
        setLane (p1, i, table[(std::size_t) n + 1]);
        setLane (m0, i, table[(std::size_t) (curvePoints + n)]);
        setLane (m1, i, table[(std::size_t) (curvePoints + n + 1)]);
    }
    constexpr double step = 1.0 / curveStepsPerUnit;
    const V t2 = t * t, t3 = t2 * t;
    const V h00 = (2.0 * t3 - 3.0 * t2) + 1.0, h10 = (t3 - 2.0 * t2) + t, h01 = 3.0 * t2 - 2.0 * t3, h11 = t3 - t2;
    const V inside = ((h00 * p0 + h10 * (m0 * step)) + h01 * p1) + h11 * (m1 * step);
    const V e = a - curveEnd;
    const V tail = (table[curvePoints - 1] + table[2 * curvePoints - 1] * e) + (e * e) / 2.0;
    const V magnitude = a < curveEnd ? inside : tail;
    result = x < 0.0 ? V (-magnitude) : magnitude;
}

// A style's curve at operating point c: tanh c and (1 - tanh^2 c) k, the
// slope that normalises the curve to unity at the origin.
template <typename V>
struct OperatingPoint
{
    V c, tanhC, denominator;
};

template <typename V>
[[gnu::always_inline]] inline void operatingPoint (double k, const V& c, OperatingPoint<V>& point) noexcept
{
    point.c = c;
    tanhOf (c, point.tanhC);
    point.denominator = (1.0 - point.tanhC * point.tanhC) * k;
}

// The normalised curve f (u) = (tanh (k u + c) - tanh c) / ((1 - tanh^2 c) k),
// 0 at u = 0 with slope 1.
template <typename V>
[[gnu::always_inline]] inline void curve (double k, const OperatingPoint<V>& point, const V& u, V& result) noexcept
{
    V t;
    tanhOf (V (k * u + point.c), t);
    result = (t - point.tanhC) / point.denominator;
}

// Its antiderivative G (u) = (ln cosh (k u + c) / k - u tanh c) / ((1 - tanh^2 c) k).
template <typename V>
[[gnu::always_inline]] inline void curveIntegral (double k, const OperatingPoint<V>& point, const V& u, V& result) noexcept
{
    V l;
    lnCosh (V (k * u + point.c), l);
    result = (l / k - u * point.tanhC) / point.denominator;
}

// The first-order step from the previous input p to u, given G at both: the
// mean of the curve over [p, u], or the curve at the midpoint when the two
// are within 1e-6 (where the quotient would only be rounding).
template <typename V>
[[gnu::always_inline]] inline void firstOrderMean (double k, const OperatingPoint<V>& point, const V& u, const V& p,
                                                   const V& curveAtU, const V& curveAtP, V& result) noexcept
{
    const V difference = u - p;
    V distance;
    absOf (difference, distance);
    const auto apart = distance > 1e-6;
    result = (curveAtU - curveAtP) / difference;
    if (anyOf (! apart))
    {
        V middle;
        curve (k, point, V ((u + p) / 2.0), middle);
        result = apart ? result : middle;
    }
}

// (F2 (a) - F2 (b)) / (a - b), or ln cosh at the midpoint when a and b are
// within 1e-4.
template <typename V>
[[gnu::always_inline]] inline void dividedDifference (const V& a, const V& b, const V& curveAtA, const V& curveAtB,
                                                      V& result) noexcept
{
    const V difference = a - b;
    V distance;
    absOf (difference, distance);
    const auto close = distance < 1e-4;
    result = (curveAtA - curveAtB) / difference;
    if (anyOf (close))
    {
        V middle;
        lnCosh (V ((a + b) / 2.0), middle);
        result = close ? middle : result;
    }
}

// The second-order antiderivative step of tanh over the points x0 (newest),
// x1 and x2: the second divided difference of F2, with its limits where the
// points close up; all three beyond +-12 give +-1.
template <typename V>
[[gnu::always_inline]] inline void tanhThreePoint (const CurveTable& table, const V& x0, const V& x1, const V& x2,
                                                   V& result) noexcept
{
    const V spread = x0 - x2;
    V width;
    absOf (spread, width);
    const auto wide = width > 0.001;
    V atX1;
    curveF2 (table, x1, atX1);
    V value {};
    if (anyOf (wide))
    {
        V atX0, atX2, d01, d12;
        curveF2 (table, x0, atX0);
        curveF2 (table, x2, atX2);
        dividedDifference (x0, x1, atX0, atX1, d01);
        dividedDifference (x1, x2, atX1, atX2, d12);
        value = (2.0 * (d01 - d12)) / spread;
    }
    if (anyOf (! wide))
    {
        const V m = (x0 + x2) / 2.0;
        const V delta = m - x1;
        V offset;
        absOf (delta, offset);
        const auto close = offset < 0.001;
        V near {};
        if (anyOf (! wide && close))
            tanhOf (V (((x0 + x1) + x2) / 3.0), near);
        if (anyOf (! wide && ! close))
        {
            V atM, curveAtM;
            lnCosh (m, atM);
            curveF2 (table, m, curveAtM);
            const V curved = (2.0 * (atM - (curveAtM - atX1) / delta)) / delta;
            near = close ? near : curved;
        }
        value = wide ? value : near;
    }
    V one, minusOne;
    splat (1.0, one);
    splat (-1.0, minusOne);
    value = (x0 >= 12.0 && x1 >= 12.0 && x2 >= 12.0) ? one : value;
    result = (x0 <= -12.0 && x1 <= -12.0 && x2 <= -12.0) ? minusOne : value;
}

// "HOT"'s residual at the three points: the step's output on the normalised
// curve minus the mean of the three inputs, the part that is delayed.
template <typename V>
[[gnu::always_inline]] inline void hotResidual (const CurveTable& table, const OperatingPoint<V>& point, const V& u,
                                                const V& u1, const V& u2, V& result) noexcept
{
    constexpr double k = styleRows[hot].k;
    V step;
    tanhThreePoint (table, V (k * u + point.c), V (k * u1 + point.c), V (k * u2 + point.c), step);
    result = (step - point.tanhC) / point.denominator - ((u + u1) + u2) / 3.0;
}

// The operating point c = aH + o - 0.35 bias tanh (env) of a style.
template <typename V>
[[gnu::always_inline]] inline void operatingOffset (const V& halfAsymmetry, double offset, const V& bias,
                                                    const V& tanhEnvelope, V& result) noexcept
{
    result = (halfAsymmetry + offset) - (0.35 * bias) * tanhEnvelope;
}

// "CONSOLE"'s input gain: programme above 0.063 RMS (about -24 dBFS) turns
// the drive down by the fourth root of its power.
inline void consoleGain (double meanSquare, double& result) noexcept
{
    const double rms = std::sqrt (meanSquare);
    result = rms > 0.063 ? std::sqrt (0.063 / rms) : 1.0;
}

inline void consoleGain (const DoubleQuad& meanSquare, DoubleQuad& result) noexcept
{
    DoubleQuad rms, gain;
    dsp::sqrtQuad (meanSquare, rms);
    dsp::sqrtQuad (DoubleQuad (0.063 / rms), gain);
    result = rms > 0.063 ? gain : DoubleQuad {} + 1.0;
}

} // namespace lanes

// The first-order step of a style's normalised curve (gain k, operating
// point c) from the memory's previous input to u; the previous input becomes
// u. Returns the curve's mean over the step.
double antiderivativeStep (ShaperMemory& memory, double u, double k, double c) noexcept;

// The second-order step of tanh over three points, x0 the newest.
double tanhThreePointStep (const CurveTable& table, double x0, double x1, double x2) noexcept;

// One shaping call of one channel: the style's output for the high band h
// at drive gain gD (unity small-signal gain), with the ramped half
// asymmetry, the bias, the channel's envelope and mean-square followers and
// the engine's "IRON" output. Updates the style's memory. Any thread; the
// engine runs the same arithmetic on whole chunks.
double shapeStyle (const CurveTable& table, int style, ShaperMemory& memory, double h, double gD, double aH,
                   double bias, double envelope, double meanSquare, double ironOut) noexcept;

} // namespace orvik::heat
