/*
 * Defines the equaliser's 12 parameters and converts their values into the Settings its engine
 * takes. Table order and read indices must agree, as the converter finds each value by position.
 * The engine's settings gate uses the same list but names its rows by id, so a renamed id has to
 * change there too.
 */
#include "Core/CEqp1a/Eqp1aParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::eqp1a
{

ParameterSpan buildEqp1aParameterDescriptors()
{
    // In an enum row the maximum is one less than the number of labels, since choices count from
    // 0: four low frequencies span 0..3, and the default 1 is "30 CPS".
    static const auto list = [] {
        // clang-format off
        const std::vector<ParameterRecord> records = {
            { "low-boost",       "Low Boost",       "position", 0.0,   10.0, 0.0, 0, 0, {} },
            { "low-atten",       "Low Atten",       "position", 0.0,   10.0, 0.0, 0, 0, {} },
            { "low-frequency",   "Low Frequency",   "enum",     0.0,   3.0,  1.0, 4, 0, juce::StringArray { "20 CPS", "30 CPS", "60 CPS", "100 CPS" } },
            { "high-boost",      "High Boost",      "position", 0.0,   10.0, 0.0, 0, 0, {} },
            { "bandwidth",       "Bandwidth",       "position", 0.0,   10.0, 5.0, 0, 0, {} },
            { "high-frequency",  "High Frequency",  "enum",     0.0,   6.0,  3.0, 7, 0, juce::StringArray { "3 KCS", "4 KCS", "5 KCS", "8 KCS", "10 KCS", "12 KCS", "16 KCS" } },
            { "high-atten",      "High Atten",      "position", 0.0,   10.0, 0.0, 0, 0, {} },
            { "atten-frequency", "Atten Frequency", "enum",     0.0,   2.0,  1.0, 3, 0, juce::StringArray { "5 KCS", "10 KCS", "20 KCS" } },
            { "eq-in",           "EQ In",           "enum",     0.0,   1.0,  1.0, 2, 0, juce::StringArray { "OFF", "ON" } },
            { "input-trim",      "Input Trim",      "dB",       -24.0, 24.0, 0.0, 0, 0, {} },
            { "output-trim",     "Output Trim",     "dB",       -24.0, 24.0, 0.0, 0, 0, {} },
            { "headroom",        "Headroom",        "dB",       -12.0, 12.0, 0.0, 0, 0, {} },
        };
        // clang-format on
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

Settings convertEqp1aParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildEqp1aParameterDescriptors(), values);

    Settings s;
    s.lowBoost = read.plain (0);
    s.lowAtten = read.plain (1);
    // Choices are stored as the label's index, not as a frequency.
    s.lowFrequency = read.choice (2);
    s.highBoost = read.plain (3);
    s.bandwidth = read.plain (4);
    s.highFrequency = read.choice (5);
    s.highAtten = read.plain (6);
    s.attenFrequency = read.choice (7);
    // Becomes a bool, which has no range to check; the settings gate lists the other eleven rows
    // but not this one.
    s.eqIn = read.on (8);
    // Trims and headroom stay in dB here; the engine turns them into linear gains when it sets its
    // ramp targets.
    s.inputTrimDb = read.plain (9);
    s.outputTrimDb = read.plain (10);
    s.headroomDb = read.plain (11);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::eqp1a
