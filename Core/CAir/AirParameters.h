#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CAir/AirSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::air
{

// The air band's parameter list, built once on first use.
ParameterSpan buildAirParameterDescriptors();

// Audio thread (after the list exists): normalised values in list order to
// settings. Does not clamp; the adapter refuses what lies out of range.
Settings convertAirParameters (const float* values, std::size_t count, bool bypass);

// "c-air" behind the core adapter, in its default, unprepared state
// (AirModule.cpp).
std::unique_ptr<ModuleEngine> createAirAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::air
