/*
 * Registers the doubler through one constant row that points at the descriptor builder and the
 * factory. The factory wraps the engine in the shared adapter, hands it the value converter, and
 * reads its display name back from that same row.
 */
#include "Core/CDoubler/DoublerEngine.h"
#include "Core/CDoubler/DoublerParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::doubler
{

// Declared ahead because the factory below reads it; extern also gives the const object external
// linkage.
extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createDoublerAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertDoublerParameters, expectedCount,
                                                             moduleRow.entry.displayName);
}

// "c-doubler", the doubler.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-doubler", "C-Twinnet", true, "original-two-voice-doubler",
               "two-voice double tracker with delay-line pitch shifting, seeded drift and voice tone filters", 1 },
    .core = true,
    .buildDescriptors = &buildDoublerParameterDescriptors,
    .createEngine = &createDoublerAdapter,
};

} // namespace orvik::doubler
