/*
 * Checks the "c-heat" module through the engine registry in three steps: its parameter list row by
 * row, the conversion of normalised values into heat settings, and the adapter that the factory
 * builds. Values travel as arrays of floats from 0 to 1 in list order, so an index here, such as 0
 * for style or 9 for level compensation, depends on the order the first test pins down. The
 * factory test keeps one engine throughout: refused configurations come first, then good ones, and
 * the last good one is still in force when a bad block is tried.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Core/CHeat/HeatParameters.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;

namespace
{

TEST (HeatParameters, ListMatchesTheModuleTable)
{
    struct Row
    {
        const char* id;
        const char* label;
        const char* unit;
        double minimum, maximum;
        const char* defaultText;
        int steps;
        int law;
    };
    const Row rows[] = {
        { "style", "STYLE", "enum", 0.0, 3.0, "WARM", 4, 0 },
        { "drive", "DRIVE", "dB", 0.0, 24.0, "4", 0, 0 },
        { "tone", "TONE", "dB", -6.0, 6.0, "0", 0, 0 },
        { "mix", "MIX", "%", 0.0, 100.0, "50", 0, 0 },
        { "output", "OUTPUT", "dB", -24.0, 12.0, "0", 0, 0 },
        { "low-cut", "LOW CUT", "Hz", 10.0, 500.0, "30", 0, 1 },
        { "high-cut", "HIGH CUT", "Hz", 2000.0, 22000.0, "18000", 0, 1 },
        { "asymmetry", "ASYMMETRY", "%", 0.0, 100.0, "0", 0, 0 },
        { "bias", "BIAS", "%", 0.0, 100.0, "0", 0, 0 },
        { "level-compensation", "LEVEL COMPENSATION", "enum", 0.0, 1.0, "ON", 2, 0 },
    };

    const auto list = registry::getParameterDescriptors ("c-heat");
    // Fatal on purpose: a longer list would make the loop below read past the end of rows.
    ASSERT_EQ (list.size(), std::size (rows));
    // Compares the addresses of the first descriptors, so two equal lists built separately would
    // still fail.
    EXPECT_EQ (list.first, heat::buildHeatParameterDescriptors().first) << "one list for the life of the process";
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
    }
    EXPECT_EQ (list[0].choices.joinIntoString (","), "WARM,HOT,CONSOLE,IRON");
    EXPECT_EQ (list[9].choices.joinIntoString (","), "OFF,ON");
}

// Feeds normalised values and expects plain units back. Linear parameters give minimum + range x
// value, so a drive of 0.75 gives 0 + 24 x 0.75 = 18 dB; those with law 1 give minimum x (maximum
// / minimum)^value.
TEST (HeatParameters, ConverterMapsEachKind)
{
    const auto defaults = registry::getDefaultParameterValues ("c-heat");
    const auto s = heat::convertHeatParameters (defaults.data(), defaults.size(), false);
    EXPECT_EQ (s.style, heat::warm);
    EXPECT_FLOAT_EQ (s.drive, 4.0f);
    EXPECT_FLOAT_EQ (s.tone, 0.0f);
    EXPECT_FLOAT_EQ (s.mix, 0.5f);
    EXPECT_NEAR (s.output, 0.0f, 1e-6f); // -24 + 36 x 0.6666667f
    EXPECT_NEAR (s.lowCut, 30.0f, 1e-4f);
    EXPECT_NEAR (s.highCut, 18000.0f, 0.01f);
    EXPECT_EQ (s.asymmetry, 0.0f);
    EXPECT_EQ (s.bias, 0.0f);
    EXPECT_TRUE (s.levelCompensation);
    EXPECT_FALSE (s.bypass);

    // Every field away from its default; the choices at their rounding
    // halves: lroundf (1.5) is 2 ("CONSOLE"), lroundf (0.5) is 1 (on).
    const std::vector<float> values { 0.5f, 0.75f, 0.25f, 0.2f, 1.0f, 0.5f, 0.5f, 0.3f, 0.9f, 0.5f };
    const auto t = heat::convertHeatParameters (values.data(), values.size(), true);
    EXPECT_EQ (t.style, heat::console);
    EXPECT_FLOAT_EQ (t.drive, 18.0f);
    EXPECT_FLOAT_EQ (t.tone, -3.0f);
    EXPECT_FLOAT_EQ (t.mix, 0.2f);
    EXPECT_EQ (t.output, 12.0f);
    EXPECT_NEAR (t.lowCut, 70.7107f, 1e-3f);   // 10 x 50^0.5
    EXPECT_NEAR (t.highCut, 6633.2496f, 1e-2f); // 2000 x 11^0.5
    EXPECT_FLOAT_EQ (t.asymmetry, 0.3f);
    EXPECT_FLOAT_EQ (t.bias, 0.9f);
    EXPECT_TRUE (t.levelCompensation);
    EXPECT_TRUE (t.bypass);

    auto off = values;
    // A third of the three steps between four styles is 1, "HOT"; 0.49 lies just under the
    // rounding half and gives 0, off.
    off[0] = 1.0f / 3.0f;
    off[9] = 0.49f;
    const auto u = heat::convertHeatParameters (off.data(), off.size(), false);
    EXPECT_EQ (u.style, heat::hot);
    EXPECT_FALSE (u.levelCompensation);
}

// The adapter's slots: no key, the default tail and no commands; its
// configuration message; 47 samples of latency below 88 kHz, none above.
TEST (HeatParameters, FactoryGivesTheCindraAdapter)
{
    auto engine = registry::createModuleEngine ("c-heat", nullptr);
    ASSERT_NE (engine, nullptr);
    ASSERT_NE (dynamic_cast<heat::HeatAdapter*> (engine.get()), nullptr);
    EXPECT_FALSE (engine->hasKeyDetector());
    EXPECT_EQ (engine->getTailSeconds(), 0.25);
    EXPECT_TRUE (engine->query (false).isVoid());
    EXPECT_TRUE (engine->handleCommand (juce::var(), nullptr, 0).isVoid());

    auto values = registry::getDefaultParameterValues ("c-heat");
    // One value short of the full list, so it is the count that is refused and not a value.
    auto shortList = values;
    shortList.pop_back();
    EXPECT_EQ (engine->prepare (64, 2, shortList.data(), shortList.size(), 48000.0, false).getErrorMessage(),
               "Invalid C-Cindra configuration");
    auto outside = values;
    outside[1] = 1.01f; // drive above 24 dB
    EXPECT_EQ (engine->prepare (64, 2, outside.data(), outside.size(), 48000.0, false).getErrorMessage(),
               "Invalid C-Cindra configuration");

    struct Case
    {
        int channels;
        double rate;
        int latency;
    };
    // Rates on both sides of the 88 kHz limit, each with mono and stereo. The last case leaves the
    // engine prepared for two channels, which the two-channel block below relies on.
    for (const auto& c : { Case { 1, 48000.0, 47 }, Case { 2, 44100.0, 47 }, Case { 1, 96000.0, 0 }, Case { 2, 192000.0, 0 } })
    {
        ASSERT_TRUE (engine->prepare (64, c.channels, values.data(), values.size(), c.rate, false).wasOk());
        EXPECT_EQ (engine->getLatencySamples(), c.latency) << c.rate;
    }

    // A refused block leaves the audio and the settings as they were.
    std::vector<float> buffer (64, 0.25f);
    // Both channels share one buffer, so a write to either would show in the comparison.
    float* channels[] = { buffer.data(), buffer.data() };
    EXPECT_FALSE (engine->process (channels, 2, 64, outside.data(), outside.size(), false));
    EXPECT_EQ (buffer, std::vector<float> (64, 0.25f));
    // Had the refused values been taken, drive would be 24 x 1.01 = 24.24 dB instead of the
    // default 4 dB.
    EXPECT_EQ (dynamic_cast<heat::HeatAdapter&> (*engine).engine.getSettings().drive,
               heat::convertHeatParameters (values.data(), values.size(), false).drive);
}

} // namespace
