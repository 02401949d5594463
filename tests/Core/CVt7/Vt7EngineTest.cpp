/*
 * Runs the "c-vt-7" compressor as the rack does, from the factory through the adapter, and checks
 * its latency, sound, meters and refusals. A Valve holds the engine with its normalised values,
 * and passes those values to prepare once and to process with each chunk. Audio is replaced in
 * place, so tests keep a copy of the input or run a second engine on the same signal. Meters
 * describe the latest chunk, while the display reply gathers maxima until it is read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Core/CVt7/Vt7Engine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/Signals.h"

namespace
{

using Adapter = orvik::CoreAdapter<orvik::vt7::Engine, orvik::vt7::Settings>;
using Values = std::vector<std::pair<std::string, float>>;
using Signal = std::vector<std::vector<float>>;

// Normalised values of the settings used below.
float knob (float percent) { return percent / 100.0f; }
// Index 0 to 3 asks for 1x, 2x, 4x or 8x, so 2x is sent as 1/3.
float factor (int index) { return (float) index / 3.0f; }
// Index 0 gives each side its own detector, 1 links them, and 2 links them behind a high-pass
// filter.
float link (int index) { return (float) index / 2.0f; }
// The trim range is -24 to +12 dB: +6 dB becomes 30/36, and 0 dB becomes 2/3, which a float cannot
// hold exactly.
float trim (float db) { return (db + 24.0f) / 36.0f; }

// One "c-vt-7" engine from the factory, prepared with some values over
// the defaults, run in the rack's 64-sample chunks.
struct Valve
{
    // Overrides go in before prepare, so the engine starts at these values instead of gliding to
    // them. A refusal is kept in prepared, not raised here.
    explicit Valve (const Values& overrides = {}, double rate = 48000.0, int channels = 2, bool bypass = false)
        : numChannels (channels), bypassed (bypass)
    {
        values = orvik::registry::getDefaultParameterValues ("c-vt-7");
        set (overrides);
        engine = orvik::registry::createModuleEngine ("c-vt-7", nullptr);
        prepared = engine->prepare (64, channels, values.data(), values.size(), rate, bypass).wasOk();
    }

    // Changes the list alone; the engine sees it at the next process or prepare. Each id must
    // exist, because the index found is used unchecked.
    void set (const Values& overrides)
    {
        for (const auto& [id, v] : overrides)
            values[(std::size_t) orvik::registry::findParameterIndex ("c-vt-7", id)] = v;
    }

    // Overwrites the signal with the output, and each channel must be as long as the first. A
    // length that is not a multiple of 64 ends in a shorter chunk. On a refusal it stops, leaving
    // the chunks before it already processed.
    bool run (Signal& signal)
    {
        std::vector<float*> pointers ((std::size_t) numChannels);
        for (std::size_t start = 0; start < signal[0].size(); start += 64)
        {
            const int n = (int) std::min<std::size_t> (64, signal[0].size() - start);
            for (int ch = 0; ch < numChannels; ++ch)
                pointers[(std::size_t) ch] = signal[(std::size_t) ch].data() + start;
            if (! engine->process (pointers.data(), numChannels, n, values.data(), values.size(), bypassed))
                return false;
            // Replaced for each chunk, so after a run this describes the last 64 samples or fewer.
            lastMeters = engine->getMeters();
        }
        return true;
    }

    // Returns four left/right pairs: gain reduction in 0 and 1, RMS in 2 and 3, input peak in 4
    // and 5, output peak in 6 and 7. Reading clears them, so a test that needs several values must
    // keep the one reply. Without a "heads" array the result is empty.
    std::vector<float> display()
    {
        auto* message = new juce::DynamicObject();
        message->setProperty ("op", "display");
        const auto reply = engine->handleCommand (juce::var (message), nullptr, 0);
        std::vector<float> heads;
        if (const auto* array = reply["heads"].getArray())
            for (const auto& v : *array)
                heads.push_back ((float) (double) v);
        return heads;
    }

    // The cast is unchecked and relies on the factory building exactly this adapter type for
    // "c-vt-7".
    orvik::vt7::Engine& core() { return static_cast<Adapter&> (*engine).engine; }

    int numChannels;
    bool bypassed;
    std::vector<float> values;
    std::unique_ptr<orvik::ModuleEngine> engine;
    bool prepared = false;
    orvik::MeterSnapshot lastMeters;
};

Signal silence (int channels, int length) { return Signal ((std::size_t) channels, std::vector<float> ((std::size_t) length, 0.0f)); }

Signal sines (double frequency, double rate, int length, double leftAmplitude, double rightAmplitude)
{
    return { orvik::testing::sine (frequency, rate, length, leftAmplitude), orvik::testing::sine (frequency, rate, length, rightAmplitude) };
}

// With an impulse at sample 0 this index is the measured delay. The first of several equal
// magnitudes wins.
int peakIndex (const std::vector<float>& x)
{
    return (int) (std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); })
                  - x.begin());
}

TEST (Vt7Engine, LatencyFollowsTheRequestedFactorAtEveryRate)
{
    struct RateCase
    {
        double rate;
        int effective[4];
    };
    // 8x runs as 4x from 88.2 kHz, 4x and 8x run as 2x from 176.4 kHz.
    const RateCase rates[] = {
        { 44100.0, { 0, 1, 2, 3 } },  { 48000.0, { 0, 1, 2, 3 } },  { 88200.0, { 0, 1, 2, 2 } },
        { 96000.0, { 0, 1, 2, 2 } },  { 176400.0, { 0, 1, 1, 1 } }, { 192000.0, { 0, 1, 1, 1 } },
    };
    // Indexed by the requested factor, not the running one. At 192 kHz a request for 8x runs as
    // 2x, whose own delay is 49, yet 62 is reported and the extra 13 samples are added.
    const int latency[] = { 0, 49, 60, 62 };
    for (const auto& r : rates)
        for (int index = 0; index < 4; ++index)
        {
            // Threshold 0 keeps the valve stage from reducing, so the impulse
            // keeps its shape through it.
            Valve valve ({ { "oversampling", factor (index) }, { "threshold-l", 0.0f } }, r.rate);
            ASSERT_TRUE (valve.prepared);
            EXPECT_EQ (valve.engine->getLatencySamples(), latency[index]) << r.rate << " Hz, index " << index;
            EXPECT_EQ (valve.core().getEffectiveMode(), r.effective[index]) << r.rate << " Hz, index " << index;

            auto signal = silence (2, 512);
            signal[0][0] = signal[1][0] = 0.25f;
            ASSERT_TRUE (valve.run (signal));
            // The reported number must match the real delay, since a host would align other tracks
            // by it.
            EXPECT_EQ (peakIndex (signal[0]), latency[index]) << r.rate << " Hz, index " << index;
            EXPECT_EQ (peakIndex (signal[1]), latency[index]) << r.rate << " Hz, index " << index;
        }
}

TEST (Vt7Engine, AChangedFactorWaitsForTheNextPreparation)
{
    Valve valve ({ { "oversampling", factor (1) } });
    // The list now asks for 8x, but the engine was prepared for 2x and process must neither switch
    // filters nor change the latency it reported.
    valve.set ({ { "oversampling", factor (3) } });
    auto signal = orvik::testing::musicLike (48000.0, 1024, 2, 5);
    ASSERT_TRUE (valve.run (signal));
    EXPECT_EQ (valve.engine->getLatencySamples(), 49);
    EXPECT_EQ (valve.core().getEffectiveMode(), 1);
    ASSERT_TRUE (valve.engine->prepare (64, 2, valve.values.data(), valve.values.size(), 48000.0, false).wasOk());
    EXPECT_EQ (valve.engine->getLatencySamples(), 62);
}

TEST (Vt7Engine, PathsAroundTheValveAreTheDelayedInput)
{
    // With the valve out, at mix 0 and in bypass the output is the input
    // delayed by exactly the latency, trimmed or not as the path says.
    constexpr int d = 49;
    // The constant is ln(10) / 20, which turns decibels into a natural exponent. +6 dB gives about
    // 1.995 and -3 dB about 0.708, together 1.413 or +3 dB.
    const float gIn = std::exp (6.0f * 0.115129255f), gOut = std::exp (-3.0f * 0.115129255f);
    struct Case
    {
        const char* name;
        Values values;
        bool bypass;
        float gain;
    };
    // None of the cases sets the oversampling, so the delay of 49 samples relies on 2x being its
    // default. The trims still count with the valve out or at mix 0, but bypass skips them.
    const Case cases[] = {
        { "in off", { { "in", 0.0f }, { "input-trim", trim (6.0f) }, { "output-trim", trim (-3.0f) } }, false, gIn * gOut },
        { "mix 0", { { "mix", 0.0f }, { "input-trim", trim (6.0f) }, { "output-trim", trim (-3.0f) } }, false, gIn * gOut },
        { "bypass", { { "input-trim", trim (6.0f) }, { "output-trim", trim (-3.0f) } }, true, 1.0f },
    };
    for (const auto& c : cases)
    {
        Valve valve (c.values, 48000.0, 2, c.bypass);
        const auto input = orvik::testing::musicLike (48000.0, 2048, 2, 7);
        auto signal = input;
        ASSERT_TRUE (valve.run (signal));
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 2048; ++i)
            {
                // The delay line starts empty, so the first 49 outputs are zero.
                const float expected = i < d ? 0.0f : input[(std::size_t) ch][(std::size_t) (i - d)] * c.gain;
                ASSERT_NEAR (signal[(std::size_t) ch][(std::size_t) i], expected, 1e-6f) << c.name << ", sample " << i;
            }
    }
}

TEST (Vt7Engine, InOffStillPassesTheOutputFilter)
{
    // The output low-pass at 1 kHz takes a 10 kHz tone down even with the
    // valve out.
    Valve open ({ { "in", 0.0f } });
    Valve filtered ({ { "in", 0.0f }, { "out-filter", 1.0f }, { "out-lp", 0.0f } });
    auto a = sines (10000.0, 48000.0, 4096, 0.5, 0.5), b = a;
    ASSERT_TRUE (open.run (a));
    ASSERT_TRUE (filtered.run (b));
    const auto peak = [] (const std::vector<float>& x) {
        float p = 0.0f;
        // The first 2048 samples are left out to let the filter settle.
        for (std::size_t i = 2048; i < x.size(); ++i)
            p = std::max (p, std::fabs (x[i]));
        return p;
    };
    EXPECT_NEAR (peak (a[0]), 0.5f, 0.01f);
    // A limit of 2 % asks for at least 34 dB of attenuation.
    EXPECT_LT (peak (b[0]), 0.5f * 0.02f);
}

TEST (Vt7Engine, CompressesALoudSignalAndNotAQuietOne)
{
    Valve loud, quiet;
    // One second gives the detectors time to settle before the last chunk is metered. At 1 kHz a
    // period is 48 samples, so each chunk of 64 contains a crest for the peak meters.
    auto a = sines (1000.0, 48000.0, 48000, 0.8, 0.8);
    auto b = sines (1000.0, 48000.0, 48000, 0.001, 0.001);
    ASSERT_TRUE (loud.run (a));
    ASSERT_TRUE (quiet.run (b));
    EXPECT_GT (loud.lastMeters[orvik::MeterSnapshot::gainReductionDb], 3.0f);
    EXPECT_LT (quiet.lastMeters[orvik::MeterSnapshot::gainReductionDb], 0.01f);
    EXPECT_NEAR (loud.lastMeters[orvik::MeterSnapshot::inputPeak], 0.8f, 0.001f);
    EXPECT_GT (loud.lastMeters[orvik::MeterSnapshot::outputPeak], 0.0f);
}

TEST (Vt7Engine, ThresholdKnobZeroRemovesAllReduction)
{
    Valve valve ({ { "threshold-l", 0.0f } });
    auto signal = sines (1000.0, 48000.0, 24000, 0.9, 0.9);
    ASSERT_TRUE (valve.run (signal));
    // Compared exactly: at knob zero the reduction must be absent, not just too small to hear.
    EXPECT_EQ (valve.lastMeters[orvik::MeterSnapshot::gainReductionDb], 0.0f);
    const auto heads = valve.display();
    ASSERT_EQ (heads.size(), 8u);
    EXPECT_EQ (heads[0], 0.0f);
    EXPECT_EQ (heads[1], 0.0f);
}

TEST (Vt7Engine, TheSoftestKneeCannotReduceBeyondItsCurve)
{
    // Knee 100 uses only the last curve entry, whose attenuation tends to
    // its a4 = 26.4894 dB.
    Valve valve ({ { "knee-l", 1.0f }, { "threshold-l", 1.0f }, { "input-trim", 1.0f } });
    // Full input trim adds 12 dB, so the amplitude of 4 reaches about 15.9. This drives the curve
    // far into its range while staying under the input limit of 64.
    auto signal = sines (200.0, 48000.0, 48000, 4.0, 4.0);
    ASSERT_TRUE (valve.run (signal));
    const auto heads = valve.display();
    // The lower bound proves that the valve was really working, as the upper one would also hold
    // with no reduction at all.
    EXPECT_GT (heads[0], 10.0f);
    EXPECT_LE (heads[0], 26.4894f);
}

TEST (Vt7Engine, DetectorLinkModes)
{
    // A signal in the right channel alone: separate detectors leave the left
    // side unreduced, linked ones reduce both alike.
    auto run = [] (int mode) {
        Valve valve ({ { "detector-link", link (mode) } });
        auto signal = sines (1000.0, 48000.0, 24000, 0.0, 0.8);
        EXPECT_TRUE (valve.run (signal));
        return valve.display();
    };
    const auto separate = run (0), linked = run (1);
    EXPECT_EQ (separate[0], 0.0f);
    EXPECT_GT (separate[1], 3.0f);
    EXPECT_GT (linked[0], 3.0f);
    // Linked sides share one detector value, so equality is exact even though the left input is
    // silent.
    EXPECT_EQ (linked[0], linked[1]);
}

TEST (Vt7Engine, LinkHpfHearsLessOfALowTone)
{
    auto reduction = [] (int mode) {
        Valve valve ({ { "detector-link", link (mode) } });
        // Two seconds hold 40 periods of the 20 Hz tone. The display keeps the largest reduction
        // of the run, so the two modes are compared at their maxima.
        auto signal = sines (20.0, 48000.0, 96000, 0.7, 0.7);
        EXPECT_TRUE (valve.run (signal));
        return valve.display()[0];
    };
    const float plain = reduction (1), highPassed = reduction (2);
    EXPECT_GT (plain, 3.0f);
    EXPECT_LT (highPassed, plain * 0.5f);
}

TEST (Vt7Engine, RightKnobsAreIgnoredWhenTheSidesFollowTheLeft)
{
    // Far from subtle positions, so that a right knob leaking into the sound would change the
    // output clearly.
    const Values right = { { "threshold-r", 1.0f }, { "attack-r", 0.0f }, { "release-r", 1.0f }, { "knee-r", 0.0f },
                           { "output-r", 1.0f } };
    // Either linked mode makes the right side follow, and so does the mono link while the
    // detectors stay separate.
    for (const Values& follow : { Values { { "detector-link", link (1) } }, Values { { "detector-link", link (2) } },
                                  Values { { "detector-link", link (0) }, { "mono-link", 1.0f } } })
    {
        Valve plain (follow), turned (follow);
        turned.set (right);
        // Preparing again puts the right-hand values in place from the first sample, so this
        // covers preparation as well as processing.
        ASSERT_TRUE (turned.engine->prepare (64, 2, turned.values.data(), turned.values.size(), 48000.0, false).wasOk());
        auto a = orvik::testing::musicLike (48000.0, 8192, 2, 9), b = a;
        ASSERT_TRUE (plain.run (a));
        ASSERT_TRUE (turned.run (b));
        EXPECT_EQ (a, b);
    }
    // With separate detectors they count.
    Valve plain ({ { "detector-link", 0.0f } }), turned ({ { "detector-link", 0.0f } });
    turned.set (right);
    auto a = orvik::testing::musicLike (48000.0, 8192, 2, 9), b = a;
    ASSERT_TRUE (plain.run (a));
    ASSERT_TRUE (turned.run (b));
    EXPECT_NE (a[1], b[1]);
    // The left side must stay identical, since the right knobs may not reach across when the
    // detectors are separate.
    EXPECT_EQ (a[0], b[0]);
}

TEST (Vt7Engine, DisplayHandsOverWhatWasProcessedSinceTheLastRead)
{
    Valve valve;
    auto signal = sines (1000.0, 48000.0, 9600, 0.5, 0.25);
    ASSERT_TRUE (valve.run (signal));
    const auto first = valve.display();
    ASSERT_EQ (first.size(), 8u);
    EXPECT_NEAR (first[4], 0.5f, 1e-3f); // input peaks
    EXPECT_NEAR (first[5], 0.25f, 1e-3f);
    EXPECT_GT (first[6], 0.1f); // output peaks
    // The left input is twice the right one, so a swapped pair would fail here.
    EXPECT_GT (first[2], first[3]); // RMS follows the louder left side
    EXPECT_GT (first[3], 0.05f);
    EXPECT_LT (first[2], first[6]);

    const auto second = valve.display();
    // The first read took the maxima and left zeros, and nothing was processed in between.
    EXPECT_EQ (second, std::vector<float> (8, 0.0f));

    auto more = sines (1000.0, 48000.0, 640, 0.1, 0.1);
    ASSERT_TRUE (valve.run (more));
    const auto third = valve.display();
    // The new peak is 0.1, not the earlier 0.5, so old maxima do not come back after a read.
    EXPECT_NEAR (third[4], 0.1f, 1e-3f);

    // Anything but "display" has no answer.
    auto* other = new juce::DynamicObject();
    other->setProperty ("op", "scope");
    EXPECT_TRUE (valve.engine->handleCommand (juce::var (other), nullptr, 0).isVoid());
    EXPECT_TRUE (valve.engine->handleCommand (juce::var(), nullptr, 0).isVoid());
}

TEST (Vt7Engine, DisplayReadsWhileProcessingLoseNothing)
{
    // The audio thread raises the maxima while the message side exchanges
    // them; every block's peak shows up in one reply or the next.
    Valve valve;
    auto signal = orvik::testing::musicLike (48000.0, 48000, 2, 13);
    float loudest = 0.0f;
    // Just the left channel is scanned, to match entry 4 of the reply.
    for (const auto x : signal[0])
        loudest = std::max (loudest, std::fabs (x));
    float seen = 0.0f;
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        valve.run (signal);
        done = true;
    });
    // The audio thread may finish after the last read in this loop, so its final maxima can still
    // be waiting when the loop ends.
    while (! done)
        if (const auto heads = valve.display(); ! heads.empty())
            seen = std::max (seen, heads[4]);
    audio.join();
    // Reads what was left over. It has to follow the join, when no further block can raise a
    // maximum.
    seen = std::max (seen, valve.display()[4]);
    // (The default input trim is 0 dB to within float rounding of its normalised value.)
    EXPECT_FLOAT_EQ (seen, loudest);
}

TEST (Vt7Engine, AMonoEngineShowsItsOneSideTwice)
{
    Valve valve ({}, 48000.0, 1);
    Signal signal { orvik::testing::sine (1000.0, 48000.0, 9600, 0.8) };
    ASSERT_TRUE (valve.run (signal));
    const auto heads = valve.display();
    ASSERT_EQ (heads.size(), 8u);
    for (int pair = 0; pair < 4; ++pair)
    {
        EXPECT_GT (heads[(std::size_t) (2 * pair)], 0.0f) << pair;
        // The single channel fills both places of each pair, so a reader of the eight values needs
        // no mono case.
        EXPECT_EQ (heads[(std::size_t) (2 * pair)], heads[(std::size_t) (2 * pair + 1)]) << pair;
    }
}

TEST (Vt7Engine, PreparationRefusals)
{
    struct Case
    {
        double rate;
        int channels;
        bool accepted;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The module runs from 22.05 kHz, below the rack's 44.1 kHz.
    const Case cases[] = { { 22050.0, 2, true },  { 32000.0, 1, true },  { 192000.0, 2, true }, { 22049.0, 2, false },
                           { 192001.0, 2, false }, { nan, 2, false },    { 48000.0, 0, false }, { 48000.0, 3, false } };
    for (const auto& c : cases)
    {
        const auto values = orvik::registry::getDefaultParameterValues ("c-vt-7");
        auto engine = orvik::registry::createModuleEngine ("c-vt-7", nullptr);
        const auto result = engine->prepare (64, c.channels, values.data(), values.size(), c.rate, false);
        EXPECT_EQ (result.wasOk(), c.accepted) << c.rate << " Hz, " << c.channels << " ch";
        if (! c.accepted)
        {
            EXPECT_EQ (result.getErrorMessage(), "Invalid C-Kelvane configuration");
        }
    }
}

TEST (Vt7Engine, BadInputIsProcessedAsItsSafeValue)
{
    struct Case
    {
        float bad, safe;
    };
    // Finite samples are held to -64..64, but infinity becomes 0 like NaN, not the nearest limit.
    for (const auto& c : { Case { std::numeric_limits<float>::quiet_NaN(), 0.0f }, Case { 100.0f, 64.0f },
                           Case { -std::numeric_limits<float>::infinity(), 0.0f }, Case { -1000.0f, -64.0f } })
    {
        Valve a, b;
        auto x = orvik::testing::musicLike (48000.0, 4096, 2, 3), y = x;
        // The bad stretch covers 100 samples of the left channel. The later output and the right
        // channel must match as well, which shows that no filter or detector state keeps the bad
        // value.
        for (int i = 1000; i < 1100; ++i)
        {
            x[0][(std::size_t) i] = c.bad;
            y[0][(std::size_t) i] = c.safe;
        }
        ASSERT_TRUE (a.run (x));
        ASSERT_TRUE (b.run (y));
        EXPECT_EQ (x, y) << c.bad;
    }
}

TEST (Vt7Engine, SettingsReachedWhileRunningMatchThoseSetAtPreparation)
{
    // From silence (where every state stays 0) the engine glides to new
    // settings; afterwards it must sound exactly like one prepared with them.
    const Values target = { { "threshold-l", knob (70.0f) }, { "attack-l", knob (20.0f) }, { "release-l", knob (80.0f) },
                            { "knee-l", knob (35.0f) },       { "output-l", 0.4f },         { "detector-link", 0.0f },
                            { "threshold-r", knob (45.0f) },  { "knee-r", knob (90.0f) },   { "input-trim", trim (4.0f) },
                            { "output-trim", trim (-2.0f) },  { "in-filter", 1.0f },       { "in-hp", 0.4f },
                            { "in-lp", 0.6f },                { "out-filter", 1.0f },      { "out-hp", 0.2f },
                            { "out-lp", 0.7f },               { "mix", 0.8f } };
    Valve prepared (target), running;
    running.set (target);
    // The 9600 samples are 0.2 s, in which each glide must arrive exactly at its target. A
    // remaining difference would break the equality below.
    auto quiet = silence (2, 9600);
    ASSERT_TRUE (running.run (quiet));
    auto a = orvik::testing::musicLike (48000.0, 9600, 2, 11), b = a;
    ASSERT_TRUE (prepared.run (a));
    ASSERT_TRUE (running.run (b));
    EXPECT_EQ (a, b);
}

TEST (Vt7Engine, ProcessRefusals)
{
    Valve valve;
    auto signal = silence (2, 64);
    float* channels[] = { signal[0].data(), signal[1].data() };
    const auto& v = valve.values;
    // The channel count must equal the prepared one, so one channel is refused by a stereo engine.
    EXPECT_FALSE (valve.engine->process (channels, 1, 64, v.data(), v.size(), false));
    EXPECT_FALSE (valve.engine->process (channels, 2, -1, v.data(), v.size(), false));
    EXPECT_FALSE (valve.engine->process (nullptr, 2, 64, v.data(), v.size(), false));
    float* withNull[] = { signal[0].data(), nullptr };
    EXPECT_FALSE (valve.engine->process (withNull, 2, 64, v.data(), v.size(), false));
    // An empty block is valid and succeeds, and the input peak stays at zero.
    EXPECT_TRUE (valve.engine->process (channels, 2, 0, v.data(), v.size(), false));
    EXPECT_EQ (valve.engine->getMeters()[orvik::MeterSnapshot::inputPeak], 0.0f);

    // Processing needs an earlier preparation. Before it, latency and tail can still be asked for
    // and give fixed values.
    auto fresh = orvik::registry::createModuleEngine ("c-vt-7", nullptr);
    EXPECT_FALSE (fresh->process (channels, 2, 64, v.data(), v.size(), false));
    EXPECT_EQ (fresh->getLatencySamples(), 0);
    EXPECT_EQ (fresh->getTailSeconds(), 0.25);
    EXPECT_FALSE (fresh->hasKeyDetector());
}

} // namespace
