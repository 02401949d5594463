// The audio thread's half of the automation side: once per block, what
// host automation, macros and links changed since the last block goes to
// the playing rack's live values. Nothing here locks, allocates or waits; a
// write the rack answers as busy leaves its counter unseen for the next
// block.

#include <cmath>

#include "engine/rack/Rack.h"
#include "plugin/ProcessorAutomation.h"

namespace orvik
{
namespace
{

// The finiteness test comes first, so infinity becomes 0 instead of being clamped to 1, and NaN
// never reaches the clamp. A plain 1.7 becomes 1.
inline float finiteClamped (float v) noexcept
{
    return std::isfinite (v) ? juce::jlimit (0.0f, 1.0f, v) : 0.0f;
}

} // namespace

void ProcessorAutomation::applyAutomationToRack (Rack& playingRack) noexcept
{
    // The acquire pairs with the release increment in Slot::store, so the words read below are at
    // least as new as this count. It is loaded before the scan: a write landing during the scan
    // makes the next block's count differ and is found then.
    const auto count = bank.changeCount.load (std::memory_order_acquire);
    if (count == bank.appliedChangeCount)
        return;
    bool busy = false;
    for (int i = 0; i < bank.slotCount; ++i)
    {
        const auto* slot = bank.slots[(std::size_t) i];
        if (slot == nullptr)
            continue;
        const auto word = slot->getValueWord();
        const auto counter = (std::int32_t) automation::wordCounter (word);
        auto& seen = bank.audioSeen[(std::size_t) i];
        // Only inequality is tested, so several writes between two blocks collapse into one update
        // with the latest value.
        if (counter == seen)
            continue;
        const auto route = bank.routes[(std::size_t) i].load (std::memory_order_acquire);
        if (! automation::isValidRoute (route))
        {
            // The write is marked as seen although it went nowhere, so it is not replayed into a
            // module when the slot gets a route later.
            seen = counter;
            continue;
        }
        const float v = snapToGrid (finiteClamped (automation::wordValue (word)), automation::routeSteps (route));
        if (playingRack.setModuleParameterRealtime (automation::routeModule (route), automation::routeParameter (route), v) == Rack::busy)
            busy = true;
        else
            seen = counter;
    }
    // Busy slots keep their old counter and are tried again next block.
    if (! busy)
        bank.appliedChangeCount = count;
}

void ProcessorAutomation::applyMacrosToRack (Rack& playingRack) noexcept
{
    for (int i = 0; i < macros::macroCount; ++i)
    {
        auto* macro = macroParameters[(std::size_t) i];
        auto& state = macroStates[(std::size_t) i];
        // Read before the value. If the macro moves between the two reads, the older counter is
        // recorded and the next block applies the macro again.
        const auto counter = macro->getChangeCounter();
        if (counter == state.audioSeen)
            continue;
        const float x = juce::jlimit (0.0f, 1.0f, macro->getValue());
        bool busy = false;
        for (int t = 0; t < state.targetCount; ++t)
        {
            const auto& target = state.targets[(std::size_t) t];
            if (target.busIndex < 0)
            {
                const float value = macros::moduleTargetValue (target, x);
                if (playingRack.setModuleParameterRealtime (target.moduleIndex, target.parameterIndex, value) == Rack::busy)
                    busy = true;
            }
            else
                playingRack.setBusGainTarget (target.busIndex, macros::busTargetDb (target, x));
        }
        // One busy target leaves the whole macro unseen, so the next block sends all its targets
        // again, computed afresh from the macro's value at that time.
        if (! busy)
            state.audioSeen = counter;
    }
}

void ProcessorAutomation::applyLinkStatesToRack (Rack& playingRack) noexcept
{
    const int count = linkCount.load (std::memory_order_acquire);
    for (int e = 0; e < count; ++e)
    {
        auto& entry = linkEntries[(std::size_t) e];
        if (entry.cell == nullptr)
            continue;
        LinkReading reading;
        // A failed read leaves audioSeen alone, so the cell is tried again next block.
        if (! tryReadLinkCell (*entry.cell, reading) || reading.sequence == entry.audioSeen)
            continue;
        const auto sequence = reading.sequence;
        // A reading that this instance owns is only marked as seen and is not sent into its own
        // rack.
        if (reading.owner == instanceId)
        {
            entry.audioSeen = sequence;
            continue;
        }

        const auto [a, b, c] = cellToModuleForm (entry, reading.values);

        // In this and the following lines the call stands to the left of "|| busy", because the
        // other order would skip the remaining writes after the first busy one. A negative
        // keySetIndex or third parameter index means there is nothing to send for it.
        bool busy = playingRack.setModuleParameterRealtime (entry.moduleIndex, entry.parameterIndex[0], a) == Rack::busy;
        if (entry.keySetIndex >= 0)
            busy = (playingRack.setModuleParameterRealtime (entry.moduleIndex, entry.keySetIndex, 1.0f) == Rack::busy) || busy;
        busy = (playingRack.setModuleParameterRealtime (entry.moduleIndex, entry.parameterIndex[1], b) == Rack::busy) || busy;
        if (entry.parameterIndex[2] >= 0)
            busy = (playingRack.setModuleParameterRealtime (entry.moduleIndex, entry.parameterIndex[2], c) == Rack::busy) || busy;
        if (! busy)
            entry.audioSeen = sequence;
    }
}

} // namespace orvik
