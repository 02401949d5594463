#include "Core/COpto/Leveler.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

namespace orvik::opto
{
namespace
{

constexpr int maxChannels = 2;

// Corners of the kernel's fixed filters.
constexpr double hfEmphasisHz = 3800.0;
constexpr double hfRollOffHz = 5000.0;
constexpr double cellSmoothingHz = 1500.0;
constexpr double dcBlockerHz = 2.5;
constexpr double outputHighPassHz = 2.5;

// Time constants of the program-dependent release and its memories.
constexpr double releaseShortSeconds = 0.112;
constexpr double releaseMediumSeconds = 0.54;
constexpr double memoryAttack1Seconds = 0.035;
constexpr double memoryRelease1Seconds = 0.35;
constexpr double memoryAttack2Seconds = 1.7;

constexpr double gainRampSeconds = 0.03;
constexpr double mixRampSeconds = 0.02;
constexpr double bypassRampSeconds = 0.01;

double smoothing (double seconds, double rate) noexcept
{
    return 1.0 - std::exp (-1.0 / (seconds * rate));
}

int rampLength (double seconds, double rate) noexcept
{
    return std::max (1, (int) std::lround (seconds * rate));
}

// tanh in single precision through one exponential: within 1.5e-7 of the
// exact value everywhere, at half the cost of the library's tanhf. Beyond
// |x| = 9 the result is 1 in single precision anyway, and the clamp keeps
// the exponential finite.
inline float hyperbolicTangent (float x) noexcept
{
    const float t = std::exp (2.0f * std::clamp (x, -9.0f, 9.0f));
    return (t - 1.0f) / (t + 1.0f);
}

// Soft saturation of a transformer core: the low band (below the corner)
// bends, the rest passes straight.
inline float transformer (OnePole<float>& lowBand, float saturation, float x) noexcept
{
    const float lp = lowBand.lowPass (x);
    const float bent = saturation * lp;
    return lp / std::sqrt (bent * bent + 1.0f) + x - lp;
}

bool inRange (const Settings& s) noexcept
{
    return isFiniteWithin (s.peakReduction, 0.0f, 100.0f) && isFiniteWithin (s.gain, 0.0f, 100.0f)
           && isFiniteWithin (s.hfEmphasis, 0.0f, 1.0f) && isFiniteWithin (s.mix, 0.0f, 1.0f)
           && isFiniteWithin (s.inputTrim, -24.0f, 24.0f) && isFiniteWithin (s.outputTrim, -24.0f, 24.0f)
           && isFiniteWithin (s.calibration, -12.0f, 12.0f) && isFiniteWithin (s.headroom, -12.0f, 12.0f);
}

} // namespace

template <typename Sample>
void OnePole<Sample>::design (double cornerHz, double rate) noexcept
{
    const double f = std::min (cornerHz, 0.49 * rate);
    const double t = std::tan (std::numbers::pi * f / rate);
    g = (Sample) (t / (1.0 + t));
    s = 0;
}

template struct OnePole<float>;
template struct OnePole<double>;

Leveler::Leveler (const LevelerProfile& profileToUse) : profile (profileToUse)
{
    designOversamplingFir (signalUp);
    designOversamplingFir (signalDown);
    designOversamplingFir (keyUp);
}

void Leveler::designCellTimeConstants (OpticalCell& cell, const LevelerProfile& p, double rate) noexcept
{
    const auto pair = [rate] (double (&out)[2], double releaseSeconds, double attackSeconds) {
        out[0] = smoothing (releaseSeconds, rate);
        out[1] = smoothing (attackSeconds, rate);
    };
    cell.w0 = p.cell[0].weight;
    cell.w1 = p.cell[1].weight;
    cell.w2 = p.cell[2].weight;
    pair (cell.rate0, p.cell[0].releaseSeconds, p.cell[0].attackSeconds);
    pair (cell.rate1, p.cell[1].releaseSeconds, p.cell[1].attackSeconds);
    pair (cell.rate2, p.cell[2].releaseSeconds, p.cell[2].attackSeconds);
    cell.releaseShort = smoothing (releaseShortSeconds, rate);
    cell.releaseMedium = smoothing (releaseMediumSeconds, rate);
    pair (cell.memory1, memoryRelease1Seconds, memoryAttack1Seconds);
    pair (cell.memory2, p.slow.releaseSeconds, memoryAttack2Seconds);
    cell.ws = p.slow.weight;
    pair (cell.slowRate, p.slow.releaseSeconds, p.slow.attackSeconds);
    cell.f0 = cell.f1 = cell.f2 = cell.m1 = cell.m2 = cell.s = 0.0;
}

bool Leveler::prepare (int numChannels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (numChannels, sampleRate))
        return false;

    hostRate = sampleRate;
    channels = numChannels;
    oversampled = allowOversampling && sampleRate < 88000.0;
    fs = oversampled ? sampleRate * 2.0 : sampleRate;
    latency = oversampled ? oversamplingLatencySamples : 0;
    dryLines.prepare (latency);

    for (auto& ch : state)
    {
        designCellTimeConstants (ch.cell, profile, fs);
        ch.hfEmphasis.design (hfEmphasisHz, fs);
        ch.hfRollOff.design (hfRollOffHz, fs);
        ch.cellSmoothing.design (cellSmoothingHz, fs);
        ch.inputTransformer.design (profile.inputTransformerCornerHz, fs);
        ch.outputTransformer.design (profile.outputTransformerCornerHz, fs);
        ch.dcBlocker.design (dcBlockerHz, fs);
        ch.outputHighPass.design (outputHighPassHz, fs);
    }

    drive = profile.amplifierDrive;
    bias = std::max (1e-4f, profile.amplifierBias);
    tanhBias = hyperbolicTangent (bias);
    normaliser = 1.0f / ((1.0f - tanhBias * tanhBias) * drive);

    for (auto* ramp : { &inputGain, &makeupGain, &outputGain, &limitAmount, &linkAmount })
        ramp->reset (rampLength (gainRampSeconds, fs), 1.0f);
    mix.reset (rampLength (mixRampSeconds, hostRate), 1.0f);
    bypass.reset (rampLength (bypassRampSeconds, hostRate), 0.0f);

    prepared = true;
    settings = Settings { .gain = profile.defaultGainPosition };
    updateCoefficients (settings);
    reset();
    return true;
}

void Leveler::updateCoefficients (const Settings& s) noexcept
{
    // Each ramp starts a glide only when its target moves.
    inputGain.setTarget (decibelsToGain (s.inputTrim - s.headroom));
    makeupGain.setTarget ((float) profile.makeupGain (s.gain));
    outputGain.setTarget (decibelsToGain (s.headroom + s.outputTrim));
    detectorGain = decibelsToGain (s.calibration) * (float) profile.peakReductionGain (s.peakReduction);
    hfEmphasis = s.hfEmphasis;

    limitAmount.setTarget (s.limit ? profile.limitAmount : 0.0f);
    linkAmount.setTarget (s.linked ? 1.0f : 0.0f);
    mix.setTarget (s.mix);
    bypass.setTarget (s.bypass ? 1.0f : 0.0f);
}

bool Leveler::setSettings (const Settings& s, bool immediate)
{
    if (! prepared || ! inRange (s))
        return false;

    if (! (s == settings))
    {
        updateCoefficients (s);
        settings = s;
    }

    if (immediate)
        for (auto* ramp : { &inputGain, &makeupGain, &outputGain, &limitAmount, &linkAmount, &mix, &bypass })
            jumpToTarget (*ramp);
    return true;
}

void Leveler::clearSignalState() noexcept
{
    signalUp.clear();
    signalDown.clear();
    keyUp.clear();
    keyFrame.clear();
    for (auto& ch : state)
    {
        auto& c = ch.cell;
        c.f0 = c.f1 = c.f2 = c.m1 = c.m2 = c.s = 0.0;
        for (auto* filter : { &ch.hfEmphasis, &ch.hfRollOff, &ch.inputTransformer, &ch.outputTransformer, &ch.dcBlocker,
                              &ch.outputHighPass })
            filter->s = 0.0f;
        ch.cellSmoothing.s = 0.0;
        ch.cellGain = 1.0;
        ch.previousDetector = 0.0f;
    }
}

void Leveler::reset() noexcept
{
    clearSignalState();
    dryLines.clear();
    for (auto* ramp : { &inputGain, &makeupGain, &outputGain, &limitAmount, &linkAmount, &mix, &bypass })
        jumpToTarget (*ramp);
    inputPeak = outputPeak = gainReductionDb = 0.0f;
}

void Leveler::setExternalKey (const float* const* keyChannels, int numKeyChannels) noexcept
{
    keyPointers = numKeyChannels > 0 ? keyChannels : nullptr;
    keyCount = keyPointers != nullptr ? std::min (numKeyChannels, maxChannels) : 0;
}

inline float Leveler::detect (Channel& ch, float d) noexcept
{
    const float e = d - hfEmphasis * ch.hfEmphasis.lowPass (d);
    const float share = profile.detectorHfRollOffShare;
    const float h = share > 0.0f ? e - share * (e - ch.hfRollOff.lowPass (e)) : e;

    // Mean of |signal| over the interval from the previous sample to this
    // one, with the signal taken as a straight line between them: a
    // rectifier that does not depend on where the samples fall.
    const float p = ch.previousDetector;
    const float ap = std::fabs (p), ah = std::fabs (h), sum = ap + ah;
    const float mean = ((p > 0.0f) == (h > 0.0f) || sum <= 1e-20f) ? 0.5f * sum : (p * p + h * h) / (2.0f * sum);
    ch.previousDetector = h;
    return mean * detectorGain;
}

template <int numChannels, bool keyed>
inline void Leveler::processSample (float& left, float& right) noexcept
{
    const float gIn = inputGain.next();
    const float gM = makeupGain.next();
    const float gO = outputGain.next();
    const float limit = limitAmount.next();
    const float link = linkAmount.next();

    const float x[2] = { left * gIn, right * gIn };
    float det[2] = { 0.0f, 0.0f };

    if constexpr (keyed)
    {
        // The key is heard as if it had passed the cell: scaled by the
        // channel's current cell gain.
        for (int k = 0; k < maxChannels; ++k)
        {
            const float level = keyFrame[k] * gIn;
            const float g = (float) state[numChannels == 1 ? 0 : k].cellGain;
            det[k] = detect (state[k], level * g + limit * (level - level * g));
        }
        keyFrame.advance (oversampled);
        if constexpr (numChannels == 1)
            det[0] = det[1] = std::max (det[0], det[1]);
    }

    float out[2];
    for (int c = 0; c < numChannels; ++c)
    {
        auto& ch = state[c];
        const float y = transformer (ch.inputTransformer, profile.inputTransformerSaturation, x[c]);
        const float u = y * (float) ch.cellGain; // the gain of the previous frame

        if constexpr (! keyed)
            det[c] = detect (ch, u + limit * (y - u)); // LIMIT lets part of the un-reduced signal through

        const float z = u * gM;
        float w;
        if (profile.solidStateAmplifier != 0)
        {
            const float driven = drive * z;
            w = z / std::sqrt (driven * driven + 1.0f);
        }
        else
        {
            w = (hyperbolicTangent (drive * z + bias) - tanhBias) * normaliser;
            w -= ch.dcBlocker.lowPass (w); // the bias makes the stage asymmetric
        }

        if (const float clip = profile.outputClipLevel; clip > 0.0f)
        {
            const float knee = 0.8f * clip, width = 0.2f * clip;
            if (std::fabs (w) > knee)
                w = std::copysign (knee + width * hyperbolicTangent ((std::fabs (w) - knee) / width), w);
        }

        const float q = transformer (ch.outputTransformer, profile.outputTransformerSaturation, w);
        out[c] = (q - ch.outputHighPass.lowPass (q)) * gO;
    }

    if constexpr (numChannels == 1)
        det[1] = det[0];

    for (int c = 0; c < numChannels; ++c)
    {
        auto& ch = state[c];
        const double input = std::max ((double) det[c], (double) link * det[1 - c]);
        const double light = ch.cellSmoothing.lowPass (stepOpticalCell (ch.cell, input));
        const double light2 = light * light;
        ch.cellGain = 1.0 / (1.0 + light2 * light2 * light);
        minimumGain = std::min (minimumGain, ch.cellGain);
    }

    left = out[0];
    right = numChannels == 1 ? out[0] : out[1];
}

template <int numChannels, bool keyed>
inline void Leveler::processOversampled (float& left, float& right) noexcept
{
    if (! oversampled)
    {
        processSample<numChannels, keyed> (left, right);
        return;
    }

    float bl, cl, br = 0.0f, cr = 0.0f;
    std::tie (bl, cl) = signalUp.upStep (0, left);
    if constexpr (numChannels == 2)
        std::tie (br, cr) = signalUp.upStep (1, right);

    processSample<numChannels, keyed> (bl, br);
    processSample<numChannels, keyed> (cl, cr);

    left = signalDown.downStep (0, bl, cl);
    if constexpr (numChannels == 2)
        right = signalDown.downStep (1, br, cr);
}

template <int numChannels, bool keyed>
void Leveler::processBlock (float* const* io, int numSamples) noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        float x[2];
        x[0] = sanitiseInput (io[0][i]);
        x[1] = numChannels == 2 ? sanitiseInput (io[1][i]) : x[0];

        float dry[2];
        for (int c = 0; c < numChannels; ++c)
        {
            inputPeak = std::max (inputPeak, std::fabs (x[c]));
            dry[c] = dryLines.step (c, x[c]);
        }

        if constexpr (keyed)
            keyFrame.load (keyUp, oversampled, keyPointers, keyCount, i);

        float wet[2] = { x[0], x[1] };
        processOversampled<numChannels, keyed> (wet[0], wet[1]);

        const float m = mix.next();
        const float b = bypass.next();

        for (int c = 0; c < numChannels; ++c)
        {
            float y = dry[c];
            if (b < 1.0f)
            {
                const float u = dry[c] + (wet[c] - dry[c]) * m;
                y = u + (dry[c] - u) * b;
            }
            if (! std::isfinite (y))
            {
                clearSignalState();
                y = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (y));
            io[c][i] = y;
        }
    }
}

bool Leveler::process (float* const* io, int numChannels, int numSamples)
{
    if (! prepared || ! isProcessableBlock (io, numChannels, channels, numSamples))
        return false;

    inputPeak = outputPeak = 0.0f;
    minimumGain = 1.0;

    const bool keyed = keyPointers != nullptr;
    if (channels == 2)
        keyed ? processBlock<2, true> (io, numSamples) : processBlock<2, false> (io, numSamples);
    else
        keyed ? processBlock<1, true> (io, numSamples) : processBlock<1, false> (io, numSamples);

    gainReductionDb = (float) (20.0 * std::log10 (1.0 / std::max (1e-12, minimumGain)));
    return true;
}

void Leveler::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = gainReductionDb;
}

} // namespace orvik::opto
