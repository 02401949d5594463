#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include <juce_core/juce_core.h>

#include "Core/CHarmony/HarmonyParameters.h"
#include "Core/CHarmony/HarmonyRules.h"
#include "Shared/Psola/PsolaOwner.h"
#include "Shared/Psola/PsolaVoice.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/DryDelayPair.h"
#include "engine/dsp/LinearRamp.h"

namespace orvik::harmony
{

// The harmoniser: the note the voice's tracker follows, snapped to the key
// and scale, sets each of four PSOLA voices to its diatonic interval; the
// voices are laid over the dry signal, which is delayed by the voice's
// look-ahead (or not at all in low-latency mode). Nothing allocates after
// preparation.
class Engine
{
public:
    Engine() = default;

    // Message side. 1 or 2 channels, finite 44100..192000 Hz; sizes the
    // voice for the stored low-latency switch, sets the defaults and resets.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread. Refuses settings out of range (nothing changes); a
    // change retargets the ramps and rebuilds the table when key or mask
    // moved; immediate lands the ramps.
    bool setSettings (const Settings& next, bool immediate) noexcept;

    void updateTargets (const Settings& s) noexcept;
    void snapRamps() noexcept;
    void reset() noexcept;

    // Audio thread, in place.
    bool process (float* const* channels, int channelCount, int numSamples) noexcept;

    void fillMeters (MeterSnapshot& meters) const noexcept;
    int getLatencySamples() const noexcept { return lowLatency ? 0 : voice.lookahead; }
    double getTailSeconds() const noexcept { return 0.25; }
    // Message side; takes effect at the next preparation.
    void setLowLatency (bool enabled) noexcept { lowLatency = enabled; }

    // Message side, while the audio thread runs: the note of the last block.
    juce::var query (bool reset) const;
    juce::var handleCommand (const juce::var& message, const float*, std::size_t) const { return levels.display (message); }

    const Settings& getSettings() const noexcept { return settings; }
    const IntervalTable& getIntervals() const noexcept { return intervals; }
    int getCurrentNote() const noexcept { return currentNote; }
    bool isPrepared() const noexcept { return prepared; }

private:
    static float gainOf (const Settings& s, int i) noexcept;
    void refreshVoiceConstants() noexcept;

    psola::PublishedLevels levels;
    Settings settings;
    IntervalTable intervals;
    PsolaVoice voice;
    DryDelayPair dryDelays;
    bool lowLatency = false;
    std::array<LinearRamp, 4> gainRamps {};
    LinearRamp mixRamp, bypassRamp;
    std::array<double, 4> pitchRatios { 1.0, 1.0, 1.0, 1.0 };
    double sampleRate = 48000.0;
    double glideCoefficient = 0.0;
    int currentNote = -1;
    std::atomic<std::int32_t> reportedNote { -1 };
    int numChannels = 2;
    float inputPeak = 0.0f, outputPeak = 0.0f;
    bool prepared = false;

    // Worked out when settings or the note change, not per sample: each
    // voice's formant ratio, delay and pan weights, and the target ratio of
    // the note the voices are on.
    std::array<PsolaVoiceControl, 4> constants {};
    std::array<double, 4> targetRatios { 1.0, 1.0, 1.0, 1.0 };
    int targetsNote = -1;
};

} // namespace orvik::harmony
