#include "Core/CCL1B/Cl1bParameters.h"

#include <cmath>
#include <vector>

#include "Core/CCL1B/Cl1bEngine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::cl1b
{

ParameterSpan buildCl1bParameterDescriptors()
{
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
    const auto d = buildCl1bParameterDescriptors();
    const auto plain = [&] (std::size_t i) { return (float) d[i].toPlain (values[i]); };
    const auto index = [&] (std::size_t i) { return (int) std::lroundf ((float) (d[i].steps - 1) * values[i]); };

    Settings s;
    s.threshold = plain (0);
    s.ratio = plain (1);
    s.outputVolume = plain (2);
    s.attack = plain (3);
    s.release = plain (4);
    s.timing = index (5);
    s.linking = index (6) == 1;
    s.parallel = plain (7) * 0.01f;
    s.inputTrim = plain (8);
    s.outputTrim = plain (9);
    s.sidechainLowCut = index (10);
    s.voicing = index (11) == 1;
    s.bypass = bypass;
    return s;
}

std::unique_ptr<ModuleEngine> createCl1bAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertCl1bParameters, expectedCount, displayName);
}

} // namespace orvik::cl1b
