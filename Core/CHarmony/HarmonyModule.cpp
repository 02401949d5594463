#include "Core/CHarmony/HarmonyParameters.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::harmony
{
namespace
{

// Written by key links only.
constexpr std::string_view unboundParameters[] = { "linked-notes" };

} // namespace

// "c-harmony", the harmoniser. Its engine joins this row when it is built.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-harmony", "C-Choran", true, "original-psola-harmonizer",
               "key-aware harmoniser on the shared pitch tracker and PSOLA voices", 1 },
    .core = true,
    .buildDescriptors = &buildHarmonyParameterDescriptors,
    .unboundParameters = unboundParameters,
    .link = { .kind = registry::LinkRole::key,
              .condition = "key-link",
              .ids = { "key", "scale", "linked-notes" },
              .harmoniserForm = true },
};

} // namespace orvik::harmony
