/*
 * Turns a JSON authoring request into a preset document and installs it in the processor.
 * parseAuthoringRequest checks each object against a list of allowed members, copies the checked
 * values into an XML tree through addGraph and addModule, and then passes that tree through a
 * temporary Rack, whose own written state becomes the result. The first problem ends the parse
 * with its message and leaves the output pointer untouched. applyAuthoringRequest does this under
 * the processor's mutex, compares the channel mode with the prepared layout, and only then
 * installs the document.
 */
#include "plugin/AuthoringRequest.h"

#include <cmath>
#include <initializer_list>

#include "engine/rack/Rack.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleResources.h"
#include "engine/registry/ParameterRegistry.h"
#include "plugin/HostState.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

using Names = std::initializer_list<const char*>;

// The members each kind of object may have. hasOnly refuses an object with any other name, so a
// new field has to be listed here before code that reads it can be reached.
const Names requestMembers { "schema",      "engine",       "quality",   "fixedLatency", "lowLatency", "channelMode",
                             "bypass",      "modules",      "uiState",   "inputGainDb",  "outputGainDb", "outputMix",
                             "outputPan",   "buses",        "routes",    "linkScope" };
const Names moduleMembers { "typeId", "uuid", "bypass", "parameterSchema", "quality", "parameters", "resource", "key", "bus" };
const Names busMembers { "id", "gainDb", "balance", "mute", "solo", "bypass", "ducking" };
const Names duckingMembers { "source", "sourceId", "port", "depthDb", "thresholdDb", "attackMs", "releaseMs" };
const Names sendMembers { "id", "source", "sourceId", "port", "destination", "gainDb", "balance", "enabled", "muted" };
const Names graphMembers { "buses", "routes", "inputGainDb", "outputGainDb", "outputMix", "outputPan" };

// An object whose every member is named in `allowed`.
bool hasOnly (const juce::var& value, const Names& allowed)
{
    // Only unknown names are refused here: an empty object passes, and missing members are left to
    // hasTypes or to the caller.
    auto* object = value.isArray() ? nullptr : value.getDynamicObject();
    if (object == nullptr)
        return false;
    for (const auto& member : object->getProperties())
    {
        bool known = false;
        for (const char* name : allowed)
            known = known || member.name.toString() == name;
        if (! known)
            return false;
    }
    return true;
}

// Tests presence, not content: a member set to null counts as present, so an optional field given
// as null goes on to its type check and fails there.
bool has (const juce::var& object, const char* name)
{
    const auto* o = object.getDynamicObject();
    return o != nullptr && o->hasProperty (name);
}

bool isObject (const juce::var& value)
{
    return ! value.isArray() && value.getDynamicObject() != nullptr;
}

bool isStringIn (const juce::var& value, const Names& allowed)
{
    if (! value.isString())
        return false;
    for (const char* text : allowed)
        if (value.toString() == text)
            return true;
    return false;
}

// The named members are strings (optional ones only when present), numbers
// and booleans.
bool hasTypes (const juce::var& object, const Names& strings, const Names& optionalStrings, const Names& numbers, const Names& booleans)
{
    // A missing member reads as a void value, which is none of these types, so for required
    // members absent and mistyped fail alike. Ranges are not tested here.
    for (const char* name : strings)
        if (! object[name].isString())
            return false;
    for (const char* name : optionalStrings)
        if (has (object, name) && ! object[name].isString())
            return false;
    for (const char* name : numbers)
        if (! isNumber (object[name]))
            return false;
    for (const char* name : booleans)
        if (! object[name].isBool())
            return false;
    return true;
}

// Expects an object that has passed hasTypes. Strings are skipped when absent, which serves the
// optional sourceId, but numbers and booleans are written regardless, so a missing one would
// silently become 0.
void copyAttributes (juce::XmlElement& element, const juce::var& object, const Names& strings, const Names& numbers,
                     const Names& booleans)
{
    for (const char* name : strings)
        if (has (object, name))
            element.setAttribute (name, object[name].toString());
    for (const char* name : numbers)
        element.setAttribute (name, (double) object[name]);
    for (const char* name : booleans)
        element.setAttribute (name, (bool) object[name] ? 1 : 0);
}

juce::String oneLineJson (const juce::var& value)
{
    return juce::JSON::toString (value, true, 15);
}

juce::Result fail (const char* message)
{
    return juce::Result::fail (message);
}

// The four level controls become attributes of the root itself; buses and sends go into a Graph
// child, which is created only when the request has one of those lists.
juce::Result addGraph (juce::XmlElement& root, const juce::var& request)
{
    for (const char* name : { "inputGainDb", "outputGainDb", "outputMix", "outputPan" })
        if (has (request, name))
        {
            if (! isNumber (request[name]))
                return fail ("Rack output controls and input gain must be numbers.");
            root.setAttribute (name, (double) request[name]);
        }
    if (! has (request, "buses") && ! has (request, "routes"))
        return juce::Result::ok();

    const auto* buses = request["buses"].getArray();
    const auto* routes = request["routes"].getArray();
    // Once either list is given, buses is required: routes alone fails because the absent buses
    // has no array. An empty bus list is accepted, and so are exactly 16 buses or 128 sends.
    if (buses == nullptr || buses->size() > 16 || (has (request, "routes") && (routes == nullptr || routes->size() > 128)))
        return fail ("Expected at most 16 buses and 128 sends.");
    auto* graph = root.createNewChildElement ("Graph");

    for (const auto& bus : *buses)
    {
        if (! hasOnly (bus, busMembers) || ! hasTypes (bus, { "id" }, {}, { "gainDb", "balance" }, { "mute", "solo", "bypass" }))
            return fail ("Each bus needs id, gainDb, balance, mute, solo and bypass with strict types.");
        auto* element = graph->createNewChildElement ("Bus");
        copyAttributes (*element, bus, { "id" }, { "gainDb", "balance" }, { "mute", "solo", "bypass" });
        if (! has (bus, "ducking"))
            continue;
        const auto& ducking = bus["ducking"];
        if (! hasOnly (ducking, duckingMembers)
            || ! hasTypes (ducking, { "source", "port" }, { "sourceId" }, { "depthDb", "thresholdDb", "attackMs", "releaseMs" }, {}))
            return fail ("Bus ducking needs source, port, depthDb, thresholdDb, attackMs and releaseMs with strict types.");
        copyAttributes (*element->createNewChildElement ("Ducking"), ducking, { "source", "sourceId", "port" },
                        { "depthDb", "thresholdDb", "attackMs", "releaseMs" }, {});
    }

    // Null here means the request has no routes; a routes member that is not an array was refused
    // above.
    if (routes != nullptr)
        for (const auto& send : *routes)
        {
            if (! hasOnly (send, sendMembers)
                || ! hasTypes (send, { "id", "source", "port", "destination" }, { "sourceId" }, { "gainDb", "balance" },
                               { "enabled", "muted" }))
                return fail ("Each send needs id, source, port, destination, gainDb, balance, enabled and muted with strict types.");
            copyAttributes (*graph->createNewChildElement ("Route"), send, { "id", "source", "port", "destination", "sourceId" },
                            { "gainDb", "balance" }, { "enabled", "muted" });
        }
    return juce::Result::ok();
}

// Builds the module on its own and adds it to the list only at the end, so a refused module leaves
// no partial element there. The root is passed in because an external key changes the document's
// schema version.
juce::Result addModule (juce::XmlElement& modules, const juce::var& module, bool hasGraph, juce::XmlElement& root)
{
    if (! hasOnly (module, moduleMembers))
        return fail ("Unsupported module authoring field.");
    const auto& typeValue = module["typeId"];
    if (! typeValue.isString() || ! registry::isIntegrated (typeValue.toString()))
        return fail ("Requested module has no integrated native engine.");
    const auto typeId = typeValue.toString();
    const auto* entry = registry::findCatalogueEntry (registry::toView (typeId));
    if (entry == nullptr)
        return fail ("Requested module has no integrated native engine.");
    if (has (module, "uuid") && ! module["uuid"].isString())
        return fail ("Module UUID must be a string.");
    if (has (module, "bypass") && ! module["bypass"].isBool())
        return fail ("Module bypass must be boolean.");
    if (has (module, "parameterSchema"))
    {
        const auto& schema = module["parameterSchema"];
        // Whole numbers only, so 1.0 is refused even when the schema is 1. Comparing in 64 bits
        // keeps a large value from being cut down to a match: 4294967297 would become 1 in 32
        // bits.
        if (! (schema.isInt() || schema.isInt64()) || (juce::int64) schema != (juce::int64) entry->parameterSchema)
            return fail ("Unsupported parameter schema.");
    }
    if (has (module, "quality") && ! isStringIn (module["quality"], { "1x" }))
        return fail ("Only 1x module quality is supported.");
    const auto& parameters = module["parameters"];
    // Required, unlike most module fields, but it may be empty; the module then gets an empty
    // Parameters element.
    if (! isObject (parameters))
        return fail ("Expected normalized parameter map with stable IDs.");

    auto element = newXmlElement ("Module");
    // A module without a UUID gets a random one, so parsing the same request twice gives different
    // documents.
    element->setAttribute ("uuid", has (module, "uuid") ? module["uuid"].toString() : juce::Uuid().toDashedString());
    element->setAttribute ("typeId", typeId);
    element->setAttribute ("parameterSchema", entry->parameterSchema);
    element->setAttribute ("quality", "1x");
    // An absent bypass reads as void, which converts to false and is written as 0.
    element->setAttribute ("bypass", (bool) module["bypass"] ? 1 : 0);
    if (has (module, "key"))
    {
        if (! isStringIn (module["key"], { "self", "external" }))
            return fail ("A module key is self or external.");
        element->setAttribute ("key", module["key"].toString());
        // An external key needs schema version 2 even when the request has no graph members;
        // "self" leaves the version as it was.
        if (module["key"].toString() == "external")
            root.setAttribute ("schemaVersion", 2);
    }
    if (has (module, "bus"))
    {
        if (! module["bus"].isString() || ! hasGraph)
            return fail ("A module bus needs the request's bus list.");
        element->setAttribute ("bus", module["bus"].toString());
    }
    // Called for each module, with a void value when the request has no resource, and its failure
    // message is passed on unchanged.
    if (const auto resource = registry::makeShadelResource (*element, module["resource"]); resource.failed())
        return resource;

    auto* list = element->createNewChildElement ("Parameters");
    for (const auto& parameter : parameters.getDynamicObject()->getProperties())
    {
        if (! isNumber (parameter.value))
            return fail ("Parameter values must be numeric.");
        const double value = parameter.value;
        // The finite test is needed besides the range: NaN is neither below 0 nor above 1 and
        // would pass both comparisons. The snap test comes last, so it sees only values within 0
        // to 1.
        if (! std::isfinite (value) || value < 0.0 || value > 1.0
            || ! registry::isSnappedValue (registry::toView (typeId), parameter.name.toString(), (float) value))
            return fail ("Parameter outside its actual normalized range or detents.");
        auto* entryElement = list->createNewChildElement ("Parameter");
        entryElement->setAttribute ("id", parameter.name.toString());
        entryElement->setAttribute ("value", value);
    }
    modules.addChildElement (element.release());
    return juce::Result::ok();
}

} // namespace

// Strict on purpose of type: true and the string "3" are not numbers, although a var would convert
// both.
bool isNumber (const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble();
}

std::unique_ptr<juce::XmlElement> newXmlElement (const juce::String& tagName)
{
    return std::make_unique<juce::XmlElement> (tagName);
}

juce::Result parseAuthoringRequest (const juce::var& request, std::unique_ptr<juce::XmlElement>& out)
{
    if (const auto valid = validateJsonObject (request); valid.failed())
        return valid;
    if (! hasOnly (request, requestMembers))
        return fail ("Unsupported native authoring field.");
    if ((has (request, "schema") && ! isStringIn (request["schema"], { "corvane.orvik.native-export-request/1" }))
        || (has (request, "engine") && ! isStringIn (request["engine"], { "Orvik" })))
        return fail ("Unsupported native authoring schema or engine.");
    if (has (request, "quality") && ! isStringIn (request["quality"], { "1x", "2x", "4x" }))
        return fail ("Rack quality is 1x, 2x or 4x (the engines run up to 192 kHz).");
    if (has (request, "channelMode") && ! isStringIn (request["channelMode"], { "MONO", "STEREO" }))
        return fail ("Only mono/stereo is supported.");
    const auto* modules = request["modules"].getArray();
    // The list is required but may be empty; a missing or non-array member ends here too.
    if (modules == nullptr || modules->size() > Rack::maxModules)
        return fail ("Expected at most 64 modules.");

    // One graph member is enough: a request with only outputPan is written as schema version 2,
    // and its modules pass the graph test for naming a bus.
    bool hasGraph = false;
    for (const char* name : graphMembers)
        hasGraph = hasGraph || has (request, name);
    auto root = newXmlElement ("OrvikPreset");
    root->setAttribute ("schemaVersion", hasGraph ? 2 : 1);
    root->setAttribute ("engine", "Orvik");
    if (const auto graph = addGraph (*root, request); graph.failed())
        return graph;

    if (has (request, "channelMode"))
        root->setAttribute ("channelMode", request["channelMode"].toString());
    for (const char* name : { "fixedLatency", "lowLatency" })
        if (has (request, name))
        {
            if (! request[name].isBool())
                return juce::Result::fail (juce::String (name) + " must be a boolean.");
            // Only true is written, so false and an absent member give the same document.
            if ((bool) request[name])
                root->setAttribute (name, 1);
        }
    root->setAttribute ("quality", has (request, "quality") ? request["quality"].toString() : juce::String ("1x"));
    if (has (request, "linkScope"))
    {
        const auto& scope = request["linkScope"];
        const auto text = scope.toString();
        // The type is tested before the text is used, so a number does not pass through its text
        // form. Empty text is accepted and treated as no scope; 32 characters pass and 33 fail.
        if (! scope.isString()
            || (text.isNotEmpty()
                && (text.length() > 32 || ! text.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 _-."))))
            return fail ("Link scope: up to 32 letters, digits, spaces, '-', '_' or '.'.");
        if (text.isNotEmpty())
            root->setAttribute ("linkScope", text);
    }
    if (has (request, "bypass"))
    {
        if (! request["bypass"].isBool())
            return fail ("Rack bypass must be boolean.");
        root->setAttribute ("bypass", (bool) request["bypass"] ? 1 : 0);
    }
    if (has (request, "uiState"))
    {
        if (! isObject (request["uiState"]))
            return fail ("uiState must be an object.");
        auto* uiState = root->createNewChildElement ("UiState");
        uiState->setAttribute ("encoding", "json");
        // The interface state travels as JSON text inside the element, so its members are not
        // checked here beyond being an object.
        uiState->addTextElement (oneLineJson (request["uiState"]));
    }

    auto* moduleList = root->createNewChildElement ("Modules");
    for (const auto& module : *modules)
        if (const auto added = addModule (*moduleList, module, hasGraph, *root); added.failed())
            return added;

    // The rack reads the assembled tree as it would a preset, so its own checks also apply, and
    // what is returned is the state it writes back rather than the tree built above.
    Rack rack;
    if (const auto read = rack.readState (*root); read.failed())
        return read;
    out = rack.writeState();
    return juce::Result::ok();
}

// The mutex is held from parsing to installing, so the layout compared here and the status text
// are handled under one lock.
juce::Result PluginProcessor::applyAuthoringRequest (const juce::var& request, const juce::var& newEditorDocument)
{
    const std::lock_guard lock (mutex);
    std::unique_ptr<juce::XmlElement> document;
    auto result = parseAuthoringRequest (request, document);
    // The channel mode is compared only once the processor is prepared and only when the request
    // names one. With two main channels "STEREO" passes and "MONO" fails, before anything is
    // installed.
    if (result.wasOk() && prepared.load (std::memory_order_acquire) && has (request, "channelMode")
        && request["channelMode"].toString() != (mainChannels == 1 ? "MONO" : "STEREO"))
        result = juce::Result::fail ("The request channel mode must match the actual host bus layout.");
    if (result.failed())
    {
        statusText = result.getErrorMessage();
        return result;
    }
    std::unique_ptr<juce::XmlElement> noRoot;
    // A void editor document means none was supplied, and the flag after it tells installDocument
    // so.
    return installDocument (*document, newEditorDocument, ! newEditorDocument.isVoid(), true, noRoot, nullptr);
}

} // namespace orvik
