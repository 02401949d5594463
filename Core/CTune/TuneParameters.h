#pragma once

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::tune
{

// The ten parameters of "c-tune" (parameter schema 2), built once on first
// use. The engine comes later; the list is what key links, the schema
// migration and documents need now.
ParameterSpan buildTuneParameterDescriptors();

} // namespace orvik::tune
