/*
 * Joins the tape engine, its settings converter and its parameter list in one registry row, whose
 * function pointers lead to the descriptors and to a new engine.
 */
#include "Core/CTape/TapeEngine.h"
#include "Core/CTape/TapeParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::tape
{

// Declared ahead because the factory reads the row's display name while the row itself points at
// the factory; extern also gives the const object external linkage.
extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createTapeAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertTapeParameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-tape", the tape recorder. Its latency follows the rate only.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-tape", "C-Reelan", true, "guide-plus-reference-tape-recorder",
               "multitrack tape recorder with an averaged tape model", 1 },
    .core = true,
    .buildDescriptors = &buildTapeParameterDescriptors,
    .createEngine = &createTapeAdapter,
};

} // namespace orvik::tape
