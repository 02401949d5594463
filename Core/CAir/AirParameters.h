#pragma once

#include <cstddef>

#include "Core/CAir/AirSettings.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::air
{

// The air band's parameter list, built once on first use.
ParameterSpan buildAirParameterDescriptors();

// Audio thread (after the list exists): normalised values in list order to
// settings. Does not clamp; the adapter refuses what lies out of range.
Settings convertAirParameters (const float* values, std::size_t count, bool bypass);

} // namespace orvik::air
