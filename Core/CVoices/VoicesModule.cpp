#include "engine/registry/ModuleTable.h"

namespace orvik::voices
{

// "c-voices", the ensemble: its catalogue facts. Its parameters and engine
// join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-voices", "C-Multa", true, "original-psola-ensemble",
               "layered ensemble with per-voice pitch and formant on the shared PSOLA voices", 1 },
    .core = true,
};

} // namespace orvik::voices
