#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CTape/TapeSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::tape
{

// The tape recorder's 18 parameters, built once on first use.
ParameterSpan buildTapeParameterDescriptors();

// Audio thread (after the list exists): normalised values in list order to
// settings. Does not clamp; the engine refuses what lies out of range.
Settings convertTapeParameters (const float* values, std::size_t count, bool bypass);

// "c-tape" behind the core adapter, in its default, unprepared state
// (TapeModule.cpp).
std::unique_ptr<ModuleEngine> createTapeAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::tape
