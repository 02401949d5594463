#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CHeat/HeatEngine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::heat
{

// The ten parameters of "c-heat", built once (thread-safe) and kept for the
// life of the process.
ParameterSpan buildHeatParameterDescriptors();

// Normalised values, in list order, to settings. Reads by position; the
// adapter has checked the count. Nothing is clamped, so the engine can
// refuse what lies out of range. Audio thread: no allocation once the list
// exists.
Settings convertHeatParameters (const float* values, std::size_t count, bool bypass);

using HeatAdapter = CoreAdapter<Engine, Settings>;

// A new, unprepared adapter named "C-Cindra" (HeatModule.cpp).
std::unique_ptr<ModuleEngine> createHeatAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::heat
