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
    const auto half = mapSideKnobs (modelTable, 30.0f, 50.0f, 100.0f, 50.0f, 0.0f, rate);
    EXPECT_NEAR (half.attackSeconds, 0.00530558, 1e-12);
    EXPECT_NEAR (half.releaseSeconds, 5.64659, 1e-9);
    EXPECT_EQ (half.timeFactor, 1.0f);
    EXPECT_NEAR (half.smoothingHz, 15434.0, 1e-6);
    EXPECT_EQ (half.knee, 0.5f);
    EXPECT_NEAR (half.attackCoefficient, 1.0 - std::exp (-1.0 / (0.00530558 * rate)), 1e-15);
    EXPECT_NEAR (half.secondReleaseCoefficient, 1.0 - std::exp (-1.0 / (5.64659 * 0.492489 * rate)), 1e-15);
    EXPECT_NEAR (half.smoothingCoefficient, 1.0 - std::exp (-2.0 * M_PI * 15434.0 / rate), 1e-15);

    const auto hard = mapSideKnobs (modelTable, 30.0f, 0.0f, 0.0f, 0.0f, 0.0f, rate);
    EXPECT_NEAR (hard.attackSeconds, 0.000839135, 1e-12);
    EXPECT_NEAR (hard.releaseSeconds, 0.00829933, 1e-12);
    EXPECT_FLOAT_EQ (hard.timeFactor, 1.23314f);
    EXPECT_NEAR (hard.smoothingHz, 106879.0, 1e-6);

    const auto soft = mapSideKnobs (modelTable, 30.0f, 100.0f, 25.0f, 100.0f, 15.0f, rate);
    EXPECT_NEAR (soft.attackSeconds, 0.0521829, 1e-12);
    EXPECT_NEAR (soft.releaseSeconds, 0.0427565, 1e-12);
    EXPECT_FLOAT_EQ (soft.timeFactor, 0.767627f);
    EXPECT_NEAR (soft.smoothingHz, 5276.2, 1e-6);
    EXPECT_EQ (soft.knee, 1.0f);
    EXPECT_NEAR (soft.outputGain, std::pow (10.0, 15.0 / 20.0), 1e-5);

    // Between the fitted times the interpolation runs in log time.
    const auto between = mapSideKnobs (modelTable, 30.0f, 62.5f, 50.0f, 50.0f, 0.0f, rate);
    EXPECT_NEAR (between.attackSeconds, std::sqrt (0.00530558 * 0.0178019), 1e-12);
}

} // namespace
