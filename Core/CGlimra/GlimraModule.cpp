#include "engine/registry/ModuleTable.h"

namespace orvik::glimra
{

// "c-glimra", the shimmer reverb: its catalogue facts. Its parameters and
// engine join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-glimra", "C-Glimra", true, "reference-fitted-shimmer-reverb",
               "shimmer reverb on the shared feedback delay network", 1 },
    .core = true,
    .keyDetector = true,
};

} // namespace orvik::glimra
