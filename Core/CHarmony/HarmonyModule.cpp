#include "Core/CHarmony/HarmonyEngine.h"
#include "Core/CHarmony/HarmonyParameters.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::harmony
{
namespace
{

// Written by key links only.
constexpr std::string_view unboundParameters[] = { "linked-notes" };

} // namespace

extern const registry::ModuleRow moduleRow;

std::unique_ptr<ModuleEngine> createHarmonyAdapter (std::size_t expectedCount, const juce::XmlElement*)
{
    return std::make_unique<CoreAdapter<Engine, Settings>> (&convertHarmonyParameters, expectedCount,
                                                            moduleRow.entry.displayName);
}

// "c-harmony", the harmoniser. Its latency is the voice's look-ahead, which
// only the host's low-latency switch moves, never a parameter.
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-harmony", "C-Choran", true, "original-psola-harmonizer",
               "key-aware harmoniser on the shared pitch tracker and PSOLA voices", 1 },
    .core = true,
    .buildDescriptors = &buildHarmonyParameterDescriptors,
    .createEngine = &createHarmonyAdapter,
    .unboundParameters = unboundParameters,
    .link = { .kind = registry::LinkRole::key,
              .condition = "key-link",
              .ids = { "key", "scale", "linked-notes" },
              .harmoniserForm = true },
};

} // namespace orvik::harmony
