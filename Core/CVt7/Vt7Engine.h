#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include <juce_core/juce_core.h>

#include "Core/CVt7/OversamplingChain.h"
#include "Core/CVt7/Vt7Model.h"
#include "Core/CVt7/Vt7Settings.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/FastMath.h"
#include "engine/dsp/StateVariableFilter.h"
#include "engine/util/TargetClones.h"

namespace orvik::vt7
{

// A linear ramp: a new target is reached in `length` equal steps.
struct Ramp
{
    float current = 0.0f, target = 0.0f, step = 0.0f;
    int remaining = 0, length = 1;

    // Only a target that differs exactly starts a new ramp.
    void retarget (float value) noexcept
    {
        if (value == target)
            return;
        target = value;
        remaining = length;
        step = (value - current) / (float) length;
    }
    float advance() noexcept
    {
        if (remaining > 0)
        {
            current += step;
            if (--remaining == 0)
                current = target;
        }
        return current;
    }
    void finish() noexcept
    {
        current = target;
        step = 0.0f;
        remaining = 0;
    }
    void reset (float value, int newLength) noexcept
    {
        current = target = value;
        step = 0.0f;
        remaining = 0;
        length = newLength;
    }
};

// A one-pole filter step in trapezoidal form.
struct OnePole
{
    float g = 0.0f, s = 0.0f;

    // Audio thread. The step on a float, or on a vector of channels each in
    // its own lane.
    template <typename V>
    static V lowPassStep (V x, V& s, V g) noexcept
    {
        const V v = (x - s) * g;
        const V low = s + v;
        s = low + v;
        return low;
    }
    float lowPass (float x) noexcept { return lowPassStep (x, s, g); }
};

// The stereo valve compressor: a feedback compressor whose shunt element
// attenuates by 1 - Y, run 1x to 8x oversampled, with trims, band filters,
// an "In" switch, a dry/wet mix and the module bypass around it.
class Engine
{
public:
    Engine() noexcept;

    // Message side. Rates 22050..192000 Hz, 1 or 2 channels; sets the default
    // settings at 2x with every ramp finished. The oversampling switch of
    // the framework does not apply: the module has its own.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // At preparation (immediate, message side) also sets the oversampling and
    // finishes the ramps; afterwards (audio thread) a changed oversampling is
    // only stored until the next preparation. False applies nothing.
    bool setSettings (const Settings& settings, bool immediate) noexcept;

    // Audio thread. In place.
    bool process (float* const* channels, int numChannels, int numSamples) noexcept;

    // Audio thread.
    void fillMeters (MeterSnapshot& meters) const noexcept;

    // The latency of the requested factor, in samples at the prepared rate.
    int getLatencySamples() const noexcept;

    // Message side: the "display" command.
    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count);

    // Message side. Configures both chains and the delay lines for a factor
    // (0..3 for 1x..8x), lowered while the internal rate would pass 400 kHz,
    // and resets the state.
    void setOversampling (int index) noexcept;

    // Audio thread when processing. Retargets the ramps and sets the
    // coefficients of both the base-rate stages and the valve model.
    void updateParameters (const Settings& settings) noexcept;

    static bool validate (const Settings& settings) noexcept;
    static bool equals (const Settings& a, const Settings& b) noexcept { return a == b; }

    // Audio thread. One oversampled sub-sample of the valve model for both
    // channels, in place. reductionMax keeps each side's largest reduction Y
    // (the readout in dB follows from it), sumsOfSquares adds each side's
    // squared output.
    void processSample (float& left, float& right, double* reductionMax, double* sumsOfSquares) noexcept;

    // Audio thread. processSample over the factor sub-samples of each of
    // count base samples; reduction and sumsOfSquares receive each base
    // sample's largest reduction Y and sum of squared outputs, per side.
    void processSubSamples (float* left, float* right, int count, int factor, std::array<double, maxChainBlock>* reduction,
                            std::array<double, maxChainBlock>* sumsOfSquares) noexcept;

    // Audio thread. The cascade of one chain over count base samples
    // (count <= maxChainBlock): 2^mode samples in time order out of each
    // input, and one output out of each 2^mode inputs.
    static void upsample (OversamplingChain& chain, const float* in, int count, float* out) noexcept;
    static void downsample (OversamplingChain& chain, const float* in, int count, float* out) noexcept;

    void finishRamps() noexcept;

    // Audio thread (after a non-finite output) or message side: clears every
    // filter, detector, chain and delay line; ramps, coefficients, settings
    // and the display accumulators stay.
    void resetState() noexcept;

    int getEffectiveMode() const noexcept { return effectiveMode; }

    static constexpr int maxLatency = 62;

private:
    struct DelayLine
    {
        std::array<float, maxLatency + 1> buffer {};
        int position = 0, length = 0;

        void reset (int delay) noexcept
        {
            buffer.fill (0.0f);
            position = 0;
            length = delay;
        }
        // Returns the sample written `length` samples earlier.
        float push (float x) noexcept
        {
            buffer[(std::size_t) position] = x;
            position = position == length ? 0 : position + 1;
            return buffer[(std::size_t) position];
        }
    };

    // The valve model's per-channel state at the internal rate.
    struct KernelChannel
    {
        OnePole firstOutputHighPass, secondOutputHighPass, lowShelf, highShelf, slowLevel, middleLevel, linkHighPass,
            highSplit, highEnvelope1, highEnvelope2, squaredLevel;
        float asymmetry = 0.0f, lastReduction = 0.0f;
        double envelope = 0.0, smoothed = 0.0, held = 0.0;
        float shunt = 1.0f;
        double attackCoefficient = 0.0, releaseCoefficient = 0.0, secondReleaseCoefficient = 0.0,
               smoothingCoefficient = 0.0;
        Ramp outputGain, threshold, knee, active;
    };

    // The base-rate band filters of one channel at one end (input or output).
    struct BandFilters
    {
        OnePole highPassOnePole;
        StateVariableFilter highPass, lowPass;

        float run (float x, float amount) noexcept;
        void clear() noexcept;
    };

    struct Display
    {
        std::atomic<float> reductionDb[2], inputPeak[2], outputPeak[2];
        std::atomic<double> sumOfSquares[2];
        std::atomic<std::int64_t> count[2];
    };

    // Terms of the series of a curve entry's level term around an anchor,
    // and of the series of G itself where one entry has full weight.
    static constexpr int curveSeriesTerms = 8, gainSeriesTerms = 6;

    // Model values in the forms the kernel uses them, derived once.
    struct KernelConstants
    {
        float slowLevelWeight, highBiasNumerator, middleLevelWeight, highBiasDenominator, negativeScale, highExponent,
            cubedLevelWeight, saturationReference, saturationExponent, lowShelfBoost, highShelfBoost;
        float unitSaturationBelow; // r below which the saturation factor is exactly 1
        double smoothingSlowDown, blendAtHalf, blendAtHard, blendAtSoft;
        struct CurveEntry
        {
            double firstOffset, secondOffset, firstSlope, secondSlope, thresholdWeight;
            double firstSlope2, secondSlope2; // the slopes times log2 e
            double inverseZ; // 1 / (exp (a4 c) - 1)
            // The binomial coefficients of the two slopes: (1 + d)^slope =
            // sum over k of binomial[k] d^k.
            double firstBinomial[curveSeriesTerms], secondBinomial[curveSeriesTerms];
        };
        std::array<CurveEntry, 3> curve;
        std::array<float, 3> asymmetryAmount, asymmetryExponent;
    };

    // Block stages of process over samples [start, end) of one chunk, built
    // for AVX2 as well (the mark must be on the first declaration).
    ORVIK_CLONE_FOR_AVX2 void readInputs (float* const* channels, int numChannels, int start, int end) noexcept;
    // Returns end, or the sample after one whose output was not finite: the
    // state was reset there and the chunk goes on from that sample.
    ORVIK_CLONE_FOR_AVX2 int writeOutputs (float* const* channels, int numChannels, int start, int end) noexcept;
    void saveModelRamps (Ramp (&saved)[2][4]) noexcept;
    void restoreModelRamps (const Ramp (&saved)[2][4], int steps) noexcept;

    // The gain computer's per-side state and time constants.
    static bool sameGainState (const KernelChannel& a, const KernelChannel& b) noexcept;
    static void copyGainState (const KernelChannel& from, KernelChannel& to) noexcept;
    // The level-independent parts of a curve entry's two exponents.
    struct CurveOffsets
    {
        double first = 0.0, second = 0.0;
    };
    // A step's knee, threshold and active values as the curve uses them.
    struct KneePoint
    {
        int whole = 0, entry = 0; // the knee's whole part and first curve entry
        double fr = 0.0, act = 0.0;
        CurveOffsets offsets[2]; // of the entry and the next
    };
    static KneePoint kneePoint (const KernelConstants& c, double kn, double theta, double act) noexcept;
    static double curveLevel (const KernelConstants& constants, int entry, double level2, const CurveOffsets& offsets) noexcept;
    // Audio thread: G from the level terms of a knee point's entries, and
    // the asymmetry a reduction gives there.
    static double reductionOfLevels (const KernelConstants& constants, const KneePoint& point, double level0,
                                     double level1) noexcept;
    static float asymmetryAt (const KernelConstants& constants, double reduction, const KneePoint& point) noexcept;

    // A recent smoothed level the curve is expanded around, with each
    // contributing entry's level term S as a series in the relative
    // distance from it.
    struct CurveAnchor
    {
        double level = 1.0, inverse = 1.0, level2 = 0.0;
        double series[2][curveSeriesTerms] {};
        double gain[gainSeriesTerms] {};
    };
    // Audio thread: an anchor at a level, and its series at a knee point.
    static void setAnchorLevel (CurveAnchor& anchor, double level) noexcept;
    static void setAnchorSeries (CurveAnchor& anchor, const KernelConstants& c, const KneePoint& point) noexcept;

    // One side's gain computer over a run: its state in registers and the
    // blend weights of the held reduction.
    struct GainRun
    {
        double envelope, smoothed, held, lastReduction;
        double attack, release, secondRelease, smoothing;
        double heldWeight, instantWeight; // y = heldWeight held + instantWeight G while the held value releases
        double lastY = 0.0;
        KneePoint lastPoint;
        // In a steady run with act > 0 and one curve entry at full weight:
        // that entry, its series (0 or 1) and its inverse z plus act; else
        // singleEntry is -1.
        int singleEntry = -1, singleSeries = 0;
        double singleWeight = 0.0;
    };
    // Audio thread: a run's start from a side's state, and the blend
    // weights at a knee point.
    static void startGainRun (GainRun& run, CurveAnchor& anchor, const KernelChannel& side, const KernelConstants& c,
                              const KneePoint& point, bool steady) noexcept;
    static void setBlend (GainRun& run, const KernelConstants& c, const KneePoint& point) noexcept;
    // Audio thread: the series of G at an anchor whose level series is set,
    // for a run with one entry at full weight.
    static void setAnchorGain (CurveAnchor& anchor, const GainRun& run, double act) noexcept;
    // Audio thread. One sub-sample of one side's gain computer on its
    // detector value, with the curve expanded around an anchor; returns Y.
    template <bool Steady>
    static double stepGain (GainRun& run, CurveAnchor& anchor, const KernelConstants& c, double detector,
                            const KneePoint& point) noexcept;
    // Audio thread. The sub-sample loop of the gain computers and the shunt
    // over the kernel scratch, by link mode, whether the right side shares
    // the left side's results, and whether the knee, threshold and active
    // ramps are settled; runForLink picks the last two.
    template <int LinkMode, bool Shared, bool Steady>
    void runGainComputers (KernelChannel (&k)[2], int count, int factor,
                           std::array<double, maxChainBlock>* reduction) noexcept;
    template <int LinkMode>
    void runForLink (KernelChannel (&k)[2], int count, int factor, std::array<double, maxChainBlock>* reduction,
                     bool shared, bool steady) noexcept;
    // Audio thread. The stages after the shunt, into left and right;
    // DetectorHighPass: also step the detector's high-pass (outside its own
    // mode); shunt0 is the shunt before the run.
    template <bool DetectorHighPass>
    void runOutputStages (KernelChannel (&k)[2], float* left, float* right, int count, int factor,
                          std::array<double, maxChainBlock>* sumsOfSquares, fastmath::Float2 shunt0) noexcept;
    // Audio thread. The three parts of processSubSamples, each built for
    // AVX2 as well (the mark must be on the first declaration) and on its
    // own, so that each part's loops keep their state in registers: the
    // signal the shunt acts on, into the kernel scratch; the gain computers
    // and the shunt; the output stages.
    ORVIK_CLONE_FOR_AVX2 void processInputStages (const float* left, const float* right, int n) noexcept;
    ORVIK_CLONE_FOR_AVX2_FMA void processGainComputers (int count, int factor,
                                                    std::array<double, maxChainBlock>* reduction) noexcept;
    ORVIK_CLONE_FOR_AVX2_FMA void processOutputStages (float* left, float* right, int count, int factor,
                                                   std::array<double, maxChainBlock>* sumsOfSquares,
                                                   fastmath::Float2 shunt0) noexcept;

    std::array<Ramp*, 7> baseRamps() noexcept
    {
        return { &inputTrimGain, &outputTrimGain, &mixRamp, &inRamp, &bypassRamp, &inputFilterRamp, &outputFilterRamp };
    }
    static std::array<Ramp*, 4> modelRamps (KernelChannel& k) noexcept
    {
        return { &k.outputGain, &k.threshold, &k.knee, &k.active };
    }

    void setModelConstants() noexcept;
    void setModelCoefficients() noexcept;
    void applySide (KernelChannel& side, float threshold, float attack, float release, float knee, float outputDb) noexcept;

    std::array<double, modelSize> model = modelTable;
    Settings settings;
    OversamplingChain chains[2];
    DelayLine dryLines[2], preValveLines[2];
    BandFilters inputFilters[2], outputFilters[2];
    KernelChannel kernel[2];
    Ramp inputTrimGain, outputTrimGain, mixRamp, inRamp, bypassRamp, inputFilterRamp, outputFilterRamp;
    KernelConstants constants {};
    Display display;

    // The kernel's intermediate signals of one run, both channels side by
    // side in each pair.
    struct KernelScratch
    {
        std::array<fastmath::Float2, 8 * maxChainBlock> shunted, shunt, output, high;
    };
    KernelScratch kernelScratch {};

    // One chunk of base samples on its way through the engine.
    struct Chunk
    {
        std::array<float, maxChainBlock> gIn, gOut, mix, in, bypass, fIn, fOut;
        std::array<float, maxChainBlock> dry[2], pre[2], valveIn[2], wet[2];
        std::array<float, 8 * maxChainBlock> sub[2];
        std::array<double, maxChainBlock> reduction[2], sumsOfSquares[2];
        float inputPeak[2], outputPeak[2];
    };
    Chunk chunk {};

    int linkMode = 1;
    double sampleRate = 48000.0, internalRate = 96000.0;
    float meterInputPeak = 0.0f, meterOutputPeak = 0.0f, meterReductionDb = 0.0f;
    int channelCount = 0, effectiveMode = 1, requestedMode = 1;
    bool prepared = false;
};

} // namespace orvik::vt7
