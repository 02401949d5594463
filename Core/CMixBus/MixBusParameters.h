#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CConsole/ConsoleEngine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::cmixbus
{

// The nine parameters of "c-mixbus", built once (thread-safe) and kept for
// the life of the process.
ParameterSpan buildMixBusParameterDescriptors();

// Normalised values, in list order, to the console settings (position 0,
// no mic variant, matched sides). Reads by position; the adapter has
// checked the count. Nothing is clamped, so the engine can refuse what lies
// out of range. Audio thread: no allocation once the list exists.
console::Settings convertMixBusParameters (const float* values, std::size_t count, bool bypass);

// The console engine of the mix-bus kind, as the adapter default-constructs
// it.
class Engine : public console::Engine
{
public:
    Engine() : console::Engine (console::mixBusKind) {}
};

using MixBusAdapter = CoreAdapter<Engine, console::Settings>;

// A new, unprepared adapter named "C-Summet" (MixBusModule.cpp).
std::unique_ptr<ModuleEngine> createMixBusAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::cmixbus
