#pragma once

#include "Shared/PeakTrace.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <juce_core/juce_core.h>

#include "Core/CGlimra/GlimraSettings.h"
#include "Shared/FeedbackDelayNetwork.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/RampedBiquad.h"

namespace orvik::glimra
{

// The shimmer reverb: a feedback delay network (a second, slightly larger
// one blended in at Pristine), a fixed colouring chain of five matched
// sections per channel, a side high-pass with width, a tilt, a reverse
// stage, a gate and a ducker that follow the input or the rack's external
// key, a wet-level trace for the editor, mix and bypass. No latency.
class Engine
{
public:
    static constexpr int sectionCount = 5;

    Engine() noexcept;

    // Message side: 1 or 2 channels at a finite 44100..192000 Hz
    // (oversampling is not used). Sizes both networks and the reverse
    // buffers (the only allocation), installs the parameter defaults as the
    // settings in force, clears the trace and resets every state.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Refused (nothing applied) before preparation and when validateSettings
    // fails. Changed settings move every target; immediate then also puts
    // the networks' delay lengths and every ramp on their targets. Audio
    // thread when immediate is false.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread, before the process call that reads them: up to two key
    // channels, or none (null or 0).
    void setExternalKey (const float* const* keyChannels, int numKeyChannels) noexcept;

    // Audio thread (per block) or the message side: a tempo outside 20..999
    // BPM plays as 140. The networks move only when the tempo changed and a
    // time follows it.
    void setTempo (double bpm) noexcept;

    void fillMeters (MeterSnapshot& meters) const;

    // The settings in force: twice the longest decay, the pre-delay, 0.25 s
    // and the reverse window; infinite while frozen.
    double getTailSeconds() const noexcept { return tailSeconds; }

    // Message side while the audio thread runs, without a lock: "display"
    // answers the wet level of the last 1280 trace entries as 128 peaks,
    // oldest first. Any other op answers void.
    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count) const;

    // The record one network (role 0 the main one, 1 the second) plays for
    // settings s at the stored tempo.
    DelayNetworkParameters networkParameters (const Settings& s, int role) const noexcept;
    // The start and end times in force for s at the stored tempo, in ms.
    double effectiveStartMs (const Settings& s) const noexcept;
    double effectiveEndMs (const Settings& s) const noexcept;
    // The tail those settings ring for, in seconds.
    double tailFor (const Settings& s) const noexcept;

    // What tests look at.
    const Settings& getSettings() const noexcept { return settings; }
    bool isPrepared() const noexcept { return prepared; }
    double getTempo() const noexcept { return tempo; }
    const FeedbackDelayNetwork& getNetwork (int role) const noexcept { return role == 0 ? mainNetwork : secondNetwork; }
    int getSamplesPerTraceEntry() const noexcept { return samplesPerTraceEntry; }
    double getDuckerGain() const noexcept { return duckerGain; }
    double getGateGain() const noexcept { return gateGain; }
    double getKeyEnvelope() const noexcept { return envelope; }
    float getSecondNetworkBlend() const noexcept { return blendRamp.current; }
    // Samples the second network has run since preparation.
    std::uint64_t getSecondNetworkSamples() const noexcept { return secondNetworkSamples; }

private:
    static constexpr int chunkSamples = 64;

    // One section of the colouring chain for both channels: the
    // coefficients (and their glide) are the same on both sides, the states
    // are each channel's own.
    struct SectionPair
    {
        RampedBiquad design; // its own states are not used
        dsp::DoublePair s1 {}, s2 {};
    };

    struct Chunk
    {
        alignas (32) float dry[2][chunkSamples];
        alignas (32) double in[2][chunkSamples];
        alignas (32) double wet[2][chunkSamples];
        alignas (32) double other[2][chunkSamples];
        float blend[chunkSamples];
        float crossFeed[chunkSamples];
        float wetGain[chunkSamples];
        float width[chunkSamples];
        float tilt[chunkSamples];
        float reverse[chunkSamples];
        float mix[chunkSamples];
        float bypass[chunkSamples];
        bool tiltMoves, reverseOn, crossFeedOn;
    };

    void updateCoefficients (const Settings& s, bool immediate) noexcept;
    void updateNetworks (const Settings& s) noexcept;
    void setRampTargets (const Settings& s) noexcept;
    void reset() noexcept;
    void clearTrace() noexcept;

    void processStereo (float* const* channels, int numSamples) noexcept;
    void processMono (float* const* channels, int numSamples) noexcept;
    // Inlined into the load-time picked loops above, so that the whole
    // chunk is built for the picked target.
    template <int Channels> [[gnu::always_inline]] inline void processChunk (float* const* channels, int start, int n) noexcept;
    [[gnu::always_inline]] inline void renderNetworks (Chunk& c, int from, int n) noexcept;
    // The stages after the networks from sample from on; answers the first
    // sample whose output was not finite (written as 0, networks and
    // sections cleared), or n.
    template <int Channels> [[gnu::always_inline]] inline int finishChunk (Chunk& c, float* const* out, int start, int from, int n) noexcept;

    Settings settings;
    double tempo = 140.0;
    double sampleRate = 48000.0;
    int numChannels = 0;
    bool prepared = false;

    FeedbackDelayNetwork mainNetwork, secondNetwork;
    std::uint64_t secondNetworkSamples = 0;

    // Reverse: one buffer per side, one write position and a running
    // sample counter; the window in samples follows the end time.
    std::vector<float> reverseBuffers[2];
    int reverseSize = 0;
    int reverseWrite = 0;
    std::uint64_t reverseCounter = 0;
    double reverseWindow = 120000.0;

    std::array<SectionPair, sectionCount> sections;
    float sideCoefficient = 0.0f, sideState = 0.0f;
    float tiltCoefficient = 0.0f;
    dsp::FloatLanes tiltState {};

    // Detectors.
    double fastEnergy = 0.0, slowEnergy = 0.0, fastCoefficient = 0.0, slowCoefficient = 0.0;
    double envelope = 0.0, keyAttack = 0.0, keyRelease = 0.0;
    double gateGain = 1.0, gateOpen = 0.0, gateRelease = 0.0;
    double duckerGain = 1.0, duckerAttack = 0.0, duckerRelease = 0.0;
    bool gateOff = true;
    double gateOpenLevel = 0.0; // the envelope above which the gate opens

    const float* const* keyChannels = nullptr;
    int keyCount = 0;

    LinearRamp mixRamp, widthRamp, tiltRamp, reverseRamp, bypassRamp, wetGainRamp, blendRamp, crossFeedRamp;

    double tailSeconds = 0.0;

    // Trace: peaks of the wet signal, one entry per samplesPerTraceEntry
    // samples, written by the audio thread and read by the display.
    PeakTraceRing trace;
    int samplesPerTraceEntry = 375;
    int traceCount = 0;
    float runningPeak = 0.0f;

    float inputPeak = 0.0f, outputPeak = 0.0f;
};

static_assert (std::atomic<float>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);

} // namespace orvik::glimra
