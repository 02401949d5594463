#include "Core/C1073/DunmoreParameters.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::dunmore
{

extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createDunmoreAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<DunmoreAdapter> (&convertDunmoreParameters, expectedCount, moduleRow.entry.displayName);
}

// "c-1073", the preamplifier equaliser. Its latency is the twice-rate
// path's (47 below 88 kHz, else 0), which no parameter moves.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-1073", "C-Dunmore", true, "manual-plus-reference-preamp-eq",
               "stepped preamplifier, three-band inductor equaliser, high-pass filter and output transformer", 1 },
    .core = true,
    .buildDescriptors = &buildDunmoreParameterDescriptors,
    .createEngine = &createDunmoreAdapter,
};

} // namespace orvik::dunmore
