#pragma once

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::harmony
{

// The forty parameters of "c-harmony", built once on first use. The engine
// comes later; the list is what key links and documents need now.
ParameterSpan buildHarmonyParameterDescriptors();

} // namespace orvik::harmony
