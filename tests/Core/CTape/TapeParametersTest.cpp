/*
 * Checks the tape parameter list, its conversion into a Settings value and the range checks that
 * guard an engine against bad settings. The descriptors give each parameter its id, range, step
 * count and default; the conversion takes normalised floats in that same order, plus a bypass
 * flag, and fills named fields. The engine then accepts or refuses the Settings as a whole. An
 * engine must be prepared before it takes settings, so the refusal cases prepare one first, and
 * the last check shows a fresh one turning down default settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "Core/CTape/TapeEngine.h"
#include "Core/CTape/TapeParameters.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;
using tape::Settings;

namespace
{

// Stored by id and order in presets, documents and host automation.
TEST (TapeParameters, TheListInItsStoredOrder)
{
    struct Row
    {
        // Ranges and defaults are in plain units. Continuous parameters have 0 steps; a stepped
        // one runs from 0 to steps - 1, so "ips" with 3 steps spans 0 to 2 and an on/off switch
        // has 2 steps.
        const char* id;
        double minimum, maximum, defaultValue;
        int steps;
    };
    const Row rows[] = {
        { "input", -12, 24, 0, 0 },         { "output", -24, 12, 0, 0 },     { "ips", 0, 2, 1, 3 },
        { "tape", 0, 3, 1, 4 },             { "cal", 0, 3, 1, 4 },           { "path", 0, 3, 3, 4 },
        { "bias", 0, 15.5, 10.18, 0 },      { "hf-record-eq", 0, 10, 1.8, 0 }, { "auto-cal-enable", 0, 1, 1, 2 },
        { "sync-lf", 0, 10, 8.8, 0 },       { "sync-hf", 0, 10, 3.5, 0 },    { "repro-lf", 0, 10, 8.8, 0 },
        { "repro-hf", 0, 10, 3.5, 0 },      { "emphasis", 0, 1, 0, 2 },      { "noise", 0, 1, 0, 2 },
        { "hum", -25, 25, 0, 0 },           { "hiss", -25, 25, 0, 0 },       { "hum-frequency", 0, 1, 1, 2 },
    };
    const auto list = tape::buildTapeParameterDescriptors();
    // Fatal on purpose: the loop below indexes rows by the list's length, so a longer list would
    // read past the table.
    ASSERT_EQ (list.size(), std::size (rows));
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const auto& d = list[i];
        // Converting to std::string makes this compare the text; two char pointers would compare
        // addresses.
        EXPECT_EQ (d.id.toStdString(), rows[i].id) << i;
        EXPECT_EQ (d.minimum, rows[i].minimum) << rows[i].id;
        EXPECT_EQ (d.maximum, rows[i].maximum) << rows[i].id;
        EXPECT_EQ (d.steps, rows[i].steps) << rows[i].id;
        EXPECT_EQ (d.law, 0) << rows[i].id;
        // The default is held normalised, so it goes back through toPlain and needs a tolerance: a
        // value such as 10.18 out of 15.5 does not survive the round trip exactly.
        EXPECT_NEAR (d.toPlain (d.defaultNormalised), rows[i].defaultValue, 1e-5) << rows[i].id;
    }
    // The position of a name is its plain value, so reordering the names changes what a stored
    // number selects: the path default of 3 means "REPRO".
    EXPECT_EQ (list[5].choices, (juce::StringArray { "THRU", "INPUT", "SYNC", "REPRO" }));
    EXPECT_EQ (list[4].choices, (juce::StringArray { "+3 dB", "+6 dB", "+7.5 dB", "+9 dB" }));
    // The ranges are not symmetric: 0 dB sits a third of the way up the
    // input and two thirds up the output.
    EXPECT_FLOAT_EQ (list[0].defaultNormalised, 1.0f / 3.0f);
    // 0 dB in -24 to 12 lies at 24 / 36; for the input, -12 to 24, it is 12 / 36.
    EXPECT_FLOAT_EQ (list[1].defaultNormalised, 2.0f / 3.0f);
}

// The settings' fields are in another order than the parameters: every
// field set away from its default comes back from its own parameter.
TEST (TapeParameters, EveryFieldComesFromItsOwnParameter)
{
    const auto list = tape::buildTapeParameterDescriptors();
    std::vector<float> values (list.size());
    // Writes one plain value into the normalised array at its parameter's slot. A failed ASSERT_GE
    // leaves only this lambda, not the test, so that slot keeps its initial 0 and the later checks
    // still run.
    const auto set = [&] (const char* id, double real) {
        // The index comes from the registry but is used on the list built here, so both must hold
        // the parameters in the same order.
        const auto index = registry::findParameterIndex ("c-tape", id);
        ASSERT_GE (index, 0) << id;
        const auto& d = list[(std::size_t) index];
        // Stepped values are divided by the highest choice: "ips" 2 of 3 steps gives 2 / 2 = 1,
        // "path" 1 of 4 gives 1 / 3. Continuous ones use the descriptor's own mapping.
        values[(std::size_t) index] = d.steps >= 2 ? (float) (real / (d.steps - 1)) : d.toNormalised (real);
    };
    set ("input", 7.0);
    set ("output", -9.0);
    set ("ips", 2);
    set ("tape", 3);
    set ("cal", 0);
    set ("path", 1);
    set ("bias", 4.5);
    set ("hf-record-eq", 6.0);
    set ("auto-cal-enable", 0);
    set ("sync-lf", 1.5);
    set ("sync-hf", 2.5);
    set ("repro-lf", 4.0);
    set ("repro-hf", 5.5);
    set ("emphasis", 1);
    set ("noise", 1);
    set ("hum", -13.0);
    set ("hiss", 17.0);
    set ("hum-frequency", 0);
    // Bypass is not in the parameter list; it comes from the third argument, which is why it is
    // checked separately at the end.
    const auto s = tape::convertTapeParameters (values.data(), values.size(), true);
    const struct
    {
        const char* name;
        float got, wanted;
    } reals[] = { { "inputDb", s.inputDb, 7.0f },   { "outputDb", s.outputDb, -9.0f }, { "bias", s.bias, 4.5f },
                  { "hfRecordEq", s.hfRecordEq, 6.0f }, { "syncLf", s.syncLf, 1.5f }, { "syncHf", s.syncHf, 2.5f },
                  { "reproLf", s.reproLf, 4.0f },   { "reproHf", s.reproHf, 5.5f },   { "humDb", s.humDb, -13.0f },
                  { "hissDb", s.hissDb, 17.0f } };
    for (const auto& r : reals)
        EXPECT_NEAR (r.got, r.wanted, 1e-5f) << r.name; // normalised and back in single precision
    EXPECT_EQ (s.speed, 2);
    EXPECT_EQ (s.tape, 3);
    EXPECT_EQ (s.cal, 0);
    // 1 / 3 is inexact in a float, but scaling by 3 and rounding gives exactly 1, so choices can
    // be compared without a tolerance.
    EXPECT_EQ (s.path, tape::pathInput);
    EXPECT_EQ (s.emphasis, 1);
    EXPECT_EQ (s.humFrequency, 0);
    EXPECT_FALSE (s.autoCal);
    EXPECT_TRUE (s.noise);
    EXPECT_TRUE (s.bypass);
}

// Choices round half away from zero: the middle of the range picks the
// upper of the two middle choices of an even list.
TEST (TapeParameters, HalfwayValuesPickTheirChoices)
{
    // One value for each of the 18 parameters. With four choices 0.5 * 3 = 1.5 rounds to 2, with
    // three 0.5 * 2 is exactly 1, and a switch gets 0.5 * 1, which rounds up to on.
    std::vector<float> values (18, 0.5f);
    const auto s = tape::convertTapeParameters (values.data(), values.size(), false);
    EXPECT_EQ (s.tape, 2);  // "900"
    EXPECT_EQ (s.cal, 2);   // "+7.5 dB"
    EXPECT_EQ (s.path, tape::pathSync);
    EXPECT_EQ (s.speed, 1); // "15 IPS"
    EXPECT_TRUE (s.autoCal);
    EXPECT_TRUE (s.noise);
}

// A settings value with any field out of range is refused whole, and the
// previous settings stay in force.
TEST (TapeSettings, OutOfRangeFieldsAreRefused)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* name;
        // A plain function pointer takes only lambdas without captures, so NaN and infinity are
        // handed in as arguments.
        void (*edit) (Settings&, float, float);
    };
    // Each edit spoils a single field, so a refusal can be traced to that field's check. NaN needs
    // its own cases because it compares false with both limits: a test written as "below minimum
    // or above maximum" would let it through.
    const Case refused[] = {
        { "input above 24", [] (Settings& s, float, float) { s.inputDb = 24.001f; } },
        { "input NaN", [] (Settings& s, float n, float) { s.inputDb = n; } },
        { "output below -24", [] (Settings& s, float, float) { s.outputDb = -24.01f; } },
        { "output above 12", [] (Settings& s, float, float) { s.outputDb = 12.01f; } },
        { "speed 3", [] (Settings& s, float, float) { s.speed = 3; } },
        { "tape -1", [] (Settings& s, float, float) { s.tape = -1; } },
        { "cal 4", [] (Settings& s, float, float) { s.cal = 4; } },
        { "path -1", [] (Settings& s, float, float) { s.path = -1; } },
        { "emphasis 2", [] (Settings& s, float, float) { s.emphasis = 2; } },
        { "hum frequency 2", [] (Settings& s, float, float) { s.humFrequency = 2; } },
        { "bias negative", [] (Settings& s, float, float) { s.bias = -0.001f; } },
        { "bias above 15.5", [] (Settings& s, float, float) { s.bias = 15.51f; } },
        { "bias infinite", [] (Settings& s, float, float i) { s.bias = i; } },
        { "hf record eq above 10", [] (Settings& s, float, float) { s.hfRecordEq = 10.01f; } },
        { "sync lf negative", [] (Settings& s, float, float) { s.syncLf = -1.0f; } },
        { "sync hf NaN", [] (Settings& s, float n, float) { s.syncHf = n; } },
        { "repro lf above 10", [] (Settings& s, float, float) { s.reproLf = 11.0f; } },
        { "repro hf negative", [] (Settings& s, float, float) { s.reproHf = -0.5f; } },
        { "hum beyond 25", [] (Settings& s, float, float) { s.humDb = -25.5f; } },
        { "hiss beyond 25", [] (Settings& s, float, float) { s.hissDb = 25.5f; } },
    };
    // Limits are inclusive. Negative zero equals zero in a comparison, so it counts as inside a
    // range starting at 0, although its sign bit is set.
    const Case accepted[] = {
        { "the ends of every range",
          [] (Settings& s, float, float) {
              s.inputDb = 24.0f;
              s.outputDb = -24.0f;
              s.speed = 2;
              s.tape = 3;
              s.cal = 3;
              s.path = 0;
              s.emphasis = 1;
              s.humFrequency = 0;
              s.bias = 15.5f;
              s.hfRecordEq = 0.0f;
              s.reproHf = 10.0f;
              s.humDb = -25.0f;
              s.hissDb = 25.0f;
          } },
        { "negative zeros", [] (Settings& s, float, float) { s.bias = s.syncLf = s.reproHf = -0.0f; } },
    };
    for (const auto& c : refused)
    {
        // A new engine per case keeps one case's settings from affecting the next.
        tape::Engine engine;
        ASSERT_TRUE (engine.prepare (2, true, 48000.0));
        Settings s;
        s.outputDb = -3.0f;
        // Sets the known good state that the refusals must leave alone; if this failed, the checks
        // after it would prove nothing.
        ASSERT_TRUE (engine.setSettings (s, true));
        c.edit (s, nan, inf);
        EXPECT_FALSE (tape::Engine::validate (s)) << c.name;
        // Refusal must not depend on the second argument, so both of its values are tried before
        // the engine's state is read back.
        EXPECT_FALSE (engine.setSettings (s, false)) << c.name;
        EXPECT_FALSE (engine.setSettings (s, true)) << c.name;
        // The output cases overwrite this very field in s, so -3 here also shows that the engine
        // did not pick up the edited value. Exact comparison is fine, as -3 has an exact float
        // form.
        EXPECT_EQ (engine.getSettings().outputDb, -3.0f) << c.name;
    }
    for (const auto& c : accepted)
    {
        Settings s;
        c.edit (s, nan, inf);
        EXPECT_TRUE (tape::Engine::validate (s)) << c.name;
    }
    // Before a preparation nothing is taken.
    EXPECT_FALSE (tape::Engine().setSettings (Settings {}, true));
}

} // namespace
