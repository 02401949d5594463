#pragma once

#include <vector>

#include <juce_core/juce_core.h>

namespace orvik
{

// The parameter values one QVX Rack module gives a module of ours: one per
// descriptor of the type, in descriptor order (the default where no table
// row wrote one). ignoredIds lists what the table wrote to ids the type does
// not have, so a mistyped table row shows up against the type's list.
struct QvxParameterValues
{
    std::vector<float> values;
    juce::StringArray ignoredIds;
};

// Reads the members of moduleObject (named by key + "_" + member) through
// the fixed table of typeId. Message thread; never throws, whatever the
// object holds.
QvxParameterValues mapQvxParameterValues (const juce::String& typeId, const juce::String& key, const juce::var& moduleObject);

// Writes the "Parameters" child of moduleElement: one "Parameter" (id,
// value) per parameter of the type. For "c-shadel" it also sets the timing
// attributes of the element's "ShadelIR" child, when there is one.
void mapQvxParameters (const juce::String& typeId, const juce::String& key, const juce::var& moduleObject,
                       juce::XmlElement& moduleElement);

} // namespace orvik
