#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CDistress/DistressSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::distress
{

// The twelve parameters of "c-distress", built once on first use.
ParameterSpan buildDistressParameterDescriptors();

// Normalised values (descriptor order) to settings. Audio thread; the
// caller has checked the count.
Settings convertDistressParameters (const float* values, std::size_t count, bool bypass);

// The core adapter around a default, unprepared engine (DistressModule.cpp).
std::unique_ptr<ModuleEngine> createDistressAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::distress
