/*
 * Answers the page's requests to read or change the session: its document, the rack, bus faders,
 * parameter gestures and the sidechain switch. A table at the end pairs each request name with its
 * handler, and editOperations hands that table out. Before "apply" installs a rack, two merges
 * write newer processor values into a copy of the request, first for links, then for host slots
 * and macros, and both end in rebaseLinkedParameter. Fader and gesture requests instead carry a
 * state revision and are refused when it is not the current one.
 */
#include "host/EditRequests.h"

#include <cmath>
#include <optional>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "host/HostReplies.h"
#include "host/HostRequest.h"
#include "plugin/AuthoringRequest.h"
#include "plugin/LiveEdits.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

bool isNumberEqualTo (const juce::var& value, double number)
{
    return isNumber (value) && (double) value == number;
}

// A revision as these requests read it: the number's integer part, 0 when
// absent. A double beyond the 64-bit range names no revision (converting it
// would be undefined).
std::optional<juce::int64> readRevision (const juce::var& value)
{
    // The bound lies just under 2^63 (about 9.22e18), so the conversion below fits. A fraction is
    // cut, not rounded: 7.9 reads as revision 7.
    if (value.isDouble())
    {
        const double number = (double) value;
        if (! std::isfinite (number) || std::abs (number) >= 9.2e18)
            return std::nullopt;
        return (juce::int64) number;
    }
    return (juce::int64) value;
}

bool isCurrentRevision (PluginProcessor& processor, const juce::var& value)
{
    const auto revision = readRevision (value);
    // The sign is tested before the cast to unsigned: -1 would otherwise turn into 2^64 - 1 and be
    // compared as a huge revision.
    return revision.has_value() && *revision >= 0 && (std::uint64_t) *revision == processor.getStateRevision();
}

// A request module's UUID in lower case; empty when it is no UUID in the
// canonical form or the nil UUID, which name no module.
juce::String requestModuleUuid (const juce::var& module)
{
    // The UUID is parsed and written out again, and only text that survives this unchanged is
    // accepted. Thirty-two hex digits without dashes do parse, for instance, but come back with
    // dashes, so they give an empty result.
    const auto value = module["uuid"];
    if (! value.isString())
        return {};
    const auto text = value.toString().toLowerCase();
    const juce::Uuid uuid (text);
    return ! uuid.isNull() && uuid.toDashedString() == text ? text : juce::String();
}

// Void for an empty name or a value that is no object, so callers can look up what the page sent
// without checking it first. The name test is needed because a juce identifier must not be empty.
juce::var propertyOf (const juce::var& object, const juce::String& name)
{
    return name.isNotEmpty() && isJsonObject (object) ? object.getDynamicObject()->getProperty (name) : juce::var();
}

// The result points into the vector passed in, so it is good only while that vector lives
// unchanged. Null when no module has the UUID.
const ModuleRecord* findDocumentModule (const std::vector<ModuleRecord>& modules, const juce::String& uuid)
{
    for (const auto& module : modules)
        if (module.uuid.equalsIgnoreCase (uuid))
            return &module;
    return nullptr;
}

// The group a linked console module had in the page's view. The page keeps
// it with the module's other parameters; a base that carries it beside
// them instead is read there.
juce::var baseGroupOf (const juce::var& base)
{
    const auto parameters = base["parameters"];
    if (isJsonObject (parameters) && parameters.getDynamicObject()->hasProperty ("group"))
        return parameters["group"];
    return propertyOf (base, "group");
}

// Whether the request asks for the link this entry stands for: the switch
// is on and, for a group link, the group is the one of the base and of the
// document module alike (so the link machinery wrote the shared values).
bool requestKeepsLink (const LinkEntry& entry, const juce::var& parameters, const juce::var& base, const ModuleRecord& module)
{
    // An entry whose first parameter is "key" stands for a key link, which depends on its switch
    // alone; every other entry is treated as a group link and must pass the group tests below.
    if (entry.parameterId[0] == "key")
        return isNumberEqualTo (parameters["key-link"], 1.0);
    if (! isNumberEqualTo (parameters["group-enable"], 1.0))
        return false;
    const auto group = parameters["group"];
    const auto baseGroup = baseGroupOf (base);
    if (! isNumber (group) || ! isNumber (baseGroup) || (double) group != (double) baseGroup)
        return false;
    const int index = registry::findParameterIndex (registry::toView (module.typeId), "group");
    // Document values are 32-bit floats, so the page's double is narrowed before the comparison. A
    // group of 0.1 would never equal the stored 0.1f otherwise.
    return index >= 0 && (std::size_t) index < module.values.size() && (float) (double) group == module.values[(std::size_t) index];
}

// Brings values that a link wrote since the page's view into the request. It changes nothing
// unless the base and the request both name the current link scope, because entries of another
// scope say nothing about the modules the page edited.
void mergeLinkedParameters (PluginProcessor& processor, const juce::var& linkBase, juce::var& request)
{
    const auto& automation = processor.getAutomation();
    const auto& scope = automation.getLinkScope();
    if (! isJsonObject (linkBase) || ! linkBase["scope"].isString() || linkBase["scope"].toString() != scope
        || ! request["linkScope"].isString() || request["linkScope"].toString() != scope)
        return;
    const auto baseModules = linkBase["modules"];
    const auto* modules = request["modules"].getArray();
    if (! isJsonObject (baseModules) || modules == nullptr)
        return;

    // The document's modules are fetched once for the whole merge; link entries refer to them by
    // position, which is why each position is checked against the UUID further down.
    const auto documentModules = processor.getDocumentRack().getModules();
    for (const auto& module : *modules)
    {
        const auto uuid = requestModuleUuid (module);
        if (uuid.isEmpty())
            continue;
        const auto base = propertyOf (baseModules, uuid);
        // This var shares its object with the request, as juce objects are reference counted.
        // Writing to it changes the request itself, and nothing has to be stored back.
        auto parameters = module["parameters"];
        const auto baseParameters = base["parameters"];
        if (! isJsonObject (parameters) || ! isJsonObject (baseParameters) || ! base["typeId"].equalsWithSameType (module["typeId"]))
            continue;

        for (int i = 0; i < automation.getLinkCount(); ++i)
        {
            const auto& entry = automation.getLinkEntry (i);
            // The stored position must lie inside the module list before it is used, and the
            // module found there must still have this UUID and type. If not, the entry is passed
            // over and the search goes on.
            if (! entry.moduleUuid.equalsIgnoreCase (uuid) || entry.moduleIndex < 0
                || (std::size_t) entry.moduleIndex >= documentModules.size())
                continue;
            const auto& document = documentModules[(std::size_t) entry.moduleIndex];
            if (! document.uuid.equalsIgnoreCase (uuid) || document.typeId != module["typeId"].toString()
                || ! requestKeepsLink (entry, parameters, base, document))
                continue;
            // An entry names up to three parameters besides the key set. Places with an empty name
            // or a negative index need no test here, since rebaseLinkedParameter leaves the
            // request alone for them.
            for (std::size_t k = 0; k < 3; ++k)
                rebaseLinkedParameter (parameters, baseParameters, entry.parameterId[k], entry.parameterIndex[k], document.values);
            rebaseLinkedParameter (parameters, baseParameters, "key-set", entry.keySetIndex, document.values);
            // The first entry that fits settles the module; later entries for the same UUID are
            // not applied.
            break;
        }
    }
}

// Does for host slots and macros what the link merge does for links. Here the base maps a module's
// UUID straight to its parameter values, with no "parameters" level between. Without a base object
// or a module array it returns before host automation is brought in.
void mergeLaneParameters (PluginProcessor& processor, const juce::var& laneBase, juce::var& request)
{
    const auto* modules = request["modules"].getArray();
    if (! isJsonObject (laneBase) || modules == nullptr)
        return;
    // What the host or a macro moved since the page's view is in the
    // document only after this.
    processor.syncHostAutomation();

    const auto& automation = processor.getAutomation();
    const auto& bank = automation.getBank();
    // Fetched after the synchronisation above; a list taken earlier could lack the very values
    // this merge is meant to carry over.
    const auto documentModules = processor.getDocumentRack().getModules();
    for (const auto& module : *modules)
    {
        const auto uuid = requestModuleUuid (module);
        if (uuid.isEmpty())
            continue;
        const auto base = propertyOf (laneBase, uuid);
        auto parameters = module["parameters"];
        if (! isJsonObject (base) || ! isJsonObject (parameters))
            continue;
        const auto* document = findDocumentModule (documentModules, uuid);
        // A module that is new in the request, or whose type differs from the document's, has no
        // comparable values and stays as the page sent it.
        if (document == nullptr || document->typeId != module["typeId"].toString())
            continue;

        for (int slot = 0; slot < bank.slotCount; ++slot)
        {
            const auto& row = bank.bindings[(std::size_t) slot];
            // Only a bound slot counts, and its type must match too, since the parameter id is
            // looked up in the document module's type.
            if (row.status == automation::BindingStatus::bound && row.uuid.equalsIgnoreCase (uuid) && row.typeId == document->typeId)
                rebaseLaneParameter (parameters, base, row.parameter, document->typeId, document->values);
        }
        for (int m = 0; m < macros::macroCount; ++m)
        {
            const auto& state = automation.getMacroState (m);
            for (int k = 0; k < state.targetCount; ++k)
            {
                const auto& [target, parameterId] = state.keys[(std::size_t) k];
                // A macro target named "gainDb" is left out, so its value in the request stays as
                // sent by this loop.
                if (target.equalsIgnoreCase (uuid) && parameterId != "gainDb")
                    rebaseLaneParameter (parameters, base, parameterId, document->typeId, document->values);
            }
        }
    }
}

juce::var okReply()
{
    juce::var reply;
    newReplyObject (reply);
    setReplyProperty (reply, "ok", true);
    return reply;
}

juce::var state (PluginProcessor& processor, const juce::var&)
{
    return buildStateReply (processor, true);
}

// Stores the page's own document. The reply leaves the document out, as the page has just sent it.
juce::var document (PluginProcessor& processor, const juce::var& request)
{
    if (const auto stored = processor.setEditorDocument (request["document"]); stored.failed())
        return buildErrorReply (processor, stored.getErrorMessage());
    return buildStateReply (processor, false);
}

juce::var apply (PluginProcessor& processor, const juce::var& request)
{
    // The merges change this copy only: a refused install leaves the
    // request, and with it the page's own objects, as they came.
    auto copy = request["request"].clone();
    // A missing base makes its merge do nothing, so a request without "linkBase" and "laneBase" is
    // installed exactly as sent.
    mergeLinkedParameters (processor, request["linkBase"], copy);
    mergeLaneParameters (processor, request["laneBase"], copy);
    if (const auto installed = processor.applyAuthoringRequest (copy, request["document"]); installed.failed())
        return buildErrorReply (processor, installed.getErrorMessage());
    return buildStateReply (processor, false);
}

// Moves one bus fader without installing a rack. The index found in the document's graph is used
// on the playing rack, while the document is addressed by id, so both racks must number their
// buses alike.
juce::var busLevel (PluginProcessor& processor, const juce::var& request)
{
    const auto id = request["id"].toString();
    const auto gainDb = request["gainDb"];
    // Both ends of the range are allowed: -60 and 6 pass, 6.1 is refused. The type test comes
    // before the conversion, because juce would also turn text or a bool into a number.
    if (! isCurrentRevision (processor, request["stateRevision"]) || ! (gainDb.isDouble() || gainDb.isInt() || gainDb.isInt64())
        || ! std::isfinite ((double) gainDb) || (double) gainDb < -60.0 || (double) gainDb > 6.0)
        return buildErrorReply (processor, "Invalid bus fader edit.");

    // An unknown bus, or a rack that does not play yet, is no fault of the
    // page's: it hears that nothing moved.
    const int bus = graph::findBus (copyRackGraph (processor.getDocumentRack()), id);
    const bool active = bus >= 0 && processor.isReady();
    if (active)
    {
        // Both racks get the value: the playing one for the sound, the document one so that the
        // stored state agrees with it.
        processor.getPlayingRack()->setBusGainTarget (bus, (float) (double) gainDb);
        processor.getDocumentRack().setBusGainDb (id, (float) (double) gainDb);
    }
    auto reply = okReply();
    setReplyProperty (reply, "active", active);
    return reply;
}

// Opens or closes the editor's gesture on the host slot of a parameter. A negative slot means the
// parameter has none; the request still succeeds, as there is then no host gesture to make.
juce::var parameterGesture (PluginProcessor& processor, const juce::var& request)
{
    if (! isCurrentRevision (processor, request["stateRevision"]))
        return buildErrorReply (processor, "The session changed during the gesture.");
    const auto uuid = request["uuid"].toString();
    const auto parameterId = request["parameter"].toString();
    const int slot = processor.findAutomationSlot (uuid, parameterId);
    const auto phase = request["phase"];

    if (phase.isString() && phase.toString() == "begin")
    {
        // Beginning on a parameter without a slot also ends a gesture left open on another one, so
        // it cannot stay open while the page moves something else.
        if (slot >= 0)
            processor.beginEditorGesture (slot);
        else
            processor.endEditorGesture();
    }
    else if (phase.isString() && phase.toString() == "end")
    {
        // Only the gesture the editor opened on this very slot: an end that
        // arrives for another parameter must not close or move it.
        if (slot >= 0 && slot == processor.getEditorGestureSlot())
        {
            // The last value is set before the gesture closes, so it still belongs to it. Its
            // result is ignored because the gesture has to end either way; without a number, the
            // gesture just closes.
            if (const auto value = request["value"]; isNumber (value))
                (void) processor.setParameterFromEditor (uuid, parameterId, (float) (double) value);
            processor.endEditorGesture();
        }
    }
    else
        return buildErrorReply (processor, "Unknown parameter gesture phase.");
    return okReply();
}

juce::var externalKey (PluginProcessor& processor, const juce::var& request)
{
    auto* key = processor.getExternalKeySwitch();
    if (key == nullptr)
        return buildErrorReply (processor, "This plug-in has no External Sidechain switch.");
    // Only a real bool is taken. The number 1 or the text "true" would convert, but is refused
    // rather than guessed at.
    const auto on = request["on"];
    if (! on.isBool())
        return buildErrorReply (processor, "external-key needs on: true or false.");
    // The begin and end calls frame the change so that the host can record the switch as one
    // complete user gesture.
    key->beginChangeGesture();
    key->setValueNotifyingHost ((bool) on ? 1.0f : 0.0f);
    key->endChangeGesture();
    auto reply = okReply();
    // The level is read without being reset, so this reply does not take the peak away from a
    // later meter reading.
    setReplyProperty (reply, "externalKey", describeExternalKey (processor, false));
    return reply;
}

constexpr HostOperationEntry operations[] = {
    { "state", &state },
    { "document", &document },
    { "apply", &apply },
    { "bus-level", &busLevel },
    { "parameter-gesture", &parameterGesture },
    { "external-key", &externalKey },
};

} // namespace

// Example: with a base of 0.25 and a document value of 0.6, a sent 0.25 becomes 0.6, while a sent
// 0.3 stays 0.3 because the page changed it. The write goes into the object that requestParameters
// shares with its other holders.
bool rebaseLinkedParameter (juce::var& requestParameters, const juce::var& baseParameters, const juce::String& parameterId,
                            int index, const std::vector<float>& documentValues)
{
    if (index < 0 || (std::size_t) index >= documentValues.size() || parameterId.isEmpty() || ! isJsonObject (requestParameters))
        return false;
    auto* parameters = requestParameters.getDynamicObject();
    const auto sent = parameters->getProperty (parameterId);
    const auto seen = propertyOf (baseParameters, parameterId);
    if (! isNumber (sent) || ! isNumber (seen) || (float) (double) sent != (float) (double) seen)
        return false;
    parameters->setProperty (parameterId, (double) documentValues[(std::size_t) index]);
    return true;
}

bool rebaseLaneParameter (juce::var& requestParameters, const juce::var& baseParameters, const juce::String& parameterId,
                          const juce::String& typeId, const std::vector<float>& documentValues)
{
    // A parameter id the type does not know must come back as a negative index, which the shared
    // merge turns into "nothing replaced".
    const int index = registry::findParameterIndex (registry::toView (typeId), parameterId);
    return rebaseLinkedParameter (requestParameters, baseParameters, parameterId, index, documentValues);
}

// The document edit requests: "state", "document", "apply", "bus-level",
// "parameter-gesture" and "external-key".
std::span<const HostOperationEntry> editOperations()
{
    // The table is a constant with static storage, so the span stays valid for the whole run.
    return operations;
}

} // namespace orvik
