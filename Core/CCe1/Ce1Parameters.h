#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CCe1/Ce1Settings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::ce1
{

// The chorus's parameter list, built once on first use.
ParameterSpan buildCe1ParameterDescriptors();

// Audio thread (after the list exists): normalised values in list order to
// settings. Does not clamp; the engine refuses what lies out of range.
Settings convertCe1Parameters (const float* values, std::size_t count, bool bypass);

// "c-ce-1" behind the core adapter, in its default, unprepared state
// (Ce1Module.cpp).
std::unique_ptr<ModuleEngine> createCe1Adapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::ce1
