/*
 * Checks how a flat list of normalised floats becomes the settings of the "c-vorrin" module, and
 * how the adapter around its engine accepts or refuses that list. The registry fixes the order of
 * the 11 values, and the converter, prepare and process all read them by that position. The tests
 * go from the descriptors to conversion, then to an engine made by the factory. That engine must
 * be prepared successfully before it gives latency, tail, audio and meters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/CVorrin/VorrinEngine.h"
#include "Core/CVorrin/VorrinParameters.h"
#include "Core/CVorrin/VorrinPresets.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;
using vorrin::Settings;

namespace
{

using Adapter = CoreAdapter<vorrin::Engine, Settings>;

TEST (VorrinParameters, ListAsDeclared)
{
    const auto list = registry::getParameterDescriptors ("c-vorrin");
    ASSERT_EQ (list.size(), 11u);
    EXPECT_EQ (list.first, vorrin::buildVorrinParameterDescriptors().first) << "one list for the life of the process";
    const char* ids[] = { "c-xs", "mix", "preset", "timing", "demon-mode", "lower-pitch", "upper-pitch",
                          "lower-level", "upper-level", "voice-width", "preserve-formants" };
    // Choices carry their number of options and continuous values carry 0. A choice index i
    // travels as i / (steps - 1), so the 36 presets span 0/35 to 35/35.
    const int steps[] = { 0, 0, 36, 2, 2, 0, 0, 0, 0, 0, 2 };
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        EXPECT_EQ (list[i].id, ids[i]);
        EXPECT_EQ (list[i].steps, steps[i]) << ids[i];
        EXPECT_EQ (list[i].law, 0) << ids[i];
    }
    ASSERT_EQ (list[2].choices.size(), 36);
    // The option number becomes the preset index, so the labels must follow the table's row order
    // or a choice would load another row.
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ (list[2].choices[i], vorrin::vorrinPresets[(std::size_t) i].label);
    EXPECT_EQ (list[4].choices, (juce::StringArray { "Vorrin", "T-Wyvel" }));
    EXPECT_EQ (list[10].choices, (juce::StringArray { "Shift", "Preserve" }));
    EXPECT_EQ (list[3].choices, (juce::StringArray { "PRESET", "TEMPO" }));
}

// The defaults are the engine's start settings; a list of distinct
// non-default values lands in every field.
TEST (VorrinParameters, DefaultsAndDistinctValuesConvertIntoTheirFields)
{
    const auto defaults = registry::getDefaultParameterValues ("c-vorrin");
    ASSERT_EQ (defaults.size(), 11u);
    // The comparison is exact, so each default must convert back to its start value without
    // rounding. Bypass is not in the list; it comes in as the last argument.
    EXPECT_TRUE (vorrin::convertVorrinParameters (defaults.data(), defaults.size(), false) == Settings {});

    // XS 37 %, mix 81 %, preset 20, TEMPO, T-Wyvel, lower -3, upper +5,
    // levels 62 % and 17 %, width 143 %, Preserve.
    const std::vector<float> values = { 0.37f, 0.81f, 20.0f / 35.0f, 1.0f, 1.0f, 9.0f / 24.0f, 17.0f / 24.0f,
                                        0.62f, 0.17f, 1.43f / 2.0f, 1.0f };
    const auto s = vorrin::convertVorrinParameters (values.data(), values.size(), true);
    EXPECT_EQ (s.preset, 20);
    EXPECT_NEAR (s.xsAmount, 0.37f, 1e-6f);
    EXPECT_NEAR (s.mix, 0.81f, 1e-6f);
    EXPECT_TRUE (s.tempoSync);
    EXPECT_TRUE (s.bypass);
    EXPECT_TRUE (s.wyvelModel);
    EXPECT_TRUE (s.preserveFormants);
    // Both pitches span 24 semitones from -12: 9/24 gives 9 - 12 = -3 and 17/24 gives 17 - 12 = 5.
    // Unequal values would expose swapped lower and upper fields.
    EXPECT_NEAR (s.lowerPitch, -3.0f, 1e-5f);
    EXPECT_NEAR (s.upperPitch, 5.0f, 1e-5f);
    EXPECT_NEAR (s.lowerLevel, 0.62f, 1e-6f);
    EXPECT_NEAR (s.upperLevel, 0.17f, 1e-6f);
    EXPECT_NEAR (s.voiceWidth, 1.43f, 1e-6f);
}

TEST (VorrinParameters, FactoryGivesTheVorrinAdapter)
{
    auto engine = registry::createModuleEngine ("c-vorrin", nullptr);
    ASSERT_NE (engine, nullptr);
    auto* adapter = dynamic_cast<Adapter*> (engine.get());
    ASSERT_NE (adapter, nullptr);
    EXPECT_FALSE (engine->hasKeyDetector());
    EXPECT_TRUE (engine->query (false).isVoid());

    const auto values = registry::getDefaultParameterValues ("c-vorrin");
    auto shorter = values, badPreset = values;
    shorter.pop_back();
    // One step past the last choice: 35/35 is preset index 35, so 36/35 would be index 36 in a
    // table of 36 rows. Conversion must refuse it instead of holding it at the end.
    badPreset[2] = 36.0f / 35.0f;
    for (const auto* list : { &shorter, &badPreset })
        EXPECT_EQ (engine->prepare (64, 2, list->data(), list->size(), 48000.0, false).getErrorMessage(),
                   "Invalid C-Vorrin configuration");
    EXPECT_EQ (engine->prepare (64, 3, values.data(), values.size(), 48000.0, false).getErrorMessage(),
               "Invalid C-Vorrin configuration");
    EXPECT_EQ (engine->prepare (64, 2, values.data(), values.size(), 32000.0, false).getErrorMessage(),
               "Invalid C-Vorrin configuration");

    // The unchanged list is accepted on the same engine, so an earlier refusal does not block a
    // later preparation.
    ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), 48000.0, false).wasOk());
    EXPECT_EQ (engine->getLatencySamples(), 0);
    // "Underworld" at its defaults: 13 repeats of 666 ms to fall 120 dB at
    // a loop gain of 0.955 x 0.3462, then the noise layer's 44.21 s.
    EXPECT_NEAR (engine->getTailSeconds(), 0.666 * 13 + 0.25 + 44.20963378548568, 1e-9);
    // The var takes a counted reference to the object and frees it, so there is no delete here.
    auto* display = new juce::DynamicObject();
    display->setProperty ("op", "display");
    EXPECT_TRUE (engine->handleCommand (juce::var (display), nullptr, 0).isVoid());

    // The block of 480 frames is longer than the 64 given to prepare, and is still taken in one
    // call.
    std::vector<float> left (480, 0.5f), right (480, -0.75f);
    float* stereo[] = { left.data(), right.data() };
    EXPECT_FALSE (engine->process (stereo, 2, 480, badPreset.data(), badPreset.size(), false));
    EXPECT_EQ (left, std::vector<float> (480, 0.5f)) << "a refused block leaves the audio";
    ASSERT_TRUE (engine->process (stereo, 2, 480, values.data(), values.size(), false));
    const auto meters = engine->getMeters();
    // The peak is the largest magnitude over both channels, here |-0.75| from the right. It can be
    // compared exactly because the refused call before left the buffers alone.
    EXPECT_EQ (meters[MeterSnapshot::inputPeak], 0.75f);
    EXPECT_GT (meters[MeterSnapshot::outputPeak], 0.0f);
    for (int i = 2; i < MeterSnapshot::count; ++i)
        EXPECT_EQ (meters[i], 0.0f) << i;
}

} // namespace
