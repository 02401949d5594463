#include "Core/C2MixBus/C2EngineAdapter.h"
#include "Core/C2MixBus/TwoBusParameters.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::twobus
{

std::unique_ptr<ModuleEngine> createTwoBusAdapter (std::size_t, const juce::XmlElement*)
{
    return std::make_unique<C2EngineAdapter>();
}

// "c-2mixbus", the two-bus mix module, on its own adapter (not a core type).
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-2mixbus", "C-Duosum", true, "current-core-integrated",
               "two-bus mix model integrated from a recorded current source", 1 },
    .core = false,
    .buildDescriptors = &buildTwoBusParameterDescriptors,
    .createEngine = &createTwoBusAdapter,
    .meters = registry::meters::punchAndLevel,
};

} // namespace orvik::twobus
