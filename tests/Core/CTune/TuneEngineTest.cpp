#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "Core/CTune/TuneEngine.h"
#include "Core/CTune/TuneParameters.h"
#include "Shared/PitchTracker.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/CTune/TuneReference.h"
#include "tests/Core/CTune/TuneSignals.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

namespace orvik::tune
{
namespace
{

using orvik::testing::ModuleRunner;
using orvik::testing::sungTone;
using orvik::testing::vibrato;

std::unique_ptr<RackEngine> preparedEngine (const RackSettings& settings, int channels, double fs, bool lowLatency = false)
{
    auto engine = std::make_unique<RackEngine>();
    engine->setLowLatency (lowLatency);
    EXPECT_TRUE (engine->prepare (channels, true, fs));
    EXPECT_TRUE (engine->setSettings (settings, true));
    return engine;
}

// Runs the signal through in place, block by block.
void run (RackEngine& engine, std::vector<std::vector<float>>& signal, int block, int from = 0, int to = -1)
{
    const int length = to < 0 ? (int) signal[0].size() : to;
    std::vector<float*> pointers (signal.size());
    for (int start = from; start < length; start += block)
    {
        for (std::size_t ch = 0; ch < signal.size(); ++ch)
            pointers[ch] = signal[ch].data() + start;
        ASSERT_TRUE (engine.process (pointers.data(), (int) signal.size(), std::min (block, length - start)));
    }
}

// A phrase: A3 sung 30 cents sharp with 15 cents of vibrato, a glide up,
// and C4 sung 25 cents flat with vibrato (key C major pulls them to A3 and
// C4; neither comes within 10 cents of the point between two notes).
double phrase (double t)
{
    const auto first = vibrato (57.3, 0.15, 5.5), second = vibrato (59.75, 0.15, 5.5);
    if (t < 1.0)
        return first (t);
    if (t < 1.25)
        return first (1.0) + (second (0.0) - first (1.0)) * (t - 1.0) / 0.25;
    return second (t - 1.25);
}

TEST (TuneEngine, MatchesThePlainFormOfTheAlgorithm)
{
    struct Case
    {
        const char* what;
        std::int32_t mode;
        int channels;
        double fs;
        float hardNatural;
        float lean;
        int key;
        int scale;
    };
    const Case cases[] = {
        { "STUDIO stereo", studio, 2, 48000.0, 50.0f, 0.0f, 0, 0 },
        { "STUDIO mono 44.1 kHz, leaning down in D minor", studio, 1, 44100.0, 80.0f, -60.0f, 2, 1 },
        { "LIVE stereo, hard", live, 2, 48000.0, 0.0f, 0.0f, 0, 0 },
        { "0 MS mono 96 kHz, leaning up", zeroMs, 1, 96000.0, 30.0f, 50.0f, 0, 2 },
    };
    for (const auto& c : cases)
    {
        RackSettings settings;
        settings.mode = c.mode;
        settings.hardNatural = c.hardNatural;
        settings.lean = c.lean;
        settings.key = c.key;
        settings.scale = c.scale;
        const int length = (int) (2.2 * c.fs);
        std::vector<std::vector<float>> signal { sungTone (c.fs, length, phrase) };
        if (c.channels == 2)
            signal.push_back (sungTone (c.fs, length, [] (double t) { return 64.0 + 0.1 * t; }));
        for (auto& x : signal[1 % signal.size()])
            x *= c.channels == 2 ? 0.5f : 1.0f;
        auto expected = signal, actual = signal;

        orvik::testing::ReferenceTune reference (c.channels, c.fs, settings, false);
        auto engine = preparedEngine (settings, c.channels, c.fs);
        ASSERT_EQ (engine->getLatencySamples(), reference.latency) << c.what;
        std::vector<float*> e (signal.size()), a (signal.size());
        int voicedBlocks = 0;
        for (int start = 0; start < length; start += 64)
        {
            const int n = std::min (64, length - start);
            for (std::size_t ch = 0; ch < signal.size(); ++ch)
            {
                e[ch] = expected[ch].data() + start;
                a[ch] = actual[ch].data() + start;
            }
            reference.process (e.data(), n);
            ASSERT_TRUE (engine->process (a.data(), c.channels, n));
            // The analysis is the same to the bit: the same estimates, taken
            // at the same samples.
            ASSERT_EQ (engine->isVoiced(), reference.voiced) << c.what << " at " << start;
            ASSERT_EQ (engine->getDetectedMidi(), reference.detectedMidi) << c.what << " at " << start;
            ASSERT_EQ (engine->getTargetNote(), reference.targetNote) << c.what << " at " << start;
            voicedBlocks += reference.voiced ? 1 : 0;
        }
        EXPECT_GT (voicedBlocks, length / 64 * 3 / 4) << c.what;
        float largest = 0.0f;
        for (std::size_t ch = 0; ch < signal.size(); ++ch)
            for (int i = 0; i < length; ++i)
                largest = std::max (largest, std::fabs (expected[ch][(std::size_t) i] - actual[ch][(std::size_t) i]));
        // Only the cosine and the exponential differ, within a few ulps of
        // the library's; measured at most 7.5e-9, an ulp of a sample near
        // the 0.3 peak.
        EXPECT_LT (largest, 5e-8f) << c.what;
    }
}

TEST (TuneEngine, AHeldToneIsCorrectedToTheNoteItsLeanChooses)
{
    // Held sines through the whole analysis, in the "scale" parameter's
    // default, Chromatic. Every pitch sits at least 4 cents from the decision point its
    // lean makes; the analysis reads a sine to within about 2 cents.
    struct Case
    {
        const char* what;
        double hz;
        float lean;
        int note;
    };
    const auto hzOf = [] (double midi) { return 440.0 * std::exp2 ((midi - 69.0) / 12.0); };
    const Case cases[] = {
        { "440 Hz", 440.0, 0.0f, 69 },
        { "452 Hz (+47 ct)", 452.0, 0.0f, 69 },
        { "452 Hz, lean 33 is none", 452.0, 33.0f, 69 },
        { "452 Hz, lean 34", 452.0, 34.0f, 70 },
        // Lean -34 puts the point between A and A# at 69.91.
        { "69.85, lean -34", hzOf (69.85), -34.0f, 69 },
        { "69.95, lean -34", hzOf (69.95), -34.0f, 70 },
        { "69.60, lean -33 is none", hzOf (69.60), -33.0f, 70 },
        { "69.60, lean -34", hzOf (69.60), -34.0f, 69 },
    };
    const double fs = 48000.0;
    for (const std::int32_t mode : { studio, live, zeroMs })
        for (const auto& c : cases)
        {
            RackSettings settings;
            settings.mode = mode;
            settings.scale = 2;
            settings.lean = c.lean;
            auto engine = preparedEngine (settings, 1, fs);
            std::vector<std::vector<float>> signal { orvik::testing::sine (c.hz, fs, (int) fs / 2, 0.5) };
            run (*engine, signal, 64);
            ASSERT_TRUE (engine->isVoiced()) << c.what;
            EXPECT_NEAR (engine->getDetectedMidi(), 12.0 * std::log2 (c.hz / 440.0) + 69.0, 0.025) << c.what << ", mode " << mode;
            EXPECT_EQ (engine->getTargetNote(), c.note) << c.what << ", mode " << mode;
            // The default 38 ms retune has arrived well within the half second.
            EXPECT_NEAR ((double) engine->query (false)["correctedMidi"], c.note, 0.005) << c.what << ", mode " << mode;
        }
}

TEST (TuneEngine, BlockSizeDoesNotShowInTheOutput)
{
    const double fs = 48000.0;
    const int length = (int) (1.5 * fs);
    std::vector<std::vector<float>> signal { sungTone (fs, length, phrase), sungTone (fs, length, vibrato (62.4, 0.3, 4.0)) };
    for (const std::int32_t mode : { studio, live, zeroMs })
    {
        ModuleRunner reference ("c-tune");
        reference.set ("mode", mode);
        ASSERT_TRUE (reference.prepare (2, fs).wasOk());
        auto expected = signal;
        ASSERT_TRUE (reference.run (expected, 64));
        for (const int block : { 1, 7, 333, 4096 })
        {
            ModuleRunner runner ("c-tune");
            runner.set ("mode", mode);
            ASSERT_TRUE (runner.prepare (2, fs).wasOk());
            auto actual = signal;
            ASSERT_TRUE (runner.run (actual, block));
            EXPECT_EQ (actual, expected) << "mode " << mode << ", blocks of " << block;
        }
    }
}

TEST (TuneEngine, ReportsAndHasTheLatencyOfItsModeAtEveryRate)
{
    struct Case
    {
        double fs;
        int studio, live;
    };
    const Case cases[] = { { 44100, 2205, 96 }, { 48000, 2400, 105 },   { 88200, 4410, 193 },
                           { 96000, 4800, 210 }, { 176400, 8820, 386 }, { 192000, 9600, 420 } };
    for (const auto& c : cases)
        for (const auto& [mode, lowLatency, expected] : { std::tuple { studio, false, c.studio }, { live, false, c.live }, { zeroMs, false, 0 },
                                                          { studio, true, c.live }, { live, true, c.live }, { zeroMs, true, 0 } })
        {
            ModuleRunner runner ("c-tune");
            runner.set ("mode", mode);
            runner.engine->setLowLatency (lowLatency);
            ASSERT_TRUE (runner.prepare (1, c.fs).wasOk());
            EXPECT_EQ (runner.engine->getLatencySamples(), expected) << c.fs << " Hz, mode " << mode << ", low latency " << lowLatency;
            std::vector<std::vector<float>> impulse { std::vector<float> ((std::size_t) expected + 256, 0.0f) };
            impulse[0][0] = 0.5f;
            ASSERT_TRUE (runner.run (impulse));
            const auto peak = std::max_element (impulse[0].begin(), impulse[0].end()) - impulse[0].begin();
            EXPECT_EQ (peak, expected) << c.fs << " Hz, mode " << mode << ", low latency " << lowLatency;
            EXPECT_EQ (impulse[0][(std::size_t) expected], 0.5f);
        }
}

TEST (TuneEngine, WithoutCorrectionTheOutputIsTheInputDelayedByTheLatency)
{
    const double fs = 48000.0;
    const int length = (int) fs;
    const auto tone = sungTone (fs, length, phrase);
    struct Case
    {
        const char* what;
        float amount;
        bool bypass;
        int from; // sample from which the correction is off
    };
    const Case cases[] = { { "amount 0", 0.0f, false, 0 },
                           { "bypassed", 1.0f, true, 0 },
                           { "amount 0 after half a second", 0.0f, false, length / 2 },
                           { "bypassed after half a second", 1.0f, true, length / 2 } };
    for (const std::int32_t mode : { studio, live, zeroMs })
        for (const auto& c : cases)
        {
            RackSettings corrected;
            corrected.mode = mode;
            corrected.hardNatural = 0.0f;
            auto off = corrected;
            off.amount = c.amount;
            off.bypass = c.bypass;
            auto engine = preparedEngine (c.from == 0 ? off : corrected, 1, fs);
            const int latency = engine->getLatencySamples();
            std::vector<std::vector<float>> signal { tone };
            run (*engine, signal, 64, 0, c.from);
            ASSERT_TRUE (engine->setSettings (off, false));
            run (*engine, signal, 64, c.from);
            // The wet level fades out within 5 ms (240 samples) of the change.
            const int settled = c.from == 0 ? 0 : c.from + 240;
            int wrong = 0;
            for (int i = std::max (settled, latency); i < length; ++i)
                wrong += signal[0][(std::size_t) i] != tone[(std::size_t) (i - latency)] ? 1 : 0;
            EXPECT_EQ (wrong, 0) << c.what << ", mode " << mode;
            if (c.from > 0)
            {
                // Before the change the voice was corrected, so it differed.
                int corrected = 0;
                for (int i = c.from - 4800; i < c.from; ++i)
                    corrected += signal[0][(std::size_t) i] != tone[(std::size_t) (i - latency)] ? 1 : 0;
                EXPECT_GT (corrected, 4000) << c.what << ", mode " << mode;
            }
        }
}

TEST (TuneEngine, StereoIsCorrectedAsOneAndEqualChannelPointersAreRefused)
{
    const double fs = 48000.0;
    const int length = (int) fs;
    const auto tone = sungTone (fs, length, phrase);
    std::vector<float> half (tone);
    for (auto& x : half)
        x *= 0.5f;
    for (const std::int32_t mode : { studio, live, zeroMs })
    {
        RackSettings settings;
        settings.mode = mode;
        auto engine = preparedEngine (settings, 2, fs);
        std::vector<std::vector<float>> signal { tone, half };
        run (*engine, signal, 64);
        // One analysis, one correction: the same taps and weights on both,
        // and halving is exact in every step.
        for (int i = 0; i < length; ++i)
            ASSERT_EQ (signal[1][(std::size_t) i], 0.5f * signal[0][(std::size_t) i]) << "mode " << mode << " at " << i;
        EXPECT_NE (signal[0], tone);

        auto block = tone;
        float* same[] = { block.data(), block.data() };
        EXPECT_FALSE (engine->process (same, 2, 64));
        float* missing[] = { block.data(), nullptr };
        EXPECT_FALSE (engine->process (missing, 2, 64));
        EXPECT_FALSE (engine->process (nullptr, 2, 64));
        float* one[] = { block.data() };
        EXPECT_FALSE (engine->process (one, 1, 64));
        EXPECT_EQ (block, tone);
        float* both[] = { block.data(), half.data() };
        EXPECT_TRUE (engine->process (both, 2, 0));
    }
}

TEST (TuneEngine, TheQueryReportsTheSungPitchAndResetsItsStatistics)
{
    const double fs = 48000.0;
    // 445 Hz is 19.56 cents above A4.
    const double cents = 1200.0 * std::log2 (445.0 / 440.0);
    auto engine = preparedEngine ({}, 1, fs);
    std::vector<std::vector<float>> signal { orvik::testing::sine (445.0, fs, (int) fs, 0.5) };
    run (*engine, signal, 64);

    auto reply = engine->query (false);
    ASSERT_TRUE (reply.isObject());
    const juce::StringArray keys { "pitchClasses", "driftCents", "weight", "voicedSeconds", "voiced", "inputMidi", "correctedMidi" };
    const auto& properties = reply.getDynamicObject()->getProperties();
    ASSERT_EQ (properties.size(), keys.size());
    for (int k = 0; k < keys.size(); ++k)
        EXPECT_EQ (properties.getName (k).toString(), keys[k]);

    const auto* classes = reply["pitchClasses"].getArray();
    ASSERT_EQ (classes->size(), 12);
    // About 0.95 s voiced (the analysis starts after 2048 samples and the
    // STUDIO latency holds the last 50 ms back), all of it on A.
    const double voicedSeconds = reply["voicedSeconds"];
    EXPECT_NEAR (voicedSeconds, 1.0 - (2048.0 + 2400.0 - 1680.0) / fs, 0.02);
    for (int k = 0; k < 12; ++k)
    {
        if (k == 9)
            EXPECT_NEAR ((double) (*classes)[k], voicedSeconds, 0.01 * voicedSeconds); // confidence near 1
        else
            EXPECT_EQ ((double) (*classes)[k], 0.0) << k;
    }
    // The analysis reads a sine to within 2.1 cents (measured 1.2 here).
    EXPECT_NEAR ((double) reply["driftCents"], cents, 2.5);
    EXPECT_NEAR ((double) reply["weight"], (double) (*classes)[9], 1e-6);
    EXPECT_TRUE ((bool) reply["voiced"]);
    EXPECT_NEAR ((double) reply["inputMidi"], 69.0 + cents / 100.0, 0.025);
    EXPECT_NEAR ((double) reply["correctedMidi"], 69.0, 0.005); // the default retune has long arrived

    // Without a block since, the voice is not current.
    EXPECT_FALSE ((bool) engine->query (false)["voiced"]);

    // Reset: the statistics come back once and are cleared.
    const auto taken = engine->query (true);
    EXPECT_DOUBLE_EQ ((double) taken["voicedSeconds"], voicedSeconds);
    EXPECT_DOUBLE_EQ ((double) (*taken["pitchClasses"].getArray())[9], (double) (*classes)[9]);
    const auto after = engine->query (true);
    EXPECT_EQ ((double) after["voicedSeconds"], 0.0);
    EXPECT_EQ ((double) after["weight"], 0.0);
    EXPECT_EQ ((double) after["driftCents"], 0.0);
    for (int k = 0; k < 12; ++k)
        EXPECT_EQ ((double) (*after["pitchClasses"].getArray())[k], 0.0) << k;
    EXPECT_FALSE ((bool) after["voiced"]);

    // Silence: once the delayed voice has passed, unvoiced, with the last
    // voiced pitch kept and the statistics still.
    std::vector<std::vector<float>> quiet { std::vector<float> ((std::size_t) fs / 2, 0.0f) };
    run (*engine, quiet, 64);
    const auto last = (double) engine->query (true)["inputMidi"];
    quiet[0].assign ((std::size_t) fs / 2, 0.0f);
    run (*engine, quiet, 64);
    const auto silent = engine->query (false);
    EXPECT_FALSE ((bool) silent["voiced"]);
    EXPECT_EQ ((double) silent["inputMidi"], last);
    EXPECT_NEAR (last, 69.0 + cents / 100.0, 0.1);
    EXPECT_EQ ((double) silent["voicedSeconds"], 0.0);
    EXPECT_EQ (quiet[0], std::vector<float> ((std::size_t) fs / 2, 0.0f));
}

TEST (TuneEngine, AModeChangeResetsTheProcessingAndMovesTheLatency)
{
    const double fs = 48000.0;
    auto engine = preparedEngine ({}, 1, fs);
    std::vector<std::vector<float>> signal { orvik::testing::sine (440.0, fs, (int) fs / 2, 0.5) };
    run (*engine, signal, 64);
    ASSERT_TRUE (engine->isVoiced());
    const auto statistics = (double) engine->query (false)["voicedSeconds"];

    RackSettings live;
    live.mode = tune::live;
    ASSERT_TRUE (engine->setSettings (live, false));
    EXPECT_EQ (engine->getLatencySamples(), 105);
    EXPECT_FALSE (engine->isVoiced());
    EXPECT_EQ (engine->getTargetNote(), -1);
    EXPECT_EQ (engine->getAnalysis().queuedCount(), 0);
    EXPECT_DOUBLE_EQ ((double) engine->query (false)["voicedSeconds"], statistics); // kept

    // The delay line was cleared too: silence in, silence out.
    std::vector<std::vector<float>> quiet { std::vector<float> (256, 0.0f) };
    run (*engine, quiet, 64);
    EXPECT_EQ (quiet[0], std::vector<float> (256, 0.0f));

    // Refused settings change nothing.
    auto bad = live;
    bad.mode = 3;
    EXPECT_FALSE (engine->setSettings (bad, false));
    EXPECT_EQ (engine->getLatencySamples(), 105);
    EXPECT_EQ (engine->getLastAcceptedSettings(), live);
}

TEST (TuneEngine, APreparationAppliesTheLastAcceptedSettingsUnderTheLowLatencyFlag)
{
    auto engine = std::make_unique<RackEngine>();
    EXPECT_EQ (engine->getLatencySamples(), 2400); // before any preparation
    float block[64] {};
    float* channels[] = { block, block + 32 };
    EXPECT_FALSE (engine->process (channels, 2, 32)); // not prepared

    ASSERT_TRUE (engine->prepare (2, true, 96000.0));
    EXPECT_EQ (engine->getLatencySamples(), 4800);
    engine->setLowLatency (true);
    ASSERT_TRUE (engine->prepare (2, true, 96000.0));
    EXPECT_EQ (engine->getLatencySamples(), 210);
    EXPECT_EQ (engine->getCorrectionSettings().effectiveMode, live);

    EXPECT_FALSE (engine->prepare (2, true, 22050.0));
    EXPECT_FALSE (engine->process (channels, 2, 32)); // a refused preparation leaves it unprepared
    EXPECT_FALSE (engine->prepare (3, true, 48000.0));
    ASSERT_TRUE (engine->prepare (1, true, 48000.0));
    EXPECT_TRUE (engine->process (channels, 1, 32));
}

// The pitch of a rendered voice, by the shared tracker (not the module's own
// analysis): one reading per 64 decimated samples with the time of the
// middle of its window.
std::vector<std::pair<double, double>> trackedPitch (const std::vector<float>& x, double fs)
{
    PitchTracker tracker;
    tracker.preparePitchTracker (fs);
    std::vector<std::pair<double, double>> readings;
    for (std::size_t i = 0; i < x.size(); ++i)
        if (tracker.pushPitchSample (x[i]) && tracker.voiced)
            readings.emplace_back (((double) i - 384.0 * tracker.getDecimation()) / fs, 12.0 * std::log2 (tracker.frequencyHz / 440.0) + 69.0);
    return readings;
}

TEST (TuneEngine, ASungPhraseIsPulledToTheScale)
{
    const double fs = 48000.0;
    const int length = (int) (2.2 * fs);
    const auto voice = sungTone (fs, length, phrase);
    struct Segment
    {
        double from, to; // seconds of input
        int note;
    };
    const Segment segments[] = { { 0.35, 0.95, 57 }, { 1.55, 2.1, 60 } };
    struct Case
    {
        const char* what;
        std::int32_t mode;
        float hardNatural;
        double worstCents;   // largest deviation of a reading from the note
        double averageCents; // its mean
        double vibratoCents; // the least of the largest deviation: the vibrato kept
    };
    // Measured, hard: at most 1.7 cents off (2.4 in "0 MS", whose prediction
    // overshoots the vibrato's turns a little), means within 0.4; the
    // tracker itself reads a clean tone to about 2 cents. Natural: the
    // 38 ms retune keeps most of the 15-cent vibrato (largest deviation 12.8
    // cents) and removes the 25 to 30 cents of offset (means within 0.8).
    const Case cases[] = {
        { "STUDIO, hard", studio, 0.0f, 4.0, 1.0, 0.0 },
        { "LIVE, hard", live, 0.0f, 4.0, 1.0, 0.0 },
        { "0 MS, hard", zeroMs, 0.0f, 4.0, 1.0, 0.0 },
        { "STUDIO, natural: the vibrato stays, the offset goes", studio, 50.0f, 15.0, 1.5, 8.0 },
    };

    // The input itself is 25 or 30 cents off with 15 cents of vibrato.
    for (const auto& [t, midi] : trackedPitch (voice, fs))
        for (const auto& segment : segments)
            if (t >= segment.from && t <= segment.to)
            {
                EXPECT_GT (std::fabs (midi - segment.note), 0.08) << t;
            }

    for (const auto& c : cases)
    {
        RackSettings settings;
        settings.mode = c.mode;
        settings.hardNatural = c.hardNatural;
        settings.scale = 0; // C major
        auto engine = preparedEngine (settings, 1, fs);
        std::vector<std::vector<float>> signal { voice };
        run (*engine, signal, 64);
        const double latency = engine->getLatencySamples() / fs;
        for (const auto& segment : segments)
        {
            double worst = 0.0, sum = 0.0;
            int count = 0;
            for (const auto& [t, midi] : trackedPitch (signal[0], fs))
                if (t - latency >= segment.from && t - latency <= segment.to)
                {
                    const double off = 100.0 * (midi - segment.note);
                    worst = std::max (worst, std::fabs (off));
                    sum += off;
                    ++count;
                }
            ASSERT_GT (count, 100) << c.what;
            EXPECT_LT (worst, c.worstCents) << c.what << ", note " << segment.note;
            EXPECT_LT (std::fabs (sum / count), c.averageCents) << c.what << ", note " << segment.note;
            EXPECT_GE (worst, c.vibratoCents) << c.what << ", note " << segment.note;
        }
    }
}

} // namespace
} // namespace orvik::tune
