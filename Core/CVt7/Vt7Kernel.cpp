#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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
        entry.firstBinomial[0] = entry.secondBinomial[0] = 1.0;
        for (int k = 1; k < curveSeriesTerms; ++k)
        {
            entry.firstBinomial[k] = entry.firstBinomial[k - 1] * (a[0] - (k - 1)) / k;
            entry.secondBinomial[k] = entry.secondBinomial[k - 1] * (a[1] - (k - 1)) / k;
        }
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
[[gnu::always_inline]] inline double Engine::curveLevel (const KernelConstants& constants, int entry, double level2,
                                                          const CurveOffsets& offsets) noexcept
{
    const auto& c = constants.curve[(std::size_t) entry];
    return fastmath::exp2 (level2 * c.firstSlope + offsets.first) + fastmath::exp2 (level2 * c.secondSlope + offsets.second);
}

// G from the level terms of the knee point's entries (level0 of its entry,
// level1 of the next; an entry at weight 0 is not read). G = 1 - exp (-(sum
// of the weighted logs of the ratios)); with one entry at full weight that
// is 1 - 1 / ratio, taken with a single division.
[[gnu::always_inline]] inline double Engine::reductionOfLevels (const KernelConstants& constants, const KneePoint& k,
                                                                 double level0, double level1) noexcept
{
    const double act = k.act, fr = k.fr;
    const auto& curve = constants.curve;
    if (fr == 0.0)
        return level0 * act / (1.0 + level0 * (curve[(std::size_t) k.entry].inverseZ + act));
    if (fr == 1.0)
        return level1 * act / (1.0 + level1 * (curve[(std::size_t) k.entry + 1].inverseZ + act));
    // The weighted logs in base 2 as well.
    double acc2 = 0.0;
    if (fr < 1.0)
        acc2 += (1.0 - fr)
                * fastmath::log2 (1.0 + level0 * act / (level0 * curve[(std::size_t) k.entry].inverseZ + 1.0));
    if (fr > 0.0)
        acc2 += fr * fastmath::log2 (1.0 + level1 * act / (level1 * curve[(std::size_t) k.entry + 1].inverseZ + 1.0));
    return 1.0 - fastmath::exp2 (-acc2);
}

// What the knee, threshold and active values of a step make of the curve:
// the two neighbouring entries the knee picks, their blend, and each
// entry's exponent offsets at the threshold.
[[gnu::always_inline]] inline Engine::KneePoint Engine::kneePoint (const KernelConstants& c, double kn, double theta,
                                                                   double act) noexcept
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

namespace
{
// A product that no build fuses with the sum it goes into: the single-
// precision steps the detector sees round alike in every build. g++ fuses
// across inlined calls wherever FMA is available, so there the value passes
// through an empty asm that holds it in a vector register; clang fuses only
// within one expression by default, which the call already breaks (and its
// x86-64 register constraints do not take two-float vectors).
template <typename T>
[[gnu::always_inline]] inline T unfused (T x) noexcept
{
#if defined(__GNUC__) && ! defined(__clang__) && defined(__x86_64__)
    asm ("" : "+x"(x));
#endif
    return x;
}
} // namespace

// The shunt treats the two half-waves unequally by an amount that grows
// with the reduction.
[[gnu::always_inline]] inline float Engine::asymmetryAt (const KernelConstants& c, double y,
                                                         const KneePoint& k) noexcept
{
    float asymmetry = 0.0f;
    if (y > 1e-9)
    {
        const auto s = (std::size_t) k.entry;
        const float yf = (float) y, frf = (float) k.fr;
        if (frf < 1.0f)
            asymmetry += unfused ((1.0f - frf) * c.asymmetryAmount[s] * fastmath::pow (yf, c.asymmetryExponent[s]));
        if (frf > 0.0f)
            asymmetry += unfused (frf * c.asymmetryAmount[s + 1] * fastmath::pow (yf, c.asymmetryExponent[s + 1]));
    }
    return std::min (asymmetry, 0.9f);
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

// Four sub-samples' channel pairs as eight lanes and back, in registers: a
// wide load of narrow stores just made would wait for them to leave the
// store queue.
[[gnu::always_inline]] inline void gatherPairs (const Float2 (&v)[4], Float8& out) noexcept
{
    out = __builtin_shufflevector (__builtin_shufflevector (v[0], v[1], 0, 1, 2, 3),
                                   __builtin_shufflevector (v[2], v[3], 0, 1, 2, 3), 0, 1, 2, 3, 4, 5, 6, 7);
}

[[gnu::always_inline]] inline void splitPairs (const Float8& v, Float2 (&out)[4]) noexcept
{
    out[0] = __builtin_shufflevector (v, v, 0, 1);
    out[1] = __builtin_shufflevector (v, v, 2, 3);
    out[2] = __builtin_shufflevector (v, v, 4, 5);
    out[3] = __builtin_shufflevector (v, v, 6, 7);
}

// x^y lane by lane in single precision for 0 < y < 8, positive normal x and
// results that stay normal floats, to within 1e-5 relative (most of it the
// rounding of t = y log2 x, up to about 200 in magnitude, to a float):
// log2 x by the atanh series of its mantissa, 2^t by a 7th-order polynomial
// on [-1/2, 1/2]. Lanes outside that domain give some value and
// raise no trap, so callers may select them away. Only the high-frequency
// bias takes it: it is added after the shunt and feeds nothing back, so its
// error stays far below the output's rounding. (The saturation term, which
// the detector sees, keeps a power exact to an ulp: saturationPower.)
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

// The saturation exponent y lies in [7, 7 + 1/16): r^y = r^7 2^(f log2 r)
// with f = y - 7, so the logarithm only needs to be good to f times less
// than the result, and the exponential's argument stays small. For the
// saturation's r (above unitSaturationBelow, about 0.09, and at most
// 64 / 0.38): |log2 r| < 7.4 and |u| = |f ln 2 log2 r| < 0.105. log2 m by
// the atanh series to z^9, |z| <= 0.1716, leaves less than 1.1e-9, which
// f ln 2 turns into less than 2e-11 of the result; e^u to seventh order
// leaves less than 4e-13; r^7 by four products, a few units of double
// rounding. The result is the exact power to within 2e-11, rounded to
// float: the exactly rounded power or its neighbour, as fastmath::pow gives
// it. Lanes at or below the cut give some finite value and raise no trap;
// callers select them away.
constexpr double saturationExponentBase = 7.0;
static_assert (modelTable[67] >= saturationExponentBase && modelTable[67] < saturationExponentBase + 0.0625);

template <typename FloatV, typename IntV, typename DoubleV>
[[gnu::always_inline]] inline FloatV saturationPower (FloatV x, float y) noexcept
{
    const auto bits = (IntV) x;
    const IntV exponent = (bits - 0x3F3504F3) >> 23;
    const auto m = __builtin_convertvector ((FloatV) (bits - (exponent << 23)), DoubleV);
    const DoubleV z = (m - 1.0) / (m + 1.0);
    const DoubleV z2 = z * z;
    const DoubleV series = 1.0 + z2 * (1.0 / 3 + z2 * (1.0 / 5 + z2 * (1.0 / 7 + z2 * (1.0 / 9))));
    const DoubleV log2r = __builtin_convertvector (exponent, DoubleV) + (2.0 * fastmath::detail::log2e) * z * series;
    const DoubleV u = (((double) y - saturationExponentBase) * fastmath::detail::ln2) * log2r;
    const DoubleV u2 = u * u;
    const DoubleV fraction =
        ((1.0 + u) + u2 * (1.0 / 2 + u * (1.0 / 6)))
        + (u2 * u2) * ((1.0 / 24 + u * (1.0 / 120)) + u2 * (1.0 / 720 + u * (1.0 / 5040)));
    const auto r = __builtin_convertvector (x, DoubleV);
    const DoubleV r2 = r * r;
    const DoubleV r7 = (r2 * r2) * (r2 * r);
    return __builtin_convertvector (r7 * fraction, FloatV);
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
        const Float2 v = unfused ((x - s) * g);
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

// The gain computer's feedback: the previous sub-sample's reduction Y sets
// both the shunt the detector sees and the pace of the smoothed level, so
// each sub-sample's curve waits on the last one's. Rather than take a
// logarithm and two exponentials of each new smoothed level, the curve's
// level terms are expanded around an anchor, a smoothed level of a few
// sub-samples before, whose logarithm and exponentials are worked out
// once for eight sub-samples and off the feedback path: with
// d = level / anchor - 1, S = P (1 + d)^a + Q (1 + d)^b, the exponentials P
// and Q taken at the anchor, and (1 + d)^a its binomial series. Only the
// series and the division of G then follow one another from one sub-sample
// to the next. The series of eight terms serves while |d| <= 2^-7: for the
// model's six slopes (0.89 to 4.26) each binomial coefficient from the
// eighth on is below 0.0032 in magnitude and falls with k, so the omitted
// terms are below 0.0032 x 2^-56 / (1 - 2^-7) < 5e-20 of a term at least
// 0.96 of its anchor value, far below double rounding. Mostly the level
// moves far less (a release changes it by about 1e-5 per sub-sample), and
// within 2^-11 five terms serve: the coefficients from the fifth on are
// below 0.09 and fall, so the omitted terms stay below
// 0.09 x 2^-55 / (1 - 2^-11) / 0.96 < 3e-18 of the term, still far below
// double rounding. Farther from the anchor (a jump in the level, the first
// sub-samples after silence) the exact logarithm and exponentials serve.
namespace
{
constexpr double curveSeriesReach = 0x1p-7, curveShortSeriesReach = 0x1p-11;
// The binomial coefficient k of every slope stays within +-bound.
constexpr bool binomialsWithin (int k, double bound)
{
    for (int e = 0; e < 3; ++e)
        for (int s = 0; s < 2; ++s)
        {
            const double a = modelTable[(std::size_t) (19 + 6 * e + s)];
            double binomial = 1.0;
            for (int j = 1; j <= k; ++j)
                binomial *= (a - (j - 1)) / j;
            if (! (a > 0.0 && a < 4.3) || ! (binomial < bound && binomial > -bound))
                return false;
        }
    return true;
}
static_assert (binomialsWithin (8, 0.0032) && binomialsWithin (5, 0.09));
// Sub-samples per anchor, the one of them whose level becomes the next
// anchor, and the one at which the next anchor's series of G is worked out
// from its level series: each far enough ahead that what it waits on is
// done in time, so the long chains of the anchor's logarithm, exponentials
// and the division of G's series do not hold up the sub-samples between.
constexpr int anchorSpan = 8, anchorTakenAt = 1, gainTakenAt = 5;
}

inline void Engine::setAnchorLevel (CurveAnchor& anchor, double level) noexcept
{
    // Below the curve's cut the level has no useful logarithm; such an
    // anchor sends its sub-samples to the exact curve (a NaN distance fails
    // every comparison).
    const bool valid = level > 1e-9;
    anchor.level = valid ? level : 1.0;
    anchor.inverse = valid ? 1.0 / level : std::numeric_limits<double>::quiet_NaN();
    anchor.level2 = fastmath::log2 (anchor.level);
}

[[gnu::always_inline]] inline void Engine::setAnchorSeries (CurveAnchor& anchor, const KernelConstants& c,
                                                            const KneePoint& k) noexcept
{
    for (int e = 0; e < 2; ++e)
    {
        // An entry at weight 0 does not contribute.
        if ((e == 0 && k.fr >= 1.0) || (e == 1 && k.fr <= 0.0))
            continue;
        const auto& entry = c.curve[(std::size_t) (k.entry + e)];
        const double p = fastmath::exp2 (anchor.level2 * entry.firstSlope + k.offsets[e].first);
        const double q = fastmath::exp2 (anchor.level2 * entry.secondSlope + k.offsets[e].second);
        for (int j = 0; j < curveSeriesTerms; ++j)
            anchor.series[e][j] = p * entry.firstBinomial[j] + q * entry.secondBinomial[j];
    }
}

namespace
{

// The series of setAnchorGain at d, in few dependent steps: the highest
// terms' product is added after the others, not fused with them.
[[gnu::always_inline]] inline double evaluateGainSeries (const double (&g)[6], double d) noexcept
{
    const double d2 = d * d;
    return ((g[0] + g[1] * d) + d2 * (g[2] + g[3] * d)) + unfused ((d2 * d2) * (g[4] + g[5] * d));
}

// The series of setAnchorSeries at d, in few dependent steps.
[[gnu::always_inline]] inline double evaluateSeries (const double (&s)[8], double d) noexcept
{
    const double d2 = d * d;
    if (std::fabs (d) <= curveShortSeriesReach) [[likely]]
        return (s[0] + s[1] * d) + d2 * ((s[2] + s[3] * d) + d2 * s[4]);
    const double d4 = d2 * d2;
    return ((s[0] + s[1] * d) + d2 * (s[2] + s[3] * d)) + d4 * ((s[4] + s[5] * d) + d2 * (s[6] + s[7] * d));
}

} // namespace

[[gnu::always_inline]] inline void Engine::setBlend (GainRun& run, const KernelConstants& c,
                                                     const KneePoint& k) noexcept
{
    // A blend of the instant and the held reduction, weighted by the knee;
    // while the held value releases, W' = W (1 - r2) + G r2, so
    // Y = W' + (G - W') beta = W (1 - r2) (1 - beta) + G (r2 (1 - beta) + beta).
    const double beta = k.whole == 0 ? c.blendAtHard + (c.blendAtHalf - c.blendAtHard) * k.fr
                                     : c.blendAtHalf + (c.blendAtSoft - c.blendAtHalf) * k.fr;
    run.heldWeight = (1.0 - run.secondRelease) * (1.0 - beta);
    run.instantWeight = run.secondRelease * (1.0 - beta) + beta;
}

[[gnu::always_inline]] inline void Engine::startGainRun (GainRun& run, CurveAnchor& anchor, const KernelChannel& side,
                                                         const KernelConstants& c, const KneePoint& k,
                                                         bool steady) noexcept
{
    run.envelope = side.envelope;
    run.smoothed = side.smoothed;
    run.held = side.held;
    run.lastReduction = side.lastReduction;
    run.attack = side.attackCoefficient;
    run.release = side.releaseCoefficient;
    run.secondRelease = side.secondReleaseCoefficient;
    run.smoothing = side.smoothingCoefficient;
    setBlend (run, c, k);
    run.singleEntry = -1;
    if (steady && k.act > 0.0 && (k.fr == 0.0 || k.fr == 1.0))
    {
        run.singleSeries = k.fr == 0.0 ? 0 : 1;
        run.singleEntry = k.entry + run.singleSeries;
        run.singleWeight = c.curve[(std::size_t) run.singleEntry].inverseZ + k.act;
    }
    // The first sub-samples expand around the level the run starts at.
    setAnchorLevel (anchor, run.smoothed);
    if (steady)
    {
        setAnchorSeries (anchor, c, k);
        if (run.singleEntry >= 0)
            setAnchorGain (anchor, run, k.act);
    }
}

// With one entry at full weight, G = act S / (1 + w S), w its inverse z plus
// act, is itself expanded around the anchor, so that neither the
// denominator nor the division follow from one sub-sample to the next:
// G (d) = sum of gamma_j d^j, from G (1 + w S) = act S term by term. Six
// terms serve while |d| <= 2^-11. On the disc |d| <= 1/3, |arg (1 + d)| <=
// asin (1/3) < 0.34, so for slopes below 4.3 every power (1 + d)^slope has
// a positive real part, and so has u = w S (P, Q, w > 0); with Re u >= 0,
// |u / (1 + u)| <= 1, so G is analytic there and |G| <= act / w < 1. By
// Cauchy's estimate |gamma_j| <= 3^j, and the omitted terms stay below
// rho^6 / (1 - rho) < 1e-17 with rho = 3 x 2^-11: below the rounding of a Y
// of 1/8 or more, and of the single-precision shunt 1 - Y at every Y.
static_assert (modelTable[23] > 0.0 && modelTable[29] > 0.0 && modelTable[35] > 0.0,
               "every curve entry's inverse z is positive");

inline void Engine::setAnchorGain (CurveAnchor& anchor, const GainRun& run, double act) noexcept
{
    const double* const s = anchor.series[run.singleSeries];
    const double w = run.singleWeight;
    const double inverse = 1.0 / (1.0 + w * s[0]);
    // gamma_j = (act s_j - w sum over i of s_i gamma_(j - i)) / (1 + w s_0),
    // with the factors of the earlier gammas worked out first and the
    // latest gamma entering last.
    double own[gainSeriesTerms], factor[gainSeriesTerms];
#pragma GCC unroll 8
    for (int j = 0; j < gainSeriesTerms; ++j)
    {
        own[j] = act * s[j] * inverse;
        factor[j] = w * s[j] * inverse;
    }
    double gamma[gainSeriesTerms];
    gamma[0] = own[0];
#pragma GCC unroll 8
    for (int j = 1; j < gainSeriesTerms; ++j)
    {
        double sum = own[j];
#pragma GCC unroll 8
        for (int i = j; i >= 2; --i)
            sum -= factor[i] * gamma[j - i];
        gamma[j] = sum - factor[1] * gamma[j - 1];
    }
    std::memcpy (anchor.gain, gamma, sizeof (gamma));
}

// One sub-sample of one side's gain computer on its detector value at a
// knee point; returns the reduction Y. Steady: the knee point is the run's
// settled one, whose series the anchors already carry.
template <bool Steady>
[[gnu::always_inline]] inline double Engine::stepGain (GainRun& run, CurveAnchor& anchor, const KernelConstants& c,
                                                        double t, const KneePoint& k) noexcept
{
    // Mostly the envelope releases, which does not wait for the detector.
    if (t > run.envelope) [[unlikely]]
        run.envelope = run.envelope + (t - run.envelope) * run.attack;
    else
        run.envelope = run.envelope - run.envelope * run.release;

    const double gap = run.envelope - run.smoothed;
    const double smoothed = run.smoothed + (1.0 - c.smoothingSlowDown * run.lastReduction) * gap * run.smoothing;

    // The same level relative to the anchor, arranged so that the last
    // reduction enters last: level = smoothed' + q - slowDown q Y.
    // The product with the last reduction is the one that fuses with the
    // sum, so the reduction waits on a single fused step.
    const double q = gap * run.smoothing;
    const double early = unfused (((run.smoothed - anchor.level) + q) * anchor.inverse);
    const double d = early - (c.smoothingSlowDown * q * anchor.inverse) * run.lastReduction;
    run.smoothed = smoothed;

    double g = 0.0;
    if (Steady && run.singleEntry >= 0)
    {
        // One entry at full weight (act > 0): reductionOfLevels' first two
        // cases with the entry and its weight picked once for the run.
        if (smoothed > 1e-9)
        {
            if (std::fabs (d) <= curveShortSeriesReach) [[likely]]
                g = evaluateGainSeries (anchor.gain, d);
            else
            {
                double level;
                if (std::fabs (d) <= curveSeriesReach)
                    level = evaluateSeries (anchor.series[run.singleSeries], d);
                else
                    level = curveLevel (c, run.singleEntry, fastmath::log2 (smoothed), k.offsets[run.singleSeries]);
                g = level * k.act / (1.0 + level * run.singleWeight);
            }
        }
    }
    else if (smoothed > 1e-9 && k.act > 0.0)
    {
        if (std::fabs (d) <= curveSeriesReach) [[likely]]
        {
            if constexpr (! Steady)
                setAnchorSeries (anchor, c, k);
            const double level0 = k.fr < 1.0 ? evaluateSeries (anchor.series[0], d) : 0.0;
            const double level1 = k.fr > 0.0 ? evaluateSeries (anchor.series[1], d) : 0.0;
            g = reductionOfLevels (c, k, level0, level1);
        }
        else
        {
            const double level2 = fastmath::log2 (smoothed);
            const double level0 = k.fr < 1.0 ? curveLevel (c, k.entry, level2, k.offsets[0]) : 0.0;
            const double level1 = k.fr > 0.0 ? curveLevel (c, k.entry + 1, level2, k.offsets[1]) : 0.0;
            g = reductionOfLevels (c, k, level0, level1);
        }
    }

    // When G passes the held value, Y = W + (G - W) beta with W = G;
    // otherwise the held part is known early, and the product with G fuses.
    const double blended = unfused (run.heldWeight * run.held) + run.instantWeight * g;
    const double released = run.held - (run.held - g) * run.secondRelease;
    const bool rises = g > run.held;
    const double y = rises ? g : blended;
    run.held = rises ? g : released;
    run.lastReduction = (float) y;
    return y;
}

template <int LinkMode, bool Shared, bool Steady>
[[gnu::always_inline]] inline void Engine::runGainComputers (KernelChannel (&k)[2], int count, int factor,
                                                              std::array<double, maxChainBlock>* reduction) noexcept
{
    const auto& c = constants;
    auto& w = kernelScratch;
    const Float2* const e = w.shunted.data();
    Float2* const shunt = w.shunt.data();
    constexpr int sides = Shared ? 1 : 2;

    KneePoint point[2];
    GainRun run[2];
    // Apart from the state, which stays in registers: each side's anchors,
    // by the parity of the span of sub-samples they serve.
    CurveAnchor anchors[2][2];
    for (int side = 0; side < sides; ++side)
    {
        auto& s = k[side];
        point[side] = kneePoint (c, s.knee.current, s.threshold.current, s.active.current);
        startGainRun (run[side], anchors[side][0], s, c, point[side], Steady);
    }

    OnePolePair detectorLow (k[0].linkHighPass, k[1].linkHighPass);
    Float2 lastShunt { k[0].shunt, Shared ? k[0].shunt : k[1].shunt };
    // The asymmetry of the last sub-sample scales only the negative
    // half-wave; it is worked out only when a detector value is negative.
    Float2 asymmetry { k[0].asymmetry, Shared ? k[0].asymmetry : k[1].asymmetry };
    bool asymmetryStale = false;

    // Shared sides see one shunt on both channels, so the linked bound is
    // the larger channel's bound per unit shunt times the shunt: a positive
    // factor keeps the order of the two products and rounds the larger one
    // alike. Those per-unit bounds do not feed back and are worked out
    // ahead, eight lanes at a time.
    constexpr bool boundAhead = Shared && LinkMode == 1;
    float* const unitBound = reinterpret_cast<float*> (w.high.data());
    if constexpr (boundAhead)
    {
        const int n = count * factor;
        const float* const lanes = reinterpret_cast<const float*> (e);
        const float negativeScale = c.negativeScale;
        int i = 0;
        for (; i + 4 <= n; i += 4)
        {
            Float8 x;
            std::memcpy (&x, lanes + 2 * i, sizeof (x));
            const Float8 b = x < 0.0f ? negativeScale * (-x) : x;
            const Float8 larger = __builtin_shufflevector (b, b, 1, 0, 3, 2, 5, 4, 7, 6);
            const Float8 m = b < larger ? larger : b;
            unitBound[i] = m[0];
            unitBound[i + 1] = m[2];
            unitBound[i + 2] = m[4];
            unitBound[i + 3] = m[6];
        }
        for (; i < n; ++i)
        {
            const Float2 b = e[i] < 0.0f ? negativeScale * (-e[i]) : e[i];
            unitBound[i] = std::max (b[0], b[1]);
        }
    }

    // One sub-sample; slot is the parity of its span of anchorSpan
    // sub-samples, u its place in the span: at anchorTakenAt its level
    // anchors the next span, whose series of G follows at gainTakenAt, once
    // the exponentials are done.
    const auto subSample = [&] (int i, int slot, int u, double (&largest)[2])
                               __attribute__ ((always_inline)) {
        const Float2 d = unfused (e[i] * lastShunt);
        Float2 t = d;
        if constexpr (LinkMode == 2)
            t = d - detectorLow.lowPass (d);
        // The asymmetry lowers only the negative half-wave, so the value
        // without it bounds the detector from above; while the bound
        // stays at or below the envelope, the envelope releases whatever
        // the exact value, and the asymmetry is not needed.
        double detector[2];
        if constexpr (boundAhead)
            detector[0] = detector[1] = unitBound[i] * lastShunt[0];
        else
        {
            const Float2 bound = t < 0.0f ? c.negativeScale * (-t) : t;
            detector[0] = bound[0];
            detector[1] = bound[1];
            if constexpr (LinkMode != 0)
                detector[0] = detector[1] = std::max (detector[0], detector[1]);
        }
        if (detector[0] > run[0].envelope || (! Shared && detector[1] > run[1].envelope)) [[unlikely]]
        {
            if (asymmetryStale)
            {
                asymmetry[0] = asymmetryAt (c, run[0].lastY, Steady ? point[0] : run[0].lastPoint);
                asymmetry[1] =
                    Shared ? asymmetry[0] : asymmetryAt (c, run[1].lastY, Steady ? point[1] : run[1].lastPoint);
                asymmetryStale = false;
            }
            const Float2 negative = (1.0f - asymmetry) * c.negativeScale * (-t);
            const Float2 value = t < 0.0f ? negative : t;
            detector[0] = value[0];
            detector[1] = value[1];
            if constexpr (LinkMode != 0)
                detector[0] = detector[1] = std::max (detector[0], detector[1]);
        }

        double y[2];
        for (int side = 0; side < sides; ++side)
        {
            auto& s = k[side];
            if constexpr (! Steady)
            {
                point[side] = kneePoint (c, s.knee.advance(), s.threshold.advance(), s.active.advance());
                setBlend (run[side], c, point[side]);
            }
            auto& r = run[side];
            y[side] = stepGain<Steady> (r, anchors[side][slot], c, detector[side], point[side]);
            if (u == anchorTakenAt)
            {
                setAnchorLevel (anchors[side][slot ^ 1], r.smoothed);
                if constexpr (Steady)
                    setAnchorSeries (anchors[side][slot ^ 1], c, point[side]);
            }
            if constexpr (Steady)
                if (u == gainTakenAt && r.singleEntry >= 0)
                    setAnchorGain (anchors[side][slot ^ 1], r, point[side].act);
            run[side].lastY = y[side];
            if constexpr (! Steady)
                run[side].lastPoint = point[side];
        }
        if constexpr (Shared)
            y[1] = y[0];
        asymmetryStale = true;
        largest[0] = std::max (largest[0], y[0]);
        largest[1] = std::max (largest[1], y[1]);
        if constexpr (Shared)
        {
            const float one = (float) (1.0 - y[0]);
            lastShunt = Float2 { one, one };
        }
        else
            lastShunt = Float2 { (float) (1.0 - y[0]), (float) (1.0 - y[1]) };
        shunt[i] = lastShunt;
    };

    if (factor == anchorSpan)
    {
        // One base sample per span: the span's parity and its anchor
        // sub-sample are fixed.
        for (int base = 0; base < count; ++base)
        {
            double largest[2] = {};
            const int slot = base & 1;
            // Kept rolled: a span unrolled runs out of registers for the state.
#pragma GCC unroll 1
            for (int u = 0; u < anchorSpan; ++u)
                subSample (base * anchorSpan + u, slot, u, largest);
            reduction[0][(std::size_t) base] = largest[0];
            reduction[1][(std::size_t) base] = largest[1];
        }
    }
    else
    {
        for (int base = 0; base < count; ++base)
        {
            double largest[2] = {};
            for (int i = base * factor; i < (base + 1) * factor; ++i)
                subSample (i, (i / anchorSpan) & 1, i % anchorSpan, largest);
            reduction[0][(std::size_t) base] = largest[0];
            reduction[1][(std::size_t) base] = largest[1];
        }
    }

    if constexpr (LinkMode == 2)
        detectorLow.store (k[0].linkHighPass, k[1].linkHighPass);

    for (int side = 0; side < sides; ++side)
    {
        auto& s = k[side];
        const auto& r = run[side];
        s.envelope = r.envelope;
        s.smoothed = r.smoothed;
        s.held = r.held;
        s.lastReduction = (float) r.lastReduction;
        if (count * factor > 0)
        {
            s.shunt = (float) (1.0 - r.lastY);
            s.asymmetry =
                asymmetryStale ? asymmetryAt (c, r.lastY, Steady ? point[side] : r.lastPoint) : asymmetry[side];
        }
    }
    if constexpr (Shared)
        copyGainState (k[0], k[1]);
}

template <int LinkMode>
[[gnu::always_inline]] inline void Engine::runForLink (KernelChannel (&k)[2], int count, int factor,
                                                        std::array<double, maxChainBlock>* reduction, bool shared,
                                                        bool steady) noexcept
{
    if (shared)
        steady ? runGainComputers<LinkMode, true, true> (k, count, factor, reduction)
               : runGainComputers<LinkMode, true, false> (k, count, factor, reduction);
    else
        steady ? runGainComputers<LinkMode, false, true> (k, count, factor, reduction)
               : runGainComputers<LinkMode, false, false> (k, count, factor, reduction);
}

// The shunt's output through the output gain, the high-frequency bias and
// the output transformer's tone. Short loops, each over the whole run: a
// loop that carries a filter state from one sub-sample to the next does
// little else, so the processor overlaps many sub-samples of it.
// DetectorHighPass: also step the detector's high-pass; shunt0 is the shunt
// before the run.
template <bool DetectorHighPass>
[[gnu::always_inline]] inline void Engine::runOutputStages (KernelChannel (&k)[2], float* left, float* right, int count,
                                                             int factor,
                                                             std::array<double, maxChainBlock>* sumsOfSquares,
                                                             fastmath::Float2 shunt0) noexcept
{
    const auto& c = constants;
    auto& [k0, k1] = k;
    const int n = count * factor;
    auto& w = kernelScratch;
    const Float2* const e = w.shunted.data();
    const Float2* const shunt = w.shunt.data();

    // The shunt's output through the output gain, the high-frequency bias
    // and the output transformer's tone.
    Float2* const y = w.output.data();
    Float2* const high = w.high.data();
    OnePolePair split (k0.highSplit, k1.highSplit), detectorLow (k0.linkHighPass, k1.linkHighPass);
    // The detector's high-pass, which its own mode runs with the gain
    // computers, steps here on the detector's input in the other modes,
    // so a switch to that mode finds its state current.
    Float2 lastShunt = shunt0;
    if (k0.outputGain.remaining == 0 && k1.outputGain.remaining == 0)
    {
        const Float2 gain { k0.outputGain.current, k1.outputGain.current };
        for (int i = 0; i < n; ++i)
        {
            if constexpr (DetectorHighPass)
            {
                detectorLow.lowPass (e[i] * lastShunt);
                lastShunt = shunt[i];
            }
            y[i] = shunt[i] * e[i] * gain;
            high[i] = fastmath::abs (y[i] - split.lowPass (y[i]));
        }
    }
    else
    {
        for (int i = 0; i < n; ++i)
        {
            if constexpr (DetectorHighPass)
            {
                detectorLow.lowPass (e[i] * lastShunt);
                lastShunt = shunt[i];
            }
            y[i] = shunt[i] * e[i] * Float2 { k0.outputGain.advance(), k1.outputGain.advance() };
            high[i] = fastmath::abs (y[i] - split.lowPass (y[i]));
        }
    }
    split.store (k0.highSplit, k1.highSplit);
    if constexpr (DetectorHighPass)
        detectorLow.store (k0.linkHighPass, k1.linkHighPass);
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

    // The two envelope filters alone in their loop; the bias they give does
    // not feed back, so its division runs eight lanes at a time after them.
    OnePolePair envelope1 (k0.highEnvelope1, k1.highEnvelope1), envelope2 (k0.highEnvelope2, k1.highEnvelope2);
    for (int i = 0; i < n; ++i)
        high[i] = envelope2.lowPass (envelope1.lowPass (high[i]));
    envelope1.store (k0.highEnvelope1, k1.highEnvelope1);
    envelope2.store (k0.highEnvelope2, k1.highEnvelope2);
    {
        float* const lanes = reinterpret_cast<float*> (y);
        const float* const bias = reinterpret_cast<const float*> (high);
        const float numerator = c.highBiasNumerator, denominator = c.highBiasDenominator;
        int j = 0;
        for (; j + 8 <= 2 * n; j += 8)
        {
            Float8 b, out;
            std::memcpy (&b, bias + j, sizeof (b));
            std::memcpy (&out, lanes + j, sizeof (out));
            out += b * numerator / (b * denominator + 1.0f);
            std::memcpy (lanes + j, &out, sizeof (out));
        }
        for (; j < 2 * n; ++j)
            lanes[j] += bias[j] * numerator / (bias[j] * denominator + 1.0f);
    }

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
}

// On x86-64 Linux each part is built twice, picked once at load time: the
// input stages for AVX2 and the baseline, with the same additions,
// multiplications and divisions in the same order, so the same bits; the
// gain computers and the output stages for AVX2 with FMA and the baseline,
// which differ by rounding. The detector's single-precision steps keep their
// products unfused in every build (unfused), so there the builds differ only
// in the last bits of the gain computers' double precision.
void Engine::processSubSamples (float* left, float* right, int count, int factor, std::array<double, maxChainBlock>* reduction,
                                std::array<double, maxChainBlock>* sumsOfSquares) noexcept
{
    const Float2 shunt0 { kernel[0].shunt, kernel[1].shunt };
    processInputStages (left, right, count * factor);
    processGainComputers (count, factor, reduction);
    processOutputStages (left, right, count, factor, sumsOfSquares, shunt0);
}

ORVIK_CLONE_FOR_AVX2
void Engine::processInputStages (const float* left, const float* right, int n) noexcept
{
    const auto& c = constants;
    auto& [k0, k1] = kernel;
    auto& w = kernelScratch;
    Float2* const e = w.shunted.data();

    // The input plus a few fitted level-dependent terms: the signal the
    // shunt acts on: the two level filters, then the saturation and the
    // terms, which do not feed back, then the squared level's filter and the
    // sum. Four sub-samples at a time go through all three, so that the
    // level filters' chains and the squared level filter's chain overlap
    // rather than run one loop after the other.
    {
        OnePolePair slow (k0.slowLevel, k1.slowLevel), middle (k0.middleLevel, k1.middleLevel),
            squared (k0.squaredLevel, k1.squaredLevel);
        // Below unitSaturationBelow the power stays under 2^-24, 1 + r^exponent
        // rounds to 1 and the factor is exactly 1 (as it is below the
        // curve's own cut at 1e-6); the slow level is mostly that small.
        const float cut = c.unitSaturationBelow, reference = c.saturationReference,
                    exponent = c.saturationExponent;
        const float slowWeight = c.slowLevelWeight, middleWeight = c.middleLevelWeight,
                    cubedWeight = c.cubedLevelWeight;
        int i = 0;
        for (; i + 4 <= n; i += 4)
        {
            Float2 x[4], lo[4], mid[4];
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q)
            {
                x[q] = Float2 { left[i + q], right[i + q] };
                lo[q] = slow.lowPass (x[q]);
                mid[q] = middle.lowPass (x[q]);
            }
            Float8 l, m;
            gatherPairs (lo, l);
            gatherPairs (mid, m);
            const Float8 r = (Float8) ((Int8) l & 0x7FFFFFFF) / reference;
            Float8 sa = Float8 {} + 1.0f;
            const Int8 above = r > cut;
            if ((above[0] | above[1] | above[2] | above[3] | above[4] | above[5] | above[6] | above[7]) != 0)
            {
                const Float4 low = __builtin_shufflevector (r, r, 0, 1, 2, 3),
                             high = __builtin_shufflevector (r, r, 4, 5, 6, 7);
                const Float4 powLow = saturationPower<Float4, fastmath::Int4, fastmath::Double4> (low, exponent),
                             powHigh = saturationPower<Float4, fastmath::Int4, fastmath::Double4> (high, exponent);
                const Float8 power = __builtin_shufflevector (powLow, powHigh, 0, 1, 2, 3, 4, 5, 6, 7);
                sa = above ? 1.0f / (1.0f + power) : sa;
            }
            const Float8 squaredIn = slowWeight * l * l * sa;
            const Float8 middleTerm = middleWeight * m * (Float8) ((Int8) m & 0x7FFFFFFF);
            const Float8 cubedTerm = cubedWeight * sa * l * l * l;
            Float2 squaredIns[4], middleTerms[4], cubedTerms[4];
            splitPairs (squaredIn, squaredIns);
            splitPairs (middleTerm, middleTerms);
            splitPairs (cubedTerm, cubedTerms);
#pragma GCC unroll 4
            for (int q = 0; q < 4; ++q)
                e[i + q] = x[q] + squared.lowPass (squaredIns[q]) + middleTerms[q] + cubedTerms[q];
        }
        for (; i < n; ++i)
        {
            const Float2 x { left[i], right[i] };
            const Float2 l = slow.lowPass (x), m = middle.lowPass (x);
            const Float2 r = fastmath::abs (l) / reference;
            Float2 sa { 1.0f, 1.0f };
            if (r[0] > cut || r[1] > cut)
                sa = r > cut ? 1.0f / (1.0f + saturationPower<Float2, fastmath::Int2, fastmath::Double2> (r, exponent))
                             : sa;
            e[i] = x + squared.lowPass (slowWeight * l * l * sa) + middleWeight * m * fastmath::abs (m)
                   + cubedWeight * sa * l * l * l;
        }
        slow.store (k0.slowLevel, k1.slowLevel);
        middle.store (k0.middleLevel, k1.middleLevel);
        squared.store (k0.squaredLevel, k1.squaredLevel);
    }
}

ORVIK_CLONE_FOR_AVX2_FMA
void Engine::processGainComputers (int count, int factor, std::array<double, maxChainBlock>* reduction) noexcept
{
    KernelChannel k[2] = { kernel[0], kernel[1] };
    auto& [k0, k1] = k;

    // The detector sees the shunted signal after the previous sub-sample's
    // shunt gain. Linked detectors feed both sides the same value; sides
    // that also start the run in the same state (same knobs, always
    // linked) then stay equal sub-sample by sub-sample, so the left side's
    // results serve both and the right side takes its state at the end.
    const bool shared = linkMode != 0 && sameGainState (k0, k1);
    const auto settled = [] (const KernelChannel& side) {
        return side.knee.remaining == 0 && side.threshold.remaining == 0 && side.active.remaining == 0;
    };
    const bool steady = settled (k0) && settled (k1);
    if (linkMode == 0)
        runForLink<0> (k, count, factor, reduction, shared, steady);
    else if (linkMode == 1)
        runForLink<1> (k, count, factor, reduction, shared, steady);
    else
        runForLink<2> (k, count, factor, reduction, shared, steady);

    kernel[0] = k0;
    kernel[1] = k1;
}

ORVIK_CLONE_FOR_AVX2_FMA
void Engine::processOutputStages (float* left, float* right, int count, int factor,
                                  std::array<double, maxChainBlock>* sumsOfSquares, fastmath::Float2 shunt0) noexcept
{
    KernelChannel k[2] = { kernel[0], kernel[1] };
    if (linkMode == 2)
        runOutputStages<false> (k, left, right, count, factor, sumsOfSquares, shunt0);
    else
        runOutputStages<true> (k, left, right, count, factor, sumsOfSquares, shunt0);
    kernel[0] = k[0];
    kernel[1] = k[1];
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
