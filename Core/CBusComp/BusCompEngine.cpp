#include "Core/CBusComp/BusCompEngine.h"

#include <algorithm>
#include <cmath>

#include "engine/dsp/FastMath.h"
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
constexpr unsigned numChoices = 7;
constexpr int autoReleaseIndex = 6;

// "AUTO" shortens every attack and blends the fast path with a slow one.
constexpr double autoAttackScale = 0.45;
constexpr double slowReleaseSeconds = 1.05;
constexpr double autoFastWeight = 0.248;
constexpr double autoSlowWeight = 0.752;

constexpr double maxGainReductionDb = 28.334;

// The envelope takes four sub-steps per internal sample: the feedback loop
// would otherwise react a whole sample late to its own gain.
constexpr int subSteps = 4;
constexpr int maxSolveIterations = 12;
constexpr double solveTolerance = 1e-7;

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

} // namespace

Engine::Engine()
{
    designOversamplingFir (signalUp);
    designOversamplingFir (signalDown);
    designOversamplingFir (keyUp);
    for (auto* ramp : { &detectorScale, &detectorOffset, &makeupGain, &highPassAmount, &mixAmount })
        ramp->reset (1, 1.0f);
    outAmount.reset (1, 0.0f);
}

Engine::~Engine()
{
    destroyOversamplingFir (dry);
}

bool Engine::prepare (int channels, bool allowOversampling, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    hostRate = sampleRate;
    numChannels = channels;
    oversampled = allowOversampling && sampleRate < 88000.0;
    internalRate = oversampled ? sampleRate * 2.0 : sampleRate;

    dry.prepare (oversampled ? oversamplingLatencySamples : 0);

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
    if (! prepared)
        return false;
    const bool valid = isFiniteWithin (next.threshold, -20.0f, 20.0f) && isFiniteWithin (next.makeup, -5.0f, 15.0f)
                       && (unsigned) next.attack < numChoices && (unsigned) next.release < numChoices
                       && (unsigned) next.ratio < numChoices && isFiniteWithin (next.sidechainHp, 20.0f, 185.0f)
                       && isFiniteWithin (next.mix, 0.0f, 1.0f);
    if (! valid)
        return false;

    if (! (next == settings))
    {
        updateCoefficients (next);
        settings = next;
    }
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
    signalUp.clear();
    signalDown.clear();
    keyUp.clear();
    keyFrame.clear();
    for (auto& filter : sidechain)
        filter.clear();
    envelope = slowEnvelope = lastGainReduction = previousPeak = 0.0;
}

void Engine::reset() noexcept
{
    clearSignalState();
    dry.clear();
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
    const bool stereo = numChannels == 2;

    for (int i = 0; i < numSamples; ++i)
    {
        const float left = sanitiseInput (channels[0][i]);
        const float right = stereo ? sanitiseInput (channels[1][i]) : left;

        inputPeak = std::max (inputPeak, std::fabs (left));
        const float dryLeft = dry.step (0, left);
        float dryRight = 0.0f;
        if (stereo)
        {
            inputPeak = std::max (inputPeak, std::fabs (right));
            dryRight = dry.step (1, right);
        }

        if (keyed())
            keyFrame.load (keyUp, oversampled, keyChannels, numKeyChannels, i);

        float wetLeft = left, wetRight = right;
        processOversampled (wetLeft, wetRight);

        const float m = mixAmount.next();
        const float o = outAmount.next();
        const auto blend = [m, o] (float dryValue, float wetValue) {
            if (o >= 1.0f)
                return dryValue;
            const float u = dryValue + (wetValue - dryValue) * m;
            return u + (dryValue - u) * o;
        };

        float out[2] = { blend (dryLeft, wetLeft), stereo ? blend (dryRight, wetRight) : 0.0f };
        for (int ch = 0; ch < channelCount; ++ch)
        {
            if (! std::isfinite (out[ch]))
            {
                // The dry lines and ramps keep going; only the kernel starts over.
                clearSignalState();
                out[ch] = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (out[ch]));
            channels[ch][i] = out[ch];
        }
    }
    return true;
}

void Engine::processOversampled (float& left, float& right) noexcept
{
    if (! oversampled)
    {
        processSample (left, right);
        return;
    }
    // A mono engine's right channel would only repeat the left one, so its
    // half-band channel 1 is left idle.
    const bool stereo = numChannels == 2;
    auto [branchLeft, centreLeft] = signalUp.upStep (0, left);
    auto [branchRight, centreRight] = stereo ? signalUp.upStep (1, right) : std::pair { branchLeft, centreLeft };
    processSample (branchLeft, branchRight);
    processSample (centreLeft, centreRight);
    left = signalDown.downStep (0, branchLeft, centreLeft);
    if (stereo)
        right = signalDown.downStep (1, branchRight, centreRight);
}

void Engine::processSample (float& left, float& right) noexcept
{
    const double scale = detectorScale.next();
    const double offset = detectorOffset.next();
    const float makeup = makeupGain.next();
    const float h = highPassAmount.next();

    const bool stereo = numChannels == 2;
    const float rightIn = stereo ? right : left;

    // Until the high-pass is first switched in, its filters have zero
    // coefficients and states: they pass the detector unchanged and stay at
    // rest, so they need not run.
    const bool filtersRun = sidechainDesigned;
    const auto detect = [this, h, filtersRun] (int i, float x) {
        const float hp = filtersRun ? sidechain[i].highPass (x) : x;
        return std::fabs ((double) x + ((double) hp - (double) x) * (double) h);
    };
    const bool feedForward = keyed();
    double peak = 0.0;
    if (feedForward)
    {
        peak = std::max (detect (0, keyFrame[0]), detect (1, keyFrame[1]));
        keyFrame.advance (oversampled);
    }
    else
    {
        peak = detect (0, left);
        if (stereo)
            peak = std::max (peak, detect (1, rightIn));
    }

    // The target of a sub-step is T(e) = clamp(G (gain(e) pk - H), 0, 28.334)
    // with gain(e) = 10^(-(w1 e + w2 slow) / 20): fed back, the detector sees
    // the peak after the gain the envelope stands for. Keyed, the gain is 1
    // and T does not depend on e, which turns every step below into the
    // plain one-pole step.
    const double fastLog = feedForward ? 0.0 : -fastWeight * decibelsToLogGainDouble;
    const double slowLog = feedForward ? 0.0 : -slowWeight * decibelsToLogGainDouble;
    const double envelopeGain = feedForward ? 1.0 : fastmath::exp (fastLog * envelope + slowLog * slowEnvelope);
    const double fastReleaseLog = fastLog * releaseTake;
    const double slowStepLog = slowLog * slowCoefficient;

    // Each T multiplies a gain by the scaled peak. The gain at the sub-step's
    // start times the scaled peak is formed off the envelope's dependency
    // chain, so that on it every T costs one multiplication less; the gain
    // itself is still carried along for the next sub-step.
    double sum = 0.0;
    double carriedGain = envelopeGain, slowFactor = 1.0;
    for (int j = 1; j <= subSteps; ++j)
    {
        const double pk = previousPeak + (j / (double) subSteps) * (peak - previousPeak);
        const double start = envelope, slowStart = slowEnvelope;
        const double scaledPeak = scale * pk, scaledOffset = scale * offset;
        const double startGain = carriedGain * slowFactor;
        const double startLevel = (carriedGain * scaledPeak) * slowFactor;
        const auto factorAt = [&] (double e) { return expOfStep (fastLog * (e - start)); };
        // The clamp as max then min: the same result, without branches.
        const auto targetOf = [&] (double level) {
            return std::min (std::max (level - scaledOffset, 0.0), maxGainReductionDb);
        };

        const double t = targetOf (startLevel);
        double settled = t, settledGain = startGain;

        if (t > start)
        {
            // Backward-Euler attack: env' = (env + cA T(env')) / (1 + cA).
            // f(e) = (1 + cA) e - cA T(e) - env is negative at env and not
            // negative at the explicit estimate, because T falls as e rises.
            // False position with the stale end halved (Illinois) closes the
            // bracket in a few steps.
            const double cA = attackCoefficient;
            const auto f = [&] (double e) { return (1.0 + cA) * e - cA * targetOf (startLevel * factorAt (e)) - start; };
            double lo = start, flo = cA * (start - t);
            double hi = start * attackKeep + t * attackTake, fhi = f (hi);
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
            // A predictor step e1 = (env + cR t) / (1 + cR), then the release
            // towards the target e1 would see. Both move the envelope from env
            // by take x (target - env), so the gain at e1 and at the new
            // envelope follows from the targets alone. With env and t both 0
            // (nothing to release) every factor is exactly 1 and every value
            // stays, which is the step's result then; taking it here saves a
            // branch the detector would keep mispredicting.
            const double predicted = expOfStep (fastReleaseLog * (t - start));
            const double predictedLevel = startLevel * predicted;
            const double towards = targetOf (predictedLevel);
            envelope = start * releaseKeep + towards * releaseTake;
            const double settling = expOfStep (fastReleaseLog * (towards - t));
            settledGain = (startGain * predicted) * settling;
            settled = targetOf (predictedLevel * settling);
        }

        slowEnvelope += slowCoefficient * (settled - slowStart);
        carriedGain = settledGain;
        slowFactor = expOfStep (slowStepLog * (settled - slowStart));
        sum += fastWeight * envelope + slowWeight * slowEnvelope;
    }

    const double gainReduction = sum / subSteps;
    const double gain = fastmath::exp (-gainReduction * decibelsToLogGainDouble);
    lastGainReduction = gainReduction;
    previousPeak = peak;
    largestGainReduction = std::max (largestGainReduction, gainReduction);

    left = (float) (left * gain) * makeup;
    right = stereo ? (float) (rightIn * gain) * makeup : left;
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = (float) largestGainReduction;
}

} // namespace orvik::buscomp
