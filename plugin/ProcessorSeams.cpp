#include "plugin/PluginProcessor.h"

// What the install and link timer call of the macro-mapping and
// parameter-link machinery, for a processor that has none of it yet: the
// macros have no targets and nothing is linked. Each keeps the counters
// consistent so that the audio thread applies nothing stale.

namespace orvik
{

bool PluginProcessor::applyMacroMapping (const juce::XmlElement&, bool, const float* positions)
{
    for (int i = 0; i < macros::macroCount; ++i)
    {
        auto* macro = macroParameters[(std::size_t) i];
        auto& state = macroStates[(std::size_t) i];
        state.targetCount = 0;
        if (positions != nullptr && macro->getValue() != positions[i])
            macro->setValue (positions[i]);
        state.audioSeen = state.messageSeen = macro->getChangeCounter();
    }
    macroSkippedCount = 0;
    return false;
}

void PluginProcessor::rebuildLinks()
{
    for (int i = 0; i < linkCount.load (std::memory_order_relaxed); ++i)
        if (auto* cell = linkEntries[(std::size_t) i].cell)
            cell->users.fetch_sub (1);
    linkCount.store (0, std::memory_order_release);
    linksSignature = computeLinkSignature (documentRack->getModules());
}

void PluginProcessor::applyLinks()
{
    const std::lock_guard lock (mutex);
    syncHostAutomation();
}

} // namespace orvik
