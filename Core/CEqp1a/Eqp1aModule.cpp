#include "Core/CEqp1a/Eqp1aParameters.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::eqp1a
{

extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createEqp1aAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<Eqp1aAdapter> (&convertEqp1aParameters, expectedCount, moduleRow.entry.displayName);
}

// "c-eqp-1a", the passive program equaliser. Its latency is the twice-rate
// path's (47 below 88 kHz, else 0), which no parameter moves.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-eqp-1a", "C-Welkin", true, "manual-plus-reference-passive-eq",
               "passive program equaliser with interacting low and high sections, amplifier and output transformer", 1 },
    .core = true,
    .buildDescriptors = &buildEqp1aParameterDescriptors,
    .createEngine = &createEqp1aAdapter,
};

} // namespace orvik::eqp1a
