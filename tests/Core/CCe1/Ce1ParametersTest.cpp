/*
 * Checks how normalised parameter values become engine settings, and how the adapter made for
 * "c-ce-1" behaves. The first test takes the descriptors and default values from the registry and
 * converts two value lists, comparing the results field by field. The second carries one engine
 * through refused preparations, an accepted one, refused and accepted blocks, and then commands.
 * That order matters: the meters and the display reply are read after the block whose levels they
 * must show.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/CCe1/Ce1Engine.h"
#include "Core/CCe1/Ce1Parameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;
using ce1::Settings;

namespace
{

using Adapter = CoreAdapter<ce1::Engine, Settings>;

// The defaults of the list are the engine's own, and every value lands in
// its field: each set to a distinct value other than its default.
TEST (Ce1Parameters, DefaultsAndDistinctValuesConvertIntoTheirFields)
{
    const auto list = registry::getParameterDescriptors ("c-ce-1");
    ASSERT_EQ (list.size(), 8u);
    EXPECT_EQ (list.first, ce1::buildCe1ParameterDescriptors().first) << "one list for the life of the process";
    const char* ids[] = { "mode", "chorus-intensity", "vibrato-rate", "vibrato-depth", "stereo-routing", "mix", "input-level", "dry-wet-blend" };
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        EXPECT_EQ (list[i].id, ids[i]);
        EXPECT_EQ (list[i].law, 0) << ids[i];
        // An enum must report two steps, matching the pairs of choices checked below; a continuous
        // value reports 0.
        EXPECT_EQ (list[i].steps, list[i].unit == "enum" ? 2 : 0) << ids[i];
    }
    EXPECT_EQ (list[0].choices.joinIntoString (","), "CHORUS,VIBRATO");
    EXPECT_EQ (list[4].choices.joinIntoString (","), "DRY/WET,MIX");
    EXPECT_EQ (list[6].choices.joinIntoString (","), "LOW,HIGH");

    const auto defaults = registry::getDefaultParameterValues ("c-ce-1");
    // Within a float step: 35 x 0.01 is not the nearest float to 0.35.
    const auto d = ce1::convertCe1Parameters (defaults.data(), defaults.size(), false);
    // A default-constructed Settings is the reference, so a changed engine default has to be
    // changed in the descriptors too, or the comparisons fail.
    const Settings e;
    EXPECT_EQ (d.vibrato, e.vibrato);
    EXPECT_FLOAT_EQ (d.chorusIntensity, e.chorusIntensity);
    EXPECT_FLOAT_EQ (d.vibratoRate, e.vibratoRate);
    EXPECT_FLOAT_EQ (d.vibratoDepth, e.vibratoDepth);
    EXPECT_EQ (d.dryWetRouting, e.dryWetRouting);
    EXPECT_FLOAT_EQ (d.mix, e.mix);
    EXPECT_EQ (d.highInputLevel, e.highInputLevel);
    EXPECT_FLOAT_EQ (d.dryWetBlend, e.dryWetBlend);
    EXPECT_EQ (d.bypass, e.bypass);

    // The continuous values differ from one another, so two swapped fields would show. A choice at
    // 1.0 picks its second entry: VIBRATO, MIX and HIGH.
    const std::vector<float> values { 1.0f, 0.61f, 0.27f, 0.83f, 1.0f, 0.12f, 1.0f, 0.44f };
    // Bypass is not in the value list; it comes in as the last argument and has to reach the
    // settings from there.
    const auto s = ce1::convertCe1Parameters (values.data(), values.size(), true);
    EXPECT_TRUE (s.vibrato);
    EXPECT_FLOAT_EQ (s.chorusIntensity, 0.61f);
    EXPECT_FLOAT_EQ (s.vibratoRate, 0.27f);
    EXPECT_FLOAT_EQ (s.vibratoDepth, 0.83f);
    // The flag has the opposite sense to its value: 1.0 selects MIX, the second choice, while the
    // flag stands for the first, DRY/WET.
    EXPECT_FALSE (s.dryWetRouting);
    EXPECT_FLOAT_EQ (s.mix, 0.12f);
    EXPECT_TRUE (s.highInputLevel);
    EXPECT_FLOAT_EQ (s.dryWetBlend, 0.44f);
    EXPECT_TRUE (s.bypass);
}

// The adapter's slots, its configuration message and its display command.
TEST (Ce1Parameters, FactoryGivesTheWavraAdapter)
{
    auto engine = registry::createModuleEngine ("c-ce-1", nullptr);
    ASSERT_NE (engine, nullptr);
    auto* adapter = dynamic_cast<Adapter*> (engine.get());
    ASSERT_NE (adapter, nullptr);
    EXPECT_FALSE (engine->hasKeyDetector());
    EXPECT_EQ (engine->getTailSeconds(), 0.25);
    EXPECT_TRUE (engine->query (false).isVoid());

    const auto values = registry::getDefaultParameterValues ("c-ce-1");
    auto shorter = values, outside = values;
    shorter.pop_back();
    outside[5] = 1.01f; // mix above 100 %
    // One row per broken condition, with the other arguments valid, so that a refusal points at
    // that condition. The list pointer does not own its vector; the vectors above outlive the
    // loop.
    struct Refusal
    {
        const char* name;
        const std::vector<float>* list;
        int channels;
        double rate;
    };
    // The same engine takes these refusals in turn, and the successful preparation after the loop
    // shows that they leave it usable.
    for (const auto& r : { Refusal { "7 values", &shorter, 2, 48000.0 }, Refusal { "43999 Hz", &values, 2, 43999.0 },
                           Refusal { "NaN rate", &values, 2, std::numeric_limits<double>::quiet_NaN() },
                           Refusal { "3 channels", &values, 3, 48000.0 }, Refusal { "mix out of range", &outside, 2, 48000.0 } })
        EXPECT_EQ (engine->prepare (64, r.channels, r.list->data(), r.list->size(), r.rate, false).getErrorMessage(),
                   "Invalid C-Wavra configuration")
            << r.name;

    ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), 48000.0, false).wasOk());
    EXPECT_EQ (engine->getLatencySamples(), 0);
    std::vector<float> left (480, 0.5f), right (480, -0.25f);
    float* stereo[] = { left.data(), right.data() };
    EXPECT_FALSE (engine->process (stereo, 2, 480, shorter.data(), shorter.size(), false));
    EXPECT_FALSE (engine->process (stereo, 2, 480, outside.data(), outside.size(), false));
    EXPECT_EQ (left, std::vector<float> (480, 0.5f)) << "a refused block leaves the audio";
    // The block has 480 samples although the engine was prepared with 64, so this also covers a
    // call longer than the prepared size.
    ASSERT_TRUE (engine->process (stereo, 2, 480, values.data(), values.size(), false));
    // One peak covers both channels: the larger magnitude of 0.5 and -0.25.
    EXPECT_EQ (engine->getMeters()[MeterSnapshot::inputPeak], 0.5f);
    EXPECT_GT (engine->getMeters()[MeterSnapshot::outputPeak], 0.0f);

    // The var takes a counted reference to the raw object and releases it, so nothing is deleted
    // by hand.
    auto* other = new juce::DynamicObject();
    other->setProperty ("op", "spectrum");
    EXPECT_TRUE (engine->handleCommand (juce::var (other), nullptr, 0).isVoid());
    auto* display = new juce::DynamicObject();
    display->setProperty ("op", "display");
    const auto reply = engine->handleCommand (juce::var (display), nullptr, 0);
    ASSERT_TRUE (reply["trace"].isArray());
    EXPECT_EQ (reply["trace"].size(), 128);
    // The mono sum of 0.5 and -0.25 at the LOW level.
    EXPECT_FLOAT_EQ ((float) reply["inputLevelPeak"], 0.125f);
}

} // namespace
