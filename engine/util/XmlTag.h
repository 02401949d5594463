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

// JUCE's parser keeps every copy of a repeated attribute, readers see the
// first, and removeAttribute drops only that one: a writer that removes an
// attribute with it would uncover a copy no reader ever checked.
inline void removeEveryAttribute (juce::XmlElement& element, const juce::Identifier& name)
{
    while (element.hasAttribute (name.toString()))
        element.removeAttribute (name);
}

} // namespace orvik
