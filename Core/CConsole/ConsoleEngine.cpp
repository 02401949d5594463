#include "Core/CConsole/ConsoleEngine.h"

#include <algorithm>
#include <cmath>

#include "Core/CChannel/ChannelParameters.h"
#include "Core/CConsole/ConsoleTables.h"
#include "engine/SettingsGate.h"
#include "engine/dsp/BiquadDesign.h"
#include "engine/util/TargetClones.h"

namespace orvik::console
{
namespace
{

using dsp::DoublePair;
using dsp::DoubleQuad;

constexpr std::uint32_t noiseSeeds[2] = { 0x2545F491u, 0x9E3779B9u };

// The ranges of the settings, from the channel's parameter list: it has a
// parameter for every field the engine checks, and the mix bus's list gives
// the fields it shares (under "trim" and "group-trim") the same ranges.
// Built on the message side by the first engine's constructor.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (cchannel::buildChannelParameterDescriptors(),
                            { Gate::choice ("console", &Settings::console), Gate::choice ("channel", &Settings::channel),
                              Gate::plain ("drive", &Settings::driveDb), Gate::plain ("output", &Settings::trimDb),
                              Gate::choice ("group", &Settings::group), Gate::plain ("group-drive", &Settings::groupDriveDb),
                              Gate::plain ("group-output", &Settings::groupTrimDb) });
    return gate;
}

double decibelsToFactor (double dB) noexcept
{
    return std::pow (10.0, dB / 20.0);
}

// Mean of |H (j f)|^2 of the noise tilt's analog shelf over 64 points up to
// the host Nyquist frequency: its output power for white noise, as the
// floor's level is meant.
double shelfPowerMean (double a, double baseRate) noexcept
{
    const double a15 = std::pow (a, 1.5), sqrtA = std::sqrt (a);
    double sum = 0.0;
    for (int i = 1; i <= 64; ++i)
    {
        const double f = i * baseRate / 128.0, f2 = f * f;
        const double numRe = 1.0e6 * a - a * a * f2, numIm = 2000.0 * a15 * f;
        const double denRe = 1.0e6 * a - f2, denIm = 2000.0 * sqrtA * f;
        const double denominator = std::max (denRe * denRe + denIm * denIm, 1e-300);
        sum += std::max ((numRe * numRe + numIm * numIm) / denominator, 1e-300);
    }
    return sum / 64.0;
}

// The frames' pairs, and the quads of two frames.
[[gnu::always_inline]] inline DoublePair pairAt (const double* lanes, int f) noexcept
{
    DoublePair p;
    __builtin_memcpy (&p, lanes + 2 * f, sizeof p);
    return p;
}

[[gnu::always_inline]] inline void storePair (DoublePair p, double* lanes, int f) noexcept
{
    __builtin_memcpy (lanes + 2 * f, &p, sizeof p);
}

[[gnu::always_inline]] inline void quadOf (DoublePair p, DoubleQuad& q) noexcept
{
    q = DoubleQuad { p[0], p[1], p[0], p[1] };
}

// One section over the frames in place: the samples its ramp still has
// advance it, the rest run on the settled coefficients, as processSample
// would compute them.
[[gnu::always_inline]] inline void runSection (RampedBiquadLanes& section, double* lanes, int numFrames) noexcept
{
    int f = 0;
    for (const int ramped = std::min (section.remaining, numFrames); f < ramped; ++f)
        storePair (section.processSample (pairAt (lanes, f)), lanes, f);

    const DoublePair b0 = section.b0, b1 = section.b1, b2 = section.b2, a1 = section.a1, a2 = section.a2;
    DoublePair s1 = section.s1, s2 = section.s2;
    for (; f < numFrames; ++f)
    {
        const DoublePair x = pairAt (lanes, f);
        const DoublePair y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        storePair (y, lanes, f);
    }
    section.s1 = s1;
    section.s2 = s2;
}

// The shaper's constants laid out for quads (both sides, twice).
struct ShaperQuads
{
    DoubleQuad k[5], kneePositive, kneeNegative, spanPositive, spanNegative;
};

// The static shaper and the soft clipper on two frames of both sides.
[[gnu::always_inline]] inline void shapeQuad (const ShaperQuads& q, const DoubleQuad& x, DoubleQuad& result) noexcept
{
    DoubleQuad f = x < -1.2 ? DoubleQuad {} - 1.2 : x;
    f = 1.2 < f ? DoubleQuad {} + 1.2 : f;
    DoubleQuad a;
    {
        dsp::BitsQuad bits;
        __builtin_memcpy (&bits, &f, sizeof bits);
        bits &= INT64_MAX;
        __builtin_memcpy (&a, &bits, sizeof a);
    }
    const DoubleQuad t = f * f;
    DoubleQuad root;
    dsp::sqrtQuad (DoubleQuad (t + 1e-6), root);
    DoubleQuad y = f + q.k[0] * t + q.k[1] * t * a + q.k[2] * f * a + q.k[3] * t * f + q.k[4] * (root - 0.001);

    // Above the knee r = 0.85 c the magnitude bends toward the ceiling c:
    // r + (c - r) u / sqrt (u^2 + 1), u the excess over the span c - r.
    const auto positive = y >= 0.0;
    const DoubleQuad knee = positive ? q.kneePositive : q.kneeNegative;
    const DoubleQuad span = positive ? q.spanPositive : q.spanNegative;
    DoubleQuad magnitude;
    {
        dsp::BitsQuad bits;
        __builtin_memcpy (&bits, &y, sizeof bits);
        bits &= INT64_MAX;
        __builtin_memcpy (&magnitude, &bits, sizeof magnitude);
    }
    const DoubleQuad u = (magnitude - knee) / span;
    DoubleQuad bend;
    dsp::sqrtQuad (DoubleQuad (u * u + 1.0), bend);
    const DoubleQuad bent = knee + span * u / bend;
    result = magnitude > knee ? (positive ? bent : -bent) : y;
}

} // namespace

Engine::Engine (int engineKind) : kind (engineKind)
{
    settingsGate();
    for (auto* ramp : { &outputGain, &noiseLevel, &bypassMix })
        ramp->reset (1, 0.0f);
    seedNoise();
}

bool Engine::prepare (int channels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    baseRate = sampleRate;
    numChannels = channels;
    path.prepare (allowOversampling, sampleRate);
    filterRampLength = (int) (0.01 * path.getInternalRate());
    const int gainRamp = std::max (1, (int) std::lround (0.03 * baseRate));
    outputGain.reset (gainRamp, outputGain.target);
    noiseLevel.reset (gainRamp, noiseLevel.target);
    bypassMix.reset (std::max (1, (int) std::lround (0.01 * baseRate)), bypassMix.target);

    // The built-in settings are in force until the adapter applies its own,
    // so a list refused there leaves the engine playing those.
    prepared = true;
    settings = Settings {};
    clearFilterStates();
    path.clear();
    seedNoise();
    updateNoiseFloor();
    inputPeak = outputPeak = 0.0f;
    return true;
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    const int rampLength = filterRampLength;
    if (! settingsGate().apply (prepared, next, settings, [&] (const Settings& s) {
            if (! immediate)
                designStage (s, rampLength);
        }))
        return false;
    if (immediate)
        updateNoiseFloor();
    return true;
}

void Engine::designStage (const Settings& s, int rampLength) noexcept
{
    const int column = modelColumn (kind, s.console);
    const auto R = [column] (int i) { return modelTable[i][column]; };
    const auto controls = effectiveControls (s);
    const double m = controls.driveDb;

    // The shaper between its fits at 0, 6 and 12 dB of drive.
    double c[8];
    const double t = m / 6.0;
    for (int i = 0; i < 8; ++i)
        c[i] = t < 1.0 ? R (i) + (R (8 + i) - R (i)) * t : R (8 + i) + (R (16 + i) - R (8 + i)) * (t - 1.0);
    if (kind == channelKind && s.mic)
    {
        // The preamp's fit replaces the drive-6 one: its offsets move the
        // interpolated curve, its ceiling scales it, its asymmetry holds.
        const double* M = micTable[s.console];
        for (int i = 0; i < 6; ++i)
            c[i] += M[i] - R (8 + i);
        c[6] = c[6] * M[6] / R (14);
        c[7] = M[7];
    }
    fourthOrder = R (model::highPassOrder) > 3.0;

    // The noise tilt: a high shelf at 1 kHz whose gain follows the drive,
    // normalised to unit mean power over the host band.
    const double tiltDb = R (model::noiseTiltAtDrive0Db)
                          + (R (model::noiseTiltAtDrive12Db) - R (model::noiseTiltAtDrive0Db)) * m / 12.0 - 18.06;
    const double a = tiltDb >= -30.0 ? std::pow (10.0, std::min (tiltDb, 30.0) / 40.0) : 0.1778279410038923;
    const AnalogSection shelf { a * a, 2000.0 * std::pow (a, 1.5), 1.0e6 * a, 2000.0 * std::sqrt (a), 1.0e6 * a };
    const double noiseNormalisation = 1.0 / std::sqrt (shelfPowerMean (a, baseRate));

    const double kernelRate = path.getInternalRate();
    double levelDb[2];
    for (int side = 0; side < 2; ++side)
    {
        const int position = kind == mixBusKind ? 0 : (side == 0 ? s.channel : (s.channel + (s.pairingVaried ? 1 : 0)) % numPositions);
        const auto& component = componentTable[position];
        for (int i = 0; i < 5; ++i)
            shaper[i][side] = component.nonlinearityScale * c[i + 1];
        const double ceilingPositive = c[6] * (1.0 + c[7]), ceilingNegative = c[6] * (1.0 - c[7]);
        kneePositive[side] = 0.85 * ceilingPositive;
        kneeNegative[side] = 0.85 * ceilingNegative;
        spanPositive[side] = ceilingPositive - kneePositive[side];
        spanNegative[side] = ceilingNegative - kneeNegative[side];

        const double fh = component.highPassScale * R (model::highPassHz);
        const double fl = component.lowPassScale * R (model::lowPassHz);
        const auto design = [&] (RampedBiquadLanes& pair, const AnalogSection& section, int length, double rate, double prewarpHz) {
            RampedBiquad lane = pair.lane (side);
            designBilinearBiquad (lane, section, length, rate, prewarpHz);
            pair.setLane (side, lane);
        };
        design (highPass1, { 1.0, 0.0, 0.0, fh / R (model::highPassQ1), fh * fh }, rampLength, kernelRate, 0.0);
        design (highPass2, { 1.0, 0.0, 0.0, fh / R (model::highPassQ2), fh * fh }, rampLength, kernelRate, 0.0);
        design (lowPass, { 0.0, 0.0, fl * fl, fl / R (model::lowPassQ), fl * fl }, rampLength, kernelRate, std::min (20000.0, fl));
        design (noiseTilt, shelf, 0, baseRate, 1000.0 * std::sqrt (a));

        levelDb[side] = c[0] + component.levelOffsetDb;
    }

    // The sides' mean level goes into the output gain, their difference
    // into the side gains, so each side nets its own level.
    const double mean = (levelDb[0] + levelDb[1]) / 2.0;
    sideGain = DoublePair { decibelsToFactor (levelDb[0] - mean), decibelsToFactor (levelDb[1] - mean) };
    outputGain.setTarget (decibelsToGain ((float) (controls.trimDb + mean)));

    // The noise joins before the output gain and leaves its level term
    // out: the floor does not move with the model's level.
    const double floorDb = R (model::noiseFloorAtDrive0Db)
                           + (R (model::noiseFloorAtDrive12Db) - R (model::noiseFloorAtDrive0Db)) * m / 12.0;
    noiseLevel.setTarget (controls.noise ? (float) (decibelsToFactor (floorDb + 4.77) * noiseNormalisation / std::exp (0.115129255 * mean))
                                         : 0.0f);
    bypassMix.setTarget (s.bypass ? 1.0f : 0.0f);
}

void Engine::updateNoiseFloor() noexcept
{
    designStage (settings, 0);
    for (auto* ramp : { &outputGain, &noiseLevel, &bypassMix })
        jumpToTarget (*ramp);
}

void Engine::clearFilterStates() noexcept
{
    for (auto* section : { &highPass1, &highPass2, &lowPass, &noiseTilt })
        section->clearStates();
}

void Engine::seedNoise() noexcept
{
    noiseState[0] = noiseSeeds[0];
    noiseState[1] = noiseSeeds[1];
}

void Engine::resetAfterNonFinite() noexcept
{
    clearFilterStates();
    path.clear();
    seedNoise();
    updateNoiseFloor();
    inputPeak = 0.0f;
}

bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    inputPeak = outputPeak = 0.0f;
    for (int done = 0; done < numSamples;)
        done += processChunk (channels, done, std::min (chunkSamples, numSamples - done));
    return true;
}

int Engine::processChunk (float* const* channels, int start, int n) noexcept
{
    for (int ch = 0; ch < numChannels; ++ch)
    {
        sanitiseBlock (channels[ch] + start, input[ch], n, inputPeak);
        path.dry.block (ch, input[ch], dry[ch], n);
        path.up (ch, input[ch], upFrames[ch], n);
    }
    runKernel (n * path.framesPerSample());
    for (int ch = 0; ch < numChannels; ++ch)
        path.down (ch, wetFrames[ch], wet[ch], n);

    const int failed = mixOutput (channels, start, n);
    if (failed == n)
        return n;
    resetAfterNonFinite();
    return failed + 1;
}

ORVIK_CLONE_FOR_AVX2
void Engine::runKernel (int numFrames) noexcept
{
    // Frames into the lanes; one channel leaves the right side silent.
    for (int f = 0; f < numFrames; ++f)
    {
        lanes[2 * f] = upFrames[0][f];
        lanes[2 * f + 1] = numChannels == 2 ? (double) upFrames[1][f] : 0.0;
    }
    runSection (highPass1, lanes, numFrames);
    if (fourthOrder)
        runSection (highPass2, lanes, numFrames);

    ShaperQuads q;
    for (int i = 0; i < 5; ++i)
        quadOf (shaper[i], q.k[i]);
    quadOf (kneePositive, q.kneePositive);
    quadOf (kneeNegative, q.kneeNegative);
    quadOf (spanPositive, q.spanPositive);
    quadOf (spanNegative, q.spanNegative);
    lanes[2 * numFrames] = lanes[2 * numFrames + 1] = 0.0; // the frame that rounds an odd count up
    for (int f = 0; f < numFrames; f += 2)
    {
        DoubleQuad x, y;
        dsp::loadDoubles (lanes + 2 * f, x);
        shapeQuad (q, x, y);
        dsp::storeDoubles (y, lanes + 2 * f);
    }

    runSection (lowPass, lanes, numFrames);
    for (int f = 0; f < numFrames; ++f)
    {
        const DoublePair y = pairAt (lanes, f) * sideGain;
        wetFrames[0][f] = (float) y[0];
        wetFrames[1][f] = (float) y[1];
    }
}

ORVIK_CLONE_FOR_AVX2
int Engine::mixOutput (float* const* channels, int start, int n) noexcept
{
    const RampedBiquadLanes tilt = noiseTilt; // never ramped
    DoublePair s1 = tilt.s1, s2 = tilt.s2;
    std::uint32_t state0 = noiseState[0], state1 = noiseState[1];
    int failed = n;
    for (int i = 0; i < n; ++i)
    {
        const float gain = outputGain.next();
        const float level = noiseLevel.next();
        const float mix = bypassMix.next();

        state0 ^= state0 << 13;
        state0 ^= state0 >> 17;
        state0 ^= state0 << 5;
        state1 ^= state1 << 13;
        state1 ^= state1 >> 17;
        state1 ^= state1 << 5;
        constexpr double toUnit = 1.0 / 2147483648.0; // 2^-31: the state as 0..2
        const DoublePair white { (double) (float) (state0 * toUnit - 1.0), (double) (float) (state1 * toUnit - 1.0) };
        const DoublePair noise = tilt.b0 * white + s1;
        s1 = tilt.b1 * white - tilt.a1 * noise + s2;
        s2 = tilt.b2 * white - tilt.a2 * noise;

        bool finite = true;
        for (int ch = 0; ch < numChannels; ++ch)
        {
            float out = (float) (((double) wet[ch][i] + noise[ch] * (double) level) * (double) gain);
            if (mix > 0.0f)
                out = mix >= 1.0f ? dry[ch][i] : out + (dry[ch][i] - out) * mix;
            if (! std::isfinite (out))
            {
                out = 0.0f;
                outputPeak = 0.0f;
                finite = false;
            }
            else
                outputPeak = std::max (outputPeak, std::fabs (out));
            channels[ch][start + i] = out;
        }
        if (! finite)
        {
            failed = i;
            break;
        }
    }
    noiseTilt.s1 = s1;
    noiseTilt.s2 = s2;
    noiseState[0] = state0;
    noiseState[1] = state1;
    return failed;
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

} // namespace orvik::console
