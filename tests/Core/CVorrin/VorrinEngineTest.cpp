#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "Core/CVorrin/VorrinEngine.h"
#include "Core/CVorrin/VorrinPresets.h"
#include "Shared/PitchTracker.h"
#include "engine/CoreAdapter.h"
#include "engine/rack/Rack.h"
#include "tests/Core/CVorrin/EngineProbe.h"
#include "tests/engine/rack/RackTestSupport.h"

using namespace orvik;
using vorrin::Engine;
using vorrin::Settings;

namespace
{

using Signal = std::vector<std::vector<float>>;

constexpr int deepBelow = 6, swarm = 12, witchTrial = 9, vaultEcho = 32, underworld = 0;

std::unique_ptr<Engine> preparedEngine (int channels, double rate, const Settings& s, double bpm = 140.0)
{
    auto engine = std::make_unique<Engine>();
    EXPECT_TRUE (engine->prepare (channels, true, rate));
    engine->setTempo (true, bpm);
    EXPECT_TRUE (engine->setSettings (s, true));
    return engine;
}

void run (Engine& engine, Signal& signal, int blockSize = 256, int from = 0, int to = -1)
{
    const int length = to < 0 ? (int) signal[0].size() : to;
    for (int start = from; start < length; start += blockSize)
    {
        float* channels[2];
        for (std::size_t c = 0; c < signal.size(); ++c)
            channels[c] = signal[c].data() + start;
        ASSERT_TRUE (engine.process (channels, (int) signal.size(), std::min (blockSize, length - start)));
    }
}

Signal sine (int channels, int length, double hz, double rate, float amplitude = 0.5f)
{
    Signal s ((std::size_t) channels, std::vector<float> ((std::size_t) length));
    for (auto& channel : s)
        for (int n = 0; n < length; ++n)
            channel[(std::size_t) n] = amplitude * (float) std::sin (2 * std::numbers::pi * hz * n / rate);
    return s;
}

// A tone with one clear peak per period (a pure sine has two equal ones,
// between which the pitch marks could not choose).
Signal peakyTone (int length, double hz, double rate)
{
    Signal s (1, std::vector<float> ((std::size_t) length));
    for (int n = 0; n < length; ++n)
    {
        const double w = 2 * std::numbers::pi * hz * n / rate;
        s[0][(std::size_t) n] = (float) (0.3 * (std::cos (w) + 0.5 * std::cos (2 * w) + 0.33 * std::cos (3 * w)));
    }
    return s;
}

Signal noise (int channels, int length, unsigned seed = 1)
{
    Signal s ((std::size_t) channels, std::vector<float> ((std::size_t) length));
    for (auto& channel : s)
        for (auto& x : channel)
        {
            seed = seed * 1664525u + 1013904223u;
            x = ((float) (seed >> 8) / 16777216.0f - 0.5f) * 0.8f;
        }
    return s;
}

Settings wet (int preset, float xs)
{
    Settings s;
    s.preset = preset;
    s.xsAmount = xs;
    s.mix = 1.0f;
    return s;
}

Settings wyvel (bool preserve, float xs)
{
    Settings s;
    s.wyvelModel = true;
    s.preserveFormants = preserve;
    s.xsAmount = xs;
    s.mix = 1.0f;
    s.lowerLevel = 1.0f;
    s.upperLevel = 1.0f;
    return s;
}

// The median pitch of a signal from the shared tracker, after a settling
// time.
double medianPitch (const std::vector<float>& x, double rate, double settleSeconds)
{
    PitchTracker tracker;
    tracker.preparePitchTracker (rate);
    std::vector<double> found;
    for (std::size_t n = 0; n < x.size(); ++n)
        if (tracker.pushPitchSample (x[n]) && (double) n > settleSeconds * rate && tracker.voiced)
            found.push_back (tracker.frequencyHz);
    if (found.size() < 50)
        return 0.0;
    std::sort (found.begin(), found.end());
    return found[found.size() / 2];
}

std::size_t loudestIn (const std::vector<float>& x, std::size_t from, std::size_t to)
{
    return (std::size_t) (std::max_element (x.begin() + (long) from, x.begin() + (long) to,
                                            [] (float a, float b) { return std::fabs (a) < std::fabs (b); })
                          - x.begin());
}

TEST (VorrinEngine, PreparesItsLines)
{
    for (const double rate : { 44100.0, 48000.0, 192000.0 })
    {
        Engine engine;
        ASSERT_TRUE (engine.prepare (2, true, rate));
        EXPECT_EQ (engine.getEchoBufferSize(), (std::size_t) (1.34 * rate) + 8) << rate;
        EXPECT_EQ (engine.getShifter (0).getHop(), (int) std::lround (0.011 * rate));
        EXPECT_EQ (engine.getEchoTimeMs(), 666.0f) << "the first preset's echo, landed at once";
    }
    Engine engine;
    for (const double rate : { 44099.0, 192001.0, std::numeric_limits<double>::quiet_NaN() })
        EXPECT_FALSE (engine.prepare (2, true, rate)) << rate;
    EXPECT_FALSE (engine.prepare (0, true, 48000.0));
    EXPECT_FALSE (engine.prepare (3, true, 48000.0));
    EXPECT_FALSE (engine.isPrepared());
}

// Each voice model's pitch, measured from the output with the shared
// tracker: the preset path's main shifter, and the harmoniser's voices
// through both methods, one voice at a time by XS.
TEST (VorrinEngine, OutputPitchFollowsTheModel)
{
    const double rate = 48000.0, hz = 220.0;
    struct Case
    {
        const char* name;
        Settings settings;
        double semitones;
    };
    auto lowerOnly = [] (bool preserve) {
        auto s = wyvel (preserve, 0.0f);
        s.lowerPitch = -7.0f;
        return s;
    };
    auto upperOnly = [] (bool preserve) {
        auto s = wyvel (preserve, 1.0f);
        s.upperPitch = 5.0f;
        return s;
    };
    // "Deep Below" at XS 0: no wobble, feedback, reverb or noise.
    const Case cases[] = {
        { "Vorrin, Deep Below", wet (deepBelow, 0.0f), -12.03 },
        { "T-Wyvel Shift, lower voice", lowerOnly (false), -7.0 },
        { "T-Wyvel Shift, upper voice", upperOnly (false), 5.0 },
        { "T-Wyvel Preserve, lower voice", lowerOnly (true), -7.0 },
        { "T-Wyvel Preserve, upper voice", upperOnly (true), 5.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto signal = peakyTone ((int) rate, hz, rate);
        run (*preparedEngine (1, rate, c.settings), signal);
        // As for the shifter alone: the tracker reads a steady tone to about
        // 0.3 %, a semitone is 6 %.
        EXPECT_NEAR (medianPitch (signal[0], rate, 0.3) / (hz * std::exp2 (c.semitones / 12.0)), 1.0, 0.005);
    }
}

// The preset path is mid only: both channels carry the same wet signal,
// and mix blends each with its own dry input.
TEST (VorrinEngine, VorrinIsMidOnlyAndMixBlendsTheDry)
{
    const double rate = 48000.0;
    const auto input = noise (2, 9600);
    auto full = input;
    run (*preparedEngine (2, rate, wet (underworld, 0.5f)), full);
    for (std::size_t i = 0; i < full[0].size(); ++i)
        ASSERT_NEAR (full[0][i], full[1][i], 2e-6f) << i; // dry + (wet - dry): float steps of the 0.4 input

    auto mono = Signal { input[0] };
    auto s = wet (underworld, 0.5f);
    run (*preparedEngine (1, rate, s), mono);
    auto half = input;
    s.mix = 0.25f;
    run (*preparedEngine (2, rate, s), half);
    for (int c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < half[0].size(); ++i)
        {
            // The mid of the noise pair differs from the left alone, so the
            // mono wet signal is not the stereo one: compare the blend.
            const float expected = input[(std::size_t) c][i] + (full[(std::size_t) c][i] - input[(std::size_t) c][i]) * 0.25f;
            ASSERT_NEAR (half[(std::size_t) c][i], expected, 2e-6f) << c << " " << i;
        }
    EXPECT_NE (mono[0], full[0]) << "mono is the left channel's own mid";
    // Mono plays the mid alone: the same as a stereo pair of one signal.
    auto twin = Signal { input[0], input[0] };
    run (*preparedEngine (2, rate, wet (underworld, 0.5f)), twin);
    EXPECT_EQ (mono[0], twin[0]);
    EXPECT_EQ (mono[0], twin[1]);

    s.mix = 0.0f;
    auto dry = input;
    run (*preparedEngine (2, rate, s), dry);
    EXPECT_EQ (dry, input) << "mix 0 is the dry input to the bit";
}

// In T-Wyvel the voices go to the sides by width: with one voice the side
// is +-half of it, so width 0 gives identical channels and width 2 the
// widest.
TEST (VorrinEngine, VoiceWidthSpreadsTheVoices)
{
    const double rate = 48000.0;
    const auto input = sine (2, 9600, 220.0, rate);
    auto s = wyvel (false, 0.5f);
    s.voiceWidth = 0.0f;
    auto narrow = input;
    run (*preparedEngine (2, rate, s), narrow);
    for (std::size_t i = 0; i < narrow[0].size(); ++i)
        ASSERT_NEAR (narrow[0][i], narrow[1][i], 1e-6f) << i;
    s.voiceWidth = 2.0f;
    auto wide = input;
    run (*preparedEngine (2, rate, s), wide);
    double difference = 0.0;
    for (std::size_t i = 4800; i < wide[0].size(); ++i)
        difference = std::max (difference, (double) std::fabs (wide[0][i] - wide[1][i]));
    EXPECT_GT (difference, 0.05);
}

TEST (VorrinEngine, XsMovesTheWeightBetweenTheVoices)
{
    struct Case
    {
        float xs, lower, upper; // of the set levels
    };
    for (const auto& c : { Case { 0.0f, 1.0f, 0.0f }, Case { 0.25f, 1.0f, 0.5f }, Case { 0.5f, 1.0f, 1.0f },
                           Case { 0.75f, 0.5f, 1.0f }, Case { 1.0f, 0.0f, 1.0f } })
    {
        auto s = wyvel (false, c.xs);
        s.lowerLevel = 0.35f;
        s.upperLevel = 0.5f;
        auto engine = preparedEngine (2, 48000.0, s);
        EXPECT_FLOAT_EQ (engine->getLowerGainTarget(), c.lower * 0.35f) << c.xs;
        EXPECT_FLOAT_EQ (engine->getUpperGainTarget(), c.upper * 0.5f) << c.xs;
    }
    // Measured: at XS 0 the upper voice is silent, at XS 1 the lower.
    const double rate = 48000.0;
    for (const float xs : { 0.0f, 1.0f })
    {
        auto s = wyvel (false, xs);
        s.lowerPitch = -12.0f;
        s.upperPitch = 12.0f;
        auto signal = sine (1, (int) rate, 220.0, rate);
        run (*preparedEngine (1, rate, s), signal);
        const double expected = xs == 0.0f ? 110.0 : 440.0;
        EXPECT_NEAR (medianPitch (signal[0], rate, 0.3) / expected, 1.0, 0.005) << xs;
    }
}

// The echo of an impulse, read from the output: the preset's time synced to
// the tempo and its level 0.955 x feedback of the first arrival.
TEST (VorrinEngine, EchoTimeAndLevelFromTheOutput)
{
    const double rate = 48000.0;
    auto s = wet (vaultEcho, 0.5f); // 1219 ms, feedback 0.4923, no pitch or wobble
    s.tempoSync = true;
    struct Case
    {
        double bpm, echoSamples;
    };
    for (const auto& c : { Case { 120.0, 48000.0 }, Case { 140.0, 1285.7142857142858 * 48.0 } })
    {
        SCOPED_TRACE (c.bpm);
        const int length = (int) (2.9 * rate);
        Signal signal (1, std::vector<float> ((std::size_t) length, 0.0f));
        signal[0][0] = 1.0f;
        run (*preparedEngine (1, rate, s, c.bpm), signal);
        const auto first = loudestIn (signal[0], 0, 4000);
        EXPECT_EQ (first, 604u) << "the shifter's base delay";
        const auto echo = loudestIn (signal[0], first + 1000, first + (std::size_t) (1.5 * c.echoSamples));
        // The cubic read spreads a fractional delay over its neighbours.
        EXPECT_NEAR ((double) (echo - first), c.echoSamples, 0.5);
        if (c.bpm == 120.0)
        {
            const auto second = loudestIn (signal[0], echo + 1000, (std::size_t) length);
            EXPECT_EQ (second - echo, 48000u);
            // The network's diffuse share lies under each arrival: measured
            // 0.0013 off the loop gain; a feedback off by 1 % is 0.0047.
            EXPECT_NEAR (signal[0][echo] / signal[0][first], 0.955 * 0.4923, 0.003);
            EXPECT_NEAR (signal[0][second] / signal[0][echo], 0.955 * 0.4923, 0.003);
        }
    }
}

// In a prepared rack with "TEMPO", the tempo of the first block is played
// at once (the echo arrives at its synced time); a later change ramps the
// echo time over 250 ms.
TEST (VorrinEngine, RackTempoJumpsFirstAndRampsLater)
{
    Rack rack;
    juce::String uuid;
    ASSERT_TRUE (rack.addModule ("c-vorrin", &uuid).wasOk());
    ASSERT_TRUE (rack.setModuleParameter (uuid, "timing", 1.0f).wasOk());
    ASSERT_TRUE (rack.setModuleParameter (uuid, "preset", vaultEcho / 35.0f).wasOk());
    ASSERT_TRUE (rack.setModuleParameter (uuid, "mix", 1.0f).wasOk());
    ASSERT_TRUE (rack.prepare (1, 48000.0).wasOk());
    auto* adapter = dynamic_cast<CoreAdapter<Engine, Settings>*> (rack.preparedModules[0]->engine.get());
    ASSERT_NE (adapter, nullptr);
    EXPECT_FLOAT_EQ (adapter->engine.getEchoTimeMs(), 1285.7142857f) << "prepared at the rack's 140 BPM";

    // The host's tempo arrives with the first block.
    rack.tempoBpm = 120.0;
    Signal signal (1, std::vector<float> (64000, 0.0f));
    signal[0][0] = 1.0f;
    Signal first (1, std::vector<float> (signal[0].begin(), signal[0].begin() + 64));
    ASSERT_TRUE (orvik::testing::render (rack, first, 64));
    EXPECT_EQ (adapter->engine.getEchoTimeMs(), 1000.0f) << "no ramp from 140 BPM's time";
    EXPECT_FALSE (adapter->engine.getEchoTimeRamp().isRamping());
    Signal rest (1, std::vector<float> (signal[0].begin() + 64, signal[0].end()));
    ASSERT_TRUE (orvik::testing::render (rack, rest, 64));
    std::copy (first[0].begin(), first[0].end(), signal[0].begin());
    std::copy (rest[0].begin(), rest[0].end(), signal[0].begin() + 64);
    EXPECT_EQ (loudestIn (signal[0], 2000, signal[0].size()) - loudestIn (signal[0], 0, 2000), 48000u);

    rack.tempoBpm = 140.0;
    const int ramp = 12000; // 250 ms
    Signal quiet (1, std::vector<float> (64, 0.0f));
    std::vector<float> times;
    for (int n = 0; n < ramp + 640; n += 64)
    {
        ASSERT_TRUE (orvik::testing::render (rack, quiet, 64));
        times.push_back (adapter->engine.getEchoTimeMs());
    }
    // Linear from 1000 to 1285.71 ms: after k blocks k x 64 / 12000 of the way.
    EXPECT_FLOAT_EQ (times.back(), 1285.7142857f) << "lands on the target";
    for (std::size_t k = 0; k < times.size(); ++k)
    {
        const double share = std::min (1.0, (double) ((k + 1) * 64) / ramp);
        // A float ramp adds 12000 steps of 0.024 ms to about 1280: its
        // rounding drifts by up to 0.07 ms before the last step lands.
        EXPECT_NEAR (times[k], 1000.0 + share * 285.7142857, 0.1) << k;
    }
}

TEST (VorrinEngine, TailEstimates)
{
    const auto echoTail = [] (double ms, double feedback) {
        return ms * 0.001 * std::ceil (std::log (1e-6) / std::log (0.955 * feedback)) + 0.25;
    };
    struct Case
    {
        const char* name;
        Settings settings;
        double expected;
    };
    auto bypassed = wet (underworld, 0.5f);
    bypassed.bypass = true;
    auto silentMix = wet (underworld, 0.5f);
    silentMix.mix = 0.0f;
    auto synced = wet (vaultEcho, 0.5f);
    synced.tempoSync = true; // 1000 ms at 120 BPM
    const Case cases[] = {
        // Noise: the echo tail plus 44.21 s, which outlasts any reverb.
        { "Underworld", wet (underworld, 0.5f), echoTail (666, 0.3462) + 44.20963378548568 },
        // No noise, no reverb: the echo alone.
        { "Swarm", wet (swarm, 0.5f), echoTail (191, 0.7615) },
        // No feedback: 0.25 s of echo; reverb below the noise.
        { "Witch Trial", wet (witchTrial, 0.5f), 0.25 + 44.20963378548568 },
        // Reverb: 2 x 1.05 x its decay, 3.9 + 3.81 x (0.8692 - 0.7538...) / 0.2461... s.
        { "Vault Echo synced", synced,
          echoTail (1000, 0.4923) + 2.1 * (3.9 + (7.71 - 3.9) * (0.8692 - 0.7538461538461539) / (1 - 0.7538461538461539)) },
        { "Vault Echo at XS 0", wet (vaultEcho, 0.0f), 0.25 },
        { "T-Wyvel", wyvel (true, 0.5f), 0.25 },
        { "bypassed", bypassed, 0.25 },
        { "mix 0", silentMix, 0.25 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (preparedEngine (2, 48000.0, c.settings, 120.0)->getTailSeconds(), c.expected, 1e-9) << c.name;
    // The longest a reverb alone can ring: 2 x 1.05 x 7.71 s.
    EXPECT_NEAR (2.1 * Engine::reverbDecaySeconds (1.0), 16.191, 1e-9);
}

// The noise layer's envelope falls with a 3.2 s time constant, the reason
// for the 44.21 s tail (120 dB): measured from the output once the echo,
// the shifter and the reverb have died away, over 16 s rather than the
// whole tail.
TEST (VorrinEngine, NoiseLayerFallsAt3Point2Seconds)
{
    const double rate = 48000.0;
    auto s = wet (witchTrial, 0.5f); // no feedback, a short reverb, noise 0.3846
    const int length = (int) (20.0 * rate);
    auto signal = noise (1, length);
    std::fill (signal[0].begin() + (long) rate, signal[0].end(), 0.0f);
    run (*preparedEngine (1, rate, s), signal, 4096);
    // A line through the log level of quarter-second windows from 4 s on.
    std::vector<double> t, level;
    for (double from = 4.0; from + 0.25 <= 20.0; from += 0.25)
    {
        double sum = 0.0;
        for (auto i = (std::size_t) (from * rate); i < (std::size_t) ((from + 0.25) * rate); ++i)
            sum += (double) signal[0][i] * signal[0][i];
        t.push_back (from);
        level.push_back (0.5 * std::log (sum));
    }
    const double n = (double) t.size();
    double st = 0, sl = 0, stt = 0, stl = 0;
    for (std::size_t i = 0; i < t.size(); ++i)
    {
        st += t[i];
        sl += level[i];
        stt += t[i] * t[i];
        stl += t[i] * level[i];
    }
    const double slope = (n * stl - st * sl) / (n * stt - st * st);
    // Band-limited noise (about 140 Hz wide) in quarter-second windows
    // varies by about 12 % in level; over 64 windows the fitted time
    // constant is good to about 1 % (measured 3.23 s); a fall of 3.0 s is 6 %
    // off.
    EXPECT_NEAR (-1.0 / slope, 3.2, 0.06);
}

TEST (VorrinEngine, RefusedSettingsLeaveThePreviousInForce)
{
    Engine unprepared;
    EXPECT_FALSE (unprepared.setSettings (Settings {}, true));

    constexpr float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        void (*change) (Settings&);
        bool accepted;
    };
    const Case cases[] = {
        { "preset 35", [] (Settings& s) { s.preset = 35; }, true },
        { "preset 36", [] (Settings& s) { s.preset = 36; }, false },
        { "preset -1", [] (Settings& s) { s.preset = -1; }, false },
        { "XS 1", [] (Settings& s) { s.xsAmount = 1.0f; }, true },
        { "XS above 1", [] (Settings& s) { s.xsAmount = std::nextafter (1.0f, 2.0f); }, false },
        { "XS below 0", [] (Settings& s) { s.xsAmount = -1e-7f; }, false },
        { "XS NaN", [] (Settings& s) { s.xsAmount = nan; }, false },
        { "mix -0", [] (Settings& s) { s.mix = -0.0f; }, true },
        { "mix below 0", [] (Settings& s) { s.mix = -1e-30f; }, false },
        { "mix 1", [] (Settings& s) { s.mix = 1.0f; }, true },
        { "mix above 1", [] (Settings& s) { s.mix = std::nextafter (1.0f, 2.0f); }, false },
        { "mix NaN", [] (Settings& s) { s.mix = nan; }, false },
        { "mix infinite", [] (Settings& s) { s.mix = inf; }, false },
        { "lower pitch -12", [] (Settings& s) { s.lowerPitch = -12.0f; }, true },
        { "lower pitch below -12", [] (Settings& s) { s.lowerPitch = std::nextafter (-12.0f, -13.0f); }, false },
        { "upper pitch above 12", [] (Settings& s) { s.upperPitch = std::nextafter (12.0f, 13.0f); }, false },
        { "upper pitch NaN", [] (Settings& s) { s.upperPitch = nan; }, false },
        { "lower level above 1", [] (Settings& s) { s.lowerLevel = std::nextafter (1.0f, 2.0f); }, false },
        { "upper level below 0", [] (Settings& s) { s.upperLevel = -1e-7f; }, false },
        { "upper level NaN", [] (Settings& s) { s.upperLevel = nan; }, false },
        { "width 2", [] (Settings& s) { s.voiceWidth = 2.0f; }, true },
        { "width above 2", [] (Settings& s) { s.voiceWidth = std::nextafter (2.0f, 3.0f); }, false },
        { "width below 0", [] (Settings& s) { s.voiceWidth = -1e-7f; }, false },
        // Not finite would play NaN on the sides: refused too.
        { "width NaN", [] (Settings& s) { s.voiceWidth = nan; }, false },
    };
    Settings before = wet (underworld, 0.3f);
    for (const auto& c : cases)
    {
        auto engine = preparedEngine (2, 48000.0, before);
        auto next = before;
        c.change (next);
        EXPECT_EQ (engine->setSettings (next, false), c.accepted) << c.name;
        EXPECT_TRUE (engine->getSettings() == (c.accepted ? next : before)) << c.name;
    }
}

// A non-finite output resets the engine: that sample plays 0, and from the
// next one the engine plays as a freshly prepared one given what follows.
TEST (VorrinEngine, NonFiniteOutputResetsTheWholeEngine)
{
    const int length = 9600, at = 3000;
    const auto s = wet (vaultEcho, 0.5f); // no noise layer, whose filter keeps its last coefficients
    const auto input = noise (2, length);
    auto engine = preparedEngine (2, 48000.0, s);
    auto head = input;
    run (*engine, head, 256, 0, at);
    vorrin::EngineProbe::poisonEcho (*engine);
    Signal rest { std::vector<float> (input[0].begin() + at, input[0].end()), std::vector<float> (input[1].begin() + at, input[1].end()) };
    auto tail = rest;
    run (*engine, tail, (int) tail[0].size());
    EXPECT_EQ (tail[0][0], 0.0f);
    EXPECT_EQ (tail[1][0], 0.0f);

    Signal fresh { std::vector<float> (rest[0].begin() + 1, rest[0].end()), std::vector<float> (rest[1].begin() + 1, rest[1].end()) };
    auto reference = preparedEngine (2, 48000.0, s);
    run (*reference, fresh, (int) fresh[0].size());
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (std::vector<float> (tail[(std::size_t) c].begin() + 1, tail[(std::size_t) c].end()), fresh[(std::size_t) c]);
    MeterSnapshot after, expected;
    engine->fillMeters (after);
    reference->fillMeters (expected);
    EXPECT_EQ (after[MeterSnapshot::inputPeak], expected[MeterSnapshot::inputPeak]);
    EXPECT_EQ (after[MeterSnapshot::outputPeak], expected[MeterSnapshot::outputPeak]);
}

TEST (VorrinEngine, InputIsHeldTo64AndNonFiniteInputIsSilence)
{
    auto s = Settings {};
    s.mix = 0.0f;
    auto engine = preparedEngine (1, 48000.0, s);
    Signal signal { { 100.0f, std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity(), 0.5f } };
    run (*engine, signal);
    EXPECT_EQ (signal[0], (std::vector<float> { 64.0f, 0.0f, 0.0f, 0.5f }));
    MeterSnapshot meters;
    engine->fillMeters (meters);
    EXPECT_EQ (meters[MeterSnapshot::inputPeak], 64.0f);
}

// Both harmoniser shifters schedule their grains on the same samples; the
// preset path's shifter runs beside them only during the model cross-fade.
TEST (VorrinEngine, ShiftersRunTogetherOnlyInTheCrossFade)
{
    const double rate = 48000.0;
    auto s = wet (underworld, 0.5f);
    auto engine = preparedEngine (2, rate, s);
    auto signal = noise (2, 4800);
    run (*engine, signal, 64);
    const int mainBefore = engine->getShifter (0).getCounter();
    EXPECT_EQ (engine->getShifter (1).getCounter(), 0) << "frozen while the model weight is 0";
    s.wyvelModel = true;
    ASSERT_TRUE (engine->setSettings (s, false));
    int mainSteps = 0, previous = mainBefore;
    for (int n = 0; n < 1920; ++n)
    {
        Signal one { { signal[0][(std::size_t) n] }, { signal[1][(std::size_t) n] } };
        run (*engine, one, 1);
        const int counter = engine->getShifter (0).getCounter();
        if (counter != previous)
            ++mainSteps;
        previous = counter;
        ASSERT_EQ (engine->getShifter (1).getCounter(), engine->getShifter (2).getCounter()) << n;
    }
    // The main shifter runs while the model weight is below 1: 960 samples
    // (20 ms) less the last, where the weight reaches 1.
    EXPECT_EQ (mainSteps, 959);
}

TEST (VorrinEngine, BlockSizeDoesNotShow)
{
    const auto input = noise (2, 19200);
    std::vector<Signal> renders;
    for (const int block : { 1, 17, 64, 960 })
    {
        auto signal = input;
        auto engine = preparedEngine (2, 48000.0, wet (underworld, 0.6f));
        run (*engine, signal, block, 0, 6000);
        auto s = wet (deepBelow, 0.7f);
        s.wyvelModel = true;
        ASSERT_TRUE (engine->setSettings (s, false));
        run (*engine, signal, block, 6000, 12000);
        s.preserveFormants = true;
        s.mix = 0.5f;
        ASSERT_TRUE (engine->setSettings (s, false));
        run (*engine, signal, block, 12000);
        renders.push_back (signal);
    }
    for (const auto& r : renders)
        EXPECT_EQ (r, renders[0]);
}

} // namespace
