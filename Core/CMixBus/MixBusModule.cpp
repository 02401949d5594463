#include "Core/CMixBus/MixBusParameters.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::cmixbus
{

extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createMixBusAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<MixBusAdapter> (&convertMixBusParameters, expectedCount, moduleRow.entry.displayName);
}

// "c-mixbus", the console mix bus, on the console engine (Core/CConsole).
// Its latency is the twice-rate path's (47 below 88 kHz, else 0), which no
// parameter moves.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-mixbus", "C-Summet", true, "reference-fitted-console",
               "console mix bus: shaper, clip, response and noise per console and drive", 1 },
    .core = true,
    .buildDescriptors = &buildMixBusParameterDescriptors,
    .createEngine = &createMixBusAdapter,
    .link = { .kind = registry::LinkRole::group,
              .condition = "group-enable",
              .ids = { "group-drive", "group-trim", "group-noise" } },
};

} // namespace orvik::cmixbus
