#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Shared/TapeEcho/TapeEchoSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::tapeecho
{

// "c-201"'s parameter list (16 parameters), built once on first use.
ParameterSpan buildEcho201ParameterDescriptors();

// Audio thread (after the list exists): normalised values in list order to
// the unit's settings, with the wear, pans, mix and input send this echo
// does not offer fixed. Does not clamp; the unit refuses what lies out of
// range.
Settings convertEcho201Parameters (const float* values, std::size_t count, bool bypass);

// "c-201" behind the core adapter, its unit unprepared (Echo201Module.cpp).
std::unique_ptr<ModuleEngine> createEcho201Adapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::tapeecho
