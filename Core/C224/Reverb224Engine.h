#pragma once

#include "Shared/PeakTrace.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <juce_core/juce_core.h>

#include "Core/C224/Reverb224Settings.h"
#include "Shared/FeedbackDelayNetwork.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/StateVariableFilter.h"

namespace orvik::reverb224
{

// The nine-program reverb: two delay networks, one fed with the input while
// the other rings out for 50 ms after a program change, a low and a high cut
// on the wet signal, and a dry/wet mix. It keeps a level trace of the wet
// signal and measures the tail after the input stops, for the "display"
// command. No latency.
class Engine
{
public:

    Engine() noexcept;

    // Message side: sizes both networks for the rate (the only allocation),
    // applies the settings last applied (the start settings on the first
    // call, so a preparation whose values are then refused plays on with
    // what it had) and resets every state, ramp and measurement. 1 or 2
    // channels at a finite 44100..192000 Hz; oversampling is not used.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. Refused (nothing applied) before
    // preparation and when validateSettings fails. A change is applied at
    // once to the networks' parameters; immediate then also puts the delay
    // lengths in force, ends a program fade and lands the mix and bypass.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread (per block) or before preparation: a tempo outside
    // 20..999 BPM plays as 140. Moves the networks only when the tempo
    // changed and a time follows it.
    void setTempo (double bpm) noexcept;

    // Audio thread: the last block's input and output peaks.
    void fillMeters (MeterSnapshot& meters) const;

    // Twice the longest decay time plus the pre-delay and 0.25 s, for the
    // settings in force.
    double getTailSeconds() const noexcept { return tailSeconds; }

    // Message side while the audio thread runs, without a lock: "display"
    // answers the wet level trace (128 peaks over the last 10 s, oldest
    // first), the measured tail once the input has been silent for 10 ms,
    // and the decay time in force. Any other op answers void.
    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count) const;

    // What tests look at.
    const Settings& getSettings() const noexcept { return settings; }
    bool isPrepared() const noexcept { return prepared; }
    int getActiveNetwork() const noexcept { return activeNetwork; }
    float getFade() const noexcept { return fadeRamp.current; }
    bool isFading() const noexcept { return fadeRamp.isRamping(); }
    const FeedbackDelayNetwork& getNetwork (int index) const noexcept { return networks[index & 1]; }
    int getSamplesPerTraceEntry() const noexcept { return samplesPerTraceEntry; }
    float getMeasuredTailSeconds() const noexcept { return measuredTailSeconds.load (std::memory_order_relaxed); }
    float getEffectiveDecaySeconds() const noexcept { return effectiveDecaySeconds.load (std::memory_order_relaxed); }

private:
    static constexpr int chunkSamples = 64;

    // The two channels' low or high cut side by side (lanes 0 and 1; 2 and
    // 3 repeat them), stepped with the kit's state-variable filter.
    struct WetFilter
    {
        StateVariableFilter design; // the coefficients, from one channel's design
        dsp::FloatLanes ic1 {}, ic2 {};

        void clear() noexcept { ic1 = ic2 = dsp::FloatLanes {}; }
    };

    // Per chunk: the samples the networks and the output stage share.
    struct Chunk
    {
        alignas (32) float dry[2][chunkSamples];
        alignas (32) double in[2][chunkSamples];
        alignas (32) double wet[2][chunkSamples];
        alignas (32) double other[2][chunkSamples];
        float fade[chunkSamples];
        float mix[chunkSamples];
        float bypass[chunkSamples];
        int fadeEnd; // samples before it still fade the new network in
    };

    // Audio thread (or the preparing thread): the program change, network
    // parameters, decay, tail, ramps and wet filters of settings s, in that
    // order; the stored settings are still the previous ones.
    void applySettings (const Settings& s) noexcept;
    void updateWetFilters (const Settings& s) noexcept;
    void clearSignalState() noexcept;
    void resetTrace() noexcept;

    void processStereo (float* const* channels, int numSamples) noexcept;
    void processMono (float* const* channels, int numSamples) noexcept;
    template <int Channels> void processChunk (float* const* channels, int start, int n) noexcept;
    // The networks' output for samples from .. n - 1 of the chunk into wet.
    void renderWet (Chunk& c, int from, int n) noexcept;
    // The output stage from sample from on; answers the first sample whose
    // output was not finite (after writing it as 0), or n.
    template <int Channels> int finishChunk (Chunk& c, float* const* out, int from, int n) noexcept;

    Settings settings;
    double sampleRate = 48000.0;
    double tempo = 140.0;
    int numChannels = 0;
    bool prepared = false;

    FeedbackDelayNetwork networks[2];
    int activeNetwork = 0;
    LinearRamp fadeRamp, mixRamp, bypassRamp;

    WetFilter lowCut, highCut;
    bool lowCutActive = false, highCutActive = false;

    // Trace: peaks of the wet signal, one entry per samplesPerTraceEntry
    // samples, written by the audio thread and read by the display.
    PeakTraceRing trace;
    int samplesPerTraceEntry = 375;
    int traceSampleCount = 0;
    float runningPeak = 0.0f;

    // Tail measurement: samples since the input last exceeded -100 dB and
    // the last of them at which the wet signal exceeded -80 dB.
    bool heardInput = false;
    std::uint64_t silentSamples = 0;
    std::uint64_t lastAudibleSample = 0;
    std::atomic<float> measuredTailSeconds { -1.0f };
    std::atomic<float> effectiveDecaySeconds { 2.2f };
    double tailSeconds = 0.0;

    float inputPeak = 0.0f, outputPeak = 0.0f;
};

static_assert (std::atomic<float>::is_always_lock_free && std::atomic<std::uint32_t>::is_always_lock_free);

} // namespace orvik::reverb224
