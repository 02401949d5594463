#pragma once

#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "Core/CConsole/ConsoleEngine.h"
#include "engine/CoreAdapter.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::cchannel
{

// The twelve parameters of "c-channel", built once (thread-safe) and kept
// for the life of the process.
ParameterSpan buildChannelParameterDescriptors();

// Normalised values, in list order, to the console settings. Reads by
// position; the adapter has checked the count. Nothing is clamped, so the
// engine can refuse what lies out of range. Audio thread: no allocation
// once the list exists.
console::Settings convertChannelParameters (const float* values, std::size_t count, bool bypass);

// The console engine of the channel kind, as the adapter default-constructs
// it.
class Engine : public console::Engine
{
public:
    Engine() : console::Engine (console::channelKind) {}
};

using ChannelAdapter = CoreAdapter<Engine, console::Settings>;

// A new, unprepared adapter named "C-Stripa" (ChannelModule.cpp).
std::unique_ptr<ModuleEngine> createChannelAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::cchannel
