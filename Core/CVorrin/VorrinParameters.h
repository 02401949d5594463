#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CVorrin/VorrinSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::vorrin
{

// The grain effect's parameter list, built once on first use.
ParameterSpan buildVorrinParameterDescriptors();

// Audio thread (after the list exists): normalised values in list order to
// settings. Does not clamp; the engine refuses what lies out of range.
Settings convertVorrinParameters (const float* values, std::size_t count, bool bypass);

// "c-vorrin" behind the core adapter, in its default, unprepared state
// (VorrinModule.cpp).
std::unique_ptr<ModuleEngine> createVorrinAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::vorrin
