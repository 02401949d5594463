/*
 * Answers the page's automation and macro requests. A table pairs each operation name with a
 * handler; handlers that change something check the request first, act through the processor, then
 * return a freshly built status or listing, so the page sees the state after its change. Both
 * builders hold the processor's mutex and bring host automation in before they read values. Slot
 * numbers are counted from 1 in requests and replies but from 0 in the bank and in processor
 * calls.
 */
#include "host/AutomationRequests.h"

#include <cmath>
#include <map>
#include <mutex>

#include "engine/registry/ModuleCatalogue.h"
#include "host/HostReplies.h"
#include "host/HostRequest.h"
#include "plugin/AuthoringRequest.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

using automation::BindingStatus;

const char* statusName (BindingStatus status)
{
    // There is no default label, so a compiler can warn when a new status has no word here. A
    // value outside the enumeration falls through to "free".
    switch (status)
    {
        case BindingStatus::bound: return "bound";
        case BindingStatus::missingModule: return "missing-module";
        case BindingStatus::typeChanged: return "type-changed";
        case BindingStatus::schemaChanged: return "schema-changed";
        case BindingStatus::unknownParameter: return "unknown-parameter";
        case BindingStatus::free: break;
    }
    return "free";
}

// A JSON value the framework's writer gives out as JSON: an undefined one
// (no authoring request) goes out as null.
juce::var forJson (const juce::var& value)
{
    return value.isUndefined() ? juce::var() : value;
}

// Counts every row that is not free, including those whose module is missing or whose type
// changed: such rows keep their slot until they are released.
int usedRows (const automation::Bank& bank)
{
    int used = 0;
    for (const auto& row : bank.bindings)
        if (row.status != BindingStatus::free)
            ++used;
    return used;
}

juce::var automationStatus (PluginProcessor& processor, const juce::var&)
{
    return buildAutomationStatus (processor);
}

juce::var automationBind (PluginProcessor& processor, const juce::var& request)
{
    // 640 is the longest parameter list of a module type; the sentence
    // keeps the figure the page has always shown.
    const auto uuid = request["uuid"];
    const auto* parameters = request["parameters"].getArray();
    // The null test must precede the size tests, since a "parameters" value that is not an array
    // yields a null pointer.
    if (! uuid.isString() || parameters == nullptr || parameters->isEmpty() || parameters->size() > 640)
        return buildErrorReply (processor, "automation-bind needs a module UUID and 1 to 512 parameter IDs.");

    // The list is held in a local for the whole function because the record pointer below points
    // into it.
    const auto modules = processor.getDocumentRack().getModules();
    const ModuleRecord* module = nullptr;
    for (const auto& record : modules)
        if (record.uuid == uuid.toString())
        {
            module = &record;
            break;
        }
    if (module == nullptr || module->typeId.isEmpty() || ! registry::isIntegrated (module->typeId))
        return buildErrorReply (processor, "Module UUID not found or its engine is unavailable.");

    // Everything is checked and counted before the first binding, so that
    // a refusal binds nothing.
    int needed = 0;
    for (const auto& entry : *parameters)
    {
        if (! entry.isString() || bindableParameterIndex (module->typeId, entry.toString()) < 0)
            return buildErrorReply (processor, "Unknown parameter ID for " + module->typeId + ".");
        // A parameter that already has a slot costs nothing, so repeating a bind request succeeds
        // even with a full bank. An unbound ID listed twice counts twice.
        if (processor.findAutomationSlot (uuid.toString(), entry.toString()) < 0)
            ++needed;
    }
    // With 8 slots and 6 rows in use, 2 are free: a request needing 3 is refused before anything
    // is bound, while one needing 2 goes ahead.
    const int free = processor.getSlotCount() - usedRows (processor.getAutomation().getBank());
    if (needed > free)
        return buildErrorReply (processor, "Not enough free host automation slots (" + juce::String (free) + " free, "
                                               + juce::String (needed) + " needed). Release unused or inactive slots first.");

    // The first failure ends the loop and its message becomes the reply; bindings made earlier in
    // the loop are not undone here.
    for (const auto& entry : *parameters)
        if (const auto bound = processor.bindAutomation (uuid.toString(), entry.toString(), nullptr); bound.failed())
            return buildErrorReply (processor, bound.getErrorMessage());
    return buildAutomationStatus (processor);
}

juce::var automationRelease (PluginProcessor& processor, const juce::var& request)
{
    const int capacity = processor.getSlotCount();
    const auto* slots = request["slots"].getArray();
    // A list longer than the capacity must repeat a number, so it is refused without looking at
    // its entries.
    if (slots == nullptr || slots->isEmpty() || slots->size() > capacity)
        return buildErrorReply (processor, "automation-release needs 1 to 1024 slot numbers.");

    const auto& bank = processor.getAutomation().getBank();
    for (const auto& entry : *slots)
    {
        // Only integer values count as slot numbers; text such as "3" or a floating-point 3.0 is
        // refused, not converted.
        const bool integer = entry.isInt() || entry.isInt64();
        const auto number = integer ? (juce::int64) entry : 0;
        // The range tests must stay ahead of the bank lookup, which they keep in bounds: slot 1
        // reads row 0, and 0 or capacity + 1 never reach the index. Every entry is checked before
        // the first release.
        if (! integer || number < 1 || number > capacity || bank.bindings[(std::size_t) (number - 1)].status == BindingStatus::free)
            return buildErrorReply (processor, "Unknown or free automation slot.");
    }
    // In order; a slot listed twice is free by its second turn, and what
    // was released before stays released.
    for (const auto& entry : *slots)
        if (const auto released = processor.releaseAutomationSlot ((int) entry - 1); released.failed())
            return buildErrorReply (processor, released.getErrorMessage());
    return buildAutomationStatus (processor);
}

juce::var macroListing (PluginProcessor& processor, const juce::var&)
{
    return buildMacroListing (processor);
}

juce::var macroSet (PluginProcessor& processor, const juce::var& request)
{
    const auto index = request["index"];
    // A missing value is 0; anything else must be a JSON number.
    const auto value = request.getDynamicObject()->hasProperty ("value") ? request["value"] : juce::var (0);
    // The order matters: the type tests come before the conversions, and the finite test turns
    // away NaN, which would pass both range comparisons. Both ends of the range, 0 and 1, are
    // accepted.
    if (! index.isInt() || (int) index < 0 || (int) index >= macros::macroCount || ! isNumber (value)
        || ! std::isfinite ((double) value) || (double) value < 0.0 || (double) value > 1.0)
        return buildErrorReply (processor, "Invalid macro index or value outside 0 to 1.");

    auto* macro = processor.getMacro ((int) index);
    // Only the rack gives its macros to the host; elsewhere there is no
    // host to tell.
    if (processor.isRack())
    {
        // The gesture calls bracket the change so that a host recording automation sees one
        // complete edit; a begin without its end would leave the control held.
        macro->beginChangeGesture();
        macro->setValueNotifyingHost ((float) (double) value);
        macro->endChangeGesture();
    }
    else
        macro->setValue ((float) (double) value);
    return buildMacroListing (processor);
}

// Adding an operation takes a handler with this signature and a row here; the span handed out
// below picks it up by itself.
constexpr HostOperationEntry operations[] = {
    { "automation", &automationStatus },
    { "automation-bind", &automationBind },
    { "automation-release", &automationRelease },
    { "macros", &macroListing },
    { "macro-set", &macroSet },
};

} // namespace

juce::var buildAutomationStatus (PluginProcessor& processor)
{
    // The lock spans the request, the bank and the macro states, so the reply describes one
    // moment. The request builder locks as well while this lock is held, which the mutex has to
    // allow on the same thread.
    const std::lock_guard lock (processor.getMutex());
    // The authoring request brings host automation in first, so the
    // values below describe the same state as it.
    const auto activeRequest = processor.buildAuthoringRequest();

    // Indexes the parameters by module so that each slot needs one lookup. If a UUID occurs twice,
    // emplace keeps the first. An empty request leaves the map empty, and the slots then report
    // their own values.
    std::map<juce::String, juce::var> parametersByUuid;
    if (const auto* modules = activeRequest["modules"].getArray())
        for (const auto& module : *modules)
            if (module["uuid"].isString())
                parametersByUuid.emplace (module["uuid"].toString(), module["parameters"]);

    const auto& bank = processor.getAutomation().getBank();
    const int capacity = processor.getSlotCount();
    juce::Array<juce::var> bindings;
    for (int i = 0; i < capacity; ++i)
    {
        const auto& row = bank.bindings[(std::size_t) i];
        if (row.status == BindingStatus::free)
            continue;
        const auto* slot = processor.getSlot (i);
        // The host-side value is the fallback. A bound row reports the document's value instead
        // when that is a number, so it agrees with "activeRequest". The name is tested for
        // emptiness because a juce::Identifier must not be empty.
        double value = (double) slot->getValue();
        if (row.status == BindingStatus::bound && row.parameter.isNotEmpty())
            if (const auto found = parametersByUuid.find (row.uuid); found != parametersByUuid.end())
                if (const auto number = found->second[juce::Identifier (row.parameter)]; isNumber (number))
                    value = (double) number;

        auto entry = newReplyObject();
        setReplyProperty (entry, "slot", i + 1);
        setReplyProperty (entry, "parameterId", slot->getParameterID());
        setReplyProperty (entry, "uuid", row.uuid);
        setReplyProperty (entry, "typeId", row.typeId);
        setReplyProperty (entry, "parameter", row.parameter);
        setReplyProperty (entry, "parameterSchema", row.parameterSchema);
        setReplyProperty (entry, "status", statusName (row.status));
        setReplyProperty (entry, "name", slot->getName (128));
        setReplyProperty (entry, "value", value);
        // The text is formatted from the value chosen above, not from the slot's own, so the
        // number and its text cannot disagree.
        setReplyProperty (entry, "text", slot->getText ((float) value, 64));
        bindings.add (entry);
    }

    juce::Array<juce::var> macroBindings;
    const auto* buses = activeRequest["buses"].getArray();
    const auto* modules = activeRequest["modules"].getArray();
    for (int m = 0; m < macros::macroCount; ++m)
    {
        const auto& state = processor.getAutomation().getMacroState (m);
        for (int k = 0; k < state.targetCount; ++k)
        {
            const auto& [target, parameterId] = state.keys[(std::size_t) k];
            // This parameter name marks the target as a bus ID, not a module UUID. Such a target
            // never reaches the module search, even if no bus matches.
            if (parameterId == "gainDb")
            {
                // Buses are in the request only when the graph is written, so with a serial
                // default graph these targets produce no entries.
                if (buses != nullptr)
                    for (const auto& bus : *buses)
                        if (bus["id"].isString() && bus["id"].toString() == target)
                        {
                            auto entry = newReplyObject();
                            setReplyProperty (entry, "busId", target);
                            setReplyProperty (entry, "value", bus["gainDb"]);
                            setReplyProperty (entry, "status", "bound");
                            macroBindings.add (entry);
                        }
                continue;
            }
            if (modules == nullptr)
                continue;
            // UUIDs are compared without regard to case here, unlike the slot lookup above, and
            // the search stops at the first match. A target whose module is gone gives no entry at
            // all.
            for (const auto& module : *modules)
                if (module["uuid"].isString() && module["uuid"].toString().equalsIgnoreCase (target))
                {
                    const auto parameters = module["parameters"];
                    const auto number = isJsonObject (parameters) && parameterId.isNotEmpty()
                                            ? parameters.getDynamicObject()->getProperty (parameterId)
                                            : juce::var();
                    auto entry = newReplyObject();
                    setReplyProperty (entry, "uuid", target);
                    setReplyProperty (entry, "parameter", parameterId);
                    setReplyProperty (entry, "status", "bound");
                    // A parameter the module does not have, or one without a numeric value, keeps
                    // its entry with a null value, so the page still sees the binding.
                    setReplyProperty (entry, "value", isNumber (number) ? number : juce::var());
                    setReplyProperty (entry, "macro", m);
                    macroBindings.add (entry);
                    break;
                }
        }
    }

    auto reply = newReplyObject();
    setReplyProperty (reply, "ok", true);
    setReplyProperty (reply, "schemaVersion", 1);
    setReplyProperty (reply, "capacity", capacity);
    setReplyProperty (reply, "used", usedRows (bank));
    setReplyProperty (reply, "stateRevision", (juce::int64) processor.getStateRevision());
    setReplyProperty (reply, "timing", "block");
    setReplyProperty (reply, "automationRevision", (juce::int64) processor.automationRevision.load());
    setReplyProperty (reply, "bindings", bindings);
    setReplyProperty (reply, "activeRequest", forJson (activeRequest));
    setReplyProperty (reply, "macroBindings", macroBindings);
    return reply;
}

juce::var buildMacroListing (PluginProcessor& processor)
{
    const std::lock_guard lock (processor.getMutex());
    // Without this the listing could show macro values older than the host's latest automation.
    processor.syncHostAutomation();

    juce::Array<juce::var> list;
    for (int m = 0; m < macros::macroCount; ++m)
    {
        const auto* macro = processor.getMacro (m);
        // Lists the targets as stored, without looking for their modules or buses, so this list
        // can hold more than the status reply's "macroBindings".
        const auto& state = processor.getAutomation().getMacroState (m);
        juce::Array<juce::var> targets;
        for (int k = 0; k < state.targetCount; ++k)
        {
            auto target = newReplyObject();
            setReplyProperty (target, "uuid", state.keys[(std::size_t) k].first);
            setReplyProperty (target, "parameter", state.keys[(std::size_t) k].second);
            targets.add (target);
        }
        auto entry = newReplyObject();
        setReplyProperty (entry, "index", m);
        setReplyProperty (entry, "name", macro->getName (1024));
        setReplyProperty (entry, "value", (double) macro->getValue());
        setReplyProperty (entry, "bindings", (int) state.targetCount);
        setReplyProperty (entry, "targets", targets);
        list.add (entry);
    }

    auto reply = newReplyObject();
    setReplyProperty (reply, "ok", true);
    setReplyProperty (reply, "macros", list);
    setReplyProperty (reply, "skipped", processor.getMacroSkippedCount());
    return reply;
}

// The automation and macro requests: "automation", "automation-bind",
// "automation-release", "macros" and "macro-set".
std::span<const HostOperationEntry> automationOperations()
{
    // The table has static storage, so the span stays valid for the whole run and callers need no
    // copy.
    return operations;
}

} // namespace orvik
