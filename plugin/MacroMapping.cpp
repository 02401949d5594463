/*
 * Builds the macros' target tables from a document and carries later macro movements into the
 * document rack. applyMacroMapping stores each table and position and marks the macro's change
 * counter as seen; syncMacros writes targets only for macros whose counter has moved since. The
 * processor's methods forward to ProcessorAutomation, which holds the shared macro states.
 */
#include "engine/rack/Rack.h"
#include "plugin/LiveEdits.h"
#include "plugin/PluginProcessor.h"
#include "plugin/ProcessorAutomation.h"

namespace orvik
{
namespace
{

bool sameTargets (const macros::TargetTable& a, const macros::TargetTable& b)
{
    if (a.targetCount != b.targetCount)
        return false;
    for (int k = 0; k < a.targetCount; ++k)
    {
        // The comparison is exact, so even a tiny change of an anchor makes the mapping a new one.
        const auto& x = a.targets[(std::size_t) k];
        const auto& y = b.targets[(std::size_t) k];
        // Indices are left out: the same mapping over a reordered module
        // list is still the same mapping.
        if (x.low != y.low || x.middle != y.middle || x.high != y.high || x.defaultPosition != y.defaultPosition
            || x.discrete != y.discrete || a.keys[(std::size_t) k] != b.keys[(std::size_t) k])
            return false;
    }
    return true;
}

} // namespace

bool PluginProcessor::applyMacroMapping (const juce::XmlElement& document, bool notifyHost, const float* positions)
{
    return automationSide.applyMacroMapping (document, racks.documentRack(), notifyHost, positions);
}

bool PluginProcessor::syncMacros()
{
    // Held over the whole pass; applyMacroMapping above does not take it itself.
    const std::lock_guard lock (mutex);
    return automationSide.syncMacros (racks.documentRack());
}

bool ProcessorAutomation::applyMacroMapping (const juce::XmlElement& document, const Rack& documentRack, bool notifyHost,
                                             const float* positions)
{
    const auto graph = copyRackGraph (documentRack);
    std::vector<juce::String> busIds;
    // The ids keep the graph's order, so a target's busIndex is also the position of its bus in
    // the graph.
    for (const auto& bus : graph.buses)
        busIds.push_back (bus.id);
    const auto mapping = macros::readMapping (readUiStateJson (document), documentRack.getModules(), busIds);

    macroSkippedCount = mapping->skippedCount;
    bool anyNameChanged = false;
    for (int i = 0; i < macros::macroCount; ++i)
    {
        auto* macro = macroParameters[(std::size_t) i];
        auto& state = macroStates[(std::size_t) i];
        const auto& table = mapping->tables[(std::size_t) i];
        const auto& name = mapping->names[(std::size_t) i];

        const bool nameChanged = macro->getMacroName() != name;
        // Has to be worked out before the new table and name overwrite the old ones below.
        const bool unchanged = ! nameChanged && sameTargets (state, table);
        anyNameChanged = anyNameChanged || nameChanged;

        // Assigns through the base type, which replaces the table and leaves the seen counters
        // alone.
        static_cast<macros::TargetTable&> (state) = table;
        macro->setMacroName (name);

        // Given positions win and must hold one value per macro. Otherwise an unchanged mapping
        // keeps the control where it is: at 0.7, with 0.2 in the document, it stays at 0.7, but
        // moves to 0.2 once a binding was added.
        const float position = positions != nullptr ? positions[i]
                               : unchanged          ? macro->getValue()
                                                    : mapping->positions[(std::size_t) i];
        // Setting an equal position would still raise the change counter and, with notifyHost,
        // open a needless gesture.
        if (position != macro->getValue())
        {
            // Only the rack's macros are host parameters; the others must
            // not open gestures on a processor they do not belong to.
            if (notifyHost && rack)
            {
                macro->beginChangeGesture();
                macro->setValueNotifyingHost (position);
                macro->endChangeGesture();
            }
            else
                macro->setValue (position);
        }
        // The installed document already holds the target values.
        state.audioSeen = state.messageSeen = macro->getChangeCounter();
    }
    return anyNameChanged;
}

bool ProcessorAutomation::syncMacros (Rack& documentRack)
{
    bool changed = false;
    for (int i = 0; i < macros::macroCount; ++i)
    {
        auto* macro = macroParameters[(std::size_t) i];
        auto& state = macroStates[(std::size_t) i];
        // Read before the value: a change that arrives in between raises the counter past the one
        // stored here, so the next call picks it up.
        const auto counter = macro->getChangeCounter();
        if (counter == state.messageSeen)
            continue;
        state.messageSeen = counter;
        const float x = juce::jlimit (0.0f, 1.0f, macro->getValue());
        for (int k = 0; k < state.targetCount; ++k)
        {
            const auto& target = state.targets[(std::size_t) k];
            const auto& [id, parameter] = state.keys[(std::size_t) k];
            // The setter stands left of the ||, so it runs even when changed is already true; the
            // other way round, the first success would skip all later targets.
            if (target.busIndex < 0)
                changed = documentRack.setModuleParameter (id, parameter, macros::moduleTargetValue (target, x)).wasOk() || changed;
            else
                changed = documentRack.setBusGainDb (id, macros::busTargetDb (target, x)) || changed;
        }
    }
    return changed;
}

} // namespace orvik
