/*
 * Describes the air band to the module registry through one constant-initialised row, which links
 * its identity to its parameter list and engine factory.
 */
#include "Core/CAir/AirEngine.h"
#include "Core/CAir/AirParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::air
{

// Declared early so the factory can read the display name; extern because a namespace-scope const
// otherwise has internal linkage.
extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createAirAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertAirParameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-air", the dynamic air band.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-air", "C-Sirrel", true, "reference-fitted-dynamic-air", "two parallel high-passed, compressed bands", 1 },
    .core = true,
    .buildDescriptors = &buildAirParameterDescriptors,
    .createEngine = &createAirAdapter,
};

} // namespace orvik::air
