#pragma once

#include <juce_core/juce_core.h>

namespace orvik
{

class PluginProcessor;

// The reply shapes several host requests share. Replies are fresh JSON
// objects whose keys keep the order they were first set in. Message side;
// each builder takes the processor's mutex, which the dispatcher already
// holds around the whole request.

// Makes reply a new, empty JSON object.
void newReplyObject (juce::var& reply);
// A new, empty JSON object.
juce::var newReplyObject();
// A value the JSON writer gives out as an object: an object that is no array.
bool isJsonObject (const juce::var& value);
// Whether the host's bypass parameter is on.
bool isHostBypassed (const PluginProcessor& processor);
// Sets one property of a reply object, replacing one of that name in its
// place. Does nothing to a value that is not an object.
void setReplyProperty (juce::var& reply, const juce::Identifier& name, const juce::var& value);

// The refusal: "ok" false, the sentence, and what the page needs to
// resynchronise ("ready", "latencySamples", "stateRevision"). The
// processor's status message stays as it was.
juce::var buildErrorReply (PluginProcessor& processor, const juce::String& message);

// The page's main view of the processor: its document (with
// includeDocument), the processor values, the rack as an authoring request
// and, before the page has stored a document of its own, the preset chain.
juce::var buildStateReply (PluginProcessor& processor, bool includeDocument);

// The external-key switch and the sidechain: "available", "on",
// "channels", "level". With resetLevel the sidechain level is taken (the
// next reading starts from 0), else only read.
juce::var describeExternalKey (PluginProcessor& processor, bool resetLevel);

// The UiState object of the document as the rack writes it (its bypass
// flag set from the host's bypass first) when it parses to an object with a
// "modules" array; void otherwise.
juce::var buildPresetChain (PluginProcessor& processor);

} // namespace orvik
