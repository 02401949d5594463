#include "Core/CHeat/HeatParameters.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::heat
{

extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createHeatAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<HeatAdapter> (&convertHeatParameters, expectedCount, moduleRow.entry.displayName);
}

// "c-heat", the saturation module. Its latency is the twice-rate path's
// (47 below 88 kHz, else 0), which no parameter moves.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-heat", "C-Cindra", true, "original-four-model-saturation",
               "saturation with two static and two stateful models, bass bypass, harmonic tone shaping and level compensation", 1 },
    .core = true,
    .buildDescriptors = &buildHeatParameterDescriptors,
    .createEngine = &createHeatAdapter,
};

} // namespace orvik::heat
