#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CEqp1a/Eqp1aEngine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::eqp1a
{

// The twelve parameters of "c-eqp-1a", built once (thread-safe) and kept
// for the life of the process.
ParameterSpan buildEqp1aParameterDescriptors();

// Normalised values, in list order, to settings. Reads by position; the
// adapter has checked the count. Nothing is clamped, so the engine can
// refuse what lies out of range. Audio thread: no allocation once the list
// exists.
Settings convertEqp1aParameters (const float* values, std::size_t count, bool bypass);

using Eqp1aAdapter = CoreAdapter<Engine, Settings>;

// A new, unprepared adapter named "C-Welkin" (Eqp1aModule.cpp).
std::unique_ptr<ModuleEngine> createEqp1aAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::eqp1a
