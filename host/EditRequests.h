#pragma once

#include <vector>

#include <juce_core/juce_core.h>

namespace orvik
{

// The merges of "apply": a value the page sends back unchanged from the
// view it edited (equal to its base value, both numbers, compared as 32-bit
// floats) is one the page never touched, so the value the processor holds
// now (set by a link, host automation or a macro since) takes its place.
// A value the page changed, or one without a numeric base, stays as sent.

// One parameter of a linked module: requestParameters and baseParameters
// are the module's parameter maps in the request and in the base;
// documentValues the document module's normalised values, read at index
// (nothing happens for an index that is negative or outside them). True
// when the request's value was replaced.
bool rebaseLinkedParameter (juce::var& requestParameters, const juce::var& baseParameters, const juce::String& parameterId,
                            int index, const std::vector<float>& documentValues);

// One parameter that a slot or macro drives, found by its id in the
// document module's type.
bool rebaseLaneParameter (juce::var& requestParameters, const juce::var& baseParameters, const juce::String& parameterId,
                          const juce::String& typeId, const std::vector<float>& documentValues);

} // namespace orvik
