#pragma once

#include "Core/C1073/DunmoreSettings.h"
#include "Core/C1073/FilterBank.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik::dunmore
{

// The preamp. Per channel: the stepped input gain of the line or mic
// input, driven through the headroom gain into the filter bank (input
// transformer, ultrasonic low-pass, a soft clipper, the high-pass and the
// three inductor bands, the output stages and a second clipper), the output
// transformer's low-frequency distortion and a crossover term, polarity,
// and the headroom gain undone. Switch changes cross-fade over 30 ms to a
// second bank designed for them; band gains follow two 15 ms stages in
// 16-frame steps. Below 88 kHz everything runs at twice the rate through
// the shared half-band pair and the engine reports 47 samples of latency.
// Both channels run side by side on the same coefficients.
class Engine
{
public:
    // Message side: builds the settings gate.
    Engine();

    // Message side (allocates the dry lines). 1 or 2 channels, finite
    // 44100..192000 Hz; a refusal changes nothing. Puts the default
    // settings in force, designed at once, every state cleared.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. A settings set with any field
    // out of range is refused whole. Otherwise a change sets new targets;
    // immediate also lands every gain and designs the switches at once.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: the last block's input and output peaks.
    void fillMeters (MeterSnapshot& meters) const;
    float getInputPeak() const noexcept { return inputPeak; }
    float getOutputPeak() const noexcept { return outputPeak; }

    bool isOversampled() const noexcept { return path.isOversampled(); }
    int getLatencySamples() const noexcept { return path.getLatencySamples(); }
    double getInternalRate() const noexcept { return path.getInternalRate(); }
    const Settings& getSettings() const noexcept { return settings; }

    // The staging gain of the input switches and the gain step.
    static float stagingGain (const Settings& s) noexcept;

private:
    friend struct EngineProbe; // tests: banks, band gains, the recovery

    static constexpr int chunkSamples = 64;
    static constexpr int chunkFrames = 2 * chunkSamples;

    struct BandGain
    {
        double target = 0.0, first = 0.0, current = 0.0;
    };

    // Everything the kernel steps frame by frame: what a chunk is run again
    // from when one of its outputs turns out non-finite.
    struct KernelState
    {
        FilterBank banks[2];
        int active = 0;
        bool crossfading = false;
        BandGain bands[3]; // high, mid, low
        LinearRamp inputGain, outputGain, headroomGain, polarity, crossfade;
        dsp::DoublePair lowPass {}, previousExcess {}; // the output transformer's
        int phase = 0; // frames since the last 16-frame update
    };

    void updateGainStaging (const Settings& s) noexcept;
    void updateFilters() noexcept;
    void updatePendingFilters() noexcept;
    BandGains currentGains() const noexcept;
    void clearSignalState() noexcept;

    // Audio thread: host samples start .. start + count (at most
    // chunkSamples) of the block.
    void processChunk (float* const* channels, int start, int count) noexcept;
    // Audio thread: kernel frames from .. to of the chunk, frameIn to
    // frameOut.
    void runFrames (int from, int to) noexcept;
    // Its stages: the banks frame by frame (a chain from frame to frame,
    // as is the transformer's low-pass), then the transformer's excess and
    // the crossover term, two frames at a time.
    void runBanks (int from, int to) noexcept;
    void transformer (int from, int to) noexcept;

    Settings settings;
    bool prepared = false;
    int numChannels = 0;
    double hostRate = 48000.0;
    int crossfadeFrames = 1;

    TwiceRatePath path;
    FilterRequest request;
    KernelState k;
    LinearRamp bypassMix; // stepped per host sample
    double k16 = 0.0, c10 = 0.0, k10 = 0.0;

    // Per chunk. Lane arrays: frame f's channels at 2 f and 2 f + 1, one
    // frame of history in front and one past the end, so that a run of an
    // odd frame count still goes in whole quads.
    static constexpr int laneCapacity = 2 * (chunkFrames + 2);
    struct LaneArray
    {
        alignas (32) double storage[laneCapacity] {};
        double* data() noexcept { return storage + 2; }
    };

    KernelState chunkStart;
    float bypassRow[chunkSamples];
    float outputRow[chunkFrames + 1], headroomRow[chunkFrames + 1], polarityRow[chunkFrames + 1];
    alignas (32) float frameIn[2][chunkFrames];
    alignas (32) float frameOut[2][chunkFrames + 1];
    LaneArray driven, lowPassed, excess;

    float inputPeak = 0.0f, outputPeak = 0.0f;
};

} // namespace orvik::dunmore
