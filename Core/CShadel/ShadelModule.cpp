#include "Core/CShadel/ShadelResource.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::shadel
{

// "c-shadel", the convolution module: its catalogue facts and the resource
// element a new module starts with. Its parameters and engine join this row
// when the engine is built; until then documents keep its modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-shadel", "C-Shadel", true, "original-shadel-convolution",
               "four-path forward/reversed impulse-response convolution with rise, space, pre-verb and shadow layer", 1 },
    .core = false,
    .makeDefaultModuleElement = &makeDefaultShadelResource,
};

} // namespace orvik::shadel
