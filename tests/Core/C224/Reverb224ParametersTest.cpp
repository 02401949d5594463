/*
 * Checks how c-224 turns a flat list of normalised values into engine settings, without preparing
 * an engine. The descriptor list is compared with a table first, since its ranges, laws and choice
 * counts decide what a normalised value means. The conversion and timing tests start from the
 * registry's defaults, overwrite single entries by id, and pass the raw list on. Conversion and
 * range check are separate steps: the converter raises a short decay to 0.6 s, but hands on one
 * that came from below 0 for validateSettings to refuse. The range check is tested on Settings
 * changed directly, so no conversion can hide a bad field.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/C224/Reverb224Parameters.h"
#include "Core/SyncDivisions.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"

using namespace orvik;
using namespace orvik::reverb224;

namespace
{

// Turns a real value, or the index of a choice, into the number stored in the value list. The id
// has to exist, as the index found is used unchecked.
float normalised (const char* id, double real)
{
    const auto list = registry::getParameterDescriptors ("c-224");
    const auto& d = list[(std::size_t) registry::findParameterIndex ("c-224", id)];
    // Choices are spread evenly over 0..1, so program 7 of 9 is stored as 7 / 8 = 0.875. Nothing
    // is clamped here: index 2 of a two-way choice gives 2.0 and index -1 gives -1.0, which the
    // sync target cases rely on.
    return d.choices.isEmpty() ? d.toNormalised (real) : (float) (real / (d.steps - 1));
}

// Parameters not named keep their defaults, so a test lists only what matters to it. If an id
// appears twice, the later value wins.
std::vector<float> withValues (std::initializer_list<std::pair<const char*, double>> reals)
{
    auto values = registry::getDefaultParameterValues ("c-224");
    for (const auto& [id, real] : reals)
        values[(std::size_t) registry::findParameterIndex ("c-224", id)] = normalised (id, real);
    return values;
}

// The order of the rows is checked along with their content, because callers address values by
// position: the engine tests write the wet cuts straight to entries 13 and 14. A parameter
// inserted further up would shift those.
TEST (Reverb224Parameters, ListMatchesTheModuleTable)
{
    struct Row
    {
        const char* id;
        const char* name;
        const char* unit;
        // In the real unit of the parameter; for a choice these are the first index, the last
        // index and the default index.
        double minimum, maximum, defaultValue;
        // Steps is 0 for a continuous parameter and the number of choices otherwise. Law 1 marks
        // the logarithmic ranges, where equal normalised steps multiply the value by equal
        // factors.
        int steps, law;
        const char* choices;
    };
    const Row rows[] = {
        { "program", "Program", "enum", 0, 8, 5, 9, 0,
          "Small Hall B,Vocal Plate,Large Hall B,Chamber,Percussion Plate,Small Hall A,Room A,Constant Plate,Chorus" },
        { "decay", "Decay", "s", 0.3, 70, 2.2, 0, 1, "" },
        { "pre-delay", "Pre-Delay", "ms", 0, 300, 0, 0, 0, "" },
        { "bass", "Bass", "s", 0.3, 70, 3, 0, 1, "" },
        { "treble-decay", "Treble Decay", "Hz", 100, 10900, 6600, 0, 1, "" },
        { "mix", "Mix", "%", 0, 100, 25, 0, 0, "" },
        { "crossover", "Crossover", "Hz", 100, 10900, 540, 0, 1, "" },
        { "diffusion", "Diffusion", "position", 1, 63, 28, 0, 0, "" },
        { "size", "Size", "position", 0, 71, 23, 0, 0, "" },
        { "modulation", "Modulation", "%", 0, 100, 10, 0, 0, "" },
        { "sync", "Sync", "enum", 0, 1, 0, 2, 0, "OFF,ON" },
        { "sync-division", "Beat", "enum", 0, 17, 10, 18, 0,
          "1/64,1/32 T,1/32,1/16 T,1/16,1/16 D,1/8 T,1/8,1/8 D,1/4 T,1/4,1/4 D,1/2 T,1/2,1/2 D,1 bar,2 bars,4 bars" },
        { "sync-target", "Sync Target", "enum", 0, 1, 0, 2, 0, "Predelay,Decay" },
        { "wet-low-cut", "Wet Low Cut", "Hz", 20, 2000, 20, 0, 1, "" },
        { "wet-high-cut", "Wet High Cut", "Hz", 1000, 20000, 20000, 0, 1, "" },
    };
    const auto list = registry::getParameterDescriptors ("c-224");
    // Has to stop the test on failure, since the loop below indexes the rows by the length of the
    // list.
    ASSERT_EQ (list.size(), std::size (rows));
    EXPECT_EQ (list.first, buildReverb224ParameterDescriptors().first) << "one list for the life of the process";
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const auto& d = list[i];
        const auto& r = rows[i];
        EXPECT_EQ (d.id, r.id);
        EXPECT_EQ (d.name, r.name) << r.id;
        EXPECT_EQ (d.unit, r.unit) << r.id;
        EXPECT_EQ (d.minimum, r.minimum) << r.id;
        EXPECT_EQ (d.maximum, r.maximum) << r.id;
        EXPECT_EQ (d.steps, r.steps) << r.id;
        EXPECT_EQ (d.law, r.law) << r.id;
        // Compares wording, count and order in one go. The order matters most, because a stored
        // value means a position in this list and not a name.
        EXPECT_EQ (d.choices.joinIntoString (","), r.choices) << r.id;
        // The stored default reads back as the table's default (a float
        // normalised value holds a logarithmic one to about 1e-7).
        if (d.choices.isEmpty())
            EXPECT_NEAR (d.toPlain (d.defaultNormalised), r.defaultValue, 1e-6 * std::max (1.0, r.defaultValue)) << r.id;
        else
            EXPECT_EQ (std::lround ((d.steps - 1) * d.defaultNormalised), std::lround (r.defaultValue)) << r.id;
    }
}

// Every field from its own parameter, each set to a value of its own.
TEST (Reverb224Parameters, ConverterFillsEveryFieldFromItsParameter)
{
    // All 15 parameters are set, each away from its default, so a field that is never filled shows
    // up. The continuous values also differ from one another, which exposes two fields swapped.
    const auto values = withValues ({ { "program", 7 }, { "decay", 5.0 }, { "pre-delay", 120.0 }, { "bass", 1.5 },
                                      { "treble-decay", 3000.0 }, { "mix", 60.0 }, { "crossover", 900.0 },
                                      { "diffusion", 40.0 }, { "size", 50.0 }, { "modulation", 35.0 }, { "sync", 1 },
                                      { "sync-division", 13 }, { "sync-target", 1 }, { "wet-low-cut", 150.0 },
                                      { "wet-high-cut", 9000.0 } });
    // Bypass is not in the value list; it reaches the settings through the last argument.
    const auto s = convertReverb224Parameters (values.data(), values.size(), true);
    // A float normalised value carries the real value to a few 1e-7.
    const auto near = [] (float actual, double expected) { EXPECT_NEAR (actual, expected, 2e-6 * expected); };
    EXPECT_EQ (s.program, 7);
    near (s.decay, 5.0);
    near (s.bass, 1.5);
    near (s.crossover, 900.0);
    near (s.trebleDecay, 3000.0);
    near (s.size, 50.0);
    near (s.preDelay, 120.0);
    near (s.diffusion, 40.0);
    // Modulation and mix are percentages in the list but shares of 1 in the settings: 35 becomes
    // 0.35.
    near (s.modulation, 0.35);
    near (s.mix, 0.6);
    near (s.wetLowCut, 150.0);
    near (s.wetHighCut, 9000.0);
    EXPECT_FALSE (s.syncPreDelay);
    EXPECT_TRUE (s.syncDecay);
    // One division parameter fills both fields; the two flags above decide which of them is in
    // force.
    EXPECT_EQ (s.preDelayDivision, 13);
    EXPECT_EQ (s.decayDivision, 13);
    EXPECT_TRUE (s.bypass);
}

// With sync on exactly one time follows the tempo, with sync off neither does.
TEST (Reverb224Parameters, SyncSwitchAndTargetGiveOneFlag)
{
    struct Case
    {
        int sync;
        double target; // the index, or a value off the two choices
        bool preDelay, decay;
    };
    // The last two rows store 2.0 and -1.0 as the target. Both fall back to the pre-delay, so a
    // value off the list can't leave sync on with nothing synced.
    const Case cases[] = { { 0, 0, false, false }, { 0, 1, false, false }, { 1, 0, true, false },
                           { 1, 1, false, true },  { 1, 2, true, false },  { 1, -1, true, false } };
    for (const auto& c : cases)
    {
        const auto values = withValues ({ { "sync", c.sync }, { "sync-target", c.target } });
        const auto s = convertReverb224Parameters (values.data(), values.size(), false);
        EXPECT_EQ (s.syncPreDelay, c.preDelay) << c.sync << " " << c.target;
        EXPECT_EQ (s.syncDecay, c.decay) << c.sync << " " << c.target;
    }
}

// Decay and Bass reach down to 0.3 s, the engine plays from 0.6 s: what lies
// between plays at 0.6 s, and only values outside 0..1 give less.
TEST (Reverb224Parameters, DecayTimesBelowTheEngineFloorAreRaised)
{
    struct Case
    {
        float value; // normalised
        float expected;
        bool accepted;
    };
    const float at045 = normalised ("decay", 0.45), at061 = normalised ("decay", 0.61);
    // The last row works out the logarithmic law by hand: 0.3 * (70 / 0.3)^-0.01 is about 0.284 s.
    // It is not raised to 0.6 s, and so the settings are refused.
    const Case cases[] = {
        { 0.0f, 0.6f, true },
        { at045, 0.6f, true },
        { normalised ("decay", 0.6), 0.6f, true },
        { at061, 0.61f, true },
        { -0.01f, (float) (0.3 * std::pow (70.0 / 0.3, -0.01)), false },
    };
    // The same normalised values serve both parameters because they share the range 0.3 to 70 s
    // and the law.
    for (const char* id : { "decay", "bass" })
        for (const auto& c : cases)
        {
            auto values = registry::getDefaultParameterValues ("c-224");
            values[(std::size_t) registry::findParameterIndex ("c-224", id)] = c.value;
            const auto s = convertReverb224Parameters (values.data(), values.size(), false);
            const float got = std::string (id) == "decay" ? s.decay : s.bass;
            EXPECT_NEAR (got, c.expected, 1e-6f) << id << " at " << c.value;
            EXPECT_EQ (validateSettings (s), c.accepted) << id << " at " << c.value;
        }
}

// Both ends of a range are allowed. NaN must be refused too, and since every comparison with NaN
// is false, a test for "below minimum or above maximum" alone would let it through.
TEST (Reverb224Parameters, SettingsCheckHoldsEveryFieldToItsRange)
{
    // These need to stay constexpr: the lambdas below can then read them without a capture, and
    // only a lambda without captures converts to the plain function pointer in Case.
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        void (*change) (Settings&);
        bool accepted;
    };
    const Case cases[] = {
        { "start settings", [] (Settings&) {}, true },
        { "program 8", [] (Settings& s) { s.program = 8; }, true },
        { "program 9", [] (Settings& s) { s.program = 9; }, false },
        { "program -1", [] (Settings& s) { s.program = -1; }, false },
        { "decay 0.6", [] (Settings& s) { s.decay = 0.6f; }, true },
        { "decay below 0.6", [] (Settings& s) { s.decay = 0.59999f; }, false },
        { "decay 70", [] (Settings& s) { s.decay = 70.0f; }, true },
        { "decay above 70", [] (Settings& s) { s.decay = 70.01f; }, false },
        { "decay NaN", [] (Settings& s) { s.decay = nan; }, false },
        { "bass below 0.6", [] (Settings& s) { s.bass = 0.5f; }, false },
        { "bass infinite", [] (Settings& s) { s.bass = inf; }, false },
        { "crossover 100", [] (Settings& s) { s.crossover = 100.0f; }, true },
        { "crossover below 100", [] (Settings& s) { s.crossover = 99.9f; }, false },
        { "treble decay 10900", [] (Settings& s) { s.trebleDecay = 10900.0f; }, true },
        { "treble decay above 10900", [] (Settings& s) { s.trebleDecay = 10901.0f; }, false },
        { "size minus zero", [] (Settings& s) { s.size = -0.0f; }, true },
        { "size below 0", [] (Settings& s) { s.size = -1e-6f; }, false },
        { "size 71", [] (Settings& s) { s.size = 71.0f; }, true },
        { "size above 71", [] (Settings& s) { s.size = 71.01f; }, false },
        { "pre-delay 300", [] (Settings& s) { s.preDelay = 300.0f; }, true },
        { "pre-delay above 300", [] (Settings& s) { s.preDelay = 300.1f; }, false },
        { "pre-delay NaN", [] (Settings& s) { s.preDelay = nan; }, false },
        { "diffusion 1", [] (Settings& s) { s.diffusion = 1.0f; }, true },
        { "diffusion below 1", [] (Settings& s) { s.diffusion = 0.99f; }, false },
        { "diffusion above 63", [] (Settings& s) { s.diffusion = 63.01f; }, false },
        { "modulation 1", [] (Settings& s) { s.modulation = 1.0f; }, true },
        { "modulation above 1", [] (Settings& s) { s.modulation = 1.01f; }, false },
        { "mix below 0", [] (Settings& s) { s.mix = -0.01f; }, false },
        { "mix 0", [] (Settings& s) { s.mix = 0.0f; }, true },
        { "wet low cut 2000", [] (Settings& s) { s.wetLowCut = 2000.0f; }, true },
        { "wet low cut below 20", [] (Settings& s) { s.wetLowCut = 19.9f; }, false },
        { "wet high cut 1000", [] (Settings& s) { s.wetHighCut = 1000.0f; }, true },
        { "wet high cut above 20000", [] (Settings& s) { s.wetHighCut = 20001.0f; }, false },
        { "pre-delay division 17", [] (Settings& s) { s.preDelayDivision = 17; }, true },
        { "pre-delay division 18", [] (Settings& s) { s.preDelayDivision = 18; }, false },
        { "decay division -1", [] (Settings& s) { s.decayDivision = -1; }, false },
    };
    for (const auto& c : cases)
    {
        // Fresh settings for each case. As the first row shows them to be accepted unchanged, a
        // refusal comes from the one field altered.
        Settings s;
        c.change (s);
        EXPECT_EQ (validateSettings (s), c.accepted) << c.name;
    }
}

// The module's clamp cases, through the framework's timing report.
TEST (Reverb224Parameters, TimingReportListsTheClampedSyncedTime)
{
    struct Case
    {
        const char* name;
        int sync, target, division;
        double bpm;
        bool reported;
        double wantedMs, appliedMs;
    };
    // At 120 BPM a quarter note lasts 500 ms, which is cut to 300; at 200 BPM it lasts exactly 300
    // and nothing is reported. Synced decays are raised to at least 600 ms, while four bars at 20
    // BPM, 16 * 3000 ms = 48 s, still fit. Tempos of 1000 and NaN are replaced by 140 BPM, but 20
    // is used as it is.
    const Case cases[] = {
        { "sync off", 0, 0, 10, 120.0, false, 0, 0 },
        { "pre-delay 1/16 fits", 1, 0, 4, 120.0, false, 0, 0 },
        { "pre-delay 1/4 held to 300 ms", 1, 0, 10, 120.0, true, 500.0, 300.0 },
        { "pre-delay 1/4 at 200 BPM is exactly 300 ms", 1, 0, 10, 200.0, false, 0, 0 },
        { "pre-delay 1 bar at the fallback tempo", 1, 0, 15, 1000.0, true, 4.0 * 60000.0 / 140.0, 300.0 },
        { "decay 1/64 raised to 600 ms", 1, 1, 0, 120.0, true, 31.25, 600.0 },
        { "decay 1/8 raised to 600 ms", 1, 1, 7, 120.0, true, 250.0, 600.0 },
        { "decay 1 bar fits", 1, 1, 15, 120.0, false, 0, 0 },
        { "decay 4 bars at 20 BPM fits", 1, 1, 17, 20.0, false, 0, 0 },
        { "decay 1/16 D at NaN BPM", 1, 1, 5, std::nan (""), true, 0.375 * 60000.0 / 140.0, 600.0 },
    };
    for (const auto& c : cases)
    {
        const auto values = withValues ({ { "sync", c.sync }, { "sync-target", c.target }, { "sync-division", c.division } });
        const auto report = registry::getTimingReport ("c-224", values.data(), values.size(), c.bpm);
        // The module's own function and the registry's route to it must agree on the number of
        // entries.
        EXPECT_EQ (reportSyncClamps ("c-224", values.data(), values.size(), c.bpm).size(), report.size()) << c.name;
        ASSERT_EQ (report.size(), c.reported ? 1u : 0u) << c.name;
        if (! c.reported)
            continue;
        // The entry names the division, the control that asked for the time, whether the pre-delay
        // or the decay was clamped.
        EXPECT_EQ (report[0].parameter, "sync-division") << c.name;
        EXPECT_NEAR (report[0].wantedMs, c.wantedMs, 1e-9) << c.name;
        EXPECT_EQ (report[0].appliedMs, c.appliedMs) << c.name;
    }

    // Only the module's own full list reports.
    auto values = withValues ({ { "sync", 1 }, { "sync-division", 10 } });
    // With all 15 values this setting would report 500 ms held to 300, so the empty result is due
    // to the list being one short.
    values.pop_back();
    EXPECT_TRUE (registry::getTimingReport ("c-224", values.data(), values.size(), 120.0).empty());
    // A null list gives an empty report even when the count passed with it is the right one.
    EXPECT_TRUE (registry::getTimingReport ("c-224", nullptr, 15, 120.0).empty());
}

} // namespace
