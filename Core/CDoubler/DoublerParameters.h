#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CDoubler/DoublerSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::doubler
{

// The doubler's parameter list, built once on first use.
ParameterSpan buildDoublerParameterDescriptors();

// Audio thread (after the list exists): normalised values in list order to
// settings. Does not clamp; the engine refuses what lies out of range.
Settings convertDoublerParameters (const float* values, std::size_t count, bool bypass);

// "c-doubler" behind the core adapter, in its default, unprepared state
// (DoublerModule.cpp).
std::unique_ptr<ModuleEngine> createDoublerAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::doubler
