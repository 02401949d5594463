#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Core/CGlimra/GlimraParameters.h"
#include "engine/rack/Rack.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/CGlimra/GlimraReference.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::glimra;
using orvik::testing::ModuleRunner;

namespace
{

using Signal = std::vector<std::vector<float>>;

Engine& engineOf (ModuleRunner& runner)
{
    return dynamic_cast<GlimraAdapter&> (*runner.engine).engine;
}

juce::var command (ModuleEngine& engine, const char* op)
{
    auto* message = new juce::DynamicObject();
    message->setProperty ("op", op);
    return engine.handleCommand (juce::var (message), nullptr, 0);
}

std::vector<double> traceOf (ModuleEngine& engine)
{
    std::vector<double> values;
    const auto answer = command (engine, "display");
    if (const auto* trace = answer["trace"].getArray())
        for (const auto& v : *trace)
            values.push_back ((double) v);
    return values;
}

Signal constant (int channels, int length, float value)
{
    return Signal ((std::size_t) channels, std::vector<float> ((std::size_t) length, value));
}

Signal noise (int channels, int length, std::uint64_t seed, double amplitude = 0.5)
{
    Signal s;
    for (int ch = 0; ch < channels; ++ch)
        s.push_back (orvik::testing::whiteNoise (length, amplitude, seed + (std::uint64_t) ch));
    return s;
}

float largestDifference (const Signal& a, const Signal& b)
{
    float largest = 0.0f;
    for (std::size_t ch = 0; ch < a.size(); ++ch)
        for (std::size_t i = 0; i < a[ch].size(); ++i)
            largest = std::max (largest, std::fabs (a[ch][i] - b[ch][i]));
    return largest;
}

TEST (GlimraEngine, PrepareRefusesAndSetsTheTraceTiming)
{
    Engine engine;
    EXPECT_FALSE (engine.setSettings (Settings {}, true)); // before preparation
    float sample = 0.0f;
    float* channel[] = { &sample };
    EXPECT_FALSE (engine.process (channel, 1, 1));
    for (const auto& [channels, rate] : { std::pair { 0, 48000.0 }, { 3, 48000.0 }, { 2, 44099.0 }, { 2, 192001.0 },
                                          { 2, std::numeric_limits<double>::quiet_NaN() } })
        EXPECT_FALSE (engine.prepare (channels, true, rate)) << channels << " " << rate;

    // round (10 fs / 1280) samples per entry: 375 at 48 kHz (78.125 ms per
    // point of ten entries).
    for (const auto& [rate, perEntry] : { std::pair { 48000.0, 375 }, { 44100.0, 345 }, { 96000.0, 750 }, { 192000.0, 1500 } })
    {
        ASSERT_TRUE (engine.prepare (2, false, rate));
        EXPECT_EQ (engine.getSamplesPerTraceEntry(), perEntry) << rate;
    }

    // Wrong channel count, null pointers, negative length.
    ASSERT_TRUE (engine.prepare (2, false, 48000.0));
    float left = 0.0f, right = 0.0f;
    float* both[] = { &left, &right };
    float* missing[] = { &left, nullptr };
    EXPECT_FALSE (engine.process (both, 1, 1));
    EXPECT_FALSE (engine.process (missing, 2, 1));
    EXPECT_FALSE (engine.process (nullptr, 2, 1));
    EXPECT_FALSE (engine.process (both, 2, -1));
    EXPECT_TRUE (engine.process (both, 2, 0));

    // Refused settings leave those in force.
    Settings bad;
    bad.mix = 1.5f;
    EXPECT_FALSE (engine.setSettings (bad, false));
    EXPECT_EQ (engine.getSettings().mix, 0.25f);
}

TEST (GlimraEngine, AdapterSlots)
{
    ModuleRunner runner ("c-glimra");
    EXPECT_TRUE (runner.engine->hasKeyDetector());
    auto& engine = engineOf (runner);

    // The display before preparation, and right after it, is 128 zeros.
    EXPECT_EQ (traceOf (*runner.engine), std::vector<double> (128, 0.0));
    ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
    EXPECT_EQ (traceOf (*runner.engine), std::vector<double> (128, 0.0));
    EXPECT_TRUE (command (*runner.engine, "query").isVoid());
    EXPECT_EQ (runner.engine->getLatencySamples(), 0);
    EXPECT_NEAR (runner.engine->getTailSeconds(), 5.6228, 1e-3);

    // The failure text, for a wrong count and for a value out of range.
    std::vector<float> shortList (27, 0.0f);
    EXPECT_EQ (runner.engine->prepare (64, 2, shortList.data(), shortList.size(), 48000.0, false).getErrorMessage(),
               "Invalid C-Glimra configuration");
    EXPECT_EQ (runner.engine->prepare (64, 3, runner.values.data(), runner.values.size(), 48000.0, false).getErrorMessage(),
               "Invalid C-Glimra configuration");

    // Freeze makes the tail infinite.
    runner.set ("freeze", 1);
    ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
    EXPECT_TRUE (std::isinf (runner.engine->getTailSeconds()));

    // Tempo: force is not used; synced times move with it.
    runner.set ("freeze", 0).set ("sync", 1).set ("sync-target", 2).set ("end-division", 15);
    ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
    runner.engine->setTempo (true, 120.0);
    EXPECT_EQ (engine.getTempo(), 120.0);
    // "1 bar" at 120 BPM: 2000 ms end, D = 2 s.
    EXPECT_NEAR (engine.getTailSeconds(), 2.0 * (0.91 * 2.0 + 0.22) * 1.07 + 0.033541 + 0.25, 1e-4);
    runner.engine->setTempo (false, 5000.0);
    EXPECT_EQ (engine.getTempo(), 140.0);

    // Meters: the input and output peaks of the last block.
    auto block = constant (2, 64, 0.5f);
    block[1][10] = -0.75f;
    ASSERT_TRUE (runner.run (block));
    const auto meters = runner.engine->getMeters();
    EXPECT_EQ (meters[MeterSnapshot::inputPeak], 0.75f);
    EXPECT_GT (meters[MeterSnapshot::outputPeak], 0.0f);
}

// The gate follows the key envelope; -79.9 dB and below is off.
TEST (GlimraEngine, GateOpensAndCloses)
{
    struct Case
    {
        float threshold, input;
        bool open;
    };
    const Case cases[] = {
        { -80.0f, 0.0f, true },   // the default never closes
        { -79.9f, 0.0f, true },   // nor does -79.9
        { -79.0f, 0.0f, false },  // silence closes a threshold above it
        { -40.0f, 0.0f, false },
        { -40.0f, 0.1f, true },   // an envelope of 0.1 is -20 dB
        { -10.0f, 0.1f, false },
    };
    for (const auto& c : cases)
    {
        ModuleRunner runner ("c-glimra");
        runner.set ("gate-threshold", c.threshold).set ("gate-release", 10.0);
        ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
        auto signal = constant (2, 24000, c.input);
        ASSERT_TRUE (runner.run (signal));
        // Settled: the open and release times are 2 and 10 ms.
        EXPECT_NEAR (engineOf (runner).getGateGain(), c.open ? 1.0 : 0.0, 1e-6) << c.threshold << " " << c.input;
    }
}

// The ducker gain after each millisecond of a constant input level.
std::vector<double> duckerCurve (ModuleRunner& runner, float level, int milliseconds)
{
    std::vector<double> gains;
    for (int ms = 0; ms < milliseconds; ++ms)
    {
        auto block = constant (2, 48, level);
        EXPECT_TRUE (runner.run (block, 48));
        gains.push_back (engineOf (runner).getDuckerGain());
    }
    return gains;
}

// The time constant of an exponential approach to `target`, from two points
// of the curve (ms after the start).
double timeConstantMs (const std::vector<double>& curve, double target, int t1, int t2)
{
    return (t2 - t1) / std::log ((curve[(std::size_t) t1 - 1] - target) / (curve[(std::size_t) t2 - 1] - target));
}

// Ducker 100 % with a key envelope of 0.5 (|L| + |R| halved) settles at
// 1 / (0.5 x 8 + 1) = 0.2, with the mode's attack and release times.
TEST (GlimraEngine, DuckerSettlesAtTheRightDepthAndSpeed)
{
    struct Case
    {
        int mode;
        double attackMs, releaseMs;
        int attackFrom, attackTo, releaseFrom, releaseTo; // where the key envelope has settled
    };
    const Case cases[] = { { 0, 5.0, 150.0, 10, 25, 450, 750 }, { 1, 30.0, 400.0, 30, 90, 600, 1200 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.mode);
        ModuleRunner runner ("c-glimra");
        runner.set ("ducker", 100.0).set ("ducker-mode", c.mode);
        ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
        auto& engine = engineOf (runner);
        EXPECT_EQ (engine.getDuckerGain(), 1.0);
        const auto attack = duckerCurve (runner, 0.5f, 2000);
        EXPECT_NEAR (engine.getKeyEnvelope(), 0.5, 1e-9);
        EXPECT_NEAR (engine.getDuckerGain(), 0.2, 1e-6);
        // Within 1 %: the 2 ms key envelope still moves the target a little
        // at the first point.
        EXPECT_NEAR (timeConstantMs (attack, 0.2, c.attackFrom, c.attackTo), c.attackMs, c.attackMs * 0.01);
        const auto release = duckerCurve (runner, 0.0f, 2000);
        // Within 2 %: at the first point the 50 ms key release still holds
        // the target up to 0.05 % below 1.
        EXPECT_NEAR (timeConstantMs (release, 1.0, c.releaseFrom, c.releaseTo), c.releaseMs, c.releaseMs * 0.02);
    }
}

// The key of a prepared rack: a module set to follow the external key
// ducks under it, while its own quiet input would hardly move the ducker.
TEST (GlimraEngine, FollowsTheRacksExternalKey)
{
    Rack builder;
    juce::String uuid;
    ASSERT_TRUE (builder.addModule ("c-glimra", &uuid).wasOk());
    const auto& d = registry::getParameterDescriptors ("c-glimra");
    const auto normal = [&] (const char* id, double real) {
        return d[(std::size_t) registry::findParameterIndex ("c-glimra", id)].toNormalised (real);
    };
    ASSERT_TRUE (builder.setModuleParameter (uuid, "ducker", normal ("ducker", 100.0)).wasOk());
    ASSERT_TRUE (builder.setModuleParameter (uuid, "mix", normal ("mix", 100.0)).wasOk());
    const auto document = builder.writeState();

    const auto render = [&] (bool external, const float* keyLevel) {
        auto edited = std::make_unique<juce::XmlElement> (*document);
        // An external key is part of the signal graph: a schema 2 document.
        edited->setAttribute ("schemaVersion", "2");
        if (external)
            for (auto* modules : edited->getChildWithTagNameIterator ("Modules"))
                for (auto* module : modules->getChildWithTagNameIterator ("Module"))
                    module->setAttribute ("key", "external");
        Rack rack;
        const auto read = rack.readState (*edited);
        EXPECT_TRUE (read.wasOk()) << read.getErrorMessage();
        EXPECT_TRUE (rack.prepare (2, 48000.0).wasOk());
        const auto input = noise (2, 48000, 9, 0.05);
        std::vector<float> key (64, keyLevel != nullptr ? *keyLevel : 0.0f);
        const float* keys[] = { key.data() };
        double energy = 0.0;
        std::vector<float> left (64), right (64);
        for (int start = 0; start < 48000; start += 64)
        {
            std::copy_n (input[0].begin() + start, 64, left.begin());
            std::copy_n (input[1].begin() + start, 64, right.begin());
            float* channels[] = { left.data(), right.data() };
            EXPECT_TRUE (rack.process (channels, 2, 64, keyLevel != nullptr ? keys : nullptr, keyLevel != nullptr ? 1 : 0));
            if (start >= 24000)
                for (int i = 0; i < 64; ++i)
                    energy += (double) left[(std::size_t) i] * left[(std::size_t) i] + (double) right[(std::size_t) i] * right[(std::size_t) i];
        }
        return energy;
    };
    const float loud = 0.5f;
    const double own = render (false, &loud);    // a key given but not followed
    const double keyed = render (true, &loud);   // followed: envelope 0.5, gain 0.2
    const double silent = render (true, nullptr); // followed, but none came: the rack's key is silence
    // Same input, same wet: a steady gain of 0.2 is 0.04 of the undisturbed
    // energy (1 %: the measurement starts 0.5 s in, long settled).
    EXPECT_NEAR (keyed / silent, 0.04, 0.0004);
    // Its own quiet input (envelope about 0.04) ducks it by about 2.3 dB.
    EXPECT_GT (own, silent * 0.5);
    EXPECT_LT (own, silent * 0.7);
}

// Reverse plays the wet signal backwards through two sin^2 windows half a
// period apart: the output with it on is that formula applied to the output
// with it off (mix 100 %, ducker and gate off, so nothing follows it).
TEST (GlimraEngine, ReverseReadsTheWetSignalBackwards)
{
    for (const double end : { 500.0, 1500.0 })
    {
        SCOPED_TRACE (end);
        const auto render = [end] (bool reverse) {
            ModuleRunner runner ("c-glimra");
            runner.set ("mix", 100.0).set ("ducker", 0.0).set ("end", end).set ("reverse", reverse ? 1 : 0);
            EXPECT_TRUE (runner.prepare (2, 48000.0).wasOk());
            auto signal = constant (2, 144000, 0.0f);
            for (int i = 0; i < 480; ++i)
                signal[0][(std::size_t) i] = signal[1][(std::size_t) i] = (i % 40 < 20) ? 0.5f : -0.5f;
            EXPECT_TRUE (runner.run (signal, 512));
            return signal;
        };
        const auto plain = render (false);
        const auto reversed = render (true);
        const double window = end * 48.0;
        const int size = 96004;
        double largest = 0.0, level = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < 144000; ++n)
            {
                const auto tap = [&] (double distance) {
                    distance = std::min (distance, (double) (size - 2));
                    const int whole = (int) distance;
                    const double f = distance - whole;
                    const auto at = [&] (int back) { return n - back >= 0 ? (double) plain[(std::size_t) ch][(std::size_t) (n - back)] : 0.0; };
                    return (1.0 - f) * at (whole) + f * at (whole + 1);
                };
                const double phase = std::fmod ((double) n, window) / window;
                const double phase2 = std::fmod (phase + 0.5, 1.0);
                const double expected = std::pow (std::sin (M_PI * phase), 2) * tap (2 * phase * window)
                                        + std::pow (std::sin (M_PI * phase2), 2) * tap (2 * phase2 * window);
                largest = std::max (largest, std::fabs (expected - reversed[(std::size_t) ch][(std::size_t) n]));
                level = std::max (level, std::fabs (expected));
            }
        EXPECT_GT (level, 0.01);
        // Float buffers and float output: a few float steps of the level.
        EXPECT_LT (largest, level * 1e-6);
    }
}

// The second network runs only at Pristine or while its blend fades out,
// fading in from silence over 30 ms and out over 30 ms.
TEST (GlimraEngine, SecondNetworkRunsOnlyWhenHeard)
{
    ModuleRunner runner ("c-glimra");
    runner.set ("mix", 100.0);
    ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
    auto& engine = engineOf (runner);
    auto signal = noise (2, 4800, 4);
    ASSERT_TRUE (runner.run (signal));
    EXPECT_EQ (engine.getSecondNetworkSamples(), 0u);

    runner.set ("resolution", 3);
    std::vector<float> blends;
    for (int b = 0; b < 40; ++b)
    {
        auto block = noise (2, 64, 10 + (std::uint64_t) b);
        ASSERT_TRUE (runner.run (block));
        blends.push_back (engine.getSecondNetworkBlend());
    }
    // 1440 samples of ramp: 64 / 1440 per block, landing on 1.
    EXPECT_NEAR (blends[0], 64.0f / 1440.0f, 1e-5f);
    EXPECT_NEAR (blends[10], 704.0f / 1440.0f, 1e-5f);
    EXPECT_EQ (blends[30], 1.0f);
    EXPECT_EQ (engine.getSecondNetworkSamples(), 40u * 64u);

    runner.set ("resolution", 2);
    const auto before = engine.getSecondNetworkSamples();
    auto rest = noise (2, 9600, 50);
    ASSERT_TRUE (runner.run (rest));
    // The blend is above 0 for the first 1439 of the 1440 ramp samples.
    EXPECT_EQ (engine.getSecondNetworkSamples() - before, 1439u);
    EXPECT_EQ (engine.getSecondNetworkBlend(), 0.0f);

    // It kept the tail it held when it stopped; entering Pristine again
    // starts it from silence, so after a silent block its lines are empty.
    const auto ringing = [&engine] {
        double sum = 0.0;
        for (int line = 0; line < FeedbackDelayNetwork::lineCount; ++line)
            sum += std::fabs (engine.getNetwork (1).readLineTap (line, 0.5, 0.0));
        return sum;
    };
    EXPECT_GT (ringing(), 0.0);
    runner.set ("resolution", 3);
    auto quiet = constant (2, 64, 0.0f);
    ASSERT_TRUE (runner.run (quiet));
    EXPECT_EQ (ringing(), 0.0);
}

// Settings applied with the first sample, and changed again once the wet
// signal rings, so that the ramps, the section glides and the network
// fades all run; a change of the block size must not show in the output.
// The end time is short so that the reverse taps read what the render
// wrote.
TEST (GlimraEngine, BlockSizeDoesNotShow)
{
    constexpr int half = 12800; // a multiple of 64, where both renders change settings
    const auto render = [] (const std::vector<int>& sizes) {
        ModuleRunner runner ("c-glimra");
        EXPECT_TRUE (runner.prepare (2, 48000.0).wasOk());
        runner.set ("shimmer", 1).set ("tone", 80.0).set ("transients", 50.0).set ("resolution", 3)
            .set ("gate-threshold", -50.0).set ("smoothing", 60.0).set ("size", 70.0).set ("mix", 60.0).set ("end", 200.0);
        auto signal = orvik::testing::musicLike (48000.0, 2 * half, 2, 3);
        std::vector<float*> p (2);
        for (int segment = 0; segment < 2; ++segment)
        {
            if (segment == 1)
                runner.set ("reverse", 1).set ("tone", 30.0).set ("width", 40.0).set ("resolution", 0).set ("sparkle", 90.0)
                    .set ("mix", 90.0);
            std::size_t k = 0;
            for (int start = segment * half; start < (segment + 1) * half;)
            {
                const int n = std::min (sizes[k++ % sizes.size()], (segment + 1) * half - start);
                p[0] = signal[0].data() + start;
                p[1] = signal[1].data() + start;
                EXPECT_TRUE (runner.engine->process (p.data(), 2, n, runner.values.data(), runner.values.size(), false));
                start += n;
            }
        }
        return signal;
    };
    const auto reference = render ({ 64 });
    EXPECT_EQ (largestDifference (reference, render ({ 1, 7, 113, 500, 64, 2048 })), 0.0f);
    EXPECT_EQ (largestDifference (reference, render ({ 4096 })), 0.0f);
}

// The block kernel against the plain per-sample form, for settings that
// reach every stage, stereo and mono.
TEST (GlimraEngine, MatchesThePerSampleForm)
{
    struct Case
    {
        const char* what;
        int channels;
        void (*change) (Settings&);
    };
    const Case cases[] = {
        { "defaults", 2, [] (Settings&) {} },
        { "mono", 1, [] (Settings&) {} },
        { "pristine, shimmer, reverse", 2,
          [] (Settings& s) {
              s.resolution = pristine;
              s.shimmer = true;
              s.reverse = true;
              s.endMs = 150.0f; // windows of 7200 samples: the taps read what the render wrote
              s.mix = 0.8f;
          } },
        { "eco, tilt, transients, gate", 2,
          [] (Settings& s) {
              s.resolution = eco;
              s.tone = 0.9f;
              s.transients = -0.7f;
              s.gateThresholdDb = -30.0f;
              s.smoothing = 1.0f;
              s.sparkle = 1.0f;
              s.width = 1.7f;
              s.sidesFilter = 0.9f;
          } },
        { "basic, ducker fast, lowering transients", 2,
          [] (Settings& s) {
              s.resolution = basic;
              s.ducker = 1.0f;
              s.duckerGentle = false;
              s.transients = 0.6f;
              s.tone = 0.1f;
              s.mix = 1.0f;
          } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        Settings s;
        c.change (s);
        Engine engine;
        ASSERT_TRUE (engine.prepare (c.channels, false, 48000.0));
        ASSERT_TRUE (engine.setSettings (s, true));
        auto input = orvik::testing::musicLike (48000.0, 19200, c.channels, 8);
        for (auto& ch : input)
            for (std::size_t i = 9600; i < ch.size(); ++i)
                ch[i] *= 0.01f; // a quiet second half, for the gate and the ducker to move
        auto expected = input, actual = input;
        glimra::testing::ReferenceGlimra reference (s, c.channels, 48000.0);
        reference.process (expected);
        std::vector<float*> p ((std::size_t) c.channels);
        for (int start = 0; start < 19200; start += 256)
        {
            for (int ch = 0; ch < c.channels; ++ch)
                p[(std::size_t) ch] = actual[(std::size_t) ch].data() + start;
            ASSERT_TRUE (engine.process (p.data(), c.channels, 256));
        }
        float level = 0.0f;
        for (const auto& ch : expected)
            for (const float x : ch)
                level = std::max (level, std::fabs (x));
        // Measured bit for bit equal here. The kernel's tilt and transient
        // gains use the fast exponential and logarithm (a few double ulps
        // from the powers written here) and the gate compares levels rather
        // than decibels, so a float step or so of the level is allowed.
        EXPECT_LE (largestDifference (expected, actual), level * 1e-6f);
    }
}

// A non-finite sample in the output clears the networks and sections and
// comes out as 0; the engine plays on.
TEST (GlimraEngine, BadInputStaysFinite)
{
    ModuleRunner runner ("c-glimra");
    runner.set ("mix", 100.0).set ("freeze", 1);
    ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
    auto signal = noise (2, 9600, 2, 1.0);
    signal[0][100] = std::numeric_limits<float>::quiet_NaN();
    signal[1][200] = std::numeric_limits<float>::infinity();
    signal[0][300] = 1e30f;
    ASSERT_TRUE (runner.run (signal));
    for (const auto& ch : signal)
        for (const float x : ch)
            ASSERT_TRUE (std::isfinite (x) && std::fabs (x) < 100.0f);
}

// The display: 128 points of ten entries, oldest first, with the wet level.
TEST (GlimraEngine, DisplayTracesTheWetLevel)
{
    ModuleRunner runner ("c-glimra");
    runner.set ("mix", 100.0).set ("ducker", 0.0);
    ASSERT_TRUE (runner.prepare (2, 48000.0).wasOk());
    // 3750 samples make ten entries: one point.
    auto signal = noise (2, 3750 * 3, 5);
    ASSERT_TRUE (runner.run (signal));
    const auto trace = traceOf (*runner.engine);
    ASSERT_EQ (trace.size(), 128u);
    for (int k = 0; k < 125; ++k)
        EXPECT_EQ (trace[(std::size_t) k], 0.0) << k;
    float peak[3] = {};
    for (int k = 0; k < 3; ++k)
        for (int i = k * 3750; i < (k + 1) * 3750; ++i)
            peak[k] = std::max ({ peak[k], std::fabs (signal[0][(std::size_t) i]), std::fabs (signal[1][(std::size_t) i]) });
    // Mix 100 %: the output is the wet signal.
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR (trace[(std::size_t) (125 + k)], peak[k], peak[k] * 1e-6) << k; // x + (wet - x) x 1 rounds
    EXPECT_TRUE (command (*runner.engine, "unknown").isVoid());
}

} // namespace
