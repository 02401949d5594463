/*
 * Defines the compressor's parameter list and turns a set of normalised values into Settings. A
 * record's place in the list is the link between the two functions: the conversion reads by index,
 * so adding or moving a record means renumbering the reads.
 */
#include "Core/CDistress/DistressParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::distress
{

ParameterSpan buildDistressParameterDescriptors()
{
    // The first call allocates and fills the list; later calls return the same storage. Being
    // static, it outlives each span handed out.
    static const auto list = [] {
        // In the enum rows the maximum is the last choice's index, one less than the count: ratio
        // has 8 names, a range of 0..7 and a default of 4, which is "6:1".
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
    const registry::SettingsReader read (buildDistressParameterDescriptors(), values);

    Settings s;
    s.input = read.plain (0);
    s.attack = read.plain (1);
    s.release = read.plain (2);
    s.output = read.plain (3);
    s.ratio = read.choice (4);
    s.distortion = read.choice (5);
    s.audioHp = read.on (6);
    s.detectorHp = read.on (7);
    s.detectorHf = read.on (8);
    s.link = read.on (9);
    s.mix = read.percent (10);
    // Choice 0..6 becomes 4..28 dB in steps of 4. The default choice 3 gives 3 * 4 + 4 = 16,
    // matching the default in Settings.
    s.headroom = (float) (read.choice (11) * 4 + 4);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::distress
