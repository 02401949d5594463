#include "Core/CCL1B/Cl1bEngine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "engine/dsp/DoublePair.h"
#include "engine/util/TargetClones.h"

namespace orvik::cl1b
{
namespace
{

constexpr double pi = 3.14159265358979323846;

// The oversampled path delays by the half-band pair's 47 host samples.
constexpr int oversampledLatency = oversamplingLatencySamples;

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

using dsp::absLanes;
using dsp::lanesFromPair;
using dsp::pairFromLanes;
using dsp::sqrtLanes;

// Warped one-pole coefficient for a cutoff kept below Nyquist.
double onePoleCoefficient (double hz, double rate) noexcept
{
    const double g = std::tan (pi * std::min (0.49 * rate, hz) / rate);
    return g / (1.0 + g);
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
    designOversamplingFir (signalUp);
    designOversamplingFir (signalDown);
    designOversamplingFir (keyUp);
}

Engine::~Engine()
{
    destroyOversamplingFir (dryDelay);
}

bool Engine::prepare (int numChannels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (numChannels, sampleRate))
        return false;

    hostRate = sampleRate;
    numChannelsPrepared = numChannels;
    oversampled = allowOversampling && sampleRate < 88000.0;
    internalRate = oversampled ? 2.0 * sampleRate : sampleRate;
    signalUp.clear();
    signalDown.clear();
    keyUp.clear();
    keyFrame.clear();

    designMinimumPhaseFilter (sampleRate);
    voicingBlend.length = std::max (1, (int) std::lround (0.03 * sampleRate));

    dryDelay.prepare (oversampled ? oversampledLatency : 0);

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

bool Engine::validate (const Settings& s) noexcept
{
    return isFiniteWithin (s.threshold, -62.0f, -2.0f) && isFiniteWithin (s.ratio, 2.0f, 10.0f)
           && isFiniteWithin (s.outputVolume, -20.0f, 30.0f) && isFiniteWithin (s.attack, 0.5f, 300.0f)
           && isFiniteWithin (s.release, 0.05f, 10.0f) && isFiniteWithin (s.parallel, 0.0f, 1.0f)
           && isFiniteWithin (s.inputTrim, -24.0f, 24.0f) && isFiniteWithin (s.outputTrim, -24.0f, 24.0f)
           && (unsigned) s.timing <= 2u && (unsigned) s.sidechainLowCut <= 2u;
}

void Engine::updateCoefficients (const Settings& next) noexcept
{
    // A "Modern" period that starts from a fully "Hardware" state must not
    // replay the band limit's stale history.
    if (next.voicing && ! settings.voicing && voicingBlend.current == 0.0f)
        clearMinimumPhaseHistory();
    voicingBlend.setTarget (next.voicing ? 1.0f : 0.0f);

    const double fs = internalRate;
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
    if (! prepared || ! validate (next))
        return false;

    if (! (next == settings))
    {
        updateCoefficients (next);
        settings = next;
    }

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
    signalUp.clear();
    signalDown.clear();
    keyUp.clear();
    keyFrame.clear();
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
    dryDelay.clear();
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

inline const Engine::KernelGains& Engine::nextKernelGains() noexcept
{
    if (! kernelRampsIdle)
        tickedGains = { inputTrimRamp.next(), outputVolumeRamp.next(), outputTrimRamp.next(), linkRamp.next(),
                        weightFixed.next(),   weightManual.next(),     weightFixMan.next() };
    return tickedGains;
}

template <int numChannels>
void Engine::processBlock (float* const* channels, int numSamples) noexcept
{
    // Ramps start only between blocks: when none of the kernel's moves now,
    // their targets serve the whole block.
    kernelRampsIdle = true;
    for (const auto* ramp : { &inputTrimRamp, &outputVolumeRamp, &outputTrimRamp, &linkRamp, &weightFixed, &weightManual,
                              &weightFixMan })
        kernelRampsIdle = kernelRampsIdle && ! ramp->isRamping();
    if (kernelRampsIdle)
    {
        tickedGains = { inputTrimRamp.target, outputVolumeRamp.target, outputTrimRamp.target, linkRamp.target,
                        weightFixed.target,   weightManual.target,     weightFixMan.target };
        idleMeanScale = meanScaleOf (tickedGains.fixed, tickedGains.manual, tickedGains.fixMan);
    }

    for (int i = 0; i < numSamples; ++i)
    {
        float input[2];
        input[0] = sanitiseInput (channels[0][i]);
        input[1] = numChannels == 2 ? sanitiseInput (channels[1][i]) : input[0];

        float dry[2] = { 0.0f, 0.0f };
        for (int c = 0; c < numChannels; ++c)
        {
            inputPeak = std::max (inputPeak, std::fabs (input[c]));
            dry[c] = dryDelay.step (c, input[c]);
        }

        if (keyChannels != nullptr)
            keyFrame.load (keyUp, oversampled, keyChannels, numKeyChannels, i);

        const float t = voicingBlend.next();
        float wet[2] = { input[0], input[1] };
        processOversampled<numChannels> (wet[0], wet[1], t);

        const float p = parallelRamp.next();
        const float b = bypassRamp.next();

        if (t != 0.0f && minimumPhaseEnabled)
            processMinimumPhase (wet, t);

        for (int c = 0; c < numChannels; ++c)
        {
            float out = dry[c];
            if (b < 1.0f)
            {
                const float u = dry[c] + (wet[c] - dry[c]) * p;
                out = u + (dry[c] - u) * b;
            }
            if (! std::isfinite (out))
            {
                clearAfterNonFinite();
                out = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (out));
            channels[c][i] = out;
        }
    }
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
void Engine::processOversampled (float& left, float& right, float t) noexcept
{
    if (! oversampled)
    {
        float io[1][2] = { { left, right } };
        processSample<numChannels, 1> (io, t);
        left = io[0][0];
        right = io[0][1];
        return;
    }

    // Branch samples first, then centre samples.
    float io[2][2] = {};
    std::tie (io[0][0], io[1][0]) = signalUp.upStep (0, left);
    if constexpr (numChannels == 2)
        std::tie (io[0][1], io[1][1]) = signalUp.upStep (1, right);

    processSample<numChannels, 2> (io, t);

    left = signalDown.downStep (0, io[0][0], io[1][0]);
    if constexpr (numChannels == 2)
        right = signalDown.downStep (1, io[0][1], io[1][1]);
}

template <int numChannels, int frames>
void Engine::processSample (float (&io)[frames][2], float t) noexcept
{
    float gIn[frames], gVol[frames], gTrim[frames], link[frames], wF[frames], wM[frames], wX[frames];
    for (int f = 0; f < frames; ++f)
    {
        const auto& k = nextKernelGains();
        gIn[f] = k.inputTrim;
        gVol[f] = k.outputVolume;
        gTrim[f] = k.outputTrim;
        link[f] = k.link;
        wF[f] = k.fixed;
        wM[f] = k.manual;
        wX[f] = k.fixMan;
    }

    // Input transformer: only the part below 20 Hz saturates. "Modern"
    // fades it out. Both channels run side by side in lanes; a mono engine
    // repeats its channel in the second lane, which is then never read.
    auto& ch = channelState;
    Lanes y[frames];
    float detector[frames][2];
    const bool lowCutOn = settings.sidechainLowCut != lowCutOff;
    for (int f = 0; f < frames; ++f)
    {
        const float right = numChannels == 2 ? io[f][1] : io[f][0];
        const Lanes in = dsp::lanesOf (io[f][0], right) * gIn[f];
        const Lanes lp = lanesFromPair (ch.inputLow.lowPass (pairFromLanes (in)));
        const Lanes s = inputLowSaturation * lp;
        Lanes yc = in + lp / sqrtLanes (s * s + 1.0f) - lp;
        if (t > 0.0f)
            yc += (in - yc) * t;
        y[f] = yc;
        const Lanes d = absLanes (lowCutOn ? yc - lanesFromPair (lowCutAudio.lowPass (pairFromLanes (yc))) : yc);
        detector[f][0] = d[0];
        detector[f][1] = numChannels == 2 ? d[1] : 0.0f;

        if (keyChannels != nullptr)
        {
            Lanes key = dsp::lanesOf (keyFrame[0], keyFrame[1]);
            keyFrame.advance (oversampled);
            if (lowCutOn)
                key -= lanesFromPair (lowCutKey.lowPass (pairFromLanes (key)));
            const Lanes k = absLanes (gIn[f] * key);
            float d0 = k[0], d1 = k[1];
            if constexpr (numChannels == 1)
                d0 = d1 = std::max (d0, d1);
            detector[f][0] = d0;
            detector[f][1] = d1;
        }
    }

    // Gain computer: the level over the effective threshold through the
    // knee, times the slope, is the target of both envelopes.
    double target[frames][numChannels];
    for (int f = 0; f < frames; ++f)
    {
        // Both channels' logarithms at once, in double precision and then
        // rounded, so each is the float logarithm of its level.
        float level[2];
        for (int c = 0; c < 2; ++c)
            level[c] = std::max (1e-12f, std::max (detector[f][c], link[f] * detector[f][1 - c]));
        if constexpr (numChannels == 1)
            level[1] = level[0];
        const dsp::DoublePair logLevel = dsp::logPair (dsp::DoublePair { level[0], level[1] });
        for (int c = 0; c < numChannels; ++c)
        {
            const float overshoot = 8.685889f * (float) logLevel[c] - effectiveThreshold;
            const double over = overshoot <= -1.5f  ? 0.0
                                : overshoot < 1.5f ? ((double) overshoot + 1.5) * ((double) overshoot + 1.5) * (1.0 / 6.0)
                                                   : (double) overshoot;
            target[f][c] = over * slope;
        }
    }

    // Both envelopes always run, so a change of timing system cross-fades
    // between two live values.
    SubStepSums sums[frames][2];
    for (int f = 0; f < frames; ++f)
    {
        if constexpr (numChannels == 2)
            runSubSteps (envelopes, previousTargets, target[f], envelopeTiming, sums[f]);
        else
            sums[f][0] = runSubSteps (envelopes[0], previousTargets[0], target[f][0], envelopeTiming);
        for (int c = 0; c < numChannels; ++c)
            previousTargets[c] = target[f][c];
    }

    Lanes v[frames];
    for (int f = 0; f < frames; ++f)
    {
        // The mean of the eight blended sub-step values.
        const double meanScale = kernelRampsIdle ? idleMeanScale : meanScaleOf (wF[f], wM[f], wX[f]);
        float exponent[2] = { 0.0f, 0.0f };
        for (int c = 0; c < numChannels; ++c)
        {
            const auto& sum = sums[f][c];
            const double accumulated = sum.slower * wX[f] + sum.manual * wM[f] + sum.fixed * wF[f];
            const float reduction = (float) (accumulated * meanScale);
            gainReduction[c] = reduction;
            largestGainReduction = std::max (largestGainReduction, reduction);
            exponent[c] = reduction * -decibelsToLogGain;
        }
        if constexpr (numChannels == 1)
            exponent[1] = exponent[0];
        // Both channels' gains at once, rounded to float like the exponent.
        v[f] = lanesFromPair (dsp::expPair (dsp::DoublePair { exponent[0], exponent[1] })) * y[f] * gVol[f];
    }

    // Soft output stage, output transformer below 20 Hz, 25 kHz roll-off and
    // two DC blockers; "Modern" fades all of it out.
    for (int f = 0; f < frames; ++f)
    {
        const Lanes vc = v[f];
        const Lanes sv = outputStageSaturation * vc;
        const Lanes w = vc / sqrtLanes (sv * sv + 1.0f);
        const Lanes lp = lanesFromPair (ch.outputLow.lowPass (pairFromLanes (w)));
        const Lanes sl = outputLowSaturation * lp;
        const Lanes u = w + lp / sqrtLanes (sl * sl + 1.0f) - lp;
        const float low0 = ch.outputLowPass[0].lowPass (u[0]);
        const float low1 = numChannels == 2 ? ch.outputLowPass[1].lowPass (u[1]) : low0;
        dsp::DoublePair h { low0, low1 };
        h -= ch.dcBlock[0].lowPass (h);
        h -= ch.dcBlock[1].lowPass (h);
        Lanes hc = lanesFromPair (h);
        if (t > 0.0f)
            hc += (modernOutputGain * vc - hc) * t;
        const Lanes out = hc * gTrim[f];
        io[f][0] = out[0];
        io[f][1] = numChannels == 2 ? out[1] : out[0];
    }
}

} // namespace orvik::cl1b
