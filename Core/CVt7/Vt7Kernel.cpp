#include <algorithm>
#include <cmath>
#include <cstring>

#include "Core/CVt7/Vt7Engine.h"
#include "engine/dsp/FastMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::vt7
{
namespace
{

// ln 10 / 20: decibels to natural-log units.
constexpr double nepersPerDb = 0.11512925464970229;
constexpr double log2e = 1.4426950408889634074;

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
    // r^exponent < 2^-24 for r up to here, with room for the power's last
    // ulp.
    k.unitSaturationBelow = (float) (std::exp2 (-24.0 / k.saturationExponent) * 0.99);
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
        entry.firstSlope2 = a[0] * log2e;
        entry.secondSlope2 = a[1] * log2e;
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

// The level term S of one curve entry from log2 of the smoothed level; the
// entry's attenuation ratio is 1 + S act / (S / z + 1), which tends to 1 + z
// (the entry's a4 dB) far above the threshold. Each exponential
// exp (a (offset + theta + ln level)) is taken in base 2, where the level's
// part is a log2 level and the rest does not depend on the level.
inline double Engine::curveLevel (const KernelConstants& constants, int entry, double level2, const CurveOffsets& offsets) noexcept
{
    const auto& c = constants.curve[(std::size_t) entry];
    return fastmath::exp2 (level2 * c.firstSlope + offsets.first) + fastmath::exp2 (level2 * c.secondSlope + offsets.second);
}

inline double Engine::curveRatio (const KernelConstants& constants, int entry, double level2, const CurveOffsets& offsets,
                                  double active) noexcept
{
    const double s = curveLevel (constants, entry, level2, offsets);
    return 1.0 + s * active / (s * constants.curve[(std::size_t) entry].inverseZ + 1.0);
}

// 1 - 1 / ratio of one entry at full weight, with a single division.
inline double Engine::curveReduction (const KernelConstants& constants, int entry, double level2,
                                      const CurveOffsets& offsets, double active) noexcept
{
    const double s = curveLevel (constants, entry, level2, offsets);
    return s * active / (1.0 + s * (constants.curve[(std::size_t) entry].inverseZ + active));
}

// What the knee, threshold and active values of a step make of the curve:
// the two neighbouring entries the knee picks, their blend, and each
// entry's exponent offsets at the threshold.
inline Engine::KneePoint Engine::kneePoint (const KernelConstants& c, double kn, double theta, double act) noexcept
{
    KneePoint k;
    const double p = 2.0 * kn;
    k.whole = (int) p;
    k.entry = k.whole <= 0 ? 0 : 1;
    k.fr = p - k.entry;
    k.act = act;
    const double thetaN = theta * nepersPerDb;
    for (int e = 0; e < 2; ++e)
    {
        const auto& entry = c.curve[(std::size_t) (k.entry + e)];
        k.offsets[e] = { (entry.firstOffset + thetaN) * entry.firstSlope2,
                         (entry.secondOffset + entry.thresholdWeight * thetaN) * entry.secondSlope2 };
    }
    return k;
}

// The two channels run side by side, one in each lane of a pair; only the
// gain computer, which carries the feedback from one sub-sample to the
// next (through the shunt factor, the last reduction and the asymmetry),
// runs per side in double precision. Every lane does exactly the
// arithmetic of the sub-sample-by-sub-sample order.
namespace
{

using fastmath::Float2;
using fastmath::Double2;

// Eight floats in one AVX register (two SSE registers without AVX); only
// inside the functions here, never passed by value between them.
using Float8 = float __attribute__ ((vector_size (32)));
using Int8 = std::int32_t __attribute__ ((vector_size (32)));

// x^y lane by lane in single precision for 0 < y < 8, positive normal x and
// results that stay normal floats, to within 1e-5 relative (most of it the
// rounding of t = y log2 x, up to about 200 in magnitude, to a float):
// log2 x by the atanh series of its mantissa, 2^t by a 7th-order polynomial
// on [-1/2, 1/2]. Lanes outside that domain give some value and
// raise no trap, so callers may select them away. Only the high-frequency
// bias takes it: it is added after the shunt and feeds nothing back, so its
// error stays far below the output's rounding. (The saturation term, which
// the detector sees, keeps the exact-to-an-ulp power.)
[[gnu::always_inline]] inline void powerLanes (const float* in, float* out, float y) noexcept
{
    Float8 x;
    std::memcpy (&x, in, sizeof (x));
    // x = 2^e m with m in [sqrt (1/2), sqrt (2)).
    const Int8 bits = (Int8) x;
    const Int8 e = (bits - 0x3F3504F3) >> 23;
    const Float8 m = (Float8) (bits - (e << 23));
    const Float8 s = (m - 1.0f) / (m + 1.0f);
    const Float8 z = s * s;
    constexpr float l1 = 2.0f * 1.44269504f, l3 = l1 / 3, l5 = l1 / 5, l7 = l1 / 7, l9 = l1 / 9;
    const Float8 log2m = s * (l1 + z * (l3 + z * (l5 + z * (l7 + z * l9))));
    const Float8 t = y * (__builtin_convertvector (e, Float8) + log2m);

    // 2^t = 2^n 2^f with n the nearest integer.
    constexpr float shift = 0x1.8p23f;
    const Float8 shifted = t + shift;
    const Float8 f = t - (shifted - shift);
    constexpr float c1 = 0.693147181f, c2 = 0.240226507f, c3 = 0.0555041087f, c4 = 0.00961812911f,
                    c5 = 0.00133335581f, c6 = 0.000154035304f, c7 = 1.52527338e-05f;
    const Float8 p = 1.0f + f * (c1 + f * (c2 + f * (c3 + f * (c4 + f * (c5 + f * (c6 + f * c7))))));
    const Int8 n = (Int8) shifted - 0x4B400000; // the bits of the shift
    const Float8 result = (Float8) ((Int8) p + (n << 23));
    std::memcpy (out, &result, sizeof (result));
}

// Two pairs as one vector of four lanes, and back.
inline Float4 joinPairs (Float2 a, Float2 b) noexcept
{
    return __builtin_shufflevector (a, b, 0, 1, 2, 3);
}

inline void splitPairs (Float4 v, Float2& a, Float2& b) noexcept
{
    a = __builtin_shufflevector (v, v, 0, 1);
    b = __builtin_shufflevector (v, v, 2, 3);
}

inline bool anyLane (fastmath::Int4 mask) noexcept
{
    return (mask[0] | mask[1] | mask[2] | mask[3]) != 0;
}

// The one-pole step of OnePole on both channels.
struct OnePolePair
{
    Float2 g, s;

    OnePolePair (const OnePole& left, const OnePole& right) noexcept : g { left.g, right.g }, s { left.s, right.s } {}
    void store (OnePole& left, OnePole& right) const noexcept
    {
        left.s = s[0];
        right.s = s[1];
    }
    Float2 lowPass (Float2 x) noexcept
    {
        const Float2 v = (x - s) * g;
        const Float2 low = s + v;
        s = low + v;
        return low;
    }
};

} // namespace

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

[[gnu::always_inline]] inline double Engine::stepGainComputer (KernelChannel& side, const KernelConstants& c, double t,
                                                                const KneePoint& k) noexcept
{
    const double attacked = side.envelope + (t - side.envelope) * side.attackCoefficient;
    const double released = side.envelope - side.envelope * side.releaseCoefficient;
    side.envelope = t > side.envelope ? attacked : released;
    side.smoothed += (1.0 - c.smoothingSlowDown * side.lastReduction) * (side.envelope - side.smoothed)
                     * side.smoothingCoefficient;

    const int whole = k.whole, s = k.entry;
    const double fr = k.fr, act = k.act;

    // G = 1 - exp (-(sum of weighted logs)); with one entry at full weight
    // that is 1 - 1 / ratio.
    double g = 0.0;
    if (side.smoothed > 1e-9 && act > 0.0)
    {
        const double level2 = fastmath::log2 (side.smoothed);
        if (fr == 0.0)
            g = curveReduction (c, s, level2, k.offsets[0], act);
        else if (fr == 1.0)
            g = curveReduction (c, s + 1, level2, k.offsets[1], act);
        else
        {
            // The weighted logs in base 2 as well.
            double acc2 = 0.0;
            if (fr < 1.0)
                acc2 += (1.0 - fr) * fastmath::log2 (curveRatio (c, s, level2, k.offsets[0], act));
            if (fr > 0.0)
                acc2 += fr * fastmath::log2 (curveRatio (c, s + 1, level2, k.offsets[1], act));
            g = 1.0 - fastmath::exp2 (-acc2);
        }
    }

    const double heldReleased = side.held - (side.held - g) * side.secondReleaseCoefficient;
    side.held = g > side.held ? g : heldReleased;

    // A blend of the instant and the held reduction, weighted by the knee.
    const double beta = whole == 0 ? c.blendAtHard + (c.blendAtHalf - c.blendAtHard) * fr
                                   : c.blendAtHalf + (c.blendAtSoft - c.blendAtHalf) * fr;
    const double y = side.held + (g - side.held) * beta;
    side.lastReduction = (float) y;
    side.shunt = (float) (1.0 - y);

    // The shunt treats the two half-waves unequally by an amount that grows
    // with the reduction.
    float asymmetry = 0.0f;
    if (y > 1e-9)
    {
        const float yf = (float) y, frf = (float) fr;
        if (frf < 1.0f)
            asymmetry += (1.0f - frf) * c.asymmetryAmount[(std::size_t) s]
                         * fastmath::pow (yf, c.asymmetryExponent[(std::size_t) s]);
        if (frf > 0.0f)
            asymmetry += frf * c.asymmetryAmount[(std::size_t) (s + 1)]
                         * fastmath::pow (yf, c.asymmetryExponent[(std::size_t) (s + 1)]);
    }
    side.asymmetry = std::min (asymmetry, 0.9f);
    return y;
}

// On x86-64 Linux built twice, for AVX2 and for the baseline, picked once at
// load time. Both builds run the same additions, multiplications and
// divisions in the same order (no fused multiply-add), so they give the same
// bits.
ORVIK_CLONE_FOR_AVX2
void Engine::processSubSamples (float* left, float* right, int count, int factor, std::array<double, maxChainBlock>* reduction,
                                std::array<double, maxChainBlock>* sumsOfSquares) noexcept
{
    const auto& c = constants;
    KernelChannel k[2] = { kernel[0], kernel[1] };
    auto& [k0, k1] = k;
    const int n = count * factor;

    // Short loops, each over the whole run: a loop that carries a filter
    // state from one sub-sample to the next does little else, so the
    // processor overlaps the rest of many sub-samples with it.
    auto& w = kernelScratch;
    Float2* const x = w.input.data();
    Float2* const lo = w.first.data();
    Float2* const mid = w.second.data();
    Float2* const e = w.shunted.data();
    Float2* const shunt = w.shunt.data();

    OnePolePair slow (k0.slowLevel, k1.slowLevel), middle (k0.middleLevel, k1.middleLevel);
    for (int i = 0; i < n; ++i)
    {
        x[i] = Float2 { left[i], right[i] };
        lo[i] = slow.lowPass (x[i]);
        mid[i] = middle.lowPass (x[i]);
    }
    slow.store (k0.slowLevel, k1.slowLevel);
    middle.store (k0.middleLevel, k1.middleLevel);

    // The input plus a few fitted level-dependent terms: the signal the
    // shunt acts on.
    Float2* const sat = w.third.data();
    {
        // Below unitSaturationBelow the power stays under 2^-24, 1 + r^exponent
        // rounds to 1 and the factor is exactly 1 (as it is below the
        // curve's own cut at 1e-6); the slow level is mostly that small.
        // Two sub-samples at a time, so the power runs on four lanes.
        const float cut = c.unitSaturationBelow;
        int i = 0;
        for (; i + 2 <= n; i += 2)
        {
            const Float4 r = joinPairs (fastmath::abs (lo[i]), fastmath::abs (lo[i + 1])) / c.saturationReference;
            Float4 factor { 1.0f, 1.0f, 1.0f, 1.0f };
            if (anyLane (r > cut))
                factor = r > cut ? 1.0f / (1.0f + fastmath::pow (r, c.saturationExponent)) : factor;
            splitPairs (factor, sat[i], sat[i + 1]);
        }
        for (; i < n; ++i)
        {
            const Float2 r = fastmath::abs (lo[i]) / c.saturationReference;
            sat[i] = Float2 { 1.0f, 1.0f };
            if (r[0] > cut || r[1] > cut)
                sat[i] = r > cut ? 1.0f / (1.0f + fastmath::pow (r, c.saturationExponent)) : sat[i];
        }
    }
    OnePolePair squared (k0.squaredLevel, k1.squaredLevel);
    for (int i = 0; i < n; ++i)
    {
        const Float2 l = lo[i], m = mid[i], sa = sat[i];
        const Float2 ev = squared.lowPass (c.slowLevelWeight * l * l * sa);
        e[i] = x[i] + ev + c.middleLevelWeight * m * fastmath::abs (m) + c.cubedLevelWeight * sa * l * l * l;
    }
    squared.store (k0.squaredLevel, k1.squaredLevel);

    // The detector sees the shunted signal after the previous sub-sample's
    // shunt gain. Linked detectors feed both sides the same value; sides
    // that also start the run in the same state (same knobs, always
    // linked) then stay equal sub-sample by sub-sample, so the left side's
    // results serve both and the right side takes its state at the end.
    const bool shared = linkMode != 0 && sameGainState (k0, k1);
    const bool linkHighPass = linkMode == 2;
    OnePolePair detectorLow (k0.linkHighPass, k1.linkHighPass);
    Float2 lastShunt { k0.shunt, k1.shunt };
    Float2 asymmetry { k0.asymmetry, k1.asymmetry };
    const auto settled = [] (const KernelChannel& side) {
        return side.knee.remaining == 0 && side.threshold.remaining == 0 && side.active.remaining == 0;
    };
    const bool steady = settled (k0) && settled (k1);
    const KneePoint steady0 = kneePoint (c, k0.knee.current, k0.threshold.current, k0.active.current);
    const KneePoint steady1 = kneePoint (c, k1.knee.current, k1.threshold.current, k1.active.current);
    for (int base = 0; base < count; ++base)
    {
        double largest[2] = {};
        for (int i = base * factor; i < (base + 1) * factor; ++i)
        {
            const Float2 d = e[i] * lastShunt;
            const Float2 dLow = detectorLow.lowPass (d);
            const Float2 t = linkHighPass ? d - dLow : d;
            // The asymmetry of the last sub-sample scales only the negative
            // half-wave; while both detectors are positive it is not needed,
            // and the next step need not wait for it.
            double detector0 = t[0], detector1 = t[1];
            if (t[0] < 0.0f || t[1] < 0.0f)
            {
                const Float2 negative = (1.0f - asymmetry) * c.negativeScale * (-t);
                const Float2 detector = t < 0.0f ? negative : t;
                detector0 = detector[0];
                detector1 = detector[1];
            }
            if (linkMode != 0)
                detector0 = detector1 = std::max (detector0, detector1);

            // Settled ramps give the same knee point at every step.
            const KneePoint point0 = steady ? steady0 : kneePoint (c, k0.knee.advance(), k0.threshold.advance(), k0.active.advance());
            const double y0 = stepGainComputer (k0, c, detector0, point0);
            double y1 = y0;
            if (! shared)
            {
                const KneePoint point1 =
                    steady ? steady1 : kneePoint (c, k1.knee.advance(), k1.threshold.advance(), k1.active.advance());
                y1 = stepGainComputer (k1, c, detector1, point1);
            }
            largest[0] = std::max (largest[0], y0);
            largest[1] = std::max (largest[1], y1);
            lastShunt = Float2 { k0.shunt, shared ? k0.shunt : k1.shunt };
            asymmetry = Float2 { k0.asymmetry, shared ? k0.asymmetry : k1.asymmetry };
            shunt[i] = lastShunt;
        }
        reduction[0][(std::size_t) base] = largest[0];
        reduction[1][(std::size_t) base] = largest[1];
    }
    detectorLow.store (k0.linkHighPass, k1.linkHighPass);
    if (shared)
        copyGainState (k0, k1);

    // The shunt's output through the output gain, the high-frequency bias
    // and the output transformer's tone.
    Float2* const y = w.first.data();
    Float2* const high = w.second.data();
    OnePolePair split (k0.highSplit, k1.highSplit);
    if (k0.outputGain.remaining == 0 && k1.outputGain.remaining == 0)
    {
        const Float2 gain { k0.outputGain.current, k1.outputGain.current };
        for (int i = 0; i < n; ++i)
        {
            y[i] = shunt[i] * e[i] * gain;
            high[i] = fastmath::abs (y[i] - split.lowPass (y[i]));
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            y[i] = shunt[i] * e[i] * Float2 { k0.outputGain.advance(), k1.outputGain.advance() };
            high[i] = fastmath::abs (y[i] - split.lowPass (y[i]));
        }
    }
    split.store (k0.highSplit, k1.highSplit);
    {
        float* const lanes = reinterpret_cast<float*> (high);
        for (int j = 0; j < 2 * n; j += 8)
        {
            Float8 h, power;
            std::memcpy (&h, lanes + j, sizeof (h));
            powerLanes (lanes + j, reinterpret_cast<float*> (&power), c.highExponent);
            const Float8 biased = h > 1e-9f ? power : Float8 {};
            std::memcpy (lanes + j, &biased, sizeof (biased));
        }
    }

    OnePolePair envelope1 (k0.highEnvelope1, k1.highEnvelope1), envelope2 (k0.highEnvelope2, k1.highEnvelope2);
    for (int i = 0; i < n; ++i)
    {
        const Float2 bias = envelope2.lowPass (envelope1.lowPass (high[i]));
        y[i] += bias * c.highBiasNumerator / (bias * c.highBiasDenominator + 1.0f);
    }
    envelope1.store (k0.highEnvelope1, k1.highEnvelope1);
    envelope2.store (k0.highEnvelope2, k1.highEnvelope2);

    OnePolePair firstHighPass (k0.firstOutputHighPass, k1.firstOutputHighPass),
        secondHighPass (k0.secondOutputHighPass, k1.secondOutputHighPass), lowShelf (k0.lowShelf, k1.lowShelf),
        highShelf (k0.highShelf, k1.highShelf);
    for (int base = 0; base < count; ++base)
    {
        Double2 sum {};
        for (int i = base * factor; i < (base + 1) * factor; ++i)
        {
            Float2 out = y[i];
            out -= firstHighPass.lowPass (out);
            out -= secondHighPass.lowPass (out);
            out += c.lowShelfBoost * lowShelf.lowPass (out);
            out += c.highShelfBoost * (out - highShelf.lowPass (out));
            const Double2 wide = __builtin_convertvector (out, Double2);
            sum += wide * wide;
            left[i] = out[0];
            right[i] = out[1];
        }
        sumsOfSquares[0][(std::size_t) base] = sum[0];
        sumsOfSquares[1][(std::size_t) base] = sum[1];
    }
    firstHighPass.store (k0.firstOutputHighPass, k1.firstOutputHighPass);
    secondHighPass.store (k0.secondOutputHighPass, k1.secondOutputHighPass);
    lowShelf.store (k0.lowShelf, k1.lowShelf);
    highShelf.store (k0.highShelf, k1.highShelf);
    kernel[0] = k0;
    kernel[1] = k1;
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
