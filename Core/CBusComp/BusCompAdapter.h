#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CBusComp/BusCompParameters.h"
#include "engine/ModuleEngine.h"

namespace orvik::buscomp
{

// "c-buscomp" behind the generic core adapter ("C-Bindle"), in its default,
// unprepared state.
std::unique_ptr<ModuleEngine> createBusCompAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::buscomp
