// The parameter list, the converter and the adapter behind the factory.
#include <gtest/gtest.h>

#include "Core/CDistress/DistressParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/CDistress/DistressTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::distress;
using namespace orvik::distress::testing;

namespace
{

using Adapter = CoreAdapter<Engine, Settings>;

// The order of the rows matters as much as their content, because the converter picks its values
// by position in this list.
TEST (DistressParameters, ListMatchesTheModuleTable)
{
    struct Row
    {
        const char* id;
        const char* name;
        const char* unit;
        double minimum, maximum;
        // Held as text and compared as text, so "6.5" must be spelled exactly so, and a choice is
        // given by its name rather than its index.
        const char* defaultText;
        // 0 marks a continuous parameter. For a list of choices it is their number, one more than
        // the maximum: "ratio" has 8 steps for the indices 0 to 7.
        int steps;
        juce::StringArray choices;
    };
    const Row rows[] = {
        { "input", "Input", "position", 0, 10.5, "5", 0, {} },
        { "attack", "Attack", "position", 0, 10.5, "5", 0, {} },
        { "release", "Release", "position", 0, 10.5, "5", 0, {} },
        { "output", "Output", "position", 0, 10.5, "6.5", 0, {} },
        { "ratio", "Ratio", "enum", 0, 7, "6:1", 8, { "1:1", "2:1", "3:1", "4:1", "6:1", "10:1", "20:1", "NUKE" } },
        { "distortion", "Audio", "enum", 0, 2, "Clean", 3, { "Clean", "Dist 2", "Dist 3" } },
        { "audio-hp", "Audio HP", "enum", 0, 1, "OFF", 2, { "OFF", "ON" } },
        { "detector-hp", "Detector HP", "enum", 0, 1, "OFF", 2, { "OFF", "ON" } },
        { "detector-hf", "Detector HF", "enum", 0, 1, "OFF", 2, { "OFF", "ON" } },
        { "link", "Link", "enum", 0, 1, "Off", 2, { "Off", "Stereo" } },
        { "mix", "Mix", "%", 0, 100, "100", 0, {} },
        { "headroom", "Headroom", "enum", 0, 6, "16 dB", 7, { "4 dB", "8 dB", "12 dB", "16 dB", "20 dB", "24 dB", "28 dB" } },
    };
    const auto list = registry::getParameterDescriptors ("c-distress");
    // The assertion stops the test on a mismatch, since the loop below runs over the list and
    // would read past the end of the rows if the list were longer.
    ASSERT_EQ (list.size(), std::size (rows));
    ASSERT_EQ (list.first, buildDistressParameterDescriptors().first); // built once
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const auto& d = list[i];
        const auto& r = rows[i];
        EXPECT_EQ (d.id, r.id);
        EXPECT_EQ (d.name, r.name) << r.id;
        // The label is derived from the name, so "Audio HP" has to appear as "AUDIO HP".
        EXPECT_EQ (d.label, juce::String (r.name).toUpperCase()) << r.id;
        EXPECT_EQ (d.unit, r.unit) << r.id;
        EXPECT_EQ (d.minimum, r.minimum) << r.id;
        EXPECT_EQ (d.maximum, r.maximum) << r.id;
        EXPECT_EQ (d.defaultText, r.defaultText) << r.id;
        EXPECT_EQ (d.steps, r.steps) << r.id;
        EXPECT_EQ (d.law, 0) << r.id;
        EXPECT_EQ (d.choices, r.choices) << r.id;
    }
}

TEST (DistressParameters, DefaultsConvertToTheEngineDefaults)
{
    // The values are normalised to 0..1. The input default of 5 on a scale of 10.5 is stored as
    // about 0.476 and has to come back equal to the engine's own default.
    const auto values = registry::getDefaultParameterValues ("c-distress");
    EXPECT_EQ (convertDistressParameters (values.data(), values.size(), false), Settings {});
    Settings bypassed;
    // Bypass is not in the parameter list. It reaches the converter as a separate argument and
    // must change nothing but its own field.
    bypassed.bypass = true;
    EXPECT_EQ (convertDistressParameters (values.data(), values.size(), true), bypassed);
}

TEST (DistressParameters, ConverterMapsEveryKindOfParameter)
{
    struct Case
    {
        std::size_t index;
        float normalised;
        // Edits a default Settings into the expected result. The whole struct is then compared, so
        // a value that lands in the wrong field fails as well.
        void (*expect) (Settings&);
    };
    // A normalised value is scaled by the range first: attack 0.5 gives 5.25, and ratio 5/7 gives
    // index 5. Mix ends as a fraction, so 0.5 means 50 % and stays 0.5. Headroom goes from index
    // to decibels in steps of 4 from 4 dB: 1/6 is index 1 and 8 dB, while -1 is index -6 and -20
    // dB.
    const Case cases[] = {
        { 0, 0.0f, [] (Settings& s) { s.input = 0.0f; } },
        { 0, 1.0f, [] (Settings& s) { s.input = 10.5f; } },
        { 1, 0.5f, [] (Settings& s) { s.attack = 5.25f; } },
        { 2, 1.0f, [] (Settings& s) { s.release = 10.5f; } },
        { 3, 0.0f, [] (Settings& s) { s.output = 0.0f; } },
        { 4, 0.0f, [] (Settings& s) { s.ratio = 0; } },
        { 4, 5.0f / 7.0f, [] (Settings& s) { s.ratio = 5; } },
        { 4, 1.0f, [] (Settings& s) { s.ratio = 7; } },
        { 5, 0.5f, [] (Settings& s) { s.distortion = 1; } },
        { 5, 1.0f, [] (Settings& s) { s.distortion = 2; } },
        { 6, 1.0f, [] (Settings& s) { s.audioHp = true; } },
        { 7, 1.0f, [] (Settings& s) { s.detectorHp = true; } },
        { 8, 1.0f, [] (Settings& s) { s.detectorHf = true; } },
        { 9, 1.0f, [] (Settings& s) { s.link = true; } },
        { 10, 0.0f, [] (Settings& s) { s.mix = 0.0f; } },
        { 10, 0.5f, [] (Settings& s) { s.mix = 0.5f; } },
        { 11, 0.0f, [] (Settings& s) { s.headroom = 4.0f; } },
        { 11, 1.0f / 6.0f, [] (Settings& s) { s.headroom = 8.0f; } },
        { 11, 1.0f, [] (Settings& s) { s.headroom = 28.0f; } },
        // Out of range: nothing is clamped, so the engine can refuse it.
        { 4, 2.0f, [] (Settings& s) { s.ratio = 14; } },
        { 11, -1.0f, [] (Settings& s) { s.headroom = -20.0f; } },
        { 9, 2.0f, [] (Settings&) {} }, // a flag: only index 1 is "Stereo"
    };
    for (const auto& c : cases)
    {
        // Fresh defaults for each case, so no change carries over into the next one.
        auto values = registry::getDefaultParameterValues ("c-distress");
        values[c.index] = c.normalised;
        Settings expected;
        c.expect (expected);
        EXPECT_EQ (convertDistressParameters (values.data(), values.size(), false), expected) << c.index << " = " << c.normalised;
    }
}

TEST (DistressAdapter, FactoryGivesTheKeyedAdapterWithItsSlots)
{
    auto engine = registry::createModuleEngine ("c-distress", nullptr);
    ASSERT_NE (engine, nullptr);
    // The factory returns the general engine type. The cast proves which adapter is behind it and
    // gives access to the count and the name checked next.
    auto* adapter = dynamic_cast<Adapter*> (engine.get());
    ASSERT_NE (adapter, nullptr);
    EXPECT_EQ (adapter->expectedCount, 12u);
    EXPECT_EQ (adapter->displayName, "C-Tenzo");
    EXPECT_TRUE (engine->hasKeyDetector());
    EXPECT_EQ (engine->getTailSeconds(), 0.25);
    EXPECT_TRUE (engine->query (true).isVoid());
    EXPECT_TRUE (engine->handleCommand (juce::var(), nullptr, 0).isVoid());

    const auto values = registry::getDefaultParameterValues ("c-distress");
    // One engine is prepared again and again, so the latency has to follow the latest rate and not
    // stick at the first. The 47 samples are the dry-path delay measured in the engine tests.
    for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
    {
        ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
        EXPECT_EQ (engine->getLatencySamples(), rate < 88000.0 ? 47 : 0) << rate;
    }
    // Too many channels, none at all and a rate below the range share one message, so a caller
    // cannot tell from the text which limit was broken.
    for (const auto& [channels, rate] : std::vector<std::pair<int, double>> { { 3, 48000.0 }, { 0, 48000.0 }, { 2, 32000.0 } })
        EXPECT_EQ (engine->prepare (64, channels, values.data(), values.size(), rate, false).getErrorMessage(), "Invalid C-Tenzo configuration");
    // Thirteen values where twelve are expected. The count has to match exactly, and a surplus
    // value is not simply ignored.
    auto tooMany = values;
    tooMany.push_back (0.0f);
    EXPECT_EQ (engine->prepare (64, 2, tooMany.data(), tooMany.size(), 48000.0, false).getErrorMessage(), "Invalid C-Tenzo configuration");
}

// The adapter is the engine behind the converter: the same audio and meters
// as the engine driven with converted settings, the key passed through.
TEST (DistressAdapter, ProcessesLikeItsEngineWithConvertedSettings)
{
    auto values = registry::getDefaultParameterValues ("c-distress");
    values[4] = 5.0f / 7.0f; // "10:1"
    values[9] = 1.0f;        // linked
    constexpr double rate = 48000.0;
    auto engine = createDistressAdapter (values.size(), nullptr);
    ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
    // The reference gets its settings applied at once. The adapter's preparation must do the same
    // with its values, or the first blocks would already differ.
    Prepared reference (convertDistressParameters (values.data(), values.size(), false), rate, 2);

    const auto music = orvik::testing::musicLike (rate, 4096, 2, 31);
    const auto key = orvik::testing::musicLike (rate, 4096, 3, 32); // three channels: two are used
    auto viaAdapter = music;
    Signal viaEngine = music;
    for (int start = 0; start < 4096; start += 64)
    {
        // Blocks with an odd number are keyed: start 64 is block 1 and gets the key, start 128 is
        // block 2 and does not. Both engines therefore keep switching between the key and their
        // own input.
        const bool keyed = (start / 64) % 2 == 1;
        const float* keyPointers[] = { key[0].data() + start, key[1].data() + start, key[2].data() + start };
        float* a[] = { viaAdapter[0].data() + start, viaAdapter[1].data() + start };
        float* e[] = { viaEngine[0].data() + start, viaEngine[1].data() + start };
        if (keyed)
        {
            // The adapter is handed three key channels and the reference two. Equal results show
            // that the third has no influence.
            engine->setExternalKey (keyPointers, 3, true);
            reference.engine.setExternalKey (keyPointers, 2);
        }
        // Both calls work in place on separate copies of the music, so neither engine can disturb
        // the other's input.
        ASSERT_TRUE (engine->process (a, 2, 64, values.data(), values.size(), false));
        ASSERT_TRUE (reference.engine.process (e, 2, 64));
        // The key is taken away after each block, because its pointers cover just these 64 samples
        // and the next block is meant to run without it.
        engine->setExternalKey (nullptr, 0, false);
        reference.engine.setExternalKey (nullptr, 0);

        const auto m = engine->getMeters();
        MeterSnapshot expected;
        reference.engine.fillMeters (expected);
        // Meters are compared block by block, as each block replaces them. The audio stays in the
        // buffers and can wait for the single comparison after the loop.
        ASSERT_EQ (m.values, expected.values) << start;
    }
    EXPECT_TRUE (identical (viaAdapter, viaEngine));
}

} // namespace
