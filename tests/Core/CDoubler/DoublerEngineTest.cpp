/*
 * Holds the doubler engine to exact figures: line lengths, pitch steps, drift targets, filter
 * responses, pan gains, settings ranges and, at the end, a sample-by-sample match with
 * PlainDoubler. A typical test builds Settings, gets an engine through preparedEngine, runs a
 * planar signal through it in place and compares the result with a kept copy or a closed formula.
 * plainVoices strips the sound down to a two-sample delay, so that a test can put back one effect
 * at a time. Where settings change during a render, setSettings is called with false between two
 * runs, and the new values glide in.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "Core/CDoubler/DoublerEngine.h"
#include "tests/support/EngineBlocks.h"
#include "tests/Core/CDoubler/EngineProbe.h"
#include "tests/Core/CDoubler/PlainDoubler.h"

using namespace orvik;
using doubler::Engine;
using doubler::Settings;

namespace
{

using Signal = orvik::testing::PlanarSignal;
using orvik::testing::largestDifference;

std::unique_ptr<Engine> preparedEngine (int channels, double rate, const Settings& s)
{
    return orvik::testing::preparedEngine<Engine> (channels, rate, s);
}

void run (Engine& engine, Signal& signal, int blockSize = 256, int from = 0, int to = -1)
{
    orvik::testing::runInBlocks (engine, signal, blockSize, from, to);
}

Signal noise (int channels, int length, unsigned seed = 1)
{
    return orvik::testing::uniformNoise (channels, length, seed);
}

// The angle is worked out from n in double for each sample, not summed up step by step, so the
// tone does not drift over a long render and the pitch test can measure it finely.
Signal sine (int channels, int length, double hz, double rate, float amplitude = 0.5f)
{
    Signal s ((std::size_t) channels, std::vector<float> ((std::size_t) length));
    for (auto& channel : s)
        for (int n = 0; n < length; ++n)
            channel[(std::size_t) n] = amplitude * (float) std::sin (2 * std::numbers::pi * hz * n / rate);
    return s;
}

// Only the voices, without drift, sweep or band limits: amount 0 collapses
// every tap to two samples, so each voice is the input two samples late,
// times its gain and pan gain.
Settings plainVoices()
{
    Settings s;
    s.amount = 0.0f;
    s.mix = 1.0f;
    s.lowCut = 20.0f;
    s.highCut = 20000.0f;
    return s;
}

// Mean power of x from index from to its end, in dB. from must lie below x.size(), or the mean
// divides by zero; a silent stretch gives minus infinity.
double rmsDb (const std::vector<float>& x, std::size_t from)
{
    double sum = 0.0;
    for (std::size_t i = from; i < x.size(); ++i)
        sum += (double) x[i] * x[i];
    return 10.0 * std::log10 (sum / (double) (x.size() - from));
}

TEST (DoublerEngine, LinesAndPitchSteps)
{
    struct Case
    {
        double rate;
        int line;
    };
    // The length is 0.164 s of samples, rounded up, plus four: at 44100 Hz, 7232.4 becomes 7233,
    // and 7233 + 4 = 7237.
    for (const auto& c : { Case { 44100.0, 7237 }, Case { 48000.0, 7876 }, Case { 192000.0, 31492 } })
    {
        Engine engine;
        ASSERT_TRUE (engine.prepare (1, true, c.rate));
        EXPECT_EQ (engine.getLineLength(), c.line) << c.rate;
    }
    // The default 8 cents: voice 1 up, voice 2 down.
    Engine engine;
    ASSERT_TRUE (engine.prepare (2, true, 48000.0));
    // The step is 1 - 2^(cents / 1200), the change of a tap's delay per sample. 8 cents up gives 1
    // - 1.0046317, a shrinking delay; 8 cents down gives 1 - 0.9953897, a growing one. The two
    // differ in size as well as in sign.
    EXPECT_NEAR (engine.getPitchStep (0), -0.0046317, 5e-8);
    EXPECT_NEAR (engine.getPitchStep (1), 0.0046103, 5e-8);
}

TEST (DoublerEngine, DriftTargetsFollowTheSeeds)
{
    auto s = Settings {};
    s.modRate = 5.0f; // a target every 0.2 s
    auto engine = preparedEngine (2, 48000.0, s);
    const double expected[2][3] = { { -0.920339, -0.398838, -0.945339 }, { 0.713863, -0.700611, -0.601820 } };
    std::vector<double> drawn[2];
    Signal frame (2, std::vector<float> (1, 0.0f));
    // One sample per run, so that a target is seen at the sample that draws it. The first comes
    // with the first sample and the others about 9600 samples apart, so the third is in near
    // sample 19200; 48000 ends the loop if the targets stop changing. The voices share one rate
    // and draw together, so watching voice 2 is enough.
    for (int n = 0; n < 48000 && drawn[1].size() < 3; ++n)
    {
        run (*engine, frame, 1);
        for (int v = 0; v < 2; ++v)
        {
            // A draw is noticed by its value differing from the last one recorded, so two equal
            // targets in a row would count as one; the expected lists have none.
            const double next = doubler::EngineProbe::nextDriftTarget (*engine, v);
            if (drawn[v].empty() || drawn[v].back() != next)
                drawn[v].push_back (next);
        }
    }
    for (int v = 0; v < 2; ++v)
    {
        ASSERT_EQ (drawn[v].size(), 3u) << "voice " << v + 1;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR (drawn[v][(std::size_t) k], expected[v][k], 1e-6) << "voice " << v + 1 << ", target " << k + 1;
    }
}

// The sweeping taps shift the pitch: at full amount the tap's delay moves
// by the phase step per sample, so a tone comes out at 2^(cents / 1200) of
// its frequency, measured from interpolated zero crossings while the first
// tap plays alone.
TEST (DoublerEngine, EachVoiceShiftsThePitchByItsCents)
{
    // The two taps of a voice sit half of the 40 ms sweep apart: 960 samples, which is 20 whole
    // periods of 1 kHz at this rate. A hand-over from one tap to the other therefore keeps the
    // tone's phase. Another frequency or rate could put a phase jump into the measurement.
    const double rate = 48000.0, hz = 1000.0;
    auto s = plainVoices();
    s.amount = 1.0f;
    // Drift moves the delay too and would bend the pitch during the measurement.
    s.modDepth = 0.0f;
    s.voice1Detune = 12.0f; // with the global 8 cents: 20 up for voice 1, 20 down for voice 2
    s.voice2Detune = -12.0f;
    auto signal = sine (2, (int) (1.2 * rate), hz, rate);
    run (*preparedEngine (2, rate, s), signal);
    const auto measure = [&] (const std::vector<float>& x) {
        std::vector<double> crossings;
        // Starting at 0.2 s skips the filling of the delay line, which holds 0.164 s. A rising
        // crossing is placed on the straight line between its two samples: -0.02 followed by 0.03
        // puts it 0.4 of a sample after the first.
        for (std::size_t i = (std::size_t) (0.2 * rate); i < x.size(); ++i)
            if (x[i - 1] < 0.0f && x[i] >= 0.0f)
                crossings.push_back ((double) i - 1 + x[i - 1] / (x[i - 1] - x[i]));
        // The first and last crossings enclose one period fewer than there are crossings.
        return rate * (double) (crossings.size() - 1) / (crossings.back() - crossings.front());
    };
    // Crossings found to 1e-4 of a sample over 1000 periods: 1e-7 relative;
    // 0.01 cent is 6e-6.
    const double cent = std::pow (2.0, 1.0 / 1200.0);
    EXPECT_NEAR (measure (signal[0]) / hz, std::pow (cent, 20.0), 6e-6) << "voice 1, on the left";
    EXPECT_NEAR (measure (signal[1]) / hz, std::pow (cent, -20.0), 6e-6) << "voice 2, on the right";
}

// At the ends of their ranges the cuts are out of the path; elsewhere each
// is a fourth-order Butterworth pair, 3 dB down at its corner, its response
// that of the bilinear transform prewarped there.
TEST (DoublerEngine, CutsAreButterworthPairsOrOff)
{
    const double rate = 48000.0;
    const auto input = noise (2, 9600);
    auto open = input;
    run (*preparedEngine (2, rate, plainVoices()), open);
    // The first two outputs read the still empty line, so the comparison begins at index 2.
    for (int c = 0; c < 2; ++c)
        for (std::size_t i = 2; i < open[0].size(); ++i)
            ASSERT_NEAR (open[(std::size_t) c][i], input[(std::size_t) c][i - 2], 1e-7f) << i; // dry + (wet - dry): a float step

    struct Case
    {
        const char* name;
        float lowCut, highCut;
        double hz;
        bool highPass;
        double corner;
    };
    // Each case moves one cut off its end and leaves the other out of the path, so the measured
    // response belongs to a single filter pair.
    for (const auto& c : { Case { "low cut at its corner", 200.0f, 20000.0f, 200.0, true, 200.0 },
                           Case { "low cut an octave below", 200.0f, 20000.0f, 100.0, true, 200.0 },
                           Case { "high cut at its corner", 20.0f, 5000.0f, 5000.0, false, 5000.0 },
                           Case { "high cut an octave above", 20.0f, 5000.0f, 10000.0, false, 5000.0 } })
    {
        SCOPED_TRACE (c.name);
        auto s = plainVoices();
        s.lowCut = c.lowCut;
        s.highCut = c.highCut;
        const int length = (int) rate;
        auto signal = sine (2, length, c.hz, rate);
        const auto reference = signal;
        run (*preparedEngine (2, rate, s), signal);
        // The bilinear transform bends the frequency axis, so the distance from the corner is a
        // ratio of tangents. For 100 Hz under a 200 Hz corner it is almost exactly 2 and the level
        // is -24.1 dB; for 10 kHz over a 5 kHz corner it is 2.26 and the level is -28.3 dB.
        const double warped = std::tan (std::numbers::pi * c.hz / rate) / std::tan (std::numbers::pi * c.corner / rate);
        const double ratio = c.highPass ? 1.0 / warped : warped;
        // A fourth-order Butterworth filter has the power response 1 / (1 + ratio^8). A high-pass
        // uses the inverse ratio, so that a ratio above 1 means the stopband for both kinds.
        const double expectedDb = -10.0 * std::log10 (1.0 + std::pow (ratio, 8.0));
        // Whole periods of the settled half second: the RMS ratio is the
        // response to 0.01 dB.
        EXPECT_NEAR (rmsDb (signal[0], (std::size_t) length / 2) - rmsDb (reference[0], (std::size_t) length / 2), expectedDb, 0.02);
        // At the corner the ratio is 1 whatever the rate, so the formula itself must give -10
        // log10 (2).
        if (c.hz == c.corner)
        {
            EXPECT_NEAR (expectedDb, -3.0103, 1e-4);
        }
    }
}

TEST (DoublerEngine, VoicesArePannedAndNormalised)
{
    const double rate = 44100.0;
    const auto input = noise (2, 4096);
    // The decibels become a factor through ln (10) / 20 = 0.115129: -12 dB is about 0.2512.
    const float g2 = std::exp (-12.0f * 0.115129255f);
    struct Case
    {
        const char* name;
        int channels;
        float width;
        float left, right; // of each channel's own input, two samples late
        float pan1 = -1.0f;
    };
    const float root2 = std::sqrt (2.0f);
    // Panning turns down the side a voice moves away from and leaves the other at 1. A side is
    // then divided by the root of its summed squared pan gains, once that sum exceeds 1. With no
    // width both voices have gain 1 on both sides, the sum is 2, and the result is 1.2512 / 1.4142
    // = 0.885. The voice gains do not enter the sum.
    for (const auto& c : { Case { "full width: voice 1 left, voice 2 right", 2, 1.0f, 1.0f, g2 },
                           Case { "no width: both voices on both sides", 2, 0.0f, (1.0f + g2) / root2, (1.0f + g2) / root2 },
                           Case { "mono: always both voices", 1, 1.0f, (1.0f + g2) / root2, 0.0f },
                           // Nothing reaches the left: its sum is not divided (by 0).
                           Case { "both voices hard right", 2, 1.0f, 0.0f, (1.0f + g2) / root2, 1.0f } })
    {
        SCOPED_TRACE (c.name);
        auto s = plainVoices();
        s.width = c.width;
        s.voice1Pan = c.pan1;
        s.voice2Gain = -12.0f;
        // Copies the first one or two channels. In mono the right-hand gain of the case is never
        // read.
        Signal signal (input.begin(), input.begin() + c.channels);
        const auto dry = signal;
        run (*preparedEngine (c.channels, rate, s), signal);
        const float gains[] = { c.left, c.right };
        for (int ch = 0; ch < c.channels; ++ch)
            for (std::size_t i = 2; i < signal[0].size(); ++i)
                ASSERT_NEAR (signal[(std::size_t) ch][i], gains[ch] * dry[(std::size_t) ch][i - 2], 2e-7f) << ch << " " << i;
    }

    // Mix 0 is the dry input, to the bit.
    auto s = Settings {};
    s.mix = 0.0f;
    auto signal = input;
    run (*preparedEngine (2, rate, s), signal);
    EXPECT_EQ (signal, input);
}

// A non-finite output resets the engine: that sample plays 0, and from the
// next one the engine plays as a freshly prepared one given what follows;
// the meters start again too.
TEST (DoublerEngine, NonFiniteOutputResetsTheWholeEngine)
{
    const int length = 9600, at = 3000;
    const auto input = noise (2, length);
    auto poisoned = input;
    auto engine = preparedEngine (2, 48000.0, Settings {});
    // These 3000 samples fill the line and move the drift, the sweep and the filters away from
    // their starting state, so that anything the reset leaves behind shows up in the comparison
    // below.
    run (*engine, poisoned, 256, 0, at);
    doubler::EngineProbe::poisonFilter (*engine);
    Signal rest { std::vector<float> (input[0].begin() + at, input[0].end()), std::vector<float> (input[1].begin() + at, input[1].end()) };
    auto tail = rest;
    // One block for the whole tail: the bad value turns up at its first sample, and the other 6599
    // samples must come from the restarted engine within the same call.
    run (*engine, tail, (int) tail[0].size());
    EXPECT_EQ (tail[0][0], 0.0f);
    EXPECT_EQ (tail[1][0], 0.0f);

    // The reference starts one sample later, because the sample that triggers the reset does not
    // enter the restarted engine's line. Were it kept there, it would be heard again as an echo.
    Signal fresh { std::vector<float> (rest[0].begin() + 1, rest[0].end()), std::vector<float> (rest[1].begin() + 1, rest[1].end()) };
    auto reference = preparedEngine (2, 48000.0, Settings {});
    run (*reference, fresh, (int) fresh[0].size());
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::vector<float> (tail[(std::size_t) c].begin() + 1, tail[(std::size_t) c].end()), fresh[(std::size_t) c]);
    MeterSnapshot after, expected;
    // Equal peaks mean that nothing from before the reset is left in the meters, neither the 3000
    // samples nor the one played as 0.
    engine->fillMeters (after);
    reference->fillMeters (expected);
    EXPECT_EQ (after[MeterSnapshot::inputPeak], expected[MeterSnapshot::inputPeak]);
    EXPECT_EQ (after[MeterSnapshot::outputPeak], expected[MeterSnapshot::outputPeak]);
    EXPECT_EQ (engine->getVoiceLevel (0), reference->getVoiceLevel (0));
}

TEST (DoublerEngine, InputIsHeldTo64AndNonFiniteInputIsSilence)
{
    auto s = Settings {};
    s.mix = 0.0f;
    auto engine = preparedEngine (1, 48000.0, s);
    // With mix 0 the output is the input after conditioning. An infinity becomes 0 and not the
    // limit of 64, so a broken sample makes no full-scale click.
    Signal signal { { 100.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), 0.5f } };
    run (*engine, signal);
    EXPECT_EQ (signal[0], (std::vector<float> { 64.0f, 0.0f, 0.0f, 0.5f }));
    MeterSnapshot meters;
    engine->fillMeters (meters);
    // The meter reads the held value, not the 100 that came in.
    EXPECT_EQ (meters[MeterSnapshot::inputPeak], 64.0f);
}

TEST (DoublerEngine, RefusedSettingsLeaveThePreviousInForce)
{
    // Even valid settings are refused before prepare.
    Engine unprepared;
    EXPECT_FALSE (unprepared.setSettings (Settings {}, true));

    struct Range
    {
        float Settings::* field;
        float lowest, highest;
    };
    const Range ranges[] = {
        { &Settings::amount, 0, 1 },          { &Settings::detune, 0, 50 },         { &Settings::delay, 0, 60 },
        { &Settings::width, 0, 1 },           { &Settings::mix, 0, 1 },             { &Settings::modRate, 0.05f, 5 },
        { &Settings::modDepth, 0, 1 },        { &Settings::lowCut, 20, 1000 },      { &Settings::highCut, 2000, 20000 },
        { &Settings::voice1Timing, 0, 60 },   { &Settings::voice1Detune, -50, 50 }, { &Settings::voice1Gain, -24, 6 },
        { &Settings::voice1Pan, -1, 1 },      { &Settings::voice2Timing, 0, 60 },   { &Settings::voice2Detune, -50, 50 },
        { &Settings::voice2Gain, -24, 6 },    { &Settings::voice2Pan, -1, 1 },
    };
    // A mix other than the default lets the test tell settings that were kept from settings put
    // back to their defaults.
    Settings before;
    before.mix = 0.7f;
    auto engine = preparedEngine (2, 48000.0, before);
    for (const auto& r : ranges)
    {
        // The nearest floats outside the range, so that a limit which is off by the smallest step
        // is caught. NaN needs its own case because it compares false with both limits.
        for (const float bad : { std::nextafter (r.lowest, -1e9f), std::nextafter (r.highest, 1e9f),
                                 std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity() })
        {
            auto next = before;
            next.*r.field = bad;
            EXPECT_FALSE (Engine::validateSettings (next)) << bad;
            EXPECT_FALSE (engine->setSettings (next, false)) << bad;
            EXPECT_TRUE (engine->getSettings() == before);
        }
        for (const float good : { r.lowest, r.highest })
        {
            auto next = before;
            // For a limit of 0 this also fixes the border exactly: -0 passes, while the next float
            // below, used above as a bad value, does not.
            next.*r.field = good == 0.0f ? -0.0f : good; // a negative zero counts as 0
            EXPECT_TRUE (Engine::validateSettings (next)) << good;
        }
    }
}

TEST (DoublerEngine, BlockSizeDoesNotShow)
{
    const auto input = noise (2, 19200);
    std::vector<Signal> renders;
    // Each size divides 9600, so the change of settings falls on a block edge in every render.
    for (const int block : { 1, 16, 480, 960 })
    {
        auto signal = input;
        auto engine = preparedEngine (2, 48000.0, Settings {});
        run (*engine, signal, block, 0, 9600);
        auto s = Settings {};
        s.delay = 45.0f;
        s.lowCut = 300.0f;
        s.voice2Pan = 0.2f;
        // The change glides; a 50 ms delay ramp lasts 2400 samples, two and a half of the longest
        // blocks. A ramp worked out per block instead of per sample would make the renders differ.
        ASSERT_TRUE (engine->setSettings (s, false));
        run (*engine, signal, block, 9600);
        renders.push_back (signal);
    }
    for (const auto& r : renders)
        EXPECT_EQ (r, renders[0]);
}

TEST (DoublerReference, TheEngineFollowsThePlainForm)
{
    // at counts samples at 44100 Hz and is scaled to the rate of the scenario, so the changes fall
    // at the same times everywhere: 2000 becomes 4353 at 96 kHz.
    struct Change
    {
        int at;
        Settings settings;
    };
    const auto changes = [] {
        std::vector<Change> list;
        Settings s;
        s.modRate = 4.0f;
        s.modDepth = 0.8f;
        s.amount = 0.9f;
        list.push_back ({ 2000, s });
        s.delay = 55.0f;
        s.voice1Timing = 30.0f;
        s.detune = 40.0f;
        s.voice2Detune = 35.0f; // voice 2 at -5 cents
        list.push_back ({ 6000, s });
        s.width = 0.3f;
        s.voice1Pan = 0.4f;
        s.voice2Gain = 5.0f;
        s.highCut = 3000.0f;
        s.lowCut = 400.0f;
        list.push_back ({ 11000, s });
        s.bypass = true;
        list.push_back ({ 16000, s });
        s.bypass = false;
        s.amount = 0.0f;
        s.highCut = 20000.0f;
        // Bypass is taken back 400 samples after it was switched on, while its 10 ms ramp needs
        // 441, so the ramp turns round at about 0.91. The same change fades out the high cut and
        // draws the taps together.
        list.push_back ({ 16400, s });
        s.amount = 0.5f;
        s.mix = 0.8f;
        list.push_back ({ 20000, s });
        return list;
    }();
    struct Scenario
    {
        double rate;
        int channels;
    };
    for (const auto& scenario : { Scenario { 44100.0, 2 }, Scenario { 48000.0, 1 }, Scenario { 96000.0, 2 },
                                  Scenario { 192000.0, 2 } })
    {
        SCOPED_TRACE (scenario.rate);
        const int length = (int) (0.6 * scenario.rate);
        auto input = noise (scenario.channels, length, 3);
        for (auto& channel : input)
            channel[50] = 90.0f; // held at 64 by both
        auto fast = input, plain = input;
        auto engine = preparedEngine (scenario.channels, scenario.rate, Settings {});
        doubler::testing::PlainDoubler reference (scenario.channels, scenario.rate);
        int position = 0;
        // One pass more than there are changes: the last one renders from the final change to the
        // end.
        for (std::size_t k = 0; k <= changes.size(); ++k)
        {
            const int end = k < changes.size() ? (int) (changes[k].at * scenario.rate / 44100.0) : length;
            run (*engine, fast, 256, position, end);
            // The reference works in place like the engine, so it gets pointers moved on to the
            // current position. In mono the second pointer stays unset and is not read.
            float* channels[2];
            for (int c = 0; c < scenario.channels; ++c)
                channels[c] = plain[(std::size_t) c].data() + position;
            reference.process (channels, end - position);
            position = end;
            if (k < changes.size())
            {
                ASSERT_TRUE (engine->setSettings (changes[k].settings, false));
                reference.apply (changes[k].settings, false);
            }
        }
        // Double against the lanes' sine and the nested cubic, and float
        // rounding of the voices' sums: measured up to 3.8e-6, half a float
        // step of the 64-unit peak; a wrong step shows at 1e-3 or more.
        for (int c = 0; c < scenario.channels; ++c)
            EXPECT_LE (largestDifference (fast[(std::size_t) c], plain[(std::size_t) c]), 2 * 1.2e-7f * 64);
    }
}

} // namespace
