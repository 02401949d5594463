#pragma once

#include <memory>

#include <juce_core/juce_core.h>

namespace orvik
{

// The editor front end's description of a whole rack (schema
// "corvane.orvik.native-export-request/1") turned into a rack document.
// Every field is checked with its own message, in a fixed order; the
// document is only given out once a rack has read it, and in that rack's
// written form. On failure out is left as it was. Reads the catalogue and
// nothing else shared; a module without a UUID gets a fresh random one.
juce::Result parseAuthoringRequest (const juce::var& request, std::unique_ptr<juce::XmlElement>& out);

// A new element with that tag, owned by the caller.
std::unique_ptr<juce::XmlElement> newXmlElement (const juce::String& tagName);

// True for a JSON integer (32 or 64 bits) or double; false for booleans,
// which the framework's var would otherwise convert.
bool isNumber (const juce::var& value);

} // namespace orvik
