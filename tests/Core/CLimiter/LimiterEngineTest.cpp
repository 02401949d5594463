/*
 * Checks a look-ahead limiter by playing signals through it and comparing the output, shifted by
 * the latency, with values worked out by hand. Some tests drive the Engine directly through
 * prepareWith and run; others go through the registered "c-limiter" module with ModuleRunner,
 * which also covers the parameter list and the refusal of bad values. Audio is processed in place,
 * so a test that needs the input afterwards keeps a copy. Output sample i belongs to input sample
 * i - latency, and that shift runs through the timing checks.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/CLimiter/LimiterParameters.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/CLimiter/LimiterTestSupport.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::limiter;
using namespace orvik::limiter::testing;
using orvik::testing::ModuleRunner;
namespace signals = orvik::testing;

namespace
{

Signal constant (int channels, int length, float value)
{
    return Signal ((std::size_t) channels, std::vector<float> ((std::size_t) length, value));
}

// Drive 0 dB (threshold at the ceiling): what comes in is what the ceiling
// is compared with.
Settings unityDrive (float ceilingDb = -1.0f)
{
    // The drive is ceiling minus threshold in dB, so equal values cancel to a gain of one. The
    // other fields keep their defaults, and callers change what they need before preparing an
    // engine.
    Settings s;
    s.outCeiling = ceilingDb;
    s.threshold = ceilingDb;
    return s;
}

TEST (LimiterParameters, ListDefaultsAndConversion)
{
    const auto d = buildLimiterParameterDescriptors();
    ASSERT_EQ (d.size(), 8u);
    // One expected descriptor. Steps is 0 for a continuous range and 2 for a switch; law is 1 only
    // for the release, the one logarithmic range.
    struct Row
    {
        const char* id;
        const char* unit;
        double minimum, maximum;
        int steps, law;
    };
    // The order matters as much as the values: the conversion gets a bare array and its length, so
    // position alone tells it which parameter a value belongs to.
    const Row rows[] = {
        { "threshold", "dB", -30, 0, 0, 0 },  { "out-ceiling", "dBFS", -12, 0, 0, 0 }, { "release", "ms", 1, 1000, 0, 1 },
        { "auto-release", "enum", 0, 1, 2, 0 }, { "true-peak", "enum", 0, 1, 2, 0 },   { "lookahead", "ms", 0.5, 5, 0, 0 },
        { "stereo-link", "%", 0, 100, 0, 0 },  { "gain-link", "enum", 0, 1, 2, 0 },
    };
    for (std::size_t i = 0; i < 8; ++i)
    {
        EXPECT_EQ (d[i].id, rows[i].id) << i;
        EXPECT_EQ (d[i].unit, rows[i].unit) << i;
        EXPECT_EQ (d[i].minimum, rows[i].minimum) << i;
        EXPECT_EQ (d[i].maximum, rows[i].maximum) << i;
        EXPECT_EQ (d[i].steps, rows[i].steps) << i;
        EXPECT_EQ (d[i].law, rows[i].law) << i;
    }

    // The list's defaults are the engine's own defaults.
    const auto defaults = registry::getDefaultParameterValues ("c-limiter");
    // The defaults pass through the normalised 0 to 1 form and back, so the continuous fields are
    // compared within a rounding tolerance. The release has a wide logarithmic range and gets a
    // looser one; the switches must match exactly.
    const auto s = convertLimiterParameters (defaults.data(), defaults.size(), false);
    const Settings engineDefaults;
    EXPECT_NEAR (s.threshold, engineDefaults.threshold, 1e-4f);
    EXPECT_NEAR (s.outCeiling, engineDefaults.outCeiling, 1e-4f);
    EXPECT_NEAR (s.release, engineDefaults.release, 1e-3f);
    EXPECT_NEAR (s.lookahead, engineDefaults.lookahead, 1e-5f);
    EXPECT_NEAR (s.stereoLink, engineDefaults.stereoLink, 1e-6f);
    EXPECT_EQ (s.autoRelease, engineDefaults.autoRelease);
    EXPECT_EQ (s.truePeak, engineDefaults.truePeak);
    EXPECT_EQ (s.gainLink, engineDefaults.gainLink);
    EXPECT_FALSE (s.bypass);

    const std::vector<float> zeros (8, 0.0f), ones (8, 1.0f), halves (8, 0.5f);
    // All zeros must give each range's lower end and every switch off, all ones below the upper
    // end and every switch on. The stereo link is listed as 0 to 100 % but held as 0 to 1. The
    // last field, bypass, comes from the third argument and not from the list.
    EXPECT_EQ (convertLimiterParameters (zeros.data(), 8, true),
               (Settings { -30.0f, -12.0f, 1.0f, false, false, 0.5f, 0.0f, false, true }));
    EXPECT_EQ (convertLimiterParameters (ones.data(), 8, false),
               (Settings { 0.0f, 0.0f, 1000.0f, true, true, 5.0f, 1.0f, true, false }));
    // The release law is logarithmic: halfway is the geometric mean; the
    // switches round halfway up.
    const auto half = convertLimiterParameters (halves.data(), 8, false);
    // The range is 1 to 1000 ms, so halfway is sqrt (1 x 1000), about 31.6 ms; a linear law would
    // give 500.5 ms.
    EXPECT_NEAR (half.release, std::sqrt (1000.0f), 1e-3f);
    EXPECT_TRUE (half.autoRelease && half.truePeak && half.gainLink);
    EXPECT_FLOAT_EQ (half.stereoLink, 0.5f);
}

TEST (LimiterEngine, RefusesSettingsOutOfRangeAsAWhole)
{
    Engine engine;
    EXPECT_FALSE (engine.setSettings (Settings {}, true)) << "unprepared";
    ASSERT_TRUE (engine.prepare (2, true, 48000.0));
    const auto nan = std::numeric_limits<float>::quiet_NaN();
    // Starts from valid defaults and changes one field, so each refusal can be put down to that
    // field alone.
    auto with = [] (auto change) {
        Settings s;
        change (s);
        return s;
    };
    // Values just outside one end of a range, and a NaN. NaN compares false with everything, so a
    // check that only asks whether a value is below the minimum or above the maximum would let it
    // through.
    const Settings refused[] = {
        with ([] (Settings& s) { s.lookahead = 0.4f; }),  with ([] (Settings& s) { s.release = 0.5f; }),
        with ([] (Settings& s) { s.threshold = 0.1f; }),  with ([] (Settings& s) { s.outCeiling = -12.5f; }),
        with ([&] (Settings& s) { s.stereoLink = nan; }), with ([] (Settings& s) { s.stereoLink = 1.01f; }),
    };
    for (const auto& s : refused)
    {
        EXPECT_FALSE (engine.setSettings (s, false));
        // No settings have been accepted so far, so the defaults must still be in place. A field
        // written before the check of the whole set had finished would show up here.
        EXPECT_EQ (engine.getSettings(), Settings {}) << "nothing applied";
    }

    // Through the adapter a refused value list refuses the block.
    ModuleRunner runner ("c-limiter");
    ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
    // Values are set in the parameter's own unit: 0.4 ms is below the 0.5 ms minimum. The block
    // must then be reported as refused and the buffer left as it was.
    runner.set ("lookahead", 0.4);
    auto signal = constant (2, 64, 0.25f);
    EXPECT_FALSE (runner.run (signal));
    EXPECT_EQ (signal, constant (2, 64, 0.25f));
}

// C = round (rate x 0.005), or x 0.001 in low-latency mode; latency C + 15.
TEST (LimiterEngine, LatencyFollowsOnlyTheRateAndTheLowLatencyFlag)
{
    struct Case
    {
        double rate;
        int latency, lowLatency;
    };
    // At 44100 Hz, 44100 x 0.005 = 220.5 rounds up to 221, and 221 + 15 = 236; cutting the
    // fraction off would give 235. In low-latency mode 44.1 rounds to 44, which gives 59.
    const Case cases[] = { { 44100.0, 236, 59 }, { 48000.0, 255, 63 },   { 88200.0, 456, 103 },
                           { 96000.0, 495, 111 }, { 176400.0, 897, 191 }, { 192000.0, 975, 207 } };

    // An engine that has not been prepared reports the figure for 48 kHz without the low-latency
    // flag: 240 + 15.
    EXPECT_EQ (registry::createModuleEngine ("c-limiter", nullptr)->getLatencySamples(), 255) << "before preparation";
    for (const auto& c : cases)
        for (const bool low : { false, true })
        {
            ModuleRunner runner ("c-limiter");
            // The longest look-ahead: the latency never follows it.
            runner.set ("lookahead", 5.0).set ("true-peak", 0);
            // The flag is set before preparation, so the latency read afterwards already takes it
            // into account.
            runner.engine->setLowLatency (low);
            ASSERT_TRUE (runner.prepare (1, c.rate).wasOk());
            const int expected = low ? c.lowLatency : c.latency;
            EXPECT_EQ (runner.engine->getLatencySamples(), expected) << c.rate << (low ? " low latency" : "");

            // An impulse comes out exactly there.
            Signal signal { std::vector<float> ((std::size_t) expected + 200, 0.0f) };
            signal[0][0] = 0.01f;
            ASSERT_TRUE (runner.run (signal));
            // Looks for the first sample that is not exactly zero, so even a tiny output ahead of
            // the impulse fails the test.
            for (int i = 0; i < (int) signal[0].size(); ++i)
                if (signal[0][(std::size_t) i] != 0.0f)
                {
                    EXPECT_EQ (i, expected) << c.rate << (low ? " low latency" : "");
                    break;
                }
        }
}

// Look-ahead changes while playing move the window, never the output: an
// impulse after each change still comes out at the same delay.
TEST (LimiterEngine, LookaheadChangesNeverMoveTheLatency)
{
    // One runner serves all the look-ahead values, so each change meets an engine that is already
    // playing. The values go down, up and down again, to cover a shrinking and a growing window.
    ModuleRunner runner ("c-limiter");
    ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
    const int latency = runner.engine->getLatencySamples();
    for (const double lookahead : { 5.0, 0.5, 2.5, 1.0 })
    {
        runner.set ("lookahead", lookahead);
        // With a latency of 255 the impulse at 100 comes out at 355, well inside the block, and
        // the silence after it flushes the delay line before the next change.
        auto signal = constant (2, 4096, 0.0f);
        signal[0][100] = signal[1][100] = 0.05f;
        ASSERT_TRUE (runner.run (signal));
        EXPECT_EQ (runner.engine->getLatencySamples(), latency) << lookahead;
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& out = signal[(std::size_t) ch];
            const auto peak = std::max_element (out.begin(), out.end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); });
            EXPECT_EQ (peak - out.begin(), 100 + latency) << lookahead;
        }
    }
}

// A lone spike over a steady level: the gain starts to fall W - 1 samples
// before the spike leaves the delay line and reaches exactly the ceiling on
// it, so the attack measures the window.
TEST (LimiterEngine, AttackSpansTheLookaheadWindow)
{
    struct Case
    {
        double rate;
        float lookaheadMs;
        bool lowLatency;
        int window;
    };
    // The window is the look-ahead in samples, rounded: 44100 x 0.0005 = 22.05 gives 22. It cannot
    // exceed C, so 5 ms in low-latency mode at 48 kHz gives 48 samples and not 240.
    const Case cases[] = { { 48000.0, 1.0f, false, 48 }, { 44100.0, 0.5f, false, 22 }, { 48000.0, 5.0f, true, 48 },
                           { 96000.0, 2.0f, false, 192 }, { 48000.0, 5.0f, false, 240 } };
    for (const auto& c : cases)
    {
        auto settings = unityDrive (-1.0f);
        settings.truePeak = false;
        settings.lookahead = c.lookaheadMs;
        Engine engine;
        engine.setLowLatency (c.lowLatency);
        prepareWith (engine, 1, c.rate, settings);
        const int latency = engine.getLatencySamples();

        const int spike = 2000;
        // The steady 0.1 lies far below the ceiling of about 0.891 and passes unchanged, so a
        // departure from it marks the attack. The spike of 2.0 needs a gain of about 0.446.
        Signal signal = constant (1, 4000, 0.1f);
        signal[0][spike] = 2.0f;
        run (engine, signal);

        int first = -1;
        // Starts at the latency because the output before it is the delay line's initial silence,
        // which would count as a departure from 0.1. Subtracting the latency gives an input
        // position: for a window of 48, 2000 - 48 + 1 = 1953.
        for (int i = latency; i < (int) signal[0].size(); ++i)
            if (std::fabs (signal[0][(std::size_t) i] - 0.1f) > 1e-6f)
            {
                first = i - latency;
                break;
            }
        EXPECT_EQ (first, spike - c.window + 1) << c.rate << " Hz, " << c.lookaheadMs << " ms";
        EXPECT_NEAR (signal[0][(std::size_t) (spike + latency)], std::pow (10.0f, -1.0f / 20.0f), 1e-5f) << c.rate;
    }
}

TEST (LimiterEngine, DriveAndGainLink)
{
    struct Case
    {
        float thresholdDb, ceilingDb;
        bool gainLink;
        double expectedDb;
    };
    // Without the gain link the level changes by ceiling minus threshold: -1 - (-6) = 5 dB, or -3
    // dB when the ceiling is the lower one. With the link on, that change is taken out again and
    // the result is 0 dB.
    const Case cases[] = { { -6.0f, -1.0f, false, 5.0 }, { -3.0f, -6.0f, false, -3.0 }, { -3.0f, -6.0f, true, 0.0 },
                           { -6.0f, -1.0f, true, 0.0 },  { -30.0f, 0.0f, false, 30.0 } };
    for (const auto& c : cases)
    {
        Settings s;
        s.threshold = c.thresholdDb;
        s.outCeiling = c.ceilingDb;
        s.gainLink = c.gainLink;
        Engine engine;
        prepareWith (engine, 1, 48000.0, s);
        // Quiet enough to stay under the ceiling at +30 dB.
        Signal signal { signals::sine (1000.0, 48000.0, 9600, 0.02) };
        run (engine, signal);
        // Measured over the second half only, to leave out the latency and the start. At +30 dB
        // the peak of 0.02 becomes about 0.63, still under the 0 dB ceiling.
        EXPECT_NEAR (toDb (samplePeak (signal, 4800) / 0.02), c.expectedDb, 0.01) << c.thresholdDb << " / " << c.ceilingDb;
    }
}

// Channel 0 is driven 10 dB over the ceiling, channel 1 stays under it.
TEST (LimiterEngine, StereoLinkSharesTheLargerReduction)
{
    const double rate = 48000.0;
    const int length = 24000;
    const float quiet = 0.1f;
    for (const float link : { 1.0f, 0.5f, 0.0f })
    {
        auto s = unityDrive (-10.0f);
        s.stereoLink = link;
        Engine engine;
        prepareWith (engine, 2, rate, s);
        // Channel 1 peaks at -20 dB, 10 dB under the ceiling, and needs no reduction of its own.
        // What it shows is the share taken over from channel 0: 10 dB at full link, 5 dB at half,
        // none at zero.
        Signal signal { signals::sine (500.0, rate, length, 1.0), signals::sine (700.0, rate, length, quiet) };
        run (engine, signal);
        const double reduction0 = -toDb (samplePeak ({ signal[0] }, length / 2) / 1.0);
        const double reduction1 = -toDb (samplePeak ({ signal[1] }, length / 2) / quiet);
        EXPECT_NEAR (reduction0, 10.0, 0.05) << link;
        EXPECT_NEAR (reduction1, link * reduction0, 0.05) << link;
    }

    // Mono ignores the link.
    auto s = unityDrive (-10.0f);
    Engine engine;
    prepareWith (engine, 1, rate, s);
    Signal mono { signals::sine (500.0, rate, length, 1.0) };
    run (engine, mono);
    EXPECT_NEAR (-toDb (samplePeak (mono, length / 2)), 10.0, 0.05);
}

// After a loud passage ends, the reduction in dB decays with the release
// time; auto release halves it for short passages and, after a long one,
// holds the reduction with its slow state.
TEST (LimiterEngine, ReleaseIsProgramDependentWithAutoRelease)
{
    const double rate = 48000.0;
    const float releaseMs = 100.0f;
    // Reduction in dB left 100 ms after a burst of `burstSeconds`.
    const auto remaining = [&] (bool autoRelease, double burstSeconds) {
        auto s = unityDrive (-12.0f);
        s.release = releaseMs;
        s.autoRelease = autoRelease;
        Engine engine;
        prepareWith (engine, 1, rate, s);
        const int burst = (int) (burstSeconds * rate);
        const int length = burst + (int) (0.4 * rate);
        // The whole signal starts at the quiet level and the burst is raised 100 times to a peak
        // of 1.0. The tail at 0.01 stays far below the -12 dB ceiling, so after the burst the gain
        // does nothing but recover.
        Signal signal { signals::sine (200.0, rate, length, 0.01) };
        for (int i = 0; i < burst; ++i)
            signal[0][(std::size_t) i] *= 100.0f; // 12 dB over the ceiling
        std::vector<MeterSnapshot> meters;
        run (engine, signal, &meters);
        // The meters hold one snapshot per 64 samples. The burst leaves the delay line one latency
        // late, so for 0.2 s the reading is at (9600 + 255 + 4800) / 64, snapshot 228.
        const auto chunkAt = (std::size_t) ((burst + engine.getLatencySamples() + (int) (0.1 * rate)) / 64);
        return (double) meters[chunkAt][MeterSnapshot::gainReductionDb];
    };
    const double plain = remaining (false, 0.2);
    // The decay is exponential in dB: after one time constant 12 dB has fallen to about 4.4 dB.
    // With the release halved, the same 100 ms are two time constants and leave about 1.6 dB.
    EXPECT_NEAR (plain / 12.0, std::exp (-1.0), 0.05) << "one release time constant";
    EXPECT_NEAR (remaining (true, 0.05) / 12.0, std::exp (-2.0), 0.05) << "half the release after a short burst";
    EXPECT_GT (remaining (true, 2.0), plain + 1.0) << "held after a long burst";
}

TEST (LimiterEngine, BypassCrossFadesToTheDelayedInputWithin10Ms)
{
    ModuleRunner runner ("c-limiter");
    runner.set ("threshold", -20.0);
    ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
    const int latency = runner.engine->getLatencySamples();
    const int length = 9600;
    auto input = signals::musicLike (48000.0, length, 2, 3);
    auto signal = input;
    const int switchAt = 4800;
    std::vector<float*> pointers (2);
    // Calls the module block by block because bypass changes midway and the latency is checked
    // after each block. The switch at 4800 falls on a block boundary, 75 x 64.
    for (int start = 0; start < length; start += 64)
    {
        runner.bypass = start >= switchAt;
        for (int ch = 0; ch < 2; ++ch)
            pointers[(std::size_t) ch] = signal[(std::size_t) ch].data() + start;
        ASSERT_TRUE (runner.engine->process (pointers.data(), 2, 64, runner.values.data(), runner.values.size(), runner.bypass));
        EXPECT_EQ (runner.engine->getLatencySamples(), latency);
    }
    for (int ch = 0; ch < 2; ++ch)
    {
        // 10 ms are 480 samples at 48 kHz. From there on the output must equal the delayed input
        // bit for bit, so no trace of the limiter's gain may remain.
        for (int i = switchAt + 480; i < length; ++i)
            ASSERT_EQ (signal[(std::size_t) ch][(std::size_t) i], input[(std::size_t) ch][(std::size_t) (i - latency)]) << i;
        EXPECT_NE (signal[(std::size_t) ch][(std::size_t) switchAt + 200], input[(std::size_t) ch][(std::size_t) (switchAt + 200 - latency)])
            << "still fading";
    }
}

TEST (LimiterEngine, MetersAndBadInput)
{
    Engine engine;
    prepareWith (engine, 2, 48000.0, unityDrive (-1.0f));
    auto signal = constant (2, 512, 0.0f);
    // The spike and both bad values fall in the first 64 samples, so the first snapshot shows what
    // the input stage made of them. The spike itself leaves 255 samples later, still within the
    // 512.
    signal[0][3] = 100.0f;
    signal[1][5] = std::numeric_limits<float>::quiet_NaN();
    signal[1][9] = std::numeric_limits<float>::infinity();
    std::vector<MeterSnapshot> meters;
    run (engine, signal, &meters);
    EXPECT_EQ (meters[0][MeterSnapshot::inputPeak], 64.0f) << "100 is held at 64";
    float largestOut = 0.0f, largestReduction = 0.0f;
    for (const auto& m : meters)
    {
        largestOut = std::max (largestOut, m[MeterSnapshot::outputPeak]);
        largestReduction = std::max (largestReduction, m[MeterSnapshot::gainReductionDb]);
    }
    EXPECT_NEAR (largestOut, std::pow (10.0f, -1.0f / 20.0f), 1e-4f);
    // The reduction is counted from the held value: 64 is about 36.1 dB, and down to the -1 dB
    // ceiling that makes about 37.1 dB.
    EXPECT_NEAR (largestReduction, toDb (64.0 / std::pow (10.0, -1.0 / 20.0)), 0.01);
    // Channel 1 held nothing but zeros and the two bad values. A NaN that reached the gain would
    // also turn these zeros into NaN and fail the comparison.
    for (std::size_t i = 0; i < 512; ++i)
        EXPECT_EQ (signal[1][i], 0.0f) << "NaN and infinity are silence";

    // An accepted call of 0 samples restarts the meters too.
    float* pointers[] = { signal[0].data(), signal[1].data() };
    ASSERT_TRUE (engine.process (pointers, 2, 0));
    MeterSnapshot snapshot;
    engine.fillMeters (snapshot);
    for (int i = 0; i < MeterSnapshot::count; ++i)
        EXPECT_EQ (snapshot[i], 0.0f) << i;
}

// A second preparation returns everything to the start: a used engine then
// plays exactly like a new one.
TEST (LimiterEngine, PreparationRestartsEveryState)
{
    auto settings = unityDrive (-3.0f);
    // A release of 500 ms is 24000 samples, twice the length of the probe, so reduction left over
    // from the loud passage would still be heard in the comparison.
    settings.release = 500.0f;
    auto loud = signals::musicLike (48000.0, 48000, 2, 5);
    for (auto& ch : loud)
        for (auto& x : ch)
            x *= 3.0f;
    const auto probe = signals::musicLike (48000.0, 12000, 2, 6);

    Engine fresh, used;
    prepareWith (fresh, 2, 48000.0, settings);
    prepareWith (used, 2, 48000.0, settings);
    run (used, loud);
    // Only the used engine is prepared again, and its settings are not passed a second time. The
    // comparison below therefore relies on the old ones having been kept.
    ASSERT_TRUE (used.prepare (2, true, 48000.0));
    ASSERT_EQ (used.getSettings(), settings) << "a repeated preparation keeps the applied settings";

    auto a = probe, b = probe;
    run (fresh, a);
    run (used, b);
    // Exact equality is intended: both engines do the same arithmetic from the same state, so a
    // difference in a single sample means that something survived the preparation.
    EXPECT_EQ (a, b);
}

} // namespace
