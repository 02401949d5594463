/*
 * Lists the console channel's controls and maps their normalised values onto the settings of the
 * shared console engine. The converter reads by row number through a reader built on the same
 * list, so row order is the contract between the two functions. Individual and group controls land
 * in separate fields; nothing is summed here.
 */
#include "Core/CChannel/ChannelParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::cchannel
{

ParameterSpan buildChannelParameterDescriptors()
{
    // The span handed out points into this object, so it is static; the records are needed only
    // while the lambda runs.
    static const auto list = [] {
        const juce::StringArray offOn { "OFF", "ON" };
        const std::vector<ParameterRecord> records = {
            { "console", "Console", "enum", 0.0, 2.0, 0.0, 3, 0, juce::StringArray { "GRAPHITE", "IVORY", "AMBER" } },
            { "channel", "Channel", "enum", 0.0, 7.0, 0.0, 8, 0, juce::StringArray { "1", "2", "3", "4", "5", "6", "7", "8" } },
            { "drive", "Drive", "dB", 0.0, 12.0, 3.0, 0, 0, {} },
            { "output", "Output", "dB", -12.0, 12.0, 0.0, 0, 0, {} },
            { "mic", "Mic", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "noise", "Noise", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "pairing", "Pairing", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "MATCHED", "VARIED" } },
            { "group", "Group", "enum", 0.0, 4.0, 0.0, 5, 0, juce::StringArray { "None", "A", "B", "C", "D" } },
            { "group-drive", "Group Drive", "dB", -12.0, 12.0, 0.0, 0, 0, {} },
            { "group-output", "Group Output", "dB", -12.0, 12.0, 0.0, 0, 0, {} },
            { "group-noise", "Group Noise", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "group-enable", "Group Enable", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

console::Settings convertChannelParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildChannelParameterDescriptors(), values);
    console::Settings s;
    // The choice index goes in as it is, counted from 0: GRAPHITE is 0, AMBER is 2, and channel
    // "1" arrives as 0.
    s.console = read.choice (0);
    s.channel = read.choice (1);
    s.driveDb = read.plain (2);
    // The settings call the output controls trims: "output" fills trimDb, and "group-output" fills
    // groupTrimDb.
    s.trimDb = read.plain (3);
    s.mic = read.on (4);
    s.noise = read.on (5);
    s.pairingVaried = read.on (6); // "VARIED"
    // 0 is None; A to D are 1 to 4.
    s.group = read.choice (7);
    s.groupDriveDb = read.plain (8);
    s.groupTrimDb = read.plain (9);
    s.groupNoise = read.on (10);
    s.groupEnable = read.on (11);
    s.bypass = bypass;
    return s;
}

} // namespace orvik::cchannel
