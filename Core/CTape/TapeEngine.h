#pragma once

#include <cstdint>

#include "Core/CTape/TapeKernel.h"
#include "Core/CTape/TapeSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/DryDelayPair.h"
#include "engine/dsp/HalfBandFir.h"

namespace orvik::tape
{

// A multitrack tape recorder: input electronics, record equalisation and
// calibration, the tape's magnetisation on a 4x grid under an adjustable
// bias, the reproduce or sync head's responses with its playback
// equalisation and alignment, and optional hiss and hum. Runs at twice the
// host rate below 88 kHz. A change of the machine's design cross-fades over
// 30 ms from the running coefficient set to a redesigned copy of it; level
// changes ramp over 30 ms, THRU and bypass fade over 10 ms against the input
// delayed by the latency.
class Engine
{
public:
    Engine();
    ~Engine();
    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    // Message side (allocates the dry lines). 1 or 2 channels at a finite
    // 44100..192000 Hz; starts over from the default settings.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. Refused settings change
    // nothing. A design change made while a cross-fade runs waits for its
    // end; the newest such change wins.
    bool setSettings (const Settings& next, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: the last block's input and output peaks.
    void fillMeters (MeterSnapshot& meters) const;

    // Host samples: the kernel's 20 internal samples, plus the 2x filter
    // pair's 47 while oversampled.
    int getLatencySamples() const noexcept { return oversampled ? 20 / 2 + oversamplingLatencySamples : 20; }
    bool isOversampled() const noexcept { return oversampled; }
    double getInternalRate() const noexcept { return fs; }
    const Settings& getSettings() const noexcept { return settings; }
    float getInputPeak() const noexcept { return inputPeak; }
    float getOutputPeak() const noexcept { return outputPeak; }

    // Any thread: every field within its parameter's range.
    static bool validate (const Settings& s) noexcept;
    static bool equals (const Settings& a, const Settings& b) noexcept { return a == b; }

    // Audio thread. reset: every state, line and generator back to its
    // start, ramps on their targets. clearState (after a non-finite output):
    // the filter states only; ramps, generators, hum phase, dry lines and
    // meters go on.
    void reset() noexcept;
    void clearState() noexcept;

    // Audio thread: the level, noise and mix targets of s and its noise
    // levels, hiss shelf and hum rate.
    void updateNoiseLevels (const Settings& s) noexcept;

private:
    static constexpr int chunkSamples = maxKernelFrames / 2;

    // Writes the design of s into a set, keeping its states.
    void updateCoefficients (CoefficientSet& set, const Settings& s) noexcept;

    // The kernel: n consecutive internal samples of both channels through
    // one set. x is the input after the input gain, noise the hiss entering
    // the playback chain; y gets the result before hum and output gain.
    void processSample (CoefficientSet& set, int n, const DoublePair* x, const DoublePair* noise, DoublePair* y) noexcept;

    // Host samples [start, start + count) of the block, count at most
    // chunkSamples.
    void processChunk (float* const* channels, int start, int count) noexcept;

    struct Chunk;
    // From host sample `from` of the chunk on, as long as the cross-fade
    // stays in one state; a pending design can start only in the run's
    // first host sample. Returns where the run ends.
    int processRun (Chunk& chunk, int from) noexcept;

    // The noise of internal samples [from, to) of a run.
    void makeNoise (const Chunk& chunk, int from, int to, DoublePair* noise) noexcept;

    // The waiting design replaces a copy of the running set, states
    // included, which becomes the running set.
    void startPendingDesign() noexcept;
    void jumpRamps() noexcept;

    Settings settings, pendingSettings;
    bool pending = false;

    bool prepared = false;
    int numChannels = 0;
    double hostRate = 48000.0;
    bool oversampled = false;
    double fs = 48000.0; // the kernel's rate

    HalfBandFir up, down;
    DryDelayPair dry;

    CoefficientSet sets[2];
    int active = 0;
    const MagnetisationCurveBank* curves = nullptr;
    const HalfBandTapSets* halfBandTaps = nullptr;
    KernelScratch scratch;

    // Noise and hum.
    std::uint32_t generators[2] {};
    OnePoleShelf pinkShelves[3]; // 20, 200 and 2000 Hz low shelves, +10 dB each
    OnePoleShelf hissShelf;
    double hissLevel = 0.0, lowNoiseLevel = 0.0;
    double humPhase = 0.0, humIncrement = 0.0;

    // Per internal sample, except mix (host samples).
    Ramp inputGain, outputGain, humGain, tapePathOn, noiseOn, crossfade, mix;

    float inputPeak = 0.0f, outputPeak = 0.0f;
};

} // namespace orvik::tape
