#include "engine/registry/ModuleTable.h"

namespace orvik::dunmore
{

// "c-1073", the preamplifier equaliser: its catalogue facts. Its parameters
// and engine join this row when the module is built; until then documents keep
// its modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-1073", "C-Dunmore", true, "manual-plus-reference-preamp-eq",
               "stepped preamplifier, three-band inductor equaliser, high-pass filter and output transformer", 1 },
    .core = true,
};

} // namespace orvik::dunmore
