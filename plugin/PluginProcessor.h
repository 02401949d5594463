#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/graph/Graph.h"
#include "engine/rack/Rack.h"
#include "plugin/AutomationSlots.h"
#include "plugin/HostState.h"
#include "plugin/Links.h"
#include "plugin/Macros.h"
#include "plugin/RackOversampling.h"

namespace orvik
{

// Levels the audio callback writes for the editor. Peaks are raised by
// compare-and-swap and taken by exchange with 0; counts are added; mean
// squares and the block power are plain whole-word stores.
struct ProcessorMeters
{
    std::atomic<float> rackInputPeak { 0.0f }, rackOutputPeak { 0.0f };
    std::atomic<std::int32_t> sidechainChannels { 0 };
    std::atomic<float> sidechainPeak { 0.0f };
    std::array<std::atomic<float>, 2> inputPeak {}, outputPeak {};
    std::array<std::atomic<float>, 2> inputMeanSquare {}, outputMeanSquare {};
    std::array<std::atomic<std::uint64_t>, 2> inputCount {}, outputCount {};
    std::atomic<double> inputBlockPower { -1.0 }; // the rack build only; -1 when there is none
    double meterCoefficient = 0.0;                // one pole, 65 ms
};

// The framework processor of every deliverable: the rack (empty type id)
// or one module type on its own. It owns the document rack that the
// message side edits and the playing rack that the audio thread renders,
// and hands racks between the threads through its entry word.
//
// Threads: everything but the audio callbacks runs on message-side threads
// (the message thread, or the host's threads for preparation and state) and
// takes the processor's recursive mutex. The audio callbacks take no lock
// and allocate nothing.
class PluginProcessor : public juce::AudioProcessor
{
public:
    class LinkTimer;

    // entryWord bits: the audio thread is inside a block / a holder owns the racks.
    static constexpr std::uint32_t audioInside = 1;
    static constexpr std::uint32_t held = 2;

    PluginProcessor (const juce::String& typeId, const juce::String& displayName, double editorAspect, std::uint32_t pluginCode);
    ~PluginProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int maximumBlockSize) override;
    void releaseResources() override;
    // Audio thread.
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    // Audio thread: silence; double precision is not supported.
    void processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi) override;
    // Audio thread: the rack renders with its bypass engaged.
    void processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    // Audio thread: silence.
    void processBlockBypassed (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi) override;
    bool supportsDoublePrecisionProcessing() const override;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorParameter* getBypassParameter() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram (int index) override;
    const juce::String getProgramName (int index) override;
    void changeProgramName (int index, const juce::String& newName) override;
    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override;

    // Installs a rack document: validates it, builds and prepares new racks
    // while the old ones play, swaps them in and reports latency and tail.
    // transitionAllowed marks editor-side installs, the only ones that may
    // cross-fade. On failure nothing that plays changes and the message is
    // also the status text. preservedRoot is taken over on success.
    juce::Result installDocument (const juce::XmlElement& document, const juce::var& editorDocument, bool replaceEditorDocument,
                                  bool transitionAllowed, std::unique_ptr<juce::XmlElement>& preservedRoot,
                                  const AutomationState* automation);
    // The entry for preset documents: keeps the mix of shimmer reverbs whose
    // mix is locked, then installs as an editor-side install.
    juce::Result keepWetLockedMix (const juce::XmlElement& document);
    // Frees the retired rack once the audio thread has finished fading it out.
    void releaseRetiredRack();
    // The one-line summary of a ready rack; called by the install after the swap.
    juce::String describeReadyRack (const std::vector<ModuleRecord>& modules);

    // The file of the user library: "ORVIK_USER_LIBRARY" when it is an
    // absolute path, else the default under the user's Application Support.
    static juce::File userLibraryFile();

    juce::String getStatusText() const;
    const juce::String& getTypeId() const noexcept { return typeId; }
    bool isRack() const noexcept { return typeId.isEmpty(); }
    int getSlotCount() const noexcept { return bank.slotCount; }
    automation::Slot* getSlot (int index) const noexcept;
    macros::Parameter* getMacro (int index) const noexcept;
    // Bindings of the installed macro mapping that could not be used.
    int getMacroSkippedCount() const;
    juce::AudioParameterBool* getExternalKeySwitch() const noexcept { return externalKeySwitch; }
    const ProcessorMeters& getProcessorMeters() const noexcept { return meters; }
    const LinkTimer* getLinkTimer() const noexcept { return linkTimer.get(); }
    bool isReady() const noexcept { return ready.load (std::memory_order_acquire); }
    bool isPrepared() const noexcept { return prepared.load (std::memory_order_acquire); }
    bool wasHostBypassed() const noexcept { return hostBypassed.load (std::memory_order_relaxed); }
    int getQualityFactor() const;
    int getRequestedQuality() const;
    std::unique_ptr<juce::XmlElement> writeDocument();

    // Message side; each takes the processor's mutex. The host-request
    // layer binds, releases and edits through these.
    // Copies changed host values of bound slots into the document rack;
    // true when the document changed.
    bool syncHostAutomation();
    juce::Result bindAutomation (const juce::String& uuid, const juce::String& parameterId, int* slotOut);
    bool releaseAutomationBinding (int slot);
    juce::Result setParameterFromEditor (const juce::String& uuid, const juce::String& parameterId, float value);
    // Ends the editor's open change gesture, if any.
    void endEditorGesture();
    // The slot (bound or inactive) that holds this module parameter, or -1.
    int findAutomationSlot (const juce::String& uuid, const juce::String& parameterId) const;
    automation::AutomationBinding getBinding (int slot) const;

    // Host state and the editor's documents; message side, each takes the
    // processor's mutex. The editor document must fit the host state.
    juce::Result setEditorDocument (const juce::var& document);
    EditorSize getEditorSize() const;
    // Ignored unless size.generation is the current one (a host-state load
    // in between wins) and the size is valid.
    void setEditorSize (EditorSize size);
    std::uint64_t getStateRevision() const noexcept { return stateRevision.load (std::memory_order_acquire); }
    // The editor's whole-rack edit: parsed, checked against the host's
    // channel layout and installed (cross-faded).
    juce::Result applyAuthoringRequest (const juce::var& request, const juce::var& newEditorDocument);

    const double editorAspect;
    std::atomic<std::uint64_t> automationRevision { 0 };

protected:
    // Audio thread: the shared body of the float callbacks.
    void processAudio (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool hostBypassed) noexcept;

private:
    static BusesProperties busesFor (const juce::String& typeId);

    friend std::unique_ptr<juce::XmlElement> writeHostState (PluginProcessor&, Rack&, const juce::var&, const juce::XmlElement*);
    friend std::unique_ptr<juce::XmlElement> writeAutomationState (PluginProcessor&);
    friend juce::Result readHostState (PluginProcessor&, const juce::XmlElement&);
    friend juce::Result readAutomationState (PluginProcessor&, const juce::XmlElement*, AutomationState&);

    // Sets the held bit and waits until the audio thread is out of its block.
    void holdAudio() noexcept;
    // Takes the transition snapshot back and waits until no render uses it.
    void withdrawTransitionSnapshot() noexcept;
    // Processor peaks, mean squares and counts back to 0. Any thread.
    void resetMeters() noexcept;

    // Audio thread.
    void silence (juce::AudioBuffer<float>& buffer) noexcept;
    // The meter part of silence: the sidechain readings stay.
    void silenceMeters() noexcept;
    void meterInput (const juce::AudioBuffer<float>& buffer) noexcept;
    void meterOutput (const juce::AudioBuffer<float>& buffer) noexcept;
    void applyAutomationToRack() noexcept;
    void applyMacrosToRack() noexcept;
    void applyLinkStatesToRack() noexcept;
    bool renderWithCrossFade (float* const* channels, int numSamples, const float* const* key, int keyChannels, bool bypass) noexcept;
    bool renderTransition (juce::AudioBuffer<float>& buffer, bool forcedBypass) noexcept;
    // The sidechain channel count of a block, or -1 when the buffer does not
    // match the prepared layout.
    int sidechainCount (const juce::AudioBuffer<float>& buffer) const noexcept;
    float bypassValue() const noexcept;
    float externalKeyValue() const noexcept;

    // Message side, the processor's mutex held.
    juce::Result applyLiveEdits (const Rack& newDocumentRack, const juce::XmlElement& newDocument);
    // Also needs the audio thread held out: it rewrites the audio thread's
    // seen counters.
    void rebindAutomation (bool notifyHost, const std::vector<automation::AutomationSnapshot>& snapshots);
    bool applyMacroMapping (const juce::XmlElement& document, bool notifyHost, const float* positions);
    bool syncMacros();
    // The caller also holds the audio thread out.
    void rebuildLinks();
    bool syncLinks();
    void applyLinks();
    juce::String computeLinkSignature (const std::vector<ModuleRecord>& modules) const;
    // Gives up this processor's cells; the audio thread is held out.
    void releaseLinkCells() noexcept;
    // Stops the link timer for good before the processor goes away.
    void retireLinkTimer();
    // An editor-origin slot write (starting the editor hold) that the host
    // hears, marked seen for the sync.
    void writeSlotFromEditor (int slot, float value);
    void appendAutomationDebugLine (const juce::String& text);
    void appendDebugText (const juce::String& line);
    void drainDebugRing();

    const juce::String typeId;
    const juce::String displayName;
    mutable std::recursive_mutex mutex;
    std::unique_ptr<Rack> documentRack, playingRack;
    std::unique_ptr<Rack> retiredRack;
    juce::AudioBuffer<float> scratch;
    std::atomic<std::int32_t> fadeCounter { 0 };
    std::atomic<std::uint8_t> fadeFinished { 0 };
    std::int32_t fadeLength = 0;
    std::unique_ptr<juce::XmlElement> preservedHostRoot;
    juce::var editorDocument;
    std::int64_t hostStateBaseSize = 0;
    juce::File automationDebugLog;
    std::uint32_t debugReadIndex = 0;
    juce::AudioParameterBool* externalKeySwitch = nullptr;
    juce::AudioParameterBool* bypassParameter = nullptr;
    automation::Bank bank;
    std::atomic<double> tempo { 140.0 };
    std::atomic<bool> tempoKnown { false }, transportPlaying { false };
    std::atomic<std::uint32_t> entryWord { held };
    std::atomic<bool> ready { false }, hostBypassed { false };
    std::atomic<std::int32_t> reportedLatency { 0 };
    std::atomic<std::uint64_t> stateRevision { 0 };
    ProcessorMeters meters;
    std::atomic<double> tail { 0.0 };
    std::atomic<bool> prepared { false };
    double hostRate = 0.0;
    std::int32_t mainChannels = 0;
    std::int32_t sidechainChannels = 0;
    std::int32_t maximumBlock = 0;
    juce::String statusText { "Empty development rack; host preparation pending." };
    std::int32_t editorGestureSlot = -1;
    std::array<macros::Parameter*, macros::macroCount> macroParameters {};
    std::array<std::unique_ptr<macros::Parameter>, macros::macroCount> macroHolders;
    std::array<macros::MacroState, macros::macroCount> macroStates;
    std::int32_t macroSkippedCount = 0;
    std::int32_t blockCapacity = 0;
    std::int32_t qualityFactor = 1, requestedQuality = 1;
    std::unique_ptr<RenderContext> renderContext, retiredRenderContext;
    std::atomic<TransitionSnapshot*> transitionSnapshot { nullptr };
    std::atomic<std::uint8_t> snapshotInUse { 0 };
    std::array<LinkEntry, maxLinkEntries> linkEntries;
    std::atomic<std::int32_t> linkCount { 0 };
    std::uint64_t instanceId = 0;
    juce::String linkScope, linksSignature;
    bool linksDirty = false;
    EditorSize editorSize;
    std::unique_ptr<LinkTimer> linkTimer;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginProcessor)
};

// Ticks the processor's link work on the message thread, 10 times a second.
class PluginProcessor::LinkTimer final : public juce::Timer
{
public:
    explicit LinkTimer (PluginProcessor& owner) : processor (&owner) {}
    ~LinkTimer() override;
    void timerCallback() override;
    // Stops the ticks and waits for one in progress; after it returns no
    // tick reaches the processor. Any thread.
    void detach();

private:
    std::mutex ownerMutex;
    PluginProcessor* processor;
};

// A parameter's normalised value through the base interface (the boolean
// parameter keeps its own getValue private).
inline float parameterValue (const juce::AudioProcessorParameter& parameter)
{
    return parameter.getValue();
}

// The editor-hold time host writes wait out after an editor edit of the
// same slot: "ORVIK_EDITOR_HOLD_MS" when it is all digits, at most 5000;
// otherwise 0. Read afresh on every call; the slots keep their first reading.
int editorHoldMilliseconds();

// A document with everything an edit can change in place removed; equal
// results mean an edit can be applied live.
std::unique_ptr<juce::XmlElement> structureOf (const juce::XmlElement& document);

// A copy of a rack's graph taken under the rack's mutex, so that a
// concurrent edit never tears it.
graph::Graph copyRackGraph (const Rack& rack);

} // namespace orvik
