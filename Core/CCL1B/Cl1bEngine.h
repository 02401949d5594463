#pragma once

#include <array>

#include "Core/CCL1B/Cl1bEnvelopes.h"
#include "Core/CCL1B/Cl1bSettings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/StateVariableFilter.h"
#include "engine/dsp/DoublePair.h"
#include "engine/dsp/DryDelayPair.h"
#include "engine/dsp/HalfBandFir.h"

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
    Value lowPass (Value x) noexcept
    {
        const Value v = (x - state) * coefficient;
        const Value lp = state + v;
        state = lp + v;
        return lp;
    }
};

using OnePole = OnePoleOf<double>;
using OnePolePair = OnePoleOf<dsp::DoublePair>;

// The single-precision values of both channels side by side (lanes 0 and 1).
using Lanes = dsp::FloatLanes;

// Optical compressor with three timing systems (fixed program timing, the
// knobs, or the slower of the two) and two sound models. Plain DSP class,
// wrapped by the generic core adapter.
class Engine
{
public:
    Engine();
    ~Engine();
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

    bool isOversampled() const noexcept { return oversampled; }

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
    static bool validate (const Settings& s) noexcept;
    // Audio thread: the block loop, for one or two channels.
    template <int numChannels>
    [[gnu::always_inline]] inline void processBlock (float* const* channels, int numSamples) noexcept;
    // Audio thread: one host-rate frame through the kernel.
    template <int numChannels>
    [[gnu::always_inline]] inline void processOversampled (float& left, float& right, float t) noexcept;
    // Audio thread: the one or two internal-rate frames of a host sample, in
    // place. Each stage runs over both frames before the next, so that the
    // frames' independent work overlaps; every state still advances frame
    // by frame.
    template <int numChannels, int frames>
    [[gnu::always_inline]] inline void processSample (float (&io)[frames][2], float t) noexcept;
    // Audio thread: the "Modern" band limit on one frame.
    [[gnu::always_inline]] inline void processMinimumPhase (float* wet, float t) noexcept;
    // Audio thread: what a non-finite output sample clears.
    void clearAfterNonFinite() noexcept;
    void clearMinimumPhaseHistory() noexcept;
    // Audio thread: every ramp lands on its target.
    void jumpRamps() noexcept;

    Settings settings;
    double hostRate = 48000.0;
    double internalRate = 48000.0;
    int numChannelsPrepared = 0;
    bool oversampled = false;
    bool prepared = false;

    HalfBandFir signalUp, signalDown, keyUp;
    DryDelayPair dryDelay;
    const float* const* keyChannels = nullptr;
    int numKeyChannels = 0;
    KeyFrame keyFrame;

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

    // The kernel's ramped values of one frame at the internal rate.
    struct KernelGains
    {
        float inputTrim, outputVolume, outputTrim, link, fixed, manual, fixMan;
    };
    // Audio thread: the next frame's values; while the kernel's ramps are
    // idle, their targets without ticking.
    const KernelGains& nextKernelGains() noexcept;
    // 1 / (8 x the sum of the timing weights): the mean over the sub-steps.
    static double meanScaleOf (float fixed, float manual, float fixMan) noexcept;
    bool kernelRampsIdle = false;
    KernelGains tickedGains {};
    double idleMeanScale = 1.0;

    float inputPeak = 0.0f, outputPeak = 0.0f, largestGainReduction = 0.0f;
};

} // namespace orvik::cl1b
