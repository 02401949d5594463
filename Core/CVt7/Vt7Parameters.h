#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CVt7/Vt7Settings.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik
{
class ModuleEngine;
}

namespace orvik::vt7
{

inline constexpr std::size_t parameterCount = 23;

// The 23 parameters of "c-vt-7", built once.
ParameterSpan buildVt7ParameterDescriptors();

// Normalised values (in descriptor order) to settings. The filter corners
// are clamped to their ranges; every other field is left for the engine to
// judge.
Settings convertVt7Parameters (const float* values, std::size_t count, bool bypass);

// The rack's engine of "c-vt-7", unprepared (Vt7Module.cpp).
std::unique_ptr<ModuleEngine> createVt7Adapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::vt7
