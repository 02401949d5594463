/*
 * Checks the harmoniser at three depths: the conversion of raw parameter values into Settings, the
 * engine's refusal of settings out of range, and the sound and answers of the whole module. The
 * module tests set parameters by name on a ModuleRunner, prepare it, and let it render buffers in
 * place, so they keep the input to compare with. Most of that comparison rests on one relation:
 * the output is the input delayed by the reported latency, plus the voices. Low latency mode is
 * chosen before preparation, and parameter changes are made between runs. Each test builds its own
 * runner or engine, so nothing carries over from one test to another.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/CHarmony/HarmonyEngine.h"
#include "Core/CHarmony/HarmonyParameters.h"
#include "Shared/PitchTracker.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/CTune/TuneSignals.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

namespace orvik::harmony
{
namespace
{

using orvik::testing::ModuleRunner;

// The pitch function ignores its argument, so the note is held steady. The sample count is
// truncated: 0.4 s at 48 kHz gives 19200 samples.
std::vector<float> tone (double rate, double seconds, double midi)
{
    return testing::sungTone (rate, (int) (seconds * rate), [midi] (double) { return midi; });
}

// Builds a command message with a single "op" property. The returned var holds its own reference
// to the object, which therefore outlives the local pointer.
juce::var op (const char* name)
{
    juce::DynamicObject::Ptr o = new juce::DynamicObject();
    o->setProperty ("op", name);
    return juce::var (o.get());
}

// The median frequency a fresh tracker reads over [from, to).
double measuredMidi (const std::vector<float>& y, double rate, std::size_t from, std::size_t to)
{
    // The tracker is fed from sample 0, not from the start of the window, so that it has settled
    // by then; readings before the window are dropped.
    PitchTracker tracker;
    tracker.preparePitchTracker (rate);
    std::vector<double> readings;
    for (std::size_t i = 0; i < to; ++i)
        if (tracker.pushPitchSample (y[i]) && i >= from && tracker.voiced)
            readings.push_back (tracker.frequencyHz);
    // Without a voiced reading there is no median to index. The 0 returned lies far from every
    // expected note (48 to 72), so the caller's check fails.
    if (readings.empty())
        return 0.0;
    // Only the middle element has to be in its sorted place, and a few stray readings cannot move
    // it far. With an even count this is the upper of the two middle ones.
    std::nth_element (readings.begin(), readings.begin() + (long) readings.size() / 2, readings.end());
    // Converts to a fractional MIDI note, with 440 Hz as 69: 220 Hz is one octave down, so -12 +
    // 69 = 57.
    return 12.0 * std::log2 (readings[readings.size() / 2] / 440.0) + 69.0;
}

// Gives the four voices differing values, so that a converter which mixes up voices or fields is
// caught.
TEST (HarmonyParameters, ConverterRoundTrip)
{
    ModuleRunner r ("c-harmony");
    r.set ("key", 5).set ("scale", 0).set ("voice", 3).set ("level", -3).set ("mix", 70).set ("key-link", 1)
        .set ("key-set", 0).set ("linked-notes", 1257);
    // The first voice's interval goes by the plain id "interval"; the other three carry the voice
    // number, unlike the remaining voice parameters, which are numbered from voice 1.
    const char* intervalIds[] = { "interval", "voice.2.interval", "voice.3.interval", "voice.4.interval" };
    const int intervals[] = { 3, 0, 1, 2 };
    for (int v = 0; v < 4; ++v)
    {
        // Ids count voices from 1 while the arrays count from 0. The string is a temporary, so its
        // c_str() below is valid only until the end of the statement that uses it.
        const auto id = [v] (const char* what) { return "voice." + std::to_string (v + 1) + "." + what; };
        r.set (intervalIds[v], intervals[v]);
        r.set (id ("gain").c_str(), -10.0 - v);
        r.set (id ("pan").c_str(), 20.0 - 15 * v);
        r.set (id ("timing").c_str(), 55.0 + 7 * v);
        r.set (id ("formant").c_str(), -4.0 + 3 * v);
        // Enable and mute take opposite values in every voice (0 and 1 for the first, 1 and 0 for
        // the second), so swapping the two would show.
        r.set (id ("enable").c_str(), v % 2);
        r.set (id ("mute").c_str(), (v + 1) % 2);
        r.set (id ("direction").c_str(), v < 2 ? 1 : 0);
    }
    const auto s = convertHarmonyParameters (r.values.data(), r.values.size(), true);
    EXPECT_EQ (s.key, 5);
    EXPECT_EQ (s.scale, 0);
    // "voice" is a choice index, so 3 means four voices.
    EXPECT_EQ (s.voiceCount, 4);
    EXPECT_NEAR (s.levelDb, -3.0f, 1e-5f);
    EXPECT_NEAR (s.mix, 0.7f, 1e-6f);
    EXPECT_FALSE (s.keySet);
    EXPECT_EQ (s.linkedNotes, 1257);
    EXPECT_TRUE (s.bypass);
    for (int v = 0; v < 4; ++v)
    {
        const auto& voice = s.voices[(std::size_t) v];
        SCOPED_TRACE (v);
        EXPECT_EQ (voice.interval, intervals[v]);
        EXPECT_NEAR (voice.gainDb, -10.0f - v, 1e-5f);
        // Percent becomes a fraction: the fourth voice is set to 20 - 45 = -25 and must read
        // -0.25.
        EXPECT_NEAR (voice.pan, 0.2f - 0.15f * v, 1e-6f);
        EXPECT_NEAR (voice.timingMs, 55.0f + 7 * v, 1e-4f);
        EXPECT_NEAR (voice.formantSemitones, -4.0f + 3 * v, 1e-5f);
        EXPECT_EQ (voice.enabled, v % 2 == 1);
        EXPECT_EQ (voice.muted, (v + 1) % 2 == 1);
        EXPECT_EQ (voice.below, v < 2);
    }
    EXPECT_TRUE (validateSettings (s));

    // The linked note set counts only while "key-link" is ON.
    r.set ("key-link", 0);
    // "linked-notes" still holds 1257 here; only the switch has changed.
    EXPECT_EQ (convertHarmonyParameters (r.values.data(), r.values.size(), false).linkedNotes, 0);
    // The defaults are the list's.
    const auto defaults = registry::getDefaultParameterValues ("c-harmony");
    const auto d = convertHarmonyParameters (defaults.data(), defaults.size(), false);
    EXPECT_EQ (d.scale, 1);
    EXPECT_EQ (d.voiceCount, 2);
    EXPECT_TRUE (d.keySet);
    // The defaults of the third and fourth voices are filled in although only two voices play.
    EXPECT_EQ (d.voices[2].interval, 3);
    EXPECT_NEAR (d.voices[3].timingMs, 40.0f, 1e-4f);
    EXPECT_NEAR (d.voices[2].pan, -0.8f, 1e-6f);
}

// Each case spoils one field of otherwise valid settings. The engine must refuse the whole set and
// go on reporting the last one it accepted.
TEST (HarmonySettings, RangesAreChecked)
{
    struct Case
    {
        const char* what;
        void (*change) (Settings&);
    };
    // NaN compares false with both ends of a range, so a test for "below the minimum or above the
    // maximum" alone would let it through.
    const Case cases[] = {
        { "linked notes", [] (Settings& s) { s.linkedNotes = 4096; } },
        { "key", [] (Settings& s) { s.key = 12; } },
        { "scale", [] (Settings& s) { s.scale = 3; } },
        { "negative scale", [] (Settings& s) { s.scale = -1; } },
        { "voices", [] (Settings& s) { s.voiceCount = 0; } },
        { "level", [] (Settings& s) { s.levelDb = 7.0f; } },
        { "mix NaN", [] (Settings& s) { s.mix = std::nanf (""); } },
        { "voice 4 interval, though two voices play", [] (Settings& s) { s.voices[3].interval = 4; } },
        { "gain", [] (Settings& s) { s.voices[0].gainDb = -25.0f; } },
        { "pan", [] (Settings& s) { s.voices[1].pan = 1.5f; } },
        { "timing", [] (Settings& s) { s.voices[2].timingMs = 121.0f; } },
        { "formant infinite", [] (Settings& s) { s.voices[2].formantSemitones = -INFINITY; } },
    };
    Engine engine;
    ASSERT_TRUE (engine.prepare (2, true, 48000.0));
    Settings good;
    good.key = 4;
    ASSERT_TRUE (engine.setSettings (good, true));
    for (const auto& c : cases)
    {
        // Starts again from the valid settings, so that a refusal can only come from this case's
        // field.
        Settings s = good;
        c.change (s);
        EXPECT_FALSE (engine.setSettings (s, false)) << c.what;
        EXPECT_TRUE (engine.getSettings() == good) << c.what;
    }
}

// The look-ahead is 50 ms at any of these rates: 0.05 x 44100 = 2205 and 0.05 x 192000 = 9600
// samples. Low latency mode reports none.
TEST (HarmonyModule, LatencyIsTheLookaheadOrNothing)
{
    struct Case
    {
        double rate;
        bool low;
        int latency;
    };
    for (const Case c : { Case { 44100.0, false, 2205 }, Case { 48000.0, false, 2400 }, Case { 192000.0, false, 9600 }, Case { 44100.0, true, 0 } })
    {
        ModuleRunner r ("c-harmony");
        EXPECT_EQ (r.engine->getLatencySamples(), 2400) << "before preparation";
        r.engine->setLowLatency (c.low);
        ASSERT_TRUE (r.prepare (1, c.rate).wasOk());
        EXPECT_EQ (r.engine->getLatencySamples(), c.latency) << c.rate;
        EXPECT_EQ (r.engine->getTailSeconds(), 0.25);
        EXPECT_FALSE (r.engine->hasKeyDetector());
    }
}

// The scale's mask comes from the shared scale table; with "key-link" ON a
// linked note set other than 0 takes its place, and 0 leaves the scale.
TEST (HarmonyModule, LinkedNotesReplaceTheScaleMask)
{
    struct Case
    {
        int scale, keyLink, linkedNotes, mask;
    };
    // Bit n of a mask stands for the note n semitones above the key: 129 = 1 + 128 is the key and
    // its fifth. The last row has notes linked but the switch OFF, so the scale's 2741 stays.
    const Case cases[] = { { 0, 0, 0, 2741 }, { 1, 0, 0, 1453 }, { 2, 0, 0, 4095 }, { 0, 1, 129, 129 },
                           { 2, 1, 1257, 1257 }, { 1, 1, 0, 1453 }, { 0, 0, 129, 2741 } };
    for (const auto& c : cases)
    {
        ModuleRunner r ("c-harmony");
        r.set ("scale", c.scale).set ("key-link", c.keyLink).set ("linked-notes", c.linkedNotes);
        ASSERT_TRUE (r.prepare (2, 48000.0).wasOk());
        // The cast is unchecked: it relies on "c-harmony" being built as exactly this adapter
        // type. It is needed to reach the interval table, which the module's own interface does
        // not offer here.
        auto& engine = static_cast<CoreAdapter<Engine, Settings>&> (*r.engine).engine;
        EXPECT_EQ (engine.getIntervals().mask, c.mask) << c.scale << " " << c.keyLink << " " << c.linkedNotes;
    }
}

// Voices sing the diatonic interval of the snapped note, measured from the
// output with a fresh tracker: A3 in C major has a minor third (C4) and a
// fifth (E4) above; with only C and G linked, C4's third is its octave.
// Measured within 1.3 cents (the octave above C4, where the tracker reads
// least finely): 5 cents.
TEST (HarmonyModule, VoicesSingTheirIntervalInTheKey)
{
    struct Case
    {
        const char* what;
        double input;
        int scale, keyLink, linkedNotes, interval, below;
        double expected;
    };
    const Case cases[] = {
        { "third above A3 in C major", 57.0, 0, 0, 0, 1, 0, 60.0 },
        { "fifth above A3 in C major", 57.0, 0, 0, 0, 2, 0, 64.0 },
        { "third below A3 in C major", 57.0, 0, 0, 0, 1, 1, 53.0 },
        { "octave below C4", 60.0, 1, 0, 0, 3, 1, 48.0 },
        { "third above C4 with C and G linked", 60.0, 0, 1, 129, 1, 0, 72.0 },
        // The voices shift the input as sung: the interval of the rounded
        // note, from the flat A3.
        { "third above A3 a little flat, chromatic", 56.8, 2, 0, 0, 1, 0, 60.8 },
    };
    const double rate = 48000.0;
    for (const auto& c : cases)
    {
        ModuleRunner r ("c-harmony");
        // One voice without timing offset, so a single pitch is left to measure. The key stays at
        // its default, which the expected notes take to be C.
        r.set ("voice", 0).set ("mix", 100).set ("scale", c.scale).set ("key-link", c.keyLink).set ("linked-notes", c.linkedNotes)
            .set ("interval", c.interval).set ("voice.1.direction", c.below).set ("voice.1.timing", 0);
        ASSERT_TRUE (r.prepare (1, rate).wasOk());
        const auto x = tone (rate, 1.0, c.input);
        std::vector<std::vector<float>> y { x };
        ASSERT_TRUE (r.run (y));
        const int d = r.engine->getLatencySamples();
        std::vector<float> wet (x.size());
        // Even at mix 100 the dry signal is in the output at full level. Taking away the input,
        // delayed by the latency, leaves the voice alone; the first d samples have no dry part
        // yet.
        for (std::size_t i = 0; i < x.size(); ++i)
            wet[i] = y[0][i] - (i >= (std::size_t) d ? x[i - (std::size_t) d] : 0.0f);
        EXPECT_NEAR (measuredMidi (wet, rate, x.size() / 2, x.size()), c.expected, 0.05) << c.what;
        const auto answer = r.engine->query (false);
        EXPECT_TRUE ((bool) answer["voiced"]) << c.what;
        EXPECT_EQ ((int) answer["inputMidi"], (int) answer["correctedMidi"]);
        EXPECT_EQ ((int) answer["inputMidi"], (int) std::lround (c.input)) << c.what;
    }
}

// "key-set" NO takes every voice to 0 over 30 ms; once the grains already
// placed have played out, the output is exactly the delayed dry signal.
TEST (HarmonyModule, KeyNotSetLeavesTheDelayedDrySignal)
{
    const double rate = 48000.0;
    const auto x = tone (rate, 1.0, 62.0);
    ModuleRunner r ("c-harmony");
    r.set ("mix", 100).set ("voice", 3);
    ASSERT_TRUE (r.prepare (1, rate).wasOk());
    // The tone is rendered in two runs of the same engine, so that "key-set" changes in mid-note
    // while the voices sound.
    const int half = (int) x.size() / 2;
    std::vector<std::vector<float>> first { std::vector<float> (x.begin(), x.begin() + half) };
    std::vector<std::vector<float>> second { std::vector<float> (x.begin() + half, x.end()) };
    ASSERT_TRUE (r.run (first));
    r.set ("key-set", 0);
    ASSERT_TRUE (r.run (second));
    const int d = r.engine->getLatencySamples();
    // 30 ms of fade, then the grains queued behind the look-ahead (each at
    // most two longest periods either side of its centre).
    const int quiet = (int) (0.03 * rate) + d + (int) (4.0 * rate / 65.0) + 2;
    bool wetBefore = false;
    for (int i = 0; i < (int) second[0].size(); ++i)
    {
        // The second run starts 24000 samples into the tone and the delay is 2400, so the index is
        // never negative.
        const float dry = x[(std::size_t) (half + i - d)];
        // At 48 kHz this is 1440 + 2400 + 2953 + 2 = 6795 samples, which leaves most of the 24000
        // to be compared exactly.
        if (i >= quiet)
        {
            ASSERT_EQ (second[0][(std::size_t) i], dry) << i;
        }
        else if (std::fabs (second[0][(std::size_t) i] - dry) > 0.01f)
            wetBefore = true;
    }
    // Without this the test would also pass if the voices had never sounded.
    EXPECT_TRUE (wetBefore);
}

TEST (HarmonyModule, QueryAndDisplay)
{
    ModuleRunner r ("c-harmony");
    ASSERT_TRUE (r.prepare (2, 48000.0).wasOk());
    const auto before = r.engine->query (false);
    EXPECT_FALSE ((bool) before["voiced"]);
    EXPECT_EQ ((int) before["inputMidi"], -1);
    EXPECT_EQ ((int) before["correctedMidi"], -1);
    // The reply has four levels whatever the number of voices playing.
    const auto silent = r.engine->handleCommand (op ("display"), r.values.data(), r.values.size());
    ASSERT_EQ (silent["levels"].size(), 4);

    std::vector<std::vector<float>> y { tone (48000.0, 0.4, 64.3), tone (48000.0, 0.4, 64.3) };
    ASSERT_TRUE (r.run (y));
    // E sung sharp in C minor: F, 0.7 away, against E flat, 1.3.
    EXPECT_EQ ((int) r.engine->query (false)["inputMidi"], 65);
    const auto levels = r.engine->handleCommand (op ("display"), r.values.data(), r.values.size())["levels"];
    EXPECT_GT ((double) levels[0], 0.05);
    EXPECT_GT ((double) levels[1], 0.05);
    EXPECT_EQ ((double) levels[2], 0.0) << "two voices";
    EXPECT_EQ ((double) levels[3], 0.0);
    // An op the module does not know gives a void answer.
    EXPECT_TRUE (r.engine->handleCommand (op ("levels"), r.values.data(), r.values.size()).isVoid());

    // Silence: unvoiced by the end of the block, so no note is reported.
    std::vector<std::vector<float>> quiet (2, std::vector<float> (24000, 0.0f));
    ASSERT_TRUE (r.run (quiet));
    EXPECT_EQ ((int) r.engine->query (false)["inputMidi"], -1);
}

TEST (HarmonyModule, BlockSizeDoesNotShow)
{
    // The sung note goes into the first channel only, on top of the music, and 0.25 s at 48 kHz is
    // the same 12000 samples.
    auto x = testing::musicLike (48000.0, 12000, 2, 3);
    const auto sung = tone (48000.0, 0.25, 60.0);
    for (std::size_t i = 0; i < 12000; ++i)
        x[0][i] += sung[i];
    std::vector<std::vector<float>> reference;
    // The first size, 64, supplies the reference and the others must match it exactly. Neither 29
    // nor 5000 divides 12000, so those runs end on a shorter block.
    for (const int chunk : { 64, 1, 29, 5000 })
    {
        ModuleRunner r ("c-harmony");
        r.set ("voice", 3).set ("scale", 0);
        ASSERT_TRUE (r.prepare (2, 48000.0).wasOk());
        auto y = x;
        ASSERT_TRUE (r.run (y, chunk));
        if (reference.empty())
            reference = y;
        else
            EXPECT_EQ (y, reference) << chunk;
    }
}

// Low latency: the dry path passes undelayed and alone at mix 0; bypass
// fades to the (delayed) dry signal.
TEST (HarmonyModule, DryPathByModeAndBypass)
{
    for (const bool low : { false, true })
    {
        ModuleRunner r ("c-harmony");
        r.set ("mix", 0);
        r.engine->setLowLatency (low);
        ASSERT_TRUE (r.prepare (2, 44100.0).wasOk());
        const auto x = testing::musicLike (44100.0, 8000, 2, 8);
        auto y = x;
        ASSERT_TRUE (r.run (y));
        // 2205 samples are the 50 ms look-ahead at 44.1 kHz. Until they have passed, the output
        // must be exactly 0.
        const int d = low ? 0 : 2205;
        for (int i = 0; i < 8000; ++i)
        {
            ASSERT_EQ (y[1][(std::size_t) i], i < d ? 0.0f : x[1][(std::size_t) (i - d)]) << low << " " << i;
        }
    }
}

} // namespace
} // namespace orvik::harmony
