#include "Core/CCL1B/Cl1bEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Core/CCL1B/Cl1bParameters.h"
#include "engine/SettingsGate.h"
#include "engine/dsp/LaneMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::cl1b
{
namespace
{

constexpr double pi = 3.14159265358979323846;

// Saturation constants: the transformer below 20 Hz at the input and the
// output, and the soft output stage.
constexpr float inputLowSaturation = 0.25f;
constexpr float outputLowSaturation = 0.35f;
constexpr float outputStageSaturation = 0.15f;

constexpr double transformerHz = 20.0;
constexpr double dcBlockHz = 3.2;
constexpr double outputLowPassHz = 25000.0;

// "Modern" replaces the whole coloured output stage by this plain gain.
constexpr float modernOutputGain = 1.024f;

// Fixed program timing per sound model, seconds.
constexpr double fixedAttackHardwareS = 0.001;
constexpr double fixedReleaseHardwareS = 0.05;
constexpr double fixedAttackModernS = 0.00032;
constexpr double fixedReleaseModernS = 0.0044;

// Per-sub-step envelope coefficient of a time constant: below 1 dB of
// distance the envelope closes the gap exponentially, farther away it moves
// at this many dB per sub-step.
double envelopeCoefficient (double seconds, double rate) noexcept
{
    return 10.0 / (seconds * rate * subSteps);
}

// A straight line in log-log coordinates through (x0, y0) and (x1, y1).
double logLogLine (double x, double x0, double y0, double x1, double y1) noexcept
{
    return y0 * std::pow (y1 / y0, std::log (x / x0) / std::log (x1 / x0));
}

// Knob laws of "Modern": attack ms -> s through 0.5 -> 0.0014, 12 -> 0.0465,
// 300 -> 0.42; release s -> s through 0.05 -> 0.0223, 0.7 -> 0.588, 10 -> 4.28.
double modernAttackSeconds (double attackMs) noexcept
{
    return attackMs <= 12.0 ? logLogLine (attackMs, 0.5, 0.0014, 12.0, 0.0465)
                            : logLogLine (attackMs, 12.0, 0.0465, 300.0, 0.42);
}

double modernReleaseSeconds (double releaseS) noexcept
{
    return releaseS <= 0.7 ? logLogLine (releaseS, 0.05, 0.0223, 0.7, 0.588)
                           : logLogLine (releaseS, 0.7, 0.588, 10.0, 4.28);
}

using dsp::sqrtLanes;

// Warped one-pole coefficient for a cutoff kept below Nyquist.
double onePoleCoefficient (double hz, double rate) noexcept
{
    const double g = std::tan (pi * std::min (0.49 * rate, hz) / rate);
    return g / (1.0 + g);
}

// The settings' ranges, from the parameter list; built on the message side
// by the first engine's constructor.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildCl1bParameterDescriptors(),
                            { Gate::plain ("threshold", &Settings::threshold), Gate::plain ("ratio", &Settings::ratio),
                              Gate::plain ("output-volume", &Settings::outputVolume), Gate::plain ("attack", &Settings::attack),
                              Gate::plain ("release", &Settings::release), Gate::choice ("timing", &Settings::timing),
                              Gate::percent ("parallel", &Settings::parallel), Gate::plain ("input-trim", &Settings::inputTrim),
                              Gate::plain ("output-trim", &Settings::outputTrim),
                              Gate::choice ("sidechain-low-cut", &Settings::sidechainLowCut) });
    return gate;
}

} // namespace

template <typename Value>
void OnePoleOf<Value>::setCutoff (double hz, double rate) noexcept
{
    coefficient = Value {} + onePoleCoefficient (hz, rate);
}

template struct OnePoleOf<double>;
template struct OnePoleOf<dsp::DoublePair>;

Engine::Engine()
{
    settingsGate();
}

bool Engine::prepare (int numChannels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (numChannels, sampleRate))
        return false;

    hostRate = sampleRate;
    numChannelsPrepared = numChannels;
    path.prepare (allowOversampling, sampleRate);
    const double internalRate = path.getInternalRate();

    designMinimumPhaseFilter (sampleRate);
    voicingBlend.length = std::max (1, (int) std::lround (0.03 * sampleRate));

    auto& ch = channelState;
    ch.inputLow.setCutoff (transformerHz, internalRate);
    ch.outputLow.setCutoff (transformerHz, internalRate);
    for (auto& blocker : ch.dcBlock)
        blocker.setCutoff (dcBlockHz, internalRate);
    for (auto& filter : ch.outputLowPass)
        filter.design (outputLowPassHz, internalRate, 1.4142135f);

    const int kernelLength = std::max (1, (int) std::lround (0.03 * internalRate));
    for (auto* ramp : { &inputTrimRamp, &outputVolumeRamp, &outputTrimRamp, &linkRamp, &weightFixed, &weightManual, &weightFixMan })
        ramp->reset (kernelLength, 1.0f);
    parallelRamp.reset (std::max (1, (int) std::lround (0.02 * sampleRate)), 1.0f);
    bypassRamp.reset (std::max (1, (int) std::lround (0.01 * sampleRate)), 0.0f);

    prepared = true;
    settings = Settings {};
    updateCoefficients (settings);
    reset();
    return true;
}

void Engine::updateCoefficients (const Settings& next) noexcept
{
    // A "Modern" period that starts from a fully "Hardware" state must not
    // replay the band limit's stale history.
    if (next.voicing && ! settings.voicing && voicingBlend.current == 0.0f)
        clearMinimumPhaseHistory();
    voicingBlend.setTarget (next.voicing ? 1.0f : 0.0f);

    const double fs = path.getInternalRate();
    const double lowCutCoefficient = onePoleCoefficient (next.sidechainLowCut == lowCut220Hz ? 220.0 : 80.0, fs);
    for (auto* filter : { &lowCutAudio, &lowCutKey })
    {
        if (next.sidechainLowCut != settings.sidechainLowCut)
            filter->state = dsp::DoublePair {};
        filter->coefficient = dsp::pairOf (lowCutCoefficient);
    }

    // Ratio law: C is the share of the overshoot that is removed (0.62 at
    // 2:1, 0.69 at 4:1, 0.90 at 10:1). The 3 dB wide knee is centred the knee
    // offset below the threshold knob.
    const double ratio = next.ratio;
    slope = ratio <= 4.0 ? (ratio - 2.0) * 0.035 + 0.62 : (ratio - 4.0) * 0.035 + 0.69;
    const double inverse = 1.0 / slope;
    const double kneeOffset = inverse > 1.5 ? inverse : std::sqrt (6.0 / slope) - 1.5;
    effectiveThreshold = (float) ((double) next.threshold - kneeOffset);

    const bool modern = next.voicing;
    envelopeTiming.attackFixed = envelopeCoefficient (modern ? fixedAttackModernS : fixedAttackHardwareS, fs);
    envelopeTiming.releaseFixed = envelopeCoefficient (modern ? fixedReleaseModernS : fixedReleaseHardwareS, fs);
    const double manualAttackS = modern ? modernAttackSeconds (next.attack) : next.attack * 0.001;
    const double manualReleaseS = modern ? modernReleaseSeconds (next.release) : (double) next.release;
    envelopeTiming.attackManual = envelopeCoefficient (manualAttackS, fs);
    envelopeTiming.releaseManual = envelopeCoefficient (manualReleaseS, fs);

    inputTrimRamp.setTarget (decibelsToGain (next.inputTrim));
    outputVolumeRamp.setTarget (decibelsToGain (next.outputVolume));
    outputTrimRamp.setTarget (decibelsToGain (next.outputTrim));
    linkRamp.setTarget (next.linking ? 1.0f : 0.0f);
    weightFixed.setTarget (next.timing == timingFixed ? 1.0f : 0.0f);
    weightManual.setTarget (next.timing == timingManual ? 1.0f : 0.0f);
    weightFixMan.setTarget (next.timing == timingFixMan ? 1.0f : 0.0f);
    parallelRamp.setTarget (next.parallel);
    bypassRamp.setTarget (next.bypass ? 1.0f : 0.0f);
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! settingsGate().apply (prepared, next, settings, [this] (const Settings& s) { updateCoefficients (s); }))
        return false;

    if (immediate)
        jumpRamps();
    return true;
}

void Engine::jumpRamps() noexcept
{
    for (auto* ramp : { &voicingBlend, &inputTrimRamp, &outputVolumeRamp, &outputTrimRamp, &linkRamp, &weightFixed,
                        &weightManual, &weightFixMan, &parallelRamp, &bypassRamp })
        jumpToTarget (*ramp);
}

void Engine::clearMinimumPhaseHistory() noexcept
{
    std::memset (minimumPhaseHistory, 0, sizeof (minimumPhaseHistory));
    minimumPhasePosition = 0;
}

void Engine::clearAfterNonFinite() noexcept
{
    path.clearFilters();
    clearMinimumPhaseHistory();
    auto& ch = channelState;
    ch.inputLow.state = ch.outputLow.state = dsp::DoublePair {};
    for (auto& blocker : ch.dcBlock)
        blocker.state = dsp::DoublePair {};
    for (auto& filter : ch.outputLowPass)
        filter.clear();
    for (int c = 0; c < 2; ++c)
    {
        envelopes[c] = {};
        previousTargets[c] = 0.0;
    }
}

void Engine::reset() noexcept
{
    clearAfterNonFinite();
    path.dry.clear();
    gainReduction[0] = gainReduction[1] = 0.0f;
    lowCutAudio.state = lowCutKey.state = dsp::DoublePair {};
    jumpRamps();
    inputPeak = outputPeak = largestGainReduction = 0.0f;
}

void Engine::setExternalKey (const float* const* keys, int numKeys) noexcept
{
    const bool usable = keys != nullptr && numKeys > 0 && keys[0] != nullptr && (numKeys < 2 || keys[1] != nullptr);
    keyChannels = usable ? keys : nullptr;
    numKeyChannels = usable ? std::min (numKeys, 2) : 0;
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = largestGainReduction;
}

// On x86-64 Linux built twice, for AVX2 and for the baseline, picked once at
// load time. Both builds run the same additions, multiplications, divisions
// and square roots in the same order (no fused multiply-add), so they give
// the same bits; the kernel is inlined so that its build follows.
ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int numChannels, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, numChannels, numChannelsPrepared, numSamples))
        return false;

    inputPeak = outputPeak = largestGainReduction = 0.0f;
    if (numChannels == 2)
        processBlock<2> (channels, numSamples);
    else
        processBlock<1> (channels, numSamples);
    return true;
}

double Engine::meanScaleOf (float fixed, float manual, float fixMan) noexcept
{
    return 1.0 / (std::max (1e-6, (double) fixed + (double) manual + (double) fixMan) * subSteps);
}

namespace
{

// Eight float lanes: four frames of both channels. Loads and stores are
// unaligned, and eight-lane values pass by reference only, so that the
// baseline build's calling convention never meets them.
using Float8 = dsp::FloatOctet;
using Float4 = dsp::FloatLanes;
using Double4 = dsp::DoubleQuad;
using Int8 = dsp::BitsOctet;

[[gnu::always_inline]] inline void load8 (const float* p, Float8& x) noexcept
{
    __builtin_memcpy (&x, p, sizeof x);
}

[[gnu::always_inline]] inline void store8 (float* p, const Float8& x) noexcept
{
    __builtin_memcpy (p, &x, sizeof x);
}

[[gnu::always_inline]] inline void abs8 (Float8& x) noexcept
{
    using Bits = std::int32_t __attribute__ ((vector_size (32)));
    Bits bits;
    __builtin_memcpy (&bits, &x, sizeof bits);
    bits &= INT32_MAX;
    __builtin_memcpy (&x, &bits, sizeof x);
}

// Exactly, four lanes to a quad.
[[gnu::always_inline]] inline void widen8 (const Float8& x, Double4& low, Double4& high) noexcept
{
    low = __builtin_convertvector (__builtin_shufflevector (x, x, 0, 1, 2, 3), Double4);
    high = __builtin_convertvector (__builtin_shufflevector (x, x, 4, 5, 6, 7), Double4);
}

// Each lane with its partner channel's value (frame by frame).
[[gnu::always_inline]] inline void swapChannels (const Float8& x, Float8& result) noexcept
{
    result = __builtin_shufflevector (x, x, 1, 0, 3, 2, 5, 4, 7, 6);
}

// The lanes [2 begin, 2 end) eight at a time; the last vector may run past
// end into the padding.
template <typename Body>
[[gnu::always_inline]] inline void forLanes (int begin, int end, Body&& body) noexcept
{
    for (int l = 2 * begin; l < 2 * end; l += 8)
        body (l);
}

// Lanes 0..count-1 set (all bits), the rest clear.
[[gnu::always_inline]] inline void lanesBelow (int count, Int8& mask) noexcept
{
    const Int8 index = { 0, 1, 2, 3, 4, 5, 6, 7 };
    mask = index < count;
}

[[gnu::always_inline]] inline bool hasAnyLane (const Int8& mask) noexcept
{
    using Int4 = std::int32_t __attribute__ ((vector_size (16)));
    const Int4 either = __builtin_shufflevector (mask, mask, 0, 1, 2, 3) | __builtin_shufflevector (mask, mask, 4, 5, 6, 7);
    return (either[0] | either[1] | either[2] | either[3]) != 0;
}

// The largest of eight non-negative lanes.
[[gnu::always_inline]] inline float largestLane (const Float8& x) noexcept
{
    const Float4 a = __builtin_shufflevector (x, x, 0, 1, 2, 3), b = __builtin_shufflevector (x, x, 4, 5, 6, 7);
    const Float4 m = a < b ? b : a;
    return std::max (std::max (m[0], m[1]), std::max (m[2], m[3]));
}

// The largest of count non-negative values (0 for none).
[[gnu::always_inline]] inline float largestOf (const float* x, int count) noexcept
{
    Float8 m {};
    for (int i = 0; i < count; i += 8)
    {
        Float8 v;
        load8 (x + i, v);
        Int8 inRange;
        lanesBelow (count - i, inRange);
        m = inRange != 0 && m < v ? v : m;
    }
    return largestLane (m);
}

// sanitiseInput over n samples, eight at a time (the lanes past n are
// worked on too but left out of the peak): non-finite becomes 0, anything
// else is held to +-64. With peak, the largest magnitude is folded in.
[[gnu::always_inline]] inline void sanitiseBlock (const float* in, float* out, int n, Float8* peak) noexcept
{
    std::memcpy (out, in, sizeof (float) * (std::size_t) n);
    const Float8 lowest = Float8 {} - 64.0f, highest = Float8 {} + 64.0f;
    for (int i = 0; i < n; i += 8)
    {
        Float8 x;
        load8 (out + i, x);
        Int8 bits;
        __builtin_memcpy (&bits, &x, sizeof bits);
        x = (bits & 0x7F800000) == 0x7F800000 ? Float8 {} : x;
        x = x < lowest ? lowest : x;
        x = highest < x ? highest : x;
        store8 (out + i, x);
        if (peak != nullptr)
        {
            Float8 magnitude = x;
            abs8 (magnitude);
            Int8 inRange;
            lanesBelow (n - i, inRange);
            *peak = inRange != 0 && *peak < magnitude ? magnitude : *peak;
        }
    }
}

// The ramp's next n values.
[[gnu::always_inline]] inline void rampBlock (LinearRamp& ramp, float* out, int n) noexcept
{
    if (ramp.isRamping())
        for (int i = 0; i < n; ++i)
            out[i] = ramp.next();
    else
        for (int i = 0; i < n; i += 8)
            store8 (out + i, Float8 {} + ramp.target);
}

// Frames [begin, end) of two channels into lanes [2 begin, 2 end), eight
// frames at a time (up to seven past end are written too).
[[gnu::always_inline]] inline void interleave (const float* channel0, const float* channel1, float* lanes, int begin,
                                               int end) noexcept
{
    for (int f = begin; f < end; f += 8)
    {
        Float8 a, b;
        load8 (channel0 + f, a);
        load8 (channel1 + f, b);
        store8 (lanes + 2 * f, __builtin_shufflevector (a, b, 0, 8, 1, 9, 2, 10, 3, 11));
        store8 (lanes + 2 * f + 8, __builtin_shufflevector (a, b, 4, 12, 5, 13, 6, 14, 7, 15));
    }
}

// And back; channel1 may be null.
[[gnu::always_inline]] inline void deinterleave (const float* lanes, float* channel0, float* channel1, int begin,
                                                 int end) noexcept
{
    for (int f = begin; f < end; f += 8)
    {
        Float8 low, high;
        load8 (lanes + 2 * f, low);
        load8 (lanes + 2 * f + 8, high);
        store8 (channel0 + f, __builtin_shufflevector (low, high, 0, 2, 4, 6, 8, 10, 12, 14));
        if (channel1 != nullptr)
            store8 (channel1 + f, __builtin_shufflevector (low, high, 1, 3, 5, 7, 9, 11, 13, 15));
    }
}

// The one-pole step over frames [begin, end) of both channels' lanes, in
// double precision; the low-passed values come back rounded to float. With
// statesAfter, the state after each frame is kept there.
[[gnu::always_inline]] inline void onePoleOverLanes (OnePolePair& filter, const float* in, float* low, int begin,
                                                     int end, dsp::DoublePair* statesAfter = nullptr) noexcept
{
    using Float2 = float __attribute__ ((vector_size (8)));
    // A local copy keeps the state in a register: the stores below could
    // otherwise alias it.
    OnePolePair local = filter;
    for (int f = begin; f < end; ++f)
    {
        Float2 x;
        __builtin_memcpy (&x, in + 2 * f, sizeof x);
        const Float2 lp = __builtin_convertvector (local.lowPass (__builtin_convertvector (x, dsp::DoublePair)), Float2);
        __builtin_memcpy (low + 2 * f, &lp, sizeof lp);
        if (statesAfter != nullptr)
            statesAfter[f] = local.state;
    }
    filter = local;
}

// Which sums of the sub-steps make a frame's gain reduction: while the
// timing weights stand still, one system alone is heard, and the blend of
// the three sums with weights 1, 0, 0 is exactly that system's sum.
enum class Heard
{
    fixed,
    manual,
    fixMan,
    weighted
};

// x plus the saturated part of its low-passed value lp: x + lp / sqrt((a lp)^2 + 1) - lp.
[[gnu::always_inline]] inline void saturateLow (const Float8& x, const Float8& lp, float amount, Float8& result) noexcept
{
    const Float8 s = amount * lp;
    Float8 root;
    dsp::sqrtOctet (s * s + 1.0f, root);
    result = x + lp / root - lp;
}

} // namespace

void Engine::tickKernelRamps (int frames) noexcept
{
    auto& k = chunk;
    const auto perLane = [frames] (LinearRamp& ramp, float* lanes) __attribute__ ((always_inline)) {
        if (ramp.isRamping())
            for (int f = 0; f < frames; ++f)
                lanes[2 * f] = lanes[2 * f + 1] = ramp.next();
        else
            forLanes (0, frames, [&] (int l) __attribute__ ((always_inline)) { store8 (lanes + l, Float8 {} + ramp.target); });
    };
    perLane (inputTrimRamp, k.inputTrim);
    perLane (outputVolumeRamp, k.outputVolume);
    perLane (outputTrimRamp, k.outputTrim);
    perLane (linkRamp, k.link);

    // Ramps start only between blocks: while no weight moves, their targets
    // serve the whole chunk, and they select exactly one system.
    const float wF = weightFixed.target, wM = weightManual.target, wX = weightFixMan.target;
    oneSystemHeard = ! weightFixed.isRamping() && ! weightManual.isRamping() && ! weightFixMan.isRamping()
                     && ((wF == 1.0f && wM == 0.0f && wX == 0.0f) || (wF == 0.0f && wM == 1.0f && wX == 0.0f)
                         || (wF == 0.0f && wM == 0.0f && wX == 1.0f));
    if (! oneSystemHeard)
        for (int f = 0; f < frames; ++f)
        {
            k.weightFixed[f] = weightFixed.next();
            k.weightManual[f] = weightManual.next();
            k.weightFixMan[f] = weightFixMan.next();
            k.meanScale[f] = meanScaleOf (k.weightFixed[f], k.weightManual[f], k.weightFixMan[f]);
        }
}

template <int numChannels>
void Engine::processBlock (float* const* channels, int numSamples) noexcept
{
    for (int offset = 0; offset < numSamples; offset += hostChunk)
        processChunk<numChannels> (channels, offset, std::min (hostChunk, numSamples - offset));
}

template <int numChannels>
void Engine::processChunk (float* const* channels, int offset, int n) noexcept
{
    auto& k = chunk;
    Float8 peak {};
    for (int c = 0; c < numChannels; ++c)
    {
        sanitiseBlock (channels[c] + offset, k.input[c], n, &peak);
        path.dry.block (c, k.input[c], k.dry[c], n);
    }
    inputPeak = std::max (inputPeak, largestLane (peak));

    if (keyChannels != nullptr)
    {
        sanitiseBlock (keyChannels[0] + offset, k.key[0], n, nullptr);
        if (numKeyChannels >= 2)
            sanitiseBlock (keyChannels[1] + offset, k.key[1], n, nullptr);
        else
            std::memcpy (k.key[1], k.key[0], sizeof (float) * (std::size_t) n);
    }

    // Whether any of the chunk's blend values can be other than 0, taken
    // before the ramp moves: a ramp that ends within the chunk still
    // blends its earlier samples.
    blendInChunk = voicingBlend.isRamping() || voicingBlend.target != 0.0f;
    rampBlock (voicingBlend, k.blend, n);
    rampBlock (parallelRamp, k.parallel, n);
    rampBlock (bypassRamp, k.bypass, n);
    tickKernelRamps (n * path.framesPerSample());

    // A non-finite output clears the states at its sample; the samples after
    // it then run again from there.
    for (int first = 0; first < n;)
    {
        const int bad = processOversampled<numChannels> (channels, offset, first, n);
        if (bad < 0)
            break;
        first = bad + 1;
    }
}

template <int numChannels>
int Engine::processOversampled (float* const* channels, int offset, int first, int n) noexcept
{
    auto& k = chunk;
    const bool oversampled = path.isOversampled();
    const int framesPerSample = path.framesPerSample();
    const int begin = first * framesPerSample, end = n * framesPerSample;
    const bool key = keyChannels != nullptr;

    // In: branch samples first, then centre samples, interleaved by channel.
    if (oversampled)
    {
        for (int c = 0; c < numChannels; ++c)
            path.signalUp.upBlock (c, k.input[c] + first, k.rate2[c] + begin, n - first);
        if (key)
            for (int c = 0; c < 2; ++c)
                path.keyUp.upBlock (c, k.key[c] + first, k.keyRate2[c] + begin, n - first);
    }
    interleave (oversampled ? k.rate2[0] : k.input[0], oversampled ? k.rate2[numChannels - 1] : k.input[numChannels - 1],
                k.io, begin, end);
    if (key)
        interleave (oversampled ? k.keyRate2[0] : k.key[0], oversampled ? k.keyRate2[1] : k.key[1], k.keyLanes, begin,
                    end);

    const bool blend = blendInChunk;
    if (blend)
        for (int f = begin; f < end; ++f)
            k.blendLanes[2 * f] = k.blendLanes[2 * f + 1] = k.blend[f / framesPerSample];

    processSample<numChannels> (begin, end, key, blend);

    // Out: back to the host rate per channel.
    float* const wet0 = oversampled ? k.rate2[0] : k.wet[0];
    float* const wet1 = oversampled ? k.rate2[1] : k.wet[1];
    deinterleave (k.io, wet0, numChannels == 2 ? wet1 : nullptr, begin, end);
    if (oversampled)
        for (int c = 0; c < numChannels; ++c)
            path.signalDown.downBlock (c, k.rate2[c] + begin, k.wet[c] + first, n - first);

    // The band limit, sample by sample in order.
    if (blend && minimumPhaseEnabled)
        for (int i = first; i < n; ++i)
            if (const float t = k.blend[i]; t != 0.0f)
            {
                float wet[2] = { k.wet[0][i], k.wet[numChannels - 1][i] };
                processMinimumPhase (wet, t);
                for (int c = 0; c < numChannels; ++c)
                    k.wet[c][i] = wet[c];
            }

    const int bad = mixBlock<numChannels> (channels, offset, first, n);

    // What the frames up to the last one that stands left behind.
    const int last = bad < 0 ? end : (bad + 1) * framesPerSample;
    largestGainReduction = std::max (largestGainReduction, largestOf (k.reduction + 2 * begin, 2 * (last - begin)));
    gainReduction[0] = k.reduction[2 * last - 2];
    gainReduction[1] = k.reduction[2 * last - 1];
    if (bad >= 0 && settings.sidechainLowCut != lowCutOff)
    {
        lowCutAudio.state = k.lowCutAudioAfter[last - 1];
        if (key)
            lowCutKey.state = k.lowCutKeyAfter[last - 1];
    }
    return bad;
}

template <int numChannels>
int Engine::mixBlock (float* const* channels, int offset, int first, int n) noexcept
{
    // output = dry when bypass >= 1, else u = dry + (wet - dry) x parallel
    // and output = u + (dry - u) x bypass; eight samples at a time.
    auto& k = chunk;
    Float8 peak {};
    bool finite = true;
    for (int c = 0; c < numChannels; ++c)
    {
        for (int i = first; i < n; i += 8)
        {
            Float8 wet, dry, p, b;
            load8 (k.wet[c] + i, wet);
            load8 (k.dry[c] + i, dry);
            load8 (k.parallel + i, p);
            load8 (k.bypass + i, b);
            const Float8 u = dry + (wet - dry) * p;
            const Float8 out = b < 1.0f ? u + (dry - u) * b : dry;
            store8 (k.out[c] + i, out);
            Int8 bits;
            __builtin_memcpy (&bits, &out, sizeof bits);
            Int8 inRange;
            lanesBelow (n - i, inRange);
            finite = finite && ! hasAnyLane (inRange & ((bits & 0x7F800000) == 0x7F800000));
            Float8 magnitude = out;
            abs8 (magnitude);
            peak = inRange != 0 && peak < magnitude ? magnitude : peak;
        }
    }
    if (finite)
    {
        for (int c = 0; c < numChannels; ++c)
            std::memcpy (channels[c] + offset + first, k.out[c] + first, sizeof (float) * (std::size_t) (n - first));
        outputPeak = std::max (outputPeak, largestLane (peak));
        return -1;
    }

    // A non-finite output: sample by sample up to it, which clears the
    // states and is written as 0.
    for (int i = first; i < n; ++i)
    {
        bool cleared = false;
        for (int c = 0; c < numChannels; ++c)
        {
            float out = k.out[c][i];
            if (! std::isfinite (out))
            {
                clearAfterNonFinite();
                out = 0.0f;
                cleared = true;
            }
            outputPeak = std::max (outputPeak, std::fabs (out));
            channels[c][offset + i] = out;
        }
        if (cleared)
            return i;
    }
    return -1;
}

void Engine::processMinimumPhase (float* wet, float t) noexcept
{
    minimumPhasePosition = (minimumPhasePosition + minimumPhaseTaps - 1) % minimumPhaseTaps;
    const int position = minimumPhasePosition;
    const float* taps = minimumPhaseCoefficients.data();

    for (int c = 0; c < numChannelsPrepared; ++c)
    {
        const float a = wet[c];
        float* history = minimumPhaseHistory[c];
        history[position] = a;
        history[position + minimumPhaseTaps] = a;

        // Eight running sums: independent chains the compiler can keep in
        // vector registers instead of one serial addition chain.
        const float* h = history + position;
        float sums[8] = {};
        for (int n = 0; n < minimumPhaseTaps; n += 8)
            for (int lane = 0; lane < 8; ++lane)
                sums[lane] += taps[n + lane] * h[n + lane];
        const float y = ((sums[0] + sums[1]) + (sums[2] + sums[3])) + ((sums[4] + sums[5]) + (sums[6] + sums[7]));

        wet[c] = t == 1.0f ? y : a + (y - a) * t;
    }
}

template <int numChannels>
void Engine::processSample (int begin, int end, bool key, bool blend) noexcept
{
    Heard heard = Heard::weighted;
    if (oneSystemHeard)
        heard = weightFixed.target == 1.0f ? Heard::fixed : weightManual.target == 1.0f ? Heard::manual : Heard::fixMan;
    switch (heard)
    {
        case Heard::fixed: runKernel<numChannels, (int) Heard::fixed> (begin, end, key, blend); break;
        case Heard::manual: runKernel<numChannels, (int) Heard::manual> (begin, end, key, blend); break;
        case Heard::fixMan: runKernel<numChannels, (int) Heard::fixMan> (begin, end, key, blend); break;
        case Heard::weighted: runKernel<numChannels, (int) Heard::weighted> (begin, end, key, blend); break;
    }
}

template <int numChannels, int heardIndex>
void Engine::runKernel (int begin, int end, bool key, bool blend) noexcept
{
    constexpr Heard heard = (Heard) heardIndex;
    auto& k = chunk;
    auto& ch = channelState;

    // Local copies keep the filter states in registers where they fit: the
    // lane stores could otherwise alias them.
    OnePolePair inputLow = ch.inputLow, outputLow = ch.outputLow, audioLowCut = lowCutAudio, keyLowCut = lowCutKey;
    OnePolePair blockers[2] = { ch.dcBlock[0], ch.dcBlock[1] };
    StateVariableFilter lowPass[2] = { ch.outputLowPass[0], ch.outputLowPass[1] };
    const bool lowCutOn = settings.sidechainLowCut != lowCutOff;
    const float threshold = effectiveThreshold;
    const double c = slope;

    // Input transformer (only the part below 20 Hz saturates; "Modern"
    // fades it out), detector and gain computer: the level over the
    // effective threshold through the knee, times the slope, is the target
    // of both envelopes.
    const auto inputSide = [&] (int groupBegin, int groupEnd) __attribute__ ((always_inline)) {
        forLanes (groupBegin, groupEnd, [&] (int l) __attribute__ ((always_inline)) {
            Float8 x, g;
            load8 (k.io + l, x);
            load8 (k.inputTrim + l, g);
            store8 (k.trimmed + l, x * g);
        });
        onePoleOverLanes (inputLow, k.trimmed, k.low, groupBegin, groupEnd);
        forLanes (groupBegin, groupEnd, [&] (int l) __attribute__ ((always_inline)) {
            Float8 in, lp, y;
            load8 (k.trimmed + l, in);
            load8 (k.low + l, lp);
            saturateLow (in, lp, inputLowSaturation, y);
            if (blend)
            {
                Float8 t;
                load8 (k.blendLanes + l, t);
                y = t > 0.0f ? y + (in - y) * t : y;
            }
            store8 (k.shaped + l, y);
        });

        // The low cut's low-passed values of the shaped signal and of the
        // key; their states after every frame are kept, to resume from any
        // frame.
        if (lowCutOn)
        {
            onePoleOverLanes (audioLowCut, k.shaped, k.detector, groupBegin, groupEnd, k.lowCutAudioAfter);
            if (key)
                onePoleOverLanes (keyLowCut, k.keyLanes, k.low, groupBegin, groupEnd, k.lowCutKeyAfter);
        }

        forLanes (groupBegin, groupEnd, [&] (int l) __attribute__ ((always_inline)) {
            Float8 d, other, gain, link;
            load8 (k.inputTrim + l, gain);
            load8 (k.link + l, link);
            if (key)
            {
                Float8 keyed;
                load8 (k.keyLanes + l, keyed);
                if (lowCutOn)
                {
                    Float8 lp;
                    load8 (k.low + l, lp);
                    keyed -= lp;
                }
                d = gain * keyed;
                abs8 (d);
                swapChannels (d, other);
                // A mono engine hears the louder key channel.
                if constexpr (numChannels == 1)
                {
                    d = d < other ? other : d;
                    other = d;
                }
            }
            else
            {
                load8 (k.shaped + l, d);
                if (lowCutOn)
                {
                    Float8 lp;
                    load8 (k.detector + l, lp);
                    d -= lp;
                }
                abs8 (d);
                if constexpr (numChannels == 2)
                    swapChannels (d, other);
                else
                    other = Float8 {};
            }
            const Float8 linked = link * other;
            Float8 level = d < linked ? linked : d;
            const Float8 least = Float8 {} + 1e-12f;
            level = least < level ? level : least;
            if constexpr (numChannels == 1)
                level = __builtin_shufflevector (level, level, 0, 0, 2, 2, 4, 4, 6, 6);

            Float8 logLevel;
            dsp::logOctet (level, logLevel);
            const Float8 overshoot = 8.685889f * logLevel - threshold;

            Double4 low, high;
            widen8 (overshoot, low, high);
            for (Double4* half : { &low, &high })
            {
                const Double4 over = *half;
                const Double4 above = over + 1.5;
                Double4 knee = over < 1.5 ? above * above * (1.0 / 6.0) : over;
                knee = over <= -1.5 ? Double4 {} : knee;
                *half = knee * c;
            }
            __builtin_memcpy (k.target + l, &low, sizeof low);
            __builtin_memcpy (k.target + l + 4, &high, sizeof high);
        });
    };

    // Both envelopes always run, so a change of timing system cross-fades
    // between two live values. Each frame's gain reduction is the mean of
    // its eight blended sub-step values.
    using Sums = typename SubStepChain<numChannels>::Lanes;
    SubStepChain<numChannels> chain (envelopes, previousTargets, envelopeTiming);
    const double scale = heard == Heard::weighted ? 0.0 : meanScaleOf (weightFixed.target, weightManual.target, weightFixMan.target);
    const auto envelopesOver = [&] (int frameBegin, int frameEnd) __attribute__ ((always_inline)) {
        chain.run (k.target + 2 * frameBegin, frameEnd - frameBegin,
                   [&] (int i, const Sums& sum, const Sums& slower) __attribute__ ((always_inline)) {
                       const int f = frameBegin + i;
                       for (int ch = 0; ch < 2; ++ch)
                       {
                           const int lane = numChannels == 2 ? 2 * ch : 0; // the channel's FIXED lane
                           double accumulated = 0.0;
                           if constexpr (heard == Heard::fixed)
                               accumulated = sum[lane];
                           else if constexpr (heard == Heard::manual)
                               accumulated = sum[lane + 1];
                           else if constexpr (heard == Heard::fixMan)
                               accumulated = slower[lane];
                           else
                               accumulated = slower[lane] * k.weightFixMan[f] + sum[lane + 1] * k.weightManual[f]
                                             + sum[lane] * k.weightFixed[f];
                           k.reduction[2 * f + ch] =
                               (float) (accumulated * (heard == Heard::weighted ? k.meanScale[f] : scale));
                       }
                   });
    };

    // The gain, the soft output stage, the output transformer below 20 Hz,
    // the 25 kHz roll-off and two DC blockers; "Modern" fades all of it out.
    const auto outputSide = [&] (int groupBegin, int groupEnd) __attribute__ ((always_inline)) {
        forLanes (groupBegin, groupEnd, [&] (int l) __attribute__ ((always_inline)) {
            Float8 reduction, y, volume;
            load8 (k.reduction + l, reduction);
            load8 (k.shaped + l, y);
            load8 (k.outputVolume + l, volume);
            Float8 gain;
            dsp::expOctet (reduction * -decibelsToLogGain, gain);
            const Float8 v = gain * y * volume;
            store8 (k.compressed + l, v);
            const Float8 sv = outputStageSaturation * v;
            Float8 root;
            dsp::sqrtOctet (sv * sv + 1.0f, root);
            store8 (k.soft + l, v / root);
        });
        // One loop for the four recursions, so that their chains overlap.
        for (int f = groupBegin; f < groupEnd; ++f)
        {
            const Float4 w = dsp::lanesOf (k.soft[2 * f], k.soft[2 * f + 1]);
            const Float4 lp = dsp::lanesFromPair (outputLow.lowPass (dsp::pairFromLanes (w)));
            const Float4 sl = outputLowSaturation * lp;
            const Float4 u = w + lp / sqrtLanes (sl * sl + 1.0f) - lp;
            const float low0 = lowPass[0].lowPass (u[0]);
            const float low1 = numChannels == 2 ? lowPass[1].lowPass (u[1]) : low0;
            dsp::DoublePair h { low0, low1 };
            h -= blockers[0].lowPass (h);
            h -= blockers[1].lowPass (h);
            k.coloured[2 * f] = (float) h[0];
            k.coloured[2 * f + 1] = (float) h[1];
        }
        forLanes (groupBegin, groupEnd, [&] (int l) __attribute__ ((always_inline)) {
            Float8 h, trim;
            load8 (k.coloured + l, h);
            load8 (k.outputTrim + l, trim);
            if (blend)
            {
                Float8 v, t;
                load8 (k.compressed + l, v);
                load8 (k.blendLanes + l, t);
                h = t > 0.0f ? h + (modernOutputGain * v - h) * t : h;
            }
            store8 (k.io + l, h * trim);
        });
    };

    // Stage by stage over the whole run: the envelope chain is latency
    // bound and runs best alone, the other stages are independent across
    // frames apart from their short filter recursions.
    inputSide (begin, end);
    envelopesOver (begin, end);
    outputSide (begin, end);

    chain.finish (envelopes, previousTargets);
    ch.inputLow = inputLow;
    ch.outputLow = outputLow;
    lowCutAudio = audioLowCut;
    lowCutKey = keyLowCut;
    ch.dcBlock[0] = blockers[0];
    ch.dcBlock[1] = blockers[1];
    ch.outputLowPass[0] = lowPass[0];
    ch.outputLowPass[1] = lowPass[1];
}

} // namespace orvik::cl1b
