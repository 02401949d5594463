#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "Core/CEqp1a/Eqp1aEngine.h"
#include "Core/CEqp1a/PassiveNetwork.h"
#include "tests/Core/CEqp1a/EngineProbe.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

using namespace orvik;
namespace signals = orvik::testing;
using eqp1a::Settings;

namespace
{

using Signal = std::vector<std::vector<float>>;

// The amplitude of a sine of frequency f in x[from .. to), by least squares
// on its sine and cosine (no window: exact for a pure tone).
double toneAmplitude (const std::vector<float>& x, double f, double rate, int from, int to)
{
    double ss = 0, cc = 0, sc = 0, xs = 0, xc = 0;
    for (int i = from; i < to; ++i)
    {
        const double s = std::sin (2.0 * M_PI * f * i / rate), c = std::cos (2.0 * M_PI * f * i / rate);
        ss += s * s;
        cc += c * c;
        sc += s * c;
        xs += x[(std::size_t) i] * s;
        xc += x[(std::size_t) i] * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (xs * cc - xc * sc) / det, b = (xc * ss - xs * sc) / det;
    return std::hypot (a, b);
}

double dB (double ratio)
{
    return 20.0 * std::log10 (ratio);
}

// An engine prepared at once on its settings, played in chunks of 64.
struct Player
{
    eqp1a::Engine engine;
    int channels;

    Player (double rate, const Settings& s, int numChannels = 2) : channels (numChannels)
    {
        EXPECT_TRUE (engine.prepare (numChannels, true, rate));
        EXPECT_TRUE (engine.setSettings (s, true));
    }

    void play (Signal& signal, int from, int to)
    {
        for (int i = from; i < to; i += 64)
        {
            const int n = std::min (64, to - i);
            float* p[2] = { signal[0].data() + i, signal[(std::size_t) channels - 1].data() + i };
            EXPECT_TRUE (engine.process (p, channels, n));
        }
    }

    void play (Signal& signal) { play (signal, 0, (int) signal[0].size()); }
};

Signal stereoSine (double f, double rate, int length, double amplitude)
{
    const auto s = signals::sine (f, rate, length, amplitude);
    return { s, s };
}

TEST (Eqp1aEngine, SmallSignalResponseIsTheDigitisedNetwork)
{
    // The gain a setting adds, against the same engine with the knobs at 0
    // (the output section, the high-pass and the half-band pair are common
    // to both), equals the analog sections' level.
    struct Case
    {
        const char* name;
        std::function<void (Settings&)> set;
        std::vector<int> sections; // whose levels add up
        double hz;                 // 0: the natural frequency of the first
    };
    const Case cases[] = {
        { "high boost 10, 8 KCS, bandwidth 0, at its centre", [] (Settings& s) { s.highBoost = 10.0f; s.bandwidth = 0.0f; }, { 2 }, 0.0 },
        { "high boost 6, 3 KCS, bandwidth 10, at 5 kHz", [] (Settings& s) { s.highBoost = 6.0f; s.bandwidth = 10.0f; s.highFrequency = 0; }, { 2 }, 5000.0 },
        { "low boost 10, 60 CPS, at 100 Hz", [] (Settings& s) { s.lowBoost = 10.0f; s.lowFrequency = 2; }, { 0, 1 }, 100.0 },
        { "both low 10, 100 CPS, at 400 Hz", [] (Settings& s) { s.lowBoost = 10.0f; s.lowAtten = 10.0f; s.lowFrequency = 3; }, { 0, 1 }, 400.0 },
        { "high atten 10, 10 KCS, at 15 kHz", [] (Settings& s) { s.highAtten = 10.0f; }, { 3, 4 }, 15000.0 },
    };
    for (const double rate : { 44100.0, 96000.0 })
        for (const auto& c : cases)
        {
            SCOPED_TRACE (::testing::Message() << c.name << " at " << rate);
            Settings s;
            c.set (s);
            const auto analog = eqp1a::passiveNetwork().networkSections (s);
            const double hz = c.hz > 0.0 ? c.hz : std::sqrt (analog[(std::size_t) c.sections[0]].den0);
            double expected = 0.0;
            for (const int k : c.sections)
                expected += eqp1a::sectionLevel (analog[(std::size_t) k], hz);

            const int length = (int) (0.5 * rate);
            auto shaped = stereoSine (hz, rate, length, 0.01), flat = shaped;
            Player (rate, s).play (shaped);
            Player (rate, Settings {}).play (flat);
            const int from = length / 2;
            const double gain = dB (toneAmplitude (shaped[1], hz, rate, from, length) / toneAmplitude (flat[1], hz, rate, from, length));
            // The matched design meets the analog level exactly at the
            // section's natural frequency and within hundredths of a dB
            // elsewhere (measured: 0.016 dB at most, at 15 kHz of 88.2 kHz).
            EXPECT_NEAR (gain, expected, 0.02);
        }
}

TEST (Eqp1aEngine, BypassedItPlaysTheSanitisedInputOnTheLatencyGrid)
{
    struct Case
    {
        double rate;
        int delay;
    };
    for (const auto& c : { Case { 44100.0, 47 }, Case { 48000.0, 47 }, Case { 88200.0, 0 }, Case { 96000.0, 0 }, Case { 192000.0, 0 } })
    {
        SCOPED_TRACE (c.rate);
        signals::ModuleRunner runner ("c-eqp-1a");
        runner.set ("high-boost", 10.0).set ("low-boost", 7.0).set ("input-trim", 12.0).set ("headroom", 12.0);
        runner.bypass = true;
        ASSERT_TRUE (runner.prepare (2, c.rate).wasOk());
        EXPECT_EQ (runner.engine->getLatencySamples(), c.delay);

        auto input = signals::musicLike (c.rate, 3000, 2, 5);
        input[0][100] = std::numeric_limits<float>::quiet_NaN();
        input[1][200] = 100.0f;
        input[0][300] = -std::numeric_limits<float>::infinity();
        auto output = input;
        ASSERT_TRUE (runner.run (output, 37));
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 3000; ++i)
            {
                const float x = i < c.delay ? 0.0f : input[(std::size_t) ch][(std::size_t) (i - c.delay)];
                const float expected = std::isfinite (x) ? std::clamp (x, -64.0f, 64.0f) : 0.0f;
                ASSERT_EQ (output[(std::size_t) ch][(std::size_t) i], expected) << ch << " " << i;
            }
    }
}

TEST (Eqp1aEngine, NonFiniteInputPlaysAsSilenceAndHugeInputAsItsLimit)
{
    struct Case
    {
        float wild, tame;
    };
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& c : { Case { std::numeric_limits<float>::quiet_NaN(), 0.0f }, Case { inf, 0.0f }, Case { -inf, 0.0f },
                           Case { 100.0f, 64.0f }, Case { -1e30f, -64.0f } })
    {
        SCOPED_TRACE (c.wild);
        Settings s;
        s.highBoost = 8.0f;
        s.lowBoost = 5.0f;
        auto wild = signals::musicLike (48000.0, 2000, 2, 9), tame = wild;
        wild[0][500] = wild[1][777] = c.wild;
        tame[0][500] = tame[1][777] = c.tame;
        Player (48000.0, s).play (wild);
        Player (48000.0, s).play (tame);
        EXPECT_EQ (wild, tame);
    }
}

TEST (Eqp1aEngine, FadesTakeTheirTimes)
{
    // The bypass lands exactly on the dry signal after 10 ms of host
    // samples; the EQ-in fade meets the output of an engine that had the
    // network out all along after 30 ms (then only the recursive stages
    // after it still remember the fade, far below the tone).
    const double rate = 48000.0;
    const int latency = 47, length = 9600, at = 2048;
    Settings s;
    s.highBoost = 10.0f;
    s.bandwidth = 0.0f;
    const double hz = 7927.0;

    struct Case
    {
        const char* name;
        std::function<void (Settings&)> change;
        int expectedSamples;
        int tolerance; // samples
        bool exact;
    };
    const Case cases[] = {
        // The dry and wet paths meet exactly where the ramp ends: its 480th
        // step, on the 480th sample from the change.
        { "bypass", [] (Settings& t) { t.bypass = true; }, 479, 0, true },
        // 1440 host samples of frames, then the way down of the half-band
        // pair (23.5 samples), whose taps and the threshold blur the end
        // by a few samples (measured: 1460).
        { "eq-in", [] (Settings& t) { t.eqIn = false; }, 1440 + 23, 6, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto input = stereoSine (hz, rate, length, 0.05);
        auto moved = input, target = input;
        Settings after = s;
        c.change (after);

        Player player (rate, s);
        player.play (moved, 0, at);
        ASSERT_TRUE (player.engine.setSettings (after, false));
        player.play (moved, at, length);

        int end = -1;
        if (c.exact)
        {
            // Bypassed: the input 47 samples earlier.
            for (int i = latency; i < length; ++i)
                target[0][(std::size_t) i] = input[0][(std::size_t) (i - latency)];
            for (int i = length - 1; i >= at && moved[0][(std::size_t) i] == target[0][(std::size_t) i]; --i)
                end = i;
        }
        else
        {
            Player (rate, after).play (target);
            for (int i = length - 1; i >= at && std::fabs (moved[0][(std::size_t) i] - target[0][(std::size_t) i]) < 0.0005; --i)
                end = i;
        }
        EXPECT_NEAR (end - at, c.expectedSamples, c.tolerance);
    }
}

TEST (Eqp1aEngine, HeadroomMovesTheSaturationNotTheLevel)
{
    const double rate = 48000.0, hz = 60.0;
    const int length = 24000, from = 12000;
    const auto run = [&] (float headroomDb, double amplitude, double measureHz) {
        Settings s;
        s.headroomDb = headroomDb;
        auto x = stereoSine (hz, rate, length, amplitude);
        Player (rate, s).play (x);
        return toneAmplitude (x[0], measureHz, rate, from, length);
    };

    // Quiet: the headroom gain is undone after the curves, whose cubic
    // terms move a -40 dBFS tone by less than 1e-5 dB (measured: 4e-7 dB).
    const double quiet = run (0.0f, 0.01, hz);
    for (const float headroom : { -12.0f, 12.0f })
        EXPECT_NEAR (dB (run (headroom, 0.01, hz) / quiet), 0.0, 1e-4) << headroom;

    // Loud: 12 dB more drive into the curves, about 24 dB more third
    // harmonic relative to the tone (a cubic term's share grows with the
    // square of the level; measured 23.9 dB).
    const auto third = [&] (float headroom) { return dB (run (headroom, 0.5, 3 * hz) / run (headroom, 0.5, hz)); };
    EXPECT_NEAR (third (12.0f) - third (0.0f), 23.9, 0.3);
}

TEST (Eqp1aEngine, RepeatedSettingsStartNothing)
{
    Settings s;
    s.highBoost = 4.0f;
    s.inputTrimDb = -3.0f;
    auto once = signals::musicLike (44100.0, 6000, 2, 3), every = once;

    Player a (44100.0, s), b (44100.0, s);
    Settings next = s;
    next.highBoost = 9.0f;
    next.headroomDb = 6.0f;
    EXPECT_TRUE (a.engine.setSettings (next, false));
    EXPECT_TRUE (b.engine.setSettings (next, false));
    a.play (once);
    for (int i = 0; i < 6000; i += 64)
    {
        EXPECT_TRUE (b.engine.setSettings (next, false));
        b.play (every, i, std::min (6000, i + 64));
    }
    EXPECT_EQ (once, every);
}

TEST (Eqp1aEngine, BlockSizeDoesNotShow)
{
    // The same values changing at the same samples, in blocks of any size.
    struct Edit
    {
        int at;
        const char* id;
        double value;
    };
    const Edit edits[] = { { 1000, "high-boost", 9.0 }, { 1500, "low-boost", 6.0 }, { 2700, "eq-in", 0.0 },
                           { 3300, "eq-in", 1.0 }, { 4100, "headroom", 9.0 } };
    for (const double rate : { 44100.0, 96000.0 })
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (::testing::Message() << rate << " Hz, " << channels << " channels");
            const auto source = signals::musicLike (rate, 6000, channels, 11);
            Signal first;
            for (const int block : { 64, 1, 13, 100, 512 })
            {
                signals::ModuleRunner runner ("c-eqp-1a");
                runner.set ("bandwidth", 2.0).set ("high-frequency", 5);
                ASSERT_TRUE (runner.prepare (channels, rate).wasOk());
                auto signal = source;
                std::vector<float*> p ((std::size_t) channels);
                std::size_t next = 0;
                for (int i = 0; i < 6000;)
                {
                    while (next < std::size (edits) && edits[next].at <= i)
                    {
                        runner.set (edits[next].id, edits[next].value);
                        ++next;
                    }
                    int n = std::min (block, 6000 - i);
                    if (next < std::size (edits))
                        n = std::min (n, edits[next].at - i);
                    for (int ch = 0; ch < channels; ++ch)
                        p[(std::size_t) ch] = signal[(std::size_t) ch].data() + i;
                    ASSERT_TRUE (runner.engine->process (p.data(), channels, n, runner.values.data(), runner.values.size(), false));
                    i += n;
                }
                if (first.empty())
                    first = signal;
                else
                    EXPECT_EQ (signal, first) << "blocks of " << block;
            }
        }
}

TEST (Eqp1aEngine, AfterANonFiniteOutputTheNetworkStaysOutUntilTheSettingsChange)
{
    const double rate = 48000.0, hz = 7927.0;
    const int step = 4800; // 100 ms per stage
    Settings s;
    s.highBoost = 10.0f;
    s.bandwidth = 0.0f;
    auto x = stereoSine (hz, rate, 5 * step, 0.01);
    const auto input = x;
    Player player (rate, s);
    const auto levelOf = [&] (int stage) {
        return dB (toneAmplitude (x[1], hz, rate, stage * step + step / 2, (stage + 1) * step)
                   / toneAmplitude (input[1], hz, rate, stage * step + step / 2, (stage + 1) * step));
    };

    player.play (x, 0, step);
    eqp1a::EngineProbe::poisonSection (player.engine, 2);
    player.play (x, step, 2 * step);
    // Identical settings change nothing.
    EXPECT_TRUE (player.engine.setSettings (s, false));
    player.play (x, 2 * step, 3 * step);
    Settings moved = s;
    moved.outputTrimDb = 0.01f;
    EXPECT_TRUE (player.engine.setSettings (moved, false));
    player.play (x, 3 * step, 5 * step);

    // The first output sample that met the poisoned state is 0; none after
    // it is non-finite.
    const auto first = std::find_if (x[0].begin() + step, x[0].end(), [] (float v) { return v == 0.0f; });
    EXPECT_LT (first - x[0].begin(), step + 64);
    EXPECT_TRUE (std::all_of (x[0].begin(), x[0].end(), [] (float v) { return std::isfinite (v); }));

    // Boosted, then pass-through sections and an open high-pass (the
    // amplifier and transformer leave a quiet tone as it is), then the
    // network back after its glide, through 0.01 dB more output trim.
    const double boosted = levelOf (0);
    EXPECT_GT (boosted, 15.0);
    // (Measured: 1e-6 dB off.)
    EXPECT_NEAR (levelOf (1), 0.0, 1e-4);
    EXPECT_NEAR (levelOf (2), 0.0, 1e-4);
    EXPECT_NEAR (levelOf (4), boosted + 0.01, 1e-4);
}

} // namespace
