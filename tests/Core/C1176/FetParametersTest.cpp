/*
 * Checks the "c-1176" module's parameters through the registry and the fet converter. The first
 * test fixes the order, ranges and default texts of the descriptors, and the others lean on that
 * order because they pass bare value vectors whose index is the parameter. Values travel
 * normalised: defaults or hand-picked positions go through convertFetParameters to real settings,
 * or through migrateParameterSchema and back to plain units with toPlain. The last test covers the
 * factory's engine, including its refusal of a short value list.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Core/C1176/FetParameters.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"

using namespace orvik;

namespace
{

TEST (FetParameters, ListMatchesTheModuleTable)
{
    // Choice rows run from 0 to the number of choices less one, and their steps equal that number:
    // ratio has 5 choices, 5 steps and a maximum of 4. Continuous rows carry 0 in both fields.
    struct Row
    {
        const char* id;
        const char* label;
        const char* unit;
        double minimum, maximum;
        const char* defaultText;
        int steps;
        int law;
        int numChoices;
    };
    const Row rows[] = {
        { "input", "INPUT", "knob mark", -60.0, 0.0, "-36", 0, 0, 0 },
        { "output", "OUTPUT", "knob mark", -60.0, 0.0, "-24", 0, 0, 0 },
        { "attack", "ATTACK", "position (0 = OFF)", 0.0, 7.0, "4", 0, 0, 0 },
        { "release", "RELEASE", "position", 1.0, 7.0, "5", 0, 0, 0 },
        { "ratio", "RATIO", "enum", 0.0, 4.0, "4:1", 5, 0, 5 },
        { "model", "MODEL", "enum", 0.0, 1.0, "Bluey", 2, 0, 2 },
        { "sidechain-hpf", "SIDECHAIN HPF", "Hz", 20.0, 500.0, "20", 0, 1, 0 },
        { "mix", "MIX", "%", 0.0, 100.0, "100", 0, 0, 0 },
        { "headroom", "HEADROOM", "dB", -12.0, 12.0, "0", 0, 0, 0 },
    };

    const auto list = registry::getParameterDescriptors ("c-1176");
    ASSERT_EQ (list.size(), std::size (rows));
    // Compares the pointers, not the contents, so a list rebuilt on each call would fail even with
    // equal entries.
    EXPECT_EQ (list.first, fet::buildFetParameterDescriptors().first) << "one list for the life of the process";
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const auto& d = list[i];
        const auto& r = rows[i];
        EXPECT_EQ (d.id, r.id);
        EXPECT_EQ (d.label, r.label);
        EXPECT_EQ (d.unit, r.unit);
        EXPECT_EQ (d.minimum, r.minimum) << r.id;
        EXPECT_EQ (d.maximum, r.maximum) << r.id;
        EXPECT_EQ (d.defaultText, r.defaultText) << r.id;
        EXPECT_EQ (d.steps, r.steps) << r.id;
        EXPECT_EQ (d.law, r.law) << r.id;
        EXPECT_EQ (d.choices.size(), r.numChoices) << r.id;
    }
    // Choice order matters because the converter yields an index: 3 means 20:1 here, so reordering
    // would change what a position selects.
    EXPECT_EQ (list[4].choices.joinIntoString (","), "4:1,8:1,12:1,20:1,ALL");
    EXPECT_EQ (list[5].choices.joinIntoString (","), "Bluey,Blacky");
}

TEST (FetParameters, ConverterMapsEachKind)
{
    const auto defaults = registry::getDefaultParameterValues ("c-1176");
    // The defaults arrive normalised, so this also checks that each default text survives the trip
    // to a position and back: "-36" sits at (-36 + 60) / 60 = 0.4 and must return as -36.
    const auto s = fet::convertFetParameters (defaults.data(), defaults.size(), false);
    EXPECT_FLOAT_EQ (s.input, -36.0f);
    EXPECT_FLOAT_EQ (s.output, -24.0f);
    EXPECT_FLOAT_EQ (s.attack, 4.0f);
    EXPECT_FLOAT_EQ (s.release, 5.0f);
    EXPECT_EQ (s.ratio, 0);
    EXPECT_EQ (s.model, 0);
    EXPECT_EQ (s.sidechainHpf, 20.0f);
    // The descriptor works in percent, but the converted mix is a fraction, so 100 becomes 1.
    EXPECT_EQ (s.mix, 1.0f);
    EXPECT_FLOAT_EQ (s.headroom, 0.0f);
    EXPECT_FALSE (s.bypass);

    // Numeric linear, logarithmic, percent, both choice grids and the flag.
    const std::vector<float> values { 0.25f, 1.0f, 0.0f, 0.5f, 0.75f, 1.0f, 0.5f, 0.5f, 0.25f };
    const auto t = fet::convertFetParameters (values.data(), values.size(), true);
    // -60 + 0.25 x 60 = -45. The range ends, such as output at 1.0 and attack at 0.0, are compared
    // exactly instead.
    EXPECT_FLOAT_EQ (t.input, -45.0f);
    EXPECT_EQ (t.output, 0.0f);
    EXPECT_EQ (t.attack, 0.0f);
    EXPECT_FLOAT_EQ (t.release, 4.0f);
    // Five choices sit on a grid of quarters, so 0.75 x 4 = 3.
    EXPECT_EQ (t.ratio, 3);
    EXPECT_EQ (t.model, 1);
    EXPECT_NEAR (t.sidechainHpf, 100.0f, 1e-3f); // sqrt (20 x 500)
    EXPECT_FLOAT_EQ (t.mix, 0.5f);
    EXPECT_FLOAT_EQ (t.headroom, -6.0f);
    EXPECT_TRUE (t.bypass);
}

// Schema 1 stored input and output over -48..0; schema 2 over -60..0. The
// knob position a user set must survive the migration.
TEST (FetParameters, SchemaOneValuesKeepTheirRealValue)
{
    const auto descriptors = registry::getParameterDescriptors ("c-1176");
    struct Case
    {
        float stored;
        float migrated;
    };
    // A stored 0.5 meant -48 + 24 = -24, which on the wider range is (-24 + 60) / 60 = 0.6. The
    // old bottom, -48, lands at 0.2 and the shared top stays at 1.
    const Case cases[] = { { 0.0f, 0.2f }, { 1.0f, 1.0f }, { 0.5f, 0.6f }, { 0.25f, 0.4f } };
    for (const auto& c : cases)
    {
        auto values = registry::getDefaultParameterValues ("c-1176");
        values[0] = c.stored;
        // Output gets the mirrored position, so a migration that mixed up the two knobs would show
        // in every case but 0.5.
        values[1] = 1.0f - c.stored;
        // Copied after both edits and before the migration, which changes values in place.
        auto untouched = values;

        ASSERT_TRUE (registry::migrateParameterSchema ("c-1176", 1, values, nullptr).wasOk());
        EXPECT_NEAR (values[0], c.migrated, 1e-6f) << "input stored as " << c.stored;
        EXPECT_NEAR (descriptors[0].toPlain (values[0]), -48.0 + 48.0 * c.stored, 1e-4);
        EXPECT_NEAR (descriptors[1].toPlain (values[1]), -48.0 + 48.0 * (1.0 - c.stored), 1e-4);
        for (std::size_t i = 2; i < values.size(); ++i)
            EXPECT_EQ (values[i], untouched[i]) << descriptors[i].id;
        EXPECT_TRUE (registry::validateParameterValues ("c-1176", values.data(), values.size(), 2).wasOk());
    }
}

TEST (FetParameters, FactoryGivesTheKeyedStrakeAdapter)
{
    auto engine = registry::createModuleEngine ("c-1176", nullptr);
    ASSERT_NE (engine, nullptr);
    ASSERT_NE (dynamic_cast<fet::FetAdapter*> (engine.get()), nullptr);
    EXPECT_TRUE (engine->hasKeyDetector());
    EXPECT_EQ (engine->getTailSeconds(), 0.25);
    EXPECT_TRUE (engine->query (false).isVoid());
    EXPECT_TRUE (engine->handleCommand (juce::var(), nullptr, 0).isVoid());

    auto values = registry::getDefaultParameterValues ("c-1176");
    // Leaves eight values where the module has nine, and prepare must report that as an error.
    values.pop_back();
    EXPECT_EQ (engine->prepare (64, 2, values.data(), values.size(), 48000.0, false).getErrorMessage(),
               "Invalid C-Strake configuration");
}

} // namespace
