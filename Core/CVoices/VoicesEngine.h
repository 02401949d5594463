#pragma once

#include <array>
#include <cstdint>

#include <juce_core/juce_core.h>

#include "Core/CVoices/VoicesParameters.h"
#include "Shared/Psola/PsolaOwner.h"
#include "Shared/Psola/PsolaVoice.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/DryDelayPair.h"
#include "engine/dsp/LinearRamp.h"

namespace orvik::voices
{

// A slow random movement in -1..1: a new target every 1 / 0.3 s, reached
// along a half cosine. Starts at 0 after a reset. The phase advances by a
// fixed step, so between targets cos (pi phase) turns by a fixed angle: a
// rotation stands in for the cosine of every sample, started again from
// the cosine itself at each new target (its drift over one target, at most
// 640000 steps at 192 kHz, stays near 1e-10).
struct DriftGenerator
{
    std::uint32_t state = 0, seed = 0;
    double previous = 0.0, next = 0.0;
    double phase = 1.0;
    double cosine = -1.0, sine = 0.0; // of pi phase

    void restart() noexcept
    {
        state = seed;
        previous = next = 0.0;
        phase = 1.0;
        cosine = -1.0;
        sine = 0.0;
    }

    // increment = 0.3 / rate; turnCos, turnSin of pi increment.
    double step (double increment, double turnCos, double turnSin) noexcept
    {
        phase += increment;
        if (phase >= 1.0)
        {
            phase -= std::floor (phase);
            previous = next;
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            next = 2.0 * (double) state / 4294967295.0 - 1.0;
            cosine = std::cos (M_PI * phase);
            sine = std::sin (M_PI * phase);
        }
        else
        {
            const double c = cosine * turnCos - sine * turnSin;
            sine = sine * turnCos + cosine * turnSin;
            cosine = c;
        }
        return previous + (next - previous) * 0.5 * (1.0 - cosine);
    }
};

// The ensemble: four copies of the mono sum from one PSOLA voice, spread in
// pan, pitch and time, laid over the dry signal, which is delayed by the
// voice's look-ahead (or not at all in low-latency mode). Nothing
// allocates after preparation.
class Engine
{
public:
    Engine();

    // Message side. 1 or 2 channels, finite 44100..192000 Hz; sizes the
    // voice for the stored low-latency switch, sets the defaults and resets.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread. Refuses settings out of range (nothing changes); a
    // change retargets the ramps, immediate lands them.
    bool setSettings (const Settings& next, bool immediate) noexcept;

    void updateVoices (const Settings& s) noexcept;
    void snapRamps() noexcept;
    void reset() noexcept;

    // Audio thread, in place.
    bool process (float* const* channels, int channelCount, int numSamples) noexcept;

    void fillMeters (MeterSnapshot& meters) const noexcept;
    int getLatencySamples() const noexcept { return lowLatency ? 0 : voice.lookahead; }
    double getTailSeconds() const noexcept { return 0.25; }
    // Message side; takes effect at the next preparation.
    void setLowLatency (bool enabled) noexcept { lowLatency = enabled; }
    // Message side, while the audio thread runs.
    juce::var handleCommand (const juce::var& message, const float*, std::size_t) const { return levels.display (message); }

    const Settings& getSettings() const noexcept { return settings; }
    const PsolaVoice& getVoice() const noexcept { return voice; }
    bool isPrepared() const noexcept { return prepared; }

    // The targets a settings set gives voice i (also what snapRamps lands
    // on): gain (linear), pan, timing (ms), detune (cents), formant (st).
    struct VoiceTargets
    {
        float gain, pan, timingMs, detuneCents, formantSemitones;
    };
    static VoiceTargets targetsOf (const Settings& s, int i) noexcept;

private:
    psola::PublishedLevels levels;
    Settings settings;
    PsolaVoice voice;
    DryDelayPair dryDelays;
    bool lowLatency = false;
    std::array<DriftGenerator, 4> pitchDrifts {}, timingDrifts {};
    std::array<LinearRamp, 4> gainRamps {}, panRamps {}, timingRamps {}, detuneRamps {}, formantRamps {};
    LinearRamp mixRamp, bypassRamp, humanizationRamp;
    double sampleRate = 48000.0;
    int numChannels = 2;
    float inputPeak = 0.0f, outputPeak = 0.0f;
    bool prepared = false;
};

} // namespace orvik::voices
