#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "Core/C1073/DunmoreEngine.h"
#include "tests/Core/C1073/EngineProbe.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

using namespace orvik;
namespace signals = orvik::testing;
using dunmore::EngineProbe;
using dunmore::FilterRequest;
using dunmore::Settings;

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
    dunmore::Engine engine;
    int channels;

    Player (double rate, const Settings& s, int numChannels = 2) : channels (numChannels)
    {
        EXPECT_TRUE (engine.prepare (numChannels, true, rate));
        EXPECT_TRUE (engine.setSettings (s, true));
    }

    void play (Signal& signal, int from, int to, int chunk = 64)
    {
        for (int i = from; i < to; i += chunk)
        {
            const int n = std::min (chunk, to - i);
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

TEST (DunmoreEngine, InputStagingReadsBackFromTheOutputLevel)
{
    // The line input spans -10..+20 dB, the mic input +20..+80 dB (the
    // pad takes 20 dB off, LO impedance x0.75); each clamps the gain step
    // to its own span, and the pad and LO act on the mic input only.
    struct Case
    {
        int input, inputGain;
        bool pad, lo;
        double expectedDb;
    };
    const double lo = 20.0 * std::log10 (0.75);
    const Case cases[] = {
        { 0, 0, false, false, -10.0 }, { 0, 2, false, false, 0.0 },  { 0, 6, false, false, 20.0 },
        { 0, 18, false, false, 20.0 }, { 0, 4, true, false, 10.0 },  { 0, 4, false, true, 10.0 },
        { 1, 0, false, false, 20.0 },  { 1, 6, false, false, 20.0 }, { 1, 12, false, false, 50.0 },
        { 1, 18, false, false, 80.0 }, { 1, 12, true, false, 30.0 }, { 1, 12, false, true, 50.0 + lo },
        { 1, 18, true, true, 60.0 + lo },
    };
    const double rate = 96000.0, hz = 1000.0;
    const int length = 24000, from = 12000;
    // Each case is fed so that its output sits near -60 dBFS, where the
    // clippers and the transformer's curves are linear to 1e-6 dB.
    const auto gainOf = [&] (const Case& c) {
        Settings s;
        s.input = c.input;
        s.inputGain = c.inputGain;
        s.pad = c.pad;
        s.micImpedanceLo = c.lo;
        const double amplitude = 1e-3 * std::pow (10.0, -c.expectedDb / 20.0);
        auto x = stereoSine (hz, rate, length, amplitude);
        Player (rate, s).play (x);
        return dB (toneAmplitude (x[0], hz, rate, from, length) / amplitude);
    };
    const double reference = gainOf (cases[1]);
    for (const auto& c : cases)
    {
        // The mic input's transformer moves its corner from 8.9 to 9.9 Hz,
        // a few 1e-5 dB at 1 kHz (measured: 4.5e-5 dB on every mic case).
        EXPECT_NEAR (gainOf (c) - reference, c.expectedDb, 2e-4)
            << (c.input == 1 ? "mic" : "line") << " step " << c.inputGain << (c.pad ? " pad" : "") << (c.lo ? " LO" : "");
    }
}

TEST (DunmoreEngine, SwitchChangesCrossFadeWithoutAClick)
{
    // A switch change plays a freshly designed bank, its filters empty,
    // faded in over 30 ms: no sample steps out of the tone's own
    // smoothness (its second difference), though the level moves by many
    // dB. A bank switched in at once would step by the whole signal.
    const double rate = 48000.0, hz = 150.0;
    const int length = 24000, at = 9600;
    Settings s;
    s.midFrequency = 1;
    s.midGainDb = 12.0f;
    Settings after = s;
    after.highPass = 4;
    after.midFrequency = 4;

    auto x = stereoSine (hz, rate, length, 0.3);
    Player player (rate, s);
    player.play (x, 0, at);
    ASSERT_TRUE (player.engine.setSettings (after, false));
    player.play (x, at, at + 1);
    EXPECT_TRUE (EngineProbe::crossfading (player.engine));
    player.play (x, at + 1, length);
    EXPECT_FALSE (EngineProbe::crossfading (player.engine));
    EXPECT_TRUE (EngineProbe::activeBank (player.engine).header == (FilterRequest { 0, 4, 3, 4, true }));

    const auto& y = x[0];
    const auto roughness = [&] (int from, int to) {
        double largest = 0.0;
        for (int i = from; i < to; ++i)
            largest = std::max (largest, std::fabs ((double) y[(std::size_t) i + 1] - 2.0 * y[(std::size_t) i] + y[(std::size_t) i - 1]));
        return largest;
    };
    const double before = toneAmplitude (y, hz, rate, at - 4800, at), settled = toneAmplitude (y, hz, rate, length - 4800, length);
    ASSERT_GT (std::fabs (dB (settled / before)), 10.0) << "the switch changes the level";
    const double steady = std::max (roughness (at - 4800, at), roughness (length - 4800, length - 1));
    // The fade's own slope and the new bank's settling add a little
    // (measured: 1.09 times the louder steady part).
    EXPECT_LT (roughness (at, at + 4800), 1.25 * steady);
}

TEST (DunmoreEngine, BandGainsStepEvery16FramesAndLandOnTheTarget)
{
    // At 96 kHz a frame is a sample. The target set before the first frame
    // moves on that frame, and then on every 16th; two 15 ms stages in
    // cascade, the value designed stopping exactly on the target once both
    // are within 0.001 dB.
    const double rate = 96000.0;
    Settings s;
    s.highGainDb = -4.0f;
    dunmore::Engine engine;
    ASSERT_TRUE (engine.prepare (2, true, rate));
    ASSERT_TRUE (engine.setSettings (s, true));
    s.highGainDb = 12.0f;
    ASSERT_TRUE (engine.setSettings (s, false));

    const int length = 28800;
    auto x = stereoSine (3000.0, rate, length, 0.05);
    std::vector<double> current ((std::size_t) length);
    for (int i = 0; i < length; ++i)
    {
        float* p[2] = { x[0].data() + i, x[1].data() + i };
        ASSERT_TRUE (engine.process (p, 2, 1));
        current[(std::size_t) i] = EngineProbe::bandCurrent (engine, 0);
        const double before = i == 0 ? -4.0 : current[(std::size_t) i - 1];
        if (i % 16 != 0)
        {
            ASSERT_EQ (current[(std::size_t) i], before) << i;
        }
        else if (current[(std::size_t) i] != 12.0)
        {
            ASSERT_NE (current[(std::size_t) i], before) << i;
        }
    }

    // 15 ms (91 updates, 15.17 ms): the cascade's step response
    // 1 - (1 + t/T) e^(-t/T) is at 26.8 % there; stepped every 16 frames the
    // second stage runs a little ahead (measured: 27.0 %).
    EXPECT_NEAR ((current[1440] + 4.0) / 16.0, 0.268, 0.005);
    const auto landed = std::find (current.begin(), current.end(), 12.0);
    ASSERT_NE (landed, current.end());
    const auto at = landed - current.begin();
    EXPECT_EQ (at % 16, 0);
    EXPECT_EQ (EngineProbe::bandFirst (engine, 0), 12.0);
    // The update before was not yet within 0.001 dB, the next one would
    // have been (each takes about 1 % of what is left).
    EXPECT_GT (12.0 - current[(std::size_t) at - 1], 0.001);
    EXPECT_LT (12.0 - current[(std::size_t) at - 1], 0.0011);

    // Landed, it plays as an engine designed at 12 dB from the start.
    s.highGainDb = 12.0f;
    auto y = stereoSine (3000.0, rate, length, 0.05);
    Player (rate, s).play (y);
    EXPECT_NEAR (dB (toneAmplitude (x[0], 3000.0, rate, length - 4800, length) / toneAmplitude (y[0], 3000.0, rate, length - 4800, length)),
                 0.0, 0.001);
}

TEST (DunmoreEngine, ARequestWaitsForTheFadeInProgress)
{
    // At 96 kHz the 30 ms fade is 2880 frames, and 2880 is a multiple of
    // 16: the first fade starts on the very first frame and ends on frame
    // 2880, where the request that came meanwhile starts the second.
    const double rate = 96000.0;
    dunmore::Engine engine;
    ASSERT_TRUE (engine.prepare (1, true, rate));
    ASSERT_TRUE (engine.setSettings (Settings {}, true));
    Settings s;
    s.midFrequency = 5;
    ASSERT_TRUE (engine.setSettings (s, false));

    const FilterRequest first { 0, 5, 3, 0, true }, second { 0, 5, 3, 2, true };
    auto x = signals::musicLike (rate, 7000, 1, 4);
    for (int i = 0; i < 7000; ++i)
    {
        if (i == 960)
        {
            s.highPass = 2;
            ASSERT_TRUE (engine.setSettings (s, false));
        }
        float* p[1] = { x[0].data() + i };
        ASSERT_TRUE (engine.process (p, 1, 1));
        const auto& header = EngineProbe::activeBank (engine).header;
        SCOPED_TRACE (i);
        if (i < 2880)
            ASSERT_TRUE (header == FilterRequest {});
        else if (i < 5760)
            ASSERT_TRUE (header == first);
        else
            ASSERT_TRUE (header == second);
        ASSERT_EQ (EngineProbe::crossfading (engine), i < 5760);
    }
}

TEST (DunmoreEngine, PolarityCrossFadesThroughZero)
{
    const double rate = 48000.0, hz = 1000.0;
    const int length = 12000, at = 4800, latency = 47;
    Settings s;
    s.highGainDb = 5.0f;
    s.midGainDb = -4.0f;
    auto normal = stereoSine (hz, rate, length, 0.1), inverted = normal;
    Player (rate, s).play (normal);
    Player player (rate, s);
    player.play (inverted, 0, at);
    s.phaseInverted = true;
    ASSERT_TRUE (player.engine.setSettings (s, false));
    player.play (inverted, at, length);

    // Half-way through its 1440 host samples the polarity is 0: the tone
    // has gone.
    const int middle = at + 720 + latency;
    double near = 0.0;
    for (int i = middle - 24; i <= middle + 24; ++i)
        near = std::max (near, (double) std::fabs (inverted[0][(std::size_t) i]));
    EXPECT_LT (near, 0.1 * toneAmplitude (normal[0], hz, rate, at, length));
    // Landed, it is the normal output negated, to the bit.
    for (int i = at + 1440 + 2 * latency; i < length; ++i)
        ASSERT_EQ (inverted[0][(std::size_t) i], -normal[0][(std::size_t) i]) << i;
}

TEST (DunmoreEngine, BypassedItPlaysTheSanitisedInputOnTheLatencyGrid)
{
    struct Case
    {
        double rate;
        int delay;
    };
    for (const auto& c : { Case { 44100.0, 47 }, Case { 48000.0, 47 }, Case { 88200.0, 0 }, Case { 96000.0, 0 }, Case { 192000.0, 0 } })
    {
        SCOPED_TRACE (c.rate);
        signals::ModuleRunner runner ("c-1073");
        runner.set ("input", 1).set ("input-gain", 16).set ("high-gain", 10.0).set ("headroom", 12.0);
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

TEST (DunmoreEngine, BlockSizeDoesNotShow)
{
    // The same values changing at the same samples, in blocks of any size:
    // gains gliding, switches fading (one waiting for another), polarity,
    // bypass.
    struct Edit
    {
        int at;
        const char* id;
        double value;
    };
    const Edit edits[] = { { 700, "high-gain", 9.0 },  { 900, "low-gain", -12.0 }, { 1300, "mid-frequency", 5 },
                           { 1500, "high-pass", 3 },   { 2900, "input", 1 },       { 3300, "phase", 1 },
                           { 4100, "headroom", 9.0 }, { 4500, "eq", 0 },          { 5200, "bypass", 1 } };
    for (const double rate : { 44100.0, 96000.0 })
        for (const int channels : { 1, 2 })
        {
            SCOPED_TRACE (::testing::Message() << rate << " Hz, " << channels << " channels");
            const auto source = signals::musicLike (rate, 6000, channels, 11);
            Signal first;
            for (const int block : { 64, 1, 13, 100, 512 })
            {
                signals::ModuleRunner runner ("c-1073");
                runner.set ("mid-gain", 6.0).set ("low-frequency", 2);
                ASSERT_TRUE (runner.prepare (channels, rate).wasOk());
                auto signal = source;
                std::vector<float*> p ((std::size_t) channels);
                std::size_t next = 0;
                for (int i = 0; i < 6000;)
                {
                    while (next < std::size (edits) && edits[next].at <= i)
                    {
                        if (std::string (edits[next].id) == "bypass")
                            runner.bypass = true;
                        else
                            runner.set (edits[next].id, edits[next].value);
                        ++next;
                    }
                    int n = std::min (block, 6000 - i);
                    if (next < std::size (edits))
                        n = std::min (n, edits[next].at - i);
                    for (int ch = 0; ch < channels; ++ch)
                        p[(std::size_t) ch] = signal[(std::size_t) ch].data() + i;
                    ASSERT_TRUE (runner.engine->process (p.data(), channels, n, runner.values.data(), runner.values.size(), runner.bypass));
                    i += n;
                }
                if (first.empty())
                    first = signal;
                else
                    EXPECT_EQ (signal, first) << "blocks of " << block;
            }
        }
}

TEST (DunmoreEngine, ANonFiniteOutputClearsTheFiltersAndKeepsTheDesign)
{
    const double rate = 96000.0, hz = 2500.0;
    const int step = 9600;
    Settings s;
    s.midFrequency = 4;
    s.midGainDb = 12.0f;
    auto x = stereoSine (hz, rate, 3 * step, 0.05), fresh = x;
    const auto input = x;
    Player player (rate, s);
    player.play (x, 0, step);
    EngineProbe::poisonSection (player.engine, dunmore::midPeak);
    player.play (x, step, 3 * step);
    Player (rate, s).play (fresh);

    // The first sample that met the poisoned state is 0, and nothing after
    // it is non-finite.
    EXPECT_EQ (x[0][(std::size_t) step], 0.0f);
    EXPECT_EQ (x[1][(std::size_t) step], 0.0f);
    EXPECT_NE (x[0][(std::size_t) step + 1], 0.0f);
    EXPECT_TRUE (std::all_of (x[0].begin(), x[0].end(), [] (float v) { return std::isfinite (v); }));
    // The boost plays on from cleared filters (measured: 1e-7 dB off once
    // the transformer's 10 Hz low-pass has settled).
    const double boosted = toneAmplitude (fresh[0], hz, rate, 2 * step, 3 * step);
    EXPECT_GT (dB (boosted / toneAmplitude (input[0], hz, rate, 2 * step, 3 * step)), 10.0);
    EXPECT_NEAR (dB (toneAmplitude (x[0], hz, rate, 2 * step, 3 * step) / boosted), 0.0, 1e-3);
}

} // namespace
