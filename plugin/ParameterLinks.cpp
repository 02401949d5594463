/*
 * Keeps the linked parameters of modules in step through shared cells, each picked by link scope
 * and group. A rebuild walks the document rack, gives linked modules an entry, and either adopts
 * the values a cell already holds or publishes the module's own. A sync pass then compares
 * sequence numbers: if the cell has not moved, a difference arose here and is published; if it
 * has, the cell's values win. The timer triggers pending rebuilds with the audio thread held out,
 * because a rebuild rewrites the entries and seen counters both sides use.
 */
#include <sched.h>

#include <cmath>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{
namespace
{

// Which link a module takes part in, if any, and through which parameters.
struct LinkKind
{
    int group = 0;
    std::array<const char*, 3> ids {};
    bool harmoniser = false;
};

float valueOf (const ModuleRecord& module, int index)
{
    return index >= 0 && (std::size_t) index < module.values.size() ? module.values[(std::size_t) index] : 0.0f;
}

// The kind of a module: group 0 when it links nothing or its type lacks a
// parameter the kind needs.
LinkKind linkKindOf (const ModuleRecord& module)
{
    if (! registry::isIntegrated (module.typeId))
        return {};
    const auto type = registry::toView (module.typeId);
    const auto index = [&] (const char* id) {
        const int i = registry::findParameterIndex (type, id);
        // A negative lookup result becomes a huge size_t, so this one comparison rejects both an
        // unknown id and an index past the module's values.
        return (std::size_t) i < module.values.size() ? i : -1;
    };

    const auto* row = registry::findModuleRow (type);
    if (row == nullptr)
        return {};
    const auto& role = row->link;
    LinkKind kind;
    kind.ids = { role.ids[0], role.ids[1], role.ids[2] };
    if (role.kind == registry::LinkRole::group)
    {
        const int group = index ("group");
        if (group < 0)
            return {};
        // The normalised group value has five positions: 0 gives 0 (unlinked), 0.25 gives 1 and
        // 1.0 gives 4. Values in between round, so 0.3 becomes 1.2 and then group 1.
        kind.group = (int) std::lroundf (4.0f * valueOf (module, group));
        if (kind.group < 1 || kind.group > 4)
            return {};
    }
    else if (role.kind == registry::LinkRole::key)
    {
        // This form reads no group parameter: its modules share one fixed group within a link
        // scope.
        kind.group = keyLinkGroup;
        kind.harmoniser = role.harmoniserForm;
    }
    else
        return {};
    const char* const condition = role.condition;

    const int on = index (condition);
    // The negated comparison also treats a NaN as switched off.
    if (on < 0 || ! (valueOf (module, on) >= 0.5f))
        return {};
    // Requiring all three here is what lets rebuildLinks look the same ids up again without
    // testing the result.
    for (const char* id : kind.ids)
        if (index (id) < 0)
            return {};
    if (kind.harmoniser && index ("key-set") < 0)
        return {};
    return kind;
}

std::array<float, 3> linkedValues (const ModuleRecord& module, const LinkEntry& entry)
{
    std::array<float, 3> values {};
    for (std::size_t k = 0; k < 3; ++k)
        values[k] = entry.parameterIndex[k] >= 0 ? valueOf (module, entry.parameterIndex[k]) : 0.0f;
    return values;
}

bool differ (const std::array<float, 3>& a, const std::array<float, 3>& b)
{
    // The comparison is exact, so cell values go through cellToModuleForm before they get here.
    // Negating the equality makes a NaN count as different.
    return ! (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]);
}

// A consistent reading with bounded waiting: a cell that stays busy for 64
// attempts is left for the next pass.
bool readLinkCellPatiently (const LinkCell& cell, LinkReading& reading)
{
    for (int attempt = 0; attempt < 64; ++attempt)
    {
        if (tryReadLinkCell (cell, reading))
            return true;
        // Gives a writer that is halfway through the cell a chance to finish before the next
        // attempt.
        sched_yield();
    }
    return false;
}

} // namespace

void ProcessorAutomation::releaseLinkCells() noexcept
{
    // Returns the one user count per entry that rebuildLinks took. Clearing linkCount at the end
    // keeps a second call from subtracting again.
    const int count = linkCount.load (std::memory_order_relaxed);
    for (int i = 0; i < count; ++i)
        if (auto* cell = linkEntries[(std::size_t) i].cell)
            cell->users.fetch_sub (1, std::memory_order_relaxed);
    linkCount.store (0, std::memory_order_release);
}

void PluginProcessor::rebuildLinks()
{
    automationSide.rebuildLinks (racks.documentRack(), racks.playingRack());
}

bool PluginProcessor::syncLinks()
{
    const std::lock_guard lock (mutex);
    return automationSide.syncLinks (racks.documentRack(), racks.playingRack());
}

void ProcessorAutomation::rebuildLinks (Rack& documentRack, Rack* playingRack)
{
    auto& registry = LinkRegistry::instance();
    const auto modules = documentRack.getModules();
    // Taken from the same module list the entries are built from, so syncLinks can later tell that
    // the list no longer matches them.
    linksSignature = computeLinkSignature (modules);
    releaseLinkCells();
    linksDirty = false;

    int count = 0;
    // Once maxLinkEntries entries exist, the remaining modules stay unlinked.
    for (std::size_t m = 0; m < modules.size() && count < maxLinkEntries; ++m)
    {
        const auto& module = modules[m];
        const auto kind = linkKindOf (module);
        if (kind.group == 0)
            continue;
        auto* cell = findLinkCell (linkScope, kind.group);
        if (cell == nullptr)
            continue;

        const auto type = registry::toView (module.typeId);
        auto& entry = linkEntries[(std::size_t) count];
        entry = {};
        entry.moduleIndex = (std::int32_t) m;
        entry.cell = cell;
        entry.moduleUuid = module.uuid;
        entry.harmoniser = kind.harmoniser;
        for (std::size_t k = 0; k < 3; ++k)
        {
            entry.parameterId[k] = kind.ids[k];
            entry.parameterIndex[k] = registry::findParameterIndex (type, kind.ids[k]);
        }
        if (kind.harmoniser)
            entry.keySetIndex = registry::findParameterIndex (type, "key-set");

        const auto own = linkedValues (module, entry);
        // Under the registry's mutex no writer can be inside, so this never
        // waits on the sequence while the audio thread is held.
        const auto reading = registry.readLocked (*cell);
        std::int32_t sequence = reading.sequence;
        // A sequence other than 0 means the cell has been published, and then it wins over the
        // module. With two modules of one group at 0.2 and 0.7 and an unused cell, the first
        // publishes 0.2 and the second finds that and takes it over.
        if (sequence != 0)
        {
            if (const auto shared = cellToModuleForm (entry, reading.values); differ (shared, own))
            {
                applyLinkValues (documentRack, entry, shared);
                if (playingRack != nullptr)
                    applyLinkValues (*playingRack, entry, shared);
            }
        }
        else
            sequence = registry.publish (*cell, moduleToCellForm (entry, own), instanceId);

        // Both sides start at the current sequence, so neither mistakes the values just settled
        // for news.
        entry.audioSeen = entry.messageSeen = sequence;
        cell->users.fetch_add (1, std::memory_order_relaxed);
        // Raised after the entry is complete: a reader that loads the count with acquire then sees
        // no half-filled entry.
        linkCount.store (++count, std::memory_order_release);
    }
}

bool ProcessorAutomation::syncLinks (Rack& documentRack, Rack* playingRack)
{
    const int count = linkCount.load (std::memory_order_relaxed);
    // With a scope but no entries the pass goes on, since a module may have begun to link and the
    // signature check below has to notice it.
    if (count == 0 && linkScope.isEmpty())
        return false;

    auto& registry = LinkRegistry::instance();
    const auto modules = documentRack.getModules();
    if (linksSignatureDiffers (modules))
        linksDirty = true;

    // Takes a value set over to another entry of this processor at once, on
    // both racks.
    const auto takeOver = [&documentRack, playingRack] (const LinkEntry& entry, const std::array<float, 3>& cellValues) {
        const auto values = cellToModuleForm (entry, cellValues);
        for (auto* rack : { &documentRack, playingRack })
        {
            if (rack == nullptr)
                continue;
            applyLinkValues (*rack, entry, values);
            if (entry.keySetIndex >= 0)
                (void) rack->setModuleParameter (entry.moduleUuid, "key-set", 1.0f);
        }
    };

    bool changed = false;
    // The module list is a copy made before this pass changes anything. An entry updated by
    // takeOver would still show its old value there, look like a local change and publish that old
    // value back, so it is marked and skipped.
    std::array<bool, maxLinkEntries> handled {};
    for (int i = 0; i < count; ++i)
    {
        auto& entry = linkEntries[(std::size_t) i];
        if (handled[(std::size_t) i] || entry.cell == nullptr || entry.moduleIndex < 0
            || (std::size_t) entry.moduleIndex >= modules.size())
            continue;
        const auto& module = modules[(std::size_t) entry.moduleIndex];
        // The rack has changed since the entries were built; the entry waits for the rebuild
        // rather than touch another module.
        if (module.uuid != entry.moduleUuid)
            continue;

        const auto own = linkedValues (module, entry);
        LinkReading reading;
        if (! readLinkCellPatiently (*entry.cell, reading))
            continue;
        const auto shared = cellToModuleForm (entry, reading.values);

        // The cell has not moved since this side last looked, so any difference was made here. If
        // both moved, the branch further down lets the cell win.
        if (reading.sequence == entry.messageSeen)
        {
            if (! differ (own, shared))
                continue;

            // Changed here: publish it.
            std::array<float, 3> published = own;
            if (entry.harmoniser)
            {
                const auto ownInCellForm = moduleToCellForm (entry, own);
                // Only the first value changed: the cell's second and third go back as they were
                // read, without a round trip through the module form.
                if (own[1] == shared[1] && own[2] == shared[2])
                    published = { own[0], reading.values[1], reading.values[2] };
                else if (own[1] == shared[1])
                    published = { own[0], ownInCellForm[1], own[2] };
                else
                {
                    // A new harmoniser scale drops the note set it had.
                    const std::array<float, 3> reset { own[0], snapToGrid (own[1], 3), 0.0f };
                    applyLinkValues (documentRack, entry, reset);
                    if (playingRack != nullptr)
                        applyLinkValues (*playingRack, entry, reset);
                    published = { own[0], ownInCellForm[1], 0.0f };
                }
            }
            const auto sequence = registry.publish (*entry.cell, published, instanceId);
            // Recorded so that the next pass does not take this publication for someone else's.
            entry.messageSeen = sequence;
            for (int j = 0; j < count; ++j)
            {
                auto& other = linkEntries[(std::size_t) j];
                if (j == i || other.cell != entry.cell)
                    continue;
                takeOver (other, published);
                other.messageSeen = sequence;
                handled[(std::size_t) j] = true;
            }
            changed = true;
            continue;
        }

        // Written elsewhere. The playing rack follows on the audio thread.
        if (reading.owner != instanceId)
        {
            // The cell's values replace the module's own, including a local change made since the
            // last pass.
            if (differ (shared, own))
            {
                applyLinkValues (documentRack, entry, shared);
                changed = true;
            }
            // Checked even when the three values already agree, because the switch is not one of
            // them.
            if (entry.keySetIndex >= 0 && ! (valueOf (module, entry.keySetIndex) >= 0.5f))
            {
                (void) documentRack.setModuleParameter (entry.moduleUuid, "key-set", 1.0f);
                changed = true;
            }
        }
        // Advanced last, after the values are taken over; a write carrying this instance's own id
        // needs nothing more than this.
        entry.messageSeen = reading.sequence;
    }
    return changed;
}

void PluginProcessor::applyLinks()
{
    const std::lock_guard lock (mutex);
    syncHostAutomation();
    // Before preparation the dirty flag simply stays set, and a later tick picks it up.
    if (automationSide.areLinksDirty() && prepared.load (std::memory_order_acquire))
    {
        racks.holdAudio();
        rebuildLinks();
        // A processor that is not ready keeps its audio thread held out after the rebuild.
        if (ready.load (std::memory_order_acquire))
            racks.releaseAudio();
    }
}

PluginProcessor::LinkTimer::~LinkTimer()
{
    // Must happen here: the base destructor runs after ownerMutex and processor are gone, too late
    // for a tick that uses them.
    stopTimer();
}

void PluginProcessor::LinkTimer::timerCallback()
{
    // Held through the whole tick, which is what makes detach wait. The order is ownerMutex first,
    // then the processor's mutex, so detach must not be called with the latter held.
    const std::lock_guard lock (ownerMutex);
    if (processor != nullptr)
        processor->applyLinks();
}

void PluginProcessor::LinkTimer::detach()
{
    stopTimer();
    // Waits for a tick in progress; none starts on the processor after this.
    const std::lock_guard lock (ownerMutex);
    processor = nullptr;
}

void PluginProcessor::retireLinkTimer()
{
    if (linkTimer == nullptr)
        return;
    linkTimer->detach();
    // Off the message thread a tick may already be dispatched to this timer
    // object, so the message thread deletes it, after that tick.
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager != nullptr && ! manager->isThisTheMessageThread())
    {
        auto* timer = linkTimer.release();
        // When the message cannot be posted the lambda will not run, so the timer is deleted here
        // instead.
        if (! juce::MessageManager::callAsync ([timer] { delete timer; }))
            delete timer;
        return;
    }
    linkTimer.reset();
}

} // namespace orvik
