#include "Core/C1176/FetEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <tuple>

#include "Core/C1176/FetParameters.h"
#include "engine/CoreFrame.h"
#include "engine/SettingsGate.h"
#include "engine/dsp/LaneMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::fet
{
namespace
{

using dsp::DoubleQuad;
using dsp::DoublePair;
using dsp::sqrtPair;

constexpr double plusSixDb = 1.9952623; // the fixed gain of the input amplifier

// Output stage: a soft saturation driven at a small level with a small bias,
// normalised back to unity gain for small signals.
constexpr double outputDrive = 0.109;
constexpr double outputBias = 0.035;
const double outputTanhBias = std::tanh (outputBias);
const double outputNormaliser = 1.0 / ((1.0 - outputTanhBias * outputTanhBias) * outputDrive);

// How far the feedback solve weighs the detector against the held
// reduction when it looks for the static equilibrium the release stops at.
constexpr double staticTargetWeight = 10000.0;

constexpr double inputSaturation = 0.3;  // input transformer
constexpr double outputSaturation = 0.5; // output transformer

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

void jumpTo (LinearRamp& ramp, float target) noexcept
{
    ramp.reset (ramp.length, target);
}

// The settings' ranges, from the parameter list; built on the message side
// by the first engine's constructor.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildFetParameterDescriptors(),
                            { Gate::plain ("input", &Settings::input), Gate::plain ("output", &Settings::output),
                              Gate::plain ("attack", &Settings::attack), Gate::plain ("release", &Settings::release),
                              Gate::choice ("ratio", &Settings::ratio), Gate::choice ("model", &Settings::model),
                              Gate::plain ("sidechain-hpf", &Settings::sidechainHpf), Gate::percent ("mix", &Settings::mix),
                              Gate::plain ("headroom", &Settings::headroom) });
    return gate;
}

} // namespace

Engine::Engine()
{
    settingsGate();
}

bool Engine::prepare (int channelCount, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (channelCount, sampleRate))
        return false;

    numChannels = channelCount;
    hostRate = sampleRate;
    path.prepare (allowOversampling, sampleRate);
    const double internalRate = path.getInternalRate();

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
    if (! settingsGate().apply (prepared, s, settings, [this] (const Settings& next) { updateCoefficients (next); }))
        return false;

    if (immediate)
    {
        for (auto& state : states)
        {
            jumpToTarget (state.inputGain);
            jumpToTarget (state.outputGain);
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
    const double fs = path.getInternalRate();
    headroomGain = decibelsToGain (s.headroom);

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
        c.inputGain = decibelsToGain ((float) inputDb);
        c.outputGain = decibelsToGain ((float) outputDb);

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
        c.releaseKeep = 1.0 - c.release;
        c.releaseBiasStep = c.releaseBiasDb * c.release;

        c.distortionAmount = table.distortionAmount * (all ? 6.0 : 1.0);
        c.distortionExponent = table.distortionExponent;
        c.evenFloor = table.evenFloor;
        c.drive = table.amplifierDrive;
        c.bias = table.amplifierBias;
        c.tanhBias = std::tanh (c.bias);
        c.attackInverseSlopes[0] = 1.0 / (1.0 + c.attack);
        c.attackInverseSlopes[1] = 1.0 / (1.0 + c.attack * ratio);
        c.staticInverseSlopes[0] = 1.0 / (1.0 + staticTargetWeight);
        c.staticInverseSlopes[1] = 1.0 / (1.0 + staticTargetWeight * ratio);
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
    path.clearFilters();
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
    path.dry.clear();
    for (auto& state : states)
    {
        jumpToTarget (state.inputGain);
        jumpToTarget (state.outputGain);
    }
    jumpTo (mix, settings.mix);
    jumpTo (bypass, settings.bypass ? 1.0f : 0.0f);
    pendingRevision = -1;
    crossFadeCounter = 0;
    keyFrame.clear();
    inputPeak = outputPeak = gainReductionPeak = 0.0f;
}

void Engine::setExternalKey (const float* const* keys, int numKeys) noexcept
{
    keyChannels = numKeys > 0 ? keys : nullptr;
    numKeyChannels = keyChannels != nullptr ? std::min (numKeys, 2) : 0;
}

// The block loop down to the kernel is inlined into process, which is
// defined after it for that reason, so that the build of process for AVX2
// covers all of it. Only the sample-by-sample revision switch stays outside.
template <int Channels>
[[gnu::always_inline]] inline void Engine::processBlock (float* const* channels, int numSamples) noexcept
{
    keyActive = keyChannels != nullptr;
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk<Channels> (channels, start, std::min (chunkSamples, numSamples - start));
}

// Without a revision switch the chunk goes through the kernel stage by stage
// rather than sample by sample: a stage that carries no state from one frame
// to the next then overlaps across frames, and only the filters and the gain
// computer run as chains. Every frame still sees the numbers it would see
// alone. What a non-finite output clears is recomputed from the sample after
// it; what it keeps (dry lines, ramps) is taken once per chunk and read
// again. A switch, rare and short, goes sample by sample.
template <int Channels>
[[gnu::always_inline]] inline void Engine::processChunk (float* const* channels, int start, int numSamples) noexcept
{
    float in[2][chunkSamples], dry[2][chunkSamples];
    for (int n = 0; n < numSamples; ++n)
        for (int ch = 0; ch < 2; ++ch)
        {
            if (ch >= Channels)
            {
                in[ch][n] = in[0][n];
                continue;
            }
            in[ch][n] = sanitiseInput (channels[ch][start + n]);
            inputPeak = std::max (inputPeak, std::fabs (in[ch][n]));
            dry[ch][n] = path.dry.step (ch, in[ch][n]);
        }

    // The mix and bypass ramps tick once per host sample, as it is written.
    // Fully wet and not bypassed, with neither ramp moving, the mix gives
    // the wet sample itself and the ramps stand still.
    const bool wetOnly = ! mix.isRamping() && ! bypass.isRamping() && mix.target == 1.0f && bypass.target == 0.0f;
    const auto emit = [&] (int n, const Frame& wet) __attribute__ ((always_inline)) {
        const double mixNow = wetOnly ? 1.0 : mix.next();
        const double bypassNow = wetOnly ? 0.0 : bypass.next();
        const double wetSamples[2] = { wet.left, wet.right };
        bool cleared = false;
        for (int ch = 0; ch < Channels; ++ch)
        {
            float out = dry[ch][n];
            if (wetOnly)
                out = (float) wetSamples[ch];
            else if (bypassNow < 1.0)
            {
                const double u = dry[ch][n] + (wetSamples[ch] - dry[ch][n]) * mixNow;
                out = (float) (u + (dry[ch][n] - u) * bypassNow);
            }
            if (! std::isfinite (out))
            {
                clearSignalState();
                cleared = true;
                out = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (out));
            channels[ch][start + n] = out;
        }
        return cleared;
    };

    if (pendingRevision >= 0 || settings.model != currentRevision)
    {
        for (int n = 0; n < numSamples; ++n)
        {
            if (keyActive)
                keyFrame.load (path, keyChannels, numKeyChannels, start + n);
            emit (n, processOversampled<Channels> (in[0][n], in[1][n]));
        }
        return;
    }

    const bool oversampled = path.isOversampled();
    const int framesPerSample = path.framesPerSample();
    const int numFrames = numSamples * framesPerSample;
    auto& state = states[currentRevision];
    double gIn[chunkFrames], gOut[chunkFrames];
    for (auto [ramp, gains] : { std::pair { &state.inputGain, gIn }, std::pair { &state.outputGain, gOut } })
    {
        if (ramp->isRamping())
            for (int f = 0; f < numFrames; ++f)
                gains[f] = ramp->next();
        else
            std::fill (gains, gains + numFrames, (double) ramp->target);
    }
    jumpIdleRamps();

    int from = 0;
    while (from < numSamples)
    {
        const int firstFrame = from * framesPerSample;
        float left[chunkFrames], right[chunkFrames], keys[chunkFrames][2];
        path.up (0, in[0] + from, left + firstFrame, numSamples - from);
        if constexpr (Channels == 2)
            path.up (1, in[1] + from, right + firstFrame, numSamples - from);
        else
            std::copy (left + firstFrame, left + numFrames, right + firstFrame);
        if (keyActive)
            for (int n = from; n < numSamples; ++n)
            {
                keyFrame.load (path, keyChannels, numKeyChannels, start + n);
                for (int f = n * framesPerSample; f < (n + 1) * framesPerSample; ++f)
                {
                    keys[f][0] = keyFrame[0];
                    keys[f][1] = keyFrame[1];
                    keyFrame.advance (path);
                }
            }

        Frame out[chunkFrames];
        double gains[chunkFrames];
        processSample<Channels> (currentRevision, numFrames - firstFrame, left + firstFrame, right + firstFrame,
                                 keys + firstFrame, gIn + firstFrame, gOut + firstFrame, out + firstFrame,
                                 gains + firstFrame);

        // Down to the host rate for the rest of the chunk at once; after a
        // non-finite output what follows is computed again from the cleared
        // rings.
        float wetDown[2][chunkSamples];
        if (oversampled)
        {
            float frames[2][chunkFrames];
            for (int f = firstFrame; f < numFrames; ++f)
            {
                frames[0][f] = (float) out[f].left;
                frames[1][f] = (float) out[f].right;
            }
            path.signalDown.downBlock (0, frames[0] + firstFrame, wetDown[0] + from, numSamples - from);
            if constexpr (Channels == 2)
                path.signalDown.downBlock (1, frames[1] + firstFrame, wetDown[1] + from, numSamples - from);
        }

        int restartAt = numSamples;
        for (int n = from; n < numSamples; ++n)
        {
            Frame wet = out[n];
            if (oversampled)
                wet = { wetDown[0][n], wetDown[Channels - 1][n] };
            if (emit (n, wet))
            {
                restartAt = n + 1;
                break;
            }
        }
        // The meter takes the frames that stand; those after a non-finite
        // output are computed again.
        float peak = gainReductionPeak;
        for (int f = firstFrame; f < restartAt * framesPerSample; ++f)
            peak = std::max (peak, (float) gains[f]);
        gainReductionPeak = peak;
        from = restartAt;
    }
}

template <int Channels>
Engine::Frame Engine::processOversampled (float left, float right) noexcept
{
    if (! path.isOversampled())
        return processFrame<Channels> (left, right);

    const auto [branchLeft, centreLeft] = path.signalUp.upStep (0, left);
    float branchRight = branchLeft, centreRight = centreLeft;
    if constexpr (Channels == 2)
        std::tie (branchRight, centreRight) = path.signalUp.upStep (1, right);

    const Frame first = processFrame<Channels> (branchLeft, branchRight);
    const Frame second = processFrame<Channels> (centreLeft, centreRight);

    const double outLeft = path.signalDown.downStep (0, (float) first.left, (float) second.left);
    if constexpr (Channels == 2)
        return { outLeft, path.signalDown.downStep (1, (float) first.right, (float) second.right) };
    else
        return { outLeft, outLeft };
}

void Engine::jumpIdleRamps() noexcept
{
    auto& idle = states[1 - currentRevision];
    if (idle.inputGain.isRamping())
        jumpToTarget (idle.inputGain);
    if (idle.outputGain.isRamping())
        jumpToTarget (idle.outputGain);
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
        jumpToTarget (incoming.inputGain);
        jumpToTarget (incoming.outputGain);
        inputStages[pendingRevision] = inputStages[currentRevision];
        crossFadeCounter = 0;
    }

    const float key[1][2] = { { keyFrame[0], keyFrame[1] } };
    if (keyActive)
        keyFrame.advance (path);

    const auto run = [&] (int revision, Frame& result) {
        auto& state = states[revision];
        const double gIn[1] = { state.inputGain.next() };
        const double gOut[1] = { state.outputGain.next() };
        double gain[1];
        processSample<Channels> (revision, 1, &left, &right, key, gIn, gOut, &result, gain);
        return gain[0];
    };

    Frame a;
    gainReductionPeak = std::max (gainReductionPeak, (float) run (currentRevision, a));

    if (pendingRevision >= 0)
    {
        Frame b;
        run (pendingRevision, b);
        ++crossFadeCounter;
        const double t = (double) crossFadeCounter / crossFadeLength;
        const Frame out { a.left + t * (b.left - a.left), a.right + t * (b.right - a.right) };
        if (crossFadeCounter >= crossFadeLength)
        {
            currentRevision = pendingRevision;
            pendingRevision = -1;
        }
        return out;
    }

    jumpIdleRamps();
    return a;
}

[[gnu::always_inline]] inline double Engine::solveGain (double prev, double c, double level, double ratio, double knee,
                                                       double overAtPrev, const double (&inverseSlopes)[2]) noexcept
{
    // Backward-Euler step of the feedback loop: the detector sees the level
    // after the reduction it is about to apply. Above and below the knee the
    // equation is linear and the first step lands on the root. There the
    // slope is 1 + c or 1 + c ratio, whose reciprocals are kept; only inside
    // the knee does a step divide.
    const KneeCurve curve (knee);
    const auto inverseSlope = [&] (double e, KneeCurve::Piece piece) {
        if (piece == KneeCurve::Piece::inside)
            return 1.0 / (1.0 + c * (1.0 + (ratio - 1.0) * curve.slope (e, piece)));
        return inverseSlopes[piece == KneeCurve::Piece::above ? 1 : 0];
    };
    double g = prev;
    double e = level - g;
    auto piece = curve.piece (e);
    double step = inverseSlope (e, piece);
    double overNow = overAtPrev;
    for (int n = 0; n < 4; ++n)
    {
        const double f = g - prev - c * ((ratio - 1.0) * overNow - g);
        const double delta = f * step;
        g -= delta;
        if (n == 3 || std::fabs (delta) < 1e-12)
            break;
        e = level - g;
        const auto nextPiece = curve.piece (e);
        // A step that stays in one straight piece of the curve has landed.
        if (nextPiece == piece && piece != KneeCurve::Piece::inside)
            break;
        piece = nextPiece;
        step = inverseSlope (e, piece);
        overNow = curve.value (e, piece);
    }
    return g;
}

[[gnu::always_inline]] inline double Engine::gainStep (int revision, double level) noexcept
{
    const auto& c = coefficients[revision];
    auto& s = states[revision];

    const double prev = s.gainReduction;
    const double ratio = c.ratioMinusOne + 1.0;
    // The release curve: what is left of the reduction above the memory
    // heads past zero by the bias, the memory fades on its own.
    const auto release = [&] {
        double m = s.releaseMemory;
        const double d = std::max (0.0, prev - m);
        m -= c.memoryRelease * m;
        s.releaseMemory = m;
        return std::max (0.0, d * c.releaseKeep - c.releaseBiasStep) + m;
    };
    double g;
    if (keyActive)
    {
        // A key cannot hear the reduction, so it drives the FET forward.
        const double target = over (level, c.kneeOverRatio * ratio) * c.ratioMinusOne / ratio;
        if (target > prev)
            g = prev + (target - prev) * std::min (1.0, ratio * c.attack);
        else
            g = std::max (release(), target);
        g = std::clamp (g, 0.0, 60.0);
    }
    else
    {
        const double knee = c.kneeOverRatio;
        const double overAtPrev = over (level - prev, knee);
        if (overAtPrev * c.ratioMinusOne > prev)
            g = std::clamp (solveGain (prev, c.attack, level, ratio, knee, overAtPrev, c.attackInverseSlopes), 0.0, 60.0);
        else
        {
            // The curve stays within [0, prev]: what is left above the
            // memory only shrinks and the memory (never above prev) only
            // fades. The clamp holds.
            g = release();
            // The release stops at the static target, the root of
            // F (x) = x (1 + C) - prev - C (R - 1) over (level - x) with
            // C = staticTargetWeight. F rises with x and is concave (over is
            // convex), so every tangent lies above it and each Newton step
            // from any start ends at or below the root. Where F (g) >= 0 the
            // root, and so whatever the solve would return, is at most g, and
            // the release curve stands: the solve runs only where the target
            // may be above it.
            const double f = g * (1.0 + staticTargetWeight) - prev - staticTargetWeight * c.ratioMinusOne * over (level - g, knee);
            if (f < 0.0)
            {
                const double target = solveGain (prev, staticTargetWeight, level, ratio, knee, overAtPrev, c.staticInverseSlopes);
                g = std::clamp (std::max (g, target), 0.0, 60.0);
            }
        }
    }

    double memory = s.releaseMemory;
    if (c.memoryShare * g > memory)
        memory += (c.memoryShare * g - memory) * c.memoryCharge;
    s.releaseMemory = std::min (g, memory);
    s.gainReduction = g;
    return g;
}

namespace
{

// The kernel's single-precision lanes: frame f's channels at 2 f and
// 2 f + 1.
[[gnu::always_inline]] inline void storeFrame (float* lanes, int f, DoublePair x) noexcept
{
    lanes[2 * f] = (float) x[0];
    lanes[2 * f + 1] = (float) x[1];
}

[[gnu::always_inline]] inline DoublePair frameAt (const float* lanes, int f) noexcept
{
    return DoublePair { lanes[2 * f], lanes[2 * f + 1] };
}

// The frames from numFrames up to a multiple of four repeat the last one, so
// that the octet stages read whole octets of defined values.
[[gnu::always_inline]] inline void padToOctets (float* lanes, int numFrames) noexcept
{
    const int paddedFrames = 4 * ((numFrames + 3) / 4);
    for (int f = numFrames; f < paddedFrames; ++f)
    {
        lanes[2 * f] = lanes[2 * numFrames - 2];
        lanes[2 * f + 1] = lanes[2 * numFrames - 1];
    }
}

// x plus the saturated part of its low-passed value lp:
// x - lp + lp / sqrt(1 + (a lp)^2), a the saturation, octet by octet.
[[gnu::always_inline]] inline void saturateLows (const float* x, const float* lows, float saturation, float gain,
                                                 float* out, int numOctets) noexcept
{
    for (int p = 0; p < numOctets; ++p)
    {
        dsp::FloatOctet xo, lp, root;
        dsp::loadOctet (x + 8 * p, xo);
        dsp::loadOctet (lows + 8 * p, lp);
        dsp::sqrtOctet (1.0f + (saturation * lp) * (saturation * lp), root);
        dsp::storeOctet ((xo - lp + lp / root) * gain, out + 8 * p);
    }
}

} // namespace

// Each stage runs over all frames before the next starts. The state a stage
// carries from frame to frame (filters, gain computer) is updated in frame
// order and in double precision, so the numbers are those of one frame after
// the other. The stages that carry nothing are audio path in single
// precision and take four frames of both channels at a time in an octet; the
// frames beyond the last up to a multiple of four repeat it, and their lanes
// are thrown away. A mono engine carries its left channel in both lanes of a
// frame, so each lane's result is the one a single channel would give.
template <int Channels>
[[gnu::always_inline]] inline void Engine::processSample (int revision, int numFrames, const float* left, const float* right,
                                                          const float (*keys)[2], const double* gIn, const double* gOut,
                                                          Frame* result, double* gains) noexcept
{
    alignas (32) float amplified[kernelLanes], fet[kernelLanes];
    inputStage (revision, numFrames, left, right, gIn, amplified);

    double levels[chunkFrames + 3];
    detectLevels<Channels> (revision, numFrames, amplified, keys, gIn, levels);
    for (int f = 0; f < numFrames; ++f)
        gains[f] = gainStep (revision, levels[f]);

    fetStage (revision, numFrames, gains, amplified, fet);
    clipStage (revision, numFrames, fet);
    outputStage<Channels> (revision, numFrames, fet, gOut, result);
}

// Input transformer (its lows below 20 Hz saturate) and the fixed input
// amplifier, into the lanes of out.
[[gnu::always_inline]] inline void Engine::inputStage (int revision, int numFrames, const float* left, const float* right,
                                                       const double* gIn, float* out) noexcept
{
    alignas (32) float u[kernelLanes], lows[kernelLanes];
    inputStages[revision].lowPass.processFrames (
        numFrames, inputStageG,
        [&] (int f) __attribute__ ((always_inline)) {
            const DoublePair x = DoublePair { left[f], right[f] } * gIn[f];
            storeFrame (u, f, x);
            return x;
        },
        [&] (int f, DoublePair lp) __attribute__ ((always_inline)) { storeFrame (lows, f, lp); });
    padToOctets (u, numFrames);
    padToOctets (lows, numFrames);
    saturateLows (u, lows, (float) inputSaturation, (float) plusSixDb, out, (numFrames + 3) / 4);
}

// The detector's level of each frame in dB over the threshold: the larger
// channel of the amplified signal (or of the key at the input gain), through
// the side-chain high-pass when it is in; -240 with the attack off. levels
// has room for three frames past the end.
template <int Channels>
[[gnu::always_inline]] inline void Engine::detectLevels (int revision, int numFrames, const float* amplified,
                                                         const float (*keys)[2], const double* gIn, double* levels) noexcept
{
    auto& s = states[revision];
    double det[chunkFrames + 3] {};
    const auto detectFrame = [&] (int f) __attribute__ ((always_inline)) {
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
            detect (0, keys[f][0] * gIn[f] * plusSixDb);
            detect (1, keys[f][1] * gIn[f] * plusSixDb);
        }
        else
            for (int ch = 0; ch < Channels; ++ch)
                detect (ch, amplified[2 * f + ch]);
    };
    if (keyActive || sidechainFilterActive)
        for (int f = 0; f < numFrames; ++f)
            detectFrame (f);
    else
        for (int f = 0; f < numFrames; ++f)
        {
            det[f] = std::max (0.0, (double) std::fabs (amplified[2 * f]));
            if constexpr (Channels == 2)
                det[f] = std::max (det[f], (double) std::fabs (amplified[2 * f + 1]));
        }

    // The levels four frames at a time.
    constexpr double twentyOverLn10 = 8.6858896380650366;
    const double thresholdDb = coefficients[revision].thresholdDb;
    for (int f = numFrames; f < numFrames + 3; ++f)
        det[f] = det[numFrames - 1];
    for (int f = 0; f < numFrames; f += 4)
    {
        DoubleQuad level = dsp::DoubleQuad {} - 240.0;
        if (attackOn)
        {
            DoubleQuad d { det[f], det[f + 1], det[f + 2], det[f + 3] };
            d = d < 1e-12 ? dsp::DoubleQuad {} + 1e-12 : d;
            dsp::logQuad (d, level);
            level = twentyOverLn10 * level - thresholdDb;
        }
        for (int i = 0; i < 4; ++i)
            levels[f + i] = level[i];
    }
}

// The FET as the lower leg of a divider: its resistance, and so the
// reduction, bends with the signal, which is where the distortion comes
// from; then the amplifier after it. Per frame the two exponents sit side by
// side: 10^(g/20) - 1 and the power of 10^(g/20) that sets the distortion;
// no reduction leaves the element out of the path.
[[gnu::always_inline]] inline void Engine::fetStage (int revision, int numFrames, const double* gains, const float* in,
                                                     float* out) noexcept
{
    using dsp::FloatOctet;
    const auto& c = coefficients[revision];
    const int numOctets = (numFrames + 3) / 4;
    alignas (32) float exponents[kernelLanes];
    const float distortionExponent = (float) c.distortionExponent;
    for (int f = 0; f < 4 * numOctets; ++f)
    {
        const float x = (float) gains[std::min (f, numFrames - 1)] * decibelsToLogGain;
        exponents[2 * f] = x;
        exponents[2 * f + 1] = x * distortionExponent;
    }
    const float amount = (float) c.distortionAmount, evenFloor = (float) c.evenFloor;
    const float drive = (float) c.drive, bias = (float) c.bias, normaliser = (float) c.amplifierNormaliser;
    // tanh (bias) by the same evaluation, so that silence stays silent.
    FloatOctet tanhBias;
    dsp::tanhOctet (FloatOctet {} + bias, tanhBias);
    for (int p = 0; p < numOctets; ++p)
    {
        FloatOctet x, powers;
        dsp::loadOctet (exponents + 8 * p, x);
        dsp::expm1Octet (x, powers);
        const FloatOctet e = __builtin_shufflevector (powers, powers, 0, 0, 2, 2, 4, 4, 6, 6);
        const FloatOctet power = __builtin_shufflevector (powers, powers, 1, 1, 3, 3, 5, 5, 7, 7) + 1.0f;
        FloatOctet a = power * amount;
        a = a > 0.6f ? FloatOctet {} + 0.6f : a;
        FloatOctet b = 0.4f * a * a;
        b = b < evenFloor ? FloatOctet {} + evenFloor : b;
        const auto inPath = e > 0.0f;

        // The divider's output z solves z + e z (1 + a z + b z^2) = y, by
        // two Newton steps from y / (1 + e).
        FloatOctet yo;
        dsp::loadOctet (in + 8 * p, yo);
        FloatOctet z = inPath ? yo / (e + 1.0f) : yo;
        for (int n = 0; n < 2; ++n)
        {
            const FloatOctet v = z;
            const FloatOctet fv = v + e * v * (1.0f + a * v + b * v * v) - yo;
            const FloatOctet slope = 1.0f + e * (1.0f + 2.0f * a * v + 3.0f * b * v * v);
            z = inPath ? v - fv / slope : v;
        }

        // Amplifier.
        FloatOctet amplified;
        dsp::tanhOctet (z * drive + bias, amplified);
        dsp::storeOctet ((amplified - tanhBias) * normaliser, out + 8 * p);
    }
}

// The revision's soft clip of the amplifier's output, in place.
[[gnu::always_inline]] inline void Engine::clipStage (int revision, int numFrames, float* w) noexcept
{
    using dsp::FloatOctet;
    const auto& table = revisionTables[revision];
    const float positiveLimit = table.positiveClipLimit;
    const float negativeLimit = table.negativeClipLimit;
    if (positiveLimit <= 0.0f)
        return;
    const int numOctets = (numFrames + 3) / 4;
    for (int p = 0; p < numOctets; ++p)
    {
        // Most samples stay below the clip knee; only those above it take
        // the scalar path.
        FloatOctet wo;
        dsp::loadOctet (w + 8 * p, wo);
        const FloatOctet limits = wo >= 0.0f ? FloatOctet {} + positiveLimit : FloatOctet {} + negativeLimit;
        const FloatOctet magnitudes = wo >= 0.0f ? wo : -wo;
        const auto above = (limits > 0.0f) & (magnitudes > 0.92f * limits);
        std::uint64_t words[4];
        __builtin_memcpy (words, &above, sizeof words);
        if ((words[0] | words[1] | words[2] | words[3]) == 0)
            continue;
        for (int i = 8 * p; i < 8 * p + 8; ++i)
        {
            const float limit = w[i] >= 0.0f ? positiveLimit : negativeLimit;
            const float knee = 0.92f * limit;
            const float magnitude = std::fabs (w[i]);
            if (limit > 0.0f && magnitude > knee)
            {
                const float clipped = knee + 0.08f * limit * std::tanh ((magnitude - knee) / (0.08f * limit));
                w[i] = w[i] >= 0.0f ? clipped : -clipped;
            }
        }
    }
}

// The output stage (AC-coupled, a soft saturation at a small drive and bias)
// and the output transformer (its lows below 20 Hz saturate, AC coupling
// after it), at the output gain and the headroom's return.
template <int Channels>
[[gnu::always_inline]] inline void Engine::outputStage (int revision, int numFrames, const float* w, const double* gOut,
                                                        Frame* result) noexcept
{
    using dsp::FloatOctet;
    auto& s = states[revision];
    const int numOctets = (numFrames + 3) / 4;
    alignas (32) float o[kernelLanes], lows[kernelLanes], q[kernelLanes];
    s.stageCoupling.processFrames (
        numFrames, couplingG, [&] (int f) __attribute__ ((always_inline)) { return frameAt (w, f); },
        [&] (int f, DoublePair lp) __attribute__ ((always_inline)) {
            storeFrame (o, f, outputDrive * gOut[f] * (frameAt (w, f) - lp) + outputBias);
        });
    padToOctets (o, numFrames);
    FloatOctet stageBias;
    dsp::tanhOctet (FloatOctet {} + (float) outputBias, stageBias);
    for (int p = 0; p < numOctets; ++p)
    {
        FloatOctet oo, stage;
        dsp::loadOctet (o + 8 * p, oo);
        dsp::tanhOctet (oo, stage);
        dsp::storeOctet ((stage - stageBias) * (float) outputNormaliser, o + 8 * p);
    }
    s.outputLows.processFrames (
        numFrames, outputLowsG, [&] (int f) __attribute__ ((always_inline)) { return frameAt (o, f); },
        [&] (int f, DoublePair lp) __attribute__ ((always_inline)) { storeFrame (lows, f, lp); });
    padToOctets (lows, numFrames);
    saturateLows (o, lows, (float) outputSaturation, 1.0f, q, numOctets);
    s.outputCoupling.processFrames (
        numFrames, couplingG, [&] (int f) __attribute__ ((always_inline)) { return frameAt (q, f); },
        [&] (int f, DoublePair lp) __attribute__ ((always_inline)) {
            const DoublePair out = (frameAt (q, f) - lp) * (double) headroomGain;
            result[f] = { out[0], out[Channels - 1] };
        });
}

// On x86-64 Linux built twice, for AVX2 and for the baseline, picked once at
// load time. Both builds run the same additions, multiplications, divisions
// and square roots in the same order (no fused multiply-add), so they give
// the same bits.
ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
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

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = gainReductionPeak;
}

} // namespace orvik::fet
