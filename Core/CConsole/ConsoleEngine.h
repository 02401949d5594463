#pragma once

#include <cstdint>

#include "Core/CConsole/ConsoleSettings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/RampedBiquad.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik::console
{

// A console stage, channel or mix bus, from fitted models: each side runs a
// high-pass (second or fourth order), a static polynomial shaper into a
// soft asymmetric clipper whose coefficients follow the drive, a low-pass
// and its level term; a tilted noise floor joins at the host rate. Below
// 88 kHz the kernel runs at twice the rate through the shared half-band
// pair and the engine reports 47 samples of latency.
//
// The two sides run side by side as lanes of a pair (lane 0 left, lane 1
// right), the channel kind's sides with their own component tolerances.
class Engine
{
public:
    // channelKind or mixBusKind; builds the settings gate and the half-band
    // pair (message side). Not prepared.
    explicit Engine (int kind);

    // Message side (allocates the dry lines). 1 or 2 channels, finite
    // 44100..192000 Hz; a refusal changes nothing. Restores the built-in
    // settings, designed at once, and clears every state.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. Refused whole (nothing applied)
    // before preparation or with a field out of range; a changed setting
    // glides the filters over 10 ms of kernel samples and the gains over
    // their ramps, and immediate lands everything on the new settings.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: the last block's input and output peaks.
    void fillMeters (MeterSnapshot& meters) const;
    float getInputPeak() const noexcept { return inputPeak; }
    float getOutputPeak() const noexcept { return outputPeak; }

    bool isOversampled() const noexcept { return path.isOversampled(); }
    bool isPrepared() const noexcept { return prepared; }
    int getKind() const noexcept { return kind; }
    const Settings& getSettings() const noexcept { return settings; }

    // The kernel's rate as of the last prepare.
    double getProcessingRate() const noexcept { return path.getInternalRate(); }

private:
    static constexpr int chunkSamples = 64;
    static constexpr int chunkFrames = 2 * chunkSamples;

    // Every coefficient, level and ramp target of the settings; the filters
    // glide over rampLength kernel samples (0: set at once). Audio thread.
    void designStage (const Settings& s, int rampLength) noexcept;
    // designStage at once and the gain, noise and bypass ramps on their
    // targets. Audio thread.
    void updateNoiseFloor() noexcept;
    // After a non-finite output: every filter state, ring and dry line
    // cleared, the noise generators re-seeded, everything on its target.
    void resetAfterNonFinite() noexcept;
    void clearFilterStates() noexcept;
    void seedNoise() noexcept;

    // Audio thread: host samples start .. start + n (n <= chunkSamples);
    // returns how many it completed, fewer than n when a non-finite output
    // reset the engine (the rest starts afresh).
    int processChunk (float* const* channels, int start, int n) noexcept;
    // Audio thread: the chunk's frames (per channel in upFrames) through
    // the kernel into wetFrames. Built for AVX2 and the baseline.
    void runKernel (int numFrames) noexcept;
    // Audio thread: noise, output gain and bypass over the chunk's host
    // samples into the channels; returns the index of the first non-finite
    // output, or n. Built for AVX2 and the baseline.
    int mixOutput (float* const* channels, int start, int n) noexcept;

    const int kind;
    bool prepared = false;
    int numChannels = 0;
    double baseRate = 48000.0;
    int filterRampLength = 0; // kernel samples
    Settings settings;

    TwiceRatePath path;

    // The sides' sections: high-pass 1 and 2, low-pass (kernel rate) and
    // the noise tilt (host rate, never ramped).
    RampedBiquadLanes highPass1, highPass2, lowPass, noiseTilt;
    bool fourthOrder = false; // high-pass 2 in use

    // The shaper k1..k5 and the clipper's knee and span (ceiling less knee)
    // for positive and negative output, per side.
    dsp::DoublePair shaper[5] {};
    dsp::DoublePair kneePositive {}, kneeNegative {}, spanPositive {}, spanNegative {};
    dsp::DoublePair sideGain {};

    LinearRamp outputGain, noiseLevel, bypassMix;
    std::uint32_t noiseState[2] {};

    float inputPeak = 0.0f, outputPeak = 0.0f;

    // Per chunk. The kernel's lanes hold frame f's sides at 2 f and 2 f + 1,
    // with one frame past the end so that an odd count runs as whole quads.
    alignas (32) float input[2][chunkSamples] {};
    alignas (32) float dry[2][chunkSamples] {};
    alignas (32) float upFrames[2][chunkFrames] {};
    alignas (32) double lanes[2 * (chunkFrames + 1)] {};
    alignas (32) float wetFrames[2][chunkFrames] {};
    alignas (32) float wet[2][chunkSamples] {};
};

} // namespace orvik::console
