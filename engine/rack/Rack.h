#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <juce_core/juce_core.h>

#include "engine/graph/Graph.h"
#include "engine/graph/Plan.h"
#include "engine/rack/LoudnessMeter.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/rack/ModuleMeters.h"
#include "engine/rack/ModuleRecord.h"
#include "engine/rack/PreparedModule.h"

namespace orvik
{

// One rack: a document (module records, signal graph, preserved root
// element) and, once prepared, what renders it.
//
// Threads: every public operation except the destructor and releaseEngines
// takes `mutex` and runs on a message-side thread. The audio thread never
// takes the mutex; it enters through `entryWord` only.
class Rack
{
public:
    static constexpr int maxModules = 64;

    // entryWord bits: the audio thread is inside / the message side holds.
    static constexpr std::uint32_t audioInside = 1;
    static constexpr std::uint32_t held = 2;

    Rack();
    ~Rack();

    Rack (const Rack&) = delete;
    Rack& operator= (const Rack&) = delete;

    std::vector<ModuleRecord> getModules() const;

    juce::Result addModule (const juce::String& typeId, juce::String* newUuid = nullptr);
    juce::Result setModuleParameter (const juce::String& uuid, const juce::String& parameterId, float value);
    juce::Result setModuleParameters (const juce::String& uuid, const std::vector<float>& values, bool checkOnly);
    juce::Result setModuleBypass (const juce::String& uuid, bool bypass);
    void setUiState (const juce::XmlElement* uiState);

    // Holds the audio thread out (waiting for a render in progress to end)
    // and returns with the rack held.
    void suspendAudio();
    // Lets the audio thread in again, only for a prepared rack that is held
    // with no render inside.
    void resumeAudio();

    // Destroys every prepared module, last to first. No lock, no hold: the
    // caller has done both.
    void releaseEngines();

    // The document as an "OrvikPreset" element, owned by the caller. Holds
    // the audio out and leaves it held; only for racks no one renders.
    // Builds the real-time state for a channel count and rate: one prepared
    // engine per available module, the render plan, rings and ramps. Holds
    // the audio out; on success the rack is released to the audio thread.
    juce::Result prepare (int numChannels, double sampleRate);
    // tailSeconds = the sum of the prepared engines' tails. No lock.
    void updateTailSeconds() noexcept;

    // Audio thread: renders a host block in place, in chunks of at most 64
    // samples. False when the rack could not be entered, the buffers do not
    // match the preparation, or an engine refused a chunk.
    bool process (float* const* channels, int numChannels, int numSamples, const float* const* keyChannels,
                  int numKeyChannels) noexcept;
    // Audio thread: one module on one chunk, in place.
    bool processModule (std::size_t index, float* const* channels, int numChannels, int numSamples) noexcept;
    // Audio thread: one chunk through the render plan.
    bool renderGraph (float* const* channels, int numChannels, int numSamples, const float* const* keyChannels,
                      int numKeyChannels, int keyOffset) noexcept;
    // Audio thread: feeds one chunk to a module's loudness meter.
    static void feedLoudnessMeter (LoudnessMeter& meter, const float* const* channels, int numChannels, int numSamples) noexcept;

    // Meters of one module since the last read; the maxima are taken by
    // exchange, so two reads in a row give the level and then zero.
    ModuleMeters readModuleMeters (const juce::String& uuid);
    // The live level target of a bus, ramped by the renderer. No lock; the
    // audio thread (macros) and the message side call it. Ignores indices
    // outside 0..15 and non-finite levels.
    void setBusGainTarget (int busIndex, float gainDb) noexcept;
    // Sets a bus level in the document graph; false changes nothing.
    bool setBusGainDb (const juce::String& busId, float gainDb);

    enum RealtimeWrite
    {
        applied = 0,
        busy = 1,    // try again on a later block
        rejected = 2
    };
    // Audio thread only: host automation, macros and links write one live
    // value without waiting. A caller on another thread would occupy the
    // entry word and make the renderer skip its block.
    int setModuleParameterRealtime (int moduleIndex, int parameterIndex, float value) noexcept;

    // Bus output peaks per channel since the last read.
    std::array<float, 2> readBusPeaks (const juce::String& busId);
    float getBusDuckingDb (const juce::String& busId);

    struct ValueOverride
    {
        int index;
        float value;
    };
    // Passes a command to a module's engine with its current values (and
    // checked overrides). "reload-ir" of the convolution module rebuilds its
    // engine instead.
    juce::var sendModuleCommand (const juce::String& uuid, const juce::var& message, const ValueOverride* overrides,
                                 int overrideCount);
    juce::var queryModule (const juce::String& uuid, bool reset);
    // Spectra and waveform histories of a module's recent input and output.
    juce::var getModuleScope (const juce::String& uuid, double scopeRate);

    juce::String getUiState() const;
    bool getStateBoolAttribute (const juce::String& name) const;
    juce::String getStateStringAttribute (const juce::String& name, const juce::String& defaultValue) const;

    // A serialised document, and a preset file, hold at most this many bytes.
    static constexpr std::size_t maxDocumentBytes = 4194304;

    std::unique_ptr<juce::XmlElement> writeState();
    // Validates the whole document and applies it only when every check
    // passed; on failure the rack is untouched.
    juce::Result readState (const juce::XmlElement& root);
    juce::Result loadPresetFile (const juce::File& file);
    // The text of a preset file as an element: declarations and nesting too
    // deep for the parser are refused before parsing. Null on failure, with
    // the refusal in result. Touches no rack.
    static std::unique_ptr<juce::XmlElement> parsePresetText (const juce::String& text, juce::Result& result);

    // Audio thread: compare-and-swap 0 -> 1; false means render silence or
    // bypass instead.
    bool tryEnterAudio() noexcept
    {
        std::uint32_t expected = 0;
        return entryWord.compare_exchange_strong (expected, audioInside, std::memory_order_acquire, std::memory_order_relaxed);
    }
    // Audio thread, only after a successful tryEnterAudio.
    void leaveAudio() noexcept { entryWord.fetch_sub (audioInside, std::memory_order_release); }

    bool selfKeyFallback = false;
    std::vector<ModuleRecord> modules;
    std::vector<std::unique_ptr<PreparedModule>> preparedModules;
    std::unique_ptr<juce::XmlElement> preservedRoot;
    std::atomic<std::uint32_t> entryWord { held };
    std::atomic<bool> rackBypass { false };
    double tempoBpm = 140.0;
    bool lowLatency = false;
    bool tempoSent = false;
    std::atomic<bool> liveValueLock { false };
    mutable std::recursive_mutex mutex;
    std::atomic<float> inputPeak { 0.0f }, outputPeak { 0.0f };
    bool isPrepared = false;
    double sampleRate = 0.0;
    std::atomic<double> tailSeconds { 0.0 };
    int numChannels = 0;
    int latencySamples = 0;
    int dryRingPos = 0;
    std::array<std::vector<float>, 2> dryRing;
    graph::Graph graph;
    graph::Plan plan;

    static constexpr int maxBuses = 16;
    static constexpr int chunkSize = 64;
    using StereoChunk = std::array<std::array<float, chunkSize>, 2>;

    // Bus level targets are set on the message side and read per chunk.
    std::array<std::atomic<float>, maxBuses> busGainTarget {};
    std::array<LinearRamp, maxBuses> busRamp {};
    std::vector<StereoChunk> busBuffers;
    StereoChunk inputScratch {}, outputAccum {}, keyStereo {}, keyLayout {}, keyScratch {};
    // Largest ducking reduction of each bus in the last block, dB; read by
    // the editor side.
    std::array<std::atomic<float>, maxBuses> duckingDb {};
    std::array<std::array<std::atomic<float>, 2>, maxBuses> busPeaks {};
    LinearRamp bypassRamp;

private:
    // Sets the held bit and waits for the audio thread to leave. The caller
    // holds the mutex.
    void holdAudio() noexcept;
    // Copies what real-time automation changed back into the records.
    void harvestLiveValues();
    void acquireLiveValueLock() noexcept;
    void releaseLiveValueLock() noexcept;
    // Writes a whole list into a prepared module's live values between the
    // two sequence increments. The caller holds liveValueLock.
    static void writeLiveValues (PreparedModule& prepared, const float* values, std::size_t count) noexcept;
    ModuleRecord* findRecord (const juce::String& uuid, std::size_t* index = nullptr);
    std::vector<graph::ModuleRef> moduleRefs (const std::vector<ModuleRecord>& records) const;
};

} // namespace orvik
