#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CDeEsser/DeEsserSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::deesser
{

// The 15 parameters of "c-de-esser", built once.
ParameterSpan buildDeEsserParameterDescriptors();

// A counted normalised list to settings. Audio thread: reads the built list,
// allocates nothing.
Settings convertDeEsserParameters (const float* values, std::size_t count, bool bypass);

// The adapter, unprepared, with the low-latency flag off (DeEsserModule.cpp).
std::unique_ptr<ModuleEngine> createDeEsserAdapter (std::size_t expectedCount, const juce::XmlElement*);

} // namespace orvik::deesser
