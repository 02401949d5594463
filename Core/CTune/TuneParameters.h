#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CTune/TuneSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::tune
{

// The ten parameters of "c-tune" (parameter schema 2), built once on first
// use.
ParameterSpan buildTuneParameterDescriptors();

// Audio thread (after the list exists): normalised values in list order to
// settings; "key-link" is the parameter links' switch and not read. Does
// not clamp; the engine refuses what lies out of range.
RackSettings convertTuneParameters (const float* values, std::size_t count, bool bypass);

// "c-tune" behind the core adapter, in its default, unprepared state
// (TuneModule.cpp).
std::unique_ptr<ModuleEngine> createTuneAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::tune
