#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/C4000E/E4000Engine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::e4000
{

// The 31 parameters of "c-4000e", built once (thread-safe) and kept for the
// life of the process.
ParameterSpan buildE4000ParameterDescriptors();

// Normalised values, in list order, to settings. Reads by position and
// clamps nothing; the engine refuses what lies out of range. Audio thread:
// no allocation once the list exists.
Settings convertE4000Parameters (const float* values, std::size_t count, bool bypass);

using E4000Adapter = CoreAdapter<Engine, Settings>;

// A new, unprepared adapter (E4000Module.cpp).
std::unique_ptr<ModuleEngine> createE4000Adapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::e4000
