#include "engine/registry/ModuleTable.h"

namespace orvik::eqp1a
{

// "c-eqp-1a", the passive program equaliser: its catalogue facts. Its
// parameters and engine join this row when the module is built; until then
// documents keep its modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-eqp-1a", "C-Welkin", true, "manual-plus-reference-passive-eq",
               "passive program equaliser with interacting low and high sections, amplifier and output transformer", 1 },
    .core = true,
};

} // namespace orvik::eqp1a
