/*
 * Checks how one channel's knob positions become thresholds, times, filter coefficients and gain.
 * Table-driven cases pass through mapSideKnobs() with the built-in model, and the expected
 * coefficients are worked out again from the expected times and the sub-sample rate, so a wrong
 * time and a wrong formula show up separately.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Core/CVt7/Vt7Model.h"

using orvik::vt7::mapSideKnobs;
using orvik::vt7::modelTable;

namespace
{

constexpr double rate = 384000.0;

TEST (Vt7KnobMapping, ThresholdKnobToThresholdValue)
{
    struct Case
    {
        float knob;
        double thresholdDb;
        float active;
    };
    // Only knob 0 switches the side off; at 5 it is already active, although the value lies
    // half-way between -100 and -0.57382.
    const Case cases[] = {
        { 0.0f, -100.0, 0.0f },   { 10.0f, -0.57382, 1.0f }, { 50.0f, 20.1343, 1.0f }, { 100.0f, 29.4887, 1.0f },
        // Between breakpoints the value is interpolated linearly.
        { 30.0f, 8.03582 + (17.1467 - 8.03582) * 0.4, 1.0f }, { 5.0f, -50.28691, 1.0f },
    };
    for (const auto& c : cases)
    {
        const auto m = mapSideKnobs (modelTable, c.knob, 50.0f, 50.0f, 50.0f, 0.0f, rate);
        EXPECT_NEAR (m.thresholdDb, c.thresholdDb, 1e-9) << "knob " << c.knob;
        EXPECT_EQ (m.active, c.active) << "knob " << c.knob;
    }
}

TEST (Vt7KnobMapping, TimeConstantsAndKnee)
{
    struct Case
    {
        float attack, release, knee;
        double attackSeconds, releaseSeconds;
        float timeFactor;
        double smoothingHz;
    };
    // Half-way in log space is the geometric mean: the attack at 62.5 is about 0.00972 s, where a
    // linear blend would give 0.01155 s.
    const Case cases[] = {
        { 50.0f, 100.0f, 50.0f, 0.00530558, 5.64659, 1.0f, 15434.0 },
        { 0.0f, 0.0f, 0.0f, 0.000839135, 0.00829933, 1.23314f, 106879.0 },
        { 100.0f, 25.0f, 100.0f, 0.0521829, 0.0427565, 0.767627f, 5276.2 },
        // Between the fitted points times and smoothing interpolate in log
        // space, the time factor linearly.
        { 62.5f, 50.0f, 25.0f, std::sqrt (0.00530558 * 0.0178019), 0.22719, (1.23314f + 1.0f) / 2.0f,
          std::sqrt (106879.0 * 15434.0) },
    };
    for (const auto& c : cases)
    {
        const auto m = mapSideKnobs (modelTable, 30.0f, c.attack, c.release, c.knee, 0.0f, rate);
        EXPECT_NEAR (m.attackSeconds, c.attackSeconds, 1e-12 + 1e-9 * c.attackSeconds) << c.attack;
        EXPECT_NEAR (m.releaseSeconds, c.releaseSeconds, 1e-9 * c.releaseSeconds) << c.release;
        EXPECT_FLOAT_EQ (m.timeFactor, c.timeFactor) << c.knee;
        EXPECT_NEAR (m.smoothingHz, c.smoothingHz, 1e-6 * c.smoothingHz) << c.knee;
        EXPECT_EQ (m.knee, c.knee * 0.01f);

        // The knee's time factor stretches the attack and both releases but not the smoothing
        // corner. At a factor of 1, an attack of 0.00530558 s spans about 2037 sub-samples, a
        // coefficient near 0.00049.
        const double kappa = m.timeFactor;
        EXPECT_NEAR (m.attackCoefficient, 1.0 - std::exp (-1.0 / (c.attackSeconds * kappa * rate)), 1e-12);
        EXPECT_NEAR (m.releaseCoefficient, 1.0 - std::exp (-1.0 / (c.releaseSeconds * kappa * rate)), 1e-12);
        EXPECT_NEAR (m.secondReleaseCoefficient, 1.0 - std::exp (-1.0 / (c.releaseSeconds * kappa * 0.492489 * rate)), 1e-12);
        EXPECT_NEAR (m.smoothingCoefficient, 1.0 - std::exp (-2.0 * M_PI * c.smoothingHz / rate), 1e-9);
    }
}

// 0 dB must give exactly 1, so that an untouched output knob leaves samples unchanged; 15 dB is
// 10^(15/20), about 5.62.
TEST (Vt7KnobMapping, OutputGain)
{
    EXPECT_EQ (mapSideKnobs (modelTable, 30.0f, 50.0f, 50.0f, 50.0f, 0.0f, rate).outputGain, 1.0f);
    EXPECT_NEAR (mapSideKnobs (modelTable, 30.0f, 50.0f, 50.0f, 50.0f, 15.0f, rate).outputGain, std::pow (10.0, 0.75), 1e-5);
}

} // namespace
