/*
 * Describes the compressor's controls and turns a flat array of values into Settings. The order of
 * the record list is the contract between the two functions: the converter reads by position, so a
 * row inserted in the middle shifts every later index below.
 */
#include "Core/CCL1B/Cl1bParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::cl1b
{

ParameterSpan buildCl1bParameterDescriptors()
{
    // The function-local static is initialised once even if several threads arrive together, and
    // the returned span points into it for the rest of the program.
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "threshold", "Threshold", "dBFS", -62.0, -2.0, -18.0, 0, 0, {} },
            { "ratio", "Ratio", ":1", 2.0, 10.0, 3.0, 0, 1, {} },
            { "output-volume", "Output Volume", "dB", -20.0, 30.0, 0.0, 0, 0, {} },
            { "attack", "Attack", "ms", 0.5, 300.0, 10.0, 0, 1, {} },
            { "release", "Release", "s", 0.05, 10.0, 0.3, 0, 1, {} },
            { "timing", "Timing", "enum", 0.0, 2.0, 1.0, 3, 0, juce::StringArray { "FIXED", "MANUAL", "FIX-MAN" } },
            { "linking", "Linking", "enum", 0.0, 1.0, 1.0, 2, 0, juce::StringArray { "Off", "Linked" } },
            { "parallel", "Parallel", "%", 0.0, 100.0, 100.0, 0, 0, {} },
            { "input-trim", "Input Trim", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
            { "output-trim", "Output Trim", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
            { "sidechain-low-cut", "Sidechain Low Cut", "enum", 0.0, 2.0, 0.0, 3, 0, juce::StringArray { "OFF", "80 Hz", "220 Hz" } },
            { "voicing", "Sound Model", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "Hardware", "Modern" } },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

Settings convertCl1bParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildCl1bParameterDescriptors(), values);

    Settings s;
    s.threshold = read.plain (0);
    s.ratio = read.plain (1);
    s.outputVolume = read.plain (2);
    s.attack = read.plain (3);
    s.release = read.plain (4);
    s.timing = read.choice (5);
    s.linking = read.on (6);
    // The control runs from 0 to 100 but Settings holds a share, so 25 becomes 0.25.
    s.parallel = read.percent (7);
    s.inputTrim = read.plain (8);
    s.outputTrim = read.plain (9);
    s.sidechainLowCut = read.choice (10);
    s.voicing = read.on (11);
    // Bypass has no row in the list; the caller passes it beside the values.
    s.bypass = bypass;
    return s;
}

} // namespace orvik::cl1b
