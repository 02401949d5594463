/*
 * Plays audio blocks in place through a preamp model: chunks of up to 64 samples are brought to
 * the internal rate, filtered, distorted, brought back down and blended with the dry signal.
 * Settings become targets that ramps and a 16-frame update follow, and a changed switch fades in
 * through a second filter bank. What the kernel steps per frame sits in k, so a chunk with a
 * non-finite output can run again from a snapshot. Until prepare has succeeded, process refuses
 * its blocks.
 */
#include "Core/C1073/DunmoreEngine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Core/C1073/DunmoreParameters.h"
#include "engine/SettingsGate.h"
#include "engine/dsp/LaneMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::dunmore
{
namespace
{

using dsp::DoublePair;

constexpr double pi = std::numbers::pi;

// The output transformer: a 10 Hz low-pass of the signal whose soft-limited
// excess, differentiated, is taken off it; then the small crossover notch of
// the output stage, with the level it costs given back.
constexpr double transformerLimit = 1.667;
constexpr double crossoverDepth = 0.000184, crossoverWidth = 0.02;
constexpr double outputMakeUp = 1.0046157902783952;

// The on/off controls are left out because a bool has no out-of-range value. The static is built
// on the first call, which the constructor makes so that the audio thread finds it ready.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildDunmoreParameterDescriptors(),
                            { Gate::choice ("input", &Settings::input), Gate::choice ("input-gain", &Settings::inputGain),
                              Gate::plain ("high-gain", &Settings::highGainDb),
                              Gate::choice ("mid-frequency", &Settings::midFrequency),
                              Gate::plain ("mid-gain", &Settings::midGainDb),
                              Gate::choice ("low-frequency", &Settings::lowFrequency),
                              Gate::plain ("low-gain", &Settings::lowGainDb),
                              Gate::choice ("high-pass", &Settings::highPass), Gate::plain ("output", &Settings::outputDb),
                              Gate::plain ("headroom", &Settings::headroomDb) });
    return gate;
}

int rampLength (double seconds, double rate) noexcept
{
    const auto n = (int) std::lround (seconds * rate);
    return n < 2 ? 1 : n;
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

Engine::Engine()
{
    settingsGate();
    for (auto* ramp : { &k.inputGain, &k.outputGain, &k.headroomGain, &k.polarity })
        ramp->reset (1, 1.0f);
    k.crossfade.reset (1, 0.0f);
    bypassMix.reset (1, 0.0f);
}

// Each step is 5 dB, less 10 dB, with the step held to 0..6 for line and 6..18 for mic. Line step
// 2 gives 0 dB, a gain of 1. Mic step 10 with pad and low impedance gives 50 - 20 - 10 = 20 dB, so
// 10 x 0.75 = 7.5.
float Engine::stagingGain (const Settings& s) noexcept
{
    const bool mic = s.input == 1;
    const int index = mic ? std::clamp (s.inputGain, 6, 18) : std::clamp (s.inputGain, 0, 6);
    const double pad = mic && s.pad ? -20.0 : 0.0;
    const double z = mic && s.micImpedanceLo ? 0.75 : 1.0;
    return (float) (z * std::pow (10.0, (5.0 * index + pad - 10.0) / 20.0));
}

bool Engine::prepare (int channels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    hostRate = sampleRate;
    numChannels = channels;
    // The path comes first because the ramp lengths and coefficients below depend on the internal
    // rate it settles.
    path.prepare (allowOversampling, sampleRate);
    const double fsi = path.getInternalRate();

    crossfadeFrames = rampLength (0.03, fsi);
    for (auto* ramp : { &k.inputGain, &k.outputGain, &k.headroomGain, &k.polarity })
        ramp->reset (crossfadeFrames, 1.0f);
    k.crossfade.reset (crossfadeFrames, 0.0f);
    bypassMix.reset (rampLength (0.01, hostRate), 0.0f);

    // One 16-frame step of a 15 ms one-pole: at 96 kHz, 1 - exp(-16 / 1440), about 0.011.
    k16 = 1.0 - std::exp (-(double) steppedRampFrames / (0.015 * fsi));
    c10 = 1.0 - std::exp (-2.0 * pi * 10.0 / fsi);
    // Nearly the reciprocal of c10 (about 1528 and 0.00065 at 96 kHz), so the frame difference of
    // the low-passed signal, times k10, is back near the level of the unfiltered one.
    k10 = fsi / (2.0 * pi * 10.0);

    // The defaults are in force until the adapter applies its settings, so
    // a list refused there leaves the engine at the parameter defaults.
    prepared = true;
    settings = Settings {};
    updateGainStaging (settings);
    path.clear();
    k.phase = 0;
    updateFilters();
    inputPeak = outputPeak = 0.0f;
    return true;
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! settingsGate().apply (prepared, next, settings, [&] (const Settings& s) { updateGainStaging (s); }))
        return false;
    if (immediate)
        updateFilters();
    return true;
}

void Engine::updateGainStaging (const Settings& s) noexcept
{
    // The switches that call for another bank. updatePendingFilters compares them with the active
    // bank's header to decide on a fade.
    request = { s.input, s.midFrequency, s.lowFrequency, s.highPass, s.eq };
    k.inputGain.setTarget (stagingGain (s));
    k.outputGain.setTarget (decibelsToGain (s.outputDb));
    k.headroomGain.setTarget (decibelsToGain (s.headroomDb));
    k.polarity.setTarget (s.phaseInverted ? -1.0f : 1.0f);
    bypassMix.setTarget (s.bypass ? 1.0f : 0.0f);
    k.bands[0].target = s.highGainDb;
    k.bands[1].target = s.midGainDb;
    k.bands[2].target = s.lowGainDb;
}

BandGains Engine::currentGains() const noexcept
{
    return { k.bands[0].current, k.bands[1].current, k.bands[2].current };
}

void Engine::updateFilters() noexcept
{
    for (auto* ramp : { &k.inputGain, &k.outputGain, &k.headroomGain, &k.polarity, &bypassMix })
        jumpToTarget (*ramp);
    k.crossfade.reset (crossfadeFrames, 0.0f);
    // Both smoothing stages must land, or updatePendingFilters would go on moving the gains.
    for (auto& band : k.bands)
        band.first = band.current = band.target;
    k.active = 0;
    k.crossfading = false;
    for (auto& bank : k.banks)
        bank.clearStates();
    const double fsi = path.getInternalRate();
    // This call stores the request as the bank's header, which the band design then reads, so the
    // order matters.
    designInductorEq (k.banks[0], request, fsi);
    designSteppedEq (k.banks[0], currentGains(), fsi, false);
    k.lowPass = k.previousExcess = DoublePair {};
}

// Ends a completed fade, starts a new one if the switches differ, then moves the band gains. A
// switch turned to B and back to A during the fade to B lets that fade finish, then fades back.
void Engine::updatePendingFilters() noexcept
{
    const double fsi = path.getInternalRate();
    bool startNew = true;
    if (k.crossfading)
    {
        // A request that changes meanwhile waits for the fade to finish.
        if (k.crossfade.isRamping())
            startNew = false;
        else
        {
            // The incoming bank now supplies the whole output, so making it active and returning
            // the fade to 0 leaves the sound unbroken.
            k.active = 1 - k.active;
            k.crossfading = false;
            k.crossfade.reset (crossfadeFrames, 0.0f);
        }
    }
    if (startNew && ! (request == k.banks[k.active].header))
    {
        auto& next = k.banks[1 - k.active];
        next.clearStates();
        designInductorEq (next, request, fsi);
        // No ramp here: the bank enters the fade at zero, and a ramp would start from whatever
        // coefficients it last held.
        designSteppedEq (next, currentGains(), fsi, false);
        k.crossfading = true;
        k.crossfade.setTarget (1.0f);
    }

    bool moved = false;
    for (auto& band : k.bands)
    {
        if (band.first == band.target && band.current == band.target)
            continue;
        // The second stage follows the freshly moved first one. From 0 towards 6 dB at 96 kHz, the
        // first update gives 0.066 dB and then 0.00073 dB.
        band.first += (band.target - band.first) * k16;
        band.current += (band.first - band.current) * k16;
        // The exact landing is what lets the test above skip a settled band. moved is still set,
        // so the final value gets designed too.
        if (std::fabs (band.first - band.target) <= 0.001 && std::fabs (band.current - band.target) <= 0.001)
            band.first = band.current = band.target;
        moved = true;
    }
    if (moved)
    {
        designSteppedEq (k.banks[k.active], currentGains(), fsi, true);
        if (k.crossfading)
            designSteppedEq (k.banks[1 - k.active], currentGains(), fsi, true);
    }
}

void Engine::clearSignalState() noexcept
{
    // The coefficients stay; only what the signal left in the filters goes.
    for (auto& bank : k.banks)
        bank.clearStates();
    k.lowPass = k.previousExcess = DoublePair {};
    path.clearFilters();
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
        // The cleaned copy has to outlive the output loop, which overwrites channels while a rerun
        // may still need the input.
        sanitiseBlock (channels[ch] + start, in[ch], count, inputPeak);
        path.dry.block (ch, in[ch], dry[ch], count);
    }
    // Made once per chunk, like the dry signal: bypassMix is not part of k and must not step again
    // in a rerun.
    fillRow (bypassMix, bypassRow, count);

    chunkStart = k;
    int chunkStartFrame = 0; // the frame chunkStart stands before
    for (int ch = 0; ch < numChannels; ++ch)
        path.up (ch, in[ch], frameIn[ch], count);
    runFrames (0, frames);
    for (int ch = 0; ch < numChannels; ++ch)
        path.down (ch, frameOut[ch], wet[ch], count);

    for (int first = 0; first < count;)
    {
        int next = count;
        for (int n = first; n < count; ++n)
        {
            const float m = bypassRow[n];
            bool cleared = false;
            for (int ch = 0; ch < numChannels; ++ch)
            {
                const float d = dry[ch][n], w = wet[ch][n];
                // At full bypass the dry sample is taken directly, because an infinite or NaN wet
                // sample would turn the blend into NaN even at m = 1.
                float out = m >= 1.0f ? d : w + (d - w) * m;
                if (! std::isfinite (out))
                {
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
        if (next >= count)
            break;

        // A sample-by-sample engine clears the filters after this sample
        // and plays on from there, its ramps and bank updates where they
        // stood: the kernel runs again up to this sample's last frame, as
        // it ran the first time, is cleared, and plays the rest from there.
        const int boundary = next * perSample;
        // The replay matches the first run because phase, ramps, band gains and banks all return
        // with k, and the request stays the same within a block. Whatever else steps per frame
        // must live in KernelState too.
        k = chunkStart;
        runFrames (chunkStartFrame, boundary);
        clearSignalState();
        // A further non-finite sample in this chunk is replayed from here, after the clearing.
        chunkStart = k;
        chunkStartFrame = boundary;
        for (int ch = 0; ch < numChannels; ++ch)
            path.up (ch, in[ch] + next, frameIn[ch] + boundary, count - next);
        runFrames (boundary, frames);
        for (int ch = 0; ch < numChannels; ++ch)
            path.down (ch, frameOut[ch] + boundary, wet[ch] + next, count - next);
        first = next;
    }
}

// Needs to > from, since the padding reads the last filled entry. The rows come first because both
// stages read them.
void Engine::runFrames (int from, int to) noexcept
{
    // The gains change only between blocks; the cross-fade, which a bank
    // update can start, steps in runBanks.
    const int n = to - from;
    fillRow (k.outputGain, outputRow + from, n);
    fillRow (k.headroomGain, headroomRow + from, n);
    fillRow (k.polarity, polarityRow + from, n);
    // The quad stages read one frame past an odd end.
    for (float* row : { outputRow, headroomRow, polarityRow })
        row[to] = row[to - 1];
    runBanks (from, to);
    transformer (from, to);
}

ORVIK_CLONE_FOR_AVX2
void Engine::runBanks (int from, int to) noexcept
{
    const float* left = frameIn[0];
    const float* right = frameIn[numChannels - 1]; // mono runs its channel in both lanes
    double* d = driven.data();
    double* l = lowPassed.data();
    DoublePair lp = k.lowPass;
    for (int f = from; f < to; ++f)
    {
        if (k.phase == 0)
            updatePendingFilters();
        // The mask wraps the count only for a power of two: 0..15, then 0 again. It carries over
        // between chunks, so updates keep their spacing whatever the block size.
        k.phase = (k.phase + 1) & (steppedRampFrames - 1);

        const double gIn = k.inputGain.next(), xf = k.crossfade.next();
        k.banks[0].stepMix();
        k.banks[1].stepMix();

        // The headroom row multiplies here and divides in transformer, frame by frame, so the
        // level cancels even while the gain ramps.
        const DoublePair e = DoublePair { left[f], right[f] } * gIn * (double) headroomRow[f];
        DoublePair F = processBankFrame (k.banks[k.active], e);
        if (k.crossfading)
        {
            const DoublePair G = processBankFrame (k.banks[1 - k.active], e);
            F = F + (G - F) * xf;
        }
        const DoublePair x = F * (double) outputRow[f];
        lp = lp + (x - lp) * c10;
        d[2 * f] = x[0];
        d[2 * f + 1] = x[1];
        l[2 * f] = lp[0];
        l[2 * f + 1] = lp[1];
    }
    k.lowPass = lp;
    // Repeats the last frame for the two-frame loads in transformer. With to = 3, entries 6 and 7
    // copy 4 and 5.
    if (((to - from) & 1) != 0)
        for (double* lanes : { d, l })
        {
            lanes[2 * to] = lanes[2 * to - 2];
            lanes[2 * to + 1] = lanes[2 * to - 1];
        }
}

ORVIK_CLONE_FOR_AVX2
void Engine::transformer (int from, int to) noexcept
{
    using dsp::DoubleQuad;
    const double* d = driven.data();
    const double* l = lowPassed.data();
    double* h = excess.data();
    // Frame from needs the excess of the frame before it. It is written from k, not left as the
    // array holds it, so that a cleared state takes effect after a rerun.
    h[2 * from - 2] = k.previousExcess[0];
    h[2 * from - 1] = k.previousExcess[1];
    for (int f = from; f < to; f += 2)
    {
        DoubleQuad low, t;
        dsp::loadDoubles (l + 2 * f, low);
        dsp::tanhQuad (DoubleQuad (low / transformerLimit), t);
        // Small for quiet signals and growing fast: a low-passed 0.1 leaves about 0.0001, while
        // 1.0 leaves about 0.105.
        dsp::storeDoubles (DoubleQuad (low - transformerLimit * t), h + 2 * f);
    }
    for (int f = from; f < to; f += 2)
    {
        DoubleQuad x, now, before, t;
        dsp::loadDoubles (d + 2 * f, x);
        dsp::loadDoubles (h + 2 * f, now);
        // The same array read one frame earlier, so the pair holds frames f - 1 and f. This is why
        // the excess is finished in a loop of its own.
        dsp::loadDoubles (h + 2 * f - 2, before);
        const DoubleQuad y = x - (now - before) * k10;
        dsp::tanhQuad (DoubleQuad (y / crossoverWidth), t);
        const DoubleQuad polarity { polarityRow[f], polarityRow[f], polarityRow[f + 1], polarityRow[f + 1] };
        const DoubleQuad drive { headroomRow[f], headroomRow[f], headroomRow[f + 1], headroomRow[f + 1] };
        const DoubleQuad out = (y - crossoverDepth * t) * polarity * outputMakeUp / drive;
        frameOut[0][f] = (float) out[0];
        frameOut[1][f] = (float) out[1];
        frameOut[0][f + 1] = (float) out[2];
        frameOut[1][f + 1] = (float) out[3];
    }
    // Taken from the last real frame, to - 1, and not from the padding of an odd run.
    k.previousExcess = DoublePair { h[2 * to - 2], h[2 * to - 1] };
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

} // namespace orvik::dunmore
