/*
 * Registers the bus compressor in the module table, tying its identity and parameter list to a
 * factory that wraps the engine in the generic core adapter.
 */
#include "Core/CBusComp/BusCompEngine.h"
#include "Core/CBusComp/BusCompParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::buscomp
{

// Declared ahead because the factory reads the row's display name; extern also gives this const
// object external linkage.
extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createBusCompAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertBusCompParameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-buscomp", the bus compressor.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-buscomp", "C-Bindle", true, "guide-plus-reference-bus-compressor", "feedback bus compressor", 1 },
    .core = true,
    .buildDescriptors = &buildBusCompParameterDescriptors,
    .createEngine = &createBusCompAdapter,
    .keyDetector = true,
};

} // namespace orvik::buscomp
