#include "engine/registry/ModuleTable.h"

namespace orvik::doubler
{

// "c-doubler", the doubler: its catalogue facts. Its parameters and engine
// join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-doubler", "C-Twinnet", true, "original-two-voice-doubler",
               "two-voice double tracker with delay-line pitch shifting, seeded drift and voice tone filters", 1 },
    .core = true,
};

} // namespace orvik::doubler
