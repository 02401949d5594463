#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CAir/AirParameters.h"
#include "engine/ModuleEngine.h"

namespace orvik::air
{

// "c-air" behind the core adapter ("C-Sirrel"), in its default, unprepared
// state. This adapter range-checks the settings itself before the engine
// sees them.
std::unique_ptr<ModuleEngine> createAirAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::air
