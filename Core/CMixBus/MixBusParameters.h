#pragma once

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::cmixbus
{

// The nine parameters of "c-mixbus", built once on first use. The engine
// comes later; the list is what group links and documents need now.
ParameterSpan buildMixBusParameterDescriptors();

} // namespace orvik::cmixbus
