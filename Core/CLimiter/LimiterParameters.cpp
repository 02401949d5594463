/*
 * Describes the limiter's controls and turns normalised values into engine settings. Both steps
 * use one static list, and the converter picks entries by index, so the order of the records and
 * the indices 0 to 7 must change together.
 */
#include "Core/CLimiter/LimiterParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::limiter
{

ParameterSpan buildLimiterParameterDescriptors()
{
    // The first call builds the list and allocates, so it must come before any conversion on the
    // audio thread; later calls return a view of the same storage.
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "threshold", "Threshold", "dB", -30.0, 0.0, -6.0, 0, 0, {} },
            { "out-ceiling", "Out Ceiling", "dBFS", -12.0, 0.0, -1.0, 0, 0, {} },
            { "release", "Release", "ms", 1.0, 1000.0, 100.0, 0, 1, {} },
            { "auto-release", "Auto Release", "enum", 0.0, 1.0, 1.0, 2, 0, juce::StringArray { "OFF", "ON" } },
            { "true-peak", "True Peak", "enum", 0.0, 1.0, 1.0, 2, 0, juce::StringArray { "OFF", "ON" } },
            { "lookahead", "Lookahead", "ms", 0.5, 5.0, 1.0, 0, 0, {} },
            { "stereo-link", "Stereo Link", "%", 0.0, 100.0, 100.0, 0, 0, {} },
            { "gain-link", "Gain Link", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "OFF", "ON" } },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

Settings convertLimiterParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildLimiterParameterDescriptors(), values);

    Settings s;
    s.threshold = read.plain (0);
    s.outCeiling = read.plain (1);
    s.release = read.plain (2);
    s.autoRelease = read.on (3);
    s.truePeak = read.on (4);
    s.lookahead = read.plain (5);
    // The list runs 0 to 100 but the field 0 to 1: the default of 100 arrives as 1.0.
    s.stereoLink = read.percent (6);
    s.gainLink = read.on (7);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::limiter
