/*
 * Pins down how a pitch becomes a target MIDI note and how module parameters become the settings
 * that decide it. Parameters pass through two steps, convertTuneParameters to RackSettings and
 * deriveCorrection to CorrectionSettings, and chooseScaleNote reads the result together with a
 * fractional MIDI pitch. The tests enter this chain at different points: the note tests derive
 * settings and then change single fields, while the settings tests begin at normalised values or
 * at RackSettings. The scale test compares note masks reached by choice index and by internal id.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Core/CTune/TuneParameters.h"
#include "Core/CTune/TuneSettings.h"
#include "Core/ScaleMasks.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::tune
{
namespace
{

double midiOf (double hz)
{
    return 12.0 * std::log2 (hz / 440.0) + 69.0;
}

// Settings as the converter writes them from a scale choice and a lean.
CorrectionSettings correctionFor (int scale, float lean = 0.0f, int key = 0)
{
    RackSettings s;
    s.scale = scale;
    s.lean = lean;
    s.key = key;
    return deriveCorrection (s, false);
}

// Choice indices as RackSettings.scale holds them, not the ids in CorrectionSettings.scaleId:
// major is choice 0 but becomes id 1, and chromatic is choice 2 but becomes id 0.
constexpr int major = 0, minor = 1, chromatic = 2, blues = 8;

struct NoteCase
{
    const char* what;
    CorrectionSettings settings;
    double midi;
    int note;
};

TEST (TuneNoteChoice, PicksTheNearestAllowedNoteWithTheLeansAndTies)
{
    auto maskOnlyTonic = correctionFor (chromatic, 0.0f, 2); // key D
    // Bit 0 is the key's own note, so with key 2 only 50, 62 and their octaves remain: 57.0 is 7
    // above 50 but 5 below 62 and goes up, while 55.9 goes down to 50.
    maskOnlyTonic.customNoteMask = 1;
    auto maskOverBlues = correctionFor (blues, 0.0f, 2);
    maskOverBlues.customNoteMask = 1;
    auto overrideE = correctionFor (major, 100.0f);
    // A pitch class, free in its octave. The nearest E notes are 52 and 64 with their middle at
    // 58, so 57.9 must give 52 although a lean of 100 would favour the upper note this close to
    // the middle.
    overrideE.noteOverride = 4;
    auto tunedFlat = correctionFor (chromatic);
    // Without the tuning 69.6 gives 70, as the lean -33 row shows, so a result of 69 means the -50
    // cents reached the choice.
    tunedFlat.voiceTuning = -50.0;

    const NoteCase cases[] = {
        { "440 Hz", correctionFor (chromatic), midiOf (440.0), 69 },
        { "452 Hz (+47 ct)", correctionFor (chromatic), midiOf (452.0), 69 },
        { "452 Hz, lean 34", correctionFor (chromatic, 34.0f), midiOf (452.0), 70 },
        { "452 Hz, lean 33 is none", correctionFor (chromatic, 33.0f), midiOf (452.0), 69 },
        // Lean -34 moves the decision point 0.41 up, to 69.91; at -33 there
        // is no lean.
        { "69.90, lean -34", correctionFor (chromatic, -34.0f), 69.90, 69 },
        { "69.92, lean -34", correctionFor (chromatic, -34.0f), 69.92, 70 },
        { "69.6, lean -33 is none", correctionFor (chromatic, -33.0f), 69.6, 70 },
        // Lean +34 moves it 0.19 down.
        { "69.30, lean 34", correctionFor (chromatic, 34.0f), 69.30, 69 },
        { "69.32, lean 34", correctionFor (chromatic, 34.0f), 69.32, 70 },
        { "a tie goes down", correctionFor (chromatic), 69.5, 69 },
        { "C# in C major: tie between C and D", correctionFor (major), 61.0, 60 },
        { "C# in C major, a little high", correctionFor (major), 61.01, 62 },
        { "Ab in C minor", correctionFor (minor), 68.2, 68 },
        { "Ab in C major", correctionFor (major), 68.2, 69 },
        { "blues: F#", correctionFor (blues), 66.3, 66 },
        { "key D, tonic only", maskOnlyTonic, 57.0, 50 + 12 },
        { "key D, tonic only, below", maskOnlyTonic, 55.9, 50 },
        { "key D, tonic only: the scale does not count", maskOverBlues, 57.0, 62 },
        { "override E, whatever scale and lean", overrideE, 60.2, 64 },
        { "override E, nearest octave down", overrideE, 57.9, 52 },
        { "voice tuning -50 ct", tunedFlat, 69.6, 69 },
        { "top of the range", correctionFor (chromatic), 127.0, 127 },
        { "bottom of the range", correctionFor (chromatic), 0.0, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (chooseScaleNote (c.settings, c.midi), c.note) << c.what;
}

TEST (TuneNoteChoice, InvalidPitchOrSettingsGiveNoNote)
{
    const auto valid = correctionFor (chromatic);
    for (const double midi : { -0.01, 127.01, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
        EXPECT_EQ (chooseScaleNote (valid, midi), -1) << midi;

    // Each change works on a fresh copy of settings that give 69 for a pitch of 69.0, so a -1 can
    // only come from the one field changed.
    const auto broken = [&] (auto change) {
        auto s = valid;
        change (s);
        return chooseScaleNote (s, 69.0);
    };
    // The mask has one bit per semitone, 0 to 11, so 4095 is its highest value and 4096 the first
    // beyond it.
    EXPECT_EQ (broken ([] (auto& s) { s.customNoteMask = 4096; }), -1);
    EXPECT_EQ (broken ([] (auto& s) { s.key = 12; }), -1);
    EXPECT_EQ (broken ([] (auto& s) { s.noteOverride = 12; }), -1);
    EXPECT_EQ (broken ([] (auto& s) { s.noteOverride = -2; }), -1);
    EXPECT_EQ (broken ([] (auto& s) { s.leanDirection = 2; }), -1);
    EXPECT_EQ (broken ([] (auto& s) { s.scaleId = 9; }), -1);
    EXPECT_EQ (broken ([] (auto& s) { s.hardNatural = 100.5; }), -1);
    EXPECT_EQ (broken ([] (auto& s) { s.amount = std::numeric_limits<double>::quiet_NaN(); }), -1);
    EXPECT_EQ (broken ([] (auto& s) { s.voiceTuning = 50.5; }), -1);
    EXPECT_EQ (broken ([] (auto& s) { s.effectiveMode = 3; }), -1);
}

TEST (TuneSettings, TheConverterAndTheDerivationFollowTheParameters)
{
    const auto descriptors = registry::getParameterDescriptors ("c-tune");
    // The ten writes below set every parameter once; a parameter added to the registry stops the
    // test here until it is covered too.
    ASSERT_EQ (descriptors.size(), 10u);
    auto values = registry::getDefaultParameterValues ("c-tune");
    // Returns a reference into values, found by id, so the test does not depend on the order of
    // the parameters.
    const auto at = [&] (const char* id) -> float& { return values[(std::size_t) registry::findParameterIndex ("c-tune", id)]; };
    at ("key") = 9.0f / 11.0f;
    at ("scale") = 8.0f / 8.0f;
    at ("hard-natural") = 0.25f;
    at ("key-link") = 1.0f;
    // Choice 5 of 0 to 12 comes out as note 4, because the choices lie one above the note they
    // name.
    at ("note-override") = 5.0f / 12.0f;
    // Lean spans -100 to 100, so 0.3 * 200 - 100 gives -40; voice tuning spans -50 to 50, so 0.75
    // * 100 - 50 gives 25.
    at ("lean") = 0.3f;
    at ("amount") = 0.6f;
    at ("voice-tuning") = 0.75f;
    at ("mode") = 0.5f;
    // 129 sets bits 0 and 7. Dividing by 4095 and scaling back must return the exact integer,
    // since an error of one would change the notes.
    at ("custom-notes") = 129.0f / 4095.0f;

    const auto s = convertTuneParameters (values.data(), values.size(), true);
    EXPECT_EQ (s.key, 9);
    EXPECT_EQ (s.scale, 8);
    EXPECT_FLOAT_EQ (s.hardNatural, 25.0f);
    EXPECT_EQ (s.noteOverride, 4);
    EXPECT_FLOAT_EQ (s.lean, -40.0f);
    EXPECT_FLOAT_EQ (s.amount, 0.6f);
    EXPECT_FLOAT_EQ (s.voiceTuning, 25.0f);
    EXPECT_EQ (s.mode, live);
    EXPECT_EQ (s.customNoteMask, 129);
    EXPECT_TRUE (s.bypass);

    const auto c = deriveCorrection (s, false);
    EXPECT_EQ (c.key, 9);
    EXPECT_EQ (c.scaleId, 8);
    // Only the sign of a lean is left after the derivation; -40 is beyond -33, where there is
    // still none.
    EXPECT_EQ (c.leanDirection, -1);
    EXPECT_EQ (c.noteOverride, 4);
    EXPECT_EQ (c.customNoteMask, 129);
    EXPECT_DOUBLE_EQ (c.hardNatural, 25.0);
    // 0.6f widened to double is not 0.6, so the expected value goes through the same float.
    EXPECT_DOUBLE_EQ (c.amount, (double) s.amount);
    EXPECT_DOUBLE_EQ (c.voiceTuning, 25.0);
    EXPECT_EQ (c.effectiveMode, live);
    EXPECT_TRUE (c.bypass);

    // The order table renumbers only the first three choices, and a
    // negative scale is held to the first.
    const int internal[] = { 1, 2, 0, 3, 4, 5, 6, 7, 8 };
    for (int choice = 0; choice < 9; ++choice)
        EXPECT_EQ (correctionFor (choice).scaleId, internal[choice]) << choice;
    EXPECT_EQ (correctionFor (-3).scaleId, 1);

    // The host's low-latency flag turns STUDIO into LIVE and nothing else.
    for (const auto& [mode, expected] : { std::pair { studio, live }, { live, live }, { zeroMs, zeroMs } })
    {
        RackSettings r;
        r.mode = mode;
        EXPECT_EQ (deriveCorrection (r, true).effectiveMode, expected) << mode;
        EXPECT_EQ (deriveCorrection (r, false).effectiveMode, mode) << mode;
    }
}

TEST (TuneSettings, TheCheckRefusesEachFieldOutOfItsRange)
{
    // The defaults must pass first, or a refusal below could come from a field the case did not
    // touch.
    EXPECT_TRUE (isValidSettings (RackSettings {}));
    const auto with = [] (auto change) {
        RackSettings s;
        change (s);
        return isValidSettings (s);
    };
    EXPECT_FALSE (with ([] (auto& s) { s.scale = 9; }));
    EXPECT_TRUE (with ([] (auto& s) { s.scale = -1; })); // held to the first choice
    EXPECT_FALSE (with ([] (auto& s) { s.lean = 100.5f; }));
    EXPECT_FALSE (with ([] (auto& s) { s.lean = std::numeric_limits<float>::quiet_NaN(); }));
    EXPECT_FALSE (with ([] (auto& s) { s.customNoteMask = 4096; }));
    EXPECT_FALSE (with ([] (auto& s) { s.customNoteMask = -1; }));
    EXPECT_FALSE (with ([] (auto& s) { s.key = -1; }));
    EXPECT_FALSE (with ([] (auto& s) { s.key = 12; }));
    EXPECT_FALSE (with ([] (auto& s) { s.noteOverride = -2; }));
    EXPECT_FALSE (with ([] (auto& s) { s.noteOverride = 12; }));
    EXPECT_TRUE (with ([] (auto& s) { s.noteOverride = 11; }));
    EXPECT_FALSE (with ([] (auto& s) { s.hardNatural = -0.5f; }));
    EXPECT_FALSE (with ([] (auto& s) { s.amount = 1.01f; }));
    EXPECT_FALSE (with ([] (auto& s) { s.voiceTuning = -50.5f; }));
    EXPECT_FALSE (with ([] (auto& s) { s.mode = 3; }));
    EXPECT_FALSE (with ([] (auto& s) { s.mode = -1; }));
}

TEST (ScaleMasks, TheChoicesMeanTheirNotes)
{
    // Semitones above the key, by choice index.
    const std::vector<std::vector<int>> notes = {
        { 0, 2, 4, 5, 7, 9, 11 }, { 0, 2, 3, 5, 7, 8, 10 }, { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11 },
        { 0, 2, 3, 5, 7, 8, 11 }, { 0, 2, 3, 5, 7, 9, 11 }, { 0, 2, 4, 5, 7, 8, 11 },
        { 0, 2, 4, 7, 9 },        { 0, 3, 5, 7, 10 },       { 0, 3, 5, 6, 7, 10 },
    };
    for (int choice = 0; choice < scaleCount; ++choice)
    {
        int mask = 0;
        // Major, for example, sets bits 0, 2, 4, 5, 7, 9 and 11, which makes 2741.
        for (const int n : notes[(std::size_t) choice])
            mask |= 1 << n;
        EXPECT_EQ (scaleMaskOfChoice (choice), mask) << choice;
        // The table is indexed by internal id, so this also fails if the renumbering and the table
        // order drift apart.
        EXPECT_EQ (scaleMasks[(std::size_t) correctionFor (choice).scaleId], mask) << choice;
    }
    // Outside the choices the lookup gives an empty mask; it does not hold a negative index to the
    // first choice as deriveCorrection does.
    EXPECT_EQ (scaleMaskOfChoice (9), 0);
    EXPECT_EQ (scaleMaskOfChoice (-1), 0);
}

} // namespace
} // namespace orvik::tune
