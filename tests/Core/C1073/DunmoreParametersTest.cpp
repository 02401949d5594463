/*
 * Checks the "c-1073" module from the outside: its descriptor list against a second copy typed out
 * here, the conversion of values between 0 and 1 into Settings, and the engine that the factory
 * returns. Values travel as a flat float list in descriptor order, so an index such as 5 for the
 * high gain or 11 for the output is the row number in the first test. In the last test the order
 * of calls matters: the process calls run in the state left by the last successful prepare, and
 * the refused blocks are compared with the settings it was given.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/C1073/DunmoreParameters.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;
using dunmore::Settings;

namespace
{

TEST (DunmoreParameters, ListMatchesTheModuleTable)
{
    // In an enum row the range is that of the choice index, so maximum is steps - 1: the 19 input
    // gains run from 0 to 18. A dB row is continuous, with 0 steps and no choices.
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
    const Row rows[] = {
        { "input", "INPUT", "enum", 0.0, 1.0, "LINE", 2, "LINE,MIC" },
        { "input-gain", "INPUT GAIN", "enum", 0.0, 18.0, "0 dB", 19,
          "-10 dB,-5 dB,0 dB,+5 dB,+10 dB,+15 dB,+20 dB,+25 dB,+30 dB,+35 dB,+40 dB,+45 dB,+50 dB,+55 dB,+60 dB,+65 dB,+70 dB,+75 dB,+80 dB" },
        { "pad", "PAD", "enum", 0.0, 1.0, "OFF", 2, "OFF,ON" },
        { "eq", "EQ", "enum", 0.0, 1.0, "ON", 2, "OFF,ON" },
        { "phase", "PHASE", "enum", 0.0, 1.0, "NORMAL", 2, "NORMAL,INVERTED" },
        { "high-gain", "HIGH GAIN", "dB", -16.0, 16.0, "0", 0, "" },
        { "mid-frequency", "MID FREQUENCY", "enum", 0.0, 6.0, "1.6 kHz", 7, "OFF,0.36 kHz,0.7 kHz,1.6 kHz,3.2 kHz,4.8 kHz,7.2 kHz" },
        { "mid-gain", "MID GAIN", "dB", -18.0, 18.0, "0", 0, "" },
        { "low-frequency", "LOW FREQUENCY", "enum", 0.0, 4.0, "110 Hz", 5, "OFF,35 Hz,60 Hz,110 Hz,220 Hz" },
        { "low-gain", "LOW GAIN", "dB", -16.0, 16.0, "0", 0, "" },
        { "high-pass", "HIGH PASS", "enum", 0.0, 4.0, "OFF", 5, "OFF,50 Hz,80 Hz,160 Hz,300 Hz" },
        { "output", "OUTPUT", "dB", -24.0, 10.0, "0", 0, "" },
        { "headroom", "HEADROOM", "dB", -12.0, 12.0, "0", 0, "" },
        { "mic-z", "MIC IMPEDANCE", "enum", 0.0, 1.0, "HI", 2, "HI,LO" },
    };

    const auto list = registry::getParameterDescriptors ("c-1073");
    // The count has to stop the test if it fails, because the loop below indexes rows by the
    // length of the list.
    ASSERT_EQ (list.size(), std::size (rows));
    EXPECT_EQ (list.first, dunmore::buildDunmoreParameterDescriptors().first) << "one list for the life of the process";
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const auto& d = list[i];
        const auto& r = rows[i];
        EXPECT_EQ (d.id, r.id);
        EXPECT_EQ (d.name.toUpperCase(), d.label);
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

TEST (DunmoreParameters, ConverterMapsEachKind)
{
    // The defaults convert to the engine's own defaults, which prepare puts
    // in force (a list refused there leaves them playing), but for the
    // output: 0 dB is 24/34 of its range, which a float holds a hair high
    // (5.8e-7 dB).
    const auto defaults = registry::getDefaultParameterValues ("c-1073");
    auto converted = dunmore::convertDunmoreParameters (defaults.data(), defaults.size(), false);
    // The residue is pinned from both sides: not zero, yet below 1e-6 dB. It must be cleared
    // before the comparison with Settings {}, which would otherwise fail on this one field.
    EXPECT_NE (converted.outputDb, 0.0f);
    EXPECT_NEAR (converted.outputDb, 0.0f, 1e-6f);
    converted.outputDb = 0.0f;
    EXPECT_TRUE (converted == Settings {});

    // Every field away from its default.
    const std::vector<float> values { 1.0f, 0.5f, 1.0f, 0.0f, 1.0f, 0.75f, 0.75f, 0.25f, 0.25f, 1.0f, 1.0f, 0.0f, 1.0f, 1.0f };
    // Continuous values map as minimum + value * range: high gain -16 + 0.75 * 32 = 8 dB, mid gain
    // -18 + 0.25 * 36 = -9 dB. Choices scale by their last index: low frequency 0.25 * 4 = 1.
    // Bypass is not in the list and comes as the last argument.
    const auto s = dunmore::convertDunmoreParameters (values.data(), values.size(), true);
    // Starts from the defaults and changes each field, so a field the converter forgot to fill
    // would still hold its default and break the equality.
    Settings expected;
    expected.input = 1;
    expected.inputGain = 9; // lroundf (9): "+35 dB"
    expected.pad = true;
    expected.eq = false;
    expected.phaseInverted = true;
    expected.highGainDb = 8.0f;
    expected.midFrequency = 5; // lroundf (4.5): "4.8 kHz"
    expected.midGainDb = -9.0f;
    expected.lowFrequency = 1;
    expected.lowGainDb = 16.0f;
    expected.highPass = 4;
    expected.outputDb = -24.0f;
    expected.headroomDb = 12.0f;
    expected.micImpedanceLo = true;
    expected.bypass = true;
    EXPECT_TRUE (s == expected);

    // Choices and flags round halves away from zero in single precision;
    // output is linear in dB.
    struct Case
    {
        int index;
        float value;
        double field;
    };
    // Widens ints, flags and floats to double so that one table can hold them all. An index
    // without its own case reads the high-pass, so a new row for another parameter needs a case
    // here too.
    const auto field = [] (const Settings& t, int index) -> double {
        switch (index)
        {
            case 1: return t.inputGain;
            case 6: return t.midFrequency;
            case 11: return t.outputDb;
            case 13: return t.micImpedanceLo;
            default: return t.highPass;
        }
    };
    // The halves are 0.5 * 9 steps apart from whole indexes: 0.75 * 6 = 4.5 must give 5, where
    // rounding to even would give 4, and 0.375 * 4 = 1.5 must give 2, where truncation would give
    // 1. Output at 0.5 is -24 + 17 = -7 dB.
    for (const auto& c : { Case { 1, 0.5f, 9 }, Case { 1, 1.0f, 18 }, Case { 6, 0.75f, 5 }, Case { 6, 0.25f, 2 }, Case { 13, 1.0f, 1 },
                           Case { 13, 0.49f, 0 }, Case { 11, 0.0f, -24.0 }, Case { 11, 1.0f, 10.0 }, Case { 11, 0.5f, -7.0 },
                           Case { 10, 0.375f, 2 } })
    {
        auto v = defaults;
        v[(std::size_t) c.index] = c.value;
        EXPECT_EQ (field (dunmore::convertDunmoreParameters (v.data(), v.size(), false), c.index), c.field) << c.index << " at " << c.value;
    }
}

// The adapter's slots: no key, the default tail and no commands; its
// configuration message, checked count first, then the rate and channels,
// then the settings; 47 samples of latency below 88 kHz, none above.
TEST (DunmoreParameters, FactoryGivesTheDunmoreAdapter)
{
    auto engine = registry::createModuleEngine ("c-1073", nullptr);
    ASSERT_NE (engine, nullptr);
    // The concrete type is needed further down to reach the inner engine's oversampling state and
    // settings.
    auto* adapter = dynamic_cast<dunmore::DunmoreAdapter*> (engine.get());
    ASSERT_NE (adapter, nullptr);
    EXPECT_FALSE (engine->hasKeyDetector());
    EXPECT_EQ (engine->getTailSeconds(), 0.25);
    EXPECT_TRUE (engine->query (false).isVoid());
    EXPECT_TRUE (engine->handleCommand (juce::var(), nullptr, 0).isVoid());

    const auto values = registry::getDefaultParameterValues ("c-1073");
    auto shorter = values, longer = values, gainOutside = values, stepOutside = values;
    shorter.pop_back();
    longer.push_back (0.0f);
    // -16 + 1.01 * 32 = 16.32 dB.
    gainOutside[5] = 1.01f;  // high gain above 16 dB
    // 1.06 * 18 = 19.08 rounds to 19, one past the last index. A value of 1.01 would not do here,
    // since 18.18 rounds back to 18.
    stepOutside[1] = 1.06f;  // input gain index 19

    struct Refusal
    {
        const char* name;
        const std::vector<float>* list;
        int channels;
        double rate;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each row breaks one condition and keeps the rest valid. NaN has its own row because it
    // compares false with both limits, so a test for "too low or too high" alone would let it
    // through.
    for (const auto& r : { Refusal { "13 values", &shorter, 2, 48000.0 }, Refusal { "15 values", &longer, 2, 48000.0 },
                           Refusal { "43999 Hz", &values, 2, 43999.0 }, Refusal { "192001 Hz", &values, 2, 192001.0 },
                           Refusal { "NaN rate", &values, 2, nan }, Refusal { "3 channels", &values, 3, 48000.0 },
                           Refusal { "0 channels", &values, 0, 48000.0 }, Refusal { "gain out of range", &gainOutside, 2, 48000.0 },
                           Refusal { "step out of range", &stepOutside, 2, 48000.0 } })
        EXPECT_EQ (engine->prepare (64, r.channels, r.list->data(), r.list->size(), r.rate, false).getErrorMessage(),
                   "Invalid C-Dunmore configuration")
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
        // The same engine is prepared again for each case, so latency and oversampling must follow
        // the new rate and not linger from the previous one. The last case leaves it at 192 kHz
        // stereo for the blocks below.
        ASSERT_TRUE (engine->prepare (64, c.channels, values.data(), values.size(), c.rate, false).wasOk());
        EXPECT_EQ (engine->getLatencySamples(), c.latency) << c.rate;
        EXPECT_EQ (adapter->engine.isOversampled(), c.latency != 0) << c.rate;
    }

    // A refused block leaves the audio and the settings as they were.
    std::vector<float> buffer (64, 0.25f);
    float* channels[] = { buffer.data(), buffer.data() };
    for (const auto* list : { &shorter, &longer, &gainOutside, &stepOutside })
    {
        EXPECT_FALSE (engine->process (channels, 2, 64, list->data(), list->size(), false));
        EXPECT_EQ (buffer, std::vector<float> (64, 0.25f));
    }
    // The comparison is exact, so even one field taken from a refused list would show.
    EXPECT_TRUE (adapter->engine.getSettings() == dunmore::convertDunmoreParameters (values.data(), values.size(), false));

    // The meters of the last block; an empty one zeroes them.
    std::vector<float> left (64, 0.5f), right (64, -0.25f);
    float* stereo[] = { left.data(), right.data() };
    ASSERT_TRUE (engine->process (stereo, 2, 64, values.data(), values.size(), false));
    // The larger magnitude of the two channels, 0.5 on the left against 0.25 on the right.
    EXPECT_EQ (engine->getMeters()[MeterSnapshot::inputPeak], 0.5f);
    EXPECT_GT (engine->getMeters()[MeterSnapshot::outputPeak], 0.0f);
    EXPECT_EQ (engine->getMeters()[MeterSnapshot::gainReductionDb], 0.0f);
    // A block of no frames is accepted, not refused, and its peaks are 0 instead of those held
    // from the block before.
    ASSERT_TRUE (engine->process (stereo, 2, 0, values.data(), values.size(), false));
    EXPECT_EQ (engine->getMeters()[MeterSnapshot::inputPeak], 0.0f);
    EXPECT_EQ (engine->getMeters()[MeterSnapshot::outputPeak], 0.0f);
}

} // namespace
