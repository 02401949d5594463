#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CGlimra/GlimraEngine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::glimra
{

// The 28 parameters of "c-glimra", built once (thread-safe) and kept for the
// life of the process.
ParameterSpan buildGlimraParameterDescriptors();

// Normalised values, in list order, to settings; reads by position (the
// adapter has checked the count) and clamps nothing, so validation sees
// what was asked for. "ducker-mode" is a flag (index 1 is "GENTLE");
// "sync" with "sync-target" gives the two sync flags. Audio thread: no
// allocation once the list exists.
Settings convertGlimraParameters (const float* values, std::size_t count, bool bypass);

using GlimraAdapter = CoreAdapter<Engine, Settings>;

// A new, unprepared adapter (GlimraModule.cpp).
std::unique_ptr<ModuleEngine> createGlimraAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::glimra
