/*
 * Fills two registry rows, one per leveller, with a descriptor builder and an engine factory each.
 * A factory joins an engine type with the function that converts parameter values to Settings, so
 * one adapter template serves both units. Rows and factories refer to each other, hence the
 * declarations ahead of the factories.
 */
#include "Core/COpto/Leveler.h"
#include "Core/COpto/LevelerParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::opto
{

// Const objects at namespace scope have internal linkage by default; declaring the rows extern
// first gives the definitions below external linkage.
extern const registry::ModuleRow valveLevelerRow, solidStateLevelerRow;

// The unnamed XML argument is ignored; it is there so that the signature fits createEngine.
std::unique_ptr<ModuleEngine> createValveLevelerAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<ValveLeveler, Settings>> (&convertValveLevelerParameters, expectedCount,
                                                                   valveLevelerRow.entry.displayName);
}

std::unique_ptr<ModuleEngine> createSolidStateLevelerAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<SolidStateLeveler, Settings>> (&convertSolidStateLevelerParameters, expectedCount,
                                                                        solidStateLevelerRow.entry.displayName);
}

// "c-la-2a", the optical leveller with a valve amplifier.
constinit const registry::ModuleRow valveLevelerRow {
    .entry = { "c-la-2a", "C-Orrin", true, "manual-plus-reference-t4-valve", "T4 optical leveller with valve amplifier", 1 },
    .core = true,
    .buildDescriptors = &buildValveLevelerParameterDescriptors,
    .createEngine = &createValveLevelerAdapter,
    .keyDetector = true,
};

// "c-la-3a", the optical leveller with a solid-state amplifier.
constinit const registry::ModuleRow solidStateLevelerRow {
    .entry = { "c-la-3a", "C-Solvane", true, "manual-plus-reference-t4-solid-state",
               "T4 optical leveller with solid-state amplifier", 1 },
    .core = true,
    .buildDescriptors = &buildSolidStateLevelerParameterDescriptors,
    .createEngine = &createSolidStateLevelerAdapter,
    .keyDetector = true,
};

} // namespace orvik::opto
