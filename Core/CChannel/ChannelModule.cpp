#include "Core/CChannel/ChannelParameters.h"
#include "engine/registry/ModuleTable.h"

namespace orvik::cchannel
{

// "c-channel", the console channel. Its engine joins this row when it is
// built.
extern const registry::ModuleRow moduleRow;
constinit const registry::ModuleRow moduleRow {
    .entry = { "c-channel", "C-Stripa", true, "reference-fitted-console",
               "console channel: shaper, clip, response and noise per console and drive", 1 },
    .core = true,
    .buildDescriptors = &buildChannelParameterDescriptors,
    .link = { .kind = registry::LinkRole::group,
              .condition = "group-enable",
              .ids = { "group-drive", "group-output", "group-noise" } },
};

} // namespace orvik::cchannel
