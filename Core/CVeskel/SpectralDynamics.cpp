/*
 * Cuts the signal into overlapping windowed frames, scales their frequency bins band by band and
 * adds the frames back into an output ring. process() moves samples through the rings and calls
 * frame() once a hop, which analyses, runs the bands that are not idle in slot order and
 * resynthesises. The bands edit the same two spectra in place, so a later band measures what the
 * earlier ones left, unless it listens to the key. configure() marks changed bands, and their
 * curves are computed there or a few per frame in processBand(). prepare() must have succeeded
 * before any audio is processed, because it sizes the buffers and sets the ring masks.
 */
#include "Core/CVeskel/SpectralDynamics.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/BandDynamics.h"
#include "engine/dsp/LaneMath.h"
#include "engine/dsp/Lanes.h"
#include "engine/util/TargetClones.h"

namespace orvik::veskel
{
namespace
{

constexpr double pi = std::numbers::pi;
constexpr double infinity = std::numeric_limits<double>::infinity();

// A power of two has one bit set, so n - 1 shares no bit with it: 4096 & 4095 is 0. The n > 0 test
// is needed because 0 would pass the bit test too.
bool isPowerOfTwo (int n) noexcept
{
    return n > 0 && (n & (n - 1)) == 0;
}

// 20 log10 |H| of a design at f Hz, from its sections' s-domain powers.
double designDb (const BandDesign& d, double f) noexcept
{
    double power = 1.0;
    for (int i = 0; i < d.count; ++i)
    {
        const auto& s = d.sections[(std::size_t) i];
        // Evaluated at s = jx, where s squared is -x2: the even coefficients form the real part
        // and the middle one the imaginary part.
        const double x = f / s.f0;
        const double x2 = x * x;
        const double nr = s.N0 - s.N2 * x2, ni = s.N1 * x;
        const double dr = s.D0 - s.D2 * x2, di = s.D1 * x;
        power *= (nr * nr + ni * ni) / (dr * dr + di * di);
    }
    // The floor of 1e-9 bounds the result at -180 dB, so a zero gain or an exact null never
    // reaches the logarithm as 0.
    return 20.0 * std::log10 (std::max (1e-9, std::fabs (d.gain) * std::sqrt (power)));
}

// The soft-knee law whatever the band's curve model; an overshoot that is
// not a number (a level read from non-finite spectra) counts as infinite,
// which drives the gain to the full range.
double softKneeTarget (double overshootDb, double rangeDb) noexcept
{
    if (std::isnan (overshootDb))
        overshootDb = infinity;
    return dynamicTargetDb (overshootDb, rangeDb, false);
}

double squaredMagnitude (std::complex<double> v) noexcept
{
    return v.real() * v.real() + v.imag() * v.imag();
}

bool finite (std::complex<double> v) noexcept
{
    return std::isfinite (v.real()) && std::isfinite (v.imag());
}

using dsp::DoubleQuad;

// The lanes' ternary keeps whole 64-bit masks.
using Mask = dsp::BitsQuad;

// Quads pass by reference only (a 256-bit value crossing a call would
// change the baseline build's calling convention).
[[gnu::always_inline]] inline void splat (double v, DoubleQuad& q) noexcept
{
    q = DoubleQuad { v, v, v, v };
}

[[gnu::always_inline]] inline void loadQuad (const double* p, DoubleQuad& v) noexcept
{
    // memcpy places no alignment demand on p, which may point at any bin of a vector's storage.
    std::memcpy (&v, p, sizeof v);
}

[[gnu::always_inline]] inline void storeQuad (double* p, const DoubleQuad& v) noexcept
{
    std::memcpy (p, &v, sizeof v);
}

// Four floats widened.
[[gnu::always_inline]] inline void widenFour (const float* p, DoubleQuad& v) noexcept
{
    using Four = float __attribute__ ((vector_size (16)));
    Four f;
    std::memcpy (&f, p, sizeof f);
    v = __builtin_convertvector (f, DoubleQuad);
}

// |v|^2 of four bins from interleaved (re, im) values.
[[gnu::always_inline]] inline void squaredFour (const double* v, DoubleQuad& result) noexcept
{
    DoubleQuad a, b;
    loadQuad (v, a);
    loadQuad (v + 4, b);
    a *= a;
    b *= b;
    // After squaring, a holds re0, im0, re1, im1 and b the same for bins 2 and 3. The even lanes
    // gather the real squares and the odd lanes the imaginary ones, so the sums come out in bin
    // order.
    result = __builtin_shufflevector (a, b, 0, 2, 4, 6) + __builtin_shufflevector (a, b, 1, 3, 5, 7);
}

// (a + b) / 2 or (a - b) / 2 of four bins, then |.|^2.
template <bool Sum>
[[gnu::always_inline]] inline void squaredHalfFour (const double* l, const double* r, DoubleQuad& result) noexcept
{
    DoubleQuad a0, a1, b0, b1;
    loadQuad (l, a0);
    loadQuad (l + 4, a1);
    loadQuad (r, b0);
    loadQuad (r + 4, b1);
    DoubleQuad c0 = (Sum ? a0 + b0 : a0 - b0) * 0.5, c1 = (Sum ? a1 + b1 : a1 - b1) * 0.5;
    c0 *= c0;
    c1 *= c1;
    result = __builtin_shufflevector (c0, c1, 0, 2, 4, 6) + __builtin_shufflevector (c0, c1, 1, 3, 5, 7);
}

// A NaN or an infinity among the values reads as an infinite power.
[[gnu::always_inline]] inline void infiniteUnlessFinite (DoubleQuad& p) noexcept
{
    DoubleQuad largest, infinite;
    splat (std::numeric_limits<double>::max(), largest);
    splat (infinity, infinite);
    // A comparison with NaN is false, so NaN takes the infinite branch along with infinity. Finite
    // values whose square overflows end up there as well.
    p = p <= largest ? p : infinite;
}

// The powers a placement reads at bins [from, to) of the spectra (or the
// key's), from interleaved (re, im) values: +inf where a value involved is
// not finite. Four bins a pass, the rest one at a time.
ORVIK_CLONE_FOR_AVX2
void placementPowers (std::int32_t placement, bool stereoEngine, const double* l, const double* r, double* power, int from,
                      int to) noexcept
{
    // With one channel there is no second signal to take a maximum with, so the stereo placement
    // reads the left spectrum alone.
    if (! stereoEngine && placement == stereo)
        placement = left;
    int k = from;
    // Bin k starts at double 2k because real and imaginary parts alternate.
    for (; k + 4 <= to; k += 4)
    {
        DoubleQuad p, q;
        switch (placement)
        {
            case left: squaredFour (l + 2 * k, p); break;
            case right: squaredFour (r + 2 * k, p); break;
            case mid: squaredHalfFour<true> (l + 2 * k, r + 2 * k, p); break;
            case side: squaredHalfFour<false> (l + 2 * k, r + 2 * k, p); break;
            default:
                squaredFour (l + 2 * k, p);
                squaredFour (r + 2 * k, q);
                // Both sides are guarded before the maximum is taken: with a NaN in q, p < q is
                // false and the finite p would win, hiding the bad value.
                infiniteUnlessFinite (p);
                infiniteUnlessFinite (q);
                p = p < q ? q : p;
                break;
        }
        infiniteUnlessFinite (p);
        storeQuad (power + k, p);
    }
    constexpr double largest = std::numeric_limits<double>::max();
    const auto guard = [] (double v) { return v <= largest ? v : infinity; };
    for (; k < to; ++k)
    {
        // Both channels are read whatever the placement, so l and r must point at valid spectra
        // even on a mono engine.
        const double lr = l[2 * k], li = l[2 * k + 1], rr = r[2 * k], ri = r[2 * k + 1];
        double v;
        switch (placement)
        {
            case left: v = lr * lr + li * li; break;
            case right: v = rr * rr + ri * ri; break;
            case mid: v = ((lr + rr) * 0.5) * ((lr + rr) * 0.5) + ((li + ri) * 0.5) * ((li + ri) * 0.5); break;
            case side: v = ((lr - rr) * 0.5) * ((lr - rr) * 0.5) + ((li - ri) * 0.5) * ((li - ri) * 0.5); break;
            default: v = std::max (guard (lr * lr + li * li), guard (rr * rr + ri * ri)); break;
        }
        power[k] = guard (v);
    }
}

// Sum over bins with a weight of at least 1e-6 of weight x power x c, c 1 at
// the two ends of the spectrum and 2 between.
ORVIK_CLONE_FOR_AVX2
double weightedPowerSum (const float* weight, const double* power, int bins) noexcept
{
    DoubleQuad floor, zero {}, sum {};
    splat (1e-6, floor);
    int k = 1;
    // Stops short of the last bin, which is counted once and not twice. With 2049 bins the quads
    // cover 1 to 2044 in 511 passes, and 2045 to 2047 are left to the plain loop.
    for (; k + 4 <= bins - 1; k += 4)
    {
        DoubleQuad w, p;
        widenFour (weight + k, w);
        loadQuad (power + k, p);
        const DoubleQuad term = w * p;
        // The term is dropped, not just small, below the floor: a weight of 0 times an infinite
        // power is NaN and would spoil the sum. An infinite power under a real weight does make
        // the sum infinite.
        sum += w >= floor ? term : zero;
    }
    double total = (sum[0] + sum[1]) + (sum[2] + sum[3]);
    for (; k < bins - 1; ++k)
        if ((double) weight[k] >= 1e-6)
            total += (double) weight[k] * power[k];
    // For a real signal, bin k also stands for its mirror at N - k, so the inner bins count
    // double. Bins 0 and N/2 have no mirror and are added after the doubling.
    total *= 2.0;
    for (const int end : { 0, bins - 1 })
        if (end >= 0 && (double) weight[end] >= 1e-6)
            total += (double) weight[end] * power[end];
    return total;
}

// The curve glides towards the static one; gain starts as the curve.
// Returns whether the curve is within 1e-5 dB of 0 at every bin.
ORVIK_CLONE_FOR_AVX2
bool glideCurve (float* curve, const float* target, double coefficient, double* gain, int from, int to) noexcept
{
    bool settled = true;
    for (int k = from; k < to; ++k)
    {
        // One step of a one-pole smoother: with a coefficient of 0.656, a curve at 0 dB heading
        // for -6 dB moves to about -3.93. The value is rounded to float first, so the gain equals
        // the stored curve.
        const float c = (float) (curve[k] + (target[k] - curve[k]) * coefficient);
        curve[k] = c;
        gain[k] = c;
        // Tests the curve itself and not its distance to the target, so a band resting at -6 dB is
        // never settled. The result matters for bands fading out, whose target is 0.
        settled = settled && std::fabs (c) <= 1e-5f;
    }
    return settled;
}

// Per-bin dynamics of bins [from, to): the overshoot from each bin's power
// blended with the band's level, the soft-knee law, the smoothed gain and
// its shaped share of the bin's gain (added to gain). Returns the largest
// cut. Four bins a pass on the lanes, with the same operations bin by bin
// as the tail's plain form.
template <typename V>
[[gnu::always_inline]] inline void binLaw (const V& logPower, const V& now, double calibration, double density, double bandPart,
                                           double range, double attack, double release, V& next) noexcept
{
    // logPower is a natural logarithm of a power, hence 10 / ln 10 to reach decibels.
    constexpr double toDb = 10.0 / std::numbers::ln10;
    const V zero {};
    const V inf = zero + infinity;
    // bandPart already holds level x density - threshold, so this is the blended level less the
    // threshold. Density 0 follows the bin alone, density 1 the band alone.
    V x = (calibration + toDb * logPower) * (1.0 - density) + bandPart;
    // An infinite level multiplied by a share of 0 gives NaN; x == x is false only then, and the
    // overshoot becomes infinite, as in softKneeTarget().
    x = x == x ? x : inf;
    // The knee spans 5 dB either side of the threshold and meets both straight parts: 0 at -5,
    // 1.25 at 0 and 100 / 20 = 5 at +5.
    const V knee = x <= -5.0 ? zero : x < 5.0 ? (x + 5.0) * (x + 5.0) / 20.0 : x;
    const V r = zero + range;
    // The sign of range picks cut or boost and its size is the limit. With a range of -12, a knee
    // value of 8 gives -8 and one of 20 gives -12.
    const V target = range < 0.0 ? (-knee < r ? r : -knee) : (r < knee ? r : knee);
    const V grows = zero + attack, falls = zero + release;
    const V magnitudeTarget = target < 0.0 ? -target : target, magnitudeNow = now < 0.0 ? -now : now;
    // Attack applies while the gain moves away from 0 dB and release while it returns, for cuts
    // and boosts alike.
    next = now + (target - now) * (magnitudeTarget > magnitudeNow ? grows : falls);
}

ORVIK_CLONE_FOR_AVX2
double perBinDynamics (const double* power, const float* detectorWeight, bool weighted, double calibration, double density,
                       double level, double threshold, double range, double attack, double release, float* binGain,
                       const float* shape, double* gain, int from, int to) noexcept
{
    using Four = float __attribute__ ((vector_size (16)));
    const double bandPart = level * density - threshold;
    DoubleQuad most {}, tiny;
    splat (1e-30, tiny);
    int k = from;
    for (; k + 4 <= to; k += 4)
    {
        DoubleQuad p, w, logPower, now, next, b, g, sh;
        loadQuad (power + k, p);
        if (weighted)
        {
            widenFour (detectorWeight + k, w);
            p *= w;
        }
        // Keeps the logarithm away from 0: an empty bin reads as a very low level, -300 dB before
        // calibration.
        p = p < tiny ? tiny : p;
        dsp::logQuad (p, logPower);
        widenFour (binGain + k, now);
        binLaw (logPower, now, calibration, density, bandPart, range, attack, release, next);
        // The smoothed gain is rounded to its stored float form before it is used, so the gain
        // applied is the state the next frame starts from. The tail does the same.
        const Four rounded = __builtin_convertvector (next, Four);
        std::memcpy (binGain + k, &rounded, sizeof rounded);
        widenFour (shape + k, sh);
        b = sh * __builtin_convertvector (rounded, DoubleQuad);
        // Tracks -b, so only cuts count; a boost is negative here and leaves the figure at 0.
        most = most < -b ? -b : most;
        loadQuad (gain + k, g);
        storeQuad (gain + k, g + b);
    }
    double largest = std::max ({ 0.0, most[0], most[1], most[2], most[3] });
    for (; k < to; ++k)
    {
        double p = power[k];
        if (weighted)
            p *= detectorWeight[k];
        // One bin is spread over the four lanes and lane 0 is read back, so the tail goes through
        // the same logarithm and law as the quads. A bin's result then does not depend on where
        // the range starts or ends.
        DoubleQuad x, logPower, now, next;
        splat (std::max (p, 1e-30), x);
        dsp::logQuad (x, logPower);
        splat (binGain[k], now);
        binLaw (logPower, now, calibration, density, bandPart, range, attack, release, next);
        binGain[k] = (float) next[0];
        const double b = (double) shape[k] * (double) binGain[k];
        largest = std::max (largest, -b);
        gain[k] += b;
    }
    return largest;
}

// dB to linear gain over [from, to), by the lanes' exponential.
ORVIK_CLONE_FOR_AVX2
void decibelsToGains (const double* db, double* linear, int from, int to) noexcept
{
    // Turns 10^(dB / 20) into a natural exponential: -6 dB gives exp (-0.691), about 0.501.
    const double toNatural = std::numbers::ln10 / 20.0;
    int k = from;
    for (; k + 4 <= to; k += 4)
    {
        DoubleQuad x, g;
        loadQuad (db + k, x);
        x *= toNatural;
        dsp::expQuad (x, g);
        storeQuad (linear + k, g);
    }
    for (; k < to; ++k)
    {
        DoubleQuad x, g;
        splat (db[k] * toNatural, x);
        dsp::expQuad (x, g);
        linear[k] = g[0];
    }
}

} // namespace

// Everything the audio side uses is sized here. Later curve copies are between vectors of equal
// size, so they reuse the storage already held.
bool SpectralDynamics::prepare (int channelCount, int n, int partition, double rate)
{
    if (! isPowerOfTwo (n) || partition < 0 || partition > n)
        return false;
    int order = 0;
    while ((1 << order) < n)
        ++order;
    // The plan is built in a local and moved in only once it succeeds, so a refused call leaves
    // the processor as it was.
    FftPlan plan;
    if (! fftSetup (plan, order))
        return false;
    transform = std::move (plan);

    sampleRate = rate;
    channels = channelCount;
    frameLength = n;
    hop = n / 4;
    binCount = n / 2 + 1;
    outputDelay = partition;
    window.resize ((std::size_t) n);
    windowSum = windowPowerSum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        // The half-sample offset makes the window symmetric with no zero at its ends. Its square
        // is a Hann window, whose copies a quarter frame apart sum to 2, which the synthesis scale
        // divides out. The two sums calibrate the level readings.
        const double w = std::sqrt (0.5 - 0.5 * std::cos (2.0 * pi * (i + 0.5) / n));
        window[(std::size_t) i] = w;
        windowSum += w;
        windowPowerSum += w * w;
    }
    // A frame adds N samples starting as far as N ahead of the read position, so a delayed output
    // needs 2N slots. The size stays a power of two either way, as the index masks require.
    const auto ring = (std::size_t) (partition > 0 ? 2 * n : n);
    for (auto* v : { &inputLeft, &inputRight, &keyLeft, &keyRight })
        v->assign ((std::size_t) n, 0.0);
    outputLeft.assign (ring, 0.0);
    outputRight.assign (ring, 0.0);
    inputMask = n - 1;
    outputMask = (int) ring - 1;
    frameBuffer.assign ((std::size_t) n, {});
    // The right and audition spectra are allocated for one channel too, because the band code
    // reads and scales them without checking the channel count.
    for (auto* v : { &spectrumLeft, &spectrumRight, &keySpectrumLeft, &keySpectrumRight, &auditionLeft, &auditionRight })
        v->assign ((std::size_t) binCount, {});
    for (auto* v : { &levelPowers, &binGainScratch, &linearGainScratch })
        v->assign ((std::size_t) binCount, 0.0);
    for (auto& b : bands)
    {
        b = SpectralBand {};
        for (auto* v : { &b.staticDb, &b.curveDb, &b.dynamicShape, &b.detectorWeight, &b.binGainDb })
            v->assign ((std::size_t) binCount, 0.0f);
        // First above last means no bins: processBand() finds an empty range until curves have
        // been computed.
        b.firstBin = binCount;
        b.lastBin = -1;
    }
    // Share of the remaining distance covered per frame for a 20 ms time constant: with a hop of
    // 1024 at 48 kHz, 1 - exp (-1.067) is about 0.656. The automatic threshold below uses 2 s,
    // about 0.0106.
    curveCoefficient = 1.0 - std::exp (-hop / (0.02 * rate));
    autoThresholdCoefficient = 1.0 - std::exp (-hop / (2.0 * rate));
    auditionBand = -1;
    maxReductionDb = 0.0;
    clearSignal();
    return true;
}

// Empties the signal path only and leaves band states, curves and gains alone. reset() builds on
// it for those.
void SpectralDynamics::clearSignal() noexcept
{
    for (auto* v : { &inputLeft, &inputRight, &keyLeft, &keyRight, &outputLeft, &outputRight })
        std::fill (v->begin(), v->end(), 0.0);
    keyHold = 0;
    framesSeen = 0;
    writeIndex = readIndex = hopCounter = 0;
}

void SpectralDynamics::reset (int frameOffset) noexcept
{
    clearSignal();
    // The second modulo brings a negative offset into range: with a hop of 1024, -100 becomes 924,
    // and the first frame then runs after 100 samples. The test on hop avoids a division by 0.
    hopCounter = hop > 0 ? ((frameOffset % hop) + hop) % hop : 0;
    for (auto& b : bands)
    {
        if (b.state == SpectralBand::fadingOut)
            b.state = SpectralBand::idle;
        if (b.state != SpectralBand::inUse)
            continue;
        b.curveDb = b.staticDb;
        std::fill (b.binGainDb.begin(), b.binGainDb.end(), 0.0f);
        b.broadbandGainDb = 0.0;
        // Makes the automatic threshold seed itself again from fresh levels instead of continuing
        // from the old signal.
        b.autoThresholdStarted = false;
    }
}

bool SpectralDynamics::curvesPending() const noexcept
{
    for (const auto& b : bands)
        if (b.state == SpectralBand::inUse && b.needsCurves)
            return true;
    return false;
}

// Works in two passes: the first settles each band's state and marks which curves are out of date,
// the second runs only for an immediate change and brings the curves up to date. Without it,
// processBand() computes them and the curves glide.
void SpectralDynamics::configure (const Settings& s, const std::array<bool, bandSlots>& handedOver, bool immediate,
                                  bool spread) noexcept
{
    auditionBand = -1;
    for (std::size_t i = 0; i < bandSlots; ++i)
    {
        auto& sb = bands[i];
        const auto& band = s.bands[i];
        const double ta = s.attackMs * 0.001 * bandAttackFactor (band.attack);
        const double tr = s.releaseMs * 0.001 * bandReleaseFactor (band.release);
        // Per-frame smoothing share, like the curve coefficient: a time of 10 ms with a hop of
        // 1024 at 48 kHz gives 1 - exp (-2.13), about 0.88.
        sb.attackCoefficient = 1.0 - std::exp (-hop / (ta * sampleRate));
        sb.releaseCoefficient = 1.0 - std::exp (-hop / (tr * sampleRate));
        if (handedOver[i])
        {
            // Only one band can be auditioned; the lowest slot that qualifies wins.
            if (band.active && band.dynamic && isGainShape (band.shape) && band.audition && auditionBand < 0)
                auditionBand = (std::int32_t) i;
            const bool wasInUse = sb.state == SpectralBand::inUse;
            // Compares with the settings still stored, so it has to come before they are
            // overwritten below. A different source or a newly switched automatic threshold makes
            // the old estimate meaningless.
            if (immediate || ! wasInUse || band.autoThreshold != sb.band.autoThreshold
                || band.externalSidechain != sb.band.externalSidechain)
                sb.autoThresholdStarted = false;
            // A band picked up again while fading needs new curves even with equal settings,
            // because its static curve was zeroed when the fade began.
            if (! wasInUse || ! (band == sb.band))
            {
                sb.band = band;
                sb.needsCurves = true;
            }
            // An idle band starts from a flat curve and fades in. One still fading out keeps its
            // current curve and glides on from there, which avoids a jump.
            if (sb.state == SpectralBand::idle)
            {
                std::fill (sb.curveDb.begin(), sb.curveDb.end(), 0.0f);
                std::fill (sb.binGainDb.begin(), sb.binGainDb.end(), 0.0f);
                sb.broadbandGainDb = 0.0;
            }
            sb.state = SpectralBand::inUse;
        }
        else if (sb.state == SpectralBand::inUse)
        {
            // Its target is 0 dB; it fades out along its curve.
            sb.state = SpectralBand::fadingOut;
            // A pending computation would refill the static curve and pull the band back in, so it
            // is cancelled. The bin range is kept, as the fade still has to cover it.
            sb.needsCurves = false;
            std::fill (sb.staticDb.begin(), sb.staticDb.end(), 0.0f);
            sb.dynamicActive = false;
        }
    }
    if (! immediate)
        return;

    int computed = 0;
    for (std::size_t i = 0; i < bandSlots; ++i)
    {
        auto& sb = bands[i];
        if (sb.state == SpectralBand::fadingOut)
            sb.state = SpectralBand::idle;
        if (sb.needsCurves)
        {
            // On an instance not yet heard, the frames spread the work as
            // they do for any change; each band takes its curve when it
            // has it.
            if (spread && computed >= 2 && (int) i != auditionBand)
            {
                sb.snapCurve = true;
                continue;
            }
            computeCurves (sb);
            if ((int) i != auditionBand)
                ++computed;
        }
        // Takes the target without a glide. A band that was fading has a static curve of zeros, so
        // this flattens it as well.
        sb.curveDb = sb.staticDb;
        sb.snapCurve = false;
    }
}

void SpectralDynamics::computeCurves (SpectralBand& sb) noexcept
{
    sb.needsCurves = false;
    const AnalogOnlyDesignScope curvesOnly;
    const auto& band = sb.band;
    BandDesign fixed, moving;
    // The static response is designed with a dynamic gain of 0 and the moving one at the full
    // range; their difference gives the shape of the dynamic gain.
    designBandFilter (fixed, band, false, sampleRate, 0.0);
    if (band.active && band.dynamic && isGainShape (band.shape))
    {
        sb.dynamicActive = band.range != 0.0;
        sb.perBin = band.spectral;
        if (sb.dynamicActive)
            designBandFilter (moving, band, true, sampleRate, band.range);
    }
    else
        sb.dynamicActive = false;

    const double f0 = std::min (band.frequency, 0.49 * sampleRate);
    const double q = std::max (0.2, band.q / std::numbers::sqrt2);
    int first = binCount, last = -1;
    for (int k = 0; k < binCount; ++k)
    {
        const double f = (double) k * sampleRate / frameLength;
        const double fixedDb = designDb (fixed, f);
        // Dynamic gain in dB per dB of range: with a range of -12, a bin going from 3 to -9 dB has
        // shape 1, and one going from 3 to -3 has 0.5. dynamicActive rules out a range of 0, so
        // the division is defined.
        const double shape = sb.dynamicActive ? (designDb (moving, f) - fixedDb) / band.range : 0.0;
        double weight;
        if (band.freeSidechainFilter)
        {
            // Power responses of a second-order Butterworth high-pass and low-pass. At f =
            // sidechainLow, lo is 1 and the first factor is 0.5, or -3 dB; at 0 Hz the weight is
            // 0.
            const double lo = std::pow (f / band.sidechainLow, 4.0), hi = std::pow (f / band.sidechainHigh, 4.0);
            weight = lo / (1.0 + lo) / (1.0 + hi);
        }
        else
        {
            const double t = f / f0, u = t / q;
            // Power response of a band-pass, 1 at f0. With q = 1, an octave above gives 4 / (9 +
            // 4), about 0.31. The weights are powers, so a use on amplitudes needs their square
            // root.
            weight = u * u / ((1.0 - t * t) * (1.0 - t * t) + u * u);
        }
        const auto i = (std::size_t) k;
        sb.staticDb[i] = (float) fixedDb;
        sb.dynamicShape[i] = (float) shape;
        sb.detectorWeight[i] = (float) weight;
        // The current curve counts too: bins the new response no longer touches must stay in range
        // until they have glided to 0 dB. The range is one span from the first such bin to the
        // last, gaps included.
        if (std::fabs (sb.staticDb[i]) > 1e-4f || std::fabs (sb.dynamicShape[i]) > 0.001f || std::fabs (sb.curveDb[i]) > 1e-4f)
        {
            first = std::min (first, k);
            last = k;
        }
    }
    sb.firstBin = first;
    sb.lastBin = last;
    if (sb.snapCurve)
    {
        sb.curveDb = sb.staticDb;
        sb.snapCurve = false;
    }
}

void SpectralDynamics::process (float* const* ch, int sampleCount, const float* const* key, int keyChannels) noexcept
{
    const bool stereo = channels == 2;
    const bool keyGiven = key != nullptr && keyChannels >= 1 && key[0] != nullptr;
    const float* keyL = keyGiven ? key[0] : nullptr;
    // A key with one channel feeds both sides.
    const float* keyR = keyGiven ? (keyChannels >= 2 && key[1] != nullptr ? key[1] : key[0]) : nullptr;
    int done = 0;
    while (done < sampleCount)
    {
        // Each piece ends at a hop boundary at the latest, so frame() runs exactly there whatever
        // the block size. With a hop of 1024 and the counter at 1000, the first piece is 24
        // samples.
        const int n = std::min (sampleCount - done, hop - hopCounter);
        float* l = ch[0] + done;
        float* r = stereo ? ch[1] + done : nullptr;
        int w = writeIndex, rd = readIndex;
        for (int i = 0; i < n; ++i)
        {
            // The input is stored before the output overwrites it, since both share the same
            // buffer.
            inputLeft[(std::size_t) w] = l[i];
            l[i] = (float) outputLeft[(std::size_t) rd];
            // The slot is zeroed once read because frame() adds into the ring; otherwise this
            // audio would sound again a lap later.
            outputLeft[(std::size_t) rd] = 0.0;
            if (stereo)
            {
                inputRight[(std::size_t) w] = r[i];
                r[i] = (float) outputRight[(std::size_t) rd];
                outputRight[(std::size_t) rd] = 0.0;
            }
            if (keyGiven)
            {
                keyLeft[(std::size_t) w] = keyL[done + i];
                keyRight[(std::size_t) w] = keyR[done + i];
            }
            else
                keyLeft[(std::size_t) w] = keyRight[(std::size_t) w] = 0.0;
            w = (w + 1) & inputMask;
            rd = (rd + 1) & outputMask;
        }
        // After the key stops, its ring still holds old samples for one frame length while zeros
        // push them out. Detection stays on the key for that long.
        keyHold = keyGiven ? frameLength : std::max (0, keyHold - n);
        writeIndex = w;
        readIndex = rd;
        hopCounter += n;
        done += n;
        if (hopCounter == hop)
        {
            hopCounter = 0;
            frame();
        }
    }
}

// Transforms two real signals at once, the left as the real part and the right as the imaginary
// part, then separates them by symmetry.
void SpectralDynamics::analyse (const std::vector<double>& left, const std::vector<double>& right,
                                std::vector<std::complex<double>>& outLeft, std::vector<std::complex<double>>& outRight) noexcept
{
    const int n = frameLength;
    auto* z = frameBuffer.data();
    for (int j = 0; j < n; ++j)
    {
        // writeIndex has already moved past the newest sample, so it points at the oldest and the
        // frame reads in time order.
        const auto at = (std::size_t) ((writeIndex + j) & inputMask);
        const double w = window[(std::size_t) j];
        z[j] = { w * left[at], channels == 2 ? w * right[at] : 0.0 };
    }
    fftExecute (transform, z, false);
    for (int k = 0; k < binCount; ++k)
    {
        const auto a = z[k];
        // The mask sends k = 0 to bin 0 instead of n. With b the mirrored conjugate, left is (a +
        // b) / 2 and right is (a - b) / 2i, which is where the swapped parts and the minus sign
        // below come from.
        const auto b = std::conj (z[(n - k) & (n - 1)]);
        const auto sum = a + b, difference = a - b;
        outLeft[(std::size_t) k] = { 0.5 * sum.real(), 0.5 * sum.imag() };
        outRight[(std::size_t) k] = { 0.5 * difference.imag(), -0.5 * difference.real() };
    }
}

// Single-bin form of the rule in placementPowers(), with the same placements and the same infinite
// reading for values that are not finite.
double SpectralDynamics::binPower (std::int32_t placement, int k, bool fromKey) const noexcept
{
    const auto& sl = fromKey ? keySpectrumLeft : spectrumLeft;
    const auto& sr = fromKey ? keySpectrumRight : spectrumRight;
    const auto l = sl[(std::size_t) k], r = sr[(std::size_t) k];
    std::complex<double> v;
    switch (placement)
    {
        case left: v = l; break;
        case right: v = r; break;
        case mid: v = (l + r) * 0.5; break;
        case side: v = (l - r) * 0.5; break;
        default:
            // Checked before the maximum, because std::max returns its first argument when the
            // second is NaN and would hide a bad right channel.
            if (! finite (l) || (channels == 2 && ! finite (r)))
                return infinity;
            return channels == 2 ? std::max (squaredMagnitude (l), squaredMagnitude (r)) : squaredMagnitude (l);
    }
    if (! finite (v))
        return infinity;
    return squaredMagnitude (v);
}

// Leaves the powers of the whole spectrum in levelPowers, although the method is const;
// processBand() relies on them for its per-bin work.
double SpectralDynamics::bandLevelDb (const SpectralBand& sb, std::int32_t placement, bool fromKey) const noexcept
{
    const auto& sl = fromKey ? keySpectrumLeft : spectrumLeft;
    const auto& sr = fromKey ? keySpectrumRight : spectrumRight;
    placementPowers (placement, channels == 2, reinterpret_cast<const double*> (sl.data()),
                     reinterpret_cast<const double*> (sr.data()), levelPowers.data(), 0, binCount);
    const double sum = weightedPowerSum (sb.detectorWeight.data(), levelPowers.data(), binCount);
    // Dividing by the frame length and the window's power turns the sum into a mean square, and
    // the factor 2 makes a full-scale sine read 0 dB where the weight is 1. The floor limits
    // silence to -240 dB.
    return 10.0 * std::log10 (std::max (1e-24, 2.0 * sum / (frameLength * windowPowerSum)));
}

void SpectralDynamics::frame() noexcept
{
    // Saturates at 4, the number of hops that fill the input ring after it was cleared.
    framesSeen = std::min (4, framesSeen + 1);
    analyse (inputLeft, inputRight, spectrumLeft, spectrumRight);

    keySpectraValid = false;
    if (keyHold > 0)
    {
        // The extra transform is spent only when the auditioned band or an active dynamic band
        // listens to the key. When it is skipped, keySpectraValid stays false and bands read the
        // main spectra.
        bool wanted = auditionBand >= 0 && bands[(std::size_t) auditionBand].band.externalSidechain;
        for (const auto& b : bands)
            wanted = wanted || (b.state == SpectralBand::inUse && b.dynamicActive && b.band.externalSidechain);
        if (wanted)
        {
            analyse (keyLeft, keyRight, keySpectrumLeft, keySpectrumRight);
            keySpectraValid = true;
        }
    }

    maxReductionDb = 0.0;
    curvesThisFrame = 0;
    for (int i = 0; i < (int) bandSlots; ++i)
        if (bands[(std::size_t) i].state != SpectralBand::idle)
            processBand (i);

    // Synthesis: both real spectra in one inverse transform, overlap-added
    // under the window.
    const int n = frameLength;
    // An audition replaces the output, but the bands above still ran, so their gains keep moving
    // and are current when it ends.
    const auto& yl = auditionBand >= 0 ? auditionLeft : spectrumLeft;
    const auto& yr = auditionBand >= 0 ? auditionRight : spectrumRight;
    auto* z = frameBuffer.data();
    for (int k = 0; k < binCount; ++k)
    {
        const auto l = yl[(std::size_t) k], r = yr[(std::size_t) k];
        // Packs left + j x right, so the inverse yields left as the real part and right as the
        // imaginary part. The mirrored bins are the same sum of the conjugates; bins 0 and n/2 are
        // their own mirrors and are written once.
        z[k] = { l.real() - r.imag(), l.imag() + r.real() };
        if (k > 0 && k < n / 2)
            z[n - k] = { l.real() + r.imag(), r.real() - l.imag() };
    }
    fftExecute (transform, z, true);
    // 1 / n undoes the transform pair and 0.5 the overlap, where the squared windows sum to 2.
    const double scale = 0.5 / n;
    // The frame's oldest sample lands on the next slot to be read, which gives a latency of one
    // frame, plus outputDelay when it is above 0.
    const int start = readIndex + outputDelay;
    for (int j = 0; j < n; ++j)
    {
        const auto at = (std::size_t) ((start + j) & outputMask);
        const double g = window[(std::size_t) j] * scale;
        outputLeft[at] += z[j].real() * g;
        if (channels == 2)
            outputRight[at] += z[j].imag() * g;
    }
}

// The order matters: curves, then level and threshold, then the audition copy, all before this
// band's own gain changes the spectra they read.
void SpectralDynamics::processBand (int index) noexcept
{
    auto& sb = bands[(std::size_t) index];
    if (sb.needsCurves)
    {
        if (index == auditionBand)
            computeCurves (sb);
        else if (curvesThisFrame < 2)
        {
            computeCurves (sb);
            ++curvesThisFrame;
        }
    }
    const auto& band = sb.band;
    const bool detection = sb.state == SpectralBand::inUse && sb.dynamicActive;
    const bool fromKey = keySpectraValid && band.externalSidechain;
    const double density = band.density / 100.0;
    const auto placement = band.placement;

    // The powers this band reads, over every bin when its level is read,
    // kept for its per-bin work.
    double level = 0.0;
    // Per-bin work at density 0 with a fixed threshold has no use for the band level; it stays 0
    // and is multiplied by 0 in the blend.
    const bool levelRead = detection && (! sb.perBin || density > 0.0 || band.autoThreshold);
    if (levelRead)
        level = bandLevelDb (sb, placement, fromKey);

    double threshold = band.threshold;
    if (band.autoThreshold && levelRead)
    {
        // A level read from non-finite spectra leaves the estimate alone.
        if (level > -80.0 && std::isfinite (level))
        {
            if (! sb.autoThresholdStarted)
            {
                sb.autoThresholdDb = level;
                // Until the input ring is full, each frame replaces the estimate, as a level read
                // from a partly empty frame is too low. Slow averaging starts after that.
                if (framesSeen >= 4)
                    sb.autoThresholdStarted = true;
            }
            else
                sb.autoThresholdDb += (level - sb.autoThresholdDb) * autoThresholdCoefficient;
        }
        // Sits 6 dB above the average level within fixed limits: an estimate of -30 gives -24, and
        // one of -3 gives 0 instead of 3.
        threshold = std::clamp (sb.autoThresholdDb + 6.0, -60.0, 0.0);
    }

    if (index == auditionBand)
    {
        const auto& sl = fromKey ? keySpectrumLeft : spectrumLeft;
        const auto& sr = fromKey ? keySpectrumRight : spectrumRight;
        for (int k = 0; k < binCount; ++k)
        {
            const auto i = (std::size_t) k;
            // The detector weight is a power response, so its square root is the gain for the
            // spectrum's amplitudes. The listener hears what the detector reads.
            const double h = std::sqrt ((double) sb.detectorWeight[i]);
            const auto l = sl[i], r = sr[i];
            switch (placement)
            {
                case left: auditionLeft[i] = auditionRight[i] = h * l; break;
                case right: auditionLeft[i] = auditionRight[i] = h * r; break;
                case mid: auditionLeft[i] = auditionRight[i] = h * (l + r) * 0.5; break;
                case side: auditionLeft[i] = auditionRight[i] = h * (l - r) * 0.5; break;
                default:
                    auditionLeft[i] = h * l;
                    auditionRight[i] = h * r;
                    break;
            }
        }
    }

    if (detection && ! sb.perBin)
    {
        const double target = softKneeTarget (level - threshold, band.range);
        // Same attack and release rule as binLaw(), with one gain for the whole band; the shape
        // spreads it over the bins further down.
        sb.broadbandGainDb += (target - sb.broadbandGainDb)
                              * (std::fabs (target) > std::fabs (sb.broadbandGainDb) ? sb.attackCoefficient : sb.releaseCoefficient);
        maxReductionDb = std::max (maxReductionDb, -sb.broadbandGainDb);
    }

    const int from = std::max (sb.firstBin, 0), to = sb.lastBin + 1;
    // With no bins to change, a fading band has nothing left to glide and is finished.
    if (from >= to)
    {
        if (sb.state == SpectralBand::fadingOut)
            sb.state = SpectralBand::idle;
        return;
    }
    double* gainDb = binGainScratch.data();
    // Starts the bins' gains afresh with the static part, and the dynamic part is added on top.
    // Bins outside the range hold leftovers from other bands, so the steps below must stay within
    // it.
    const bool settled = glideCurve (sb.curveDb.data(), sb.staticDb.data(), curveCoefficient, gainDb, from, to);
    if (detection && sb.perBin)
    {
        const auto& sl = fromKey ? keySpectrumLeft : spectrumLeft;
        const auto& sr = fromKey ? keySpectrumRight : spectrumRight;
        double* power = levelPowers.data();
        // Without a level reading, levelPowers still holds another band's values, so the powers
        // are read here, for the range alone.
        if (! levelRead)
            placementPowers (placement, channels == 2, reinterpret_cast<const double*> (sl.data()),
                             reinterpret_cast<const double*> (sr.data()), power, from, to);
        // A sine of amplitude A centred on a bin peaks at A x windowSum / 2, so this offset makes
        // it read A in dB. The band level is calibrated by power instead, since it sums over many
        // bins.
        const double calibration = 20.0 * std::log10 (2.0 / windowSum);
        const double most = perBinDynamics (power, sb.detectorWeight.data(), band.freeSidechainFilter, calibration, density, level,
                                            threshold, band.range, sb.attackCoefficient, sb.releaseCoefficient,
                                            sb.binGainDb.data(), sb.dynamicShape.data(), gainDb, from, to);
        maxReductionDb = std::max (maxReductionDb, most);
    }
    else if (detection)
        for (int k = from; k < to; ++k)
            gainDb[k] += sb.dynamicShape[(std::size_t) k] * sb.broadbandGainDb;

    double* gain = linearGainScratch.data();
    decibelsToGains (gainDb, gain, from, to);
    auto* l = spectrumLeft.data();
    auto* r = spectrumRight.data();
    switch (placement)
    {
        case left:
            for (int k = from; k < to; ++k)
                l[k] *= gain[k];
            break;
        case right:
            for (int k = from; k < to; ++k)
                r[k] *= gain[k];
            break;
        case mid:
        case side:
            for (int k = from; k < to; ++k)
            {
                // A bin at 0 dB is left exactly as it is.
                if (gainDb[k] == 0.0)
                    continue;
                const double g = gain[k];
                // Splits into mid and side, scales one and recombines. With l = 1, r = 0 and g =
                // 0.5 on mid, m and d are 0.5, giving l = 0.75 and r = -0.25: mid is halved and
                // side is still 0.5.
                const auto m = (l[k] + r[k]) * 0.5, d = (l[k] - r[k]) * 0.5;
                if (placement == mid)
                {
                    l[k] = d + g * m;
                    r[k] = g * m - d;
                }
                else
                {
                    l[k] = m + g * d;
                    r[k] = m - g * d;
                }
            }
            break;
        default:
            for (int k = from; k < to; ++k)
            {
                l[k] *= gain[k];
                r[k] *= gain[k];
            }
            break;
    }
    // A band fading out is dropped only once its whole curve is within 1e-5 dB of 0, so stopping
    // makes no audible step. From -12 dB with a coefficient of 0.656 that takes about 14 frames.
    if (sb.state == SpectralBand::fadingOut && settled)
        sb.state = SpectralBand::idle;
}

} // namespace orvik::veskel
