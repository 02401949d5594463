#pragma once

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::clip
{

// The four parameters of "c-clip", built once.
ParameterSpan buildClipParameterDescriptors();

} // namespace orvik::clip
