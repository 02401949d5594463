#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "Core/CHeat/HeatEngine.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

using namespace orvik;
namespace signals = orvik::testing;

namespace
{

using Signal = std::vector<std::vector<float>>;

struct Change
{
    int at; // host sample; a multiple of every block size it is rendered with
    heat::Settings settings;
};

// The engine on its own, driven block by block with settings that change
// (ramped) at chosen samples.
Signal render (double rate, const heat::Settings& initial, const Signal& input, int block,
               const std::vector<Change>& changes = {})
{
    heat::Engine engine;
    EXPECT_TRUE (engine.prepare ((int) input.size(), true, rate));
    EXPECT_TRUE (engine.setSettings (initial, true));
    Signal out = input;
    const int length = (int) input[0].size();
    std::vector<float*> pointers (out.size());
    for (int start = 0; start < length; start += block)
    {
        for (const auto& change : changes)
            if (change.at >= start && change.at < start + block)
            {
                EXPECT_EQ (change.at, start) << "changes fall on block boundaries";
                EXPECT_TRUE (engine.setSettings (change.settings, false));
            }
        for (std::size_t ch = 0; ch < out.size(); ++ch)
            pointers[ch] = out[ch].data() + start;
        EXPECT_TRUE (engine.process (pointers.data(), (int) out.size(), std::min (block, length - start)));
    }
    return out;
}

heat::Settings with (void (*change) (heat::Settings&))
{
    heat::Settings s;
    change (s);
    return s;
}

Signal stereoSine (double frequency, double rate, int length, double amplitude)
{
    return { signals::sine (frequency, rate, length, amplitude), signals::sine (frequency, rate, length, amplitude, 0.7) };
}

// An impulse comes out where the reported latency says, dry and wet alike.
TEST (HeatEngine, ImpulseArrivesAtTheReportedLatency)
{
    struct Case
    {
        double rate;
        int latency;
    };
    for (const auto& c : { Case { 44100.0, 47 }, Case { 48000.0, 47 }, Case { 88200.0, 0 }, Case { 96000.0, 0 },
                           Case { 192000.0, 0 } })
    {
        for (const float mix : { 0.0f, 1.0f })
        {
            signals::ModuleRunner runner ("c-heat");
            runner.set ("mix", 100.0 * mix);
            ASSERT_TRUE (runner.prepare (2, c.rate).wasOk());
            EXPECT_EQ (runner.engine->getLatencySamples(), c.latency);
            Signal x (2, std::vector<float> (1024, 0.0f));
            x[0][100] = x[1][100] = 0.01f;
            ASSERT_TRUE (runner.run (x));
            for (const auto& channel : x)
            {
                const auto peak = std::max_element (channel.begin(), channel.end(),
                                                    [] (float a, float b) { return std::fabs (a) < std::fabs (b); });
                EXPECT_EQ (peak - channel.begin(), 100 + c.latency) << c.rate << " Hz, mix " << mix;
            }
        }
    }
}

// With compensation on, the band below the low cut is taken out before the
// shaper and added back as it came, so a tone far below the cut passes at
// full drive. What remains is the high-pass's leak at the tone, (f / fc)^2
// = 0.25 % for 25 Hz under a 500 Hz cut (4.3 octaves), which the 24 dB
// compensation factor c scales by c - 1 (0.59 "WARM", 2.03 "HOT", 0.04
// "CONSOLE", 0 "IRON"), plus the harmonics of that leak. Without
// compensation the whole sum is scaled by the drive gain, low band
// included: the output step of the algorithm, against its purpose's
// "always at unity".
TEST (HeatEngine, LowBandPassesUnchangedAtFullDriveWithCompensation)
{
    constexpr double rate = 48000.0;
    constexpr int length = 48000;
    const auto input = stereoSine (25.0, rate, length, 0.5);
    struct Case
    {
        int style;
        bool compensation;
        double expectedGain;
        // Of the tone's amplitude: a fifth above (c - 1) x 0.25 %, and
        // 1e-5 where nothing else remains (the half-band pair's passband
        // ripple and float rounding, measured at 1.3e-6 and 7.6e-6).
        double tolerance;
    };
    const double driveGain = std::pow (10.0, 24.0 / 20.0);
    const Case cases[] = {
        { heat::warm, true, 1.0, 0.0018 }, { heat::hot, true, 1.0, 0.0061 },        { heat::console, true, 1.0, 0.00013 },
        { heat::iron, true, 1.0, 1e-5 },   { heat::warm, false, driveGain, 1e-5 }, { heat::iron, false, driveGain, 1e-5 },
    };
    for (const auto& c : cases)
    {
        heat::Settings s;
        s.style = c.style;
        s.drive = 24.0f;
        s.mix = 1.0f;
        s.lowCut = 500.0f;
        s.levelCompensation = c.compensation;
        const auto out = render (rate, s, input, 64);
        double worst = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 24000; i < length; ++i) // after the filters have settled
                worst = std::max (worst, std::fabs (out[(std::size_t) ch][(std::size_t) i]
                                                    - c.expectedGain * input[(std::size_t) ch][(std::size_t) (i - 47)]));
        const double relative = worst / (0.5 * c.expectedGain);
        EXPECT_LT (relative, c.tolerance) << "style " << c.style << (c.compensation ? " compensated" : " uncompensated");
    }
}

// At 0 dB drive a small signal meets the curves near their origin, where
// they have unity slope; what is left is the compensation factor at 0 dB
// (0.0025 for "WARM" and "CONSOLE", 0.0148 for "HOT"), about 0.02 and
// 0.13 dB.
TEST (HeatEngine, SmallSignalAtZeroDriveKeepsItsLevel)
{
    constexpr double rate = 48000.0;
    constexpr int length = 24000;
    const auto input = stereoSine (1000.0, rate, length, 0.01);
    const double inputRms = 0.01 / std::sqrt (2.0);
    struct Case
    {
        int style;
        double expectedDb;
    };
    for (const auto& c : { Case { heat::warm, 0.021 }, Case { heat::hot, 0.128 }, Case { heat::console, 0.021 },
                           Case { heat::iron, 0.0 } })
    {
        heat::Settings s;
        s.style = c.style;
        s.drive = 0.0f;
        s.mix = 1.0f;
        const auto out = render (rate, s, input, 64);
        double sum = 0.0;
        for (int i = 12000; i < length; ++i)
            sum += (double) out[0][(std::size_t) i] * out[0][(std::size_t) i];
        const double gainDb = 20.0 * std::log10 (std::sqrt (sum / (length - 12000)) / inputRms);
        // The styles measure within 0.0015 dB of the factor: the curves'
        // curvature at -40 dBFS and the half-band pair's ripple move them
        // by less.
        EXPECT_NEAR (gainDb, c.expectedDb, 0.003) << "style " << c.style;
    }
}

// Mix 0 gives the dry signal, delayed by the latency, at the output gain:
// the wet path does not leak in at all.
TEST (HeatEngine, MixZeroIsTheDelayedDrySignalAtTheOutputGain)
{
    constexpr double rate = 44100.0;
    const auto input = signals::musicLike (rate, 8000, 2, 3);
    heat::Settings s;
    s.mix = 0.0f;
    s.output = -6.0f;
    s.drive = 20.0f;
    s.style = heat::hot;
    const auto out = render (rate, s, input, 64);
    const float gain = (float) std::pow (10.0, -6.0 / 20.0);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 8000; ++i)
            ASSERT_EQ (out[(std::size_t) ch][(std::size_t) i], i < 47 ? 0.0f : input[(std::size_t) ch][(std::size_t) (i - 47)] * gain)
                << ch << " " << i;
}

// Input is held to +-64 before anything else sees it.
TEST (HeatEngine, InputBeyondSixtyFourIsProcessedAsSixtyFour)
{
    const Signal big { std::vector<float> (500, 100.0f) }, held { std::vector<float> (500, 64.0f) };
    const Signal small { std::vector<float> (500, -1e6f) }, heldLow { std::vector<float> (500, -64.0f) };
    EXPECT_EQ (render (48000.0, {}, big, 64), render (48000.0, {}, held, 64));
    EXPECT_EQ (render (96000.0, {}, small, 64), render (96000.0, {}, heldLow, 64));
}

// A style switch fades between the two styles' outputs over 30 ms. While
// it fades, the output is about A + (B - A) xf with xf rising by 1/1440 per
// host sample, so each step is at most the larger of the two styles' own
// steps plus |B - A| / 1440; the bound adds 5 % for the fade's second-order
// terms (the compensation factor is faded too, and the filters after the
// shaper smooth the blend). The measured fraction of the way from A to B
// (mean removed, so the DC blocker's slow memory of the old style does not
// count) follows the fade's line.
TEST (HeatEngine, StyleSwitchFadesOverThirtyMilliseconds)
{
    constexpr double rate = 48000.0;
    constexpr int length = 24000;
    constexpr int switchAt = 9600; // 200 ms, a block boundary
    const auto input = stereoSine (440.0, rate, length, 0.5);
    heat::Settings warmStyle;
    warmStyle.mix = 1.0f;
    warmStyle.drive = 6.0f;
    heat::Settings hotStyle = warmStyle;
    hotStyle.style = heat::hot;

    const auto a = render (rate, warmStyle, input, 64);
    const auto b = render (rate, hotStyle, input, 64);
    const auto s = render (rate, warmStyle, input, 64, { { switchAt, hotStyle } });

    const auto& left = s[0];
    for (int i = 0; i < switchAt; ++i)
        ASSERT_EQ (left[(std::size_t) i], a[0][(std::size_t) i]) << i;

    const auto largestStep = [] (const std::vector<float>& x, int from, int to) {
        double step = 0.0;
        for (int i = from + 1; i < to; ++i)
            step = std::max (step, (double) std::fabs (x[(std::size_t) i] - x[(std::size_t) i - 1]));
        return step;
    };
    double difference = 0.0;
    for (int i = switchAt; i < switchAt + 1600; ++i)
        difference = std::max (difference, (double) std::fabs (b[0][(std::size_t) i] - a[0][(std::size_t) i]));
    const double ownSteps = std::max (largestStep (a[0], 4800, length), largestStep (b[0], 4800, length));
    const double bound = (ownSteps + difference / 1440.0) * 1.05;
    EXPECT_LE (largestStep (left, switchAt - 100, switchAt + 2000), bound);
    EXPECT_GT (difference, 0.05) << "the styles differ enough for the fade to show";

    // The fade reaches the output through the down-sampling filter, 23.5
    // samples late.
    const auto fraction = [&] (double ms) {
        const int centre = switchAt + 24 + (int) std::lround (ms * 48.0);
        const int from = centre - 24, to = centre + 24;
        double meanS = 0.0, meanA = 0.0, meanB = 0.0;
        for (int i = from; i < to; ++i)
        {
            meanS += left[(std::size_t) i];
            meanA += a[0][(std::size_t) i];
            meanB += b[0][(std::size_t) i];
        }
        meanS /= to - from;
        meanA /= to - from;
        meanB /= to - from;
        double num = 0.0, den = 0.0;
        for (int i = from; i < to; ++i)
        {
            const double d = (b[0][(std::size_t) i] - meanB) - (a[0][(std::size_t) i] - meanA);
            num += ((left[(std::size_t) i] - meanS) - (a[0][(std::size_t) i] - meanA)) * d;
            den += d * d;
        }
        return num / den;
    };
    struct Point
    {
        double ms, expected;
    };
    // A 1 ms window spans a thirtieth of the fade, and the faded
    // compensation factor multiplies the faded harmonics: the estimates
    // stray from the line by up to 0.02.
    for (const auto& p : { Point { -5.0, 0.0 }, Point { 7.5, 0.25 }, Point { 15.0, 0.5 }, Point { 22.5, 0.75 },
                           Point { 35.0, 1.0 }, Point { 60.0, 1.0 } })
        EXPECT_NEAR (fraction (p.ms), p.expected, 0.03) << p.ms << " ms after the switch";
}

// Chunks of any size give the same output, bit for bit, through settings
// ramps, a style fade, bias (a moving operating point) and odd frame
// counts (below 88 kHz each host sample is two frames; above, a block of 37
// is an odd number of them).
TEST (HeatEngine, BlockSizeDoesNotShow)
{
    constexpr int change = 37 * 64;
    struct Case
    {
        const char* name;
        double rate;
        int channels;
        heat::Settings initial;
        std::vector<Change> changes;
    };
    const Case cases[] = {
        { "48 kHz defaults, then drive, tone and mix", 48000.0, 2, {},
          { { change, with ([] (auto& s) {
                  s.drive = 14.0f;
                  s.tone = 4.0f;
                  s.mix = 0.8f;
              }) } } },
        { "96 kHz HOT with bias, to IRON", 96000.0, 2, with ([] (auto& s) {
              s.style = heat::hot;
              s.bias = 0.6f;
              s.asymmetry = 0.4f;
              s.drive = 12.0f;
          }),
          { { change, with ([] (auto& s) {
                  s.style = heat::iron;
                  s.asymmetry = 0.1f;
                  s.lowCut = 200.0f;
              }) } } },
        { "44.1 kHz mono CONSOLE to WARM, uncompensated", 44100.0, 1, with ([] (auto& s) {
              s.style = heat::console;
              s.drive = 20.0f;
              s.levelCompensation = false;
              s.highCut = 5000.0f;
          }),
          { { change, with ([] (auto& s) {
                  s.style = heat::warm;
                  s.bias = 0.3f;
                  s.levelCompensation = false;
              }) } } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto input = signals::musicLike (c.rate, 6 * change, 2, 5);
        input.resize ((std::size_t) c.channels);
        const auto reference = render (c.rate, c.initial, input, 64, c.changes);
        for (const int block : { 1, 37, 74 })
            EXPECT_EQ (render (c.rate, c.initial, input, block, c.changes), reference) << "block " << block;
    }
}

// Refused settings change nothing: not the settings, not a ramp.
TEST (HeatEngine, RefusedSettingsLeaveTheEngineAsItWas)
{
    constexpr double rate = 48000.0;
    const auto input = signals::musicLike (rate, 4096, 2, 9);
    heat::Settings s;
    s.drive = 10.0f;
    const auto plain = render (rate, s, input, 64);

    struct Case
    {
        const char* name;
        void (*spoil) (heat::Settings&);
    };
    const Case cases[] = {
        { "style", [] (auto& t) { t.style = 4; } },
        { "drive", [] (auto& t) { t.drive = 24.5f; } },
        { "tone", [] (auto& t) { t.tone = -6.1f; } },
        { "mix", [] (auto& t) { t.mix = std::nanf (""); } },
        { "output", [] (auto& t) { t.output = 12.5f; } },
        { "low cut", [] (auto& t) { t.lowCut = 9.0f; } },
        { "high cut", [] (auto& t) { t.highCut = 22050.0f; } },
        { "asymmetry", [] (auto& t) { t.asymmetry = -0.01f; } },
        { "bias", [] (auto& t) { t.bias = INFINITY; } },
    };
    for (const auto& c : cases)
    {
        heat::Engine engine;
        ASSERT_TRUE (engine.prepare (2, true, rate));
        ASSERT_TRUE (engine.setSettings (s, true));
        auto out = input;
        float* channels[] = { out[0].data(), out[1].data() };
        ASSERT_TRUE (engine.process (channels, 2, 2048));
        heat::Settings bad = s;
        bad.style = heat::hot; // a valid change alongside
        c.spoil (bad);
        EXPECT_FALSE (engine.setSettings (bad, false)) << c.name;
        EXPECT_EQ (engine.getSettings(), s) << c.name;
        float* rest[] = { out[0].data() + 2048, out[1].data() + 2048 };
        ASSERT_TRUE (engine.process (rest, 2, 2048));
        EXPECT_EQ (out, plain) << c.name;
    }

    heat::Engine unprepared;
    EXPECT_FALSE (unprepared.setSettings (s, true));
    float x = 0.0f;
    float* one[] = { &x };
    EXPECT_FALSE (unprepared.process (one, 1, 1));
    EXPECT_FALSE (unprepared.prepare (3, true, rate));
    EXPECT_FALSE (unprepared.prepare (2, true, 32000.0));
}

} // namespace
