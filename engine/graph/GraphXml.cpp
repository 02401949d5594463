/*
 * Reads a graph from the root element of an XML document: rack values from its attributes, then
 * the Bus and Route entries of a single Graph element in document order. Numbers and flags pass
 * through two shared readers that take a missing attribute as 0 or false and refuse a malformed
 * one. Only single values are checked here; whether ids are unique, exist or form loops is for
 * validate to decide. Reading stops at the first failure, with the graph holding what was read
 * until then.
 */
#include "engine/graph/GraphXml.h"

#include <cmath>

#include "engine/util/NumberText.h"
#include "engine/util/XmlTag.h"

namespace orvik::graph
{
namespace
{

// Null tells a missing attribute from an empty one. The pointer leads into the element, so it must
// not be used after the element changes.
const juce::String* findAttribute (const juce::XmlElement& element, juce::StringRef name)
{
    for (int i = 0; i < element.getNumAttributes(); ++i)
        if (element.getAttributeName (i) == name)
            return &element.getAttributeValue (i);
    return nullptr;
}

// Words have no default here, unlike numbers and flags: a missing attribute goes to fromWord as an
// empty string, and its answer decides.
bool readWordAttribute (const juce::XmlElement& element, juce::StringRef name, Source& out)
{
    return fromWord (element.getStringAttribute (name), out);
}

bool readWordAttribute (const juce::XmlElement& element, juce::StringRef name, Port& out)
{
    return fromWord (element.getStringAttribute (name), out);
}

bool readDucking (const juce::XmlElement& ducking, Bus& bus)
{
    bus.duckingEnabled = true;
    bus.sourceId = ducking.getStringAttribute ("sourceId");

    // The detector has no defaults in a document: all four settings must be written.
    for (auto* name : { "depthDb", "thresholdDb", "attackMs", "releaseMs" })
        if (! ducking.hasAttribute (name))
            return false;

    // Without the presence test above, a missing attackMs would pass as 0, because
    // readNumberAttribute does not hold an absent value against the range.
    return readWordAttribute (ducking, "source", bus.source)
        && readWordAttribute (ducking, "port", bus.port)
        && readNumberAttribute (ducking, "depthDb", bus.depthDb, 0.0, 24.0)
        && readNumberAttribute (ducking, "thresholdDb", bus.thresholdDb, -60.0, 0.0)
        && readNumberAttribute (ducking, "attackMs", bus.attackMs, 0.1, 100.0)
        && readNumberAttribute (ducking, "releaseMs", bus.releaseMs, 10.0, 2000.0);
}

juce::Result readBus (const juce::XmlElement& element, Graph& graph)
{
    // Filled locally and appended only when all of it is valid, so a refused entry leaves no
    // half-read bus in the graph.
    Bus bus;
    bus.id = element.getStringAttribute ("id");
    if (! (readNumberAttribute (element, "gainDb", bus.gainDb, -60.0, 6.0)
           && readNumberAttribute (element, "balance", bus.balance, -1.0, 1.0)
           && readBoolAttribute (element, "mute", bus.mute)
           && readBoolAttribute (element, "solo", bus.solo)
           && readBoolAttribute (element, "bypass", bus.bypass)))
        return juce::Result::fail ("Invalid bus attributes.");

    bool seenDucking = false;
    for (auto* child : element.getChildIterator())
    {
        // One Ducking element is the only child a bus may have.
        if (! hasTag (*child, "Ducking") || seenDucking)
            return juce::Result::fail ("Unknown or duplicate bus entry.");
        seenDucking = true;
        if (! readDucking (*child, bus))
            return juce::Result::fail ("Invalid ducking attributes.");
    }

    graph.buses.push_back (std::move (bus));
    return juce::Result::ok();
}

juce::Result readRoute (const juce::XmlElement& element, Graph& graph)
{
    Route send;
    send.id = element.getStringAttribute ("id");
    send.sourceId = element.getStringAttribute ("sourceId");
    send.destination = element.getStringAttribute ("destination");

    bool enabled = true;
    if (! (readWordAttribute (element, "source", send.source)
           && readWordAttribute (element, "port", send.port)
           && readNumberAttribute (element, "gainDb", send.gainDb, -60.0, 6.0)
           && readNumberAttribute (element, "balance", send.balance, -1.0, 1.0)
           && readBoolAttribute (element, "enabled", enabled)
           && readBoolAttribute (element, "muted", send.muted)))
        return juce::Result::fail ("Invalid send attributes.");

    // readBoolAttribute sets a missing flag to false, overwriting the initial true, so the default
    // for an absent attribute is put back here.
    send.enabled = element.hasAttribute ("enabled") ? enabled : true;
    graph.sends.push_back (std::move (send));
    return juce::Result::ok();
}

} // namespace

// An absent attribute gives 0 and success whatever min and max are, so a caller with another
// default must test for it first. On failure out keeps its old value.
bool readNumberAttribute (const juce::XmlElement& element, juce::StringRef name, float& out, double min, double max)
{
    const auto* text = findAttribute (element, name);
    if (text == nullptr)
    {
        out = 0.0f;
        return true;
    }

    double number = 0.0;
    // The byte count leaves out the terminating zero, so exactly the text is parsed. The range is
    // tested on the double, before it is narrowed to float.
    if (! parseWholeNumber ({ text->toRawUTF8(), text->getNumBytesAsUTF8() }, number) || ! std::isfinite (number)
        || number < min || number > max)
        return false;

    out = static_cast<float> (number);
    return true;
}

bool readBoolAttribute (const juce::XmlElement& element, juce::StringRef name, bool& out)
{
    const auto* text = findAttribute (element, name);
    if (text == nullptr)
    {
        out = false;
        return true;
    }
    // Only these two exact texts count; "true" or " 1" fails and leaves out unchanged.
    if (*text == "1" || *text == "0")
    {
        out = *text == "1";
        return true;
    }
    return false;
}

juce::Result read (const juce::XmlElement& root, Graph& graph)
{
    // Entries are appended further down, so buses and sends from an earlier read have to go first.
    graph = Graph {};

    if (! (readNumberAttribute (root, "inputGainDb", graph.inputGainDb, -24.0, 24.0)
           && readNumberAttribute (root, "outputGainDb", graph.outputGainDb, -24.0, 24.0)))
        return juce::Result::fail ("Invalid input or output gain.");

    // An absent mix means fully processed, not the 0 an absent number reads as.
    if ((root.hasAttribute ("outputMix") && ! readNumberAttribute (root, "outputMix", graph.outputMix, 0.0, 1.0))
        || ! readNumberAttribute (root, "outputPan", graph.outputPan, -1.0, 1.0))
        return juce::Result::fail ("Invalid rack output mix or pan.");

    const juce::XmlElement* container = nullptr;
    for (auto* child : root.getChildIterator())
    {
        if (! hasTag (*child, "Graph"))
            continue;
        // The scan goes on after the first Graph so that a second one is found wherever it stands;
        // other elements are passed over.
        if (container != nullptr)
            return juce::Result::fail ("Duplicate Graph container.");
        container = child;
    }
    // A document without a Graph element is valid and gives rack values with no buses or sends.
    if (container == nullptr)
        return juce::Result::ok();

    for (auto* child : container->getChildIterator())
    {
        // Starts out as a failure, so a child that is neither Bus nor Route is refused. Routes may
        // stand before the buses they name, since ids are not looked up here.
        juce::Result entry = juce::Result::fail ("Unknown Graph entry.");
        if (hasTag (*child, "Bus"))
            entry = readBus (*child, graph);
        else if (hasTag (*child, "Route"))
            entry = readRoute (*child, graph);
        if (entry.failed())
            return entry;
    }
    return juce::Result::ok();
}

} // namespace orvik::graph
