#pragma once

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::cchannel
{

// The twelve parameters of "c-channel", built once on first use. The engine
// comes later; the list is what group links and documents need now.
ParameterSpan buildChannelParameterDescriptors();

} // namespace orvik::cchannel
