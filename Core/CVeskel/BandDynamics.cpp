#include "Core/CVeskel/BandDynamics.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvik::veskel
{
namespace
{

// The band's attack and release controls at 0, 25, 50, 75 and 100 %; the
// global times are given at the 50 % points (3.81 and 271).
constexpr double attackTable[5] = { 1.65, 1.65, 3.81, 13.39, 40.97 };
constexpr double releaseTable[5] = { 109.0, 154.0, 271.0, 426.0, 752.0 };

double interpolateLog (const double (&table)[5], double percent) noexcept
{
    const double p = std::max (0.0, std::min (percent, 100.0)) / 25.0;
    const int i = std::min ((int) std::floor (p), 3);
    const double t = p - i;
    // On a table point exp (ln T) is T itself: taken as it stands, so that
    // 50 % gives the global times exactly.
    if (t == 0.0)
        return table[i];
    return std::exp (std::log (table[i]) + (std::log (table[i + 1]) - std::log (table[i])) * t);
}

// Second-order Butterworth corner by the bilinear transform; the corner
// is held to 0.49 fs and taken as 1 Hz below 1 Hz.
DetectorSection butterworth (bool highPass, double f, double fs) noexcept
{
    f = std::min (f, 0.49 * fs);
    if (! (f >= 1.0))
        f = 1.0;
    const double k = std::tan (std::numbers::pi * f / fs);
    const double k2 = k * k;
    const double d = 1.0 + std::numbers::sqrt2 * k + k2;
    DetectorSection s;
    if (highPass)
    {
        s.b0 = 1.0 / d;
        s.b1 = -2.0 / d;
        s.b2 = 1.0 / d;
    }
    else
    {
        s.b0 = k2 / d;
        s.b1 = 2.0 * k2 / d;
        s.b2 = k2 / d;
    }
    s.a1 = 2.0 * (k2 - 1.0) / d;
    s.a2 = (1.0 - std::numbers::sqrt2 * k + k2) / d;
    return s;
}

} // namespace

double bandAttackFactor (double percent) noexcept
{
    return interpolateLog (attackTable, percent) / 3.81;
}

double bandReleaseFactor (double percent) noexcept
{
    return interpolateLog (releaseTable, percent) / 271.0;
}

void setUpBandDynamics (DynamicsState& state, const Band& band, double attackMs, double releaseMs,
                        double fs) noexcept
{
    state = DynamicsState {};
    state.dynamicsOn = true;

    if (band.freeSidechainFilter)
    {
        state.detectorSectionCount = 2;
        state.detectorSections[0] = butterworth (true, band.sidechainLow, fs);
        state.detectorSections[1] = butterworth (false, band.sidechainHigh, fs);
    }
    else
    {
        // A band pass on the band, 0 dB at its centre.
        const double f0 = std::min (band.frequency, 0.49 * fs);
        const double q = std::max (0.2, band.q / std::numbers::sqrt2);
        const double k = std::tan (std::numbers::pi * f0 / fs);
        const double w = k / q;
        const double d = 1.0 + w + k * k;
        auto& s = state.detectorSections[0];
        s.b0 = w / d;
        s.b1 = 0.0;
        s.b2 = -w / d;
        s.a1 = 2.0 * (k * k - 1.0) / d;
        s.a2 = (1.0 - w + k * k) / d;
        state.detectorSectionCount = 1;
    }

    const double ta = attackMs * 0.001 * bandAttackFactor (band.attack);
    const double tr = releaseMs * 0.001 * bandReleaseFactor (band.release);
    // The envelope rises at once and falls with a twelfth of the release;
    // the gain moves once per control step.
    state.envelopeAttack = 1.0;
    state.envelopeRelease = 1.0 - std::exp (-1.0 / (0.08 * tr * fs));
    state.gainAttack = 1.0 - std::exp (-(double) controlInterval / (ta * fs));
    state.gainRelease = 1.0 - std::exp (-(double) controlInterval / (tr * fs));
    state.autoThresholdCoefficient = 1.0 - std::exp (-(double) controlInterval / (2.0 * fs));
}

double dynamicTargetDb (double x, double range, bool rackCurve) noexcept
{
    if (rackCurve)
        return range * std::tanh (std::max (x + 2.85, 0.0) / 12.0);
    const double k = x <= -5.0 ? 0.0 : x < 5.0 ? (x + 5.0) * (x + 5.0) / 20.0 : x;
    return range < 0.0 ? std::max (-k, range) : std::min (k, range);
}

double controlThresholdDb (DynamicsState& state, const Band& band, double levelDb) noexcept
{
    if (! band.autoThreshold)
        return band.threshold;
    if (levelDb > -80.0)
    {
        if (! state.autoThresholdStarted)
        {
            state.autoThresholdDb = levelDb;
            state.autoThresholdStarted = true;
        }
        else
            state.autoThresholdDb += (levelDb - state.autoThresholdDb) * state.autoThresholdCoefficient;
    }
    return std::clamp (state.autoThresholdDb + 6.0, -60.0, 0.0);
}

bool runControlStep (DynamicsState& state, const Band& band) noexcept
{
    const double level = 20.0 * std::log10 (state.envelope + 1e-12);
    const double threshold = controlThresholdDb (state, band, level);
    const double target = dynamicTargetDb (level - threshold, band.range, band.rackCurve);
    state.gainDb += (target - state.gainDb) * (std::fabs (target) > std::fabs (state.gainDb) ? state.gainAttack : state.gainRelease);
    return std::fabs (state.gainDb - state.appliedGainDb) >= 0.01;
}

} // namespace orvik::veskel
