/*
 * Defines the module's parameter list and turns a row of normalised values into Settings. The two
 * functions are tied by position: the converter reads each value through the descriptor at the
 * same index, so both have to change together.
 */
#include "Core/C1073/DunmoreParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::dunmore
{

ParameterSpan buildDunmoreParameterDescriptors()
{
    // The lambda runs on the first call alone. The returned span points into this list, which
    // therefore has to be static.
    static const auto list = [] {
        // Label n reads 5n - 10 dB, the law Engine::stagingGain applies to the same index: label 2
        // is 0 dB and label 18 is +80 dB.
        const juce::StringArray inputGains { "-10 dB", "-5 dB",  "0 dB",   "+5 dB",  "+10 dB", "+15 dB", "+20 dB",
                                             "+25 dB", "+30 dB", "+35 dB", "+40 dB", "+45 dB", "+50 dB", "+55 dB",
                                             "+60 dB", "+65 dB", "+70 dB", "+75 dB", "+80 dB" };
        // clang-format off
        const std::vector<ParameterRecord> records = {
            { "input",         "Input",         "enum", 0.0,   1.0,  0.0, 2,  0, juce::StringArray { "LINE", "MIC" } },
            { "input-gain",    "Input Gain",    "enum", 0.0,   18.0, 2.0, 19, 0, inputGains },
            { "pad",           "Pad",           "enum", 0.0,   1.0,  0.0, 2,  0, juce::StringArray { "OFF", "ON" } },
            { "eq",            "EQ",            "enum", 0.0,   1.0,  1.0, 2,  0, juce::StringArray { "OFF", "ON" } },
            { "phase",         "Phase",         "enum", 0.0,   1.0,  0.0, 2,  0, juce::StringArray { "NORMAL", "INVERTED" } },
            { "high-gain",     "High Gain",     "dB",   -16.0, 16.0, 0.0, 0,  0, {} },
            { "mid-frequency", "Mid Frequency", "enum", 0.0,   6.0,  3.0, 7,  0, juce::StringArray { "OFF", "0.36 kHz", "0.7 kHz", "1.6 kHz", "3.2 kHz", "4.8 kHz", "7.2 kHz" } },
            { "mid-gain",      "Mid Gain",      "dB",   -18.0, 18.0, 0.0, 0,  0, {} },
            { "low-frequency", "Low Frequency", "enum", 0.0,   4.0,  3.0, 5,  0, juce::StringArray { "OFF", "35 Hz", "60 Hz", "110 Hz", "220 Hz" } },
            { "low-gain",      "Low Gain",      "dB",   -16.0, 16.0, 0.0, 0,  0, {} },
            { "high-pass",     "High Pass",     "enum", 0.0,   4.0,  0.0, 5,  0, juce::StringArray { "OFF", "50 Hz", "80 Hz", "160 Hz", "300 Hz" } },
            { "output",        "Output",        "dB",   -24.0, 10.0, 0.0, 0,  0, {} },
            { "headroom",      "Headroom",      "dB",   -12.0, 12.0, 0.0, 0,  0, {} },
            { "mic-z",         "Mic Impedance", "enum", 0.0,   1.0,  0.0, 2,  0, juce::StringArray { "HI", "LO" } },
        };
        // clang-format on
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

Settings convertDunmoreParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildDunmoreParameterDescriptors(), values);

    Settings s;
    // Indices count the records above, so a record inserted there shifts those after it. They do
    // not follow the field order of Settings: mic-z is record 13, but its field comes third.
    s.input = read.choice (0);
    s.inputGain = read.choice (1);
    s.pad = read.on (2);
    s.eq = read.on (3);
    s.phaseInverted = read.on (4);
    s.highGainDb = read.plain (5);
    s.midFrequency = read.choice (6);
    s.midGainDb = read.plain (7);
    s.lowFrequency = read.choice (8);
    s.lowGainDb = read.plain (9);
    s.highPass = read.choice (10);
    s.outputDb = read.plain (11);
    s.headroomDb = read.plain (12);
    s.micImpedanceLo = read.on (13);
    // Bypass has no record in the list and arrives as its own argument.
    s.bypass = bypass;
    return s;
}

} // namespace orvik::dunmore
