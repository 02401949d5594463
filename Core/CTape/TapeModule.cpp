#include "engine/registry/ModuleTable.h"

namespace orvik::tape
{

// "c-tape", the tape recorder: its catalogue facts. Its parameters and engine
// join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-tape", "C-Reelan", true, "guide-plus-reference-tape-recorder",
               "multitrack tape recorder with an averaged tape model", 1 },
    .core = true,
};

} // namespace orvik::tape
