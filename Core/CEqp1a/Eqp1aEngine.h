#pragma once

#include "Core/CEqp1a/Eqp1aSettings.h"
#include "Core/CEqp1a/PassiveNetwork.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/RampedBiquad.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik::eqp1a
{

// The passive program equaliser. Per channel: input trim, the six sections
// of the passive network (digitised by designMatchedBiquad), a cross-fade
// that takes them out of circuit, a valve amplifier's curve and an output
// transformer's 5 Hz high-pass and low-frequency distortion, both driven
// through the headroom gain and undone after it, then output trim. Below
// 88 kHz everything runs at twice the rate through the shared half-band
// pair and the engine reports 47 samples of latency. Both channels run side
// by side on the same coefficients.
class Engine
{
public:
    // Message side: takes the shared network (built on first use) and the
    // settings gate.
    Engine();

    // Message side (allocates the dry lines). 1 or 2 channels, finite
    // 44100..192000 Hz; a refusal changes nothing. Loads the default
    // settings, designs them at once and clears every state.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. A settings set with any field
    // out of range is refused whole. A change redesigns the network, the
    // coefficients gliding over 20 ms unless immediate; immediate also lands
    // every gain on its target.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: clears every filter, ring and dry line, designs the
    // current settings at once and lands every gain on its target.
    void reset() noexcept;

    // Audio thread: the last block's input and output peaks.
    void fillMeters (MeterSnapshot& meters) const;
    float getInputPeak() const noexcept { return inputPeak; }
    float getOutputPeak() const noexcept { return outputPeak; }

    bool isOversampled() const noexcept { return path.isOversampled(); }
    int getLatencySamples() const noexcept { return path.getLatencySamples(); }
    double getInternalRate() const noexcept { return path.getInternalRate(); }
    const Settings& getSettings() const noexcept { return settings; }

private:
    friend struct EngineProbe; // tests: what a non-finite output meets

    static constexpr int chunkSamples = 64;
    static constexpr int chunkFrames = 2 * chunkSamples;
    // Lane arrays: frame f's channels at 2 f and 2 f + 1, one frame of
    // history in front and one past the end, so that a run of an odd frame
    // count still goes in whole quads.
    static constexpr int laneCapacity = 2 * (chunkFrames + 2);

    struct LaneArray
    {
        alignas (32) double storage[laneCapacity];
        double* data() noexcept { return storage + 2; }
    };

    void updateFilters (const Settings& next, bool ramped) noexcept;
    void clearSignalState() noexcept;
    void jumpGains() noexcept;

    // Audio thread: host samples start .. start + count (at most
    // chunkSamples) of the block.
    void processChunk (float* const* channels, int start, int count) noexcept;
    // Audio thread: kernel frames from .. to of the chunk, frameIn to
    // frameOut, in stages: the cascade (a chain from frame to frame), the
    // amplifier curve (whole quads), the high-pass and the transformer's
    // low-pass (a chain), the transformer's distortion (quads).
    void runFrames (int from, int to) noexcept;
    template <bool Gliding>
    [[gnu::always_inline]] inline void cascade (int from, int to) noexcept;
    void cascadeSettled (int from, int to) noexcept;
    void cascadeGliding (int from, int to) noexcept;
    void amplifier (int from, int to) noexcept;
    void highPassAndLowPass (int from, int to) noexcept;
    void transformer (int from, int to) noexcept;

    const PassiveNetwork& network;
    Settings settings;
    bool prepared = false;
    int numChannels = 0;
    double hostRate = 48000.0;

    TwiceRatePath path;

    RampedBiquadPair sections[numSections];
    float k5 = 0.0f, k5Design = 0.0f; // 5 Hz high-pass: in use, and as designed for the rate
    dsp::FloatLanes highPassState {};
    dsp::DoublePair lowPassState {}, previousDistortion {};
    double c10 = 0.0, k10 = 0.0; // the transformer's 10 Hz low-pass and its time constant in frames

    LinearRamp inputGain, outputGain, headroomGain, eqInMix; // stepped per frame
    LinearRamp bypassMix;                                     // stepped per host sample

    // Per chunk.
    float inputRow[chunkFrames + 1], outputRow[chunkFrames + 1], headroomRow[chunkFrames + 1], eqInRow[chunkFrames + 1];
    float bypassRow[chunkSamples];
    alignas (32) float frameIn[2][chunkFrames];
    alignas (32) float frameOut[2][chunkFrames + 1];
    LaneArray trimmed, filtered, amplified, highPassed, lowPassed, distortion;

    float inputPeak = 0.0f, outputPeak = 0.0f;
};

} // namespace orvik::eqp1a
