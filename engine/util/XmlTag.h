#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

// Element names of rack documents match without regard to case. Same test
// as juce::XmlElement::hasTagName, minus its debug assertion, which would
// stop a debug build on every document written with other capitals.
inline bool hasTag (const juce::XmlElement& element, juce::StringRef name)
{
    return element.getTagName().equalsIgnoreCase (name);
}

} // namespace orvik
