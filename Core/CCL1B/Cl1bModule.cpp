/*
 * Ties the compressor to the module table: one constant row joins its identity to the descriptor
 * builder and the factory, and the factory pairs the engine with its parameter converter.
 */
#include "Core/CCL1B/Cl1bEngine.h"
#include "Core/CCL1B/Cl1bParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::cl1b
{

// Declared early because the factory reads the display name from the row, while the row holds the
// factory's address.
extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createCl1bAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertCl1bParameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-cl1b", the three-timing optical compressor.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-cl1b", "C-Azolla", true, "manual-plus-reference-optical-three-timing",
               "optical compressor with three timing systems", 1 },
    .core = true,
    .buildDescriptors = &buildCl1bParameterDescriptors,
    .createEngine = &createCl1bAdapter,
    .keyDetector = true,
};

} // namespace orvik::cl1b
