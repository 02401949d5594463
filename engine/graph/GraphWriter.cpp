/*
 * Stores a graph in the root element of an XML document in place of any graph already there. Old
 * content is cleared first, then rack values that differ from their defaults become attributes,
 * and buses and sends go into one new Graph element. Both keep their order, which matters for
 * buses because the first one must be "main".
 */
#include "engine/graph/GraphWriter.h"

#include "engine/util/XmlTag.h"

namespace orvik::graph
{
namespace
{

// A port value outside 1 to 5 is written with the word for mainInput.
juce::String portWord (Port port)
{
    const auto value = static_cast<int> (port);
    return value >= 1 && value <= 5 ? toWord (port) : toWord (Port::mainInput);
}

} // namespace

void write (const Graph& graph, juce::XmlElement& root)
{
    for (auto* child = root.getFirstChildElement(); child != nullptr;)
    {
        // Fetched before the removal, because removeChildElement with true also deletes the child.
        auto* next = child->getNextElement();
        if (hasTag (*child, "Graph"))
            root.removeChildElement (child, true);
        child = next;
    }
    // Defaults are not written below, so without this an old outputMix of 0.5 would outlive a
    // change back to 1.
    for (const auto* name : { "inputGainDb", "outputGainDb", "outputMix", "outputPan" })
        removeEveryAttribute (root, name);

    if (graph.outputMix != 1.0f)
        root.setAttribute ("outputMix", (double) graph.outputMix);
    if (graph.outputPan != 0.0f)
        root.setAttribute ("outputPan", (double) graph.outputPan);
    if (graph.inputGainDb != 0.0f)
        root.setAttribute ("inputGainDb", (double) graph.inputGainDb);
    if (graph.outputGainDb != 0.0f)
        root.setAttribute ("outputGainDb", (double) graph.outputGainDb);

    if (graph.buses.empty() && graph.sends.empty())
        return;

    auto element = std::make_unique<juce::XmlElement> ("Graph");
    for (const auto& bus : graph.buses)
    {
        auto* b = element->createNewChildElement ("Bus");
        b->setAttribute ("id", bus.id);
        b->setAttribute ("gainDb", (double) bus.gainDb);
        b->setAttribute ("balance", (double) bus.balance);
        b->setAttribute ("mute", bus.mute ? 1 : 0);
        b->setAttribute ("solo", bus.solo ? 1 : 0);
        b->setAttribute ("bypass", bus.bypass ? 1 : 0);
        // The reader takes the mere presence of this element as ducking being on, so the settings
        // of a detector that is off are not kept.
        if (bus.duckingEnabled)
        {
            auto* d = b->createNewChildElement ("Ducking");
            d->setAttribute ("source", toWord (bus.source));
            if (bus.sourceId.isNotEmpty())
                d->setAttribute ("sourceId", bus.sourceId);
            d->setAttribute ("port", portWord (bus.port));
            // All four settings are written whatever their values, since the reader refuses a
            // Ducking element that lacks one.
            d->setAttribute ("depthDb", (double) bus.depthDb);
            d->setAttribute ("thresholdDb", (double) bus.thresholdDb);
            d->setAttribute ("attackMs", (double) bus.attackMs);
            d->setAttribute ("releaseMs", (double) bus.releaseMs);
        }
    }
    for (const auto& route : graph.sends)
    {
        auto* r = element->createNewChildElement ("Route");
        r->setAttribute ("id", route.id);
        r->setAttribute ("source", toWord (route.source));
        if (route.sourceId.isNotEmpty())
            r->setAttribute ("sourceId", route.sourceId);
        r->setAttribute ("port", portWord (route.port));
        r->setAttribute ("destination", route.destination);
        r->setAttribute ("gainDb", (double) route.gainDb);
        r->setAttribute ("balance", (double) route.balance);
        r->setAttribute ("enabled", route.enabled ? 1 : 0);
        r->setAttribute ("muted", route.muted ? 1 : 0);
    }

    // Without a Modules element position stays -1, and insertChildElement then appends at the end.
    int position = -1, index = 0;
    for (auto* child : root.getChildIterator())
    {
        if (hasTag (*child, "Modules"))
        {
            position = index;
            break;
        }
        ++index;
    }
    // The root takes ownership of the element here.
    root.insertChildElement (element.release(), position);
}

} // namespace orvik::graph
