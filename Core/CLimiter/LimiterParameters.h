#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CLimiter/LimiterSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::limiter
{

// The eight parameters of "c-limiter", built once on first use.
ParameterSpan buildLimiterParameterDescriptors();

// Normalised values (descriptor order) to settings. Audio thread; the
// caller has checked the count. Does not clamp: the engine refuses what lies
// out of range.
Settings convertLimiterParameters (const float* values, std::size_t count, bool bypass);

// "c-limiter" behind the core adapter, in its default, unprepared state
// (LimiterModule.cpp).
std::unique_ptr<ModuleEngine> createLimiterAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::limiter
