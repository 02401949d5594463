#include "Core/CBusComp/BusCompEngine.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "Core/CBusComp/BusCompParameters.h"
#include "engine/SettingsGate.h"
#include "engine/dsp/FastMath.h"
#include "engine/dsp/LaneMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::buscomp
{
namespace
{

// Per choice index: the times the engine uses (the panel labels are rounded
// markings) and the ratio's detector scale K1 and offset K2. Release 6 is
// "AUTO", whose fast path releases in 0.021 s.
struct TimingRow
{
    double attackSeconds;
    double releaseSeconds;
    double ratioScale;
    double ratioOffset;
};

constexpr TimingRow timingTable[] = {
    { 0.0001, 0.0567, 65.8, 0.0 },
    { 0.00037, 0.0757, 280.05, 0.0 },
    { 0.00077, 0.0946, 1126.8, 0.014402 },
    { 0.00225, 0.1261, 1571.4, 0.020093 },
    { 0.00783, 0.1621, 2949.6, 0.02698 },
    { 0.0168, 0.2268, 4087.2, 0.03184 },
    { 0.0259, 0.021, 4701.3, 0.031838 },
};
constexpr int autoReleaseIndex = 6;

// "AUTO" shortens every attack and blends the fast path with a slow one.
constexpr double autoAttackScale = 0.45;
constexpr double slowReleaseSeconds = 1.05;
constexpr double autoFastWeight = 0.248;
constexpr double autoSlowWeight = 0.752;

constexpr double maxGainReductionDb = 28.334;
// The largest detector offset G H at which the short series hold.
constexpr double shortSeriesOffsetLimit = 256.0;

// The envelope takes four sub-steps per internal sample: the feedback loop
// would otherwise react a whole sample late to its own gain.
constexpr int subSteps = 4;
constexpr int maxSolveIterations = 12;
constexpr double solveTolerance = 1e-7;
// Frames from one correction of the carried detector gain to the next.
constexpr int correctionFrames = 8;

constexpr float highPassOutBelowHz = 20.5f;
constexpr float sidechainDamping = 1.4142135f; // Butterworth

// exp(y) for the step between two neighbouring envelope values. The
// envelope moves by small amounts per sub-step, so the gain it stands for is
// carried along by these factors rather than evaluated afresh; below 2^-10
// the fourth-order series is exact to double precision and costs a fraction
// of a full exponential (the shared one, within a few ulps, beyond).
inline double expOfStep (double y) noexcept
{
    if (std::fabs (y) < 0x1p-10)
    {
        // Grouped so the terms evaluate side by side, four operations deep:
        // the envelope is one long dependency chain, and its latency is the
        // cost. (1 + y + y^2 / 2) + (y^3 / 6) (1 + y / 4).
        const double y2 = y * y;
        return ((1.0 + y) + y2 * 0.5) + (y2 * (y * (1.0 / 6.0))) * (1.0 + y * 0.25);
    }
    return fastmath::exp (y);
}

// exp(y) for |y| <= 2^-10 by the series to y^4: the first omitted term,
// y^5 / 120, is below 2^-56.9 and the rest below a thousandth of it, far
// under the half unit in the last place (2^-53) of the result. Evaluated
// five operations deep.
inline double expSeries4 (double y) noexcept
{
    const double y2 = y * y;
    return (1.0 + y) + y2 * ((0.5 + y * (1.0 / 6.0)) + y2 * (1.0 / 24.0));
}

// exp(y) for |y| <= 2^-14 by the series to y^3: the omitted terms are below
// 2^-56 / 24 < 2^-60.
inline double expSeries3 (double y) noexcept
{
    return (1.0 + y) + (y * y) * (0.5 + y * (1.0 / 6.0));
}

// Whether T = t is left alone by the clamp to [0, 28.334], in one integer
// comparison: the bits of non-negative doubles order as their values, and
// those of negative ones and NaN lie above. (-0 goes the full way, which
// gives the same.)
inline bool isUnclampedTarget (double t) noexcept
{
    return fastmath::bitCast<std::uint64_t> (t) <= fastmath::bitCast<std::uint64_t> (maxGainReductionDb);
}

// The chunk-level stages are written once for an octet and for a single
// float (or a quad and a double), run by inLanes.
using dsp::allFinite;
using dsp::inLanes;
using dsp::LaneTag;
using dsp::largestOf;
using dsp::load;
using dsp::loadDoubles;
using dsp::magnitude;
using dsp::PeakLanes;
using dsp::store;
using dsp::storeDoubles;
using dsp::widen;

// A ramp's next n values into its row. A ramp at rest gives its target
// every time, which its row keeps from chunk to chunk until the ramp moves
// again; resting says whether the row holds it.
template <int length>
inline void fillRampRow (LinearRamp& ramp, float (&row)[length], bool& resting, int n) noexcept
{
    if (ramp.isRamping())
    {
        for (int f = 0; f < n; ++f)
            row[f] = ramp.next();
        resting = false;
    }
    else if (! resting || fastmath::bitCast<std::uint32_t> (row[0]) != fastmath::bitCast<std::uint32_t> (ramp.target))
    {
        std::fill (row, row + length, ramp.target);
        resting = true;
    }
}

// The settings' ranges, from the parameter list; built on the message side
// by the first engine's constructor.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildBusCompParameterDescriptors(),
                            { Gate::plain ("threshold", &Settings::threshold), Gate::plain ("makeup", &Settings::makeup),
                              Gate::choice ("attack", &Settings::attack), Gate::choice ("release", &Settings::release),
                              Gate::choice ("ratio", &Settings::ratio), Gate::plain ("sidechain-hp", &Settings::sidechainHp),
                              Gate::percent ("mix", &Settings::mix) });
    return gate;
}

} // namespace

Engine::Engine()
{
    settingsGate();
    for (auto* ramp : { &detectorScale, &detectorOffset, &makeupGain, &highPassAmount, &mixAmount })
        ramp->reset (1, 1.0f);
    outAmount.reset (1, 0.0f);
}

bool Engine::prepare (int channels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    hostRate = sampleRate;
    numChannels = channels;
    path.prepare (allowOversampling, sampleRate);
    const double internalRate = path.getInternalRate();

    const auto samples = [] (double seconds, double rate) { return std::max (1, (int) std::lround (seconds * rate)); };
    for (auto* ramp : { &detectorScale, &detectorOffset, &makeupGain, &highPassAmount })
        ramp->reset (samples (0.03, internalRate), 1.0f);
    mixAmount.reset (samples (0.02, hostRate), 1.0f);
    outAmount.reset (samples (0.01, hostRate), 0.0f);

    prepared = true;
    settings = Settings {};
    updateCoefficients (settings);
    reset();
    return true;
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! settingsGate().apply (prepared, next, settings, [this] (const Settings& s) { updateCoefficients (s); }))
        return false;
    if (immediate)
        for (auto* ramp : { &detectorScale, &detectorOffset, &makeupGain, &highPassAmount, &mixAmount, &outAmount })
            jumpToTarget (*ramp);
    return true;
}

void Engine::updateCoefficients (const Settings& next)
{
    const auto& row = timingTable[next.ratio];
    const double a = std::pow (10.0, ((double) next.threshold + 10.0) / 20.0);
    const auto scale = (float) (row.ratioScale / a);
    const auto offset = (float) (a * row.ratioOffset);

    const bool isAuto = next.release == autoReleaseIndex;
    const double internalRate = path.getInternalRate();
    const double detectorRate = subSteps * internalRate;
    attackCoefficient = 1.0 / ((isAuto ? autoAttackScale : 1.0) * timingTable[next.attack].attackSeconds * detectorRate);
    attackKeep = 1.0 / (1.0 + attackCoefficient);
    attackTake = attackCoefficient * attackKeep;
    const double releaseCoefficient = 1.0 / (timingTable[next.release].releaseSeconds * detectorRate);
    releaseKeep = 1.0 / (1.0 + releaseCoefficient);
    releaseTake = releaseCoefficient * releaseKeep;
    slowCoefficient = 1.0 - std::exp (-1.0 / (detectorRate * slowReleaseSeconds));

    // The path that takes over starts where the applied gain reduction is,
    // so the weights can change at once without a jump in level.
    if (isAuto != autoRelease)
    {
        if (isAuto)
            slowEnvelope = lastGainReduction;
        else
            envelope = lastGainReduction;
        autoRelease = isAuto;
    }
    fastWeight = isAuto ? autoFastWeight : 1.0;
    slowWeight = isAuto ? autoSlowWeight : 0.0;
    fastLog = -fastWeight * decibelsToLogGainDouble;
    slowLog = -slowWeight * decibelsToLogGainDouble;
    releaseLog = fastLog * releaseTake;
    slowStepLog = slowLog * slowCoefficient;

    // The unclamped sub-steps below replace exponentials by short series
    // whose omitted terms stay below 2^-56 of the result. They need, with a
    // = releaseLog, b = slowStepLog and L = G pk gain <= 28.334 + 256 (the
    // offset G H held to 256): |a| x 28.334 <= 2^-12, |a| L <= 2^-9 and
    // |b| L <= 2^-13. The internal rate is at least 88 kHz (2 x 44.1 kHz, or
    // 88 kHz and up plain), where |a| is at most 0.11513 / (4 x 0.0567 x
    // 88000) = 5.77e-6 (fixed releases; "AUTO": 0.02855 / (4 x 0.021 x
    // 88000) = 3.86e-6) and |b| at most 0.08658 / (4 x 88000 x 1.05) =
    // 2.34e-7: 1.64e-4 against 2.44e-4, 1.64e-3 against 1.95e-3, 6.7e-5
    // against 1.22e-4, and higher rates only shrink them. (A slow step's log,
    // |b| x 28.334, is then below 6.7e-6.) Every ratio's G H = K1 K2 is at
    // most 149.7; only ramps between far settings pass 256, and those frames,
    // like kernels run below 88 kHz, take the full evaluation.
    shortSeries = std::fabs (releaseLog) * maxGainReductionDb <= 0x1p-12
                  && std::fabs (releaseLog) * (maxGainReductionDb + shortSeriesOffsetLimit) <= 0x1p-9
                  && std::fabs (slowStepLog) * (maxGainReductionDb + shortSeriesOffsetLimit) <= 0x1p-13;

    // Taken out, the filter keeps its last corner so the fade-out of the
    // filtered detector is not swept.
    highPassOn = next.sidechainHp > highPassOutBelowHz;
    if (highPassOn)
    {
        for (auto& filter : sidechain)
            filter.design (next.sidechainHp, internalRate, sidechainDamping);
        sidechainDesigned = true;
    }

    detectorScale.setTarget (scale);
    detectorOffset.setTarget (offset);
    makeupGain.setTarget (decibelsToGain (next.makeup));
    highPassAmount.setTarget (highPassOn ? 1.0f : 0.0f);
    mixAmount.setTarget (next.mix);
    outAmount.setTarget ((next.bypass || ! next.in) ? 1.0f : 0.0f);
}

void Engine::clearSignalState() noexcept
{
    path.clearFilters();
    keyFrame.clear();
    for (auto& filter : sidechain)
        filter.clear();
    envelope = slowEnvelope = lastGainReduction = previousPeak = 0.0;
}

void Engine::reset() noexcept
{
    clearSignalState();
    path.dry.clear();
    for (auto& resting : restingRows)
        resting = false;
    for (auto* ramp : { &detectorScale, &detectorOffset, &makeupGain, &highPassAmount, &mixAmount, &outAmount })
        jumpToTarget (*ramp);
    inputPeak = outputPeak = 0.0f;
    largestGainReduction = 0.0;
}

void Engine::setExternalKey (const float* const* channels, int count) noexcept
{
    keyChannels = count > 0 ? channels : nullptr;
    numKeyChannels = channels != nullptr ? std::clamp (count, 0, 2) : 0;
}

// On x86-64 Linux built twice, for AVX2 and for the baseline, picked once at
// load time. Both builds run the same additions, multiplications, divisions
// and square roots in the same order (no fused multiply-add), so they give
// the same bits; the kernel is inlined so that its build follows.
ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    inputPeak = outputPeak = 0.0f;
    largestGainReduction = 0.0;
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk (channels, start, std::min (chunkSamples, numSamples - start));
    return true;
}

// The chunk goes through the kernel stage by stage: up-sampling, the
// detector, the gain computer, the gains, down-sampling. Only the gain
// computer is one chain from frame to frame; the rest overlaps across
// frames. The ramps tick once per frame or host sample whatever happens, so
// they are taken once per chunk; what a non-finite output clears is
// recomputed from the sample after it.
void Engine::processChunk (float* const* channels, int start, int numSamples) noexcept
{
    float in[2][chunkSamples], dryIn[2][chunkSamples];
    for (int ch = 0; ch < numChannels; ++ch)
    {
        sanitiseBlock (channels[ch] + start, in[ch], numSamples, inputPeak);
        path.dry.block (ch, in[ch], dryIn[ch], numSamples);
    }

    const int framesPerSample = path.framesPerSample();
    // The four internal-rate ramps tick once per frame, the mix and out
    // ramps once per host sample.
    LinearRamp* const rowRamps[numRampRows] = { &detectorScale, &detectorOffset, &makeupGain,
                                                &highPassAmount, &mixAmount,     &outAmount };
    for (int r = 0; r < numRampRows; ++r)
        fillRampRow (*rowRamps[r], rampValues[r], restingRows[r], numSamples * (r < 4 ? framesPerSample : 1));
    const float* const mixValues = rampValues[4];
    const float* const outValues = rampValues[5];

    const float* const inputs[2] = { in[0], in[1] };
    int from = 0;
    while (from < numSamples)
    {
        float wet[2][chunkSamples];
        double reductions[chunkFrames];
        const float* const ramps[4] = { rampValues[0] + from * framesPerSample, rampValues[1] + from * framesPerSample,
                                        rampValues[2] + from * framesPerSample,
                                        rampValues[3] + from * framesPerSample };
        float* const wetOut[2] = { wet[0], wet[1] };
        processOversampled (inputs, from, numSamples, start + from, ramps, wetOut, reductions);

        // Mixed at once and checked in one pass. The stretch is taken up to
        // its first sample with a non-finite output, which is written as 0
        // and clears the kernel; the rest of the chunk starts over after it.
        // (The dry lines and ramps keep going.)
        const int count = numSamples - from;
        float mixed[2][chunkSamples];
        bool finite = true;
        for (int ch = 0; ch < numChannels; ++ch)
            inLanes (count, [&] (int n, auto lanes) {
                typename decltype (lanes)::type dryValue, wetValue, m, o;
                load (dryIn[ch] + from + n, dryValue);
                load (wet[ch] + n, wetValue);
                load (mixValues + from + n, m);
                load (outValues + from + n, o);
                const auto u = dryValue + (wetValue - dryValue) * m;
                const decltype (u) out = o < 1.0f ? u + (dryValue - u) * o : dryValue;
                finite &= allFinite (out);
                store (out, mixed[ch] + n);
            });
        int taken = count;
        if (! finite)
            for (taken = 0; taken < count; ++taken)
                if (! std::isfinite (mixed[0][taken]) || (numChannels > 1 && ! std::isfinite (mixed[1][taken])))
                    break;

        largestGainReduction =
            std::max (largestGainReduction, largestOf (reductions, std::min (taken + 1, count) * framesPerSample));
        for (int ch = 0; ch < numChannels; ++ch)
        {
            PeakLanes peak;
            inLanes (taken, [&] (int n, auto lanes) {
                typename decltype (lanes)::type x;
                load (mixed[ch] + n, x);
                peak.take (x);
                store (x, channels[ch] + start + from + n);
            });
            outputPeak = std::max (outputPeak, peak.largest());
        }
        if (taken == count)
            break;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            float out = mixed[ch][taken];
            if (! std::isfinite (out))
            {
                clearSignalState();
                out = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (out));
            channels[ch][start + from + taken] = out;
        }
        from += taken + 1;
    }
}

// Host samples from..numSamples of the chunk, the first of them host sample
// keyStart of the block: up, detector, gain computer, gains, down. wet and
// reductions start at the first of them.
void Engine::processOversampled (const float* const* in, int from, int numSamples, int keyStart,
                                 const float* const* ramps, float* const* wet, double* reductions) noexcept
{
    const bool stereo = numChannels == 2;
    const int count = numSamples - from;
    const int numFrames = count * path.framesPerSample();

    // A mono engine's right channel would only repeat the left one, so its
    // half-band channel 1 is left idle.
    float left[chunkFrames], right[chunkFrames];
    path.up (0, in[0] + from, left, count);
    if (stereo)
        path.up (1, in[1] + from, right, count);

    // The detector's peaks are taken for the whole stretch ahead of the gain
    // computer: they need nothing of its chain.
    double peaks[chunkFrames];
    detectPeaks (left, right, count, keyStart, ramps[3], peaks);

    SubStepRows rows;
    computeGains (peaks, ramps[0], ramps[1], numFrames, rows);
    frameReductions (rows, numFrames, reductions);
    lastGainReduction = reductions[numFrames - 1];
    applyReductions (reductions, ramps[2], numFrames, left, right);

    path.down (0, left, wet[0], count);
    if (stereo)
        path.down (1, right, wet[1], count);
}

// Each frame's detector peak: the larger channel's magnitude, of the key
// when keyed, through the side-chain high-pass by the ramped amount h.
void Engine::detectPeaks (const float* left, const float* right, int count, int keyStart, const float* highPass,
                          double* peaks) noexcept
{
    const bool stereo = numChannels == 2;
    const int framesPerSample = path.framesPerSample();
    const int numFrames = count * framesPerSample;
    const bool filtersRun = sidechainDesigned;
    const auto detect = [this, filtersRun] (int i, float x, float h) {
        // Until the high-pass is first switched in, its filters have zero
        // coefficients and states: they pass the detector unchanged and stay
        // at rest, so they need not run.
        const float hp = filtersRun ? sidechain[i].highPass (x) : x;
        return std::fabs ((double) x + ((double) hp - (double) x) * (double) h);
    };
    if (keyed())
        for (int n = 0; n < count; ++n)
        {
            keyFrame.load (path, keyChannels, numKeyChannels, keyStart + n);
            for (int f = n * framesPerSample; f < (n + 1) * framesPerSample; ++f)
            {
                peaks[f] = std::max (detect (0, keyFrame[0], highPass[f]), detect (1, keyFrame[1], highPass[f]));
                keyFrame.advance (path);
            }
        }
    else if (! filtersRun)
        // Without the filters the detector is the plain peak, whatever the
        // high-pass amount, as x + (x - x) h is x.
        inLanes (numFrames, [&] (int f, auto lanes) {
            typename decltype (lanes)::type l, r;
            load (left + f, l);
            magnitude (l);
            if (stereo)
            {
                load (right + f, r);
                magnitude (r);
                l = l < r ? r : l;
            }
            widen (l, peaks + f);
        });
    else if (stereo)
        for (int f = 0; f < numFrames; ++f)
            peaks[f] = std::max (detect (0, left[f], highPass[f]), detect (1, right[f], highPass[f]));
    else
        for (int f = 0; f < numFrames; ++f)
            peaks[f] = detect (0, left[f], highPass[f]);
}

// The gain computer over the frames, from the engine's envelopes on, which
// it leaves where the last frame took them; each sub-step's envelopes go to
// rows. The gain is carried from sub-step to sub-step by factors; the exact
// gain of every eighth frame's end state, computed off the chain, corrects
// the carried one eight frames later, so it never strays by more than the
// rounding of sixteen frames' factors (a few times 2^-49), far below what T
// resolves; each stretch starts from the exact gain. (The exponential every
// frame took a tenth of the loop.) The state is held in locals meanwhile,
// which the stores of the samples cannot alias.
void Engine::computeGains (const double* peaks, const float* scales, const float* offsets, int numFrames,
                           SubStepRows& rows) noexcept
{
    static_assert (numSubSteps == subSteps);
    const bool feedForward = keyed();
    GainState state { envelope, slowEnvelope, previousPeak, 0.0, 1.0 };
    state.gain = feedForward ? 1.0 : fastmath::exp (fastLog * envelope + slowLog * slowEnvelope);
    const auto attackSeriesOf = [] (double cA, double k) {
        const double k2 = k * k;
        return GainCoefficients::AttackSeries { 1.0 + cA,      cA * k,        cA * (k2 * 0.5), cA * (k2 * (k * (1.0 / 6.0))),
                                                cA * (k2 * (k2 * (1.0 / 24.0))), 0.5 * k, k2 * 0.125, k * (1.0 / 6.0),
                                                k * 0.125 };
    };
    const GainCoefficients coefficients { attackCoefficient,
                                          attackTake,
                                          releaseKeep,
                                          releaseTake,
                                          slowCoefficient,
                                          fastWeight,
                                          slowWeight,
                                          feedForward ? 0.0 : fastLog,
                                          feedForward ? 0.0 : slowLog,
                                          feedForward ? 0.0 : releaseLog,
                                          feedForward ? 0.0 : slowStepLog,
                                          shortSeries,
                                          attackSeriesOf (attackCoefficient, feedForward ? 0.0 : fastLog) };
    if (! feedForward && coefficients.shortSeries)
        processSubSteps (state, coefficients, peaks, scales, offsets, numFrames, rows);
    else
        for (int f = 0; f < numFrames; ++f)
        {
            const bool correct = f % correctionFrames == correctionFrames - 1;
            processSample (state, coefficients, peaks[f], scales[f], offsets[f], feedForward, correct, rows, f);
        }
    envelope = state.envelope;
    slowEnvelope = state.slow;
    previousPeak = state.previousPeak;
}

// Each frame's gain reduction, the weights taken once for its four
// sub-steps' envelopes, added in sub-step order from 0 as one frame at a
// time would.
void Engine::frameReductions (const SubStepRows& rows, int numFrames, double* reductions) const noexcept
{
    const double fast = fastWeight, slow = slowWeight;
    const auto frameOf = [&] (int at, auto lanes) {
        using V = typename decltype (lanes)::type;
        V envelopeSum {}, slowSum {};
        for (int j = 0; j < subSteps; ++j)
        {
            V e, s;
            loadDoubles (rows.envelope[j] + at, e);
            loadDoubles (rows.slow[j] + at, s);
            envelopeSum = envelopeSum + e;
            slowSum = slowSum + s;
        }
        storeDoubles ((fast * envelopeSum + slow * slowSum) / subSteps, reductions + at);
    };
    int at = 0;
    for (; at + 4 <= numFrames; at += 4)
        frameOf (at, LaneTag<dsp::DoubleQuad> {});
    for (; at < numFrames; ++at)
        frameOf (at, LaneTag<double> {});
}

// The frames' gains 10^(-GR / 20) applied, then the makeup gain. They need
// nothing of the loop's chain: four frames at a time after it.
void Engine::applyReductions (const double* reductions, const float* makeupGains, int numFrames, float* left,
                              float* right) const noexcept
{
    const bool stereo = numChannels == 2;
    double gains[chunkFrames];
    int f = 0;
    if (! keyed())
        for (; f + 4 <= numFrames; f += 4)
        {
            dsp::DoubleQuad reduction, gain;
            loadDoubles (reductions + f, reduction);
            dsp::expQuad (reduction * -decibelsToLogGainDouble, gain);
            storeDoubles (gain, gains + f);
        }
    for (; f < numFrames; ++f)
        gains[f] = fastmath::exp (-reductions[f] * decibelsToLogGainDouble);
    // Four frames at a time: the product in double, rounded to float, then
    // the makeup gain, as one frame at a time would take them.
    for (f = 0; f + 4 <= numFrames; f += 4)
    {
        dsp::DoubleQuad gain;
        dsp::FloatLanes makeup;
        loadDoubles (gains + f, gain);
        __builtin_memcpy (&makeup, makeupGains + f, sizeof makeup);
        for (float* samples : { left, right })
        {
            if (samples == right && ! stereo)
                break;
            dsp::FloatLanes x;
            __builtin_memcpy (&x, samples + f, sizeof x);
            const dsp::DoubleQuad product = __builtin_convertvector (x, dsp::DoubleQuad) * gain;
            x = __builtin_convertvector (product, dsp::FloatLanes) * makeup;
            __builtin_memcpy (samples + f, &x, sizeof x);
        }
    }
    for (; f < numFrames; ++f)
    {
        const float makeup = makeupGains[f];
        left[f] = (float) (left[f] * gains[f]) * makeup;
        if (stereo)
            right[f] = (float) (right[f] * gains[f]) * makeup;
    }
}

// The gain computer over a stretch of frames, unkeyed with the short series
// on: the frames' sub-steps as one run, in which the release sub-steps, the
// usual kind, go through a loop of their own; the first sub-step that is
// not such a release goes through subStep, as do all where G H is too large
// for the series. The carried gain is corrected where a frame loop would
// correct it, every correctionFrames frames. Leaves row j, column f of rows
// as the frame loop does.
void Engine::processSubSteps (GainState& state, const GainCoefficients& k, const double* peaks, const float* scales,
                              const float* offsets, int numFrames, SubStepRows& rows) noexcept
{
    constexpr int correctionSubSteps = correctionFrames * subSteps;
    const int count = numFrames * subSteps;
    // Each sub-step's G pk, with a 0 past the last; each frame's G H, and
    // the same where the series hold, else NaN, which no target takes for
    // an unclamped one, with a 0 past the last frame (where the last
    // sub-step forms log terms nothing reads).
    double scaledPeaks[chunkFrames * subSteps + 1];
    double scaledOffsets[chunkFrames], seriesOffsets[chunkFrames + 1];
    double previous = state.previousPeak;
    for (int f = 0; f < numFrames; ++f)
    {
        const double scale = scales[f], scaledOffset = scale * (double) offsets[f];
        for (int j = 1; j <= subSteps; ++j)
            scaledPeaks[f * subSteps + j - 1] = scale * (previous + (j / (double) subSteps) * (peaks[f] - previous));
        previous = peaks[f];
        scaledOffsets[f] = scaledOffset;
        seriesOffsets[f] = scaledOffset <= shortSeriesOffsetLimit ? scaledOffset : std::numeric_limits<double>::quiet_NaN();
    }
    scaledPeaks[count] = 0.0;
    seriesOffsets[numFrames] = 0.0;
    state.previousPeak = previous;

    double level = scaledPeaks[0] * state.gain;
    const auto take = [&] (const SubStep& step, int i) {
        state.envelope = step.envelope;
        state.slow = step.slow;
        state.gain = step.gainBase * step.lastFactor;
        const double nextScaledPeak = scaledPeaks[i + 1];
        level = (nextScaledPeak * step.gainBase) * step.lastFactor;
        rows.envelope[i % subSteps][i / subSteps] = state.envelope;
        rows.slow[i % subSteps][i / subSteps] = state.slow;
    };
    // A release's step is led by the envelopes' log terms a (G H + env) and
    // b (G H + slow). Within a run they are carried, each formed from the
    // envelopes the sub-step started from rather than after the new ones:
    // the release moves a env by take y, y = y1 + z its log gain step, and
    // b slow by b cS (t' - slow), which is left as the factor
    // 1 - b cS (t' - slow) on the next sub-step's gain (b cS is below 6.3e-13,
    // so the factor is exp of its log but for less than 2^-72).
    const double slowTakeLog = k.slowStepLog * k.slow;
    int i = 0;
    while (i < count)
    {
        const int end = std::min (count, (i / correctionSubSteps + 1) * correctionSubSteps);
        double releaseShift = k.releaseLog * (seriesOffsets[i / subSteps] + state.envelope);
        double slowShift = k.slowStepLog * (seriesOffsets[i / subSteps] + state.slow);
        double pending = 1.0;
        // a L and b L, carried like L.
        double aLevel = k.releaseLog * level, bLevel = k.slowStepLog * level;
        for (; i < end; ++i)
        {
            const double scaledOffset = seriesOffsets[(unsigned) i / subSteps];
            const double start = state.envelope, slowStart = state.slow, startGain = state.gain;
            if (! isUnclampedTarget (level - scaledOffset) || level - scaledOffset > start)
                break;
            // The release with short series. The predictor e1 moves the
            // envelope by take (t - env), the release by take (T(e1) - env),
            // so their log gain steps are y1 = a (t - env) and
            // y = a (T(e1) - env), a = w1 ln(10)/20 x take; T(e1) = L exp(y1)
            // - H G, so y = y1 + z with z = A Y, A = a L, Y = exp(y1) - 1.
            // The bounds on a, b and L make |y1| <= 2^-12 and |z| <= 2^-21.
            // With B = b L, the slow step's log b (t' - slow) is
            // b (t - slow) + B (exp(y) - 1); so the gain takes exp(y1),
            // exp(b (t - slow)) and exp(W), W = z + B (exp(y) - 1), which is
            // c Y + A B Y^2 with c = A + B + A B but for B z^2 (1 + Y) / 2,
            // below 2^-56. |W| <= 2^-21.1, so exp(W) is 1 + W + W^2 / 2 to
            // 2^-65, taken as 1 + c y1 + c y1^2 (1/2 + y1/6)
            // + (c y1)^2 (1 + y1) / 2 + A B y1^2: each term left out is below
            // 2^-57.
            const double y1 = aLevel - releaseShift;
            const double y1Squared = y1 * y1;
            const double q = (0.5 + y1 * (1.0 / 6.0)) + y1Squared * (1.0 / 24.0);
            const double y1q = y1Squared * q;
            const double predicted = (1.0 + y1) + y1q;
            const double grown = y1 + y1q; // Y
            const double slowFactor = expSeries3 (bLevel - slowShift);
            const double ab = aLevel * bLevel;
            const double c = (aLevel + bLevel) + ab;
            const double square = (c * c) * (y1Squared * (0.5 + 0.5 * y1)) + ab * y1Squared;
            const double lastFactor =
                ((1.0 + (aLevel + bLevel) * y1) + (ab * y1 + (c * y1Squared) * (0.5 + y1 * (1.0 / 6.0)))) + square;
            const double predictedLevel = level * predicted;
            const double towards = predictedLevel - scaledOffset;
            const double z = aLevel * grown;
            // T(env') = L exp(y) - G H, with exp(z) as 1 + z: z^2 / 2 leaves
            // below 2^-35 of 28.334 + 256, which cS takes far below the
            // slow path's last place.
            const double settled = (predictedLevel + predictedLevel * z) - scaledOffset;
            if (! (towards <= maxGainReductionDb && settled >= 0.0))
                break;
            state.envelope = start * k.releaseKeep + towards * k.releaseTake;
            const double rise = settled - slowStart;
            state.slow = slowStart + k.slow * rise;
            const double nextOffset = seriesOffsets[(unsigned) (i + 1) / subSteps];
            // take z is below 2^-34, so z may be a L y1 (1 + y1 / 2) for it, a
            // part in 2^-26 off, which keeps it off the loop's chain.
            releaseShift = (k.releaseLog * (nextOffset + start) + k.releaseTake * y1)
                           + (k.releaseTake * aLevel) * (y1 * (1.0 + 0.5 * y1));
            slowShift = k.slowStepLog * (nextOffset + slowStart);
            const double held = pending;
            pending = 1.0 - slowTakeLog * rise;
            const double nextScaledPeak = scaledPeaks[i + 1];
            state.gain = (((startGain * held) * slowFactor) * predicted) * lastFactor;
            const double base = ((nextScaledPeak * startGain) * held) * slowFactor;
            level = (base * predicted) * lastFactor;
            aLevel = ((k.releaseLog * base) * predicted) * lastFactor;
            bLevel = ((k.slowStepLog * base) * predicted) * lastFactor;
            rows.envelope[(unsigned) i % subSteps][(unsigned) i / subSteps] = state.envelope;
            rows.slow[(unsigned) i % subSteps][(unsigned) i / subSteps] = state.slow;
        }
        // Then the sub-steps up to the next release the loop above takes.
        for (bool first = true; i < end; first = false, ++i)
        {
            const int f = i / subSteps;
            const double t = level - seriesOffsets[f];
            if (! first && isUnclampedTarget (t) && t <= state.envelope)
                break;
            take (subStep (state, k, level, scaledOffsets[f], seriesOffsets[f] == scaledOffsets[f], false), i);
        }
        if (i == end && i % correctionSubSteps == 0 && i < count)
        {
            state.gain *= state.correction;
            state.correction = 2.0 - state.gain * fastmath::exp (-(k.fastLog * state.envelope + k.slowLog * state.slow));
            level = scaledPeaks[i] * state.gain;
        }
    }
}

// One frame of the gain computer: four sub-steps of the envelope towards the
// target T(e) = clamp(G (gain(e) pk - H), 0, 28.334) with gain(e) =
// 10^(-(w1 e + w2 slow) / 20): fed back, the detector sees the peak after the
// gain the envelope stands for. Keyed, the gain is 1 and T does not depend
// on e, which turns every step below into the plain one-pole step. gain is
// the detector gain at the current envelope and slow path, carried along.
// Leaves each sub-step's envelopes in column f of rows. Keyed engines take
// their frames through here; unkeyed ones through processSubSteps.
void Engine::processSample (GainState& state, const GainCoefficients& k, double peak, double scale, double offset,
                            bool feedForward, bool correct, SubStepRows& rows, int f) noexcept
{
    double& envelope = state.envelope;
    double& slowEnvelope = state.slow;
    double& previousPeak = state.previousPeak;
    double& gain = state.gain;
    const double fLog = k.fastLog;
    const double sLog = k.slowLog;
    const double scaledOffset = scale * offset;
    const bool series = ! feedForward && k.shortSeries && scaledOffset <= shortSeriesOffsetLimit;


    double scaledPeaks[subSteps + 1];
    for (int j = 1; j <= subSteps; ++j)
        scaledPeaks[j - 1] = scale * (previousPeak + (j / (double) subSteps) * (peak - previousPeak));
    scaledPeaks[subSteps] = 0.0;

    // The detector level G pk gain of the sub-step is carried as well: the
    // next one's is formed from the last factor of the gain rather than after
    // it.
    double level = scaledPeaks[0] * gain;
    // Left rolled: unrolled four times, the loop took 3 % fewer
    // instructions but ran about 5 % slower, its code four times as large.
    for (int j = 1; j <= subSteps; ++j)
    {
        const SubStep step = subStep (state, k, level, scaledOffset, series, feedForward);
        const double gainBase = step.gainBase, lastFactor = step.lastFactor;
        const double nextScaledPeak = scaledPeaks[j];
        envelope = step.envelope;
        slowEnvelope = step.slow;
        gain = gainBase * lastFactor;
        level = (nextScaledPeak * gainBase) * lastFactor;
        rows.envelope[j - 1][f] = envelope;
        rows.slow[j - 1][f] = slowEnvelope;
    }
    previousPeak = peak;

    if (! feedForward)
    {
        // The correction from the exact gain's reciprocal, without a
        // division: the carried gain times it is 1 + eps, eps within the
        // rounding of a few frames' factors and their series' omitted terms
        // (far below 2^-40), so 1 / (1 + eps) is 2 - gain x reciprocal but
        // for eps^2 < 2^-80.
        if (correct)
        {
            gain *= state.correction;
            state.correction = 2.0 - gain * fastmath::exp (-(fLog * envelope + sLog * slowEnvelope));
        }
    }
}

// One sub-step of the gain computer from the state and the level L = G pk
// gain it starts from: the new envelopes, and the new gain as gainBase x
// lastFactor, the factor last to be known. With T unclamped at the envelope
// an attack is evaluated with short series and fewer operations on the
// chain; where a clamp would act, or a series would leave its range, the
// sub-step is evaluated in full instead. (The unclamped releases go through
// the release loop of processSubSteps; one that comes here is one that loop
// left where a clamp may act, and the full evaluation takes it.)
Engine::SubStep Engine::subStep (const GainState& state, const GainCoefficients& k, double level, double scaledOffset,
                                 bool series, bool feedForward) const noexcept
{
    const double t = level - scaledOffset; // T(env) while it is not clamped
    SubStep step;
    if (series && isUnclampedTarget (t) && t > state.envelope && seriesAttack (state, k, level, scaledOffset, step))
        return step;

    // Unkeyed, the full evaluation is the rare way: out of line, it leaves
    // the registers of the loop to the short series.
    const double start = state.envelope, slowStart = state.slow, startGain = state.gain;
    return feedForward ? fullSubStep (start, slowStart, startGain, level, scaledOffset, k.fastLog, k.releaseLog, k.slowStepLog)
                       : fullSubStepOutOfLine (start, slowStart, startGain, level, scaledOffset, k.fastLog, k.releaseLog,
                                               k.slowStepLog);
}

namespace
{

// The backward-Euler attack in d = e - env with the short series:
// f(env + d) = f0 + p1 d - R d^2 (1/2 + k d / 6 + k^2 d^2 / 24) with k the
// fast log factor, f0 = cA (env - t), p1 = 1 + cA - cA L k and R = cA L k^2
// (the exponential's series with T's constant parts gathered), written as
// f0 + p1 d - r2 d^2 - d^3 (r3 + r4 d), four operations deep from d; and
// the bracket [lo, hi] of its root with f at both ends.
struct AttackBracket
{
    double f0, p1, r2, r3, r4;
    double lo, flo, hi, fhi;

    [[gnu::always_inline]] double f (double d) const noexcept
    {
        const double d2 = d * d;
        return ((f0 + p1 * d) - r2 * d2) - (d2 * d) * (r3 + r4 * d);
    }
};

// The new gain's factor exp(X) over the start's, X = k1 d + c2 d^2 +
// c3 d^3 + c4 d^4, in its product form to d^4, taken at twice the step x:
// (1 + k1 x) + x^2 (q2 + q3 x + q4 x^2), its coefficients scaled by powers
// of 2 (exactly) for the doubled argument.
struct StepFactor
{
    double k1, c2, q2, q3, q4;

    [[gnu::always_inline]] double at (double twice) const noexcept
    {
        const double twiceSquared = twice * twice;
        return (1.0 + k1 * twice) + twiceSquared * ((q2 + q3 * twice) + q4 * twiceSquared);
    }
};

// The usual course of the attack, taken straight: f is concave on the
// bracket (f'' = -R exp(k d) < 0), so the first false-position point lies
// above the root, and the second, from the halved low end, below it and
// within the tolerance of the first. Its tests come last and wait for
// nothing the next sub-step needs. Sets the new envelope, the step and the
// factor and returns true when that course holds; any other is searched in
// full.
[[gnu::always_inline]] inline bool straightAttack (const AttackBracket& b, double gHi, double start, const StepFactor& q,
                                                   double& envelope, double& d, double& lastFactor) noexcept
{
    if (! (b.hi > solveTolerance && b.fhi > 0.0))
        return false;
    // The first point -(hi flo) / (fhi - flo) with lo = 0 is -flo / g(hi),
    // as fhi - flo = hi g(hi): it need not wait for f(hi).
    const double m1 = -b.f0 / gHi;
    // The second, -(m1 flo / 2) / (f(m1) - flo / 2), is m1 / (1 + rho) with
    // rho = 2 f(m1) / |f0|; for 0 < rho <= 2^-14 it is
    // m1 (1 - rho + rho^2 - rho^3) but for less than 2^-56 m1, without a
    // division. Half the gap between the points, (m1 - m2) / 2, is then
    // shrink = m1 rho (1 - rho) (1 + rho^2) / 2.
    const double rho = b.f (m1) * (-2.0 / b.f0);
    const double halfRhoM1 = (0.5 * m1) * rho;
    const double shrinkApprox = halfRhoM1 * (1.0 - rho);
    const double shrink = shrinkApprox * (1.0 + rho * rho);
    const double m2 = m1 - (shrink + shrink);
    // No clamp acted, the first point lay above and the second below, and
    // the bracket [m2, m1] closed. (With m1 above the tolerance, m1 >= 0;
    // m2 <= m1 as rho > 0; and m2 < 0 would leave the bracket wider than
    // m1.)
    if (! (m1 <= b.hi && m1 > solveTolerance && rho > 0.0 && rho <= 0x1p-14 && ! (b.f (m2) > 0.0)
           && ! (shrink + shrink > solveTolerance)))
        return false;
    // The step (m1 + m2) / 2 is m1 - shrink.
    envelope = (start + m1) - shrink;
    d = m1 - shrink;
    // The factor F at twice the step as its value and slope at 2 m1, known
    // before m2: the next term, F'' (m2 - m1)^2 / 2 with F'' ~ k1^2 and
    // |m2 - m1| <= 1e-7, is below 2^-55.7. F' is F X', and X' is
    // k1 + 2 c2 x to a part in 2^-34; shrinkApprox is shrink to a part in
    // rho^2 <= 2^-28, which leaves F' (m2 - m1) (below 2^-27.4) within
    // 2^-55.
    const double x1 = m1 + m1;
    const double atFirst = q.at (x1);
    const double twiceSlope = atFirst * (2.0 * (q.k1 + (q.c2 + q.c2) * x1));
    lastFactor = atFirst - twiceSlope * shrinkApprox;
    return true;
}

// The attack's root by false position with the stale end halved
// (Illinois), at most maxSolveIterations points: the step, the new envelope
// and the factor at twice the step.
[[gnu::always_inline]] inline void searchAttack (AttackBracket& b, double start, const StepFactor& q, double& envelope,
                                                 double& d, double& lastFactor) noexcept
{
    const auto narrow = [&] (double m) {
        m = m < b.lo ? b.lo : std::min (m, b.hi);
        const double fm = b.f (m);
        const bool above = fm > 0.0;
        b.hi = above ? m : b.hi;
        b.lo = above ? b.lo : m;
        b.fhi = above ? fm : b.fhi * 0.5;
        b.flo = above ? b.flo * 0.5 : fm;
    };
    // The first false-position point with lo = 0, whose product lo fhi is
    // 0, without it; and the second the same way while lo is still 0.
    // (hi - 0 is hi.)
    int it = 0;
    if (b.hi > solveTolerance && b.fhi > 0.0)
    {
        narrow (-(b.hi * b.flo) / (b.fhi - b.flo));
        ++it;
        if (b.lo == 0.0 && b.hi > solveTolerance && b.fhi > 0.0)
        {
            narrow (-(b.hi * b.flo) / (b.fhi - b.flo));
            ++it;
        }
    }
    for (; it < maxSolveIterations && b.hi - b.lo > solveTolerance && b.fhi > 0.0; ++it)
        // The false-position point, with the two products side by side
        // rather than one after the other.
        narrow ((b.lo * b.fhi - b.hi * b.flo) / (b.fhi - b.flo));
    const double twice = b.fhi > 0.0 ? b.lo + b.hi : b.hi + b.hi;
    lastFactor = q.at (twice);
    d = 0.5 * twice;
    envelope = start + d;
}

} // namespace

// The attack sub-step with short series, for T unclamped at the envelope
// and t above it: on [env, hi] T only falls from t, so it stays unclamped
// once T(hi) >= 0, and |w1 d ln(10)/20| <= 2^-10 keeps the series exact.
// False (nothing set) where either fails; the full evaluation takes over.
bool Engine::seriesAttack (const GainState& state, const GainCoefficients& k, double level, double scaledOffset,
                           SubStep& step) const noexcept
{
    const double fLog = k.fastLog;
    const double slowLogStep = k.slowStepLog;
    const double start = state.envelope, slowStart = state.slow, startGain = state.gain;
    const double t = level - scaledOffset;

    // The attack ends with the slow step's factor exp(b (t' - slow)),
    // b = w2 ln(10)/20 x cS, for t' = L exp(y) - H G, where y is the log
    // step of the detector gain to the new envelope. Since
    // t' - slow = (t - slow) + L (exp(y) - 1), the new gain is
    // exp(y (1 + b L) + b (t - slow)) exp(delta) with
    // delta = b L (exp(y) - 1 - y), |delta| < 2^-34, whose exponential is
    // 1 + delta to 2^-68.
    const double bLevel = slowLogStep * level;
    const double onePlusB = 1.0 + bLevel;
    const double slowStep = slowLogStep * (t - slowStart);
    const double slowFactor = expSeries3 (slowStep);

    const double cA = k.attack;
    const auto& series = k.attackSeries;
    // The explicit estimate's step take (t - env), with t - env as
    // L - (G H + env): env is known before L.
    const double hi0 = k.attackTake * (level - (scaledOffset + start));
    AttackBracket b { cA * (start - t),
                      series.onePlus - level * series.log1,
                      level * series.log2,
                      level * series.log3,
                      level * series.log4,
                      0.0,
                      0.0,
                      hi0,
                      0.0 };
    b.flo = b.f0;
    // f(d) = f0 + d g(d) with g(d) = p1 - r2 d - d^2 (r3 + r4 d).
    const double gHi = (b.p1 - b.r2 * hi0) - (hi0 * hi0) * (b.r3 + b.r4 * hi0);
    b.fhi = b.f0 + hi0 * gHi;
    // f(hi) = cA (t - T(hi)), so T(hi) >= 0 is f(hi) <= cA t.
    if (! (fLog * hi0 >= -0x1p-10 && b.fhi <= cA * t))
        return false;

    // exp(y (1 + b L)) exp(delta), delta = b L (exp(y) - 1 - y), is exp(X)
    // with X = k1 d + c2 d^2 + c3 d^3 + c4 d^4, k1 = k (1 + b L) and
    // cn = b L k^n / n!, but for |b L| y^5 / 120 < 2^-69; |X| <= 2^-10
    // (1 + 2^-13), so its series to X^4 leaves less than 2^-56.9, and so
    // does its product form to d^4 here, whose terms left out (c2^2 d^4 / 2
    // and beyond) are below 2^-68. Its coefficients come while the search
    // runs.
    const double k1 = series.halfLog * onePlusB; // halved, for twice the step
    const double k1Squared = k1 * k1;
    const double c2 = bLevel * series.eighthLogSquared;
    const double c3 = c2 * series.sixthLog;
    const double c4 = c3 * series.eighthLog;
    const StepFactor q { k1, c2, c2 + 0.5 * k1Squared, (c3 + k1 * c2) + k1Squared * (k1 * (1.0 / 6.0)),
                         (c4 + k1 * c3) + k1Squared * (0.5 * c2 + k1Squared * (1.0 / 24.0)) };

    double envelope = start, d = 0.0, lastFactor = 1.0;
    if (! straightAttack (b, gHi, start, q, envelope, d, lastFactor))
        searchAttack (b, start, q, envelope, d, lastFactor);

    const double y = fLog * d;
    const double settled = level * expSeries4 (y) - scaledOffset;
    step = { envelope, slowStart + k.slow * (settled - slowStart), startGain * slowFactor, lastFactor };
    return true;
}

// A sub-step evaluated in full: where T clamps, where a short series would
// leave its range, and keyed. Returns the new envelopes and the new gain as
// gainBase x lastFactor.
Engine::SubStep Engine::fullSubStep (double start, double slowStart, double startGain, double level,
                                     double scaledOffset, double fLog, double fastReleaseLog,
                                     double slowLogStep) const noexcept
{
    // The clamp as max then min: the same result, without branches.
    const auto targetOf = [scaledOffset] (double x) {
        return std::min (std::max (x - scaledOffset, 0.0), maxGainReductionDb);
    };
    const double startLevel = level;
    const auto factorAt = [&] (double e) { return expOfStep (fLog * (e - start)); };
    const double target = targetOf (startLevel);
    double settled = target, settledGain = startGain, envelope = start;

    if (target > start)
    {
        // Backward-Euler attack: env' = (env + cA T(env')) / (1 + cA).
        // f(e) = (1 + cA) e - cA T(e) - env is negative at env and not
        // negative at the explicit estimate, because T falls as e
        // rises. False position with the stale end halved (Illinois)
        // closes the bracket in a few steps.
        const double cA = attackCoefficient;
        const auto f = [&] (double e) {
            return (1.0 + cA) * e - cA * targetOf (startLevel * factorAt (e)) - start;
        };
        double lo = start, flo = cA * (start - target);
        double hi = start * attackKeep + target * attackTake, fhi = f (hi);
        for (int it = 0; it < maxSolveIterations && hi - lo > solveTolerance && fhi > 0.0; ++it)
        {
            double m = lo - (hi - lo) * flo / (fhi - flo);
            m = m < lo ? lo : std::min (m, hi);
            const double fm = f (m);
            if (fm > 0.0)
            {
                hi = m;
                fhi = fm;
                flo *= 0.5;
            }
            else
            {
                lo = m;
                flo = fm;
                fhi *= 0.5;
            }
        }
        envelope = fhi > 0.0 ? 0.5 * (lo + hi) : hi;
        const double factor = factorAt (envelope);
        settledGain = startGain * factor;
        settled = targetOf (startLevel * factor);
    }
    else
    {
        // A predictor step e1 = (env + cR t) / (1 + cR), then the
        // release towards the target e1 would see. Both move the
        // envelope from env by take x (target - env), so the gain at
        // e1 and at the new envelope follows from the targets alone.
        // With env and t both 0 (nothing to release) every factor is
        // exactly 1 and every value stays, which is the step's result
        // then.
        const double predicted = expOfStep (fastReleaseLog * (target - start));
        const double predictedLevel = startLevel * predicted;
        const double towards = targetOf (predictedLevel);
        envelope = start * releaseKeep + towards * releaseTake;
        const double settling = expOfStep (fastReleaseLog * (towards - target));
        settledGain = (startGain * predicted) * settling;
        settled = targetOf (predictedLevel * settling);
    }

    return { envelope, slowStart + slowCoefficient * (settled - slowStart), settledGain,
             expOfStep (slowLogStep * (settled - slowStart)) };
}

Engine::SubStep Engine::fullSubStepOutOfLine (double start, double slowStart, double startGain, double level,
                                              double scaledOffset, double fLog, double fastReleaseLog,
                                              double slowLogStep) const noexcept
{
    return fullSubStep (start, slowStart, startGain, level, scaledOffset, fLog, fastReleaseLog, slowLogStep);
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = (float) largestGainReduction;
}

} // namespace orvik::buscomp
