#include <gtest/gtest.h>

#include <cmath>

#include "Core/CVeskel/OutputStage.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik::veskel;
using namespace orvik::veskel::testing;

namespace
{

constexpr double rate = 48000.0;

OutputStage prepared (const OutputSettings& s, int channels = 2)
{
    OutputStage stage;
    stage.settings = s;
    stage.prepare (rate, channels);
    stage.configure (s, true, false, -1, 0.0);
    return stage;
}

std::vector<std::vector<float>> run (OutputStage& stage, std::vector<std::vector<float>> x, bool neutral = false)
{
    float* p[2] = { x[0].data(), x.size() > 1 ? x[1].data() : nullptr };
    stage.process (p, (int) x[0].size(), neutral);
    return x;
}

TEST (OutputStage, HalfbandCoefficientsByTheEllipticMethod)
{
    const double expected[] = { 0.068204076, 0.240270358, 0.448676236, 0.641122367, 0.799997564, 0.934482236 };
    const auto& c = designHalfbandAllpass();
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR (c[(std::size_t) i], expected[i], 5e-10) << i; // the listed values carry nine decimals
    EXPECT_EQ (&c, &designHalfbandAllpass()) << "one table for the process";
}

// Gains, pan and polarity, left/right and mid/side, at their targets.
TEST (OutputStage, GainPanPolarityAndMidSide)
{
    struct Case
    {
        const char* name;
        OutputSettings settings;
        double inLeft, inRight, outLeft, outRight;
    };
    const double half = std::pow (10.0, -6.0 / 20.0);
    const Case cases[] = {
        { "Clean at unity", {}, 0.5, -0.25, 0.5, -0.25 },
        { "level -6 dB", { .outputLevel = -6.0 }, 0.5, -0.25, 0.5 * half, -0.25 * half },
        { "pan +100 % silences the left", { .outputPan = 100.0 }, 0.5, -0.25, 0.0, -0.25 },
        { "pan -50 %", { .outputPan = -50.0 }, 0.5, -0.25, 0.5, -0.125 },
        { "invert", { .invert = true }, 0.5, -0.25, -0.5, 0.25 },
        { "mid/side, pan +100 % silences the mid", { .midSide = true, .outputPan = 100.0 }, 0.5, -0.25, 0.375, -0.375 },
        { "mid/side, pan -100 % silences the side", { .midSide = true, .outputPan = -100.0 }, 0.5, -0.25, 0.125, 0.125 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto stage = prepared (c.settings);
        const auto out = run (stage, { std::vector<float> (256, (float) c.inLeft), std::vector<float> (256, (float) c.inRight) });
        EXPECT_NEAR (out[0][255], c.outLeft, 1e-7);
        EXPECT_NEAR (out[1][255], c.outRight, 1e-7);
    }
    // Clean at unity passes every sample through untouched.
    auto unity = prepared ({});
    const auto noise = stereoNoise (1000, 0.7, 3);
    EXPECT_EQ (run (unity, noise), noise);
}

// A level change glides with the 10 ms one-pole; a band edit that lowers
// the automatic gain ramps over 20 ms at once, one that raises it waits for
// the latency first.
TEST (OutputStage, LevelSmoothsAndAutomaticGainRampsAfterTheLatency)
{
    auto stage = prepared ({});
    stage.configure ({ .outputLevel = -20.0 }, false, false, -1, 0.0);
    auto out = run (stage, { std::vector<float> (960, 1.0f), std::vector<float> (960, 1.0f) });
    const double target = 0.1, smoothing = 1.0 - std::exp (-1.0 / 480.0);
    // After n samples of the one-pole: target + (1 - target)(1 - s)^n.
    for (const int n : { 1, 48, 480, 959 })
        EXPECT_NEAR (out[0][(std::size_t) (n - 1)], target + (1.0 - target) * std::pow (1.0 - smoothing, n), 1e-6) << n;

    struct Case
    {
        double fromDb, toDb;
        int latency, startsAfter;
    };
    const Case cases[] = { { 0.0, -6.0, 300, 0 }, { -6.0, 0.0, 300, 300 }, { -6.0, 0.0, 0, 0 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << c.fromDb << " to " << c.toDb << " dB, latency " << c.latency);
        OutputSettings on { .autoGain = true };
        OutputStage s;
        s.settings = on;
        s.autoGainDb = c.fromDb;
        s.prepare (rate, 2);
        s.configure (on, false, false, c.latency, c.toDb);
        ASSERT_EQ (s.rampPosition, 0);
        const auto y = run (s, { std::vector<float> (2400, 1.0f), std::vector<float> (2400, 1.0f) });
        const double from = std::pow (10.0, c.fromDb / 20.0), to = std::pow (10.0, c.toDb / 20.0);
        if (c.startsAfter > 0)
        {
            EXPECT_NEAR (y[0][(std::size_t) (c.startsAfter - 1)], from, 1e-6) << "still at the old gain";
        }
        // Halfway along the 960-sample ramp the gain is the harmonic mean.
        EXPECT_NEAR (y[0][(std::size_t) (c.startsAfter + 479)], 1.0 / (0.5 / to + 0.5 / from), 1e-6);
        EXPECT_NEAR (y[0][(std::size_t) (c.startsAfter + 959)], to, 1e-7);
        EXPECT_EQ (s.rampPosition, -1);
    }
}

// Subtle to Warm cross-fades the two characters linearly over 20 ms, each
// as it runs alone.
TEST (OutputStage, CharacterChangesCrossFadeOverTwentyMilliseconds)
{
    const auto music = orvik::testing::musicLike (rate, 4800, 2, 6);
    const auto alone = [&] (int character) {
        auto stage = prepared ({ .character = character });
        return run (stage, music);
    };
    const auto subtle = alone (1), warm = alone (2);
    EXPECT_GT (largestDifference (subtle, music), 1e-3f) << "the characters colour the sound";
    EXPECT_GT (largestDifference (warm, subtle), 1e-3f);

    auto stage = prepared ({ .character = 1 });
    auto first = std::vector<std::vector<float>> { { music[0].begin(), music[0].begin() + 1200 }, { music[1].begin(), music[1].begin() + 1200 } };
    run (stage, first);
    stage.configure ({ .character = 2 }, false, false, -1, 0.0);
    // Warm starts from rest at the switch; Subtle carries on: compare with
    // each running the whole signal, Warm restarted where the fade begins.
    auto second = std::vector<std::vector<float>> { { music[0].begin() + 1200, music[0].end() }, { music[1].begin() + 1200, music[1].end() } };
    const auto faded = run (stage, second);
    auto warmFromRest = prepared ({ .character = 2 });
    const auto warmPart = run (warmFromRest, second);
    for (const int n : { 0, 240, 480, 959 })
    {
        const double w = (960.0 - n) / 960.0; // the previous character's share
        const double expected = warmPart[0][(std::size_t) n] + (subtle[0][(std::size_t) (1200 + n)] - warmPart[0][(std::size_t) n]) * w;
        EXPECT_NEAR (faded[0][(std::size_t) n], expected, 1e-6) << n;
    }
    EXPECT_EQ (faded[0][2000], warmPart[0][2000]) << "Warm alone after the fade";
}

// Bypassed without latency the stage glides to unity and Clean.
TEST (OutputStage, NeutralGlidesToUnityAndClean)
{
    auto stage = prepared ({ .character = 2, .invert = true, .outputLevel = 6.0 });
    // 9600 samples are 20 time constants of the 10 ms glide.
    const auto noise = stereoNoise (9600, 0.3, 8);
    const auto out = run (stage, noise, true);
    for (int i = 9000; i < 9600; ++i)
        EXPECT_NEAR (out[0][(std::size_t) i], noise[0][(std::size_t) i], 1e-6) << i;
    EXPECT_EQ (stage.currentCharacter, 0);
}

// The compensation that brings the bands' mean response back to 0 dB.
TEST (OutputStage, AutomaticGainEstimate)
{
    Settings flat;
    EXPECT_EQ (estimateAutoGainDb (flat, rate, 2), 0.0);
    // A steep shelf at 10 Hz lifts the whole estimate range by 6 dB.
    Settings boosted;
    boosted.bands[1] = makeBand (highShelf, 10.0, 6.0, 1.0, 48.0);
    EXPECT_NEAR (estimateAutoGainDb (boosted, rate, 2), -6.0, 0.05);
    // Gain scale 50 % halves it; a Left band counts as Stereo in mono only.
    boosted.gainScale = 50.0;
    EXPECT_NEAR (estimateAutoGainDb (boosted, rate, 2), -3.0, 0.05);
    Settings leftOnly;
    leftOnly.bands[0] = makeBand (highShelf, 10.0, 6.0, 1.0, 48.0, left);
    EXPECT_NEAR (estimateAutoGainDb (leftOnly, rate, 2), -6.0, 0.05) << "the left output's response";
    leftOnly.bands[0].placement = right;
    EXPECT_NEAR (estimateAutoGainDb (leftOnly, rate, 2), 0.0, 1e-9);
    EXPECT_NEAR (estimateAutoGainDb (leftOnly, rate, 1), -6.0, 0.05);
}

} // namespace
