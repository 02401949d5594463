/*
 * Ties the chorus engine, its settings converter and its parameter list into one constant table
 * row, whose factory function builds the adapter around them.
 */
#include "Core/CCe1/Ce1Engine.h"
#include "Core/CCe1/Ce1Parameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::ce1
{

// A const at namespace scope stays internal to its file unless declared extern first; the factory
// below also needs the name before the definition.
extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createCe1Adapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertCe1Parameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-ce-1", the chorus and vibrato.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-ce-1", "C-Wavra", true, "manufacturer-facts-plus-inferred-chorus",
               "chorus/vibrato with stereo dry/wet routing and fixed chorus depth", 1 },
    .core = true,
    .buildDescriptors = &buildCe1ParameterDescriptors,
    .createEngine = &createCe1Adapter,
};

} // namespace orvik::ce1
