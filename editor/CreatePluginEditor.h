#pragma once

#include "plugin/EditorFactory.h"

namespace orvik
{

// The editor factory of every deliverable: a new `orvik::PluginEditor` on
// the processor, owned by the framework.
juce::AudioProcessorEditor* createPluginEditor (PluginProcessor& processor);

} // namespace orvik
