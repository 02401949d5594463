/*
 * Ties the channel strip to the module table: a constant row carries its identity, descriptor
 * builder and factory, and the factory gives the adapter the converter that turns raw values into
 * Settings.
 */
#include "Core/C4000E/E4000Engine.h"
#include "Core/C4000E/E4000Parameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::e4000
{

// Declared ahead because the factory below reads the row's display name while the row points at
// the factory.
extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createE4000Adapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<E4000Adapter> (&convertE4000Parameters, expectedCount, moduleRow.entry.displayName);
}

// "c-4000e", the channel strip.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-4000e", "C-Bramble", true, "reference-fitted-channel-strip",
               "channel strip: input stage, filters, two equaliser characters, compressor and expander/gate", 1 },
    .core = true,
    .buildDescriptors = &buildE4000ParameterDescriptors,
    .createEngine = &createE4000Adapter,
    .keyDetector = true,
    .meters = registry::meters::compressorAndGate,
};

} // namespace orvik::e4000
