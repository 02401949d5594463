#include "engine/registry/ModuleTable.h"

namespace orvik::ce1
{

// "c-ce-1", the chorus: its catalogue facts. Its parameters and engine join
// this row when the module is built; until then documents keep its modules as
// data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-ce-1", "C-Wavra", true, "manufacturer-facts-plus-inferred-chorus",
               "chorus/vibrato with stereo dry/wet routing and fixed chorus depth", 1 },
    .core = true,
};

} // namespace orvik::ce1
