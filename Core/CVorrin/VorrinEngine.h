#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Core/CVorrin/GrainShifter.h"
#include "Core/CVorrin/HowlLayer.h"
#include "Core/CVorrin/VorrinPresets.h"
#include "Core/CVorrin/VorrinSettings.h"
#include "Shared/FeedbackDelayNetwork.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/LinearRamp.h"

namespace orvik::vorrin
{

// The grain pitch and echo effect: two voice models cross-faded over 20 ms.
// "Vorrin" runs the mid signal through a wobbling grain shifter, a cubic
// echo, the shared delay network and a band-pass noise layer that follows
// the echo's envelope, all set by a preset row scaled by XS. "T-Wyvel" is a
// two-voice harmoniser whose voices come from two grain shifters ("Shift")
// or from pitch-synchronous grains that keep the formants ("Preserve"),
// cross-faded over 20 ms as well. The shifters' and echo's delays are the
// effect: no latency is reported.
class Engine
{
public:
    Engine();

    // Message side. 1 or 2 channels, finite 44100..192000 Hz. Allocates
    // every line, loads the parameter defaults and resets.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. Refuses before preparation and
    // out-of-range settings, which leave the previous ones in force; a change
    // starts the ramps, immediate lands every one of them.
    bool setSettings (const Settings& next, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread, before each block (force on the first after a
    // preparation): the tempo for "TEMPO", already held to 20..999 BPM.
    void setTempo (bool force, double bpm);

    void fillMeters (MeterSnapshot& meters) const;
    double getTailSeconds() const noexcept { return tailSeconds; }

    // Audio-thread safe: every line, state and phase cleared, the ramps on
    // their targets.
    void reset();

    bool isPrepared() const noexcept { return prepared; }
    const Settings& getSettings() const noexcept { return settings; }
    double getTempo() const noexcept { return tempo; }
    // The echo time the ramp now plays and where it goes, ms.
    float getEchoTimeMs() const noexcept { return echoTimeRamp.current; }
    float getEchoTimeTargetMs() const noexcept { return echoTimeRamp.target; }
    const LinearRamp& getEchoTimeRamp() const noexcept { return echoTimeRamp; }
    float getLowerGainTarget() const noexcept { return lowerGain.target; }
    float getUpperGainTarget() const noexcept { return upperGain.target; }
    std::size_t getEchoBufferSize() const noexcept { return echo.size(); }
    const GrainShifter& getShifter (int i) const noexcept { return shifters[i]; }
    const FeedbackDelayNetwork& getNetwork() const noexcept { return network; }
    double getReverbSend() const noexcept { return reverbSend; }

    // The network's decay (s) and send level (dB) for a reverb amount.
    static double reverbDecaySeconds (double amount) noexcept;
    static double reverbSendDb (double amount) noexcept;
    static DelayNetworkParameters networkParameters (double amount) noexcept;

private:
    friend struct EngineProbe; // tests: what a non-finite output meets

    enum Shifter
    {
        mainShifter,
        lowerShifter,
        upperShifter
    };

    void applyPreset (const Settings& s);
    void setVoiceTargets (const Settings& s);
    void setPresetTargets (const Settings& s, const PresetValues& p);
    PresetValues presetValues (const Settings& s) const noexcept;
    void updateEffects();
    double vorrinPath (float x) noexcept;

    Settings settings;
    double tailSeconds = 0.25;
    double tempo = 140.0;
    double rate = 48000.0;
    int numChannels = 0;
    bool prepared = false;
    float inputPeak = 0.0f, outputPeak = 0.0f;

    LinearRamp modelRamp, formantRamp, lowerRatio, upperRatio, lowerGain, upperGain, widthRamp;
    LinearRamp pitchRamp, wobbleRamp, feedbackRamp, reverbRamp, noiseRamp, gainRamp;
    LinearRamp echoTimeRamp, mixRamp, bypassRamp;

    GrainShifter shifters[3];
    HowlLayer howl;

    std::vector<float> echo;
    std::size_t echoWrite = 0;

    FeedbackDelayNetwork network;
    double appliedReverbAmount = 0.0;
    double reverbSend = 0.0;

    double wobblePhaseSlow = 0.0, wobblePhaseFast = 0.0;
    double filterPhase = 0.0;
    double noiseEnvelope = 0.0, envelopeRise = 0.0, envelopeFall = 0.0;
    std::uint32_t noiseState = 2654435769u;
    struct NoiseFilter
    {
        float g = 0.0f, k = 0.16666667f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
        float c1 = 0.0f, c2 = 0.0f;
    } noiseFilter;
    std::uint64_t sampleCounter = 0;
};

} // namespace orvik::vorrin
