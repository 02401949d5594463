/*
 * Ties the eight-curve compressor into the module table: one constant row holds its names, its
 * parameter builder and the factory that wraps the engine in a CoreAdapter.
 */
#include "Core/CDistress/DistressEngine.h"
#include "Core/CDistress/DistressParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::distress
{

// Declared before its definition because the factory reads the display name from the row while the
// row holds the factory's address. The extern also gives this const object external linkage.
extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createDistressAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertDistressParameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-distress", the eight-curve compressor.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-distress", "C-Tenzo", true, "manual-plus-reference-eight-curve-compressor",
               "eight-curve compressor with distortion modes", 1 },
    .core = true,
    .buildDescriptors = &buildDistressParameterDescriptors,
    .createEngine = &createDistressAdapter,
    .keyDetector = true,
};

} // namespace orvik::distress
