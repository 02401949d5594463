#include "Core/CDistress/DistressParameters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Core/CDistress/DistressEngine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::distress
{

ParameterSpan buildDistressParameterDescriptors()
{
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "input", "Input", "position", 0.0, 10.5, 5.0, 0, 0, {} },
            { "attack", "Attack", "position", 0.0, 10.5, 5.0, 0, 0, {} },
            { "release", "Release", "position", 0.0, 10.5, 5.0, 0, 0, {} },
            { "output", "Output", "position", 0.0, 10.5, 6.5, 0, 0, {} },
            { "ratio", "Ratio", "enum", 0.0, 7.0, 4.0, 8, 0, juce::StringArray { "1:1", "2:1", "3:1", "4:1", "6:1", "10:1", "20:1", "NUKE" } },
            { "distortion", "Audio", "enum", 0.0, 2.0, 0.0, 3, 0, juce::StringArray { "Clean", "Dist 2", "Dist 3" } },
            { "audio-hp", "Audio HP", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "OFF", "ON" } },
            { "detector-hp", "Detector HP", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "OFF", "ON" } },
            { "detector-hf", "Detector HF", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "OFF", "ON" } },
            { "link", "Link", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "Off", "Stereo" } },
            { "mix", "Mix", "%", 0.0, 100.0, 100.0, 0, 0, {} },
            { "headroom", "Headroom", "enum", 0.0, 6.0, 3.0, 7, 0, juce::StringArray { "4 dB", "8 dB", "12 dB", "16 dB", "20 dB", "24 dB", "28 dB" } },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

Settings convertDistressParameters (const float* values, std::size_t, bool bypass)
{
    const auto d = buildDistressParameterDescriptors();
    // Saturated rather than truncated, so that an index far out of range
    // stays out of range and the engine refuses it.
    const auto choice = [&] (std::size_t i) {
        const long index = std::lroundf ((float) (d[i].steps - 1) * values[i]);
        return (int) std::clamp<long> (index, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
    };
    const auto position = [&] (std::size_t i) { return (float) d[i].toPlain (values[i]); };

    Settings s;
    s.input = position (0);
    s.attack = position (1);
    s.release = position (2);
    s.output = position (3);
    s.ratio = choice (4);
    s.distortion = choice (5);
    s.audioHp = choice (6) == 1;
    s.detectorHp = choice (7) == 1;
    s.detectorHf = choice (8) == 1;
    s.link = choice (9) == 1;
    s.mix = (float) d[10].toPlain (values[10]) * 0.01f;
    s.headroom = (float) (choice (11) * 4 + 4);
    s.bypass = bypass;
    return s;
}

std::unique_ptr<ModuleEngine> createDistressAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertDistressParameters, expectedCount, "C-Tenzo");
}

} // namespace orvik::distress
