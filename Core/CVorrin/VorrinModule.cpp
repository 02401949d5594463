#include "engine/registry/ModuleTable.h"

namespace orvik::vorrin
{

// "c-vorrin", the preset effect: its catalogue facts. Its parameters and
// engine join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-vorrin", "C-Vorrin", true, "reference-fitted-preset-effect",
               "grain pitch shifter, echo, shared reverb network and howl, driven by a bank of 36 presets", 1 },
    .core = true,
};

} // namespace orvik::vorrin
