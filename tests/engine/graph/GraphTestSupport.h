/*
 * Supplies the graph tests with fixed module UUIDs, a wrapper that turns a Graph body into a whole
 * preset document, and short builders for buses, sends and module references. The builders set
 * only the fields they are given and leave the rest at the defaults of the type.
 */
#pragma once

#include <memory>
#include <string>

#include <juce_core/juce_core.h>

#include "engine/graph/Graph.h"

namespace orvik::graph::testdata
{

// Module UUIDs used across the graph tests.
inline const char* const uuidA = "0f8fad5b-d9cb-469f-a165-70867728950e";
inline const char* const uuidB = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
inline const char* const uuidC = "16fd2706-8baf-433b-82eb-8c7fada847da";
inline const char* const uuidGone = "886313e1-3b8a-5372-9b90-0c9aee199e5d";

// A rack document whose Graph element holds body (single quotes allowed).
inline std::string document (const std::string& graphBody, const std::string& rootAttributes = "")
{
    // rootAttributes land on the root element, where the rack gains, mix and pan are read, and not
    // on Graph.
    return "<OrvikPreset schemaVersion='2' engine='Orvik' " + rootAttributes + "><Graph>" + graphBody
         + "</Graph><Modules/></OrvikPreset>";
}

inline std::unique_ptr<juce::XmlElement> parse (const std::string& text)
{
    // Gives null when the text is not well-formed XML.
    return juce::parseXML (juce::String::fromUTF8 (text.c_str()));
}

inline ModuleRef moduleOn (const char* uuid, const char* bus, bool externalKey = false)
{
    return { uuid, bus, externalKey };
}

inline Bus makeBus (const char* id)
{
    Bus bus;
    bus.id = id;
    return bus;
}

inline Route makeSend (const juce::String& id, Source source, const juce::String& sourceId, Port port,
                       const juce::String& destination)
{
    Route send;
    send.id = id;
    send.source = source;
    send.sourceId = sourceId;
    send.port = port;
    send.destination = destination;
    return send;
}

} // namespace orvik::graph::testdata
