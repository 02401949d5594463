/*
 * Checks the c-tape-delay and c-201 modules from the outside: parameters go in, and converted
 * settings, head times, timing reports and rendered audio are compared with known numbers. Tests
 * of a single module build a ModuleRunner, whose flat values array holds the parameters scaled to
 * 0..1 in registry order; the converters, the engine's commands and the timing report are all
 * handed that array and its length. To read the head display, a test prepares the runner, runs a
 * block and then sends the command. The last test puts both modules into one Rack.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Core/C201/Echo201Parameters.h"
#include "Core/CTapeDelay/TapeDelayParameters.h"
#include "Core/SyncDivisions.h"
#include "engine/rack/Rack.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "tests/engine/rack/RackTestSupport.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

// The two tape echo modules: their parameter lists, converters and clamp
// reports, and what they bring to the rack. Both run the one tape echo
// unit, whose behaviour its own tests cover.

using namespace orvik;
using namespace orvik::tapeecho;
using orvik::testing::ModuleRunner;

namespace
{

// Stands for a tail that never ends. Infinity compares equal to itself, so a plain EXPECT_EQ works
// on it.
constexpr double inf = std::numeric_limits<double>::infinity();

// Builds the {"op": ...} object that handleCommand takes. The returned var holds a counted
// reference to the DynamicObject, so nobody deletes it by hand.
juce::var command (const char* op)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("op", op);
    return juce::var (object);
}

// Returns the head delays in milliseconds as the display command reports them, with 0 for a head
// the mode skips. The runner must already be prepared. The block of silence comes first because
// the display is filled in by processing.
std::vector<double> headsOf (ModuleRunner& m)
{
    std::vector<std::vector<float>> silence ((std::size_t) 2, std::vector<float> (64, 0.0f));
    EXPECT_TRUE (m.run (silence));
    const auto reply = m.engine->handleCommand (command ("display"), m.values.data(), m.values.size());
    std::vector<double> heads;
    // getArray gives null when the reply has no such list; the result then stays empty and the
    // caller's size check fails.
    if (const auto* array = reply["heads"].getArray())
        for (const auto& v : *array)
            heads.push_back ((double) v);
    return heads;
}

// The order is part of the contract, not just the set of ids: values travel as a flat array, and
// other tests here write values[0] for the head mode and values[10] for the tape age.
TEST (TapeEchoModules, ParameterListsInOrder)
{
    struct Case
    {
        const char* typeId;
        std::vector<const char*> ids;
    };
    const Case cases[] = {
        { "c-tape-delay",
          { "head-select", "delay", "feedback", "echo-level", "reverb-level", "input", "echo-pan", "reverb-pan", "bass",
            "treble", "tape-age", "input-send", "wet-solo", "output", "spring-predelay", "sync", "sync-division",
            "spring-predelay-sync", "spring-division", "mix" } },
        { "c-201",
          { "mode", "repeat-rate", "intensity", "echo-volume", "reverb-volume", "bass", "treble", "input-volume",
            "tape-movement", "spring-tone", "output", "spring-predelay", "sync", "sync-division", "spring-predelay-sync",
            "spring-division" } },
    };
    for (const auto& c : cases)
    {
        const auto list = registry::getParameterDescriptors (c.typeId);
        // Stops the test on a wrong count, so the loop below cannot index past the end of the
        // expected ids.
        ASSERT_EQ (list.size(), c.ids.size()) << c.typeId;
        for (std::size_t i = 0; i < list.size(); ++i)
            EXPECT_EQ (list[i].id, juce::String (c.ids[i])) << c.typeId << " " << i;
        for (const auto* division : { "sync-division", "spring-division" })
            EXPECT_EQ (list[(std::size_t) registry::findParameterIndex (c.typeId, division)].choices, syncDivisionChoices())
                << c.typeId << " " << division;
    }
    // Positions 0, 10 and 11 are head-select, tape-age and input-send in the list above. The order
    // of the choices matters too, since a stored value means a place in the list: input-send 0 is
    // ON and 1 is MUTE.
    const auto tapeDelay = registry::getParameterDescriptors ("c-tape-delay");
    EXPECT_EQ (tapeDelay[0].choices, juce::StringArray ({ "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "REVERB" }));
    EXPECT_EQ (tapeDelay[10].choices, juce::StringArray ({ "NEW", "USED", "OLD" }));
    EXPECT_EQ (tapeDelay[11].choices, juce::StringArray ({ "ON", "MUTE" }));
    EXPECT_EQ (registry::getParameterDescriptors ("c-201")[0].choices,
               juce::StringArray ({ "1: H1", "2: H2", "3: H3", "4: H2+3", "5: H1 +REV", "6: H2 +REV", "7: H3 +REV",
                                    "8: H1+2 +REV", "9: H2+3 +REV", "10: H1+3 +REV", "11: H1+2+3 +REV", "12: REVERB" }));
}

// Every parameter set to its own value away from the default lands in its
// own field; the fields a module does not offer hold their fixed values.
TEST (TapeEchoModules, ConvertersFillEveryField)
{
    // set takes real values and returns the runner, so calls chain. The percent figures differ
    // from one another, so two swapped fields would show: delay 23 must arrive as repeatRate 0.23,
    // feedback 61 as 0.61.
    ModuleRunner delay ("c-tape-delay");
    delay.set ("head-select", 7).set ("delay", 23).set ("feedback", 61).set ("echo-level", 12).set ("reverb-level", 77);
    delay.set ("input", -7).set ("echo-pan", -35).set ("reverb-pan", 48).set ("bass", 5).set ("treble", -9);
    delay.set ("tape-age", 2).set ("input-send", 1).set ("wet-solo", 1).set ("output", 4).set ("spring-predelay", 123);
    delay.set ("sync", 1).set ("sync-division", 13).set ("spring-predelay-sync", 1).set ("spring-division", 2).set ("mix", 66);
    // The last argument ends up in bypass, which is in neither parameter list. It is true here and
    // false for the c-201 below, so both values are covered.
    const auto a = convertTapeDelayParameters (delay.values.data(), delay.values.size(), true);
    EXPECT_EQ (a.headMode, 7);
    // The near comparisons allow for float rounding on the way through the 0..1 scale; choices and
    // fixed values are compared exactly.
    EXPECT_NEAR (a.repeatRate, 0.23f, 1e-6f);
    EXPECT_NEAR (a.feedback, 0.61f, 1e-6f);
    EXPECT_NEAR (a.echoLevel, 0.12f, 1e-6f);
    EXPECT_NEAR (a.reverbLevel, 0.77f, 1e-6f);
    EXPECT_NEAR (a.inputDb, -7.0f, 1e-5f);
    EXPECT_NEAR (a.echoPan, -0.35f, 1e-6f);
    EXPECT_NEAR (a.reverbPan, 0.48f, 1e-6f);
    EXPECT_NEAR (a.bassDb, 5.0f, 1e-5f);
    EXPECT_NEAR (a.trebleDb, -9.0f, 1e-5f);
    // One choice drives two fields: tape-age 2, the third choice, sets both movement and wear.
    EXPECT_EQ (a.tapeMovement, 0.40f); // "OLD"
    EXPECT_EQ (a.tapeWear, 1.0f);
    // The field has the opposite sense to the choice index: input-send 1 is MUTE, so inputSend
    // becomes false.
    EXPECT_FALSE (a.inputSend); // "MUTE"
    EXPECT_TRUE (a.wetSolo);
    EXPECT_NEAR (a.outputDb, 4.0f, 1e-5f);
    EXPECT_NEAR (a.springPredelayMs, 123.0f, 1e-4f);
    EXPECT_TRUE (a.sync);
    EXPECT_EQ (a.syncDivision, 13);
    EXPECT_TRUE (a.springSync);
    EXPECT_EQ (a.springDivision, 2);
    EXPECT_NEAR (a.mix, 0.66f, 1e-6f);
    // This module has no spring-tone parameter, so the field must hold its fixed middle value.
    EXPECT_EQ (a.springTone, 0.5f);
    EXPECT_TRUE (a.bypass);

    ModuleRunner echo ("c-201");
    echo.set ("mode", 9).set ("repeat-rate", 81).set ("intensity", 44).set ("echo-volume", 58).set ("reverb-volume", 3);
    echo.set ("bass", -4).set ("treble", 11).set ("input-volume", 13).set ("tape-movement", 27).set ("spring-tone", 91);
    echo.set ("output", -15).set ("spring-predelay", 7).set ("sync", 1).set ("sync-division", 16);
    echo.set ("spring-predelay-sync", 1).set ("spring-division", 9);
    const auto b = convertEcho201Parameters (echo.values.data(), echo.values.size(), false);
    EXPECT_EQ (b.headMode, 9);
    EXPECT_NEAR (b.repeatRate, 0.81f, 1e-6f);
    // The c-201 names its controls differently but fills the same settings: intensity becomes
    // feedback, and input-volume becomes inputDb.
    EXPECT_NEAR (b.feedback, 0.44f, 1e-6f);
    EXPECT_NEAR (b.echoLevel, 0.58f, 1e-6f);
    EXPECT_NEAR (b.reverbLevel, 0.03f, 1e-6f);
    EXPECT_NEAR (b.bassDb, -4.0f, 1e-5f);
    EXPECT_NEAR (b.trebleDb, 11.0f, 1e-5f);
    EXPECT_NEAR (b.inputDb, 13.0f, 1e-5f);
    EXPECT_NEAR (b.tapeMovement, 0.27f, 1e-6f);
    EXPECT_NEAR (b.springTone, 0.91f, 1e-6f);
    EXPECT_NEAR (b.outputDb, -15.0f, 1e-5f);
    EXPECT_NEAR (b.springPredelayMs, 7.0f, 1e-4f);
    EXPECT_TRUE (b.sync);
    EXPECT_EQ (b.syncDivision, 16);
    EXPECT_TRUE (b.springSync);
    EXPECT_EQ (b.springDivision, 9);
    // From here on come the fields the c-201 has no parameter for: wear, both pans, input send,
    // wet solo and mix. They must hold these values whatever the other parameters say.
    EXPECT_EQ (b.tapeWear, 0.35f);
    EXPECT_EQ (b.echoPan, 0.0f);
    EXPECT_EQ (b.reverbPan, 0.0f);
    EXPECT_TRUE (b.inputSend);
    EXPECT_FALSE (b.wetSolo);
    EXPECT_EQ (b.mix, 1.0f);
    EXPECT_FALSE (b.bypass);
}

TEST (TapeEchoModules, DefaultsPlayHeadsTwoAndThree)
{
    struct Case
    {
        const char* typeId;
        float movement, wear, tone;
    };
    // The c-tape-delay row matches the middle tape age, USED, which gives movement 0.15 and wear
    // 0.5.
    const Case cases[] = { { "c-tape-delay", 0.15f, 0.5f, 0.5f }, { "c-201", 0.1f, 0.35f, 0.5f } };
    for (const auto& c : cases)
    {
        ModuleRunner m (c.typeId);
        const auto s = m.typeId == "c-201" ? convertEcho201Parameters (m.values.data(), m.values.size(), false)
                                           : convertTapeDelayParameters (m.values.data(), m.values.size(), false);
        // Head modes count from zero, so 3 is the fourth choice, labelled H2+3.
        EXPECT_EQ (s.headMode, 3) << c.typeId;
        EXPECT_EQ (s.repeatRate, 0.5f) << c.typeId;
        EXPECT_NEAR (s.feedback, 0.35f, 1e-7f) << c.typeId;
        EXPECT_NEAR (s.echoLevel, 0.4f, 1e-7f) << c.typeId;
        EXPECT_NEAR (s.reverbLevel, 0.15f, 1e-7f) << c.typeId;
        EXPECT_NEAR (s.tapeMovement, c.movement, 1e-7f) << c.typeId;
        EXPECT_EQ (s.tapeWear, c.wear) << c.typeId;
        EXPECT_EQ (s.springTone, c.tone) << c.typeId;
        EXPECT_TRUE (s.inputSend && ! s.wetSolo && ! s.sync && ! s.springSync) << c.typeId;
        // Division 10 is a quarter note, 500 ms at 120 BPM, and division 4 is a sixteenth, 125 ms.
        EXPECT_EQ (s.syncDivision, 10) << c.typeId;
        EXPECT_EQ (s.springDivision, 4) << c.typeId;
        EXPECT_EQ (s.echoPan, 0.0f) << c.typeId;
        EXPECT_EQ (s.mix, 1.0f) << c.typeId;

        ASSERT_TRUE (m.prepare (2, 48000.0).wasOk()) << c.typeId;
        // 0.49878 s x 24 repeats + 50 ms; no spring in this mode.
        EXPECT_NEAR (m.engine->getTailSeconds(), 12.02072, 1e-9) << c.typeId;
        // Echo rate 50 %: the tape at 1.6016 times its nominal speed.
        const auto heads = headsOf (m);
        ASSERT_EQ (heads.size(), 3u) << c.typeId;
        // Head 1 is not part of this mode, so it reads exactly 0 rather than the time it would
        // have.
        EXPECT_EQ (heads[0], 0.0) << c.typeId;
        // At nominal speed heads 2 and 3 lie at 337 and 489 ms; divided by 1.6016 they give
        // 210.411 and 305.314. That ratio is the square root of 59/23, the geometric middle of the
        // speed range.
        EXPECT_NEAR (heads[1], 210.411, 5e-4) << c.typeId;
        EXPECT_NEAR (heads[2], 305.314, 5e-4) << c.typeId;
        EXPECT_EQ (m.engine->getLatencySamples(), 0);
    }
}

TEST (TapeEchoModules, TapeAgeSetsMovementAndWearAndRefusesValuesOffItsTable)
{
    struct Case
    {
        float value;
        bool valid;
        float movement, wear;
    };
    const Case cases[] = { { 0.0f, true, 0.05f, 0.0f }, { 0.5f, true, 0.15f, 0.5f }, { 1.0f, true, 0.40f, 1.0f },
                           { 2.0f, false, 0, 0 },      { -1.0f, false, 0, 0 },     { std::nanf (""), false, 0, 0 } };
    for (const auto& c : cases)
    {
        ModuleRunner m ("c-tape-delay");
        // Writes the scaled value directly, past set, so values that are no choice can get in. The
        // three choices sit at 0, 0.5 and 1; 2, -1 and NaN must make the settings invalid.
        m.values[10] = c.value;
        const auto s = convertTapeDelayParameters (m.values.data(), m.values.size(), false);
        EXPECT_EQ (validateSettings (s), c.valid) << c.value;
        // The converter itself returns no error. The bad value travels on inside the settings
        // until validation refuses them, and prepare then fails.
        const auto result = m.prepare (2, 48000.0);
        EXPECT_EQ (result.wasOk(), c.valid) << c.value;
        if (c.valid)
        {
            EXPECT_EQ (s.tapeMovement, c.movement) << c.value;
            EXPECT_EQ (s.tapeWear, c.wear) << c.value;
        }
        else
        {
            EXPECT_EQ (result.getErrorMessage(), "Invalid C-Spoolet configuration") << c.value;
        }
    }
    ModuleRunner echo ("c-201");
    // A list one value short must also be refused at prepare, here with the c-201's own message.
    echo.values.pop_back();
    EXPECT_EQ (echo.prepare (1, 44100.0).getErrorMessage(), "Invalid C-Ravell configuration");
}

TEST (TapeEchoModules, ModeChoicesAreTheHeadModes)
{
    for (const auto* typeId : { "c-tape-delay", "c-201" })
        for (int k = 0; k < headModeCount; ++k)
        {
            ModuleRunner m (typeId);
            // Twelve choices spread over 0..1 lie 1/11 apart, so k/11 is choice k and 11/11 the
            // last one, REVERB.
            m.values[0] = (float) k / 11.0f;
            const auto s = m.typeId == "c-201" ? convertEcho201Parameters (m.values.data(), m.values.size(), false)
                                               : convertTapeDelayParameters (m.values.data(), m.values.size(), false);
            EXPECT_EQ (s.headMode, k) << typeId;
        }
}

// Wet solo takes the dry signal away and nothing else: the difference it
// makes is the input times the output gain. Echo pan -100 % keeps the echo
// off the right channel.
TEST (TapeEchoModules, WetSoloAndEchoPanOfTheThreeHeadEcho)
{
    // Each call builds a fresh runner, so no tape or spring state carries over, and generates the
    // same signal from the same seed. Two renders therefore differ only through wetSolo and
    // echoPan.
    const auto render = [] (bool wetSolo, double echoPan) {
        ModuleRunner m ("c-tape-delay");
        m.set ("head-select", 9).set ("output", 6).set ("echo-pan", echoPan).set ("wet-solo", wetSolo ? 1 : 0);
        EXPECT_TRUE (m.prepare (2, 48000.0).wasOk());
        // 24000 samples are 500 ms, longer than head 3's 489 ms at nominal speed, so both heads of
        // this mode sound before the end.
        auto signal = orvik::testing::musicLike (48000.0, 24000, 2, 12);
        EXPECT_TRUE (m.run (signal));
        return signal;
    };
    const auto input = orvik::testing::musicLike (48000.0, 24000, 2, 12);
    const auto full = render (false, 0.0), solo = render (true, 0.0);
    // 6 dB is a factor of about 1.995. The difference check needs it because the output gain also
    // applies to the dry signal.
    const float gain = std::pow (10.0f, 6.0f / 20.0f);
    float largest = 0.0f;
    for (std::size_t ch = 0; ch < 2; ++ch)
        for (std::size_t i = 0; i < input[ch].size(); ++i)
            largest = std::max (largest, std::fabs ((full[ch][i] - solo[ch][i]) - input[ch][i] * gain));
    // Float rounding of sums near 1.
    EXPECT_LT (largest, 5e-7f);

    // With the echo panned hard left, the right channel must equal a render whose echo level is 0.
    // The comparison is exact, so the smallest leak of the echo fails it, and so would an echo
    // level that changed the spring.
    const auto left = render (true, -100.0);
    ModuleRunner noEcho ("c-tape-delay");
    noEcho.set ("head-select", 9).set ("output", 6).set ("wet-solo", 1).set ("echo-level", 0);
    ASSERT_TRUE (noEcho.prepare (2, 48000.0).wasOk());
    auto springOnly = orvik::testing::musicLike (48000.0, 24000, 2, 12);
    ASSERT_TRUE (noEcho.run (springOnly));
    // Heads 1 and 3 reach the left channel after 177 ms; the right one
    // carries the spring alone.
    EXPECT_EQ (left[1], springOnly[1]);
    EXPECT_NE (left[0], springOnly[0]);
}

// The clamp cases of the tempo-sync report, through the table's timing
// entry: the echo's shortest head between nominal speed and 59/23 times
// faster, the spring pre-delay up to 250 ms.
TEST (TapeEchoModules, SyncClampReport)
{
    // One expected line of the report: the time the division asks for and the time the unit can
    // really give, both in milliseconds.
    struct Entry
    {
        const char* parameter;
        double wanted, applied;
    };
    struct Case
    {
        const char* name;
        const char* typeId;
        std::vector<std::pair<const char*, double>> set; // real values
        double bpm;
        std::vector<Entry> report;
    };
    // A quarter note at 140 BPM, 428.57 ms, which is what the default division asks for when the
    // tempo is out of range.
    const double fallbackBeat = 60000.0 / 140.0;
    // A synced echo is clamped by its shortest active head. Head 1 runs from 177 ms at nominal
    // speed down to 177 x 23/59 = 69 ms, so 1/64 at 120 BPM, 31.25 ms, is raised to 69, while
    // 1/16, 125 ms, fits and is not reported. Head 2 reaches at most 337 ms, so the default 500 ms
    // comes down to that. Spring entries appear only in modes with reverb, after the echo's entry.
    const Case cases[] = {
        { "defaults, synced at 120 BPM", "c-tape-delay", { { "sync", 1 } }, 120.0, { { "sync-division", 500.0, 337.0 } } },
        { "head 1 at 1/64", "c-tape-delay", { { "head-select", 0 }, { "sync", 1 }, { "sync-division", 0 } }, 120.0,
          { { "sync-division", 31.25, 69.0 } } },
        { "within the tape's range: nothing", "c-tape-delay", { { "head-select", 0 }, { "sync", 1 }, { "sync-division", 4 } },
          120.0, {} },
        { "no heads, no echo entry", "c-tape-delay", { { "head-select", 11 }, { "sync", 1 } }, 120.0, {} },
        { "spring only at 1 bar", "c-tape-delay",
          { { "head-select", 11 }, { "sync", 1 }, { "spring-predelay-sync", 1 }, { "spring-division", 15 } }, 120.0,
          { { "spring-division", 2000.0, 250.0 } } },
        { "both at once", "c-201", { { "mode", 4 }, { "sync", 1 }, { "sync-division", 0 }, { "spring-predelay-sync", 1 }, { "spring-division", 16 } },
          120.0, { { "sync-division", 31.25, 69.0 }, { "spring-division", 4000.0, 250.0 } } },
        { "mode 3 never reports the spring", "c-201", { { "mode", 3 }, { "spring-predelay-sync", 1 }, { "spring-division", 17 } },
          120.0, {} },
        { "mode 0 never reports the spring", "c-tape-delay", { { "head-select", 0 }, { "spring-predelay-sync", 1 }, { "spring-division", 17 } },
          120.0, {} },
        { "tempo 0 is 140", "c-201", { { "sync", 1 } }, 0.0, { { "sync-division", fallbackBeat, 337.0 } } },
        { "tempo 19.99 is 140", "c-201", { { "sync", 1 } }, 19.99, { { "sync-division", fallbackBeat, 337.0 } } },
        { "tempo 1000 is 140", "c-tape-delay", { { "sync", 1 } }, 1000.0, { { "sync-division", fallbackBeat, 337.0 } } },
        { "tempo NaN is 140", "c-tape-delay", { { "sync", 1 } }, std::nan (""), { { "sync-division", fallbackBeat, 337.0 } } },
        { "tempo 20 is kept", "c-201", { { "sync", 1 } }, 20.0, { { "sync-division", 3000.0, 337.0 } } },
        { "tempo 999 is kept", "c-201", { { "sync", 1 } }, 999.0,
          { { "sync-division", 60000.0 / 999.0, 337.0 / kMaxTapeSpeedRatio } } },
        { "sync off", "c-201", { { "mode", 4 }, { "sync-division", 0 } }, 120.0, {} },
    };
    for (const auto& c : cases)
    {
        ModuleRunner m (c.typeId);
        for (const auto& [id, real] : c.set)
            m.set (id, real);
        const auto report = registry::getTimingReport (c.typeId, m.values.data(), m.values.size(), c.bpm);
        // Stops before the loop below reads expected entries that do not exist.
        ASSERT_EQ (report.size(), c.report.size()) << c.name;
        for (std::size_t i = 0; i < report.size(); ++i)
        {
            EXPECT_EQ (report[i].parameter, juce::String (c.report[i].parameter)) << c.name;
            EXPECT_NEAR (report[i].wantedMs, c.report[i].wanted, 1e-9) << c.name;
            EXPECT_NEAR (report[i].appliedMs, c.report[i].applied, 1e-9) << c.name;
        }
        // The direct call must report as many entries as the one through the registry table.
        EXPECT_EQ (reportSyncClamps (c.typeId, m.values.data(), m.values.size(), c.bpm).size(), c.report.size()) << c.name;

        // A list of another length reports nothing.
        auto shorter = m.values;
        shorter.pop_back();
        EXPECT_TRUE (registry::getTimingReport (c.typeId, shorter.data(), shorter.size(), c.bpm).empty()) << c.name;
    }
}

// The adapter holds the tempo to 20..999 BPM, 140 outside; a synced
// echo's head 1 follows ("1/16": 107.14 ms at 140 BPM).
TEST (TapeEchoModules, TempoOutsideItsRangePlaysAt140)
{
    struct Case
    {
        double bpm, head1Ms;
    };
    // A sixteenth lasts 15000 / BPM ms. At 20 BPM that is 750 ms, held to head 1's longest 177; at
    // 999 BPM it is 15 ms, held to its shortest 69. The first three tempos fall back to 140.
    const Case cases[] = { { 1000.0, 15000.0 / 140.0 }, { 19.9, 15000.0 / 140.0 }, { std::nan (""), 15000.0 / 140.0 },
                           { 120.0, 125.0 },           { 20.0, 177.0 },          { 999.0, 69.0 } };
    for (const auto& c : cases)
    {
        ModuleRunner m ("c-tape-delay");
        m.set ("head-select", 0).set ("sync", 1).set ("sync-division", 4);
        m.engine->setTempo (true, c.bpm);
        ASSERT_TRUE (m.prepare (2, 48000.0).wasOk());
        // With the tempo given both before and after prepare, the check does not depend on whether
        // prepare keeps an earlier one.
        m.engine->setTempo (true, c.bpm);
        // headsOf runs only 64 samples, so this also needs the tape to be at its synced speed from
        // the first block instead of gliding there slowly.
        EXPECT_NEAR (headsOf (m)[0], c.head1Ms, 2e-4) << c.bpm;
    }
}

// In the rack: the record meters stay for the three-head echo only, and an
// endless tail stays endless.
TEST (TapeEchoModules, RackKeepsTheRecordMetersAndTheTail)
{
    Rack rack;
    juce::String delay, echo;
    ASSERT_TRUE (rack.addModule ("c-tape-delay", &delay).wasOk());
    ASSERT_TRUE (rack.addModule ("c-201", &echo).wasOk());
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
    // The rack adds up the tails of its modules: two defaults of 12.02072 s each give 24.04144 s.
    EXPECT_NEAR (rack.tailSeconds.load(), 2 * 12.02072, 1e-9);

    auto signal = orvik::testing::musicLike (48000.0, 4800, 2, 2);
    ASSERT_TRUE (orvik::testing::render (rack, signal, 256));
    const auto delayMeters = rack.readModuleMeters (delay), echoMeters = rack.readModuleMeters (echo);
    EXPECT_GT (delayMeters.tapeRecordPeak, 0.05f);
    EXPECT_GT (delayMeters.tapeRecordRms, 0.01f);
    // The RMS of a signal cannot exceed its peak, so this catches swapped or differently scaled
    // meters.
    EXPECT_LE (delayMeters.tapeRecordRms, delayMeters.tapeRecordPeak);
    // Exactly zero although the same signal runs through the c-201 as well: only the c-tape-delay
    // fills these meters.
    EXPECT_EQ (echoMeters.tapeRecordPeak, 0.0f);
    EXPECT_EQ (echoMeters.tapeRecordRms, 0.0f);

    // The rack takes the scaled value, so 1.0 is full intensity, where the repeats no longer die
    // away.
    ASSERT_TRUE (rack.setModuleParameter (echo, "intensity", 1.0f).wasOk());
    // The buffer already holds the first render's output, which does no harm, since only the tail
    // is read afterwards.
    ASSERT_TRUE (orvik::testing::render (rack, signal, 256));
    // The other module's tail is still finite, but a sum with one infinite part is infinite.
    EXPECT_EQ (rack.tailSeconds.load(), inf);
}

} // namespace
