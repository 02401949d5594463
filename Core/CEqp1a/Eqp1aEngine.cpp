#include "Core/CEqp1a/Eqp1aEngine.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>

#include "Core/CEqp1a/Eqp1aParameters.h"
#include "engine/SettingsGate.h"
#include "engine/dsp/LaneMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::eqp1a
{
namespace
{

using dsp::BitsQuad;
using dsp::DoublePair;
using dsp::DoubleQuad;
using dsp::FloatLanes;

constexpr double pi = std::numbers::pi;
constexpr double highPassHz = 5.0;
constexpr double transformerHz = 10.0;

// The amplifier: a gentle polynomial up to |v| = 8, beyond it a tanh that
// continues its value and slope. The transformer's distortion is a curve of
// its 10 Hz low-passed, softly limited signal, differentiated, so it adds
// low-order harmonics where the core saturates: at low frequencies.
constexpr double amplifierSquare = 0.000224, amplifierCube = 0.00113;
constexpr double amplifierKnee = 8.0;
constexpr double amplifierSlopeSquare = 0.000448, amplifierSlopeCube = 0.00339; // the polynomial's slope terms
constexpr double transformerLimit = 4.0;
constexpr double transformerSquare = 0.0065, transformerCube = 0.04;

// The settings' ranges, from the parameter list; built on the message side
// by the first engine's constructor.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildEqp1aParameterDescriptors(),
                            { Gate::plain ("low-boost", &Settings::lowBoost), Gate::plain ("low-atten", &Settings::lowAtten),
                              Gate::choice ("low-frequency", &Settings::lowFrequency),
                              Gate::plain ("high-boost", &Settings::highBoost), Gate::plain ("bandwidth", &Settings::bandwidth),
                              Gate::choice ("high-frequency", &Settings::highFrequency),
                              Gate::plain ("high-atten", &Settings::highAtten),
                              Gate::choice ("atten-frequency", &Settings::attenFrequency),
                              Gate::plain ("input-trim", &Settings::inputTrimDb),
                              Gate::plain ("output-trim", &Settings::outputTrimDb),
                              Gate::plain ("headroom", &Settings::headroomDb) });
    return gate;
}

int rampLength (double seconds, double rate) noexcept
{
    const auto n = (int) std::lround (seconds * rate);
    return n < 2 ? 1 : n;
}

[[gnu::always_inline]] inline DoublePair pairAt (const double* lanes, int f) noexcept
{
    return DoublePair { lanes[2 * f], lanes[2 * f + 1] };
}

[[gnu::always_inline]] inline void storePair (DoublePair p, double* lanes, int f) noexcept
{
    lanes[2 * f] = p[0];
    lanes[2 * f + 1] = p[1];
}

[[gnu::always_inline]] inline void quadAt (const double* lanes, int f, DoubleQuad& q) noexcept
{
    dsp::loadDoubles (lanes + 2 * f, q);
}

[[gnu::always_inline]] inline void storeQuad (const DoubleQuad& q, double* lanes, int f) noexcept
{
    dsp::storeDoubles (q, lanes + 2 * f);
}

// A per-frame row's values f and f + 1 as the lanes of those two frames.
[[gnu::always_inline]] inline void rowQuad (const float* row, int f, DoubleQuad& q) noexcept
{
    q = DoubleQuad { row[f], row[f], row[f + 1], row[f + 1] };
}

// |x| and +-1 of x's sign, lane by lane.
[[gnu::always_inline]] inline void absAndSign (const DoubleQuad& x, DoubleQuad& magnitude, DoubleQuad& sign) noexcept
{
    BitsQuad bits;
    __builtin_memcpy (&bits, &x, sizeof bits);
    const BitsQuad signBits = bits & INT64_MIN;
    bits &= INT64_MAX;
    __builtin_memcpy (&magnitude, &bits, sizeof magnitude);
    const DoubleQuad one = DoubleQuad {} + 1.0;
    BitsQuad oneBits;
    __builtin_memcpy (&oneBits, &one, sizeof oneBits);
    oneBits |= signBits;
    __builtin_memcpy (&sign, &oneBits, sizeof sign);
}

// One settled section: RampedBiquadPair::processPair without the ramp.
[[gnu::always_inline]] inline DoublePair settledStep (RampedBiquadPair& s, DoublePair x) noexcept
{
    const auto& c = s.coefficients;
    const DoublePair y = c.b0 * x + s.s1;
    s.s1 = c.b1 * x - c.a1 * y + s.s2;
    s.s2 = c.b2 * x - c.a2 * y;
    return y;
}

void fillRow (LinearRamp& ramp, float* row, int n) noexcept
{
    if (! ramp.isRamping())
        std::fill (row, row + n, ramp.target);
    else
        for (int i = 0; i < n; ++i)
            row[i] = ramp.next();
}

} // namespace

Engine::Engine() : network (passiveNetwork())
{
    settingsGate();
    for (auto* ramp : { &inputGain, &outputGain, &headroomGain, &eqInMix })
        ramp->reset (1, 1.0f);
    bypassMix.reset (1, 0.0f);
}

bool Engine::prepare (int channels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    hostRate = sampleRate;
    numChannels = channels;
    path.prepare (allowOversampling, sampleRate);
    const double fsi = path.getInternalRate();

    const int gainRamp = rampLength (0.03, fsi);
    for (auto* ramp : { &inputGain, &outputGain, &headroomGain, &eqInMix })
        ramp->reset (gainRamp, 1.0f);
    bypassMix.reset (rampLength (0.01, hostRate), 0.0f);

    c10 = 1.0 - std::exp (-2.0 * pi * transformerHz / fsi);
    k10 = fsi / (2.0 * pi * transformerHz);
    const double t = std::tan (pi * std::min (0.49 * fsi, highPassHz) / fsi);
    k5Design = (float) (t / (1.0 + t));

    // The defaults are in force until the adapter applies its settings, so
    // a list refused there leaves the engine at the parameter defaults.
    prepared = true;
    settings = Settings {};
    updateFilters (settings, false);
    reset();
    return true;
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! settingsGate().apply (prepared, next, settings, [&] (const Settings& s) { updateFilters (s, ! immediate); }))
        return false;
    if (immediate)
        jumpGains();
    return true;
}

void Engine::updateFilters (const Settings& next, bool ramped) noexcept
{
    // Both channels always share one design; a glide starts from wherever
    // the coefficients stand.
    const auto analog = network.networkSections (next);
    const double fsi = path.getInternalRate();
    const int glide = ramped ? (int) (0.02 * fsi) : 0;
    for (int s = 0; s < numSections; ++s)
        designMatchedBiquad (sections[s].coefficients, analog[(std::size_t) s], glide, fsi);
    k5 = k5Design;

    inputGain.setTarget (decibelsToGain (next.inputTrimDb));
    outputGain.setTarget (decibelsToGain (next.outputTrimDb));
    headroomGain.setTarget (decibelsToGain (next.headroomDb));
    eqInMix.setTarget (next.eqIn ? 1.0f : 0.0f);
    bypassMix.setTarget (next.bypass ? 1.0f : 0.0f);
}

void Engine::jumpGains() noexcept
{
    for (auto* ramp : { &inputGain, &outputGain, &headroomGain, &eqInMix, &bypassMix })
        jumpToTarget (*ramp);
}

void Engine::clearSignalState() noexcept
{
    // Pass-through sections and an open high-pass: what plays after a
    // non-finite output until the settings change.
    for (auto& section : sections)
        section.clear();
    k5 = 0.0f;
    highPassState = FloatLanes {};
    lowPassState = previousDistortion = DoublePair {};
    path.clearFilters();
}

void Engine::reset() noexcept
{
    path.clear();
    clearSignalState();
    updateFilters (settings, false);
    jumpGains();
    inputPeak = outputPeak = 0.0f;
}

bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    inputPeak = outputPeak = 0.0f;
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk (channels, start, std::min (chunkSamples, numSamples - start));
    return true;
}

void Engine::processChunk (float* const* channels, int start, int count) noexcept
{
    const int perSample = path.framesPerSample();
    const int frames = count * perSample;

    float in[2][chunkSamples], dry[2][chunkSamples], wet[2][chunkSamples];
    for (int ch = 0; ch < numChannels; ++ch)
    {
        sanitiseBlock (channels[ch] + start, in[ch], count, inputPeak);
        path.dry.block (ch, in[ch], dry[ch], count);
    }

    // Every gain steps once per frame, the bypass once per host sample,
    // whatever happens to the signal below.
    fillRow (inputGain, inputRow, frames);
    fillRow (outputGain, outputRow, frames);
    fillRow (headroomGain, headroomRow, frames);
    fillRow (eqInMix, eqInRow, frames);
    fillRow (bypassMix, bypassRow, count);
    // The quad stages read one frame past an odd end.
    for (float* row : { inputRow, outputRow, headroomRow, eqInRow })
        row[frames] = row[frames - 1];

    // After a non-finite output the rest restarts from the next host
    // sample, on cleared states, as a sample-by-sample engine would.
    for (int first = 0; first < count;)
    {
        const int f0 = first * perSample;
        const int rest = count - first;
        for (int ch = 0; ch < numChannels; ++ch)
            path.up (ch, in[ch] + first, frameIn[ch] + f0, rest);
        runFrames (f0, frames);
        for (int ch = 0; ch < numChannels; ++ch)
            path.down (ch, frameOut[ch] + f0, wet[ch] + first, rest);

        int next = count;
        for (int n = first; n < count; ++n)
        {
            const float m = bypassRow[n];
            bool cleared = false;
            for (int ch = 0; ch < numChannels; ++ch)
            {
                const float d = dry[ch][n], w = wet[ch][n];
                float out = m >= 1.0f ? d : w + (d - w) * m;
                if (! std::isfinite (out))
                {
                    clearSignalState();
                    cleared = true;
                    out = 0.0f;
                }
                outputPeak = std::max (outputPeak, std::fabs (out));
                channels[ch][start + n] = out;
            }
            if (cleared)
            {
                next = n + 1;
                break;
            }
        }
        first = next;
    }
}

void Engine::runFrames (int from, int to) noexcept
{
    bool gliding = false;
    for (const auto& section : sections)
        gliding = gliding || section.coefficients.remaining > 0;
    if (gliding)
        cascadeGliding (from, to);
    else
        cascadeSettled (from, to);
    amplifier (from, to);
    highPassAndLowPass (from, to);
    transformer (from, to);
}

ORVIK_CLONE_FOR_AVX2
void Engine::cascadeSettled (int from, int to) noexcept
{
    cascade<false> (from, to);
}

ORVIK_CLONE_FOR_AVX2
void Engine::cascadeGliding (int from, int to) noexcept
{
    cascade<true> (from, to);
}

// Input trim and the six sections, frame by frame, both channels side by
// side. The sections run on local copies, so that their coefficients and
// states stay in registers across the frames.
template <bool Gliding>
[[gnu::always_inline]] inline void Engine::cascade (int from, int to) noexcept
{
    RampedBiquadPair local[numSections];
    std::copy (std::begin (sections), std::end (sections), local);
    const float* left = frameIn[0];
    const float* right = frameIn[numChannels - 1]; // mono runs its channel in both lanes
    double* w = trimmed.data();
    double* y = filtered.data();
    for (int f = from; f < to; ++f)
    {
        const DoublePair x = DoublePair { left[f], right[f] } * (double) inputRow[f];
        DoublePair v = x;
        [&]<std::size_t... s> (std::index_sequence<s...>) __attribute__ ((always_inline)) {
            if constexpr (Gliding)
                ((v = local[s].processPair (v)), ...);
            else
                ((v = settledStep (local[s], v)), ...);
        }(std::make_index_sequence<numSections> {});
        storePair (x, w, f);
        storePair (v, y, f);
    }
    std::copy (std::begin (local), std::end (local), sections);
    if (((to - from) & 1) != 0)
    {
        storePair (pairAt (w, to - 1), w, to);
        storePair (pairAt (y, to - 1), y, to);
    }
}

// The EQ-in cross-fade and the headroom drive into the amplifier curve, two
// frames at a time. Beyond the knee (rare: the signal is 18 dB or more
// above full scale there) the tanh continuation.
ORVIK_CLONE_FOR_AVX2
void Engine::amplifier (int from, int to) noexcept
{
    const double* w = trimmed.data();
    const double* y = filtered.data();
    double* a = amplified.data();
    for (int f = from; f < to; f += 2)
    {
        DoubleQuad wq, yq, mix, drive;
        quadAt (w, f, wq);
        quadAt (y, f, yq);
        rowQuad (eqInRow, f, mix);
        rowQuad (headroomRow, f, drive);
        const DoubleQuad v = (wq + (yq - wq) * mix) * drive;
        DoubleQuad out = v + amplifierSquare * v * v - amplifierCube * v * v * v;

        DoubleQuad magnitude, sign;
        absAndSign (v, magnitude, sign);
        const BitsQuad beyond = magnitude > amplifierKnee;
        if ((beyond[0] | beyond[1] | beyond[2] | beyond[3]) != 0)
        {
            const DoubleQuad knee = amplifierKnee * sign;
            const DoubleQuad s = knee + amplifierSquare * knee * knee - amplifierCube * knee * knee * knee;
            const DoubleQuad d = 1.0 + amplifierSlopeSquare * knee - amplifierSlopeCube * knee * knee;
            DoubleQuad t;
            dsp::tanhQuad (DoubleQuad ((magnitude - amplifierKnee) / amplifierKnee), t);
            const DoubleQuad continued = s + sign * amplifierKnee * d * t;
            out = magnitude <= amplifierKnee ? out : continued;
        }
        storeQuad (out, a, f);
    }
}

// The 5 Hz high-pass (single precision, as the part it models is a simple
// coupling stage) and the transformer's 10 Hz low-pass, frame by frame.
ORVIK_CLONE_FOR_AVX2
void Engine::highPassAndLowPass (int from, int to) noexcept
{
    const double* a = amplified.data();
    double* hpOut = highPassed.data();
    double* lpOut = lowPassed.data();
    FloatLanes h = highPassState;
    const FloatLanes k = FloatLanes {} + k5;
    DoublePair lp = lowPassState;
    for (int f = from; f < to; ++f)
    {
        const FloatLanes x = dsp::lanesFromPair (pairAt (a, f));
        const FloatLanes q = (x - h) * k;
        const FloatLanes l = h + q;
        h = l + q;
        const DoublePair hp = dsp::pairFromLanes (x - l);
        lp = lp + (hp - lp) * c10;
        storePair (hp, hpOut, f);
        storePair (lp, lpOut, f);
    }
    highPassState = h;
    lowPassState = lp;
    if (((to - from) & 1) != 0)
    {
        storePair (pairAt (hpOut, to - 1), hpOut, to);
        storePair (pairAt (lpOut, to - 1), lpOut, to);
    }
}

// The transformer's distortion, differentiated against the previous
// frame's, taken from the high-passed signal; headroom undone, output trim.
ORVIK_CLONE_FOR_AVX2
void Engine::transformer (int from, int to) noexcept
{
    const double* hp = highPassed.data();
    const double* lp = lowPassed.data();
    double* n = distortion.data();
    storePair (previousDistortion, n, from - 1);
    for (int f = from; f < to; f += 2)
    {
        DoubleQuad low, t;
        quadAt (lp, f, low);
        dsp::tanhQuad (DoubleQuad (low / transformerLimit), t);
        t = transformerLimit * t;
        storeQuad (DoubleQuad (transformerSquare * t * t - transformerCube * t * t * t), n, f);
    }
    for (int f = from; f < to; f += 2)
    {
        DoubleQuad h, now, before, drive, trim;
        quadAt (hp, f, h);
        quadAt (n, f, now);
        dsp::loadDoubles (n + 2 * f - 2, before);
        rowQuad (headroomRow, f, drive);
        rowQuad (outputRow, f, trim);
        const DoubleQuad out = (h - (now - before) * k10) / drive * trim;
        frameOut[0][f] = (float) out[0];
        frameOut[1][f] = (float) out[1];
        frameOut[0][f + 1] = (float) out[2];
        frameOut[1][f + 1] = (float) out[3];
    }
    previousDistortion = pairAt (n, to - 1);
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

} // namespace orvik::eqp1a
