/*
 * Makes the engine available to the module table: a row with its identity and parameter list, and
 * a factory that wraps the engine in the common adapter.
 */
#include "Core/CVorrin/VorrinEngine.h"
#include "Core/CVorrin/VorrinParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::vorrin
{

// Declared ahead because the factory reads the display name from it; extern also gives the
// constant external linkage.
extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createVorrinAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertVorrinParameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-vorrin", the preset effect.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-vorrin", "C-Vorrin", true, "reference-fitted-preset-effect",
               "grain pitch shifter, echo, shared reverb network and howl, driven by a bank of 36 presets", 1 },
    .core = true,
    .buildDescriptors = &buildVorrinParameterDescriptors,
    .createEngine = &createVorrinAdapter,
};

} // namespace orvik::vorrin
