#pragma once

#include <juce_core/juce_core.h>

#include "engine/graph/Graph.h"

namespace orvik::graph
{

// Writes the rack gains, mix and pan onto a document root (only where they
// differ from their defaults) and, when the graph has buses or sends, its
// "Graph" element right before the root's "Modules". Old graph content of
// the root is removed first.
void write (const Graph& graph, juce::XmlElement& root);

} // namespace orvik::graph
