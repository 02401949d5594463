#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CCL1B/Cl1bSettings.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik
{
class ModuleEngine;
}

namespace orvik::cl1b
{

inline constexpr std::size_t parameterCount = 12;

// The twelve descriptors of "c-cl1b", built once on first use.
ParameterSpan buildCl1bParameterDescriptors();

// Audio thread (after the first call, which builds the descriptor list).
// The caller has checked the count; values are read by position.
Settings convertCl1bParameters (const float* values, std::size_t count, bool bypass);

// The generic adapter around a new, unprepared engine (Cl1bModule.cpp).
std::unique_ptr<ModuleEngine> createCl1bAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::cl1b
