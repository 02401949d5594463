#include "engine/registry/ModuleTable.h"

namespace orvik::twobus
{

// "c-2mixbus", the two-bus mix module: its catalogue facts. Its parameters and
// engine join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-2mixbus", "C-Duosum", true, "current-core-integrated",
               "two-bus mix model integrated from a recorded current source", 1 },
    .core = false,
    .meters = registry::meters::punchAndLevel,
};

} // namespace orvik::twobus
