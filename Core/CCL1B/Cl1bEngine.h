#pragma once

#include <array>

#include "Core/CCL1B/Cl1bEnvelopes.h"
#include "Core/CCL1B/Cl1bSettings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/StateVariableFilter.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik::cl1b
{

// Length of the "Modern" band limit at the host rate.
inline constexpr int minimumPhaseTaps = 192;

// First-order low-pass in trapezoidal form: G = g / (1 + g), g = tan(pi f / fs).
// The state is kept in double so that the 3.2 Hz blockers still settle at
// 192 kHz, where G is about 5e-5. Value is double, or a pair of doubles for
// both channels side by side (each lane computes exactly what the scalar
// filter would).
template <typename Value>
struct OnePoleOf
{
    Value coefficient {};
    Value state {};

    void setCutoff (double hz, double rate) noexcept;

    // Audio thread: returns the low-passed value.
    [[gnu::always_inline]] Value lowPass (Value x) noexcept
    {
        const Value v = (x - state) * coefficient;
        const Value lp = state + v;
        state = lp + v;
        return lp;
    }
};

using OnePole = OnePoleOf<double>;
using OnePolePair = OnePoleOf<dsp::DoublePair>;

// Optical compressor with three timing systems (fixed program timing, the
// knobs, or the slower of the two) and two sound models. Plain DSP class,
// wrapped by the generic core adapter.
class Engine
{
public:
    Engine();
    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    // Message side (allocates). 1 or 2 channels, finite 44100..192000 Hz;
    // refusal changes nothing. Runs at twice the rate below 88 kHz when
    // allowed, designs the band limit and resets every state.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. Refuses before preparation and
    // out-of-range or non-finite settings as a whole.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread.
    void fillMeters (MeterSnapshot& meters) const;

    bool isOversampled() const noexcept { return path.isOversampled(); }

    // Host samples: 47 at twice the rate, else 0.
    int getLatencySamples() const noexcept { return path.getLatencySamples(); }

    // Audio thread. Valid only for the block the rack sets it for.
    void setExternalKey (const float* const* keys, int numKeys) noexcept;

    // The designed band limit, for inspection.
    bool isMinimumPhaseEnabled() const noexcept { return minimumPhaseEnabled; }
    const std::array<float, minimumPhaseTaps>& getMinimumPhaseTaps() const noexcept { return minimumPhaseCoefficients; }

private:
    // Both channels' stage states side by side.
    struct ChannelPair
    {
        OnePolePair inputLow;   // 20 Hz: the transformer saturates only below it
        OnePolePair outputLow;  // 20 Hz, likewise at the output
        OnePolePair dcBlock[2]; // 3.2 Hz, in series
        StateVariableFilter outputLowPass[2]; // 25 kHz roll-off, per channel
    };

    // Message side (allocates its transform scratch).
    void designMinimumPhaseFilter (double hostRate);
    // Audio thread; runs with the stored settings still in place.
    void updateCoefficients (const Settings& next) noexcept;
    // Audio thread.
    void reset() noexcept;
    // Audio thread: the block loop, for one or two channels, in chunks of
    // at most hostChunk samples.
    template <int numChannels>
    [[gnu::always_inline]] inline void processBlock (float* const* channels, int numSamples) noexcept;
    // Audio thread: one chunk, from its offset in the block: sanitised
    // input, dry delay and ramps, then the kernel until every sample's
    // output is final.
    template <int numChannels>
    [[gnu::always_inline]] inline void processChunk (float* const* channels, int offset, int n) noexcept;
    // Audio thread: host samples first..n-1 of the chunk through the
    // oversampling, the kernel, the band limit and the mix, written out.
    // Returns the first sample whose output was not finite (written as 0,
    // with the states cleared: the samples after it must run again), or -1.
    template <int numChannels>
    [[gnu::always_inline]] inline int processOversampled (float* const* channels, int offset, int first, int n) noexcept;
    // Audio thread: the chunk's outputs of host samples first..n-1 from the
    // wet and dry signals, written out; returns the first sample whose
    // output was not finite (the states are then cleared), or -1.
    template <int numChannels>
    [[gnu::always_inline]] inline int mixBlock (float* const* channels, int offset, int first, int n) noexcept;
    // Audio thread: internal frames [begin, end) of the chunk's lanes through
    // the kernel, stage by stage; the vector stages take four frames (eight
    // lanes) at a time.
    template <int numChannels>
    [[gnu::always_inline]] inline void processSample (int begin, int end, bool key, bool blend) noexcept;
    // Audio thread: processSample for one choice of what the gain reduction
    // is made of (the sums of the heard systems).
    template <int numChannels, int heard>
    [[gnu::always_inline]] inline void runKernel (int begin, int end, bool key, bool blend) noexcept;
    // Audio thread: the "Modern" band limit on one frame.
    [[gnu::always_inline]] inline void processMinimumPhase (float* wet, float t) noexcept;
    // Audio thread: what a non-finite output sample clears.
    void clearAfterNonFinite() noexcept;
    void clearMinimumPhaseHistory() noexcept;
    // Audio thread: every ramp lands on its target.
    void jumpRamps() noexcept;

    Settings settings;
    double hostRate = 48000.0;
    int numChannelsPrepared = 0;
    bool prepared = false;

    TwiceRatePath path;
    const float* const* keyChannels = nullptr;
    int numKeyChannels = 0;

    bool minimumPhaseEnabled = false;
    std::array<float, minimumPhaseTaps> minimumPhaseCoefficients {};
    // Every value is written twice, minimumPhaseTaps apart, so the dot
    // product reads consecutive entries without wrapping.
    alignas (32) float minimumPhaseHistory[2][2 * minimumPhaseTaps] {};
    int minimumPhasePosition = 0;

    ChannelPair channelState;
    // Per channel, dB; beside each other so both channels' sub-steps run together.
    EnvelopePair envelopes[2];
    double previousTargets[2] {};
    // Audio channels 0 and 1, key channels 0 and 1.
    OnePolePair lowCutAudio, lowCutKey;

    float gainReduction[2] {}; // per channel, dB

    double slope = 0.0;              // share of the overshoot removed
    float effectiveThreshold = 0.0f; // dB, threshold minus the knee offset
    EnvelopeCoefficients envelopeTiming;

    LinearRamp voicingBlend;
    LinearRamp inputTrimRamp, outputVolumeRamp, outputTrimRamp, linkRamp;
    LinearRamp weightFixed, weightManual, weightFixMan;
    LinearRamp parallelRamp, bypassRamp;

    // Audio thread: the kernel's ramp values over the chunk's frames.
    [[gnu::always_inline]] inline void tickKernelRamps (int frames) noexcept;
    // No timing weight moves in this chunk and one system alone is heard.
    bool oneSystemHeard = false;
    // Some of this chunk's voicing blend values may be other than 0.
    bool blendInChunk = false;

    // Host samples per chunk; the internal rate has up to twice as many frames.
    static constexpr int hostChunk = 32;
    static constexpr int maxFrames = 2 * hostChunk;

    // Per-chunk working values, with room for whole vectors past the end.
    // Kernel values are interleaved: frame f of channel c at [2 f + c] (a
    // mono engine repeats its channel).
    static constexpr int laneCount = 2 * maxFrames + 16;
    static constexpr int hostRoom = hostChunk + 8, frameRoom = maxFrames + 8;
    struct Chunk
    {
        alignas (32) float input[2][hostRoom];
        alignas (32) float dry[2][hostRoom];
        alignas (32) float wet[2][hostRoom];
        alignas (32) float out[2][hostRoom];
        alignas (32) float key[2][hostRoom];
        alignas (32) float blend[hostRoom];
        alignas (32) float parallel[hostRoom];
        alignas (32) float bypass[hostRoom];
        // One channel's internal-rate samples: out of the up step, into the down step.
        alignas (32) float rate2[2][frameRoom];
        alignas (32) float keyRate2[2][frameRoom];

        alignas (32) float io[laneCount];      // the kernel's input, then its output
        alignas (32) float trimmed[laneCount]; // after the input trim
        alignas (32) float low[laneCount];     // a 20 Hz one-pole's low-passed values
        alignas (32) float shaped[laneCount];  // after the input transformer
        alignas (32) float detector[laneCount];
        alignas (32) float keyLanes[laneCount];
        alignas (32) double target[laneCount];
        alignas (32) float reduction[laneCount];
        alignas (32) float compressed[laneCount]; // v
        alignas (32) float soft[laneCount];       // w
        alignas (32) float coloured[laneCount];   // h

        // The kernel's ramp values: per lane for the gains, the link and the
        // blend, per frame for the timing weights while they move.
        alignas (32) float inputTrim[laneCount];
        alignas (32) float outputVolume[laneCount];
        alignas (32) float outputTrim[laneCount];
        alignas (32) float link[laneCount];
        alignas (32) float blendLanes[laneCount];
        float weightFixed[maxFrames], weightManual[maxFrames], weightFixMan[maxFrames];
        double meanScale[maxFrames];

        // Low-cut states after each frame, to resume from after a
        // non-finite output.
        dsp::DoublePair lowCutAudioAfter[maxFrames], lowCutKeyAfter[maxFrames];
    };
    Chunk chunk {};
    // 1 / (8 x the sum of the timing weights): the mean over the sub-steps.
    static double meanScaleOf (float fixed, float manual, float fixMan) noexcept;

    float inputPeak = 0.0f, outputPeak = 0.0f, largestGainReduction = 0.0f;
};

} // namespace orvik::cl1b
