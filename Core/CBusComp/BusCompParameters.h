#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CBusComp/BusCompSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::buscomp
{

// The bus compressor's parameter list, built once on first use.
ParameterSpan buildBusCompParameterDescriptors();

// Audio thread (after the list exists): normalised values in list order to
// settings. Does not clamp; the engine refuses what lies out of range.
Settings convertBusCompParameters (const float* values, std::size_t count, bool bypass);

// "c-buscomp" behind the generic core adapter, in its default, unprepared
// state (BusCompModule.cpp).
std::unique_ptr<ModuleEngine> createBusCompAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::buscomp
