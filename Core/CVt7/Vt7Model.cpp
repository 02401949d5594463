/*
 * Turns one side's knob positions into the values the valve model runs on, by interpolating
 * between fitted table entries. Times and smoothing frequencies are blended in log, threshold and
 * time factor linearly. The knee's time factor has to be known before the attack and release
 * coefficients, because it scales their times.
 */
#include "Core/CVt7/Vt7Model.h"

#include <algorithm>
#include <cmath>

namespace orvik::vt7
{
namespace
{

// Log blending gives geometric steps: attack knob 12.5 yields sqrt (0.000839 * 0.00198), about
// 0.00129 s. The table times must be above 0.
double timeConstantSeconds (const std::array<double, modelSize>& model, int first, float knob)
{
    // Five fitted times at knob 0, 25, 50, 75, 100, interpolated in log time.
    const double e = std::clamp (knob, 0.0f, 100.0f) / 25.0;
    // Capped at 3 so that knob 100 gives f = 1 on the last pair instead of reading past the fifth
    // time.
    const int i = std::min ((int) e, 3);
    const double f = e - i;
    return std::exp ((1.0 - f) * std::log (model[(std::size_t) (first + i)]) + f * std::log (model[(std::size_t) (first + i + 1)]));
}

} // namespace

float onePoleCoefficient (double cornerHz, double rate) noexcept
{
    // The tangent grows without bound towards half the rate and is negative just beyond it, hence
    // the ceiling.
    const double f = cornerHz < 0.001 ? 0.001 : std::min (cornerHz, 0.49 * rate);
    const double t = std::tan (M_PI * f / rate);
    return (float) (t / (1.0 + t));
}

SideMapping mapSideKnobs (const std::array<double, modelSize>& model, float threshold, float attack, float release,
                          float knee, float outputDb, double internalRate) noexcept
{
    SideMapping m;

    constexpr double breakpoints[] = { 0.0, 10.0, 25.0, 37.5, 50.0, 62.5, 75.0, 87.5, 100.0 };
    const double t = std::clamp (threshold, 0.0f, 100.0f);
    // Threshold 30 passes 10 and 25, so e = 2 and the result is 8.036 + 9.111 * 5 / 12.5, about
    // 11.68 dB.
    int e = 0;
    for (int b = 1; b <= 7; ++b)
        if (t > breakpoints[b])
            ++e;
    const double v0 = model[(std::size_t) (10 + e)], v1 = model[(std::size_t) (11 + e)];
    m.thresholdDb = v0 + (v1 - v0) * (t - breakpoints[e]) / (breakpoints[e + 1] - breakpoints[e]);

    m.active = threshold > 0.0f ? 1.0f : 0.0f;
    m.knee = knee * 0.01f;
    m.outputGain = decibelsToGain (outputDb);

    const double b = std::clamp (knee, 0.0f, 100.0f) / 50.0;
    const int c = b < 1.0 ? 0 : 1;
    m.timeFactor = (float) ((1.0 - (b - c)) * model[(std::size_t) (47 + c)] + (b - c) * model[(std::size_t) (48 + c)]);

    m.attackSeconds = timeConstantSeconds (model, 37, attack);
    m.releaseSeconds = timeConstantSeconds (model, 42, release);

    const double kappa = m.timeFactor;
    const double rate = internalRate;
    m.attackCoefficient = 1.0 - std::exp (-1.0 / (m.attackSeconds * kappa * rate));
    m.releaseCoefficient = 1.0 - std::exp (-1.0 / (m.releaseSeconds * kappa * rate));
    m.secondReleaseCoefficient = 1.0 - std::exp (-1.0 / (std::max (m.releaseSeconds * kappa * model[71], 1e-5) * rate));

    // The three anchors are not adjacent in the table, so each half names its own pair; both give
    // entry 53 at knee 50.
    if (b < 1.0)
        m.smoothingHz = std::exp ((1.0 - b) * std::log (model[68]) + b * std::log (model[53]));
    else
        m.smoothingHz = std::exp ((2.0 - b) * std::log (model[53]) + (b - 1.0) * std::log (model[69]));
    m.smoothingCoefficient = 1.0 - std::exp (-2.0 * M_PI * m.smoothingHz / rate);
    return m;
}

} // namespace orvik::vt7
