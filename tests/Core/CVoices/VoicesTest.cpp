#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/CVoices/VoicesEngine.h"
#include "Core/CVoices/VoicesParameters.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/CTune/TuneSignals.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

namespace orvik::voices
{
namespace
{

using orvik::testing::ModuleRunner;

std::vector<std::vector<float>> stereoOf (const std::vector<float>& x)
{
    return { x, x };
}

std::vector<float> tone (double rate, double seconds, double midi = 57.0)
{
    return testing::sungTone (rate, (int) (seconds * rate), [midi] (double) { return midi; });
}

double rms (const std::vector<float>& y, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += (double) y[i] * y[i];
    return std::sqrt (sum / (double) (to - from));
}

TEST (VoicesParameters, ListAndConverterRoundTrip)
{
    const auto d = buildVoicesParameterDescriptors();
    ASSERT_EQ (d.size(), 30u);
    EXPECT_EQ (d[0].id, "voice-count");
    EXPECT_EQ (d[29].id, "voice.4.pan");
    EXPECT_EQ (d[24].name, "Voice 4 Enable");
    EXPECT_EQ (d[16].unit, "dB");

    // Every field set to its own value away from the defaults.
    ModuleRunner r ("c-voices");
    r.set ("voice-count", 1).set ("spread", 30).set ("detune", 12.5).set ("timing", 45).set ("mix", 80).set ("humanization", 60);
    const char* enables[] = { "voice.1.enable", "voice.2.enable", "voice.3.enable", "voice.4.enable" };
    for (int v = 0; v < 4; ++v)
    {
        const auto id = [v] (const char* what) { return "voice." + std::to_string (v + 1) + "." + what; };
        r.set (enables[v], v % 2);
        r.set (id ("pitch").c_str(), -7.0 + v);
        r.set (id ("formant").c_str(), 3.0 - v);
        r.set (id ("timing").c_str(), 10.0 + 5 * v);
        r.set (id ("level").c_str(), -12.0 + v);
        r.set (id ("pan").c_str(), -60.0 + 30 * v);
    }
    const auto s = convertVoicesParameters (r.values.data(), r.values.size(), true);
    EXPECT_EQ (s.voiceCount, 2);
    EXPECT_NEAR (s.spread, 0.3f, 1e-6f);
    EXPECT_NEAR (s.detuneCents, 12.5f, 1e-4f);
    EXPECT_NEAR (s.timingMs, 45.0f, 1e-4f);
    EXPECT_NEAR (s.mix, 0.8f, 1e-6f);
    EXPECT_NEAR (s.humanization, 0.6f, 1e-6f);
    EXPECT_TRUE (s.bypass);
    for (int v = 0; v < 4; ++v)
    {
        const auto& voice = s.voices[(std::size_t) v];
        EXPECT_EQ (voice.enabled, v % 2 == 1) << v;
        EXPECT_NEAR (voice.pitchSemitones, -7.0f + v, 1e-5f) << v;
        EXPECT_NEAR (voice.formantSemitones, 3.0f - v, 1e-5f) << v;
        EXPECT_NEAR (voice.timingMs, 10.0f + 5 * v, 1e-4f) << v;
        EXPECT_NEAR (voice.levelDb, -12.0f + v, 1e-5f) << v;
        EXPECT_NEAR (voice.pan, -0.6f + 0.3f * v, 1e-6f) << v;
    }
    EXPECT_TRUE (validateSettings (s));
}

TEST (VoicesSettings, RangesAreChecked)
{
    struct Case
    {
        const char* what;
        void (*change) (Settings&);
    };
    const Case cases[] = {
        { "no voices", [] (Settings& s) { s.voiceCount = 0; } },
        { "five voices", [] (Settings& s) { s.voiceCount = 5; } },
        { "spread", [] (Settings& s) { s.spread = 1.01f; } },
        { "detune", [] (Settings& s) { s.detuneCents = -0.1f; } },
        { "timing", [] (Settings& s) { s.timingMs = 61.0f; } },
        { "mix NaN", [] (Settings& s) { s.mix = std::nanf (""); } },
        { "humanization", [] (Settings& s) { s.humanization = 2.0f; } },
        { "voice 4 pitch, though one voice plays", [] (Settings& s) { s.voiceCount = 1; s.voices[3].pitchSemitones = 13.0f; } },
        { "formant", [] (Settings& s) { s.voices[1].formantSemitones = -12.5f; } },
        { "voice timing", [] (Settings& s) { s.voices[2].timingMs = -1.0f; } },
        { "level", [] (Settings& s) { s.voices[0].levelDb = 6.5f; } },
        { "pan infinite", [] (Settings& s) { s.voices[0].pan = INFINITY; } },
    };
    Engine engine;
    ASSERT_TRUE (engine.prepare (2, true, 48000.0));
    Settings good;
    good.mix = 0.7f;
    ASSERT_TRUE (engine.setSettings (good, true));
    for (const auto& c : cases)
    {
        Settings s = good;
        c.change (s);
        EXPECT_FALSE (validateSettings (s)) << c.what;
        EXPECT_FALSE (engine.setSettings (s, false)) << c.what;
        EXPECT_TRUE (engine.getSettings() == good) << c.what;
    }
    EXPECT_FALSE (Engine().setSettings (good, true)) << "unprepared";
}

// The spread across the voices with the defaults, and the edges of it.
TEST (VoicesMapping, DefaultsSpreadFourVoices)
{
    struct Expected
    {
        float pan, detune, timing;
    };
    const Expected defaults[] = { { -0.75f, -8.0f, 0.0f }, { -0.25f, -8.0f / 3, 20.0f / 3 }, { 0.25f, 8.0f / 3, 40.0f / 3 }, { 0.75f, 8.0f, 20.0f } };
    for (int i = 0; i < 4; ++i)
    {
        const auto t = Engine::targetsOf (Settings(), i);
        EXPECT_NEAR (t.gain, 0.5f, 1e-6f) << i;
        EXPECT_NEAR (t.pan, defaults[i].pan, 1e-6f) << i;
        EXPECT_NEAR (t.detuneCents, defaults[i].detune, 1e-5f) << i;
        EXPECT_NEAR (t.timingMs, defaults[i].timing, 1e-5f) << i;
    }
    Settings one;
    one.voiceCount = 1;
    one.voices[0].pan = 0.2f;
    const auto solo = Engine::targetsOf (one, 0);
    EXPECT_FLOAT_EQ (solo.gain, 1.0f);
    EXPECT_FLOAT_EQ (solo.pan, 0.2f);
    EXPECT_FLOAT_EQ (solo.detuneCents, 0.0f);
    EXPECT_FLOAT_EQ (solo.timingMs, 0.0f);
    Settings two;
    two.voiceCount = 2;
    two.spread = 1.0f;
    EXPECT_FLOAT_EQ (Engine::targetsOf (two, 0).pan, -1.0f);
    EXPECT_FLOAT_EQ (Engine::targetsOf (two, 1).pan, 1.0f);
    EXPECT_FLOAT_EQ (Engine::targetsOf (two, 1).timingMs, 20.0f);
    EXPECT_NEAR (Engine::targetsOf (two, 1).gain, std::sqrt (0.5f), 1e-6f);
}

TEST (VoicesModule, LatencyIsTheLookaheadOrNothing)
{
    struct Case
    {
        double rate;
        bool low;
        int latency;
    };
    for (const Case c : { Case { 44100.0, false, 2205 }, Case { 48000.0, false, 2400 }, Case { 96000.0, false, 4800 }, Case { 48000.0, true, 0 } })
    {
        ModuleRunner r ("c-voices");
        EXPECT_EQ (r.engine->getLatencySamples(), 2400) << "before preparation";
        r.engine->setLowLatency (c.low);
        ASSERT_TRUE (r.prepare (2, c.rate).wasOk());
        EXPECT_EQ (r.engine->getLatencySamples(), c.latency) << c.rate;
        EXPECT_EQ (r.engine->getTailSeconds(), 0.25);
        EXPECT_FALSE (r.engine->hasKeyDetector());
        EXPECT_TRUE (r.engine->query (false).isVoid());
    }
}

// Mix 0: the dry signal alone, exactly, late by the latency (or not at all
// in low latency); the voices never attenuate it.
TEST (VoicesModule, MixZeroIsTheDelayedDrySignal)
{
    for (const bool low : { false, true })
    {
        ModuleRunner r ("c-voices");
        r.set ("mix", 0);
        r.engine->setLowLatency (low);
        ASSERT_TRUE (r.prepare (2, 48000.0).wasOk());
        const auto x = testing::musicLike (48000.0, 9600, 2, 4);
        auto y = x;
        ASSERT_TRUE (r.run (y));
        const int d = r.engine->getLatencySamples();
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 9600; ++i)
            {
                ASSERT_EQ (y[(std::size_t) ch][(std::size_t) i], i < d ? 0.0f : x[(std::size_t) ch][(std::size_t) (i - d)]) << ch << " " << i;
            }
    }
}

// One voice at a time with the default spread: its share of the output (the
// output less the dry signal, mix 100 %) is the input at gain 0.5 and the
// pan weights min(1, 1 -+ pan), and its timing shows as the delay of an
// onset. The wet level follows the unity-ratio voice within 0.3 dB
// (measured within 0.05 dB; detune of +-8 cents does not move the level);
// onsets land within a grain's half period of the set timing: 3 ms.
TEST (VoicesModule, EachVoiceSitsWhereTheDefaultsPutIt)
{
    const double rate = 48000.0;
    const double pans[] = { -0.75, -0.25, 0.25, 0.75 };
    const double timings[] = { 0.0, 20.0 / 3, 40.0 / 3, 20.0 };
    const char* enables[] = { "voice.1.enable", "voice.2.enable", "voice.3.enable", "voice.4.enable" };
    const int length = (int) (0.8 * rate), onset = (int) (0.4 * rate);
    auto x = tone (rate, 0.8);
    std::fill (x.begin(), x.begin() + onset, 0.0f);
    std::fill (x.begin() + (int) (0.1 * rate), x.begin() + (int) (0.25 * rate), 0.0f);
    // A note before the onset lets the tracker voice itself first.
    const auto early = tone (rate, 0.1);
    std::copy (early.begin(), early.end(), x.begin());

    // Humanization adds 8 ms x h of delay beside its drifts, which start at
    // 0 and have moved less than 0.3 ms by the onset.
    struct Case
    {
        int v;
        double humanization, extraMs;
    };
    for (const Case c : { Case { 0, 0.0, 0.0 }, Case { 1, 0.0, 0.0 }, Case { 2, 0.0, 0.0 }, Case { 3, 0.0, 0.0 }, Case { 0, 100.0, 8.0 } })
    {
        const int v = c.v;
        ModuleRunner r ("c-voices");
        r.set ("mix", 100).set ("humanization", c.humanization);
        for (int k = 0; k < 4; ++k)
            r.set (enables[k], k == v ? 1 : 0);
        ASSERT_TRUE (r.prepare (2, rate).wasOk());
        auto y = stereoOf (x);
        ASSERT_TRUE (r.run (y));
        const int d = r.engine->getLatencySamples();
        std::vector<float> wet[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            wet[ch].resize ((std::size_t) length);
            for (int i = 0; i < length; ++i)
                wet[ch][(std::size_t) i] = y[(std::size_t) ch][(std::size_t) i] - (i >= d ? x[(std::size_t) (i - d)] : 0.0f);
        }
        const auto from = (std::size_t) (onset + d + (int) (0.1 * rate)), to = (std::size_t) length;
        const double dryLevel = rms (x, from - (std::size_t) d, to - (std::size_t) d);
        const double expected[2] = { 0.5 * std::min (1.0, 1.0 - pans[v]), 0.5 * std::min (1.0, 1.0 + pans[v]) };
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_NEAR (20.0 * std::log10 (rms (wet[ch], from, to) / dryLevel), 20.0 * std::log10 (expected[ch]), 0.3) << v << " " << ch;

        int first = -1;
        for (int i = onset; i < length && first < 0; ++i)
            if (std::fabs (wet[0][(std::size_t) i]) > 0.01f)
                first = i;
        EXPECT_NEAR ((first - onset - d) * 1000.0 / rate, timings[v] + c.extraMs, 3.0) << v << " " << c.humanization;
    }
}

// Against the plain form: the cosine of the phase at every sample. The
// rotation drifts by rounding only (measured 1.5e-12 over three targets at
// 48 kHz): 1e-9.
TEST (DriftGenerator, StartsAtZeroAndGlidesToANewTargetEveryThreeSeconds)
{
    const double rate = 48000.0, step = 0.3 / rate;
    const double turnCos = std::cos (M_PI * step), turnSin = std::sin (M_PI * step);
    DriftGenerator g;
    g.seed = 625341592u;
    g.restart();
    std::uint32_t state = g.seed;
    double previous = 0.0, next = 0.0, phase = 1.0;
    const int period = (int) std::ceil (rate / 0.3);
    double first = 0.0, peak = 0.0, worst = 0.0;
    int targets = 0;
    for (int i = 0; i < 3 * period; ++i)
    {
        phase += step;
        if (phase >= 1.0)
        {
            phase -= std::floor (phase);
            previous = next;
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            next = 2.0 * state / 4294967295.0 - 1.0;
            ++targets;
        }
        const double plain = previous + (next - previous) * 0.5 * (1.0 - std::cos (M_PI * phase));
        const double y = g.step (step, turnCos, turnSin);
        worst = std::max (worst, std::fabs (y - plain));
        if (i == 0)
            first = y;
        peak = std::max (peak, std::fabs (y));
    }
    EXPECT_LE (worst, 1e-9);
    EXPECT_EQ (targets, 3);
    EXPECT_NEAR (first, 0.0, 1e-9);
    EXPECT_LE (peak, 1.0);
    EXPECT_GT (peak, 0.05);
}

// Humanization moves each voice's pitch and delay; at 0 the ensemble is the
// same whatever the drifts do, at 100 % the render differs.
TEST (VoicesModule, HumanizationZeroHasNoDrift)
{
    const double rate = 48000.0;
    const auto x = tone (rate, 1.0);
    auto render = [&] (double humanization, int advanceDrifts) {
        ModuleRunner r ("c-voices");
        r.set ("humanization", humanization).set ("mix", 100);
        EXPECT_TRUE (r.prepare (1, rate).wasOk());
        std::vector<std::vector<float>> silence { std::vector<float> ((std::size_t) advanceDrifts, 0.0f) };
        EXPECT_TRUE (r.run (silence));
        std::vector<std::vector<float>> y { x };
        EXPECT_TRUE (r.run (y));
        return y[0];
    };
    // The same voices after the drifts have run on 2 s further (the
    // silence before leaves no trace in the voice: a whole number of
    // tracker hops and 5 ms marks). Only the rounding of the larger
    // positions differs (measured 6.5e-9); drifting voices differ by far more
    // (measured 0.018).
    const auto largestDifference = [] (const std::vector<float>& a, const std::vector<float>& b) {
        float worst = 0.0f;
        for (std::size_t i = 0; i < a.size(); ++i)
            worst = std::max (worst, std::fabs (a[i] - b[i]));
        return worst;
    };
    EXPECT_LT (largestDifference (render (0.0, 4800), render (0.0, 4800 + 25 * 3840)), 1e-6f);
    EXPECT_GT (largestDifference (render (1.0, 4800), render (1.0, 4800 + 25 * 3840)), 0.005f);
}

// The block sizes the host uses do not show in the output.
TEST (VoicesModule, BlockSizeDoesNotShow)
{
    const auto x = testing::musicLike (48000.0, 24000, 2, 9);
    std::vector<std::vector<float>> reference;
    for (const int chunk : { 64, 1, 17, 4096 })
    {
        ModuleRunner r ("c-voices");
        r.set ("humanization", 100);
        ASSERT_TRUE (r.prepare (2, 48000.0).wasOk());
        auto y = x;
        ASSERT_TRUE (r.run (y, chunk));
        if (reference.empty())
            reference = y;
        else
            EXPECT_EQ (y, reference) << chunk;
    }
}

// Settings equal to the stored ones do not restart a ramp: a mix change
// sent again on every block lands exactly where it lands sent once.
TEST (VoicesEngine, RepeatedSettingsDoNotRestartRamps)
{
    const auto x = testing::musicLike (48000.0, 9600, 2, 2);
    std::vector<std::vector<float>> outputs;
    for (const bool repeat : { false, true })
    {
        Engine e;
        ASSERT_TRUE (e.prepare (2, true, 48000.0));
        ASSERT_TRUE (e.setSettings (Settings(), true));
        Settings s;
        s.mix = 1.0f;
        s.voices[2].levelDb = -6.0f;
        auto y = x;
        for (int start = 0; start < 9600; start += 64)
        {
            if (start == 3200 || (repeat && start > 3200))
            {
                ASSERT_TRUE (e.setSettings (s, false));
            }
            float* p[2] = { y[0].data() + start, y[1].data() + start };
            ASSERT_TRUE (e.process (p, 2, 64));
        }
        outputs.push_back (y[0]);
    }
    EXPECT_EQ (outputs[0], outputs[1]);
}

// Bypass fades to the delayed dry signal over 10 ms and stays there.
TEST (VoicesModule, BypassFadesToTheDelayedDrySignal)
{
    const double rate = 48000.0;
    const auto x = tone (rate, 0.5);
    ModuleRunner r ("c-voices");
    r.set ("mix", 100);
    ASSERT_TRUE (r.prepare (2, rate).wasOk());
    auto y = stereoOf (x);
    const int at = 12000;
    std::vector<std::vector<float>> head { std::vector<float> (y[0].begin(), y[0].begin() + at), std::vector<float> (y[1].begin(), y[1].begin() + at) };
    std::vector<std::vector<float>> tail { std::vector<float> (y[0].begin() + at, y[0].end()), std::vector<float> (y[1].begin() + at, y[1].end()) };
    ASSERT_TRUE (r.run (head));
    r.bypass = true;
    ASSERT_TRUE (r.run (tail));
    const int d = 2400, fade = 480;
    bool differsDuringFade = false;
    for (int i = 0; i < (int) tail[0].size(); ++i)
    {
        const float dry = x[(std::size_t) (at + i - d)];
        if (i >= fade)
        {
            ASSERT_EQ (tail[0][(std::size_t) i], dry) << i;
        }
        else if (i > 0 && tail[0][(std::size_t) i] != dry)
            differsDuringFade = true;
    }
    EXPECT_TRUE (differsDuringFade);
}

TEST (VoicesModule, DisplayAnswersTheVoiceLevels)
{
    ModuleRunner r ("c-voices");
    r.set ("voice-count", 0); // voice 1 alone, at full gain
    ASSERT_TRUE (r.prepare (2, 48000.0).wasOk());
    juce::DynamicObject::Ptr display = new juce::DynamicObject();
    display->setProperty ("op", "display");
    const juce::var message (display.get());
    auto before = r.engine->handleCommand (message, r.values.data(), r.values.size());
    ASSERT_TRUE (before.getProperty ("levels", {}).isArray());
    EXPECT_EQ (before["levels"].size(), 4);
    EXPECT_EQ ((double) before["levels"][0], 0.0);

    auto y = stereoOf (tone (48000.0, 0.3));
    ASSERT_TRUE (r.run (y));
    const auto after = r.engine->handleCommand (message, r.values.data(), r.values.size());
    EXPECT_GT ((double) after["levels"][0], 0.15); // the tone peaks near 0.18
    for (int v = 1; v < 4; ++v)
        EXPECT_EQ ((double) after["levels"][v], 0.0) << "inactive";

    juce::DynamicObject::Ptr other = new juce::DynamicObject();
    other->setProperty ("op", "curves");
    EXPECT_TRUE (r.engine->handleCommand (juce::var (other.get()), r.values.data(), r.values.size()).isVoid());
    const auto meters = r.engine->getMeters();
    EXPECT_GT (meters[MeterSnapshot::inputPeak], 0.15f);
    EXPECT_GT (meters[MeterSnapshot::outputPeak], 0.15f);
}

} // namespace
} // namespace orvik::voices
