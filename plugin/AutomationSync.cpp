/*
 * Carries parameter values between the host's slots and the module racks, in both directions. A
 * sync pass compares each bound slot's change counter with the one last seen and offers fresh
 * values to the document rack; an editor's edit goes into the racks first and then into its slot.
 * Both paths record the counter in messageSeen, so a value handled once is not handled again. The
 * PluginProcessor methods take the processor's mutex and call one another while holding it, so it
 * has to be recursive.
 */
#include <cmath>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{

namespace
{

juce::String debugTime (std::uint32_t milliseconds)
{
    // Wraps at 2^20 ms, about 17.5 minutes, like the 20-bit time of a ring record, so both kinds
    // of log line share one time scale: 1048577 prints as 1.
    return juce::String (milliseconds % 1048576u);
}

// Builds that re-install their one module instead of refusing an
// automated latency change.
bool reinstallsForLatency (const juce::String& typeId)
{
    const auto* row = registry::findModuleRow (registry::toView (typeId));
    return row != nullptr && row->reinstallsForLatency;
}

void appendDebugText (const juce::File& log, const juce::String& line)
{
    // Failing appends are ignored: the log is a diagnostic.
    (void) log.appendText (line, false, false, "\r\n");
}

} // namespace

void ProcessorAutomation::appendDebugLine (const juce::String& text)
{
    if (debugLog == juce::File())
        return;
    appendDebugText (debugLog, debugTime (juce::Time::getMillisecondCounter()) + " " + text + "\n");
}

void ProcessorAutomation::drainDebugRing()
{
    const auto w = bank.ringWriteIndex.load (std::memory_order_acquire);
    // The indices run freely and their difference is unsigned, so it stays right when they wrap. A
    // reader more than 256 records behind skips to the oldest one the ring can hold: with w = 300
    // and a read index of 10, 290 are pending and reading starts at 44.
    const auto start = w - debugReadIndex <= (std::uint32_t) automation::debugRingSize ? debugReadIndex
                                                                                        : w - (std::uint32_t) automation::debugRingSize;
    for (auto k = start; k != w; ++k)
    {
        const auto record = bank.debugRing[k % (std::uint32_t) automation::debugRingSize].load (std::memory_order_acquire);
        const auto time = (std::uint32_t) (record >> 44);
        const bool leftOut = ((record >> 43) & 1u) != 0;
        const auto slot = (int) ((record >> 32) & 0x7ffu);
        // A record keeps its float bits in the low half just as a value word does, so the same
        // helper reads both.
        const auto value = automation::wordValue (record);
        appendDebugText (debugLog, debugTime (time) + " host lane " + juce::String (slot) + " = " + juce::String (value, 6)
                         + (leftOut ? "  LEFT OUT (editor hold)" : "") + "\n");
    }
    debugReadIndex = w;
}

bool PluginProcessor::syncHostAutomation()
{
    const std::lock_guard lock (mutex);
    if (automationSide.isDebugLogEnabled())
        automationSide.drainDebugRing();

    auto& bank = automationSide.getBank();

    bool changed = false;
    std::optional<std::vector<ModuleRecord>> modules;
    juce::String deferredParameter;
    float deferredValue = 0.0f;

    for (int i = 0; i < bank.slotCount; ++i)
    {
        const auto index = (std::size_t) i;
        const auto& row = bank.bindings[index];
        if (row.status != automation::BindingStatus::bound)
            continue;
        const auto word = bank.slots[index]->getValueWord();
        const auto counter = (std::int32_t) automation::wordCounter (word);
        if (counter == bank.messageSeen[index])
            continue;
        // Recorded before the value is applied, so one that is skipped or refused below is not
        // tried again until the slot is stored to once more.
        bank.messageSeen[index] = counter;

        const ParameterDescriptor* descriptor = nullptr;
        {
            const std::lock_guard displayLock (bank.displayMutex);
            descriptor = bank.display[index].descriptor;
        }
        if (descriptor == nullptr)
            continue;
        float v = automation::wordValue (word);
        // A NaN would pass through jlimit, since its comparisons are false. Infinities also become
        // 0 here, not the nearer end of the range.
        if (! std::isfinite (v))
            v = 0.0f;
        v = snapToGrid (juce::jlimit (0.0f, 1.0f, v), descriptor->steps);

        const auto type = registry::toView (row.typeId);
        if (registry::hasParameterDependentLatency (type))
        {
            // The module list is copied only when such a type turns up, then reused until an
            // accepted write makes its values stale.
            if (! modules.has_value())
                modules = racks.documentRack().getModules();
            const auto found = std::find_if (modules->begin(), modules->end(), [&] (const ModuleRecord& m) { return m.uuid == row.uuid; });
            const auto p = registry::findParameterIndex (type, row.parameter);
            if (found != modules->end() && p >= 0 && (std::size_t) p < found->values.size())
            {
                auto next = found->values;
                next[(std::size_t) p] = v;
                if (! registry::keepsLatency (type, found->values.data(), found->values.size(), next.data(), next.size()))
                {
                    // The value would change the latency. A build that does not reinstall leaves
                    // the document's value as it was; one that does defers the value while it is
                    // playing, and otherwise just stores it below.
                    if (! reinstallsForLatency (typeId))
                        continue;
                    if (ready.load (std::memory_order_acquire))
                    {
                        deferredParameter = row.parameter;
                        deferredValue = v;
                        continue;
                    }
                }
            }
        }

        if (racks.documentRack().setModuleParameter (row.uuid, row.parameter, v).wasOk())
        {
            appendAutomationDebugLine ("taken lane " + juce::String (i) + " " + row.uuid + " " + row.parameter + " = "
                                       + juce::String (v, 6));
            changed = true;
            modules.reset();
        }
    }

    if (deferredParameter.isNotEmpty())
    {
        // Installing waits for the end of the loop because it can rewrite the binding rows the
        // loop refers to. Writing the state only now also includes the values accepted above.
        auto document = racks.documentRack().writeState();
        auto* module = document != nullptr && document->getChildByName ("Modules") != nullptr
                           ? document->getChildByName ("Modules")->getChildByName ("Module")
                           : nullptr;
        auto* parameters = module != nullptr ? module->getChildByName ("Parameters") : nullptr;
        auto* parameter = parameters != nullptr ? parameters->getChildByAttribute ("id", deferredParameter) : nullptr;
        if (parameter != nullptr)
        {
            parameter->setAttribute ("value", (double) deferredValue);
            std::unique_ptr<juce::XmlElement> noRoot;
            if (installDocument (*document, {}, false, true, noRoot, nullptr).wasOk())
                changed = true;
        }
    }

    // The call stands first so that an earlier change cannot short-circuit it away.
    changed = syncMacros() || changed;
    changed = syncLinks() || changed;
    if (changed)
        ++automationRevision;
    return changed;
}

int PluginProcessor::findAutomationSlot (const juce::String& uuid, const juce::String& parameterId) const
{
    const std::lock_guard lock (mutex);
    return automationSide.findSlot (racks.documentRack().getModules(), uuid, parameterId);
}

int ProcessorAutomation::findSlot (const std::vector<ModuleRecord>& modules, const juce::String& uuid,
                                   const juce::String& parameterId) const
{
    const auto module = std::find_if (modules.begin(), modules.end(), [&] (const ModuleRecord& m) { return m.uuid == uuid; });
    if (module == modules.end())
        return -1;
    const auto* entry = registry::findCatalogueEntry (registry::toView (module->typeId));
    if (entry == nullptr)
        return -1;
    for (int i = 0; i < bank.slotCount; ++i)
    {
        const auto& row = bank.bindings[(std::size_t) i];
        // A row need not be bound to match, only not free, but its schema must be the catalogue's
        // current one. The lowest matching slot wins.
        if (row.status != automation::BindingStatus::free && row.uuid == uuid && row.typeId == module->typeId
            && row.parameter == parameterId && row.parameterSchema == entry->parameterSchema)
            return i;
    }
    return -1;
}

juce::Result PluginProcessor::setParameterFromEditor (const juce::String& uuid, const juce::String& parameterId, float value)
{
    const std::lock_guard lock (mutex);
    syncHostAutomation();
    // The playing rack is asked first: if it refuses the value, the document has not been touched.
    if (prepared.load (std::memory_order_acquire))
        if (const auto result = racks.playingRack()->setModuleParameter (uuid, parameterId, value); result.failed())
        {
            statusText = result.getErrorMessage();
            return result;
        }
    if (const auto result = racks.documentRack().setModuleParameter (uuid, parameterId, value); result.failed())
    {
        statusText = result.getErrorMessage();
        return result;
    }

    if (const int slot = findAutomationSlot (uuid, parameterId); slot >= 0)
        automationSide.writeSlotFromEditor (slot, value);
    return juce::Result::ok();
}

void ProcessorAutomation::writeSlotFromEditor (int slot, float value)
{
    auto* s = bank.slots[(std::size_t) slot];
    // An unchanged value sends the host neither a write nor a gesture; the counter is still marked
    // as seen.
    if (value != s->getValue())
    {
        const automation::ScopedWriteOrigin origin (bank, automation::WriteOrigin::editor);
        // An open editor gesture on this slot already frames the write.
        const bool ownGesture = slot != editorGestureSlot;
        if (ownGesture)
            s->beginChangeGesture();
        s->setValueNotifyingHost (value);
        if (ownGesture)
            s->endChangeGesture();
    }
    // Seen, so that the next sync does not copy the value back.
    bank.messageSeen[(std::size_t) slot] = (std::int32_t) automation::wordCounter (s->getValueWord());
}

} // namespace orvik
