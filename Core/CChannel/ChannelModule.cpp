#include "Core/CChannel/ChannelParameters.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::cchannel
{

extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createChannelAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<ChannelAdapter> (&convertChannelParameters, expectedCount, moduleRow.entry.displayName);
}

// "c-channel", the console channel, on the console engine (Core/CConsole).
// Its latency is the twice-rate path's (47 below 88 kHz, else 0), which no
// parameter moves.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-channel", "C-Stripa", true, "reference-fitted-console",
               "console channel: shaper, clip, response and noise per console and drive", 1 },
    .core = true,
    .buildDescriptors = &buildChannelParameterDescriptors,
    .createEngine = &createChannelAdapter,
    .link = { .kind = registry::LinkRole::group,
              .condition = "group-enable",
              .ids = { "group-drive", "group-output", "group-noise" } },
};

} // namespace orvik::cchannel
