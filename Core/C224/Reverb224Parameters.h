#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/C224/Reverb224Engine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::reverb224
{

// The fifteen parameters of "c-224", built once (thread-safe) and kept for
// the life of the process.
ParameterSpan buildReverb224ParameterDescriptors();

// Normalised values, in list order, to settings; reads by position (the
// adapter has checked the count). Nothing is clamped, except that a Decay or
// Bass time between the controls' 0.3 s and the engine's 0.6 s is raised to
// 0.6 s: a value the controls reach should play rather than stop the module.
// Times below 0.3 s, which only values outside 0..1 give, stay as they are
// for the engine to refuse. "sync-target" is read as a flag: index 1 is
// "Decay", anything else "Predelay". Audio thread: no allocation once the
// list exists.
Settings convertReverb224Parameters (const float* values, std::size_t count, bool bypass);

using Reverb224Adapter = CoreAdapter<Engine, Settings>;

// A new, unprepared adapter (Reverb224Module.cpp).
std::unique_ptr<ModuleEngine> createReverb224Adapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::reverb224
