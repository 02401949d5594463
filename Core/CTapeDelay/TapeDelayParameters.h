#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Shared/TapeEcho/TapeEchoSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::tapeecho
{

// "c-tape-delay"'s parameter list (20 parameters), built once on first use.
ParameterSpan buildTapeDelayParameterDescriptors();

// Audio thread (after the list exists): normalised values in list order to
// the unit's settings. Does not clamp; the unit refuses what lies out of
// range, a tape age off its table included.
Settings convertTapeDelayParameters (const float* values, std::size_t count, bool bypass);

// "c-tape-delay" behind the core adapter, its unit unprepared
// (TapeDelayModule.cpp).
std::unique_ptr<ModuleEngine> createTapeDelayAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::tapeecho
