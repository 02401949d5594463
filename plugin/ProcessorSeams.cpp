#include "plugin/PluginProcessor.h"

// What the install, preparation and link timer call of the automation
// binding, live-edit, macro-mapping and parameter-link machinery, for a
// processor that has none of it yet: documents are always installed whole,
// no slot drives a module, the macros have no targets and nothing is
// linked. Each keeps the counters consistent so that the audio thread
// applies nothing stale.

namespace orvik
{

juce::Result PluginProcessor::applyLiveEdits (const Rack&, const juce::XmlElement&)
{
    return juce::Result::fail ("In-place edits are not available; the document is installed whole");
}

bool PluginProcessor::syncHostAutomation()
{
    return false;
}

juce::Result PluginProcessor::bindAutomation (const juce::String&, const juce::String&, int* slotOut)
{
    if (slotOut != nullptr)
        *slotOut = -1;
    return juce::Result::ok();
}

void PluginProcessor::rebindAutomation (bool, const std::vector<automation::AutomationSnapshot>&)
{
    for (int i = 0; i < bank.slotCount; ++i)
    {
        bank.routes[(std::size_t) i].store (0, std::memory_order_release);
        const auto counter = (std::int32_t) automation::wordCounter (bank.slots[(std::size_t) i]->getValueWord());
        bank.audioSeen[(std::size_t) i] = counter;
        bank.messageSeen[(std::size_t) i] = counter;
    }
}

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
