#include "engine/registry/ModuleTable.h"

namespace orvik::tapeecho
{

// "c-tape-delay", the three-head tape echo: its catalogue facts. Its
// parameters and engine join this row when the module is built; until then
// documents keep its modules as data.
extern const registry::ModuleRow tapeDelayRow;
constinit const registry::ModuleRow tapeDelayRow {
    .entry = { "c-tape-delay", "C-Spoolet", true, "manual-tape-echo",
               "three-head tape echo with spring reverb, on the shared tape echo unit", 1 },
    .core = true,
    .meters = registry::meters::tapeRecord,
};

} // namespace orvik::tapeecho
