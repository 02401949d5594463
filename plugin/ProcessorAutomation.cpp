/*
 * Keeps the raw pointers to slots and macros whose ownership may pass to the host, and tracks the
 * editor's gesture and the link scope. createSlot and createMacro record the pointers, which
 * getSlot and getMacro give out after a range check. The open gesture is a single slot index, so
 * beginEditorGesture closes one before it starts another. For links, scope and modules are
 * condensed to a string and compared with the stored one to tell whether they have changed.
 */
#include "plugin/ProcessorAutomation.h"

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik
{

ProcessorAutomation::ProcessorAutomation (bool isRack, ParameterSpan descriptors, std::uint64_t id) : rack (isRack), instanceId (id)
{
    bank.singleModule = ! rack;
    // Clamped before the cast to int: 40 descriptors give 40 slots, 1500 give 1024.
    bank.slotCount = rack ? automation::maxSlots : (int) std::min (descriptors.size(), (std::size_t) automation::maxSlots);
}

ProcessorAutomation::~ProcessorAutomation() = default;

std::unique_ptr<automation::Slot> ProcessorAutomation::createSlot (int index, const ParameterDescriptor* descriptor)
{
    auto slot = std::make_unique<automation::Slot> (bank, index, descriptor);
    bank.slots[(std::size_t) index] = slot.get();
    return slot;
}

std::unique_ptr<macros::Parameter> ProcessorAutomation::createMacro (int index)
{
    auto macro = std::make_unique<macros::Parameter> (index);
    // Taken before ownership can move. Outside the rack the move leaves macro null, and that null
    // is what the caller gets.
    macroParameters[(std::size_t) index] = macro.get();
    if (! rack)
        macroHolders[(std::size_t) index] = std::move (macro);
    return macro;
}

void ProcessorAutomation::enableDebugLog (const juce::File& log)
{
    debugLog = log;
    bank.debugEnabled = true;
}

automation::Slot* ProcessorAutomation::getSlot (int index) const noexcept
{
    return index >= 0 && index < bank.slotCount ? bank.slots[(std::size_t) index] : nullptr;
}

bool ProcessorAutomation::beginEditorGesture (int slot)
{
    // Done even if the new slot turns out unusable, so a refused begin leaves no gesture open.
    endEditorGesture();
    auto* s = getSlot (slot);
    // The null test has to come first: it keeps an index out of range away from bindings.
    if (s == nullptr || bank.bindings[(std::size_t) slot].status != automation::BindingStatus::bound)
        return false;
    s->beginChangeGesture();
    editorGestureSlot = slot;
    return true;
}

void ProcessorAutomation::endEditorGesture()
{
    if (editorGestureSlot < 0)
        return;
    if (auto* slot = getSlot (editorGestureSlot))
        slot->endChangeGesture();
    editorGestureSlot = -1;
}

int ProcessorAutomation::countUsedSlots() const
{
    int used = 0;
    for (int i = 0; i < bank.slotCount; ++i)
        if (bank.bindings[(std::size_t) i].status != automation::BindingStatus::free)
            ++used;
    return used;
}

macros::Parameter* ProcessorAutomation::getMacro (int index) const noexcept
{
    return index >= 0 && index < macros::macroCount ? macroParameters[(std::size_t) index] : nullptr;
}

const macros::MacroState& ProcessorAutomation::getMacroState (int index) const noexcept
{
    return macroStates[(std::size_t) index];
}

void ProcessorAutomation::setLinkScope (const juce::String& documentScope)
{
    linkScope = isValidLinkScope (documentScope) ? documentScope : juce::String();
}

juce::String ProcessorAutomation::computeLinkSignature (const std::vector<ModuleRecord>& modules) const
{
    auto signature = linkScope;
    for (const auto& module : modules)
    {
        const auto type = registry::toView (module.typeId);
        // A module with uuid a and group at 1 adds "|a:group=1.000". Changes that vanish at three
        // decimals go unnoticed, and a parameter that is not found, or lies past the end of
        // values, adds nothing.
        for (const char* id : { "group", "group-enable", "key-link" })
            if (const auto index = registry::findParameterIndex (type, id); index >= 0 && (std::size_t) index < module.values.size())
                signature << "|" << module.uuid << ":" << id << "=" << juce::String (module.values[(std::size_t) index], 3);
    }
    return signature;
}

bool ProcessorAutomation::linksSignatureDiffers (const std::vector<ModuleRecord>& modules) const
{
    return computeLinkSignature (modules) != linksSignature;
}

} // namespace orvik
