#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

class PluginProcessor;

// The page's view of host automation: the slot capacity and use, one entry
// per used slot below the capacity (its binding, status, name, value and
// value text), the current rack as an authoring request, and the macros'
// targets found in that rack. Takes the processor's mutex; host
// automation is brought into the document first.
juce::var buildAutomationStatus (PluginProcessor& processor);

// The four macros: name, value, number of bindings and targets each, and
// how many bindings of the installed mapping could not be used. Takes the
// processor's mutex; host automation is brought into the document first.
juce::var buildMacroListing (PluginProcessor& processor);

} // namespace orvik
