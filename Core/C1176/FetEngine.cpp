#include "Core/C1176/FetEngine.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <tuple>

#include "engine/dsp/DoublePair.h"
#include "engine/util/TargetClones.h"

namespace orvik::fet
{
namespace
{

using dsp::DoublePair;
using dsp::sqrtPair;

constexpr float dbToLinearF = 0.115129255f; // ln(10) / 20
constexpr double dbToLinear = 0.11512925464970229;
constexpr double plusSixDb = 1.9952623; // the fixed gain of the input amplifier

// Output stage: a soft saturation driven at a small level with a small bias,
// normalised back to unity gain for small signals.
constexpr double outputDrive = 0.109;
constexpr double outputBias = 0.035;
const double outputTanhBias = std::tanh (outputBias);
const double outputNormaliser = 1.0 / ((1.0 - outputTanhBias * outputTanhBias) * outputDrive);

constexpr double inputSaturation = 0.3;  // input transformer
constexpr double outputSaturation = 0.5; // output transformer

float sanitise (float x) noexcept
{
    if (! std::isfinite (x))
        return 0.0f;
    return std::clamp (x, -64.0f, 64.0f);
}

double onePoleG (double frequency, double fs) noexcept
{
    const double t = std::tan (std::numbers::pi * std::min (frequency, 0.49 * fs) / fs);
    return t / (1.0 + t);
}

// Smooth onset of reduction across a knee W wide, centred on the threshold.
double over (double e, double w) noexcept
{
    if (e <= -0.5 * w)
        return 0.0;
    if (w >= 1e-6 && e < 0.5 * w)
    {
        const double x = e + 0.5 * w;
        return x * x / (2.0 * w);
    }
    return e;
}

// The same curve with its slope, for the feedback solver: each point is
// placed on its piece once and both follow from that.
struct KneeCurve
{
    enum class Piece
    {
        below,
        inside,
        above
    };

    explicit KneeCurve (double width) noexcept : w (width), half (0.5 * width), twice (2.0 * width), soft (width >= 1e-6) {}

    Piece piece (double e) const noexcept
    {
        if (e <= -half)
            return Piece::below;
        return soft && e < half ? Piece::inside : Piece::above;
    }

    double value (double e, Piece p) const noexcept
    {
        if (p == Piece::inside)
        {
            const double x = e + half;
            return x * x / twice;
        }
        return p == Piece::above ? e : 0.0;
    }

    double slope (double e, Piece p) const noexcept
    {
        if (p == Piece::inside)
            return (e + half) / w;
        return p == Piece::above ? 1.0 : 0.0;
    }

    double w, half, twice;
    bool soft;
};

double coefficientFor (double seconds, double fs) noexcept
{
    return 1.0 - std::exp (-1.0 / (std::max (seconds, 1e-7) * fs));
}

void jump (LinearRamp& ramp) noexcept
{
    ramp.reset (ramp.length, ramp.target);
}

void jumpTo (LinearRamp& ramp, float target) noexcept
{
    ramp.reset (ramp.length, target);
}

bool finiteIn (float x, float lo, float hi) noexcept
{
    return std::isfinite (x) && x >= lo && x <= hi;
}

} // namespace

Engine::Engine()
{
    designOversamplingFir (upSampler);
    designOversamplingFir (downSampler);
    designOversamplingFir (keyUpSampler);
}

Engine::~Engine()
{
    destroyOversamplingFir (dryLines);
}

bool Engine::inRange (const Settings& s) noexcept
{
    return finiteIn (s.input, -60.0f, 0.0f) && finiteIn (s.output, -60.0f, 0.0f) && finiteIn (s.attack, 0.0f, 7.0f)
           && finiteIn (s.release, 1.0f, 7.0f) && s.ratio >= 0 && s.ratio < numRatios && s.model >= 0
           && s.model < numRevisions && finiteIn (s.sidechainHpf, 20.0f, 500.0f) && finiteIn (s.mix, 0.0f, 1.0f)
           && finiteIn (s.headroom, -12.0f, 12.0f);
}

bool Engine::prepare (int channelCount, bool allowOversampling, double sampleRate)
{
    if (channelCount < 1 || channelCount > 2 || ! std::isfinite (sampleRate) || sampleRate < 44100.0
        || sampleRate > 192000.0)
        return false;

    numChannels = channelCount;
    hostRate = sampleRate;
    oversampled = allowOversampling && sampleRate < 88000.0;
    internalRate = oversampled ? sampleRate * 2.0 : sampleRate;
    latency = oversampled ? oversamplingLatencySamples : 0;
    dryLines.prepare (latency);

    inputStageG = onePoleG (20.0, internalRate);

    const int gainRampLength = std::max (1, (int) std::lround (0.02 * internalRate));
    for (auto& state : states)
        for (auto* ramp : { &state.inputGain, &state.outputGain })
        {
            ramp->reset (gainRampLength, 1.0f);
        }
    mix.reset (std::max (1, (int) std::lround (0.02 * sampleRate)), 1.0f);
    bypass.reset (std::max (1, (int) std::lround (0.01 * sampleRate)), 0.0f);
    crossFadeLength = std::max (1, (int) std::lround (0.03 * internalRate));

    // A repeated preparation keeps the settings it had: one whose new
    // settings are then refused plays on as before instead of falling back
    // to values nobody chose.
    prepared = true;
    currentRevision = settings.model;
    pendingRevision = -1;
    updateCoefficients (settings);
    reset();
    return true;
}

bool Engine::setSettings (const Settings& s, bool immediate)
{
    if (! prepared || ! inRange (s))
        return false;

    if (! (s == settings))
    {
        updateCoefficients (s);
        settings = s;
    }

    if (immediate)
    {
        for (auto& state : states)
        {
            jump (state.inputGain);
            jump (state.outputGain);
        }
        jumpTo (mix, settings.mix);
        jumpTo (bypass, settings.bypass ? 1.0f : 0.0f);
        currentRevision = settings.model;
        pendingRevision = -1;
        crossFadeCounter = 0;
    }
    return true;
}

void Engine::updateCoefficients (const Settings& s)
{
    const double fs = internalRate;
    headroomGain = std::exp (s.headroom * dbToLinearF);

    mix.setTarget (s.mix);
    bypass.setTarget (s.bypass ? 1.0f : 0.0f);

    sidechainFilterActive = s.sidechainHpf > 20.0f;
    attackOn = s.attack >= 0.5f;

    const bool all = s.ratio == ratioAll;
    for (int r = 0; r < numRevisions; ++r)
    {
        const auto& table = revisionTables[r];
        auto& c = coefficients[r];

        const double inputDb = knobLevelDb (table.inputGainDb, table.referenceDb, s.input) - table.referenceDb - s.headroom;
        const double outputDb = knobLevelDb (table.outputGainDb, table.referenceDb, s.output) - 6.0;
        c.inputGain = std::exp ((float) inputDb * dbToLinearF);
        c.outputGain = std::exp ((float) outputDb * dbToLinearF);

        const double ratio = table.effectiveRatio[s.ratio];
        c.thresholdDb = table.thresholdDb[s.ratio];
        c.ratioMinusOne = ratio - 1.0;
        c.kneeOverRatio = table.kneeDb[s.ratio] / ratio;

        // All buttons in: slower attack, much more distortion.
        const double attackSeconds = positionSeconds (table.attackSeconds, s.attack) * (all ? 4.0 : 1.0);
        const double releaseSeconds = positionSeconds (table.releaseSeconds, s.release);
        c.attack = coefficientFor (attackSeconds, fs);
        c.release = coefficientFor (releaseSeconds, fs);
        c.memoryCharge = coefficientFor (0.1, fs);
        c.memoryRelease = coefficientFor (std::max (releaseSeconds, (double) table.memoryFloorSeconds), fs);
        // Releases faster than the floor keep a share of the reduction that
        // fades at the floor's pace; slower ones aim past zero by the bias,
        // so they end in finite time.
        const bool fastRelease = releaseSeconds < table.memoryFloorSeconds;
        c.memoryShare = fastRelease ? table.memoryShare : 0.0;
        c.releaseBiasDb = fastRelease ? 0.0 : table.releaseBiasDb;

        c.distortionAmount = table.distortionAmount * (all ? 6.0 : 1.0);
        c.distortionExponent = table.distortionExponent;
        c.evenFloor = table.evenFloor;
        c.drive = table.amplifierDrive;
        c.bias = table.amplifierBias;
        c.tanhBias = std::tanh (c.bias);
        c.amplifierNormaliser = 1.0 / ((1.0 - c.tanhBias * c.tanhBias) * c.drive);

        auto& state = states[r];
        state.inputGain.setTarget (c.inputGain);
        state.outputGain.setTarget (c.outputGain);

        const double g = std::tan (std::numbers::pi * std::min ((double) s.sidechainHpf, 0.49 * fs) / fs);
        for (auto& hp : state.highPass)
        {
            hp.g = g;
            hp.k = 1.4142135;
            hp.a1 = 1.0 / (1.0 + g * (g + hp.k));
            hp.a2 = g * hp.a1;
            hp.a3 = g * hp.a2;
        }
    }

    couplingG = onePoleG (2.5, fs);
    outputLowsG = onePoleG (20.0, fs);
}

void Engine::clearSignalState() noexcept
{
    upSampler.clear();
    downSampler.clear();
    keyUpSampler.clear();
    for (auto& stage : inputStages)
        stage = {};
    for (auto& state : states)
    {
        for (auto& hp : state.highPass)
            hp.ic1 = hp.ic2 = 0.0;
        state.stageCoupling = state.outputLows = state.outputCoupling = {};
        state.gainReduction = 0.0;
        state.releaseMemory = 0.0;
    }
}

void Engine::reset() noexcept
{
    clearSignalState();
    dryLines.clear();
    for (auto& state : states)
    {
        jump (state.inputGain);
        jump (state.outputGain);
    }
    jumpTo (mix, settings.mix);
    jumpTo (bypass, settings.bypass ? 1.0f : 0.0f);
    pendingRevision = -1;
    crossFadeCounter = 0;
    keyFrames[0][0] = keyFrames[0][1] = keyFrames[1][0] = keyFrames[1][1] = 0.0f;
    keyFrameIndex = 0;
    inputPeak = outputPeak = gainReductionPeak = 0.0f;
}

void Engine::setExternalKey (const float* const* keys, int numKeys) noexcept
{
    keyChannels = numKeys > 0 ? keys : nullptr;
    numKeyChannels = keyChannels != nullptr ? std::min (numKeys, 2) : 0;
}

// On x86-64 Linux built twice, for AVX2 and for the baseline, picked once at
// load time. Both builds run the same additions, multiplications, divisions
// and square roots in the same order (no fused multiply-add), so they give
// the same bits.
ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (channels == nullptr || ! prepared || numSamples < 0 || channelCount != numChannels)
        return false;
    for (int ch = 0; ch < channelCount; ++ch)
        if (channels[ch] == nullptr)
            return false;

    inputPeak = outputPeak = gainReductionPeak = 0.0f;
    if (numSamples == 0)
        return true;

    if (numChannels == 2)
        processBlock<2> (channels, numSamples);
    else
        processBlock<1> (channels, numSamples);
    return true;
}

template <int Channels>
void Engine::processBlock (float* const* channels, int numSamples) noexcept
{
    keyActive = keyChannels != nullptr;
    const float* keyLeft = keyActive ? keyChannels[0] : nullptr;
    const float* keyRight = keyActive ? keyChannels[numKeyChannels >= 2 ? 1 : 0] : nullptr;

    for (int i = 0; i < numSamples; ++i)
    {
        float x[2], dry[2];
        for (int ch = 0; ch < Channels; ++ch)
        {
            x[ch] = sanitise (channels[ch][i]);
            inputPeak = std::max (inputPeak, std::fabs (x[ch]));
            dry[ch] = dryLines.step (ch, x[ch]);
        }

        if (keyActive)
        {
            const float k0 = sanitise (keyLeft[i]);
            const float k1 = sanitise (keyRight[i]);
            if (oversampled)
            {
                const auto [b0, c0] = keyUpSampler.upStep (0, k0);
                const auto [b1, c1] = keyUpSampler.upStep (1, k1);
                keyFrames[0][0] = b0;
                keyFrames[0][1] = b1;
                keyFrames[1][0] = c0;
                keyFrames[1][1] = c1;
            }
            else
            {
                keyFrames[0][0] = k0;
                keyFrames[0][1] = k1;
            }
            keyFrameIndex = 0;
        }

        const auto wet = processOversampled<Channels> (x[0], x[Channels - 1]);
        const double mixNow = mix.next();
        const double bypassNow = bypass.next();

        const double wetSamples[2] = { wet.left, wet.right };
        for (int ch = 0; ch < Channels; ++ch)
        {
            float out = dry[ch];
            if (bypassNow < 1.0)
            {
                const double u = dry[ch] + (wetSamples[ch] - dry[ch]) * mixNow;
                out = (float) (u + (dry[ch] - u) * bypassNow);
            }
            if (! std::isfinite (out))
            {
                clearSignalState();
                out = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (out));
            channels[ch][i] = out;
        }
    }
}

template <int Channels>
Engine::Frame Engine::processOversampled (float left, float right) noexcept
{
    if (! oversampled)
        return processFrame<Channels> (left, right);

    const auto [branchLeft, centreLeft] = upSampler.upStep (0, left);
    float branchRight = branchLeft, centreRight = centreLeft;
    if constexpr (Channels == 2)
        std::tie (branchRight, centreRight) = upSampler.upStep (1, right);

    Frame first, second;
    if (pendingRevision < 0 && settings.model == currentRevision)
    {
        // One revision for both frames: the kernel takes them together, so
        // that the work of one overlaps the other's where nothing links them.
        int keys[2];
        for (auto& key : keys)
        {
            key = keyFrameIndex;
            if (keyActive)
                keyFrameIndex ^= 1;
        }
        Frame out[2];
        double gains[2];
        processSample<Channels, 2> (currentRevision, { branchLeft, centreLeft }, { branchRight, centreRight }, keys, out, gains);
        for (double g : gains)
            gainReductionPeak = std::max (gainReductionPeak, (float) g);
        jumpIdleRamps();
        first = out[0];
        second = out[1];
    }
    else
    {
        first = processFrame<Channels> (branchLeft, branchRight);
        second = processFrame<Channels> (centreLeft, centreRight);
    }

    const double outLeft = downSampler.downStep (0, (float) first.left, (float) second.left);
    if constexpr (Channels == 2)
        return { outLeft, downSampler.downStep (1, (float) first.right, (float) second.right) };
    else
        return { outLeft, outLeft };
}

void Engine::jumpIdleRamps() noexcept
{
    auto& idle = states[1 - currentRevision];
    if (idle.inputGain.isRamping())
        jump (idle.inputGain);
    if (idle.outputGain.isRamping())
        jump (idle.outputGain);
}

template <int Channels>
Engine::Frame Engine::processFrame (float left, float right) noexcept
{
    if (pendingRevision < 0 && settings.model != currentRevision)
    {
        // The incoming revision starts from the detector and filter state of
        // the one it replaces, so the fade blends two similar signals.
        pendingRevision = settings.model;
        auto& incoming = states[pendingRevision];
        const auto inputGain = incoming.inputGain;
        const auto outputGain = incoming.outputGain;
        incoming = states[currentRevision];
        incoming.inputGain = inputGain;
        incoming.outputGain = outputGain;
        jump (incoming.inputGain);
        jump (incoming.outputGain);
        inputStages[pendingRevision] = inputStages[currentRevision];
        crossFadeCounter = 0;
    }

    const int keys[1] = { keyFrameIndex };
    if (oversampled && keyActive)
        keyFrameIndex ^= 1;

    Frame a[1];
    double gain[1];
    processSample<Channels, 1> (currentRevision, { left }, { right }, keys, a, gain);
    gainReductionPeak = std::max (gainReductionPeak, (float) gain[0]);

    if (pendingRevision >= 0)
    {
        Frame b[1];
        processSample<Channels, 1> (pendingRevision, { left }, { right }, keys, b, gain);
        ++crossFadeCounter;
        const double t = (double) crossFadeCounter / crossFadeLength;
        const Frame out { a[0].left + t * (b[0].left - a[0].left), a[0].right + t * (b[0].right - a[0].right) };
        if (crossFadeCounter >= crossFadeLength)
        {
            currentRevision = pendingRevision;
            pendingRevision = -1;
        }
        return out;
    }

    jumpIdleRamps();
    return a[0];
}

double Engine::solveGain (double prev, double c, double level, double ratio, double knee, double overAtPrev) noexcept
{
    // Backward-Euler step of the feedback loop: the detector sees the level
    // after the reduction it is about to apply. Above and below the knee the
    // equation is linear and the first step lands on the root.
    const KneeCurve curve (knee);
    double g = prev;
    double e = level - g;
    auto piece = curve.piece (e);
    double slope = 1.0 + c * (1.0 + (ratio - 1.0) * curve.slope (e, piece));
    double overNow = overAtPrev;
    for (int n = 0; n < 4; ++n)
    {
        const double f = g - prev - c * ((ratio - 1.0) * overNow - g);
        const double step = f / slope;
        g -= step;
        if (n == 3 || std::fabs (step) < 1e-12)
            break;
        e = level - g;
        piece = curve.piece (e);
        const double nextSlope = 1.0 + c * (1.0 + (ratio - 1.0) * curve.slope (e, piece));
        // A step that stays in one straight piece of the curve has landed.
        if (nextSlope == slope && piece != KneeCurve::Piece::inside)
            break;
        slope = nextSlope;
        overNow = curve.value (e, piece);
    }
    return g;
}

double Engine::gainStep (int revision, double level) noexcept
{
    const auto& c = coefficients[revision];
    auto& s = states[revision];

    const double prev = s.gainReduction;
    const double ratio = c.ratioMinusOne + 1.0;
    double g = 0.0;
    bool releasing = false;
    double target = 0.0;
    if (keyActive)
    {
        // A key cannot hear the reduction, so it drives the FET forward.
        target = over (level, c.kneeOverRatio * ratio) * c.ratioMinusOne / ratio;
        if (target > prev)
            g = prev + (target - prev) * std::min (1.0, ratio * c.attack);
        else
            releasing = true;
    }
    else
    {
        const double knee = c.kneeOverRatio;
        const double overAtPrev = over (level - prev, knee);
        if (overAtPrev * c.ratioMinusOne > prev)
            g = solveGain (prev, c.attack, level, ratio, knee, overAtPrev);
        else
        {
            target = solveGain (prev, 10000.0, level, ratio, knee, overAtPrev);
            releasing = true;
        }
    }
    if (releasing)
    {
        double m = s.releaseMemory;
        double d = std::max (0.0, prev - m);
        m -= c.memoryRelease * m;
        s.releaseMemory = m;
        d = std::max (0.0, d - (c.releaseBiasDb + d) * c.release);
        g = std::max (d + m, target);
    }

    g = std::clamp (g, 0.0, 60.0);
    double memory = s.releaseMemory;
    if (c.memoryShare * g > memory)
        memory += (c.memoryShare * g - memory) * c.memoryCharge;
    s.releaseMemory = std::min (g, memory);
    s.gainReduction = g;
    return g;
}

template <int Channels, int Frames>
void Engine::processSample (int revision, const float (&left)[Frames], const float (&right)[Frames],
                            const int (&keys)[Frames], Frame (&result)[Frames], double (&gains)[Frames]) noexcept
{
    // Each stage runs over all frames before the next starts. The state a
    // stage carries from frame to frame is updated in frame order, so the
    // numbers are those of one frame after the other; between the stages
    // that carry nothing, the frames' work is independent and overlaps.
    const auto& c = coefficients[revision];
    auto& s = states[revision];
    auto& input = inputStages[revision];

    double gIn[Frames], gOut[Frames];
    for (int f = 0; f < Frames; ++f)
    {
        gIn[f] = s.inputGain.next();
        gOut[f] = s.outputGain.next();
    }

    // Input transformer and amplifier, both channels side by side; a mono
    // engine carries its left channel in both lanes, so each lane's result
    // is the one the scalar kernel gives.
    DoublePair y[Frames];
    for (int f = 0; f < Frames; ++f)
    {
        const DoublePair u = DoublePair { left[f], right[f] } * gIn[f];
        const DoublePair lp = input.lowPass.process (u, inputStageG);
        y[f] = (u - lp + lp / sqrtPair (1.0 + (inputSaturation * lp) * (inputSaturation * lp))) * plusSixDb;
    }

    // Detector.
    double det[Frames];
    for (int f = 0; f < Frames; ++f)
    {
        det[f] = 0.0;
        const auto detect = [&] (int ch, double v) {
            if (sidechainFilterActive)
            {
                auto& hp = s.highPass[ch];
                const double d = v - hp.ic2;
                const double f1 = hp.a1 * hp.ic1 + hp.a2 * d;
                const double f2 = hp.ic2 + hp.a2 * hp.ic1 + hp.a3 * d;
                hp.ic1 = 2.0 * f1 - hp.ic1;
                hp.ic2 = 2.0 * f2 - hp.ic2;
                v = v - hp.k * f1 - f2;
            }
            det[f] = std::max (det[f], std::fabs (v));
        };
        if (keyActive)
        {
            detect (0, keyFrames[keys[f]][0] * gIn[f] * plusSixDb);
            detect (1, keyFrames[keys[f]][1] * gIn[f] * plusSixDb);
        }
        else
            for (int ch = 0; ch < Channels; ++ch)
                detect (ch, y[f][ch]);
    }

    constexpr double twentyOverLn10 = 8.6858896380650366;
    DoublePair levels = dsp::pairOf (-240.0);
    if (attackOn)
        levels = twentyOverLn10 * dsp::logPair (dsp::maxPair (DoublePair { det[0], det[Frames - 1] }, dsp::pairOf (1e-12)))
                 - c.thresholdDb;

    // Gain computer, one frame after the other.
    for (int f = 0; f < Frames; ++f)
        gains[f] = gainStep (revision, levels[f]);

    // The FET as the lower leg of a divider: its resistance, and so the
    // reduction, bends with the signal, which is where the distortion comes
    // from. Both exponentials in one go: 10^(g/20) and its power that sets
    // the distortion; no reduction leaves the element out of the path.
    DoublePair z[Frames];
    double e[Frames], a[Frames], b[Frames];
    for (int f = 0; f < Frames; ++f)
    {
        const double g = gains[f];
        const DoublePair powers = g > 0.0 ? dsp::expPair (DoublePair { g * dbToLinear, g * dbToLinear * c.distortionExponent })
                                          : DoublePair { 1.0, 1.0 };
        e[f] = powers[0] - 1.0;
        a[f] = std::min (0.6, powers[1] * c.distortionAmount);
        b[f] = std::max (0.4 * a[f] * a[f], c.evenFloor);
        z[f] = e[f] > 0.0 ? y[f] / (e[f] + 1.0) : y[f];
    }
    for (int n = 0; n < 2; ++n)
        for (int f = 0; f < Frames; ++f)
            if (e[f] > 0.0)
            {
                const DoublePair v = z[f];
                const DoublePair fv = v + e[f] * v * (1.0 + a[f] * v + b[f] * v * v) - y[f];
                const DoublePair slope = 1.0 + e[f] * (1.0 + 2.0 * a[f] * v + 3.0 * b[f] * v * v);
                z[f] = v - fv / slope;
            }

    // Amplifier.
    const auto& table = revisionTables[revision];
    const double positiveLimit = table.positiveClipLimit;
    const double negativeLimit = table.negativeClipLimit;
    DoublePair w[Frames];
    for (int f = 0; f < Frames; ++f)
        w[f] = (dsp::tanhPair (z[f] * c.drive + c.bias) - c.tanhBias) * c.amplifierNormaliser;
    if (positiveLimit > 0.0)
        for (int f = 0; f < Frames; ++f)
        {
            // Most samples stay below the clip knee; only those above it
            // take the scalar path.
            const DoublePair limits = w[f] >= 0.0 ? dsp::pairOf (positiveLimit) : dsp::pairOf (negativeLimit);
            const auto above = (limits > 0.0) & (dsp::absPair (w[f]) > 0.92 * limits);
            if ((above[0] | above[1]) == 0)
                continue;
            for (int ch = 0; ch < 2; ++ch)
            {
                const double limit = w[f][ch] >= 0.0 ? positiveLimit : negativeLimit;
                const double knee = 0.92 * limit;
                const double magnitude = std::fabs (w[f][ch]);
                if (limit > 0.0 && magnitude > knee)
                {
                    const double clipped = knee + 0.08 * limit * std::tanh ((magnitude - knee) / (0.08 * limit));
                    w[f][ch] = w[f][ch] >= 0.0 ? clipped : -clipped;
                }
            }
        }

    // Output stage and transformer.
    DoublePair o[Frames];
    for (int f = 0; f < Frames; ++f)
    {
        const DoublePair h = w[f] - s.stageCoupling.process (w[f], couplingG);
        o[f] = outputDrive * gOut[f] * h + outputBias;
    }
    for (int f = 0; f < Frames; ++f)
        o[f] = (dsp::tanhPair (o[f]) - outputTanhBias) * outputNormaliser;
    for (int f = 0; f < Frames; ++f)
    {
        const DoublePair lows = s.outputLows.process (o[f], outputLowsG);
        const DoublePair q = o[f] - lows + lows / sqrtPair (1.0 + (outputSaturation * lows) * (outputSaturation * lows));
        const DoublePair out = (q - s.outputCoupling.process (q, couplingG)) * (double) headroomGain;
        result[f] = { out[0], out[Channels - 1] };
    }
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = gainReductionPeak;
}

} // namespace orvik::fet
