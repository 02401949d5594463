#include "engine/registry/ModuleTable.h"

namespace orvik::reverb224
{

// "c-224", the algorithmic reverb: its catalogue facts. Its parameters and
// engine join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-224", "C-Halden", true, "reference-fitted-fdn-reverb",
               "algorithmic reverb on a feedback delay network with nine programs", 1 },
    .core = true,
};

} // namespace orvik::reverb224
