#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/CBusComp/BusCompEngine.h"
#include "Core/CBusComp/BusCompParameters.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

using namespace orvik;
using orvik::testing::ModuleRunner;
namespace signals = orvik::testing;

namespace
{

constexpr float clampDb = 28.334f;
constexpr int oversampledLatency = 47;

// Release choice indices.
constexpr int release0946 = 2;
constexpr int releaseAuto = 6;

using Signal = std::vector<std::vector<float>>;

Signal constant (int channels, int length, float value)
{
    return Signal ((std::size_t) channels, std::vector<float> ((std::size_t) length, value));
}

float largest (const std::vector<MeterSnapshot>& meters, std::size_t from, int index)
{
    float m = 0.0f;
    for (std::size_t i = from; i < meters.size(); ++i)
        m = std::max (m, meters[i][index]);
    return m;
}

float peakOf (const std::vector<float>& x, std::size_t from)
{
    float m = 0.0f;
    for (std::size_t i = from; i < x.size(); ++i)
        m = std::max (m, std::fabs (x[i]));
    return m;
}

TEST (BusCompParameters, DefaultsAndExtremesConvertToTheirSettings)
{
    const auto defaults = registry::getDefaultParameterValues ("c-buscomp");
    const std::vector<float> expected { 1.0f, 0.25f, 4.0f / 6.0f, 1.0f, 1.0f / 6.0f, 0.0f, 1.0f, 1.0f };
    ASSERT_EQ (defaults.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR (defaults[i], expected[i], 1e-6f) << i;

    // The defaults are the engine's own starting settings.
    EXPECT_EQ (buscomp::convertBusCompParameters (defaults.data(), defaults.size(), false), buscomp::Settings {});

    const std::vector<float> zeros (8, 0.0f), ones (8, 1.0f), halves (8, 0.5f);
    EXPECT_EQ (buscomp::convertBusCompParameters (zeros.data(), 8, false),
               (buscomp::Settings { -20.0f, -5.0f, 0, 0, 0, 20.0f, 0.0f, false, false }));
    EXPECT_EQ (buscomp::convertBusCompParameters (ones.data(), 8, true),
               (buscomp::Settings { 20.0f, 15.0f, 6, 6, 6, 185.0f, 1.0f, true, true }));
    // 0.5 of a seven-step choice is index 3; of the OFF/ON switch it rounds up.
    EXPECT_EQ (buscomp::convertBusCompParameters (halves.data(), 8, false),
               (buscomp::Settings { 0.0f, 5.0f, 3, 3, 3, 102.5f, 0.5f, true, false }));
}

TEST (BusCompEngine, OversamplesBelow88kHz)
{
    struct Case
    {
        double rate;
        int latency;
    };
    for (const auto& c : { Case { 44100.0, oversampledLatency }, Case { 48000.0, oversampledLatency }, Case { 88200.0, 0 },
                           Case { 96000.0, 0 }, Case { 192000.0, 0 } })
    {
        ModuleRunner runner ("c-buscomp");
        ASSERT_TRUE (runner.prepare (2, c.rate).wasOk());
        EXPECT_EQ (runner.engine->getLatencySamples(), c.latency) << c.rate;
        EXPECT_TRUE (runner.engine->hasKeyDetector());
    }
}

// Drives the compressor far past its range: whatever the drive, the gain
// reduction stops at 28.334 dB, so the output is the input scaled by
// 10^(-28.334 / 20) at the signal peaks.
TEST (BusCompEngine, GainReductionIsClampedAt28_334Db)
{
    struct Case
    {
        double rate;
        float amplitude; // 100 is held to 64 on the way in
        bool keyed;
    };
    const Case cases[] = { { 48000.0, 1.0f, false }, { 96000.0, 1.0f, false }, { 48000.0, 100.0f, false },
                           { 44100.0, 1.0f, true },  { 192000.0, 1.0f, true } };
    const float floorGain = std::pow (10.0f, -clampDb / 20.0f);

    for (const auto& c : cases)
    {
        ModuleRunner runner ("c-buscomp");
        runner.set ("threshold", -20.0).set ("ratio", 6).set ("attack", 0).set ("release", 0);
        ASSERT_TRUE (runner.prepare (1, c.rate).wasOk());

        const int length = (int) (0.5 * c.rate);
        auto drive = signals::sine (1000.0, c.rate, length, c.amplitude);
        const float inputPeak = std::min (c.amplitude, 64.0f);
        Signal signal { c.keyed ? signals::sine (1000.0, c.rate, length, 0.5) : drive };
        const float* key[] = { drive.data() };

        std::vector<MeterSnapshot> meters;
        const int chunk = 64;
        std::vector<float*> pointers (1);
        for (int start = 0; start < length; start += chunk)
        {
            const int n = std::min (chunk, length - start);
            pointers[0] = signal[0].data() + start;
            if (c.keyed)
                runner.engine->setExternalKey (key, 1, true);
            ASSERT_TRUE (runner.engine->process (pointers.data(), 1, n, runner.values.data(), runner.values.size(), false));
            meters.push_back (runner.engine->getMeters());
            if (c.keyed)
                runner.engine->setExternalKey (nullptr, 0, false);
            key[0] += n;
        }

        const auto settled = meters.size() / 2;
        EXPECT_LE (largest (meters, 0, MeterSnapshot::gainReductionDb), clampDb) << c.rate << " " << c.amplitude;
        for (std::size_t i = settled; i < meters.size(); ++i)
            ASSERT_GE (meters[i][MeterSnapshot::gainReductionDb], clampDb - 1e-3f) << "block " << i;

        const float peakIn = c.keyed ? 0.5f : inputPeak;
        const float ratio = peakOf (signal[0], (std::size_t) length / 2) / peakIn;
        EXPECT_NEAR (ratio, floorGain, floorGain * 0.005f) << c.rate << " " << c.amplitude;
    }
}

// With a steady key the detector is feed-forward, so the gain reduction
// settles on the static curve K1 / a x (peak - a K2), a = 10^((threshold +
// 10) / 20), and the signal is scaled by exactly that.
TEST (BusCompEngine, KeyedGainReductionFollowsThresholdAndRatio)
{
    struct Case
    {
        double threshold;
        int ratio;
        float key;       // level on the louder key channel
        int keyChannels; // the other channel, if any, carries a quieter decoy
        int channels;
        double expectedDb;
    };
    const auto curve = [] (double threshold, double k1, double k2, double peak) {
        const double a = std::pow (10.0, (threshold + 10.0) / 20.0);
        return std::clamp (k1 / a * (peak - a * k2), 0.0, 28.334);
    };
    const Case cases[] = {
        { 20.0, 1, 0.5f, 1, 1, curve (20.0, 280.05, 0.0, 0.5) },
        { -10.0, 0, 0.1f, 2, 1, curve (-10.0, 65.8, 0.0, 0.1) },
        { 0.0, 3, 0.08f, 2, 2, curve (0.0, 1571.4, 0.020093, 0.08) },
        { 10.0, 2, 0.2f, 1, 2, curve (10.0, 1126.8, 0.014402, 0.2) },
        { 10.0, 2, 0.1f, 2, 1, 0.0 }, // below the ratio's offset
        { -20.0, 6, 0.0105f, 1, 1, curve (-20.0, 4701.3, 0.031838, 0.0105) },
        { -20.0, 6, 0.0f, 2, 2, 0.0 }, // a silent key: the loud signal is left alone
    };

    for (const double rate : { 48000.0, 96000.0 })
        for (const auto& c : cases)
        {
            ModuleRunner runner ("c-buscomp");
            runner.set ("threshold", c.threshold).set ("ratio", c.ratio).set ("attack", 0).set ("release", 0);
            ASSERT_TRUE (runner.prepare (c.channels, rate).wasOk());

            const int length = (int) (0.3 * rate);
            auto key = constant (2, length, c.key * 0.25f);
            std::fill (key[1].begin(), key[1].end(), c.key);
            if (c.keyChannels == 1)
                std::swap (key[0], key[1]);
            auto signal = constant (c.channels, length, 0.25f);
            std::vector<float*> pointers ((std::size_t) c.channels);
            MeterSnapshot last;
            for (int start = 0; start < length; start += 64)
            {
                const float* keyPointers[] = { key[0].data() + start, key[1].data() + start };
                for (int ch = 0; ch < c.channels; ++ch)
                    pointers[(std::size_t) ch] = signal[(std::size_t) ch].data() + start;
                runner.engine->setExternalKey (keyPointers, c.keyChannels, true);
                ASSERT_TRUE (runner.engine->process (pointers.data(), c.channels, 64, runner.values.data(),
                                                     runner.values.size(), false));
                runner.engine->setExternalKey (nullptr, 0, false);
                last = runner.engine->getMeters();
            }
            SCOPED_TRACE (::testing::Message() << rate << " Hz, threshold " << c.threshold << ", ratio " << c.ratio
                                               << ", key " << c.key);
            EXPECT_NEAR (last[MeterSnapshot::gainReductionDb], c.expectedDb, 1e-3);
            const double gain = std::pow (10.0, -c.expectedDb / 20.0);
            for (const auto& ch : signal)
                EXPECT_NEAR (ch.back(), 0.25 * gain, 0.25 * gain * 1e-4);
        }
}

// Fed back, the detector sees the output: a steady input settles where the
// gain reduction it causes is exactly the target for the reduced peak,
// R = K1 / a x (10^(-R / 20) x peak - a K2).
TEST (BusCompEngine, FeedbackSettlesWhereTheReducedPeakMeetsTheTarget)
{
    struct Case
    {
        double threshold;
        int ratio;
        double k1, k2;
        float level;
    };
    const Case cases[] = {
        { 0.0, 3, 1571.4, 0.020093, 0.5f },
        { 20.0, 1, 280.05, 0.0, 0.9f },
        { -20.0, 6, 4701.3, 0.031838, 0.02f },
        { 5.0, 4, 2949.6, 0.02698, 2.0f },
    };
    for (const double rate : { 48000.0, 96000.0 })
        for (const auto& c : cases)
        {
            const double a = std::pow (10.0, (c.threshold + 10.0) / 20.0);
            const auto excess = [&] (double r) {
                return std::clamp (c.k1 / a * (std::pow (10.0, -r / 20.0) * c.level - a * c.k2), 0.0, 28.334) - r;
            };
            double lo = 0.0, hi = 28.334; // excess falls from positive to negative
            for (int i = 0; i < 100; ++i)
                (excess (0.5 * (lo + hi)) > 0.0 ? lo : hi) = 0.5 * (lo + hi);
            const double expected = 0.5 * (lo + hi);

            ModuleRunner runner ("c-buscomp");
            runner.set ("threshold", c.threshold).set ("ratio", c.ratio).set ("attack", 0).set ("release", 0);
            ASSERT_TRUE (runner.prepare (1, rate).wasOk());
            auto signal = constant (1, (int) (0.5 * rate), c.level);
            std::vector<MeterSnapshot> meters;
            ASSERT_TRUE (runner.run (signal, 64, &meters));

            SCOPED_TRACE (::testing::Message() << rate << " Hz, ratio " << c.ratio << ", level " << c.level);
            EXPECT_NEAR (meters.back()[MeterSnapshot::gainReductionDb], expected, 1e-3);
            EXPECT_NEAR (signal[0].back(), c.level * std::pow (10.0, -expected / 20.0), c.level * 1e-4);
        }
}

// A steady key makes the envelope a plain one-pole: after one attack time it
// has covered 1 - 1/e of the way to its target, after one release time it
// has 1/e of the way back left. "AUTO" takes 0.45 of the attack time and
// weights that fast path 0.248 against a slow path of 1.05 s. (The meter
// averages a sample's four sub-steps, so it trails the continuous curve by
// about two sub-steps: 1 % of the shortest attack.)
TEST (BusCompEngine, KeyedTimingFollowsTheChoices)
{
    struct Case
    {
        int attack, release;
        double seconds;     // when to look after the key steps
        bool releasing;     // key steps down to silence (else up from it)
        double expectedShare; // of the settled gain reduction
    };
    const double e1 = 1.0 - std::exp (-1.0);
    const auto autoShare = [] (double t, double fast) {
        return 0.248 * (1.0 - std::exp (-t / fast)) + 0.752 * (1.0 - std::exp (-t / 1.05));
    };
    const Case cases[] = {
        { 4, 0, 0.00783, false, e1 },
        { 6, 0, 0.0259, false, e1 },
        { 1, 0, 0.00037, false, e1 },
        { 4, 6, 0.45 * 0.00783, false, autoShare (0.45 * 0.00783, 0.45 * 0.00783) },
        { 0, 3, 0.1261, true, std::exp (-1.0) },
        { 0, 5, 0.2268, true, std::exp (-1.0) },
    };
    const double rate = 96000.0;
    for (const auto& c : cases)
    {
        ModuleRunner runner ("c-buscomp");
        runner.set ("threshold", 0.0).set ("ratio", 3).set ("attack", c.attack).set ("release", c.release);
        ASSERT_TRUE (runner.prepare (1, rate).wasOk());

        // Settled on the key (or on silence) for 0.5 s, then the step; every
        // sample is its own block so the meter shows its gain reduction.
        const int before = (int) (0.5 * rate), after = (int) std::lround (c.seconds * rate);
        std::vector<float> key ((std::size_t) (before + after), c.releasing ? 0.1f : 0.0f);
        std::fill (key.begin() + before, key.end(), c.releasing ? 0.0f : 0.1f);
        std::vector<float> signal (key.size(), 0.1f);
        double settled = 0.0, reduction = 0.0;
        for (std::size_t i = 0; i < key.size(); ++i)
        {
            const float* keyPointer[] = { key.data() + i };
            float* pointer[] = { signal.data() + i };
            runner.engine->setExternalKey (keyPointer, 1, true);
            ASSERT_TRUE (runner.engine->process (pointer, 1, 1, runner.values.data(), runner.values.size(), false));
            reduction = runner.engine->getMeters()[MeterSnapshot::gainReductionDb];
            if ((int) i == before - 1)
                settled = reduction;
        }
        const double target = 1571.4 / std::sqrt (10.0) * (0.1 - std::sqrt (10.0) * 0.020093); // 4:1 at 0 dB
        if (c.releasing)
        {
            EXPECT_NEAR (settled, target, 1e-2);
            EXPECT_NEAR (reduction / settled, c.expectedShare, 0.012) << "release " << c.release;
        }
        else
        {
            EXPECT_EQ (settled, 0.0);
            EXPECT_NEAR (reduction / target, c.expectedShare, 0.012) << "attack " << c.attack << ", release " << c.release;
        }
    }
}

// Ratios 1.5:1 and 2:1 have no offset: any peak is compressed, and at small
// levels the gain reduction grows in proportion to the peak. From 3:1 up a
// peak has to pass a x K2 (here 31.6 x K2) before anything happens.
TEST (BusCompEngine, RatioOffsetDecidesWhereCompressionStarts)
{
    struct Case
    {
        int ratio;
        float amplitude;
        bool compresses;
    };
    const Case cases[] = {
        { 0, 0.001f, true }, { 1, 0.001f, true }, { 2, 0.40f, false }, { 2, 0.55f, true },
        { 3, 0.60f, false }, { 3, 0.70f, true },  { 5, 0.95f, false }, { 5, 1.10f, true },
    };
    const double rate = 96000.0; // not oversampled: the detector sees the sine's own peaks
    const auto settledReduction = [rate] (int ratio, float amplitude) {
        ModuleRunner runner ("c-buscomp");
        runner.set ("ratio", ratio).set ("attack", 0);
        EXPECT_TRUE (runner.prepare (1, rate).wasOk());
        Signal signal { signals::sine (997.0, rate, (int) (0.4 * rate), amplitude) };
        std::vector<MeterSnapshot> meters;
        EXPECT_TRUE (runner.run (signal, 64, &meters));
        return largest (meters, meters.size() - 100, MeterSnapshot::gainReductionDb);
    };

    for (const auto& c : cases)
    {
        const float reduction = settledReduction (c.ratio, c.amplitude);
        if (c.compresses)
            EXPECT_GT (reduction, 0.0f) << "ratio " << c.ratio << ", amplitude " << c.amplitude;
        else
            EXPECT_EQ (reduction, 0.0f) << "ratio " << c.ratio << ", amplitude " << c.amplitude;
    }
    for (const int ratio : { 0, 1 })
    {
        const float once = settledReduction (ratio, 0.001f);
        EXPECT_NEAR (settledReduction (ratio, 0.002f) / once, 2.0f, 0.02f) << "ratio " << ratio;
    }
}

// Switching the release to and from "AUTO" changes the path weights at once
// (1, 0) <-> (0.248, 0.752). Were the path that takes over not started from
// the gain reduction last applied, the applied reduction would jump by 0.752
// times the distance between the fast and the slow envelope, which at the
// chosen moments (50 ms after the level jumps up, and again after it drops)
// is several dB. A continuous switch makes no step the compressor does not
// make by itself in either mode at that moment; so the bound at each switch
// is 1.5 times the largest one-sample step of the two unswitched runs within
// 2 ms of it (floored at 0.01 dB).
TEST (BusCompEngine, AutoReleaseSwitchesWithoutAJump)
{
    const double rate = 48000.0;
    const auto at = [rate] (double seconds) { return (int) (seconds * rate); };
    const int length = at (1.6);
    // A 1 kHz sine at -26 dBFS that jumps to 0 dBFS for 0.6 s.
    auto input = signals::sine (1000.0, rate, length, 1.0);
    for (int i = 0; i < length; ++i)
        if (i < at (0.3) || i >= at (0.9))
            input[(std::size_t) i] *= 0.05f;

    struct Switch
    {
        int sample;
        int release;
    };
    const std::vector<Switch> switches { { at (0.35), releaseAuto }, { at (0.95), release0946 }, { at (1.05), releaseAuto } };

    // Gain reduction of every host sample (one-sample blocks).
    const auto reductionTrace = [&] (int startRelease, const std::vector<Switch>& schedule) {
        ModuleRunner runner ("c-buscomp");
        runner.set ("threshold", 0.0).set ("ratio", 3).set ("attack", 3).set ("release", startRelease);
        EXPECT_TRUE (runner.prepare (1, rate).wasOk());
        Signal signal { input };
        std::vector<MeterSnapshot> meters;
        std::size_t next = 0;
        float* pointers[] = { nullptr };
        for (int i = 0; i < length; ++i)
        {
            if (next < schedule.size() && schedule[next].sample == i)
                runner.set ("release", schedule[next++].release);
            pointers[0] = signal[0].data() + i;
            EXPECT_TRUE (runner.engine->process (pointers, 1, 1, runner.values.data(), runner.values.size(), false));
            meters.push_back (runner.engine->getMeters());
        }
        std::vector<double> trace;
        for (const auto& m : meters)
            trace.push_back (m[MeterSnapshot::gainReductionDb]);
        return trace;
    };
    const auto largestStep = [] (const std::vector<double>& trace, int from, int to) {
        double step = 0.0;
        for (int i = from; i < to; ++i)
            step = std::max (step, std::fabs (trace[(std::size_t) i] - trace[(std::size_t) i - 1]));
        return step;
    };

    const auto switched = reductionTrace (release0946, switches);
    const auto fixed = reductionTrace (release0946, {});
    const auto automatic = reductionTrace (releaseAuto, {});

    const int window = at (0.002);
    for (const auto& s : switches)
    {
        const int from = s.sample - window, to = s.sample + window;
        const double bound = std::max (0.01, 1.5 * std::max (largestStep (fixed, from, to), largestStep (automatic, from, to)));
        EXPECT_LE (largestStep (switched, from, to), bound) << "switch at sample " << s.sample;
        // The moment is one where the modes disagree: the test would see a jump.
        EXPECT_GT (std::fabs (fixed[(std::size_t) s.sample] - automatic[(std::size_t) s.sample]), 10.0 * bound)
            << "switch at sample " << s.sample;
    }
}

// The side-chain high-pass keeps low frequencies from driving the detector
// and leaves high ones alone.
TEST (BusCompEngine, SidechainHighPassIgnoresLowFrequencies)
{
    const double rate = 48000.0;
    const auto reduction = [rate] (double frequency, double highPassHz) {
        ModuleRunner runner ("c-buscomp");
        runner.set ("threshold", 0.0).set ("ratio", 3).set ("attack", 0).set ("sidechain-hp", highPassHz);
        EXPECT_TRUE (runner.prepare (1, rate).wasOk());
        Signal signal { signals::sine (frequency, rate, (int) (0.5 * rate), 0.8) };
        std::vector<MeterSnapshot> meters;
        EXPECT_TRUE (runner.run (signal, 64, &meters));
        return largest (meters, meters.size() / 2, MeterSnapshot::gainReductionDb);
    };

    const float lowOut = reduction (30.0, 20.0);
    ASSERT_GT (lowOut, 6.0f);
    EXPECT_LT (reduction (30.0, 185.0), 0.1f * lowOut);
    const float highOut = reduction (5000.0, 20.0);
    EXPECT_NEAR (reduction (5000.0, 185.0), highOut, 0.02f * highOut);
}

// Mix 0 %, "In" OFF and the module bypass all land on the dry signal, delayed
// by the latency, once their ramp has run, and not before.
TEST (BusCompEngine, DryPathsLandOnTheDelayedInput)
{
    struct Case
    {
        const char* name;
        const char* parameter; // null: the module bypass
        double value;
        int rampSamples;
    };
    const double rate = 48000.0;
    const Case cases[] = {
        { "mix", "mix", 0.0, 960 },
        { "in", "in", 0.0, 480 },
        { "bypass", nullptr, 0.0, 480 },
    };
    for (const auto& c : cases)
    {
        ModuleRunner runner ("c-buscomp");
        runner.set ("threshold", -10.0).set ("ratio", 3).set ("makeup", 6.0);
        ASSERT_TRUE (runner.prepare (2, rate).wasOk());
        const auto input = signals::musicLike (rate, (int) rate, 2, 5);
        auto signal = input;
        const int switchAt = (int) (0.5 * rate);

        Signal first { { signal[0].begin(), signal[0].begin() + switchAt }, { signal[1].begin(), signal[1].begin() + switchAt } };
        Signal second { { signal[0].begin() + switchAt, signal[0].end() }, { signal[1].begin() + switchAt, signal[1].end() } };
        ASSERT_TRUE (runner.run (first));
        if (c.parameter != nullptr)
            runner.set (c.parameter, c.value);
        else
            runner.bypass = true;
        ASSERT_TRUE (runner.run (second));

        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& in = input[(std::size_t) ch];
            const auto& out = second[(std::size_t) ch];
            int mismatches = 0;
            for (int i = c.rampSamples - 1; i < (int) out.size(); ++i)
                mismatches += out[(std::size_t) i] != in[(std::size_t) (switchAt + i - oversampledLatency)];
            EXPECT_EQ (mismatches, 0) << c.name << ", channel " << ch;
            double during = 0.0;
            for (int i = 0; i < c.rampSamples - 1; ++i)
                during = std::max (during, (double) std::fabs (out[(std::size_t) i] - in[(std::size_t) (switchAt + i - oversampledLatency)]));
            EXPECT_GT (during, 1e-3) << c.name << " should fade, not switch";
        }
    }
}

// A new preparation forgets everything the engine heard before.
TEST (BusCompEngine, PreparationStartsOver)
{
    const double rate = 48000.0;
    ModuleRunner used ("c-buscomp"), fresh ("c-buscomp");
    for (auto* runner : { &used, &fresh })
        runner->set ("threshold", -10.0).set ("ratio", 4).set ("sidechain-hp", 100.0).set ("mix", 70.0);
    ASSERT_TRUE (used.prepare (2, rate).wasOk());
    auto loud = signals::musicLike (rate, (int) rate, 2, 2);
    for (auto& ch : loud)
        for (auto& x : ch)
            x *= 4.0f;
    ASSERT_TRUE (used.run (loud));

    ASSERT_TRUE (used.prepare (2, rate).wasOk());
    ASSERT_TRUE (fresh.prepare (2, rate).wasOk());
    auto a = signals::musicLike (rate, (int) rate / 2, 2, 3);
    auto b = a;
    ASSERT_TRUE (used.run (a));
    ASSERT_TRUE (fresh.run (b));
    EXPECT_EQ (a, b);
}

// The engine works through a block a stretch at a time; where the stretches
// end must not show in the output, for the signal or for a key that moves.
TEST (BusCompEngine, BlockSizeDoesNotChangeTheOutput)
{
    struct Case
    {
        double rate;
        int channels;
        bool keyed;
    };
    for (const auto& c : { Case { 48000.0, 2, false }, Case { 48000.0, 1, true }, Case { 96000.0, 2, true },
                           Case { 44100.0, 1, false } })
    {
        const int length = (int) (0.25 * c.rate);
        auto input = signals::musicLike (c.rate, length, 2, 5);
        for (auto& ch : input)
            for (auto& x : ch)
                x *= 3.0f;
        const auto key = signals::musicLike (c.rate, length, 2, 6);
        input.resize ((std::size_t) c.channels);

        // The input in blocks of the given size through processBlock (pointers,
        // keyPointers, n), which sets the key when keyed and processes.
        const auto inBlocks = [&] (int block, const auto& processBlock) {
            auto signal = input;
            std::vector<float*> pointers ((std::size_t) c.channels);
            for (int start = 0; start < length; start += block)
            {
                const float* keyPointers[] = { key[0].data() + start, key[1].data() + start };
                for (int ch = 0; ch < c.channels; ++ch)
                    pointers[(std::size_t) ch] = signal[(std::size_t) ch].data() + start;
                processBlock (pointers.data(), keyPointers, std::min (block, length - start));
            }
            return signal;
        };
        const auto render = [&] (int block) {
            ModuleRunner runner ("c-buscomp");
            runner.set ("threshold", -10.0).set ("ratio", 3).set ("attack", 1);
            EXPECT_TRUE (runner.prepare (c.channels, c.rate).wasOk());
            return inBlocks (block, [&] (float* const* pointers, const float* const* keyPointers, int n) {
                if (c.keyed)
                    runner.engine->setExternalKey (keyPointers, 2, true);
                EXPECT_TRUE (runner.engine->process (pointers, c.channels, n, runner.values.data(),
                                                     runner.values.size(), false));
            });
        };
        // The engine itself also takes blocks longer than the adapter's.
        const auto renderDirect = [&] (int block) {
            buscomp::Engine engine;
            EXPECT_TRUE (engine.prepare (c.channels, true, c.rate));
            buscomp::Settings settings;
            settings.threshold = -10.0f;
            settings.ratio = 3;
            settings.attack = 1;
            EXPECT_TRUE (engine.setSettings (settings, true));
            return inBlocks (block, [&] (float* const* pointers, const float* const* keyPointers, int n) {
                engine.setExternalKey (c.keyed ? keyPointers : nullptr, c.keyed ? 2 : 0);
                EXPECT_TRUE (engine.process (pointers, c.channels, n));
            });
        };
        SCOPED_TRACE (::testing::Message() << c.rate << " Hz, " << c.channels << " channels, keyed " << c.keyed);
        const auto whole = render (64);
        EXPECT_EQ (whole, render (5));
        EXPECT_NE (whole, input); // the compressor acted
        EXPECT_EQ (renderDirect (1000), renderDirect (7));
    }
}

// Direct use of the engine: what the adapter relies on.
TEST (BusCompEngine, RefusesBeforePreparationAndOutOfRangeSettings)
{
    buscomp::Engine engine;
    EXPECT_FALSE (engine.setSettings (buscomp::Settings {}, true)) << "not prepared";
    std::vector<float> buffer (16, 0.5f);
    float* channels[] = { buffer.data() };
    EXPECT_FALSE (engine.process (channels, 1, 16));

    ASSERT_TRUE (engine.prepare (1, true, 48000.0));
    EXPECT_TRUE (engine.isOversampled());
    const auto with = [] (auto change) {
        buscomp::Settings s;
        change (s);
        return s;
    };
    const buscomp::Settings refused[] = {
        with ([] (auto& s) { s.threshold = 20.001f; }),    with ([] (auto& s) { s.threshold = NAN; }),
        with ([] (auto& s) { s.makeup = -5.01f; }),        with ([] (auto& s) { s.attack = 7; }),
        with ([] (auto& s) { s.release = -1; }),           with ([] (auto& s) { s.ratio = 7; }),
        with ([] (auto& s) { s.sidechainHp = 19.9f; }),    with ([] (auto& s) { s.sidechainHp = INFINITY; }),
        with ([] (auto& s) { s.mix = 1.0001f; }),
    };
    for (const auto& s : refused)
        EXPECT_FALSE (engine.setSettings (s, false));
    EXPECT_TRUE (engine.setSettings (with ([] (auto& s) { s.threshold = -20.0f; s.sidechainHp = 185.0f; }), false));

    float* none[] = { nullptr };
    EXPECT_FALSE (engine.process (none, 1, 16));
    EXPECT_FALSE (engine.process (channels, 2, 16));
    EXPECT_FALSE (engine.process (channels, 1, -1));
    EXPECT_TRUE (engine.process (channels, 1, 0));
    EXPECT_FALSE (engine.prepare (3, true, 48000.0));
    EXPECT_FALSE (engine.prepare (1, true, 32000.0));
    EXPECT_TRUE (engine.isOversampled()) << "a refused preparation keeps the previous one";
}

} // namespace
