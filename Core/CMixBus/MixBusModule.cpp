#include "Core/CMixBus/MixBusParameters.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::cmixbus
{

// "c-mixbus", the console mix bus. Its engine joins this row when it is
// built.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-mixbus", "C-Summet", true, "reference-fitted-console",
               "console mix bus: shaper, clip, response and noise per console and drive", 1 },
    .core = true,
    .buildDescriptors = &buildMixBusParameterDescriptors,
    .link = { .kind = registry::LinkRole::group,
              .condition = "group-enable",
              .ids = { "group-drive", "group-trim", "group-noise" } },
};

} // namespace orvik::cmixbus
