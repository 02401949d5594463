#include "engine/registry/ModuleTable.h"

namespace orvik::tapeecho
{

// "c-201", the multi-head tape echo: its catalogue facts. Its parameters and
// engine join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow echo201Row;
constinit const registry::ModuleRow echo201Row {
    .entry = { "c-201", "C-Ravell", true, "manual-tape-echo",
               "multi-head tape echo with spring reverb, on the shared tape echo unit", 1 },
    .core = true,
};

} // namespace orvik::tapeecho
