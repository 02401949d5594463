#pragma once

#include <juce_core/juce_core.h>

namespace orvik::tools
{

// The chain the job gives the rack plug-in, in signal order, each module at
// its defaults: a FET compressor, the air band, a limiter.
juce::StringArray demoChain();

// The rack's saved state (its own, or as a VST3 host keeps it) with its
// rack document replaced by the demo chain, in the same form; the rest of
// the state (automation, editor state) stays as the plug-in wrote it.
juce::Result withDemoChain (const juce::MemoryBlock& savedState, juce::MemoryBlock& result);

// The module type ids of the rack document inside a host state, in order;
// empty when the state holds no readable rack document.
juce::StringArray rackModuleTypes (const juce::MemoryBlock& state);

} // namespace orvik::tools
