/*
 * Ties host automation slots to module parameters, and keeps those ties correct when the rack's
 * modules change. Each slot has a binding row, which names its target by UUID, type, parameter and
 * schema, and a route, which holds the target's current indices for the audio thread. Binding
 * fills both, while a rebind works the route out again from the row, since indices may shift but
 * the row's keys do not. The processor's bind, release and lookup methods take the mutex, and the
 * ProcessorAutomation methods they call do not lock. A rebind also settles the seen counters, so
 * it must run while the audio thread is held out.
 */
#include <cmath>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{

namespace
{

// A type that is not in the catalogue gives schema 0.
int currentSchema (const juce::String& typeId)
{
    const auto* entry = registry::findCatalogueEntry (registry::toView (typeId));
    return entry != nullptr ? entry->parameterSchema : 0;
}

// The returned pointer points into the caller's vector and is good only as long as that vector is
// unchanged. When nothing matches, indexOut keeps its old value.
const ModuleRecord* findModule (const std::vector<ModuleRecord>& modules, const juce::String& uuid, int* indexOut)
{
    for (std::size_t i = 0; i < modules.size(); ++i)
        if (modules[i].uuid == uuid)
        {
            *indexOut = (int) i;
            return &modules[i];
        }
    return nullptr;
}

} // namespace

// Binding and rebinding both look parameters up here, so a row that names a parameter kept away
// from slots ends as unknownParameter on the next rebind instead of getting a route.
int bindableParameterIndex (const juce::String& typeId, const juce::String& parameterId)
{
    const auto type = registry::toView (typeId);
    // A parameter in the type's list that its row keeps away from slots.
    if (const auto* row = registry::findModuleRow (type))
        for (const auto id : row->unboundParameters)
            if (registry::toView (parameterId) == id)
                return -1;
    return registry::findParameterIndex (type, parameterId);
}

// Returns the slot that already holds this parameter, or takes the lowest free one. On failure the
// message also becomes the status text, and slotOut is not written.
juce::Result PluginProcessor::bindAutomation (const juce::String& uuid, const juce::String& parameterId, int* slotOut)
{
    const std::lock_guard lock (mutex);
    const auto failure = [this] (const juce::String& message) {
        statusText = message;
        return juce::Result::fail (message);
    };

    syncHostAutomation();
    auto& bank = automationSide.getBank();
    // A local copy of the list, which the module pointer below points into, so it has to stay in
    // scope until the value has been read.
    const auto modules = racks.documentRack().getModules();
    int moduleIndex = -1;
    const auto* module = findModule (modules, uuid, &moduleIndex);
    if (module == nullptr)
        return failure ("Module UUID not found.");
    if (! registry::isIntegrated (module->typeId))
        return failure ("Unavailable module: its preserved data cannot be automated.");
    const auto type = registry::toView (module->typeId);
    const int parameterIndex = bindableParameterIndex (module->typeId, parameterId);
    if (parameterIndex < 0)
        return failure ("Unknown parameter ID for " + module->typeId + ".");

    const auto fullMessage = "All " + juce::String (bank.slotCount)
                             + " host automation slots are in use. Release unused or inactive slots first.";
    const int schema = currentSchema (module->typeId);
    if (bank.slotCount == 0)
        return failure (fullMessage);

    // Binding the same parameter twice gives the same slot back. Rows that are not free count even
    // when inactive, but the schema must match too: a row stored under schema 1 is passed over
    // when the module is now at schema 2, and a second slot is taken.
    for (int i = 0; i < bank.slotCount; ++i)
    {
        const auto& row = bank.bindings[(std::size_t) i];
        if (row.status != automation::BindingStatus::free && row.uuid == uuid && row.typeId == module->typeId
            && row.parameter == parameterId && row.parameterSchema == schema)
        {
            if (slotOut != nullptr)
                *slotOut = i;
            return juce::Result::ok();
        }
    }

    int slot = -1;
    for (int i = 0; i < bank.slotCount && slot < 0; ++i)
        if (bank.bindings[(std::size_t) i].status == automation::BindingStatus::free)
            slot = i;
    if (slot < 0)
        return failure (fullMessage);

    const auto& descriptor = registry::getParameterDescriptors (type)[(std::size_t) parameterIndex];
    // The row is filled before the route is published, and setBinding also refreshes the slot's
    // name and default value, so these are in place when the host hears of the new value below.
    bank.setBinding (slot, { uuid, module->typeId, parameterId, schema }, automation::BindingStatus::bound);
    bank.routes[(std::size_t) slot].store (automation::makeRoute (moduleIndex, parameterIndex, descriptor.steps),
                                           std::memory_order_release);

    auto* s = bank.slots[(std::size_t) slot];
    {
        // Marked as internal so that the slot neither drops the write during an editor hold, as it
        // would a host write, nor starts a new hold.
        const automation::ScopedWriteOrigin origin (bank, automation::WriteOrigin::internal);
        s->setValueNotifyingHost (module->values[(std::size_t) parameterIndex]);
    }
    // Records the write just made as already seen on the message side. The audio side's counter is
    // left alone here, as it belongs to the audio thread.
    bank.messageSeen[(std::size_t) slot] = (std::int32_t) automation::wordCounter (s->getValueWord());

    updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged (true));
    ++automationRevision;
    if (slotOut != nullptr)
        *slotOut = slot;
    return juce::Result::ok();
}

// Frees the row and its name only. The route is not changed here, and the host is not told;
// releaseAutomationSlot does both.
bool PluginProcessor::releaseAutomationBinding (int slot)
{
    const std::lock_guard lock (mutex);
    return automationSide.releaseBinding (slot);
}

juce::Result PluginProcessor::releaseAutomationSlot (int slot)
{
    const std::lock_guard lock (mutex);
    auto& bank = automationSide.getBank();
    if (slot < 0 || slot >= bank.slotCount || bank.bindings[(std::size_t) slot].status == automation::BindingStatus::free)
    {
        statusText = "Unknown or free automation slot.";
        return juce::Result::fail (statusText);
    }
    // The route first: from here on the audio thread leaves the module
    // parameter alone, whatever the host still sends to the slot.
    bank.routes[(std::size_t) slot].store (0, std::memory_order_release);
    // An editor gesture still open on this slot is ended while the row is still bound.
    if (automationSide.getEditorGestureSlot() == slot)
        automationSide.endEditorGesture();
    automationSide.releaseBinding (slot);
    updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged (true));
    ++automationRevision;
    return juce::Result::ok();
}

bool ProcessorAutomation::releaseBinding (int slot)
{
    if (slot < 0 || slot >= bank.slotCount)
        return false;
    auto& row = bank.bindings[(std::size_t) slot];
    if (row.status == automation::BindingStatus::free)
        return false;
    // Resetting the row also makes its status free, as the search for a free slot expects, and the
    // refresh then gives the slot its free name again.
    row = {};
    bank.refreshSlotName (slot);
    return true;
}

automation::AutomationBinding PluginProcessor::getBinding (int slot) const
{
    const std::lock_guard lock (mutex);
    return automationSide.getBinding (slot);
}

automation::AutomationBinding ProcessorAutomation::getBinding (int slot) const
{
    // A slot number out of range gives a default row instead of an error.
    return slot >= 0 && slot < bank.slotCount ? bank.bindings[(std::size_t) slot] : automation::AutomationBinding {};
}

void PluginProcessor::rebindAutomation (bool notifyHost, const std::vector<automation::AutomationSnapshot>& snapshots)
{
    // The seen counters and the applied change count belong to the audio
    // thread; they are rewritten only because it is held out.
    jassert (racks.isAudioHeldOut());
    if (automationSide.rebind (racks.documentRack().getModules(), notifyHost, snapshots))
        updateHostDisplay (juce::AudioProcessorListener::ChangeDetails().withParameterInfoChanged (true));
}

// Works each row's status out afresh, so a row that was inactive becomes bound again once its
// module is back with the same type and schema. Returns true when a status changed, which tells
// the caller to refresh the host's display. The audio thread must be held out, because its seen
// counters are written here.
bool ProcessorAutomation::rebind (const std::vector<ModuleRecord>& modules, bool notifyHost,
                                  const std::vector<automation::AutomationSnapshot>& snapshots)
{
    using automation::BindingStatus;
    std::size_t cursor = 0;
    bool conflict = false, displayChanged = false;

    for (int i = 0; i < bank.slotCount; ++i)
    {
        const auto index = (std::size_t) i;
        auto& row = bank.bindings[index];
        auto* slot = bank.slots[index];
        // Gives both sides the same seen counter, so that neither takes the word with that counter
        // for a new change.
        auto settle = [&] (std::uint32_t counter) { bank.audioSeen[index] = bank.messageSeen[index] = (std::int32_t) counter; };

        if (row.status == BindingStatus::free)
        {
            bank.routes[index].store (0, std::memory_order_release);
            settle (automation::wordCounter (slot->getValueWord()));
            continue;
        }

        int moduleIndex = -1;
        const auto* module = findModule (modules, row.uuid, &moduleIndex);
        int parameterIndex = -1;
        auto status = BindingStatus::bound;
        // The order matters: the first mismatch decides the status, and each test relies on those
        // before it. The parameter index is looked up only once type and schema agree, and it is
        // checked against the module's own value count because it is used to index those values
        // below.
        if (module == nullptr || ! registry::isIntegrated (module->typeId))
            status = BindingStatus::missingModule;
        else if (module->typeId != row.typeId)
            status = BindingStatus::typeChanged;
        else if (currentSchema (row.typeId) != row.parameterSchema)
            status = BindingStatus::schemaChanged;
        else if (parameterIndex = bindableParameterIndex (row.typeId, row.parameter);
                 parameterIndex < 0 || (std::size_t) parameterIndex >= module->values.size())
            status = BindingStatus::unknownParameter;

        if (status != row.status)
        {
            row.status = status;
            bank.refreshSlotName (i);
            displayChanged = true;
        }

        // An inactive row keeps its keys but loses its route, so host writes to the slot no longer
        // reach the rack. Its current word is settled, so those writes are not replayed if the row
        // becomes bound again.
        if (status != BindingStatus::bound)
        {
            if (editorGestureSlot == i)
                endEditorGesture();
            bank.routes[index].store (0, std::memory_order_release);
            settle (automation::wordCounter (slot->getValueWord()));
            continue;
        }

        const auto& descriptor = registry::getParameterDescriptors (registry::toView (row.typeId))[(std::size_t) parameterIndex];
        bank.routes[index].store (automation::makeRoute (moduleIndex, parameterIndex, descriptor.steps), std::memory_order_release);
        const float m = module->values[(std::size_t) parameterIndex];

        // Slots and snapshots are walked in step, so the snapshots must be sorted by rising slot
        // number. With snapshots for slots 2 and 5, the cursor moves on to 5 when i is 3 and waits
        // there until i is 5. An unsorted entry would be passed over.
        while (cursor < snapshots.size() && snapshots[cursor].slot < i)
            ++cursor;
        // The keys are compared as well as the slot number, since the slot may have been given to
        // another parameter after the snapshot was taken.
        const bool snapshotMatches = cursor < snapshots.size() && snapshots[cursor].slot == i && snapshots[cursor].uuid == row.uuid
                                     && snapshots[cursor].typeId == row.typeId && snapshots[cursor].parameter == row.parameter
                                     && snapshots[cursor].parameterSchema == row.parameterSchema;
        if (snapshotMatches)
        {
            const auto stored = snapshots[cursor].word;
            const auto counter = automation::wordCounter (stored);
            if (m == automation::wordValue (stored))
            {
                // The module already has the snapshot's value, so a different word means the slot
                // was written since. Settling on the snapshot's counter keeps that write pending:
                // with 7 in the snapshot and 8 in the slot, 7 is marked as seen and 8 is still
                // applied.
                if (slot->getValueWord() != stored)
                    conflict = true;
                settle (counter);
            }
            else if (slot->exchangeWord (stored, automation::makeWord (counter + 1, m)))
            {
                // The exchange bypasses Slot::store, so the change count has to be raised by hand.
                bank.changeCount.fetch_add (1, std::memory_order_release);
                slot->beginChangeGesture();
                // The host may write again straight after the exchange. The module's value is
                // announced only while the slot still holds it, so that listeners are not sent a
                // value already replaced.
                if (automation::wordValue (slot->getValueWord()) == m)
                    slot->sendValueChangedMessageToListeners (m);
                slot->endChangeGesture();
                settle (counter + 1);
            }
            else
            {
                // The slot no longer held the snapshot's word, so the newer write wins over the
                // module's value and stays unseen for the audio thread to apply.
                conflict = true;
                settle (counter);
            }
            continue;
        }

        // Without a matching snapshot there is no way to tell whether the host wrote meanwhile, so
        // the module's value simply replaces the slot's.
        if (m != slot->getValue())
        {
            const automation::ScopedWriteOrigin origin (bank, automation::WriteOrigin::internal);
            if (notifyHost)
            {
                slot->beginChangeGesture();
                slot->setValueNotifyingHost (m);
                slot->endChangeGesture();
            }
            else
                slot->setValue (m);
        }
        // Read after the write above, so the counter covers it and the value is not sent back to
        // the module it came from.
        settle (automation::wordCounter (slot->getValueWord()));
    }

    // A host write that raced the install stays unseen; a full rescan on the
    // next block makes the audio thread pick it up.
    if (conflict)
        bank.appliedChangeCount = bank.changeCount.load (std::memory_order_acquire) - 1;
    return displayChanged;
}

} // namespace orvik
