#include "engine/registry/ModuleTable.h"

namespace orvik::shadel
{

// "c-shadel", the convolution module: its catalogue facts. Its parameters and
// engine join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-shadel", "C-Shadel", true, "original-shadel-convolution",
               "four-path forward/reversed impulse-response convolution with rise, space, pre-verb and shadow layer", 1 },
    .core = false,
};

} // namespace orvik::shadel
