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
#include "plugin/EditorFactory.h"
#include "plugin/HostState.h"
#include "plugin/LiveEdits.h"
#include "plugin/Links.h"
#include "plugin/Macros.h"
#include "plugin/ProcessorAutomation.h"
#include "plugin/ProcessorMeters.h"
#include "plugin/RackOversampling.h"
#include "plugin/RackSwap.h"

namespace orvik
{

// The framework processor of every deliverable: the rack (empty type id)
// or one module type on its own. It is the host's object; what it owns
// lives in parts by owner and thread, and it delegates to them:
// - the racks and their hand-over to the audio thread (RackSwap),
// - the automation slots, macros and links with their audio-side apply
//   steps (ProcessorAutomation),
// - what the host state keeps besides those (HostStateRecord),
// - the levels the audio thread writes for the editor (ProcessorMeters).
//
// Threads: everything but the audio callbacks runs on message-side threads
// (the message thread, or the host's threads for preparation and state) and
// takes the processor's recursive mutex. The audio callbacks take no lock
// and allocate nothing.
class PluginProcessor : public juce::AudioProcessor
{
public:
    class LinkTimer;

    // editorFactory builds the editor the host asks for; without one the
    // processor has none.
    PluginProcessor (const juce::String& typeId, const juce::String& displayName, double editorAspect, std::uint32_t pluginCode,
                     EditorFactory editorFactory = nullptr);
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

    // The processor's recursive mutex, which serialises all message-side
    // work; the request layer holds it around a whole request.
    std::recursive_mutex& getMutex() const noexcept { return mutex; }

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
    int getSlotCount() const noexcept { return automationSide.getSlotCount(); }
    automation::Slot* getSlot (int index) const noexcept { return automationSide.getSlot (index); }
    macros::Parameter* getMacro (int index) const noexcept { return automationSide.getMacro (index); }
    // Bindings of the installed macro mapping that could not be used.
    int getMacroSkippedCount() const;
    juce::AudioParameterBool* getExternalKeySwitch() const noexcept { return externalKeySwitch; }
    const ProcessorMeters& getProcessorMeters() const noexcept { return meters; }
    ProcessorMeters& getProcessorMeters() noexcept { return meters; }
    const LinkTimer* getLinkTimer() const noexcept { return linkTimer.get(); }
    bool isReady() const noexcept { return ready.load (std::memory_order_acquire); }
    bool isPrepared() const noexcept { return prepared.load (std::memory_order_acquire); }
    bool wasHostBypassed() const noexcept { return hostBypassed.load (std::memory_order_relaxed); }
    // The latency reported to the host, in samples at the host rate.
    int getReportedLatency() const noexcept { return reportedLatency.load(); }
    // What the last block read of the host's play head: 140 BPM and not
    // known when it gave no tempo within 20..999.
    double getTempo() const noexcept { return tempo.load (std::memory_order_relaxed); }
    bool isTempoKnown() const noexcept { return tempoKnown.load (std::memory_order_relaxed); }
    bool isTransportPlaying() const noexcept { return transportPlaying.load (std::memory_order_relaxed); }
    // The host's rate, main channel count and sidechain channel count as
    // the last preparation recorded them (0 before one).
    double getHostRate() const;
    int getMainChannels() const;
    int getSidechainChannels() const;
    int getQualityFactor() const;
    int getRequestedQuality() const;
    std::unique_ptr<juce::XmlElement> writeDocument();

    // The automation side, for the request layer's reads of binding rows,
    // macro targets and links; the caller holds the processor's mutex.
    const ProcessorAutomation& getAutomation() const noexcept { return automationSide; }
    // The racks, for the request layer: the document rack it describes and
    // edits, the playing rack whose engines answer meters and queries. The
    // caller holds the processor's mutex, under which they are swapped.
    Rack& getDocumentRack() noexcept { return racks.documentRack(); }
    const Rack& getDocumentRack() const noexcept { return racks.documentRack(); }
    Rack* getPlayingRack() noexcept { return racks.playingRack(); }

    // The editor page's requests (host/). One JSON request in, one reply
    // object out, the processor's mutex held throughout; a bad request is
    // answered with a refusal, never thrown. Message thread.
    juce::var handleHostRequest (const juce::var& request);
    // The document rack as the page's whole-rack form, host automation
    // brought in first; void when a module's type has no integrated engine.
    // Takes the processor's mutex.
    juce::var buildAuthoringRequest();

    // Message side; each takes the processor's mutex. The host-request
    // layer binds, releases and edits through these.
    // Copies changed host values of bound slots into the document rack;
    // true when the document changed.
    bool syncHostAutomation();
    juce::Result bindAutomation (const juce::String& uuid, const juce::String& parameterId, int* slotOut);
    bool releaseAutomationBinding (int slot);
    // The page's release of a slot: its row, its route and an open editor
    // gesture on it go, the host hears that parameter information changed
    // and the automation revision rises. A slot outside the bank or a free
    // one fails, the message also the status text.
    juce::Result releaseAutomationSlot (int slot);
    juce::Result setParameterFromEditor (const juce::String& uuid, const juce::String& parameterId, float value);
    // Ends any open editor gesture, then opens one on the slot when its row
    // is bound; false when none was opened.
    bool beginEditorGesture (int slot);
    // Ends the editor's open change gesture, if any.
    void endEditorGesture();
    // The slot of the editor's open change gesture, or -1.
    int getEditorGestureSlot() const;
    // The slot (bound or inactive) that holds this module parameter, or -1.
    int findAutomationSlot (const juce::String& uuid, const juce::String& parameterId) const;
    automation::AutomationBinding getBinding (int slot) const;

    // Host state and the editor's documents; message side, each takes the
    // processor's mutex. The editor document must fit the host state.
    juce::Result setEditorDocument (const juce::var& document);
    juce::var getEditorDocument() const;
    EditorSize getEditorSize() const;
    // Ignored unless size.generation is the current one (a host-state load
    // in between wins) and the size is valid.
    void setEditorSize (EditorSize size);
    std::uint64_t getStateRevision() const noexcept { return stateRevision.load (std::memory_order_acquire); }
    // What the host state keeps besides the racks and the automation, for
    // the host-state reader and writer; the caller holds the mutex.
    HostStateRecord& getHostStateRecord() noexcept { return hostState; }
    const HostStateRecord& getHostStateRecord() const noexcept { return hostState; }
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

    // Processor meters back to 0. Any thread.
    void resetMeters() noexcept { meters.reset(); }

    // Audio thread.
    void silence (juce::AudioBuffer<float>& buffer) noexcept;
    void silenceMeters() noexcept { meters.silence(); }
    void meterInput (const juce::AudioBuffer<float>& buffer) noexcept { meters.meterInput (buffer, mainChannels, isRack()); }
    void meterOutput (const juce::AudioBuffer<float>& buffer) noexcept { meters.meterOutput (buffer, mainChannels); }
    void applyAutomationToRack() noexcept { automationSide.applyAutomationToRack (*racks.playingRack()); }
    void applyMacrosToRack() noexcept { automationSide.applyMacrosToRack (*racks.playingRack()); }
    void applyLinkStatesToRack() noexcept { automationSide.applyLinkStatesToRack (*racks.playingRack()); }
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
    // Stops the link timer for good before the processor goes away.
    void retireLinkTimer();
    void appendAutomationDebugLine (const juce::String& text) { automationSide.appendDebugLine (text); }

    const juce::String typeId;
    const juce::String displayName;
    const EditorFactory editorFactory;
    mutable std::recursive_mutex mutex;
    RackSwap racks;
    HostStateRecord hostState;
    juce::AudioParameterBool* externalKeySwitch = nullptr;
    juce::AudioParameterBool* bypassParameter = nullptr;
    ProcessorAutomation automationSide;
    // Written by the audio thread every entered block.
    std::atomic<double> tempo { 140.0 };
    std::atomic<bool> tempoKnown { false }, transportPlaying { false };
    std::atomic<bool> ready { false }, hostBypassed { false };
    std::atomic<std::int32_t> reportedLatency { 0 };
    std::atomic<std::uint64_t> stateRevision { 0 };
    ProcessorMeters meters;
    std::atomic<double> tail { 0.0 };
    std::atomic<bool> prepared { false };
    // Written by the preparation with the audio thread held out.
    double hostRate = 0.0;
    std::int32_t mainChannels = 0;
    std::int32_t sidechainChannels = 0;
    std::int32_t maximumBlock = 0;
    juce::String statusText { "Empty development rack; host preparation pending." };
    std::int32_t qualityFactor = 1, requestedQuality = 1;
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

} // namespace orvik
