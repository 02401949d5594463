#include "engine/registry/ModuleTable.h"

namespace orvik::heat
{

// "c-heat", the saturation module: its catalogue facts. Its parameters and
// engine join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-heat", "C-Cindra", true, "original-four-model-saturation",
               "saturation with two static and two stateful models, bass bypass, harmonic tone shaping and level compensation", 1 },
    .core = true,
};

} // namespace orvik::heat
