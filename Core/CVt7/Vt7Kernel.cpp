#include <algorithm>
#include <cmath>

#include "Core/CVt7/Vt7Engine.h"

namespace orvik::vt7
{
namespace
{

// ln 10 / 20: decibels to natural-log units.
constexpr double nepersPerDb = 0.11512925464970229;

} // namespace

void Engine::setModelConstants() noexcept
{
    auto& k = constants;
    k.slowLevelWeight = (float) model[7];
    k.highBiasNumerator = (float) model[8];
    k.middleLevelWeight = (float) model[51];
    k.highBiasDenominator = (float) model[52];
    k.negativeScale = (float) model[54];
    k.highExponent = (float) model[63];
    k.cubedLevelWeight = (float) model[64];
    k.saturationReference = (float) model[66];
    k.saturationExponent = (float) model[67];
    k.lowShelfBoost = (float) model[3] - 1.0f;
    k.highShelfBoost = (float) model[5] - 1.0f;
    k.smoothingSlowDown = model[70];
    k.blendAtHalf = model[72];
    k.blendAtHard = model[73];
    k.blendAtSoft = model[74];
    for (int e = 0; e < 3; ++e)
    {
        const double* a = model.data() + 19 + 6 * e;
        auto& entry = k.curve[(std::size_t) e];
        entry.firstOffset = a[2] * nepersPerDb;
        entry.secondOffset = a[3] * nepersPerDb;
        entry.firstSlope = a[0];
        entry.secondSlope = a[1];
        entry.thresholdWeight = a[5];
        entry.inverseZ = 1.0 / (std::exp (a[4] * nepersPerDb) - 1.0);
    }
    for (int e = 0; e < 3; ++e)
    {
        k.asymmetryAmount[(std::size_t) e] = (float) model[(std::size_t) (55 + e)];
        k.asymmetryExponent[(std::size_t) e] = (float) model[(std::size_t) (58 + e)];
    }
}

void Engine::setModelCoefficients() noexcept
{
    const auto at = [this] (int index) { return onePoleCoefficient (model[(std::size_t) index], internalRate); };
    for (auto& k : kernel)
    {
        k.firstOutputHighPass.g = at (0);
        k.secondOutputHighPass.g = at (1);
        k.lowShelf.g = at (2);
        k.highShelf.g = at (4);
        k.slowLevel.g = at (6);
        k.middleLevel.g = at (50);
        k.linkHighPass.g = at (9);
        k.highSplit.g = at (61);
        k.highEnvelope1.g = at (62);
        k.highEnvelope2.g = at (62);
        k.squaredLevel.g = at (65);
    }
}

void Engine::applySide (KernelChannel& side, float threshold, float attack, float release, float knee, float outputDb) noexcept
{
    const auto m = mapSideKnobs (model, threshold, attack, release, knee, outputDb, internalRate);
    side.threshold.retarget ((float) m.thresholdDb);
    side.active.retarget (m.active);
    side.knee.retarget (m.knee);
    side.outputGain.retarget (m.outputGain);
    side.attackCoefficient = m.attackCoefficient;
    side.releaseCoefficient = m.releaseCoefficient;
    side.secondReleaseCoefficient = m.secondReleaseCoefficient;
    side.smoothingCoefficient = m.smoothingCoefficient;
}

// The level term S of one curve entry; the entry's attenuation ratio is
// 1 + S act / (S / z + 1), which tends to 1 + z (the entry's a4 dB) far above
// the threshold.
inline double Engine::curveLevel (const KernelConstants& constants, int entry, double level, double thresholdScaled) noexcept
{
    const auto& c = constants.curve[(std::size_t) entry];
    return std::exp ((c.firstOffset + thresholdScaled + level) * c.firstSlope)
           + std::exp ((c.secondOffset + c.thresholdWeight * thresholdScaled + level) * c.secondSlope);
}

inline double Engine::curveRatio (const KernelConstants& constants, int entry, double level, double thresholdScaled,
                                  double active) noexcept
{
    const double s = curveLevel (constants, entry, level, thresholdScaled);
    return 1.0 + s * active / (s * constants.curve[(std::size_t) entry].inverseZ + 1.0);
}

// 1 - 1 / ratio of one entry at full weight, with a single division.
inline double Engine::curveReduction (const KernelConstants& constants, int entry, double level,
                                      double thresholdScaled, double active) noexcept
{
    const double s = curveLevel (constants, entry, level, thresholdScaled);
    return s * active / (1.0 + s * (constants.curve[(std::size_t) entry].inverseZ + active));
}

// The kernel runs in three passes over a run of sub-samples. Only the
// middle one, the detector and gain computer, carries the feedback from one
// sub-sample to the next (through the shunt factor, the last reduction and
// the asymmetry); the signal the shunt acts on depends on the input alone,
// and the output stage on that signal and the shunt factor. Each pass does
// exactly the arithmetic of the sub-sample-by-sub-sample order, but with
// short loop bodies whose iterations the processor can overlap.

// Pass 1: the input plus a few fitted level-dependent terms.
void Engine::shuntedSignal (KernelChannel& k, const KernelConstants& c, const float* x, float* e, int count,
                            PassScratch& scratch) noexcept
{
    // In three loops with short bodies: the level filters, the saturation
    // map, the squared-level filter and the sum.
    float* const lo = scratch.first.data();
    float* const mid = scratch.second.data();
    float* const sat = scratch.third.data();
    OnePole slow = k.slowLevel, middle = k.middleLevel, squared = k.squaredLevel;
    for (int i = 0; i < count; ++i)
    {
        lo[i] = slow.lowPass (x[i]);
        mid[i] = middle.lowPass (x[i]);
    }
    for (int i = 0; i < count; ++i)
    {
        const float r = std::fabs (lo[i]) / c.saturationReference;
        sat[i] = r > 1e-6f ? 1.0f / (1.0f + std::pow (r, c.saturationExponent)) : 1.0f;
    }
    for (int i = 0; i < count; ++i)
    {
        const float l = lo[i], m = mid[i], sa = sat[i];
        const float ev = squared.lowPass (c.slowLevelWeight * l * l * sa);
        e[i] = x[i] + ev + c.middleLevelWeight * m * std::fabs (m) + c.cubedLevelWeight * sa * l * l * l;
    }
    k.slowLevel = slow;
    k.middleLevel = middle;
    k.squaredLevel = squared;
}

// Pass 2: the detector sees the shunted signal after the previous
// sub-sample's shunt gain; the gain computer runs in double precision.
bool Engine::sameGainState (const KernelChannel& a, const KernelChannel& b) noexcept
{
    const auto sameRamp = [] (const Ramp& x, const Ramp& y) {
        return x.current == y.current && x.target == y.target && x.step == y.step && x.remaining == y.remaining
               && x.length == y.length;
    };
    return a.asymmetry == b.asymmetry && a.lastReduction == b.lastReduction && a.envelope == b.envelope
           && a.smoothed == b.smoothed && a.held == b.held && a.shunt == b.shunt
           && a.attackCoefficient == b.attackCoefficient && a.releaseCoefficient == b.releaseCoefficient
           && a.secondReleaseCoefficient == b.secondReleaseCoefficient && a.smoothingCoefficient == b.smoothingCoefficient
           && sameRamp (a.threshold, b.threshold) && sameRamp (a.knee, b.knee) && sameRamp (a.active, b.active);
}

void Engine::copyGainState (const KernelChannel& from, KernelChannel& to) noexcept
{
    to.asymmetry = from.asymmetry;
    to.lastReduction = from.lastReduction;
    to.envelope = from.envelope;
    to.smoothed = from.smoothed;
    to.held = from.held;
    to.shunt = from.shunt;
    to.threshold = from.threshold;
    to.knee = from.knee;
    to.active = from.active;
}

void Engine::gainComputer (KernelChannel (&sides)[2], const KernelConstants& c, int linkMode, const float* const* e,
                           float* const* shunt, int count, int factor, std::array<double, maxChainBlock>* reduction) noexcept
{
    KernelChannel k[2] = { sides[0], sides[1] };
    // Linked detectors feed both sides the same value; sides that also start
    // the run in the same state (same knobs, always linked) then stay equal
    // sub-sample by sub-sample, so the right one takes the left's results.
    const bool shared = linkMode != 0 && sameGainState (k[0], k[1]);
    const int computed = shared ? 1 : 2;
    for (int base = 0; base < count; ++base)
    {
        double largest[2] = {};
        for (int i = base * factor; i < (base + 1) * factor; ++i)
        {
            double detector[2];
            for (int ch = 0; ch < 2; ++ch)
            {
                const float d = e[ch][i] * k[ch].shunt;
                const float dLow = k[ch].linkHighPass.lowPass (d);
                const float t = linkMode == 2 ? d - dLow : d;
                // Selects rather than branches: audio flips these often.
                const float negative = (1.0f - k[ch].asymmetry) * c.negativeScale * (-t);
                detector[ch] = t < 0.0f ? negative : t;
            }
            if (linkMode != 0)
                detector[0] = detector[1] = std::max (detector[0], detector[1]);

            for (int ch = 0; ch < computed; ++ch)
            {
                auto& side = k[ch];
                const double t = detector[ch];
                const double attacked = side.envelope + (t - side.envelope) * side.attackCoefficient;
                const double released = side.envelope - side.envelope * side.releaseCoefficient;
                side.envelope = t > side.envelope ? attacked : released;
                side.smoothed += (1.0 - c.smoothingSlowDown * side.lastReduction) * (side.envelope - side.smoothed)
                                 * side.smoothingCoefficient;

                const double kn = side.knee.advance();
                const double theta = side.threshold.advance();
                const double act = side.active.advance();

                // The knee picks two neighbouring curve entries and their blend.
                const double p = 2.0 * kn;
                const int whole = (int) p;
                const int s = whole <= 0 ? 0 : 1;
                const double fr = p - s;

                // G = 1 - exp (-(sum of weighted logs)); with one entry at
                // full weight that is 1 - 1 / ratio.
                double g = 0.0;
                if (side.smoothed > 1e-9 && act > 0.0)
                {
                    const double level = std::log (side.smoothed);
                    const double thetaN = theta * nepersPerDb;
                    if (fr == 0.0)
                        g = curveReduction (c, s, level, thetaN, act);
                    else if (fr == 1.0)
                        g = curveReduction (c, s + 1, level, thetaN, act);
                    else
                    {
                        double acc = 0.0;
                        if (fr < 1.0)
                            acc += (1.0 - fr) * std::log (curveRatio (c, s, level, thetaN, act));
                        if (fr > 0.0)
                            acc += fr * std::log (curveRatio (c, s + 1, level, thetaN, act));
                        g = 1.0 - std::exp (-acc);
                    }
                }

                const double heldReleased = side.held - (side.held - g) * side.secondReleaseCoefficient;
                side.held = g > side.held ? g : heldReleased;

                // A blend of the instant and the held reduction, weighted by the knee.
                const double beta = whole == 0 ? c.blendAtHard + (c.blendAtHalf - c.blendAtHard) * fr
                                               : c.blendAtHalf + (c.blendAtSoft - c.blendAtHalf) * fr;
                const double y = side.held + (g - side.held) * beta;
                side.lastReduction = (float) y;
                largest[ch] = std::max (largest[ch], y);
                side.shunt = (float) (1.0 - y);
                shunt[ch][i] = side.shunt;

                // The shunt treats the two half-waves unequally by an amount
                // that grows with the reduction.
                float asymmetry = 0.0f;
                if (y > 1e-9)
                {
                    const float yf = (float) y, frf = (float) fr;
                    if (frf < 1.0f)
                        asymmetry += (1.0f - frf) * c.asymmetryAmount[(std::size_t) s]
                                     * std::pow (yf, c.asymmetryExponent[(std::size_t) s]);
                    if (frf > 0.0f)
                        asymmetry += frf * c.asymmetryAmount[(std::size_t) (s + 1)]
                                     * std::pow (yf, c.asymmetryExponent[(std::size_t) (s + 1)]);
                }
                side.asymmetry = std::min (asymmetry, 0.9f);
            }
            if (shared)
            {
                copyGainState (k[0], k[1]);
                largest[1] = largest[0];
                shunt[1][i] = shunt[0][i];
            }
        }
        reduction[0][(std::size_t) base] = largest[0];
        reduction[1][(std::size_t) base] = largest[1];
    }
    sides[0] = k[0];
    sides[1] = k[1];
}

// Pass 3: the shunt's output through the output gain, the high-frequency
// bias and the output transformer's tone, in loops with short bodies.
void Engine::outputStage (KernelChannel& k, const KernelConstants& c, const float* e, const float* shunt, float* out,
                          int count, int factor, double* sumsOfSquares, PassScratch& scratch) noexcept
{
    const int n = count * factor;
    float* const high = scratch.first.data();

    Ramp gain = k.outputGain;
    OnePole split = k.highSplit;
    for (int i = 0; i < n; ++i)
    {
        const float y = shunt[i] * e[i] * gain.advance();
        out[i] = y;
        high[i] = std::fabs (y - split.lowPass (y));
    }
    for (int i = 0; i < n; ++i)
        high[i] = high[i] > 1e-9f ? std::pow (high[i], c.highExponent) : 0.0f;

    OnePole envelope1 = k.highEnvelope1, envelope2 = k.highEnvelope2;
    for (int i = 0; i < n; ++i)
        high[i] = envelope2.lowPass (envelope1.lowPass (high[i]));
    for (int i = 0; i < n; ++i)
        out[i] += high[i] * c.highBiasNumerator / (high[i] * c.highBiasDenominator + 1.0f);

    OnePole firstHighPass = k.firstOutputHighPass, secondHighPass = k.secondOutputHighPass, lowShelf = k.lowShelf,
            highShelf = k.highShelf;
    for (int base = 0; base < count; ++base)
    {
        double sum = 0.0;
        for (int i = base * factor; i < (base + 1) * factor; ++i)
        {
            float y = out[i];
            y -= firstHighPass.lowPass (y);
            y -= secondHighPass.lowPass (y);
            y += c.lowShelfBoost * lowShelf.lowPass (y);
            y += c.highShelfBoost * (y - highShelf.lowPass (y));
            sum += (double) y * y;
            out[i] = y;
        }
        sumsOfSquares[base] = sum;
    }

    k.outputGain = gain;
    k.highSplit = split;
    k.highEnvelope1 = envelope1;
    k.highEnvelope2 = envelope2;
    k.firstOutputHighPass = firstHighPass;
    k.secondOutputHighPass = secondHighPass;
    k.lowShelf = lowShelf;
    k.highShelf = highShelf;
}

void Engine::processSubSamples (float* left, float* right, int count, int factor, std::array<double, maxChainBlock>* reduction,
                                std::array<double, maxChainBlock>* sumsOfSquares) noexcept
{
    float* const io[2] = { left, right };
    const int subSamples = count * factor;
    for (int ch = 0; ch < 2; ++ch)
        shuntedSignal (kernel[ch], constants, io[ch], kernelScratch.shunted[ch].data(), subSamples, kernelScratch.pass);
    const float* const e[2] = { kernelScratch.shunted[0].data(), kernelScratch.shunted[1].data() };
    float* const shunt[2] = { kernelScratch.shunt[0].data(), kernelScratch.shunt[1].data() };
    gainComputer (kernel, constants, linkMode, e, shunt, count, factor, reduction);
    for (int ch = 0; ch < 2; ++ch)
        outputStage (kernel[ch], constants, e[ch], shunt[ch], io[ch], count, factor, sumsOfSquares[ch].data(),
                     kernelScratch.pass);
}

void Engine::processSample (float& left, float& right, double* reductionMax, double* sumsOfSquares) noexcept
{
    std::array<double, maxChainBlock> reduction[2], sums[2];
    processSubSamples (&left, &right, 1, 1, reduction, sums);
    for (int ch = 0; ch < 2; ++ch)
    {
        reductionMax[ch] = std::max (reductionMax[ch], reduction[ch][0]);
        sumsOfSquares[ch] += sums[ch][0];
    }
}

} // namespace orvik::vt7
