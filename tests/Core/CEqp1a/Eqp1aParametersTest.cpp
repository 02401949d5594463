/*
 * Checks the parameter side of the c-eqp-1a module: the descriptor table in the registry, the
 * conversion of normalised values to Settings, and the adapter that the factory builds around the
 * engine. A value list holds one number from 0 to 1 per table row, in row order, and the
 * converter, prepare and process take it by position. The bypass is no row of the table and
 * travels as a separate argument. The adapter test reuses one engine throughout, so each step
 * starts from the configuration the step before it left.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/CEqp1a/Eqp1aParameters.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;
using eqp1a::Settings;

namespace
{

TEST (Eqp1aParameters, ListMatchesTheModuleTable)
{
    struct Row
    {
        const char* id;
        const char* label;
        const char* unit;
        double minimum, maximum;
        const char* defaultText;
        int steps;
        const char* choices;
    };
    // The order is part of the contract: the tests below address values by row index, such as 2
    // for low-frequency and 9 for input-trim. Continuous rows have 0 steps and no choices; enum
    // rows count their choices in steps and run from 0 to steps - 1, with the default given as a
    // choice's text rather than its index.
    const Row rows[] = {
        { "low-boost", "LOW BOOST", "position", 0.0, 10.0, "0", 0, "" },
        { "low-atten", "LOW ATTEN", "position", 0.0, 10.0, "0", 0, "" },
        { "low-frequency", "LOW FREQUENCY", "enum", 0.0, 3.0, "30 CPS", 4, "20 CPS,30 CPS,60 CPS,100 CPS" },
        { "high-boost", "HIGH BOOST", "position", 0.0, 10.0, "0", 0, "" },
        { "bandwidth", "BANDWIDTH", "position", 0.0, 10.0, "5", 0, "" },
        { "high-frequency", "HIGH FREQUENCY", "enum", 0.0, 6.0, "8 KCS", 7, "3 KCS,4 KCS,5 KCS,8 KCS,10 KCS,12 KCS,16 KCS" },
        { "high-atten", "HIGH ATTEN", "position", 0.0, 10.0, "0", 0, "" },
        { "atten-frequency", "ATTEN FREQUENCY", "enum", 0.0, 2.0, "10 KCS", 3, "5 KCS,10 KCS,20 KCS" },
        { "eq-in", "EQ IN", "enum", 0.0, 1.0, "ON", 2, "OFF,ON" },
        { "input-trim", "INPUT TRIM", "dB", -24.0, 24.0, "0", 0, "" },
        { "output-trim", "OUTPUT TRIM", "dB", -24.0, 24.0, "0", 0, "" },
        { "headroom", "HEADROOM", "dB", -12.0, 12.0, "0", 0, "" },
    };

    const auto list = registry::getParameterDescriptors ("c-eqp-1a");
    ASSERT_EQ (list.size(), std::size (rows));
    // Compares the addresses of the two arrays, not their contents.
    EXPECT_EQ (list.first, eqp1a::buildEqp1aParameterDescriptors().first) << "one list for the life of the process";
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
        EXPECT_EQ (d.law, 0) << r.id;
        EXPECT_EQ (d.choices.joinIntoString (","), r.choices) << r.id;
    }
}

TEST (Eqp1aParameters, ConverterMapsEachKind)
{
    // The defaults convert to exactly the engine's own defaults, which
    // prepare puts in force: a list refused there leaves them playing.
    const auto defaults = registry::getDefaultParameterValues ("c-eqp-1a");
    EXPECT_TRUE (eqp1a::convertEqp1aParameters (defaults.data(), defaults.size(), false) == Settings {});

    // Every field away from its default.
    const std::vector<float> values { 0.25f, 0.75f, 1.0f, 0.5f, 0.1f, 5.0f / 6.0f, 0.9f, 0.0f, 0.0f, 0.125f, 1.0f, 0.25f };
    // Each value spans its row's range: input trim 0.125 gives -24 + 0.125 * 48 = -18 dB, headroom
    // 0.25 gives -12 + 0.25 * 24 = -6 dB, and 5/6 of the high-frequency range 0 to 6 gives choice
    // 5.
    const auto s = eqp1a::convertEqp1aParameters (values.data(), values.size(), true);
    Settings expected;
    expected.lowBoost = 2.5f;
    expected.lowAtten = 7.5f;
    expected.lowFrequency = 3;
    expected.highBoost = 5.0f;
    // Scaled in double and rounded once to float, because the comparison below is exact and 0.1f
    // is not exactly 0.1.
    expected.bandwidth = (float) (10.0 * (double) 0.1f);
    expected.highFrequency = 5;
    expected.highAtten = (float) (10.0 * (double) 0.9f);
    expected.attenFrequency = 0;
    expected.eqIn = false;
    expected.inputTrimDb = -18.0f;
    expected.outputTrimDb = 24.0f;
    expected.headroomDb = -6.0f;
    expected.bypass = true;
    EXPECT_TRUE (s == expected);

    // Choices round halves away from zero in single precision.
    struct Case
    {
        int index;
        float value;
        int choice;
    };
    // The value times the highest choice index, then rounded: 0.5 * 3 = 1.5 gives 2, 0.49 * 3 =
    // 1.47 gives 1, 0.25 * 6 = 1.5 gives 2 and 0.75 * 2 = 1.5 gives 2.
    for (const auto& c : { Case { 2, 0.5f, 2 }, Case { 2, 0.49f, 1 }, Case { 8, 0.4f, 0 }, Case { 8, 0.5f, 1 },
                           Case { 5, 0.25f, 2 }, Case { 7, 0.75f, 2 } })
    {
        auto v = defaults;
        v[(std::size_t) c.index] = c.value;
        const auto t = eqp1a::convertEqp1aParameters (v.data(), v.size(), false);
        // Picks the field that belongs to the row; an index other than 2, 5 or 7 falls through to
        // eqIn, so a case for a further row needs its own branch here.
        const int got = c.index == 2 ? t.lowFrequency : c.index == 5 ? t.highFrequency : c.index == 7 ? t.attenFrequency : (int) t.eqIn;
        EXPECT_EQ (got, c.choice) << c.index << " at " << c.value;
    }
}

// The adapter's slots: no key, the default tail and no commands; its
// configuration message, checked count first, then the rate and channels,
// then the settings; 47 samples of latency below 88 kHz, none above.
TEST (Eqp1aParameters, FactoryGivesTheWelkinAdapter)
{
    auto engine = registry::createModuleEngine ("c-eqp-1a", nullptr);
    ASSERT_NE (engine, nullptr);
    // A borrowed pointer to the object that engine owns, used to look at the inner engine's state.
    auto* adapter = dynamic_cast<eqp1a::Eqp1aAdapter*> (engine.get());
    ASSERT_NE (adapter, nullptr);
    EXPECT_FALSE (engine->hasKeyDetector());
    EXPECT_EQ (engine->getTailSeconds(), 0.25);
    EXPECT_TRUE (engine->query (false).isVoid());
    EXPECT_TRUE (engine->handleCommand (juce::var(), nullptr, 0).isVoid());

    const auto values = registry::getDefaultParameterValues ("c-eqp-1a");
    auto shorter = values, longer = values, outside = values;
    shorter.pop_back();
    longer.push_back (0.0f);
    // 1.01 maps to -24 + 1.01 * 48 = 24.48 dB.
    outside[9] = 1.01f; // input trim above 24 dB

    struct Refusal
    {
        const char* name;
        const std::vector<float>* list;
        int channels;
        double rate;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row has a single fault, and all of them give the same message, so only the name tells
    // which one failed. NaN has its own row because it compares false with both ends of a range.
    for (const auto& r : { Refusal { "11 values", &shorter, 2, 48000.0 }, Refusal { "13 values", &longer, 2, 48000.0 },
                           Refusal { "43999 Hz", &values, 2, 43999.0 }, Refusal { "192001 Hz", &values, 2, 192001.0 },
                           Refusal { "NaN rate", &values, 2, nan }, Refusal { "3 channels", &values, 3, 48000.0 },
                           Refusal { "trim out of range", &outside, 2, 48000.0 } })
        EXPECT_EQ (engine->prepare (64, r.channels, r.list->data(), r.list->size(), r.rate, false).getErrorMessage(),
                   "Invalid C-Welkin configuration")
            << r.name;

    struct Case
    {
        int channels;
        double rate;
        int latency;
    };
    for (const auto& c : { Case { 1, 44100.0, 47 }, Case { 2, 48000.0, 47 }, Case { 2, 88200.0, 0 }, Case { 1, 96000.0, 0 },
                           Case { 2, 192000.0, 0 } })
    {
        // The same engine is prepared again after the refusals and at every rate, so a refusal
        // must not stop a later valid configuration. The last case leaves it at 192 kHz in stereo,
        // which the blocks below rely on.
        ASSERT_TRUE (engine->prepare (64, c.channels, values.data(), values.size(), c.rate, false).wasOk());
        EXPECT_EQ (engine->getLatencySamples(), c.latency) << c.rate;
        EXPECT_EQ (adapter->engine.isOversampled(), c.latency != 0) << c.rate;
    }

    // A refused block leaves the audio and the settings as they were.
    std::vector<float> buffer (64, 0.25f);
    float* channels[] = { buffer.data(), buffer.data() };
    // Two channels of 64 samples fit the configuration in force, so the value list is the only
    // ground for refusal. Only the out-of-range list holds a value that differs from the defaults,
    // so it is the one that could show up in the settings check after the loop.
    for (const auto* list : { &shorter, &longer, &outside })
    {
        EXPECT_FALSE (engine->process (channels, 2, 64, list->data(), list->size(), false));
        EXPECT_EQ (buffer, std::vector<float> (64, 0.25f));
    }
    EXPECT_TRUE (adapter->engine.getSettings() == Settings {});

    // The meters of the last block; an empty one zeroes them.
    std::vector<float> left (64, 0.5f), right (64, -0.25f);
    float* stereo[] = { left.data(), right.data() };
    ASSERT_TRUE (engine->process (stereo, 2, 64, values.data(), values.size(), false));
    // The larger of the two channel peaks, 0.5 on the left against 0.25 in magnitude on the right.
    EXPECT_EQ (engine->getMeters()[MeterSnapshot::inputPeak], 0.5f);
    EXPECT_GT (engine->getMeters()[MeterSnapshot::outputPeak], 0.0f);
    // A block of zero samples is accepted, not refused.
    ASSERT_TRUE (engine->process (stereo, 2, 0, values.data(), values.size(), false));
    EXPECT_EQ (engine->getMeters()[MeterSnapshot::inputPeak], 0.0f);
    EXPECT_EQ (engine->getMeters()[MeterSnapshot::outputPeak], 0.0f);
}

} // namespace
