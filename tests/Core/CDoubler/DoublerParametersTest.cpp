/*
 * Checks the way from normalised parameter values to the engine's Settings, and the adapter that
 * the registry builds around the engine. The first test converts the default list and then a list
 * of distinct values, comparing every field. The second takes one adapter through refused and
 * accepted prepare calls, the display command, a refused block and a processed one. Both depend on
 * the position of a value in the list, so the order of the descriptors and the order of fields
 * have to agree.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/CDoubler/DoublerEngine.h"
#include "Core/CDoubler/DoublerParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;
using doubler::Settings;

namespace
{

using Adapter = CoreAdapter<doubler::Engine, Settings>;

// Entry i is the field that descriptor i must fill. The tests also use bare indices into this
// order: 5, 7 and 8 for the logarithmic laws and 11 for the gain of voice 1. A new parameter in
// the middle would shift them.
float Settings::* const fields[] = {
    &Settings::amount,       &Settings::detune,       &Settings::delay,      &Settings::width,
    &Settings::mix,          &Settings::modRate,      &Settings::modDepth,   &Settings::lowCut,
    &Settings::highCut,      &Settings::voice1Timing, &Settings::voice1Detune, &Settings::voice1Gain,
    &Settings::voice1Pan,    &Settings::voice2Timing, &Settings::voice2Detune, &Settings::voice2Gain,
    &Settings::voice2Pan,
};

// The defaults of the list are the engine's own; every value lands in its
// field, each set to a distinct value other than its default; the rate and
// the two cuts follow a logarithmic law.
TEST (DoublerParameters, DefaultsAndDistinctValuesConvertIntoTheirFields)
{
    const auto list = registry::getParameterDescriptors ("c-doubler");
    ASSERT_EQ (list.size(), std::size (fields));
    // The same address from both calls shows that they return one shared list and not a copy each.
    EXPECT_EQ (list.first, doubler::buildDoublerParameterDescriptors().first) << "one list for the life of the process";
    for (std::size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ (list[i].law, i == 5 || i == 7 || i == 8 ? 1 : 0) << list[i].id;

    const auto defaults = registry::getDefaultParameterValues ("c-doubler");
    const auto d = doubler::convertDoublerParameters (defaults.data(), defaults.size(), false);
    const Settings e;
    // The tolerance is relative for large values and absolute below 1, so that cuts in the
    // thousands of hertz and fields at 0 can share one check.
    for (const auto field : fields)
        EXPECT_NEAR (d.*field, e.*field, 1e-6f * std::max (1.0f, std::fabs (e.*field)));
    EXPECT_FALSE (d.bypass);

    // The values run from 0.05 to 0.85 in steps of 0.05. As no two are equal, a pair of swapped
    // fields of the same range would show.
    std::vector<float> values (list.size());
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = 0.05f + 0.05f * (float) i; // distinct, none a default
    const auto s = doubler::convertDoublerParameters (values.data(), values.size(), true);
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        const double plain = list[i].toPlain (values[i]);
        // Percentages are stored as fractions: 45 % arrives in Settings as 0.45.
        const double expected = list[i].unit == "%" ? plain * 0.01 : plain;
        EXPECT_NEAR (s.*fields[i], expected, 1e-5 * std::max (1.0, std::fabs (expected))) << list[i].id;
    }
    // Entry 5 holds 0.05 + 5 * 0.05 = 0.3. The rate runs from 0.05 to 5 Hz, a factor of 100, so
    // the result is 0.05 * 100^0.3, about 0.199 Hz; a linear law would give 1.535.
    EXPECT_NEAR (s.modRate, 0.05 * std::pow (100.0, 0.3), 1e-6) << "logarithmic";
    EXPECT_TRUE (s.bypass);
}

TEST (DoublerParameters, FactoryGivesTheTwinnetAdapter)
{
    auto engine = registry::createModuleEngine ("c-doubler", nullptr);
    ASSERT_NE (engine, nullptr);
    ASSERT_NE (dynamic_cast<Adapter*> (engine.get()), nullptr);
    EXPECT_FALSE (engine->hasKeyDetector());
    EXPECT_EQ (engine->getTailSeconds(), 0.25);
    EXPECT_TRUE (engine->query (false).isVoid());

    const auto values = registry::getDefaultParameterValues ("c-doubler");
    // Values are normalised, so 1.001 lies just past the top of its range, and a list one short
    // cannot fill all 17 fields.
    auto shorter = values, loud = values;
    shorter.pop_back();
    loud[11] = 1.001f; // voice 1 gain above +6 dB
    struct Refusal
    {
        const char* name;
        const std::vector<float>* list;
        int channels;
        double rate;
    };
    // Each entry breaks one condition and keeps the others valid, so a refusal can be traced to
    // its cause. They share one message, which is why the name is printed.
    for (const auto& r : { Refusal { "16 values", &shorter, 2, 48000.0 }, Refusal { "192001 Hz", &values, 2, 192001.0 },
                           Refusal { "NaN rate", &values, 1, std::numeric_limits<double>::quiet_NaN() },
                           Refusal { "0 channels", &values, 0, 48000.0 }, Refusal { "voice 1 above +6 dB", &loud, 2, 48000.0 } })
        EXPECT_EQ (engine->prepare (64, r.channels, r.list->data(), r.list->size(), r.rate, false).getErrorMessage(),
                   "Invalid C-Twinnet configuration")
            << r.name;

    // The same adapter must still accept a valid configuration after the refusals above.
    ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), 48000.0, false).wasOk());
    EXPECT_EQ (engine->getLatencySamples(), 0);
    // juce::var takes a counted reference to the object, which frees it when the last var goes;
    // there must be no delete here.
    auto* display = new juce::DynamicObject();
    display->setProperty ("op", "display");
    const juce::var message (display);
    // Asked before the first block: the levels must already be there, two of them, and read 0.
    const auto silent = engine->handleCommand (message, nullptr, 0)["levels"];
    ASSERT_TRUE (silent.isArray());
    EXPECT_EQ (silent.size(), 2);
    EXPECT_EQ ((float) silent[0], 0.0f);
    EXPECT_EQ ((float) silent[1], 0.0f);
    auto* other = new juce::DynamicObject();
    other->setProperty ("op", "trace");
    EXPECT_TRUE (engine->handleCommand (juce::var (other), nullptr, 0).isVoid());

    // Constant signals of different size and sign: the input peak must be the larger magnitude,
    // 0.5, and the two voice levels can be told apart.
    std::vector<float> left (4800, 0.5f), right (4800, -0.25f);
    float* stereo[] = { left.data(), right.data() };
    // The buffers are used again for the accepted block below, so the refusal must leave them as
    // they were.
    EXPECT_FALSE (engine->process (stereo, 2, 4800, loud.data(), loud.size(), false));
    EXPECT_EQ (left, std::vector<float> (4800, 0.5f)) << "a refused block leaves the audio";
    ASSERT_TRUE (engine->process (stereo, 2, 4800, values.data(), values.size(), false));
    EXPECT_EQ (engine->getMeters()[MeterSnapshot::inputPeak], 0.5f);
    const auto levels = engine->handleCommand (message, nullptr, 0)["levels"];
    EXPECT_GT ((float) levels[0], 0.3f) << "voice 1 carries the left side";
    EXPECT_GT ((float) levels[1], 0.1f);
}

} // namespace
