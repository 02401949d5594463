/*
 * Describes the mix bus's controls and maps their normalised values onto the settings of the
 * shared console engine. The converter finds each value by its index in the static list, so moving
 * or inserting a record means renumbering the reads.
 */
#include "Core/CMixBus/MixBusParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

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

console::Settings convertMixBusParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildMixBusParameterDescriptors(), values);
    console::Settings s;
    s.console = read.choice (0);
    // No parameter drives channel, mic or pairingVaried, so they are pinned here and do not depend
    // on the defaults of the shared settings type.
    s.channel = 0;
    s.driveDb = read.plain (1);
    s.trimDb = read.plain (2);
    s.mic = false;
    s.noise = read.on (3);
    s.pairingVaried = false;
    // The index into the choice names: 0 is None and 1 to 4 are A to D, so the default of 1
    // selects group A.
    s.group = read.choice (4);
    // The group values are passed on even when the group is None or group-enable is off; the
    // converter makes no choice between them.
    s.groupDriveDb = read.plain (5);
    s.groupTrimDb = read.plain (6);
    s.groupNoise = read.on (7);
    s.groupEnable = read.on (8);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::cmixbus
