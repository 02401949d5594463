/*
 * Checks the parameter side of the two-bus engine: the host's descriptor list, the texts shown for
 * engine values, and the adapter that turns host values into engine entries. Two numberings run
 * through the tests. Host arrays hold twelve values in descriptor order, while the formatter and
 * the engine use fifteen entries with the bypass flag at entry 0. The last test takes an engine
 * from the factory and prepares it before each round of process calls. Comparisons are exact,
 * floats included, so a changed default, range or text fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/C2MixBus/C2EngineAdapter.h"
#include "Core/C2MixBus/TwoBusParameters.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"

using namespace orvik;
using namespace orvik::twobus;

namespace
{

// Row order is checked too: id "1" comes tenth and "phase-enable" last. The adapter reads host
// values by this position, so moving a row means changing its mapping as well.
TEST (TwoBusParameters, TheTwelveHostParameters)
{
    struct Row
    {
        const char* id;
        const char* name;
        const char* label;
        const char* unit;
        double minimum, maximum;
        // A fraction of the range, not a value in the unit: the width's 0.16666667 of 0 to 600 is
        // 100 %, and a gain's 0.5 lies midway between -24 and 24, at 0 dB.
        float defaultNormalised;
        // The number of positions, not of intervals: 0 to 10 in whole steps has 11. Zero marks a
        // continuous parameter.
        int steps;
        const char* defaultText;
    };
    const Row rows[] = {
        { "2", "Tape Ena", "TAPE", "boolean", 0, 1, 1.0f, 2, "On " },
        { "3", "Blend", "MIX", "%", 0, 100, 0.3f, 0, "30.0 %" },
        { "4", "Texture", "SAZON", "step", 0, 10, 0.3f, 11, "3" },
        { "5", "Mode", "MODE", "enum", 0, 2, 1.0f, 3, "A" },
        { "6", "Width Ena", "WIDTH ENABLE", "boolean", 0, 1, 0.0f, 2, "Off " },
        { "7", "Width", "WIDTH", "%", 0, 600, 0.16666667f, 0, "100.0 %" },
        { "8", "3d Ena", "3D ENABLE", "boolean", 0, 1, 0.0f, 2, "Off " },
        { "9", "3d", "3D", "%", 0, 160, 0.0f, 0, "0.0 %" },
        { "10", "Delay", "PHASE", "ms", 0, 30, 0.0f, 0, "0.0 ms" },
        { "1", "In Gain", "INPUT GAIN", "dB", -24, 24, 0.5f, 0, "0.00 dB" },
        { "11", "Out Gain", "OUTPUT GAIN", "dB", -24, 24, 0.5f, 0, "0.00 dB" },
        { "phase-enable", "Phase Ena", "PHASE IN", "boolean", 0, 1, 1.0f, 2, "On" },
    };
    const auto list = registry::getParameterDescriptors ("c-2mixbus");
    // Stops the test on a different length, since the loop indexes rows by the descriptor count.
    ASSERT_EQ (list.size(), std::size (rows));
    EXPECT_EQ (list.first, buildTwoBusParameterDescriptors().first) << "one list for the life of the process";
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const auto& d = list[i];
        const auto& r = rows[i];
        EXPECT_EQ (d.id, r.id) << i;
        EXPECT_EQ (d.name, r.name) << r.id;
        EXPECT_EQ (d.label, r.label) << r.id;
        EXPECT_EQ (d.unit, r.unit) << r.id;
        EXPECT_EQ (d.minimum, r.minimum) << r.id;
        EXPECT_EQ (d.maximum, r.maximum) << r.id;
        EXPECT_EQ (d.defaultNormalised, r.defaultNormalised) << r.id;
        EXPECT_EQ (d.steps, r.steps) << r.id;
        EXPECT_EQ (d.law, 0) << r.id;
        EXPECT_EQ (d.defaultText, r.defaultText) << r.id;
        // Only the mode has named choices, listed from low to high, so its default of 1.0 is the
        // last one, "A".
        const auto choices = std::string (r.id) == "5" ? juce::StringArray ("B", "Off", "A") : juce::StringArray();
        EXPECT_EQ (d.choices, choices) << r.id;
    }
    // The defaults are a valid stored list.
    const auto defaults = registry::getDefaultParameterValues ("c-2mixbus");
    EXPECT_TRUE (registry::validateParameterValues ("c-2mixbus", defaults.data(), defaults.size(), 2).wasOk());
}

TEST (TwoBusParameters, ValueTexts)
{
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        int entry;
        float value;
        const char* text;
    };
    // Continuous values are scaled and then rounded for display: 0.51 of a gain is 0.51 * 48 - 24
    // = 0.48 dB. A stepped value goes to its nearest position first: with three modes 0.74 is 1.48
    // steps, so "Off", and 0.76 is 1.52 steps, so "A".
    const Case cases[] = {
        // The bypass reads "On " while the bypass is off; switches keep a trailing blank.
        { 0, 0.0f, "On " }, { 0, 0.49f, "On " }, { 0, 0.51f, "Off " }, { 0, 1.0f, "Off " },
        { 2, 0.0f, "Off " }, { 2, 1.0f, "On " }, { 6, 0.6f, "On " }, { 8, 0.4f, "Off " },
        // Gains with two decimals; drive shares the form.
        { 1, 0.5f, "0.00 dB" }, { 1, 0.0f, "-24.00 dB" }, { 1, 0.75f, "12.00 dB" }, { 11, 1.0f, "24.00 dB" },
        { 11, 0.51f, "0.48 dB" }, { 12, 0.25f, "-6.00 dB" },
        // Percentages and the delay with one decimal.
        { 3, 0.3f, "30.0 %" }, { 3, 0.123f, "12.3 %" }, { 7, 0.16666667f, "100.0 %" }, { 7, 1.0f, "600.0 %" },
        { 9, 0.5f, "80.0 %" }, { 10, 0.5f, "15.0 ms" }, { 10, 1.0f, "30.0 ms" }, { 13, 0.333f, "0.33" },
        // Stepped entries snap to their grid first.
        { 4, 0.3f, "3" }, { 4, 0.34f, "3" }, { 4, 0.36f, "4" }, { 4, 1.0f, "10" },
        { 5, 0.0f, "B" }, { 5, 0.5f, "Off" }, { 5, 0.74f, "Off" }, { 5, 0.76f, "A" },
        { 14, 0.0f, "None" }, { 14, 0.25f, "2x" }, { 14, 0.5f, "4x" }, { 14, 0.8f, "8x" }, { 14, 1.0f, "16x" },
        // Out of range is held to the range; not finite reads as the default.
        { 1, 2.0f, "24.00 dB" }, { 3, -1.0f, "0.0 %" }, { 4, nan, "3" }, { 5, inf, "A" }, { 7, nan, "100.0 %" },
        { 0, -inf, "On " }, { 2, nan, "On " },
        // No such entry.
        { 15, 0.5f, "" }, { -1, 0.5f, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (formatTwoBusValue (c.entry, c.value), juce::String (c.text)) << "entry " << c.entry << " at " << c.value;
}

TEST (TwoBusAdapter, HostValuesFeedTheirEngineEntries)
{
    // Every host value distinct, so a value in the wrong place shows.
    const float host[numHostParameters] = { 0.11f, 0.12f, 0.13f, 0.14f, 0.15f, 0.16f,
                                            0.17f, 0.18f, 0.19f, 0.20f, 0.21f, 1.0f };
    float engine[numEngineParameters];
    C2EngineAdapter::expandValues (host, false, engine);
    // The input gain, host value 9, moves up to entry 1, and host values 0 to 8 follow it in
    // entries 2 to 10. Host value 10 lands in entry 11. Entries 12 to 14 have no host value and
    // get constants: 0.5 is 0 dB of drive, and 0 in the last is no oversampling.
    const float expected[numEngineParameters] = { 0.0f,  0.20f, 0.11f, 0.12f, 0.13f, 0.14f, 0.15f, 0.16f,
                                                  0.17f, 0.18f, 0.19f, 0.21f, 0.5f,  0.0f,  0.0f };
    for (int i = 0; i < numEngineParameters; ++i)
        EXPECT_EQ (engine[i], expected[i]) << engineParameters[i].name;

    // "phase-enable" off holds the delay at 0; the bypass flag is entry 0.
    float gated[numHostParameters];
    std::copy (std::begin (host), std::end (host), gated);
    // Just under the middle, so this also pins the threshold: a switch value below 0.5 is off.
    gated[11] = 0.49f;
    C2EngineAdapter::expandValues (gated, true, engine);
    EXPECT_EQ (engine[entry::delay], 0.0f);
    EXPECT_EQ (engine[entry::masterBypass], 1.0f);
    // The neighbouring entry keeps its value, so the gate touches the delay alone.
    EXPECT_EQ (engine[entry::threeD], 0.18f);
}

TEST (TwoBusAdapter, PreparesWhateverItIsGivenAndRefusesMismatchedBlocks)
{
    auto engine = registry::createModuleEngine ("c-2mixbus", nullptr);
    // A null engine fails here too, before the calls below dereference it.
    ASSERT_NE (dynamic_cast<C2EngineAdapter*> (engine.get()), nullptr);
    EXPECT_EQ (engine->getLatencySamples(), 0) << "before any preparation";
    EXPECT_FALSE (engine->hasKeyDetector());
    EXPECT_EQ (engine->getTailSeconds(), 0.25);
    EXPECT_TRUE (engine->handleCommand (juce::JSON::parse ("{\"op\": \"display\"}"), nullptr, 0).isVoid());

    auto values = registry::getDefaultParameterValues ("c-2mixbus");
    struct Case
    {
        int channels;
        int latency;
    };
    // The same engine is prepared twice, so the second round also shows that the stereo latency of
    // 33 does not survive a change to mono.
    for (const auto c : { Case { 2, 33 }, Case { 1, 0 } })
    {
        // Neither the count nor the values matter to the preparation.
        EXPECT_TRUE (engine->prepare (64, c.channels, values.data(), 3, 44100.0, true).wasOk());
        EXPECT_EQ (engine->getLatencySamples(), c.latency);

        std::vector<float> left (64, 0.25f), right (64, -0.25f);
        float* channels[] = { left.data(), right.data() };
        // The channel count the engine was not prepared for: 1 after stereo, 2 after mono. Both
        // pointers are valid in either case, so only the count can cause the refusal.
        const int other = 3 - c.channels;
        EXPECT_FALSE (engine->process (channels, other, 64, values.data(), values.size(), false)) << other << " channels";
        EXPECT_FALSE (engine->process (channels, c.channels, 64, values.data(), 11, false));
        EXPECT_FALSE (engine->process (channels, c.channels, 64, values.data(), 13, false));
        // A refused block must leave the audio as it was, in both buffers.
        EXPECT_EQ (left, std::vector<float> (64, 0.25f));
        EXPECT_EQ (right, std::vector<float> (64, -0.25f));
        // The same buffers with matching counts go through, so the refusals above have not left
        // the engine unusable.
        EXPECT_TRUE (engine->process (channels, c.channels, 64, values.data(), values.size(), false));
    }
}

} // namespace
