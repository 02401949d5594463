#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/rack/ModuleRecord.h"
#include "engine/registry/ParameterDescriptor.h"
#include "plugin/AutomationSlots.h"
#include "plugin/Links.h"
#include "plugin/Macros.h"

namespace orvik
{

class Rack;

// The automation side of a processor: the slot bank with its binding rows,
// the four macros with their targets, the parameter links, the editor's open
// gesture and the automation debug log, and the steps that apply them to the
// playing rack.
//
// Threads: host threads write slot and macro values, lock-free. The message
// side reads and changes everything else with the processor's mutex held;
// rebind, applyMacroMapping and rebuildLinks also rewrite the counters the
// audio thread keeps, so their caller holds the audio thread out as well.
// The audio thread runs the three apply steps inside the processor's entry
// word: they neither lock, allocate nor wait, and what a busy rack refused
// is tried again on the next block.
class ProcessorAutomation
{
public:
    // descriptors: the build's parameters in a single-module build (one
    // slot each, at most 1024), empty in the rack (1024 slots).
    ProcessorAutomation (bool rack, ParameterSpan descriptors, std::uint64_t instanceId);
    ~ProcessorAutomation();

    ProcessorAutomation (const ProcessorAutomation&) = delete;
    ProcessorAutomation& operator= (const ProcessorAutomation&) = delete;

    // Audio thread: the slots, macros and link cells whose counters moved,
    // written to the playing rack's live values.
    void applyAutomationToRack (Rack& playingRack) noexcept;
    void applyMacrosToRack (Rack& playingRack) noexcept;
    void applyLinkStatesToRack (Rack& playingRack) noexcept;

    // Slot `index` (below the slot count) with the build's descriptor
    // (null in the rack), recorded in the bank; the caller hands it to the
    // host, which owns it.
    std::unique_ptr<automation::Slot> createSlot (int index, const ParameterDescriptor* descriptor);
    // Macro `index`, recorded; given out for the host in the rack, kept here
    // in a single-module build (which returns null).
    std::unique_ptr<macros::Parameter> createMacro (int index);
    // From now on the automation debug log goes to this file; set once,
    // before any slot is written.
    void enableDebugLog (const juce::File& log);

    automation::Bank& getBank() noexcept { return bank; }
    const automation::Bank& getBank() const noexcept { return bank; }
    int getSlotCount() const noexcept { return bank.slotCount; }
    automation::Slot* getSlot (int index) const noexcept;
    automation::AutomationBinding getBinding (int slot) const;
    // Frees a row; false when it was free already.
    bool releaseBinding (int slot);
    // The lowest slot whose row (in any state but free) holds this module
    // parameter with the module's current type and the catalogue's schema,
    // or -1.
    int findSlot (const std::vector<ModuleRecord>& modules, const juce::String& uuid, const juce::String& parameterId) const;
    // Rows that are not free.
    int countUsedSlots() const;

    // Rows, routes and slot values brought to an installed document's
    // modules; the audio thread is held out. True when a slot's display
    // changed, which the host is to be told.
    bool rebind (const std::vector<ModuleRecord>& modules, bool notifyHost, const std::vector<automation::AutomationSnapshot>& snapshots);
    // An editor-origin write of a slot (which starts the editor hold) that
    // the host hears, marked seen for the sync.
    void writeSlotFromEditor (int slot, float value);

    // The slot of the editor's open change gesture, or -1.
    int getEditorGestureSlot() const noexcept { return editorGestureSlot; }
    // Ends any open editor gesture, then opens one on the slot when its row
    // is bound. False when none was opened.
    bool beginEditorGesture (int slot);
    void endEditorGesture();

    bool isDebugLogEnabled() const noexcept { return debugLog != juce::File(); }
    // One line of the debug log, stamped with the millisecond counter.
    void appendDebugLine (const juce::String& text);
    // The host writes recorded since the last drain, as log lines.
    void drainDebugRing();

    macros::Parameter* getMacro (int index) const noexcept;
    // A macro's targets (index 0..3) with their keys, as the installed
    // mapping has them.
    const macros::MacroState& getMacroState (int index) const noexcept;
    // Bindings of the installed mapping that could not be used.
    int getMacroSkippedCount() const noexcept { return macroSkippedCount; }
    // The mapping of a document's front-end state over the document rack;
    // positions (four, or null) override the mapping's own. A notified
    // change reaches the host inside a gesture, in the rack only (elsewhere
    // the macros are no host parameters). The audio thread is held out.
    // True when a macro's name changed.
    bool applyMacroMapping (const juce::XmlElement& document, const Rack& documentRack, bool notifyHost, const float* positions);
    // Macros whose values moved, written to their targets in the document
    // rack; true when the document changed.
    bool syncMacros (Rack& documentRack);

    // Tells this processor's link states from other instances'.
    std::uint64_t getInstanceId() const noexcept { return instanceId; }
    // The installed document's link scope; empty when it links nothing.
    const juce::String& getLinkScope() const noexcept { return linkScope; }
    // A document's "linkScope": kept when valid, else no scope.
    void setLinkScope (const juce::String& documentScope);
    int getLinkCount() const noexcept { return linkCount.load (std::memory_order_relaxed); }
    const LinkEntry& getLinkEntry (int index) const noexcept { return linkEntries[(std::size_t) index]; }
    // The scope with what of the modules decides which of them link.
    juce::String computeLinkSignature (const std::vector<ModuleRecord>& modules) const;
    // Whether the links were built for other modules than these.
    bool linksSignatureDiffers (const std::vector<ModuleRecord>& modules) const;
    bool areLinksDirty() const noexcept { return linksDirty; }
    // Link entries rebuilt from the document rack, taking shared values
    // over or publishing the rack's own; the audio thread is held out.
    void rebuildLinks (Rack& documentRack, Rack* playingRack);
    // Link values changed here published, those changed elsewhere taken
    // into the document rack; true when the document changed.
    bool syncLinks (Rack& documentRack, Rack* playingRack);
    // Gives up this processor's cells; the audio thread is held out.
    void releaseLinkCells() noexcept;

private:
    const bool rack;
    automation::Bank bank;
    std::int32_t editorGestureSlot = -1;
    juce::File debugLog;
    std::uint32_t debugReadIndex = 0;
    std::array<macros::Parameter*, macros::macroCount> macroParameters {};
    std::array<std::unique_ptr<macros::Parameter>, macros::macroCount> macroHolders;
    std::array<macros::MacroState, macros::macroCount> macroStates;
    std::int32_t macroSkippedCount = 0;
    std::array<LinkEntry, maxLinkEntries> linkEntries;
    std::atomic<std::int32_t> linkCount { 0 };
    const std::uint64_t instanceId;
    juce::String linkScope, linksSignature;
    bool linksDirty = false;
};

} // namespace orvik
