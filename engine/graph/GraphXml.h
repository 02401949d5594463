#pragma once

#include <juce_core/juce_core.h>

#include "engine/graph/Graph.h"

namespace orvik::graph
{

// Resets graph to the defaults, then reads the rack gains, mix and pan from
// the root element of a rack document and the buses and sends from its
// "Graph" child. On failure graph may hold a partial result; callers
// discard it. Only parses: validate() decides whether the graph is usable.
juce::Result read (const juce::XmlElement& root, Graph& graph);

// Absent attribute: out = 0, true. Present: true only when its text is one
// number by the grammar of strtod (whatever the process locale), with
// nothing after it, finite and within min..max; out then takes it as a
// float. Otherwise false and out unchanged.
bool readNumberAttribute (const juce::XmlElement& element, juce::StringRef name, float& out, double min, double max);

// Absent: out = false, true. "1" and "0" give true and false; any other
// text returns false and leaves out unchanged.
bool readBoolAttribute (const juce::XmlElement& element, juce::StringRef name, bool& out);

} // namespace orvik::graph
