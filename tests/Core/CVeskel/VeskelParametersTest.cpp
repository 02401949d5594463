/*
 * Pins the layout of the module's parameter list: 542 descriptors whose positions, ids, ranges,
 * laws and defaults must not shift, because stored values are found by position. One test compares
 * complete descriptors at chosen positions, another derives the normalised default of each
 * position from its id, and a third walks the 24 bands to check where each group starts and ends.
 * They read the list through the registry, and the first test shows that this is the same storage
 * the builder returns. Adding, moving or renaming a parameter therefore means changing the
 * expected figures here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>

#include "Core/CVeskel/VeskelParameters.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;

namespace
{

// Returns a view and not a copy, so comparing begin() below really compares the storage.
ParameterSpan list()
{
    return registry::getParameterDescriptors ("c-veskel");
}

TEST (VeskelParameters, TheRegistryHandsOutTheOneList)
{
    const auto a = list();
    // Bands take 7 x 24 = 168 positions, dynamics 3 x 24 = 72 and 2 times, spectral 4 x 24 = 96,
    // phase 2, detectors 7 x 24 = 168, nine single parameters up to solo, 24 bypasses and the
    // curve model: 542 in all. It is an ASSERT because the checks that follow mean little on a
    // list of another length.
    ASSERT_EQ (a.size(), 542u);
    EXPECT_EQ (a.begin(), veskel::buildVeskelParameterDescriptors().begin()) << "built once, shared";

    // The registry also finds positions by id, so an id used twice would leave one of its two
    // positions ambiguous.
    std::set<juce::String> ids;
    for (const auto& d : a)
        EXPECT_TRUE (ids.insert (d.id).second) << "duplicate id " << d.id;
}

// The positions presets and automation store values by, with every field.
TEST (VeskelParameters, AnchorsCarryTheirFields)
{
    struct Case
    {
        std::size_t index;
        const char* id;
        const char* name;
        const char* shortName;
        const char* unit;
        // 0 marks a continuous parameter, 2 a switch, and an enum has as many steps as choices.
        int steps;
        // 0 is the linear law and 1 the logarithmic one, which needs a minimum above zero.
        int law;
        double minimum, maximum;
        // Compared as text, not as a number: some enums give the name of a choice here, while the
        // shape and the placement give "0".
        const char* defaultText;
        int choiceCount;
        // Read only when choiceCount is above zero; the other rows leave it empty.
        const char* firstChoice;
    };
    // clang-format off
    const Case cases[] = {
        { 0,   "band.1.enabled",         "Band 1 Enabled",             "Enabled",             "boolean", 2,  0, 0,    1,     "0",            0,  "" },
        { 1,   "band.1.shape",           "Band 1 Shape",               "Shape",               "enum",    9,  0, 0,    8,     "0",            9,  "Bell" },
        { 2,   "band.1.placement",       "Band 1 Placement",           "Placement",           "enum",    5,  0, 0,    4,     "0",            5,  "Stereo" },
        { 66,  "band.10.frequency",      "Band 10 Frequency",          "Frequency",           "Hz",      0,  1, 10,   30000, "1000",         0,  "" },
        { 167, "band.24.slope",          "Band 24 Slope",              "Slope",               "dB/oct",  0,  0, 6,    96,    "12",           0,  "" },
        { 168, "band.1.dynamic",         "Band 1 Dynamic",             "Dynamic",             "boolean", 2,  0, 0,    1,     "0",            0,  "" },
        { 239, "band.24.range",          "Band 24 Range",              "Range",               "dB",      0,  0, -30,  30,    "-6",           0,  "" },
        { 240, "dynamics.attack",        "Dynamics Attack",            "Dynamics Attack",     "ms",      0,  1, 0.5,  500,   "3.8",          0,  "" },
        { 241, "dynamics.release",       "Dynamics Release",           "Dynamics Release",    "ms",      0,  1, 5,    5000,  "270",          0,  "" },
        { 243, "band.1.density",         "Band 1 Spectral Density",    "Spectral Density",    "%",       0,  0, 0,    100,   "50",           0,  "" },
        { 337, "band.24.flatTilt",       "Band 24 Flat Tilt",          "Flat Tilt",           "boolean", 2,  0, 0,    1,     "0",            0,  "" },
        { 338, "phase.mode",             "Phase Mode",                 "Phase Mode",          "enum",    3,  0, 0,    2,     "Zero Latency", 3,  "Zero Latency" },
        { 339, "phase.resolution",       "Resolution",                 "Resolution",          "enum",    5,  0, 0,    4,     "Medium",       5,  "Low" },
        { 343, "band.1.sidechain",       "Band 1 Side Chain",          "Side Chain",          "enum",    2,  0, 0,    1,     "Internal",     2,  "Internal" },
        { 344, "band.1.sidechainFilter", "Band 1 Side Chain Filter",   "Side Chain Filter",   "enum",    2,  0, 0,    1,     "Band",         2,  "Band" },
        { 507, "band.24.sidechainHigh",  "Band 24 Side Chain High",    "Side Chain High",     "Hz",      0,  1, 10,   20000, "20000",        0,  "" },
        { 508, "audition",               "Side Chain Audition",        "Side Chain Audition", "enum",    25, 0, 0,    24,    "Off",          25, "Off" },
        { 509, "character",              "Character",                  "Character",           "enum",    3,  0, 0,    2,     "Clean",        3,  "Clean" },
        { 512, "output.pan",             "Output Pan",                 "Output Pan",          "%",       0,  0, -100, 100,   "0",            0,  "" },
        { 513, "output.panMode",         "Output Pan Mode",            "Output Pan Mode",     "enum",    2,  0, 0,    1,     "Left/Right",   2,  "Left/Right" },
        { 514, "output.invert",          "Output Invert",              "Output Invert",       "boolean", 2,  0, 0,    1,     "0",            0,  "" },
        { 516, "solo",                   "Solo",                       "Solo",                "enum",    25, 0, 0,    24,    "Off",          25, "Off" },
        { 517, "band.1.bypass",          "Band 1 bypass",              "Band 1 bypass",       "boolean", 2,  0, 0,    1,     "0",            0,  "" },
        { 540, "band.24.bypass",         "Band 24 bypass",             "Band 24 bypass",      "boolean", 2,  0, 0,    1,     "0",            0,  "" },
        { 541, "curve.model",            "Curve model",                "Curve model",         "enum",    2,  0, 0,    1,     "Studio",       2,  "Studio" },
    };
    // clang-format on
    const auto d = list();
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.index);
        const auto& p = d[c.index];
        EXPECT_EQ (p.id, c.id);
        EXPECT_EQ (p.name, c.name);
        EXPECT_EQ (p.label, c.shortName);
        EXPECT_EQ (p.unit, c.unit);
        EXPECT_EQ (p.steps, c.steps);
        EXPECT_EQ (p.law, c.law);
        EXPECT_EQ (p.minimum, c.minimum);
        EXPECT_EQ (p.maximum, c.maximum);
        EXPECT_EQ (p.defaultText, c.defaultText);
        EXPECT_EQ (p.choices.size(), c.choiceCount);
        if (c.choiceCount > 0)
        {
            // Guarded by the count, since a parameter without choices has no element 0 to read.
            EXPECT_EQ (p.choices[0], c.firstChoice);
        }
    }
    // The first choice is "Off", so choice n is band n with no offset. The last entry shows that
    // the names run to the end of the list.
    EXPECT_EQ (d[508].choices[24], "Band 24");
    EXPECT_EQ (d[1].choices[8], "All Pass");
    EXPECT_EQ (d[541].choices[1], "Rack EQ");
}

// Every position, by its key: the defaults follow from each parameter's own
// law. The figures are the rounded values the normalised defaults must
// have; 1e-6 is their last printed digit.
TEST (VeskelParameters, DefaultNormalisedValuesFollowTheLaws)
{
    // The key is the id without its "band.N." part, and a key that is missing here must default to
    // 0. Linear example: slope 12 in 6 to 96 gives 6 / 90 = 0.0666667. Logarithmic example:
    // frequency 1000 in 10 to 30000 gives ln 100 / ln 3000 = 0.5751885.
    const std::map<std::string, float> byKey = {
        { "frequency", 0.5751885f }, { "q", 0.4481535f },  { "slope", 0.0666667f },        { "gain", 0.5f },
        { "threshold", 0.6f },       { "range", 0.4f },     { "dynamics.attack", 0.2936045f }, { "dynamics.release", 0.5774646f },
        { "density", 0.5f },         { "attack", 0.5f },    { "release", 0.5f },            { "sidechainLow", 0.0f },
        { "sidechainHigh", 1.0f },   { "gainScale", 0.5f }, { "output.level", 0.5f },       { "output.pan", 0.5f },
        { "phase.resolution", 0.25f },
    };
    const auto d = list();
    // Counts expected figures, not measured ones, so a table key that matches no id shows up as a
    // wrong total.
    int nonZero = 0;
    for (std::size_t i = 0; i < d.size(); ++i)
    {
        auto key = d[i].id.toStdString();
        // The search starts after "band." and stops at the dot behind the number, so one- and
        // two-digit bands both work: "band.10.frequency" gives "frequency". Other ids stay whole,
        // which keeps "dynamics.attack" apart from a band's "attack".
        if (key.rfind ("band.", 0) == 0)
            key = key.substr (key.find ('.', 5) + 1);
        const auto found = byKey.find (key);
        const float expected = found != byKey.end() ? found->second : 0.0f;
        EXPECT_NEAR (d[i].defaultNormalised, expected, 1e-6f) << i << " " << d[i].id;
        nonZero += expected != 0.0f ? 1 : 0;
        // The stored default must itself be a valid value.
        EXPECT_TRUE (d[i].isSnapped (d[i].defaultNormalised)) << d[i].id;
    }
    // 24 x (frequency q slope gain threshold range density attack release
    // high) + attack, release, resolution, gain scale, level, pan.
    EXPECT_EQ (nonZero, 24 * 10 + 6);
}

TEST (VeskelParameters, GroupsSitAtTheirStrides)
{
    const auto d = list();
    for (int n = 1; n <= 24; ++n)
    {
        // Ids count bands from 1, positions from 0.
        const auto b = (std::size_t) (n - 1);
        const auto prefix = "band." + juce::String (n) + ".";
        // Testing the first and the last member of a group fixes both its start and its stride.
        // For band 24 the groups run from 161 to 167, 237 to 239, 334 to 337 and 501 to 507.
        EXPECT_EQ (d[7 * b].id, prefix + "enabled");
        EXPECT_EQ (d[7 * b + 6].id, prefix + "slope");
        EXPECT_EQ (d[168 + 3 * b].id, prefix + "dynamic");
        EXPECT_EQ (d[170 + 3 * b].id, prefix + "range");
        EXPECT_EQ (d[242 + 4 * b].id, prefix + "spectral");
        EXPECT_EQ (d[245 + 4 * b].id, prefix + "flatTilt");
        EXPECT_EQ (d[340 + 7 * b].id, prefix + "attack");
        EXPECT_EQ (d[346 + 7 * b].id, prefix + "sidechainHigh");
        // Uses n and not b: 516 itself is solo, so band 1 has its bypass at 517 and band 24 at
        // 540.
        EXPECT_EQ (d[516 + (std::size_t) n].id, prefix + "bypass");
        EXPECT_EQ (d[516 + (std::size_t) n].name, "Band " + juce::String (n) + " bypass");
        // The lookup by id has to agree with the layout in the other direction too; band 24's gain
        // is at 165.
        EXPECT_EQ (registry::findParameterIndex ("c-veskel", prefix + "gain"), 7 * (n - 1) + 4);
    }
}

} // namespace
