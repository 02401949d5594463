/*
 * Builds one object describing the whole rack, in a form the page can send back. The request
 * builder holds the processor's mutex, brings host automation in, then copies the modules and the
 * graph and writes from those copies. The graph decides the shape: a serial default leaves out the
 * gains, buses and routes and also each module's bus. The module writer is shared with callers
 * outside this path and takes no lock, so it works only from the record it is given.
 */
#include "host/AuthoringRequestWriter.h"

#include "engine/graph/Graph.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleResources.h"
#include "engine/registry/ParameterRegistry.h"
#include "host/HostReplies.h"
#include "plugin/LiveEdits.h"
#include "plugin/Macros.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

// An empty word is a value outside the enumeration's list: the reader's
// fallback words.
juce::String sourceWord (graph::Source source)
{
    const auto word = graph::toWord (source);
    return word.isNotEmpty() ? word : juce::String ("external");
}

juce::String portWord (graph::Port port)
{
    const auto word = graph::toWord (port);
    return word.isNotEmpty() ? word : juce::String ("main-input");
}

// The tap of a ducking detector or a send: "source", "sourceId" (only when
// set) and "port".
void setTap (juce::var& object, graph::Source source, const juce::String& sourceId, graph::Port port)
{
    setReplyProperty (object, "source", sourceWord (source));
    if (sourceId.isNotEmpty())
        setReplyProperty (object, "sourceId", sourceId);
    setReplyProperty (object, "port", portWord (port));
}

// Ducking settings are written only while ducking is enabled, so a request without "ducking"
// stands for a bus with it off and the stored depth, threshold and times do not travel.
juce::var describeBus (const graph::Bus& bus)
{
    auto object = newReplyObject();
    setReplyProperty (object, "id", bus.id);
    // Floats are widened to double without rounding: a stored 0.1f goes out as about 0.1000000015,
    // which narrows back to the same float.
    setReplyProperty (object, "gainDb", (double) bus.gainDb);
    setReplyProperty (object, "balance", (double) bus.balance);
    setReplyProperty (object, "mute", bus.mute);
    setReplyProperty (object, "solo", bus.solo);
    setReplyProperty (object, "bypass", bus.bypass);
    if (bus.duckingEnabled)
    {
        auto ducking = newReplyObject();
        setTap (ducking, bus.source, bus.sourceId, bus.port);
        setReplyProperty (ducking, "depthDb", (double) bus.depthDb);
        setReplyProperty (ducking, "thresholdDb", (double) bus.thresholdDb);
        setReplyProperty (ducking, "attackMs", (double) bus.attackMs);
        setReplyProperty (ducking, "releaseMs", (double) bus.releaseMs);
        setReplyProperty (object, "ducking", ducking);
    }
    return object;
}

// A disabled or muted send is still written, with both flags, so its settings survive the round
// trip.
juce::var describeRoute (const graph::Route& route)
{
    auto object = newReplyObject();
    setReplyProperty (object, "id", route.id);
    setTap (object, route.source, route.sourceId, route.port);
    setReplyProperty (object, "destination", route.destination);
    setReplyProperty (object, "gainDb", (double) route.gainDb);
    setReplyProperty (object, "balance", (double) route.balance);
    setReplyProperty (object, "enabled", route.enabled);
    setReplyProperty (object, "muted", route.muted);
    return object;
}

// The graph is left out when it is the serial default. Buses that no
// module or send uses then go unwritten as well: the page keeps its own
// bus list in its UiState.
bool graphIsWritten (const graph::Graph& graph, const std::vector<ModuleRecord>& modules)
{
    std::vector<graph::ModuleRef> refs;
    refs.reserve (modules.size());
    for (const auto& module : modules)
        refs.push_back ({ module.uuid, module.bus, module.externalKey });
    return ! graph::isTrivial (graph, refs);
}

// The value must hold an object, because the pointer taken from it is used untested; the caller
// checks this first.
juce::var keptUiState (const juce::var& uiState)
{
    auto kept = newReplyObject();
    const auto* object = uiState.getDynamicObject();
    // Walking the fixed list, not the source object, drops every other property and sets the
    // output order. Values are cloned so that nested objects are not shared with the parsed state.
    for (const char* name : authoringUiStateMembers)
        if (object->hasProperty (name))
            setReplyProperty (kept, name, object->getProperty (name).clone());
    return kept;
}

} // namespace

juce::var describeModuleResource (const ModuleRecord& record, bool includeBus)
{
    const auto type = registry::toView (record.typeId);
    const auto* entry = registry::findCatalogueEntry (type);
    jassert (entry != nullptr);

    auto module = newReplyObject();
    setReplyProperty (module, "uuid", record.uuid);
    setReplyProperty (module, "typeId", record.typeId);
    setReplyProperty (module, "bypass", record.bypass);
    if (includeBus)
        setReplyProperty (module, "bus", record.bus);
    if (record.externalKey)
        setReplyProperty (module, "key", "external");
    // In a build without assertions a type missing from the catalogue gets schema 0 here instead
    // of a null dereference.
    setReplyProperty (module, "parameterSchema", entry != nullptr ? entry->parameterSchema : 0);
    setReplyProperty (module, "quality", "1x");

    auto parameters = newReplyObject();
    const auto descriptors = registry::getParameterDescriptors (type);
    // Values match descriptors by position, and the loop stops at the shorter list: five
    // descriptors with three values write the first three parameters.
    for (std::size_t i = 0; i < descriptors.size() && i < record.values.size(); ++i)
        setReplyProperty (parameters, juce::Identifier (descriptors[i].id), (double) record.values[i]);
    setReplyProperty (module, "parameters", parameters);

    if (record.preserved != nullptr)
    {
        // The registry knows the type by the element's own attribute, which
        // the record's type id overrules.
        const juce::XmlElement* element = record.preserved.get();
        std::unique_ptr<juce::XmlElement> named;
        if (element->getStringAttribute ("typeId") != record.typeId)
        {
            // The correction is made on a copy because the preserved element belongs to the
            // record. The copy is owned outside this block, so the pointer stays valid for the
            // call below.
            named = std::make_unique<juce::XmlElement> (*element);
            named->setAttribute ("typeId", record.typeId);
            element = named.get();
        }
        // A void description means there is no resource to report, and the property is then left
        // out, not written as null.
        if (const auto resource = registry::describeShadelResource (*element); ! resource.isVoid())
            setReplyProperty (module, "resource", resource);
    }
    return module;
}

juce::var PluginProcessor::buildAuthoringRequest()
{
    const std::lock_guard lock (mutex);
    // This must come before the copies below, or the request would carry values from before the
    // latest host automation. The lock keeps the modules and the graph from the same state.
    syncHostAutomation();

    auto& rack = racks.documentRack();
    const auto modules = rack.getModules();
    const auto graph = copyRackGraph (rack);

    auto request = newReplyObject();
    setReplyProperty (request, "schema", "corvane.orvik.native-export-request/1");
    setReplyProperty (request, "engine", "Orvik");
    setReplyProperty (request, "quality", juce::String (requestedQuality) + "x");
    for (const char* flag : { "fixedLatency", "lowLatency" })
        if (rack.getStateBoolAttribute (flag))
            setReplyProperty (request, flag, true);

    // A document's word that the reader would refuse reads as absent, so
    // that the page can always send the request back.
    juce::String channelMode = rack.getStateStringAttribute ("channelMode", "STEREO");
    // Once prepared, the actual channel count wins over the document: one main channel gives MONO,
    // any other count STEREO. Before that the document's word counts, and anything but MONO, say
    // "QUAD", becomes STEREO.
    if (prepared.load (std::memory_order_acquire))
        channelMode = mainChannels == 1 ? "MONO" : "STEREO";
    else if (channelMode != "MONO")
        channelMode = "STEREO";
    setReplyProperty (request, "channelMode", channelMode);
    setReplyProperty (request, "bypass", bypassValue() >= 0.5f);

    // One decision covers the graph properties here and each module's "bus" below, so a module
    // never names a bus in a request that lists none.
    const bool writeGraph = graphIsWritten (graph, modules);
    if (writeGraph)
    {
        setReplyProperty (request, "inputGainDb", (double) graph.inputGainDb);
        setReplyProperty (request, "outputGainDb", (double) graph.outputGainDb);
        // Exact comparison is enough, since this only leaves out the neutral values, a mix of 1
        // and a pan of 0; a mix of 0.999 is written.
        if (graph.outputMix != 1.0f)
            setReplyProperty (request, "outputMix", (double) graph.outputMix);
        if (graph.outputPan != 0.0f)
            setReplyProperty (request, "outputPan", (double) graph.outputPan);
        juce::Array<juce::var> buses, routes;
        for (const auto& bus : graph.buses)
            buses.add (describeBus (bus));
        for (const auto& route : graph.sends)
            routes.add (describeRoute (route));
        setReplyProperty (request, "buses", buses);
        setReplyProperty (request, "routes", routes);
    }

    juce::Array<juce::var> described;
    described.ensureStorageAllocated ((int) modules.size());
    for (const auto& module : modules)
    {
        // A single module whose type is not integrated voids the whole request, because a list
        // without it would describe a different rack. Callers must therefore expect a result with
        // no properties.
        if (! registry::isIntegrated (module.typeId))
            return {};
        described.add (describeModuleResource (module, writeGraph));
    }
    setReplyProperty (request, "modules", described);

    if (const auto& scope = automationSide.getLinkScope(); scope.isNotEmpty())
        setReplyProperty (request, "linkScope", scope);

    // Empty text, or text that does not parse to an object, leaves "uiState" out and the rest of
    // the request intact.
    if (const auto uiStateText = rack.getUiState(); uiStateText.isNotEmpty())
        if (const auto uiState = readUiStateJson (uiStateText); isJsonObject (uiState))
            setReplyProperty (request, "uiState", keptUiState (uiState));
    return request;
}

} // namespace orvik
