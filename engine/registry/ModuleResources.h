#pragma once

#include <memory>
#include <string_view>

#include <juce_core/juce_core.h>

namespace orvik::registry
{

// The preserved "Module" element a new module of this type starts with, or
// null when the type keeps nothing beyond its values: its row's default.
std::unique_ptr<juce::XmlElement> makeDefaultModuleElement (std::string_view typeId);

// Checks a convolution resource given as a JSON object and appends it to a
// "c-shadel" module element as its "ShadelIR" child. Other types accept only
// a void resource. On failure the element is unchanged. Message side.
juce::Result makeShadelResource (juce::XmlElement& moduleElement, const juce::var& resource);

// The JSON form of a module's convolution resource, or a void var.
juce::var describeShadelResource (const juce::XmlElement& moduleElement);

} // namespace orvik::registry
