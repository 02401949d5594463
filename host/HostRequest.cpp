/*
 * Routes one host request to the function that serves its "op" and returns that function's reply.
 * The request groups' entries are merged once into a table indexed like hostOperationNames, so a
 * name search yields the slot to call. The dispatcher holds the processor's mutex from before it
 * parses the request until the operation returns, and brings the processor up to date before it
 * checks revisions or looks up the name. Operations can therefore rely on a settled state without
 * locking for themselves.
 */
#include "host/HostRequest.h"

#include <cstdint>
#include <mutex>

#include "engine/registry/ModuleCatalogue.h"
#include "host/HostReplies.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

// Index of the first protocol operation of exactly this name, or -1.
int findOperation (std::string_view op)
{
    for (std::size_t i = 0; i < hostOperationNames.size(); ++i)
        if (hostOperationNames[i] == op)
            return (int) i;
    return -1;
}

// A request's "stateRevision" names the current state: an integer, not
// negative, equal to it.
bool isCurrentRevision (const juce::var& value, std::uint64_t current)
{
    if (! (value.isInt() || value.isInt64()))
        return false;
    const auto revision = (juce::int64) value;
    // The sign is tested before the cast: -1 would otherwise become the largest unsigned value and
    // could be compared as a real revision.
    return revision >= 0 && (std::uint64_t) revision == current;
}

} // namespace

juce::Result makeHostOperationTable (std::initializer_list<std::span<const HostOperationEntry>> groups,
                                     HostOperationTable& table)
{
    // Null doubles as the "not yet served" mark for the duplicate test below, so stale pointers
    // must go first.
    table.fill (nullptr);
    for (const auto& group : groups)
        for (const auto& entry : group)
        {
            const auto name = juce::String::fromUTF8 (entry.op.data(), (int) entry.op.size());
            const int index = findOperation (entry.op);
            if (index < 0)
                return juce::Result::fail ("\"" + name + "\" is no host operation.");
            if (entry.run == nullptr)
                return juce::Result::fail ("\"" + name + "\" has no function.");
            if (table[(std::size_t) index] != nullptr)
                return juce::Result::fail ("\"" + name + "\" is served twice.");
            table[(std::size_t) index] = entry.run;
        }
    return juce::Result::ok();
}

const HostOperationTable& hostOperationTable()
{
    static const HostOperationTable table = [] {
        HostOperationTable made;
        [[maybe_unused]] const auto result
            = makeHostOperationTable ({ editOperations(), automationOperations(), meterOperations(), presetOperations() }, made);
        // A failed merge leaves the entries placed so far; names after the failing entry stay null
        // and are answered as unsupported.
        jassert (result.wasOk());
        return made;
    }();
    return table;
}

juce::var dispatchHostRequest (PluginProcessor& processor, const juce::var& request, const HostOperationTable& table)
{
    const std::lock_guard lock (processor.getMutex());

    const auto* object = request.isArray() ? nullptr : request.getDynamicObject();
    const auto opValue = object != nullptr ? object->getProperty ("op") : juce::var();
    if (! opValue.isString())
        return buildErrorReply (processor, "Invalid host request.");
    const auto op = opValue.toString();

    // Before every operation, an unknown one too.
    processor.releaseRetiredRack();
    processor.syncHostAutomation();

    // The comparison follows the synchronisation above, so it uses the revision as it stands
    // afterwards. A request without "stateRevision" skips the check.
    if ((op == "apply" || op == "document") && object->hasProperty ("stateRevision")
        && ! isCurrentRevision (object->getProperty ("stateRevision"), processor.getStateRevision()))
        return buildErrorReply (processor, "Host state changed. Reload the current document before applying this older edit.");

    const int index = findOperation (registry::toView (op));
    if (index < 0 || table[(std::size_t) index] == nullptr)
        return buildErrorReply (processor, "Unsupported host operation.");
    return table[(std::size_t) index] (processor, request);
}

juce::var PluginProcessor::handleHostRequest (const juce::var& request)
{
    return dispatchHostRequest (*this, request, hostOperationTable());
}

} // namespace orvik
