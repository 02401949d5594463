/*
 * Checks the path from registry values to engine settings: the registry supplies defaults,
 * convertVt7Parameters() scales, clamps and rounds them, and Engine::validate() accepts or rejects
 * the result. Conversion clamps the filter corners, but lets impossible choice indices through in
 * a form that validation must refuse.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "Core/CVt7/Vt7Engine.h"
#include "Core/CVt7/Vt7Parameters.h"
#include "engine/registry/ParameterRegistry.h"

namespace
{

// Returns a fresh vector per call, so a test can overwrite one value without affecting the others.
std::vector<float> defaults()
{
    return orvik::registry::getDefaultParameterValues ("c-vt-7");
}

TEST (Vt7Parameters, DefaultsConvertToTheEngineDefaults)
{
    const auto values = defaults();
    // Stops the test on a count mismatch, before values are matched to settings by position.
    ASSERT_EQ (values.size(), orvik::vt7::parameterCount);
    const auto s = orvik::vt7::convertVt7Parameters (values.data(), values.size(), false);
    const orvik::vt7::Settings expected;
    EXPECT_NEAR (s.thresholdL, expected.thresholdL, 1e-4f);
    EXPECT_NEAR (s.thresholdR, expected.thresholdR, 1e-4f);
    EXPECT_EQ (s.attackL, expected.attackL);
    EXPECT_EQ (s.kneeR, expected.kneeR);
    EXPECT_EQ (s.detectorLink, 1);
    EXPECT_FALSE (s.monoLink);
    EXPECT_TRUE (s.in);
    EXPECT_EQ (s.inHp, 5.0f);
    EXPECT_EQ (s.inLp, 20000.0f);
    EXPECT_EQ (s.oversampling, 1);
    EXPECT_EQ (s.mix, 1.0f);
    EXPECT_FALSE (s.bypass);
    // Bypass comes from the separate argument, not from the value array.
    EXPECT_TRUE (orvik::vt7::convertVt7Parameters (values.data(), values.size(), true).bypass);
}

// Changes one value at a time from the defaults. The corner at 0.5 is the geometric middle of 5
// and 1000 Hz, 70.71; oversampling at 0.5 is 3 * 0.5 = 1.5, rounded to 2.
TEST (Vt7Parameters, Conversion)
{
    struct Case
    {
        const char* id;
        float value;
        float expected;
    };
    const Case cases[] = {
        { "threshold-l", 0.5f, 50.0f },   // knobs stay 0..100
        { "mix", 0.25f, 0.25f },          // the mix is a share
        { "output-r", 1.0f, 15.0f },
        { "in-hp", 0.5f, 70.7106781f },   // logarithmic corners
        { "in-hp", 2.0f, 1000.0f },       // and clamped to their ranges
        { "out-lp", -1.0f, 1000.0f },
        { "oversampling", 0.5f, 2.0f },   // choices round halves away from zero
        { "detector-link", 0.75f, 2.0f },
        { "mono-link", 1.0f, 1.0f },      // a switch is on exactly at index 1
        { "mono-link", 2.0f, 0.0f },
        { "in", 0.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        auto values = defaults();
        values[(std::size_t) orvik::registry::findParameterIndex ("c-vt-7", c.id)] = c.value;
        const auto s = orvik::vt7::convertVt7Parameters (values.data(), values.size(), false);
        const std::string id = c.id;
        // Any id not named here falls through to the "in" switch, so a new case needs its own
        // branch.
        const float actual = id == "threshold-l" ? s.thresholdL
                             : id == "mix" ? s.mix
                             : id == "output-r" ? s.outputR
                             : id == "in-hp" ? s.inHp
                             : id == "out-lp" ? s.outLp
                             : id == "oversampling" ? (float) s.oversampling
                             : id == "detector-link" ? (float) s.detectorLink
                             : id == "mono-link" ? (s.monoLink ? 1.0f : 0.0f)
                                                 : (s.in ? 1.0f : 0.0f);
        EXPECT_NEAR (actual, c.expected, 1e-3f) << c.id << " = " << c.value;
    }
}

TEST (Vt7Parameters, ChoicesOutsideTheIntRangeAreNotWrappedIntoRange)
{
    // 3 x 1431655765.67 rounds to 2^32 in single precision, which a plain
    // int conversion would turn into the valid index 0; so would NaN.
    for (const float bad : { std::numeric_limits<float>::quiet_NaN(), 1431655765.67f, -1e20f })
    {
        auto values = defaults();
        // The position is fixed, unlike the lookup by id above, so reordering the parameters would
        // aim this test at another one.
        values[21] = bad;
        const auto s = orvik::vt7::convertVt7Parameters (values.data(), values.size(), false);
        EXPECT_FALSE (orvik::vt7::Engine::validate (s)) << bad;
    }
}

TEST (Vt7Parameters, ValidationRejectsEachFieldOutOfItsRange)
{
    using orvik::vt7::Engine;
    using orvik::vt7::Settings;
    // The defaults have to pass first; otherwise the rejections below would prove nothing about
    // the single field changed.
    EXPECT_TRUE (Engine::validate (Settings {}));
    // Every entry starts as valid defaults and gets one bad field, so a failing index points to
    // one range check.
    std::vector<Settings> bad (12);
    bad[0].thresholdL = 100.5f;
    bad[1].kneeR = -0.1f;
    bad[2].outputL = 15.1f;
    bad[3].inputTrim = 12.5f;
    bad[4].outputTrim = -24.5f;
    bad[5].inHp = 4.0f;
    bad[6].outLp = 20001.0f;
    bad[7].oversampling = 4;
    bad[8].detectorLink = -1;
    bad[9].mix = 1.01f;
    // NaN compares false with both limits, so rejecting it takes a check that demands a value
    // inside the range.
    bad[10].attackR = std::numeric_limits<float>::quiet_NaN();
    bad[11].releaseL = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_FALSE (Engine::validate (bad[i])) << i;
}

} // namespace
