#include "engine/registry/ModuleTable.h"

namespace orvik::e4000
{

// "c-4000e", the channel strip: its catalogue facts. Its parameters and engine
// join this row when the module is built; until then documents keep its
// modules as data.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-4000e", "C-Bramble", true, "reference-fitted-channel-strip",
               "channel strip: input stage, filters, two equaliser characters, compressor and expander/gate", 1 },
    .core = true,
    .keyDetector = true,
    .meters = registry::meters::compressorAndGate,
};

} // namespace orvik::e4000
