/*
 * Drives the Ce1 engine through its own calls and compares what it plays with figures worked out
 * in the tests, with other renders, or with a plain form run beside it. The usual path is to
 * prepare an engine, run a planar signal through it in place and compare the result with an
 * untouched copy of the input. Settings that change while playing are set between two runs on one
 * engine, so the change falls on a known sample. Freshly prepared engines start their sweep alike,
 * which is what lets separate renders be compared sample by sample.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "Core/CCe1/Ce1Engine.h"
#include "tests/support/EngineBlocks.h"
#include "tests/Core/CCe1/EngineProbe.h"
#include "tests/Core/CCe1/PlainCe1.h"

using namespace orvik;
using ce1::Engine;
using ce1::Settings;

namespace
{

using Signal = orvik::testing::PlanarSignal;
using orvik::testing::largestDifference;

std::unique_ptr<Engine> preparedEngine (int channels, double rate, const Settings& s)
{
    return orvik::testing::preparedEngine<Engine> (channels, rate, s);
}

// Processes a range of the signal in place; calls that leave out the end run to the end of the
// signal. Adjoining ranges on the same engine continue its line, sweep and ramps, so a signal may
// be played in parts.
void run (Engine& engine, Signal& signal, int blockSize = 256, int from = 0, int to = -1)
{
    orvik::testing::runInBlocks (engine, signal, blockSize, from, to);
}

Signal noise (int channels, int length, unsigned seed = 1)
{
    return orvik::testing::uniformNoise (channels, length, seed);
}

// With DRY/WET off, mix sets the output on both sides: 0 plays the dry mono sum and 1 the swept
// copy alone. Other tests use these two ends as their references.
Settings mixRouting (float mix)
{
    Settings s;
    s.dryWetRouting = false;
    s.mix = mix;
    return s;
}

// Rate and depth are shares from 0 to 1, not Hz or ms: the sweep test measures a rate of 0.35 as
// 1.4267 Hz and a depth of 0.3 as 0.9 ms.
Settings vibrato (float rate, float depth)
{
    Settings s;
    s.vibrato = true;
    s.vibratoRate = rate;
    s.vibratoDepth = depth;
    return s;
}

TEST (Ce1Engine, LineAndDisplayFollowTheRate)
{
    struct Case
    {
        double rate;
        int line, perEntry;
    };
    // The lengths fit 12 ms rounded up plus 8 samples: at 44100 Hz, 529.2 becomes 530 and then
    // 538. Display entries are rate / 128 samples apart, rounded: 344.53 becomes 345.
    for (const auto& c : { Case { 44100.0, 538, 345 }, Case { 48000.0, 584, 375 }, Case { 96000.0, 1160, 750 },
                           Case { 192000.0, 2312, 1500 } })
    {
        Engine engine;
        ASSERT_TRUE (engine.prepare (2, true, c.rate));
        EXPECT_EQ (engine.getLineLength(), c.line) << c.rate;
        EXPECT_EQ (engine.getSamplesPerDisplayEntry(), c.perEntry) << c.rate;
    }
}

// The swept delay read back from the output: a slow linear ramp comes out
// delayed by exactly the read position (the cubic is exact on a line), so
// the delay is (input - output) / slope. Its centre, depth and rate are the
// sweep's.
TEST (Ce1Engine, SweepMeasuredFromTheOutput)
{
    struct Case
    {
        const char* name;
        Settings settings;
        double rate, expectedHz, expectedDepthMs;
    };
    // Vibrato depth scales a swing of 3 ms, so 0.3 gives 0.9 ms. The chorus swings by 1.6 ms at
    // both intensities tried; what its intensity moves is the rate.
    const Case cases[] = {
        { "vibrato defaults", vibrato (0.35f, 0.3f), 48000.0, 1.42670, 0.9 },
        { "vibrato fastest, deepest", vibrato (1.0f, 1.0f), 44100.0, 10.0, 3.0 },
        { "chorus defaults (wet only)", mixRouting (1.0f), 48000.0, 0.51435, 1.6 },
        { "chorus most intense", [] { auto s = mixRouting (1.0f); s.chorusIntensity = 1.0f; return s; }(), 96000.0, 6.0, 1.6 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int period = 1 << 18; // the ramp's, long enough to stay below float steps of 0.01 samples
        // The ramp climbs from -1 towards 1 in 262144 samples, about 7.63e-6 a sample. A delay of
        // 240 samples therefore shows as a difference of about 0.00183 between input and output.
        const double slope = 2.0 / period;
        // At least 4 s, and at least 3.5 sweeps, to hold the three upward crossings asked for
        // below. The slowest case, 0.51435 Hz, needs about 6.8 s.
        const int length = (int) (c.rate * std::max (4.0, 3.5 / c.expectedHz));
        Signal signal (1, std::vector<float> ((std::size_t) length));
        for (int n = 0; n < length; ++n)
            signal[0][(std::size_t) n] = (float) (-1.0 + slope * (n % period));
        // Kept because run overwrites the signal, and the delay is read from the difference of the
        // two.
        const auto input = signal[0];
        auto engine = preparedEngine (1, c.rate, c.settings);
        run (*engine, signal);

        std::vector<double> delay, time;
        // One line length is skipped at the start, when the line is not yet full of ramp, and
        // again after each jump of the ramp from its top back to -1.
        const int skip = engine->getLineLength();
        for (int n = skip; n < length; ++n)
            if (n % period >= skip) // not while the ramp's jump is in the line
            {
                delay.push_back ((input[(std::size_t) n] - signal[0][(std::size_t) n]) / slope);
                time.push_back ((double) n);
            }
        const auto [low, high] = std::minmax_element (delay.begin(), delay.end());
        // 5 ms, which is 240 samples at 48 kHz and 220.5 at 44.1 kHz.
        const double centre = 0.005 * c.rate;
        // Float steps of the ramp are 0.004 samples of delay at most.
        EXPECT_NEAR (0.5 * (*low + *high), centre, 0.02);
        EXPECT_NEAR (0.5 * (*high - *low), c.expectedDepthMs * 0.001 * c.rate, 0.02);

        // Upward crossings of the centre, interpolated.
        std::vector<double> crossings;
        // The time check rejects a pair that lies on either side of a skipped stretch, where a
        // crossing could not be interpolated between neighbouring samples.
        for (std::size_t i = 1; i < delay.size(); ++i)
            if (delay[i - 1] < centre && delay[i] >= centre && time[i] - time[i - 1] == 1.0)
                crossings.push_back (time[i - 1] + (centre - delay[i - 1]) / (delay[i] - delay[i - 1]));
        ASSERT_GE (crossings.size(), 3u);
        // The crossings bound one period fewer than their number: four crossings span three
        // periods.
        const double hz = c.rate * (double) (crossings.size() - 1) / (crossings.back() - crossings.front());
        // The 4-digit figures above, and crossings found to 0.01 sample.
        EXPECT_NEAR (hz, c.expectedHz, 2e-4 * c.expectedHz);
    }
}

// The routings, each against what it must be built from: the dry mono sum
// and the swept copy (the chorus's MIX output at 100 %).
TEST (Ce1Engine, RoutingsPlayTheirMixes)
{
    const int length = 9600;
    const auto input = noise (2, length);
    // Each render starts from a fresh engine and the same input, so the sweeps line up and the wet
    // copy of one can serve as the reference for another.
    const auto render = [&] (const Settings& s) {
        auto signal = input;
        auto engine = preparedEngine (2, 48000.0, s);
        run (*engine, signal);
        return signal;
    };
    std::vector<float> dry ((std::size_t) length);
    for (std::size_t i = 0; i < dry.size(); ++i)
        dry[i] = 0.5f * (input[0][i] + input[1][i]);
    const auto wet = render (mixRouting (1.0f));
    EXPECT_EQ (wet[0], wet[1]);
    // Without this, an engine that never swept anything could pass the mix checks below, as dry
    // and wet would be the same.
    EXPECT_GT (largestDifference (wet[0], dry), 0.1f) << "the wet copy is not the dry sum";

    // Both are sums of float rounding: one step of the signal's size.
    const float step = 1e-7f;
    const auto dryWet = render (Settings {});
    EXPECT_EQ (dryWet[0], dry) << "DRY/WET: the dry mono sum on the left";
    EXPECT_LE (largestDifference (dryWet[1], wet[0]), step) << "and the chorused copy on the right";

    const auto silentMix = render (mixRouting (0.0f));
    EXPECT_EQ (silentMix[0], dry);
    EXPECT_EQ (silentMix[1], dry);

    // The blend acts on the right side alone. With dry 0.2 and wet 0.6, a blend of 0.5 must play
    // 0.4 on the right and leave 0.2 on the left.
    auto halfBlend = Settings {};
    halfBlend.dryWetBlend = 0.5f;
    const auto blended = render (halfBlend);
    EXPECT_EQ (blended[0], dry);
    for (std::size_t i = 0; i < dry.size(); ++i)
        ASSERT_NEAR (blended[1][i], 0.5f * (dry[i] + wet[0][i]), 2 * step) << i;

    // The mix moves both sides from dry towards wet by its share: dry 0.2 and wet 0.6 at 0.25 give
    // 0.2 + 0.25 * 0.4 = 0.3.
    auto quarterMix = mixRouting (0.25f);
    const auto mixed = render (quarterMix);
    EXPECT_EQ (mixed[0], mixed[1]);
    for (std::size_t i = 0; i < dry.size(); ++i)
        ASSERT_NEAR (mixed[0][i], dry[i] + 0.25f * (wet[0][i] - dry[i]), 2 * step) << i;
}

TEST (Ce1Engine, VibratoIgnoresMixRoutingAndBlend)
{
    const auto input = noise (2, 9600);
    std::vector<Signal> renders;
    // The three cases cover both routings and both ends of mix and blend. If any of these leaked
    // into vibrato, the renders would differ by far more than rounding.
    for (const auto& [mix, dryWet, blend] : { std::tuple { 0.0f, true, 0.0f }, std::tuple { 1.0f, false, 1.0f },
                                               std::tuple { 0.3f, true, 0.7f } })
    {
        auto s = vibrato (0.35f, 0.3f);
        s.mix = mix;
        s.dryWetRouting = dryWet;
        s.dryWetBlend = blend;
        auto signal = input;
        run (*preparedEngine (2, 48000.0, s), signal);
        // The sides reach the swept copy through different mixes, d + (w -
        // d) and w: equal within a float step of the signal.
        EXPECT_LE (largestDifference (signal[0], signal[1]), 1e-7f) << "the swept copy on both sides";
        renders.push_back (signal);
    }
    for (int c = 0; c < 2; ++c)
    {
        EXPECT_LE (largestDifference (renders[0][(std::size_t) c], renders[1][(std::size_t) c]), 1e-7f);
        EXPECT_LE (largestDifference (renders[0][(std::size_t) c], renders[2][(std::size_t) c]), 1e-7f);
    }

    // Depth 0: a steady 5 ms delay of the mono sum (exact at a whole sample).
    auto signal = input;
    run (*preparedEngine (2, 48000.0, vibrato (0.35f, 0.0f)), signal);
    // 240 samples are 5 ms at 48 kHz. The comparison starts there because earlier outputs have no
    // input 240 samples before them.
    for (std::size_t i = 240; i < signal[0].size(); ++i)
        ASSERT_NEAR (signal[0][i], 0.5f * (input[0][i - 240] + input[1][i - 240]), 1e-7f) << i;
}

// A mono engine has no second side to carry a separate wet copy, so routing and blend must change
// nothing, bit for bit, while mix still applies.
TEST (Ce1Engine, MonoPlaysTheMonoMixWhateverTheRouting)
{
    const auto input = noise (1, 4800);
    std::vector<Signal> renders;
    for (const bool dryWet : { true, false })
        for (const float blend : { 0.0f, 1.0f })
        {
            Settings s;
            s.mix = 0.3f;
            s.dryWetRouting = dryWet;
            s.dryWetBlend = blend;
            auto signal = input;
            run (*preparedEngine (1, 44100.0, s), signal);
            renders.push_back (signal);
        }
    for (const auto& r : renders)
        EXPECT_EQ (r, renders[0]);
    // Guards the equalities above from passing on a plain copy of the input.
    EXPECT_GT (largestDifference (renders[0][0], input[0]), 0.01f) << "the mix holds some of the swept copy";
}

// The display ring is decimated to 128 entries a second; a trace is the
// newest two seconds of every second entry.
TEST (Ce1Engine, DisplayTraceSwingsWithTheSweep)
{
    const auto trace = [] (Engine& engine) {
        // The juce::var made below takes a reference to this object, so it is freed with the var
        // and needs no delete.
        auto* message = new juce::DynamicObject();
        message->setProperty ("op", "display");
        const auto reply = engine.handleCommand (juce::var (message), nullptr, 0);
        std::vector<float> values;
        for (const auto& v : *reply["trace"].getArray())
            values.push_back ((float) v);
        return values;
    };
    struct Case
    {
        const char* name;
        Settings settings;
        float swing, tolerance; // points 1/64 s apart miss the sine's peak by up to 1 - cos (pi rate / 64)
    };
    // The trace is scaled so that 3 ms is 1, which puts the chorus's 1.6 ms at 0.533. For the
    // tolerances, 1 - cos (pi * 1.4267 / 64) is about 0.0025, and at the chorus's 0.51435 Hz it is
    // about 0.0003.
    for (const auto& c : { Case { "vibrato at full depth", vibrato (0.35f, 1.0f), 1.0f, 0.003f },
                           Case { "chorus", Settings {}, 1.6f / 3.0f, 0.0005f } })
    {
        SCOPED_TRACE (c.name);
        auto engine = preparedEngine (2, 48000.0, c.settings);
        // Before any audio the trace already has its full 128 points, all zero.
        EXPECT_EQ (trace (*engine), std::vector<float> (128, 0.0f));
        // Two seconds of input, exactly the span of a trace, so no initial zeros remain to be
        // counted.
        auto signal = noise (2, 2 * 48000);
        run (*engine, signal);
        const auto points = trace (*engine);
        ASSERT_EQ (points.size(), 128u);
        const auto [low, high] = std::minmax_element (points.begin(), points.end());
        EXPECT_NEAR (*high, c.swing, c.tolerance * c.swing);
        EXPECT_NEAR (*low, -c.swing, c.tolerance * c.swing);
        // Missing the peak between points can only make the reading smaller; the factor leaves
        // room for float rounding, not for overshoot.
        EXPECT_LE (std::fabs (*high), c.swing * 1.0000001f);
    }
}

TEST (Ce1Engine, InputLevelPeakIsTakenByTheDisplay)
{
    const auto peakOf = [] (Engine& engine) {
        auto* message = new juce::DynamicObject();
        message->setProperty ("op", "display");
        return (float) engine.handleCommand (juce::var (message), nullptr, 0)["inputLevelPeak"];
    };
    for (const bool high : { false, true })
    {
        Settings s;
        s.highInputLevel = high;
        auto engine = preparedEngine (2, 48000.0, s);
        // 10 dB down is 10^(-10/20) = 0.31622776. The reported level is taken after this gain.
        const float gain = high ? 0.31622776f : 1.0f;
        // The quiet block is negative to show that the peak is of the absolute value.
        Signal loud (2, std::vector<float> (256, 0.8f)), quiet (2, std::vector<float> (256, -0.1f));
        run (*engine, loud);
        run (*engine, quiet);
        // The first display gets the largest peak of both blocks, 0.8, although the quiet one came
        // last. Reading it lets go of the loud block, so a second display with no audio in between
        // gets 0.1.
        EXPECT_FLOAT_EQ (peakOf (*engine), 0.8f * gain) << "the blocks since the last display";
        EXPECT_FLOAT_EQ (peakOf (*engine), 0.1f * gain) << "then only the last block's";
    }
}

// HIGH feeds the line 10 dB lower and takes it back on the way out: once the
// ramp has settled and the line refilled, the output is LOW's.
TEST (Ce1Engine, HighInputLevelLeavesTheOutputLevel)
{
    const double rate = 48000.0;
    const auto input = noise (2, 9600);
    auto low = input, switched = input;
    run (*preparedEngine (2, rate, Settings {}), low);
    auto engine = preparedEngine (2, rate, Settings {});
    run (*engine, switched, 256, 0, 2048);
    Settings high;
    high.highInputLevel = true;
    ASSERT_TRUE (engine->setSettings (high, false));
    run (*engine, switched, 256, 2048);
    // 2048 for the switch, 1440 samples for 30 ms of ramp and 584 for the line make 4072. Before
    // that the line may still hold samples written at the old gain.
    const auto settled = (std::size_t) (2048 + 0.03 * rate + engine->getLineLength());
    // Rounding of d g / g and of the mixes: measured 2.1e-7, a few float
    // steps of the signal.
    for (int c = 0; c < 2; ++c)
        EXPECT_LE (largestDifference (switched[(std::size_t) c], low[(std::size_t) c], settled), 4e-7f);
    // Shows that the switch reached the audio; otherwise a setting that did nothing would pass the
    // comparison above.
    EXPECT_GT (largestDifference (switched[1], low[1], 2048), 1e-4f) << "the ramp itself is heard";
}

TEST (Ce1Engine, InputIsHeldTo64AndNonFiniteInputIsSilence)
{
    auto engine = preparedEngine (2, 48000.0, mixRouting (0.0f));
    // Mix 0 plays the dry sum, so the input handling can be read directly. Each side is cleaned
    // before summing: 100 is held to 64, NaN and infinity become 0, and -300 becomes -64. The
    // third sample is thus 0.5 * (-64 + 0) = -32, and the second 0.5 * (0 + 0.25) = 0.125.
    Signal signal { { 100.0f, std::numeric_limits<float>::quiet_NaN(), -300.0f, 0.5f },
                    { 100.0f, 0.25f, std::numeric_limits<float>::infinity(), 0.5f } };
    run (*engine, signal);
    EXPECT_EQ (signal[0], (std::vector<float> { 64.0f, 0.125f, -32.0f, 0.5f }));
    MeterSnapshot meters;
    engine->fillMeters (meters);
    // The input meter shows the held value of 64, not the 100 that came in.
    EXPECT_EQ (meters[MeterSnapshot::inputPeak], 64.0f);
    EXPECT_EQ (meters[MeterSnapshot::outputPeak], 64.0f);
}

// Whatever turns the output non-finite sits in the line: it is emptied, the
// sample plays as 0, and from one line length on the engine plays as one
// that never met it.
TEST (Ce1Engine, NonFiniteOutputEmptiesTheLine)
{
    const int length = 4800, at = 1000;
    auto input = noise (2, length);
    // With silence up to the poisoned sample, the line of the undisturbed engine holds only zeros
    // at that point too, as the emptied one must.
    std::fill (input[0].begin(), input[0].begin() + at, 0.0f);
    std::fill (input[1].begin(), input[1].begin() + at, 0.0f);
    auto poisoned = input, clean = input;
    auto engine = preparedEngine (2, 48000.0, Settings {});
    auto reference = preparedEngine (2, 48000.0, Settings {});
    run (*engine, poisoned, 256, 0, at);
    // Poisoned between two runs, so sample 1000 is the first that can read the bad line.
    ce1::EngineProbe::poisonLine (*engine);
    run (*engine, poisoned, 256, at);
    run (*reference, clean);
    for (const auto& channel : poisoned)
        for (const float x : channel)
            ASSERT_TRUE (std::isfinite (x));
    // The right side is checked because the default routing plays the swept copy there; the left
    // carries the dry sum and does not read the line.
    EXPECT_EQ (poisoned[1][at], 0.0f);
    const auto refilled = (std::size_t) (at + engine->getLineLength());
    // Exact equality: the sweep must have gone on undisturbed while the line was emptied, or the
    // delays would differ from here on.
    EXPECT_EQ (largestDifference (poisoned[1], clean[1], refilled), 0.0f);
}

TEST (Ce1Engine, RefusedSettingsLeaveThePreviousInForce)
{
    Engine unprepared;
    // Settings are refused before prepare, even valid ones.
    EXPECT_FALSE (unprepared.setSettings (Settings {}, true));

    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // Pointers to members let one loop try the same bad and good values on the five settings that
    // are shares from 0 to 1.
    float Settings::* const shares[] = { &Settings::chorusIntensity, &Settings::vibratoRate, &Settings::vibratoDepth,
                                         &Settings::mix, &Settings::dryWetBlend };
    Settings before;
    before.mix = 0.7f;
    for (const auto field : shares)
        for (const float bad : { -0.001f, 1.001f, nan, inf, -inf })
        {
            // A fresh engine for each value, so a bad value that slipped in could not carry over
            // into the next check.
            auto engine = preparedEngine (2, 48000.0, before);
            auto next = before;
            next.*field = bad;
            EXPECT_FALSE (engine->setSettings (next, false)) << bad;
            EXPECT_TRUE (engine->getSettings() == before);
        }
    // The ends of every range, and a negative zero, are in it.
    for (const auto field : shares)
        for (const float good : { -0.0f, 1.0f })
        {
            auto engine = preparedEngine (2, 48000.0, before);
            auto next = before;
            next.*field = good;
            EXPECT_TRUE (engine->setSettings (next, false)) << good;
        }
}

TEST (Ce1Engine, BypassFadesInTenMilliseconds)
{
    const double rate = 44100.0;
    // 10 ms at 44100 Hz. The first sample after the change already takes a step, so the fade ends
    // at index 1024 + 441 - 1 = 1464 and 1463 is the last blended one.
    const int fade = 441;
    const auto input = noise (2, 4096);
    auto signal = input;
    auto engine = preparedEngine (2, rate, Settings {});
    run (*engine, signal, 256, 0, 1024);
    Settings bypassed;
    bypassed.bypass = true;
    ASSERT_TRUE (engine->setSettings (bypassed, false));
    run (*engine, signal, 256, 1024);
    for (int c = 0; c < 2; ++c)
    {
        const auto& out = signal[(std::size_t) c];
        const auto& in = input[(std::size_t) c];
        EXPECT_NE (out[1024 + fade - 2], in[1024 + fade - 2]) << "still fading one sample before";
        // Bypass must return the input's own two sides bit for bit, not the mono sum the engine
        // works on.
        for (std::size_t i = 1024 + fade - 1; i < out.size(); ++i)
            ASSERT_EQ (out[i], in[i]) << i;
    }
}

TEST (Ce1Engine, BlockSizeDoesNotShow)
{
    const auto input = noise (2, 19200);
    std::vector<Signal> renders;
    // 9600 is a multiple of all four sizes, so the change of settings falls on the same sample in
    // every render, and ramps must run across block borders without a trace.
    for (const int block : { 1, 16, 480, 960 })
    {
        auto signal = input;
        auto engine = preparedEngine (2, 48000.0, Settings {});
        run (*engine, signal, block, 0, 9600);
        ASSERT_TRUE (engine->setSettings (vibrato (0.8f, 0.6f), false));
        run (*engine, signal, block, 9600);
        renders.push_back (signal);
    }
    for (const auto& r : renders)
        EXPECT_EQ (r, renders[0]);
}

// The kernel against the plain form, through every kind of change while
// playing.
TEST (Ce1Reference, TheEngineFollowsThePlainForm)
{
    struct Change
    {
        int at;
        Settings settings;
    };
    // The settings build up in s, so each entry keeps what the earlier ones set. The blend, for
    // one, is set at 9100 under the mix routing and is still 0.3 when DRY/WET comes on at 12000.
    const auto changes = [] {
        std::vector<Change> list;
        Settings s;
        // The assignment both starts s from the mix routing and yields the copy stored in the
        // list.
        list.push_back ({ 3000, s = mixRouting (0.8f) });
        s.chorusIntensity = 0.9f;
        list.push_back ({ 7000, s });
        s.highInputLevel = true;
        s.dryWetBlend = 0.3f;
        list.push_back ({ 9100, s });
        s.dryWetRouting = true;
        list.push_back ({ 12000, s });
        s.vibrato = true;
        s.vibratoDepth = 1.0f;
        s.vibratoRate = 0.6f;
        list.push_back ({ 15000, s });
        s.bypass = true;
        list.push_back ({ 20000, s });
        s.bypass = false;
        s.vibrato = false;
        // Bypass is released 300 samples after it was set, before its 10 ms fade can finish at any
        // of these rates (441 samples at 44.1 kHz). The fade has to turn round half way while
        // vibrato goes off as well.
        list.push_back ({ 20300, s });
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
        const int length = 30000;
        auto input = noise (scenario.channels, length, 7);
        for (auto& channel : input)
            channel[100] = 80.0f; // held at 64 by both
        auto fast = input, plain = input;
        auto engine = preparedEngine (scenario.channels, scenario.rate, Settings {});
        ce1::testing::PlainCe1 reference (scenario.channels, scenario.rate);
        int position = 0;
        // One round more than there are changes: the last plays from 20300 to the end with nothing
        // left to apply.
        for (std::size_t k = 0; k <= changes.size(); ++k)
        {
            // Both engines play up to the change before either receives it, so it takes effect on
            // the same sample in both.
            const int end = k < changes.size() ? changes[k].at : length;
            run (*engine, fast, 256, position, end);
            float* channels[2];
            // The reference works in place on plain, so its pointers are moved on to the current
            // segment.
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
        // Float against double arithmetic in the mixes and the cubic:
        // measured one float step of the 64-unit peak (7.6e-6); a wrong
        // step anywhere shows at 1e-3 or more.
        for (int c = 0; c < scenario.channels; ++c)
            EXPECT_LE (largestDifference (fast[(std::size_t) c], plain[(std::size_t) c]), 2 * 1.2e-7f * 64);
    }
}

} // namespace
