#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/C1176/FetEngine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::fet
{

// The nine parameters of "c-1176", built once (thread-safe) and kept for
// the life of the process.
ParameterSpan buildFetParameterDescriptors();

// Normalised values, in list order, to settings. Reads by position; the
// adapter has checked the count. Audio thread: no allocation once the list
// exists.
Settings convertFetParameters (const float* values, std::size_t count, bool bypass);

using FetAdapter = CoreAdapter<Engine, Settings>;

// A new, unprepared adapter (FetModule.cpp).
std::unique_ptr<ModuleEngine> createFetAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::fet
