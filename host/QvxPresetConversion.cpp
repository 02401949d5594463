/*
 * Converts a parsed version 7 preset state into an XML rack document in one pass. The state's
 * shape is checked first. Then the comma lists become a map from module key to send group, and the
 * modules are written in effect order. Writing them records which groups are in use, and only
 * those get a bus, a route from "main" and an entry in the display list. The tree is built locally
 * and handed to the caller at the very end, so an early return leaves the caller with no document.
 */
#include "host/QvxPresetConversion.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleResources.h"
#include "host/HostReplies.h"
#include "host/QvxParameterMap.h"

namespace orvik
{
namespace
{

// Keys stand here without instance suffix, since mapQvxModuleName cuts it before the lookup.
// "comp" and "comp2" are absent because their type depends on the module's data. Two keys may
// share a type, as "limiter" and "tlim" do, so the type alone does not tell which key a module
// came from.
const std::map<juce::String, juce::String>& qvxModuleTypes()
{
    // Built once, under the language's thread-safe static initialisation.
    static const std::map<juce::String, juce::String> types {
        { "pitch", "c-tune" },        { "spool", "c-tape-delay" }, { "pre1073", "c-1073" },   { "glimra", "c-glimra" },
        { "curve", "c-veskel" },      { "shadel", "c-shadel" },    { "tdeess", "c-de-esser" }, { "demon", "c-vorrin" },
        { "eqp1a", "c-eqp-1a" },      { "heat", "c-heat" },        { "cl1b", "c-cl1b" },       { "clip", "c-clip" },
        { "distress", "c-distress" }, { "width", "c-doubler" },    { "ce1", "c-ce-1" },        { "voices", "c-voices" },
        { "echo201", "c-201" },       { "harmony", "c-harmony" },  { "verb224", "c-224" },     { "e4000", "c-4000e" },
        { "tair", "c-air" },          { "limiter", "c-limiter" },  { "tape", "c-tape" },       { "tlim", "c-limiter" },
    };
    return types;
}

// Split at every comma, nothing trimmed: "" gives no item, ",," empty ones.
juce::StringArray splitAtCommas (const juce::String& text)
{
    juce::StringArray items;
    if (text.isEmpty())
        return items;
    int start = 0;
    for (;;)
    {
        const int comma = text.indexOfChar (start, ',');
        if (comma < 0)
        {
            items.add (text.substring (start));
            return items;
        }
        items.add (text.substring (start, comma));
        // Stepping past the comma even at the end of the text makes a trailing comma yield a last
        // empty item: "a," adds "a", start becomes 2, and the next round adds "". In send_groups
        // such an item refuses the preset.
        start = comma + 1;
    }
}

// Tells an absent member from one holding 0, which the conversions below cannot: a missing member
// reads as void and converts to 0 or false.
bool hasMember (const juce::var& object, const juce::Identifier& name)
{
    const auto* o = object.getDynamicObject();
    return o != nullptr && o->hasProperty (name);
}

// Through the framework's conversions, as every member of the state is read.
double numberOf (const juce::var& value)
{
    return value.isObject() || value.isArray() ? 0.0 : (double) value;
}

// The framework converts a non-null object to true, so the test is what makes a flag holding an
// object read as false.
bool boolOf (const juce::var& value)
{
    return value.isObject() || value.isArray() ? false : (bool) value;
}

int intOf (const juce::var& value)
{
    if (value.isObject() || value.isArray())
        return 0;
    if (value.isDouble())
    {
        // Truncated as the conversion does, without its undefined cases.
        const double d = (double) value;
        return std::isfinite (d) && std::abs (d) < 2147483647.0 ? (int) d : -1;
    }
    return (int) value;
}

// An object or array counts as no text, so the callers' isEmpty() fallbacks apply instead of a
// name made from the framework's description of the object.
juce::String textOf (const juce::var& value)
{
    return value.isObject() || value.isArray() ? juce::String() : value.toString();
}

// Both tables are indexed by group number 1 to 4. Slot 0 is a filler, so no index needs shifting.
const char* const groupBus[5] = { "", "send-a", "send-b", "parallel", "send-d" };
const char* const groupLabel[5] = { "", "SEND-A", "SEND-B", "PARALLEL", "SEND-D" };

// The var takes over the object by reference count, which is why the unique_ptr must release it
// rather than keep it.
juce::var makeObject (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto object = std::make_unique<juce::DynamicObject>();
    for (const auto& [name, value] : members)
        object->setProperty (name, value);
    return juce::var (object.release());
}

} // namespace

juce::String mapQvxModuleName (const juce::String& key, const juce::var& moduleObject)
{
    // The full key is part of the member name, so "comp2" reads "fx_comp2_algorithm". A missing or
    // other value than 2 gives "c-1176".
    if (key == "comp" || key == "comp2")
        return intOf (moduleObject[juce::Identifier ("fx_" + key + "_algorithm")]) == 2 ? "c-la-2a" : "c-1176";
    auto base = key;
    // At most one suffix is cut: "echo201x2" becomes "echo201" and finds "c-201", while
    // "echo201x2x3" becomes "echo201x2" and finds nothing.
    for (const char* suffix : { "x2", "x3", "x4" })
        if (base.endsWith (suffix))
        {
            base = base.dropLastCharacters (2);
            break;
        }
    const auto& types = qvxModuleTypes();
    const auto found = types.find (base);
    return found != types.end() ? found->second : juce::String();
}

juce::Result convertQvxPreset (const juce::var& json, const juce::String& name, const juce::String& presetId,
                               std::unique_ptr<juce::XmlElement>& document)
{
    document.reset();
    const bool object = isJsonObject (json);
    const auto& modules = object ? json["modules"] : juce::var();
    if (! object || intOf (json["schema_version"]) != 7 || ! isJsonObject (modules) || ! json["effect_order"].isString())
        return juce::Result::fail ("Expected a QVX Rack version 7 preset state.");
    const auto& input = modules["input"];
    const auto& output = modules["output"];
    if (! isJsonObject (input) || ! isJsonObject (output) || ! json["removed_modules"].isString())
        return juce::Result::fail ("Incomplete QVX Rack preset state.");
    // Nothing further down reads hosted_slots, so without this refusal the hosted plug-ins would
    // vanish from the result unnoticed. An absent or empty list passes.
    if (const auto& hosted = json["hosted_slots"]; hosted.isArray() && hosted.size() > 0)
        return juce::Result::fail ("This preset contains externally hosted plug-ins. Export it in QVX's internal modules mode.");

    auto presetName = name;
    if (presetName.isEmpty())
        presetName = textOf (json["name"]);
    if (presetName.isEmpty() && isJsonObject (json["style"]))
        presetName = textOf (json["style"]["name"]);

    auto root = std::make_unique<juce::XmlElement> ("OrvikPreset");
    root->setAttribute ("schemaVersion", 2);
    root->setAttribute ("engine", "Orvik");
    root->setAttribute ("channelMode", "STEREO");
    root->setAttribute ("bypass", boolOf (output["rack_bypass_all"]) ? 1 : 0);
    root->setAttribute ("inputGainDb", numberOf (input["in_gain_db"]));
    root->setAttribute ("outputGainDb", numberOf (output["out_gain_db"]));
    // The presence test matters: an absent fx_mix would read as 0 and write a fully dry mix. The
    // percentage becomes a fraction, 50 giving 0.5, and 100 writes no attribute.
    if (hasMember (output, "fx_mix"))
        if (const double mix = numberOf (output["fx_mix"]); mix != 100.0)
            root->setAttribute ("outputMix", mix * 0.01);
    if (hasMember (output, "out_pan"))
        if (const double pan = numberOf (output["out_pan"]); std::abs (pan) > 0.000001)
            root->setAttribute ("outputPan", pan);

    const auto removed = splitAtCommas (json["removed_modules"].toString());
    const auto order = splitAtCommas (json["effect_order"].toString());
    const auto sendGroups = splitAtCommas (json["send_groups"].isString() ? json["send_groups"].toString() : juce::String());

    std::map<juce::String, int> groupOfKey;
    for (const auto& item : sendGroups)
    {
        // An item is a group digit, then optionally a colon and a module key: "2:echo201" puts
        // "echo201" in group 2. Without a colon the group is filed under the empty key, which no
        // converted module has. A key listed twice keeps its last group.
        const int colon = item.indexOfChar (':');
        const auto number = colon < 0 ? item : item.substring (0, colon);
        if (number.length() != 1 || ! juce::String ("1234").containsChar (number[0]))
            return juce::Result::fail ("Unsupported QVX send group.");
        groupOfKey[colon < 0 ? juce::String() : item.substring (colon + 1)] = number[0] - '0';
    }

    auto* graph = root->createNewChildElement ("Graph");
    graph->createNewChildElement ("Bus")->setAttribute ("id", "main");
    auto* moduleList = root->createNewChildElement ("Modules");

    std::set<juce::String> seen;
    bool groupUsed[5] = {};
    for (const auto& item : order)
    {
        // Tested before the removed list, so a repeated key fails the conversion even when that
        // module was removed.
        if (! seen.insert (item).second)
            return juce::Result::fail ("Duplicate module in the preset order.");
        // "input" and "output" hold the rack-level values read above and are not modules of the
        // chain.
        if (removed.contains (item) || item == "input" || item == "output")
            continue;
        // An empty key names no module (and no member can be named by it).
        if (item.isEmpty())
            return juce::Result::fail ("Unrecognized QVX module: ");
        const auto& moduleObject = modules[juce::Identifier (item)];
        const auto typeId = mapQvxModuleName (item, moduleObject);
        if (typeId.isEmpty() || ! isJsonObject (moduleObject))
            return juce::Result::fail ("Unrecognized QVX module: " + item);

        auto module = std::make_unique<juce::XmlElement> ("Module");
        module->setAttribute ("uuid", juce::Uuid().toDashedString());
        module->setAttribute ("typeId", typeId);
        const auto* entry = registry::findCatalogueEntry (registry::toView (typeId));
        module->setAttribute ("parameterSchema", entry != nullptr ? entry->parameterSchema : 1);
        // Decided by the key, not the type, because "tlim" shares the limiter's type but has an
        // "_on" member like the others. That member is inverted, so a module without it comes out
        // bypassed, whereas a "limiter" without its flag comes out active.
        const bool bypass = item == "limiter" ? boolOf (moduleObject["fx_limiter_bypass"])
                                              : ! boolOf (moduleObject[juce::Identifier (item + "_on")]);
        module->setAttribute ("bypass", bypass ? 1 : 0);
        const auto group = groupOfKey.find (item);
        if (group != groupOfKey.end())
        {
            module->setAttribute ("bus", groupBus[group->second]);
            // Set only for modules that are kept, so a group whose modules were all removed gets
            // neither bus nor route.
            groupUsed[group->second] = true;
        }
        // The convolution module keeps the default resource element's
        // children (its "ShadelIR") ahead of the parameters.
        if (typeId == "c-shadel")
            if (const auto defaults = registry::makeDefaultModuleElement ("c-shadel"))
                for (const auto* child : defaults->getChildIterator())
                    module->addChildElement (new juce::XmlElement (*child));

        // Must follow the copying above, since it sets timing attributes on a "ShadelIR" child
        // that is already there, and precede the "wet-solo" override below, which searches the
        // "Parameters" child it writes.
        mapQvxParameters (typeId, item, moduleObject, *module);
        if (typeId == "c-tape-delay" && group != groupOfKey.end())
            if (auto* parameters = module->getChildByName ("Parameters"))
                for (auto* parameter : parameters->getChildIterator())
                    if (parameter->getStringAttribute ("id") == "wet-solo")
                        parameter->setAttribute ("value", 1.0);
        moduleList->addChildElement (module.release());
    }

    std::vector<int> displayOrder;
    const auto& layout = json["send_layout"];
    // Takes the stored order first, skipping numbers out of range, unused or repeated; the loop
    // after it appends the used groups left out. With groups 1, 2 and 3 in use, [3, 3, 9, 1] gives
    // 3, 1 and then 2.
    if (const auto* listed = isJsonObject (layout) ? layout["order"].getArray() : nullptr)
        for (const auto& entry : *listed)
            if (const int n = intOf (entry); n >= 1 && n <= 4 && groupUsed[n]
                                             && std::find (displayOrder.begin(), displayOrder.end(), n) == displayOrder.end())
                displayOrder.push_back (n);
    for (int n = 1; n <= 4; ++n)
        if (groupUsed[n] && std::find (displayOrder.begin(), displayOrder.end(), n) == displayOrder.end())
            displayOrder.push_back (n);

    juce::Array<juce::var> buses;
    buses.add (makeObject ({ { "id", "main" }, { "name", "MAIN" } }));
    const auto* names = isJsonObject (layout) ? layout["names"].getArray() : nullptr;
    for (const int n : displayOrder)
    {
        // Names are stored by group number, not by display position, so group 3 takes names[2]
        // wherever it is shown.
        auto label = names != nullptr && n - 1 < names->size() ? textOf ((*names)[n - 1]) : juce::String();
        if (label.isEmpty())
            label = groupLabel[n];
        buses.add (makeObject ({ { "id", groupBus[n] }, { "name", label.substring (0, 32) } }));

        const juce::String send = "send" + juce::String (n);
        auto* bus = graph->createNewChildElement ("Bus");
        bus->setAttribute ("id", groupBus[n]);
        // A missing level reads as 0 and so gives unity gain; others are held within -60 to 6 dB.
        bus->setAttribute ("gainDb", juce::jlimit (-60.0, 6.0, numberOf (output[juce::Identifier (send + "_level")])));
        bus->setAttribute ("mute", boolOf (output[juce::Identifier (send + "_mute")]) ? 1 : 0);
        bus->setAttribute ("bypass", boolOf (output[juce::Identifier (send + "_bypass")]) ? 1 : 0);
        if (const double duck = numberOf (output[juce::Identifier (send + "_duck")]); duck > 0.0)
        {
            auto* ducking = bus->createNewChildElement ("Ducking");
            ducking->setAttribute ("source", "bus");
            ducking->setAttribute ("sourceId", "main");
            ducking->setAttribute ("port", "post-level");
            // Scales the amount so that 50 gives 12 dB and 100 reaches the 24 dB cap. Zero,
            // negative or missing amounts write no "Ducking" child.
            ducking->setAttribute ("depthDb", std::min (24.0, duck * 0.24));
            ducking->setAttribute ("thresholdDb", -30);
            ducking->setAttribute ("attackMs", 5);
            ducking->setAttribute ("releaseMs", 200);
        }

        // Each send bus is fed from "main" by its own route. The route's id comes from the group
        // number ("send-3"), while its destination must equal the bus id set above ("parallel").
        auto* route = graph->createNewChildElement ("Route");
        route->setAttribute ("id", "send-" + juce::String (n));
        route->setAttribute ("source", "bus");
        route->setAttribute ("sourceId", "main");
        route->setAttribute ("port", "post-level");
        route->setAttribute ("destination", groupBus[n]);
        route->setAttribute ("gainDb", 0);
        route->setAttribute ("balance", 0);
        route->setAttribute ("enabled", 1);
        route->setAttribute ("muted", 0);
    }

    // The bus list here carries the same ids, in the same order, as the "Bus" elements of the
    // graph, and adds the names, which the graph does not hold.
    auto uiState = makeObject ({ { "name", presetName },
                                 { "presetId", presetId },
                                 { "factory", makeObject ({ { "category", "C-Cindras" },
                                                            { "intent", "QVX Rack preset translated to Orvik engines" } }) },
                                 { "buses", buses } });
    auto* ui = root->createNewChildElement ("UiState");
    ui->setAttribute ("encoding", "json");
    ui->addTextElement (juce::JSON::toString (uiState, true, 15));

    document = std::move (root);
    return juce::Result::ok();
}

} // namespace orvik
