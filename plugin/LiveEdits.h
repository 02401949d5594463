#pragma once

#include <memory>

#include <juce_core/juce_core.h>

#include "engine/graph/Graph.h"

namespace orvik
{

class Rack;

// A document with everything an edit can change in place removed; equal
// results mean an edit can be applied live.
std::unique_ptr<juce::XmlElement> structureOf (const juce::XmlElement& document);

// A copy of a rack's graph taken under the rack's mutex, so that a
// concurrent edit never tears it.
graph::Graph copyRackGraph (const Rack& rack);

} // namespace orvik
