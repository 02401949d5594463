/*
 * Applies an edited document to the racks in place, without a rebuild, when the edit allows it.
 * structureOf strips two documents down to what cannot change in place, and applyLiveEdits goes on
 * only when the results match. It then compares the modules and buses of the old and new racks and
 * writes what changed to the playing rack, which sounds, and to the document rack, which is saved.
 * Changed values that are bound to an automation slot are written to that slot too.
 */
#include <algorithm>
#include <cmath>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/util/JsonDepth.h"
#include "plugin/LiveEdits.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{

namespace
{

// Changes the element itself and everything below it, so it must be given a copy. Other attributes
// stay and therefore count as structure.
void stripLiveAttributes (juce::XmlElement& element)
{
    if (element.hasTagName ("Parameter"))
        element.removeAttribute ("value");
    if (element.hasTagName ("Module"))
        element.removeAttribute ("bypass");
    for (auto* child : element.getChildIterator())
        stripLiveAttributes (*child);
}

bool differs (float a, float b) noexcept
{
    // A NaN on either side counts as different, even against another NaN, while 0 and -0 count as
    // equal.
    return ! (a == b);
}

bool valuesDiffer (const std::vector<float>& a, const std::vector<float>& b) noexcept
{
    // Must come first: the loop below uses the length of a as the bound for both vectors.
    if (a.size() != b.size())
        return true;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (differs (a[i], b[i]))
            return true;
    return false;
}

} // namespace

// What remains of a document once everything an edit may change in place
// is taken out: two documents with equal results differ only live.
std::unique_ptr<juce::XmlElement> structureOf (const juce::XmlElement& document)
{
    auto s = std::make_unique<juce::XmlElement> (document);
    if (auto* ui = s->getChildByName ("UiState"))
    {
        juce::String text;
        for (auto* child : ui->getChildIterator())
            if (child->isTextElement())
                text << child->getText();
        // Too deep for the parser counts as unparsable, as everywhere a
        // UiState is read.
        juce::var parsed;
        // Keeps the macro list as an attribute of the root, so a changed binding counts as
        // structure while the rest of the editor document may differ freely. Moving a macro
        // position from 20 to 70 leaves the results equal; a renamed macro does not.
        if (jsonSafeToParse (text) && juce::JSON::parse (text, parsed).wasOk())
            s->setAttribute ("macros", juce::JSON::toString (parsed.getProperty ("macros", {}), true, 15));
        // Deletes the element, so its text has to be collected before this.
        s->removeChildElement (ui, true);
    }
    // Bus gains are live only in a graph with at least one Route; without one, gainDb stays in and
    // a changed gain counts as structure.
    if (auto* graph = s->getChildByName ("Graph"); graph != nullptr && graph->getChildByName ("Route") != nullptr)
        for (auto* bus : graph->getChildWithTagNameIterator ("Bus"))
            bus->removeAttribute ("gainDb");
    stripLiveAttributes (*s);
    s->removeAttribute ("bypass");
    return s;
}

// newDocumentRack must hold the same state as newDocument: the structure is compared on the XML,
// but the values are taken from the rack.
juce::Result PluginProcessor::applyLiveEdits (const Rack& newDocumentRack, const juce::XmlElement& newDocument)
{
    auto* const documentRack = &racks.documentRack();
    auto* const playingRack = racks.playingRack();
    if (! prepared.load (std::memory_order_acquire) || ! ready.load (std::memory_order_acquire) || playingRack == nullptr)
        return juce::Result::fail ("No prepared graph is playing");
    const juce::Result structureChanged = juce::Result::fail ("The structure changed");
    {
        // The false makes the order of attributes count as well, so both documents have to be
        // written in the same order to match.
        const auto current = documentRack->writeState();
        if (current == nullptr || ! structureOf (*current)->isEquivalentTo (structureOf (newDocument).get(), false))
            return structureChanged;
    }

    // Runs before the old modules are copied, so that anything it changes in the document rack is
    // part of the comparison below.
    syncHostAutomation();
    const auto oldModules = documentRack->getModules();
    const auto newModules = newDocumentRack.getModules();
    if (oldModules.size() != newModules.size())
        return structureChanged;

    // On a mono bus what was already on where a mono bus cannot play it (an
    // off-centre equaliser band) stays off in the playing rack, as in a full
    // editor-side install.
    const auto playingValues = [this] (const ModuleRecord& oldModule, const ModuleRecord& newModule) {
        // A copy, so values switched off for mono reach only the playing rack; the document rack
        // gets the values as edited.
        auto values = newModule.values;
        if (mainChannels == 1)
            if (const auto* row = registry::findModuleRow (registry::toView (newModule.typeId));
                row != nullptr && row->switchOffForMono != nullptr)
                row->switchOffForMono (values, &oldModule.values);
        return values;
    };

    // A first pass over the changed modules, so that a refusal returns before the second loop
    // writes any of them.
    for (std::size_t i = 0; i < newModules.size(); ++i)
        if (valuesDiffer (oldModules[i].values, newModules[i].values))
            if (const auto check = playingRack->setModuleParameters (newModules[i].uuid, playingValues (oldModules[i], newModules[i]), true);
                check.failed())
                return check;

    for (std::size_t i = 0; i < newModules.size(); ++i)
    {
        const auto& oldModule = oldModules[i];
        const auto& newModule = newModules[i];
        if (valuesDiffer (oldModule.values, newModule.values))
        {
            // The playing rack goes first, so that its refusal returns before the document rack
            // takes this module's values.
            if (const auto r = playingRack->setModuleParameters (newModule.uuid, playingValues (oldModule, newModule), false); r.failed())
                return r;
            if (const auto r = documentRack->setModuleParameters (newModule.uuid, newModule.values, false); r.failed())
                return r;

            const auto descriptors = registry::getParameterDescriptors (registry::toView (newModule.typeId));
            // The shortest of the three lists bounds the loop, since j indexes all of them.
            const auto count = std::min<std::size_t> ({ newModule.values.size(), oldModule.values.size(), descriptors.size() });
            for (std::size_t j = 0; j < count; ++j)
            {
                const float value = newModule.values[j];
                if (! differs (value, oldModule.values[j]))
                    continue;
                const int s = findAutomationSlot (newModule.uuid, descriptors[j].id);
                if (s < 0)
                    continue;
                // The slot gets the value as edited, not the one the mono rule may have changed
                // for the playing rack.
                automationSide.writeSlotFromEditor (s, value);
                appendAutomationDebugLine ("editor lane " + juce::String (s) + " " + descriptors[j].id + " = "
                                           + juce::String (value, 6));
            }
        }
        if (oldModule.bypass != newModule.bypass)
        {
            (void) playingRack->setModuleBypass (newModule.uuid, newModule.bypass);
            (void) documentRack->setModuleBypass (newModule.uuid, newModule.bypass);
        }
    }

    const auto oldGraph = copyRackGraph (*documentRack);
    const auto newGraph = copyRackGraph (newDocumentRack);
    for (std::size_t i = 0; i < newGraph.buses.size(); ++i)
    {
        const auto& bus = newGraph.buses[i];
        // Buses are paired by position; one past the end of the old list counts as changed.
        if (i < oldGraph.buses.size() && ! differs (bus.gainDb, oldGraph.buses[i].gainDb))
            continue;
        // The playing rack addresses the bus by its position, the document rack by its id.
        playingRack->setBusGainTarget ((int) i, bus.gainDb);
        (void) documentRack->setBusGainDb (bus.id, bus.gainDb);
    }
    return juce::Result::ok();
}

graph::Graph copyRackGraph (const Rack& rack)
{
    // The returned copy is complete before the lock is released, because locals are destroyed
    // after the return value is made.
    const std::lock_guard lock (rack.mutex);
    return rack.graph;
}

} // namespace orvik
