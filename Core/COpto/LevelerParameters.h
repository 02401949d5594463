#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/COpto/Settings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::opto
{

// Parameter lists of "c-la-2a" (10) and "c-la-3a" (8), built once.
ParameterSpan buildValveLevelerParameterDescriptors();
ParameterSpan buildSolidStateLevelerParameterDescriptors();

// Normalised value lists (already counted by the adapter) to settings.
// Audio thread: reads the built lists, allocates nothing.
Settings convertValveLevelerParameters (const float* values, std::size_t count, bool bypass);
Settings convertSolidStateLevelerParameters (const float* values, std::size_t count, bool bypass);

// The adapters, unprepared, with the type's profile copied into the engine
// (LevelerModule.cpp).
std::unique_ptr<ModuleEngine> createValveLevelerAdapter (std::size_t expectedCount, const juce::XmlElement*);
std::unique_ptr<ModuleEngine> createSolidStateLevelerAdapter (std::size_t expectedCount, const juce::XmlElement*);

} // namespace orvik::opto
