#pragma once

#include "Core/C4000E/E4000Design.h"
#include "Core/C4000E/E4000Settings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/RampedBiquad.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik::e4000
{

// The channel strip: input gain, a saturating input stage, the high-pass and
// low-pass filters, the four-band equaliser and the compressor with its
// expander/gate in one of four orders, output gain and the bypass fade. The
// detector hears the signal at the dynamics' place in the order, or the
// external key, through the filters when they sit on the detector. Runs 2x
// oversampled below 88 kHz (47 samples of latency).
class Engine
{
public:
    Engine();

    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    // Message side (allocates the dry lines). 1 or 2 channels, finite
    // 44100..192000 Hz; a refusal changes nothing. Restores the default
    // settings, designs them at once and resets.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Refuses (false, nothing applied) before preparation and for settings
    // that validate refuses. Changed settings are stored and designed, at
    // once when immediate (preparation: the sections jump, and so do the
    // gains and the bypass), else with the filters and equaliser gliding
    // over 5 ms of processing-rate samples. Audio thread when not immediate.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: the last block's input and output peaks, and the
    // compressor and gate reductions (dB, block maxima) with the larger of
    // them as the gain reduction.
    void fillMeters (MeterSnapshot& meters) const noexcept;

    bool isOversampled() const noexcept { return path.isOversampled(); }

    // Audio thread. The channels (one standing for both) replace the program
    // in the detector until the next call; null or 0 goes back to it.
    void setExternalKey (const float* const* keyChannels, int numKeyChannels) noexcept;

    // Every float finite and in its parameter's range, the choices among
    // their indices; the switches take any value.
    static bool validate (const Settings& settings) noexcept;

    // Every field equal, floats compared exactly.
    static bool equals (const Settings& settings, const Settings& stored) noexcept { return settings == stored; }

    // Audio thread when rampLength > 0: the gain and bypass targets, the
    // dynamics coefficients and every section's design (gliding over
    // rampLength samples; 0 jumps).
    void updateCoefficients (const Settings& settings, int rampLength) noexcept;

    // Audio thread: clears the oversampling rings, the dry lines, every
    // section's state and the dynamics; lands the gains and the bypass on
    // their targets; zeroes the meters.
    void reset() noexcept;

    const Settings& getSettings() const noexcept { return settings; }
    bool isPrepared() const noexcept { return prepared; }
    double getProcessingRate() const noexcept { return path.getInternalRate(); }
    const RampedBiquadPair& getSection (Section s) const noexcept { return sections[s]; }
    const DynamicsCoefficients& getDynamicsCoefficients() const noexcept { return dynamics; }

private:
    static constexpr int chunkSamples = 64;
    static constexpr int chunkFrames = 2 * chunkSamples;
    // Room past the end of a chunk's frames for stages that take four at a
    // time.
    static constexpr int paddedFrames = chunkFrames + 4;

    using Frames = dsp::DoublePair[paddedFrames];
    using Values = double[paddedFrames];

    // Audio thread: host samples start .. start + numSamples of the block
    // (at most chunkSamples).
    [[gnu::always_inline]] inline void processChunk (float* const* channels, int start, int numSamples) noexcept;
    // Audio thread: samples from .. numSamples of the chunk (sanitised in
    // in), through the kernel and out; returns where to go on from, which
    // is numSamples unless an output was not finite and the engine reset.
    [[gnu::always_inline]] inline int processFrom (float* const* channels, int start, int from, int numSamples,
                                                   const float (&in)[2][chunkSamples]) noexcept;

    // The kernel on frames [first, end) of a chunk, both channels side by
    // side; the stages in the order the routing gives. key holds the key's
    // frames when keyed.
    void runKernel (dsp::DoublePair* v, const dsp::DoublePair* key, bool keyed, int first, int end) noexcept;
    void inputStage (dsp::DoublePair* v, int first, int end) noexcept;
    // The high-pass and the low-pass when they are in the audio path.
    void processFilters (dsp::DoublePair* v, int first, int end) noexcept;
    // The four bands when the equaliser is in.
    void processEq (dsp::DoublePair* v, int first, int end) noexcept;
    // Each frame's detector level.
    void detectorLevels (const dsp::DoublePair* v, const dsp::DoublePair* key, bool keyed, int first, int end,
                         double* levels) noexcept;
    // The gain of each frame for its detector level, and the compressor
    // and gate readings it leaves.
    void processDynamics (double* levels, int first, int end, double* gains) noexcept;
    void runSection (Section s, dsp::DoublePair* v, int first, int end) noexcept
    {
        if (! sections[s].passesUnchanged())
            sections[s].processBlock (v + first, end - first);
    }
    void jumpGains() noexcept;

    Settings settings;
    bool prepared = false;
    int numChannels = 0;
    double hostRate = 0.0;

    TwiceRatePath path;
    const float* const* keyChannels = nullptr;
    int numKeyChannels = 0;
    KeyFrame keyFrame;

    // Lane 0 channel block 0, lane 1 channel block 1.
    RampedBiquadPair sections[sectionCount];

    DynamicsCoefficients dynamics;
    // The detector peak, the pre-smoothed reduction, the fast and slow
    // envelopes, the gate's reduction and the two readings of the last
    // frame (dB).
    double peak = 0.0, smoothed = 0.0, fastEnvelope = 0.0, slowEnvelope = 0.0, gateReduction = 0.0;
    double compressorReading = 0.0, gateReading = 0.0;
    // Per frame of the chunk.
    Values compressorReadings {}, gateReadings {};

    LinearRamp inputGain, outputGain, bypassMix; // host rate

    float inputPeak = 0.0f, outputPeak = 0.0f;
    double compressorMax = 0.0, gateMax = 0.0;
    float publishedCompressor = 0.0f, publishedGate = 0.0f;
};

} // namespace orvik::e4000
