#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/C1073/DunmoreEngine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::dunmore
{

// The fourteen parameters of "c-1073", built once (thread-safe) and kept
// for the life of the process.
ParameterSpan buildDunmoreParameterDescriptors();

// Normalised values, in list order, to settings. Reads by position; the
// adapter has checked the count. Nothing is clamped, so the engine can
// refuse what lies out of range. Audio thread: no allocation once the list
// exists.
Settings convertDunmoreParameters (const float* values, std::size_t count, bool bypass);

using DunmoreAdapter = CoreAdapter<Engine, Settings>;

// A new, unprepared adapter named "C-Dunmore" (DunmoreModule.cpp).
std::unique_ptr<ModuleEngine> createDunmoreAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::dunmore
