#include "Core/CMixBus/MixBusParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"

namespace orvik::cmixbus
{

ParameterSpan buildMixBusParameterDescriptors()
{
    static const auto list = [] {
        const juce::StringArray offOn { "OFF", "ON" };
        const std::vector<ParameterRecord> records = {
            { "console", "Console", "enum", 0.0, 2.0, 0.0, 3, 0, juce::StringArray { "GRAPHITE", "IVORY", "AMBER" } },
            { "drive", "Drive", "dB", 0.0, 12.0, 3.0, 0, 0, {} },
            { "trim", "Trim", "dB", -12.0, 12.0, 0.0, 0, 0, {} },
            { "noise", "Noise", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "group", "Group", "enum", 0.0, 4.0, 1.0, 5, 0, juce::StringArray { "None", "A", "B", "C", "D" } },
            { "group-drive", "Group Drive", "dB", -12.0, 12.0, 0.0, 0, 0, {} },
            { "group-trim", "Group Trim", "dB", -12.0, 12.0, 0.0, 0, 0, {} },
            { "group-noise", "Group Noise", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "group-enable", "Group Enable", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

} // namespace orvik::cmixbus
