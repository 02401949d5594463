#include "Shared/FeedbackDelayNetwork.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "Shared/TurnSine.h"
#include "engine/util/TargetClones.h"

namespace orvik
{
namespace
{

using Quad = dsp::DoubleQuad;
using Octet = dsp::FloatOctet;
using Int4 = std::int32_t __attribute__ ((vector_size (16)));
static_assert (sizeof (Int4) == 16);
using Float4 = float __attribute__ ((vector_size (16)));

// Longest line delays in s (three times the base lengths, rounded up) and
// the other buffers' spans.
constexpr double lineSpanSeconds[8] = { 0.0891, 0.1113, 0.1233, 0.1311, 0.1437, 0.1599, 0.1797, 0.2031 };
constexpr double diffuserSpanSeconds[4] = { 0.0141, 0.0108, 0.0381, 0.0279 };
constexpr double modulationRoomSeconds = 0.0012;
constexpr double preDelaySpanSeconds = 0.62;
constexpr double shimmerSpanSeconds = 0.1;
constexpr double crossfadeSeconds = 0.012;

constexpr double lineBaseMs[8] = { 29.7, 37.1, 41.1, 43.7, 47.9, 53.3, 59.9, 67.7 };
constexpr double lineLfoHz[8] = { 0.31, 0.43, 0.57, 0.67, 0.79, 0.91, 1.07, 1.23 };
constexpr double diffuserBaseMs[4] = { 4.7, 3.6, 12.7, 9.3 };

// Early taps: the left side's four, then the right side's, with their
// weights.
constexpr double earlyTapMs[8] = { 0.0, 8.9, 17.8, 31.1, 4.3, 13.1, 23.3, 37.9 };
constexpr double earlyTapWeight[8] = { 0.9, 0.8, 0.55, 0.4, 0.75, 0.6, 0.5, 0.35 };

// Where the fixed output taps sit along each line.
constexpr double outputTapFactor[8] = { 0.3, 0.62, 0.3, 0.62, 0.3, 0.62, 0.3, 0.62 };

constexpr double inverseSqrt8 = 0.35355339059327373;

[[gnu::always_inline]] inline Quad splat (double v) noexcept
{
    return Quad { v, v, v, v };
}

[[gnu::always_inline]] inline void loadQuad (const double* four, Quad& q) noexcept
{
    std::memcpy (&q, four, sizeof q);
}

[[gnu::always_inline]] inline bool allLanes (const dsp::BitsQuad& m) noexcept
{
    return (m[0] & m[1] & m[2] & m[3]) != 0;
}

// The whole-sample index of a floored position in a buffer of size
// samples: positions lie within one buffer length of it except for owners'
// extreme settings (an early tap at a huge size, a deep modulation); those
// are reduced in full, and a position that is not a number reads slot 0.
[[gnu::always_inline]] inline double wrapFloored (double floored, double size) noexcept
{
    if (floored >= 0.0 && floored < size)
        return floored;
    if (floored >= size && floored < 2.0 * size)
        return floored - size;
    if (floored < 0.0 && floored >= -size)
        return floored + size;
    const double r = floored - size * std::floor (floored / size);
    return (r >= 0.0 && r < size) ? r : 0.0;
}

// (1 - f) buf[i0] + f buf[i1] at position p = w - D + N, for one buffer.
[[gnu::always_inline]] inline double readAt (const float* buffer, double size, double position) noexcept
{
    const double floored = std::floor (position);
    const double fraction = position - floored;
    const auto i0 = (std::size_t) wrapFloored (floored, size);
    const std::size_t i1 = (double) (i0 + 1) == size ? 0 : i0 + 1;
    return (1.0 - fraction) * (double) buffer[i0] + fraction * (double) buffer[i1];
}

// Four interpolated reads: lane k at slot at[k] of the block and the slot
// after it (every buffer read this way keeps a copy of its first sample
// after its last), (1 - f) x first + f x second.
[[gnu::always_inline]] inline void lerpPairs (const float* storage, const Int4& at, const Quad& fraction,
                                              Quad& result) noexcept
{
    using Float2 = float __attribute__ ((vector_size (8)));
    Float2 pair[4];
    for (int k = 0; k < 4; ++k)
        std::memcpy (&pair[k], storage + at[k], sizeof (Float2));
    const Float4 low = __builtin_shufflevector (pair[0], pair[1], 0, 1, 2, 3);
    const Float4 high = __builtin_shufflevector (pair[2], pair[3], 0, 1, 2, 3);
    const Quad first = __builtin_convertvector (__builtin_shufflevector (low, high, 0, 2, 4, 6), Quad);
    const Quad second = __builtin_convertvector (__builtin_shufflevector (low, high, 1, 3, 5, 7), Quad);
    result = (1.0 - fraction) * first + fraction * second;
}

// Four reads at positions that move from sample to sample: p = w - D + N
// in lanes, floored through a truncating conversion (which needs the
// lanes within int range first; lanes held there, and positions more than
// one buffer away, are redone one by one).
[[gnu::always_inline]] inline void readMoving (const float* storage, const Int4& start, const Quad& size,
                                               const Int4& write, const Quad& delay, Quad& result) noexcept
{
    const Quad position = (__builtin_convertvector (write, Quad) - delay) + size;
    constexpr double bound = 1073741824.0;
    Quad held = position > -bound ? position : splat (-bound);
    held = held < bound ? held : splat (bound);
    const Quad truncated = __builtin_convertvector (__builtin_convertvector (held, Int4), Quad);
    const Quad floored = truncated > held ? truncated - 1.0 : truncated;
    Quad fraction = position - floored;
    Quad index = floored >= size ? floored - size : floored;
    index = index < 0.0 ? index + size : index;
    if (! allLanes ((index >= 0.0) & (index < size))) [[unlikely]]
    {
        for (int k = 0; k < 4; ++k)
        {
            const double f = std::floor (position[k]);
            fraction[k] = position[k] - f;
            index[k] = wrapFloored (f, size[k]);
        }
    }
    lerpPairs (storage, start + __builtin_convertvector (index, Int4), fraction, result);
}

// Four reads at delays taken apart beforehand: slot = write + offset,
// wrapped once.
[[gnu::always_inline]] inline void readFixed (const float* storage, const Int4& start, const Int4& size,
                                              const Int4& write, const Int4& offset, const Quad& fraction,
                                              Quad& result) noexcept
{
    Int4 slot = write + offset;
    slot = slot >= size ? slot - size : slot;
    lerpPairs (storage, start + slot, fraction, result);
}

// The eight doubles of two quads as floats, and back (exact widening).
[[gnu::always_inline]] inline void narrow (const Quad* two, Octet& result) noexcept
{
    const Float4 low = __builtin_convertvector (two[0], Float4);
    const Float4 high = __builtin_convertvector (two[1], Float4);
    result = __builtin_shufflevector (low, high, 0, 1, 2, 3, 4, 5, 6, 7);
}

[[gnu::always_inline]] inline void widen (const Octet& x, Quad* two) noexcept
{
    two[0] = __builtin_convertvector (__builtin_shufflevector (x, x, 0, 1, 2, 3), Quad);
    two[1] = __builtin_convertvector (__builtin_shufflevector (x, x, 4, 5, 6, 7), Quad);
}

// The unscaled 8-point Walsh-Hadamard transform in natural (Sylvester)
// order as three butterfly stages: y_k = sum over j of (-1)^popcount(k & j)
// x_j, lines 0..3 in the first quad, 4..7 in the second.
[[gnu::always_inline]] inline void hadamard (const Quad* x, Quad* y) noexcept
{
    const Quad s4 = x[0] + x[1], d4 = x[0] - x[1];
    Quad stage[2] = { s4, d4 };
    for (auto& q : stage)
    {
        const Quad lo2 = __builtin_shufflevector (q, q, 0, 1, 0, 1), hi2 = __builtin_shufflevector (q, q, 2, 3, 2, 3);
        const Quad q2 = __builtin_shufflevector (lo2 + hi2, lo2 - hi2, 0, 1, 6, 7);
        const Quad lo1 = __builtin_shufflevector (q2, q2, 0, 0, 2, 2), hi1 = __builtin_shufflevector (q2, q2, 1, 1, 3, 3);
        q = __builtin_shufflevector (lo1 + hi1, lo1 - hi1, 0, 5, 2, 7);
    }
    y[0] = stage[0];
    y[1] = stage[1];
}

} // namespace

void FeedbackDelayNetwork::prepareDelayNetwork (double rate)
{
    sampleRate = rate;
    crossfadeLength = std::max (1, (int) (crossfadeSeconds * rate));

    // The lines and the pre-delay are followed by a guard sample each.
    std::size_t total = 0;
    for (int i = 0; i < lineCount; ++i)
    {
        lineSizes[(std::size_t) i] = (std::size_t) std::ceil (rate * lineSpanSeconds[i] + rate * modulationRoomSeconds) + 8;
        lineStarts[(std::size_t) i] = total;
        total += lineSizes[(std::size_t) i] + 1;
    }
    for (int k = 0; k < diffuserLimit; ++k)
    {
        diffuserSizes[(std::size_t) k] = (std::size_t) std::ceil (rate * diffuserSpanSeconds[k]) + 4;
        diffuserStarts[(std::size_t) k] = total;
        total += diffuserSizes[(std::size_t) k];
    }
    preDelaySize = (std::size_t) std::trunc (rate * preDelaySpanSeconds) + 4;
    preDelayStart = total;
    total += preDelaySize + 1;
    shimmerSize = (std::size_t) std::trunc (rate * shimmerSpanSeconds) + 8;
    shimmerStart = total;
    total += shimmerSize;
    storage.assign (total, 0.0f);

    double sizes[8], steps[8];
    for (int i = 0; i < lineCount; ++i)
    {
        sizes[i] = (double) lineSizes[(std::size_t) i];
        steps[i] = lineLfoHz[i] / rate;
        lineSizeIndex[i / 4][i % 4] = (std::int32_t) lineSizes[(std::size_t) i];
        lineStartIndex[i / 4][i % 4] = (std::int32_t) lineStarts[(std::size_t) i];
    }
    for (int h = 0; h < 2; ++h)
    {
        loadQuad (sizes + 4 * h, lineSize[h]);
        loadQuad (steps + 4 * h, lfoStep[h]);
    }
    for (int k = 0; k < earlyTapCount; ++k)
        earlyTapSamples[(std::size_t) k] = earlyTapMs[k] * 0.001 * rate;
    shimmerWindow = 0.05 * rate;

    // A new rate changes every length, gain and coefficient: lengths kept
    // from another rate could lie beyond the new buffers.
    computedOnce = false;
    updateDelayNetwork (parameters);
    clearDelayNetwork();
}

void FeedbackDelayNetwork::destroyDelayNetwork()
{
    std::vector<float>().swap (storage);
    lineSizes = {};
    diffuserSizes = {};
    preDelaySize = shimmerSize = 0;
}

void FeedbackDelayNetwork::clearDelayNetwork() noexcept
{
    std::fill (storage.begin(), storage.end(), 0.0f);
    for (int h = 0; h < 2; ++h)
    {
        lineWrite[h] = Int4 {};
        lfoPhase[h] = splat (0.0);
    }
    diffuserWrites = {};
    preDelayWrite = shimmerWrite = 0;
    splitLowState = splitHighState = dampingState = loopCutState = Octet {};
    inputLowPass.state = inputHighPass.state = shimmerHighPass.state = 0.0f;
    shimmerPhase = 0.0;
    current = pending = target;
    crossfadeRemaining = 0;
    started = false;
    loadLineLanes();
}

void FeedbackDelayNetwork::updateDelayNetwork (const DelayNetworkParameters& p) noexcept
{
    parameters = p;
    const auto& was = computedFrom;
    const bool lengthsMoved = ! computedOnce || p.size != was.size || p.preDelayMs != was.preDelayMs;
    const bool gainsMoved = lengthsMoved || p.freeze != was.freeze || p.decayLowSeconds != was.decayLowSeconds
                            || p.decayMidSeconds != was.decayMidSeconds || p.decayHighSeconds != was.decayHighSeconds;
    const bool filtersMoved = ! computedOnce || p.crossoverLowHz != was.crossoverLowHz
                              || p.crossoverHighHz != was.crossoverHighHz || p.dampingHz != was.dampingHz
                              || p.loopLowCutHz != was.loopLowCutHz || p.inputLowCutHz != was.inputLowCutHz
                              || p.inputHighCutHz != was.inputHighCutHz || p.shimmerLowCutHz != was.shimmerLowCutHz;
    if (lengthsMoved)
        computeLengths();
    if (gainsMoved)
        computeDecayGains();
    startFadeIfNeeded();
    if (filtersMoved)
        computeCoefficients();
    modulationSamples = p.modulationDepth * 1.2 * 0.001 * sampleRate;
    computedFrom = p;
    computedOnce = true;
}

void FeedbackDelayNetwork::computeLengths() noexcept
{
    const double fs = sampleRate;
    target.size = parameters.size;
    for (int i = 0; i < lineCount; ++i)
    {
        double length = lineBaseMs[i] * parameters.size * 0.001 * fs;
        if (! (length >= 8.0))
            length = 8.0;
        else if (lineSizes[(std::size_t) i] > 0)
            length = std::min (length, (double) lineSizes[(std::size_t) i] - modulationRoomSeconds * fs - 4.0);
        target.lines[(std::size_t) i] = length;
    }
    const double root = std::sqrt (parameters.size);
    for (int k = 0; k < diffuserLimit; ++k)
    {
        double length = diffuserBaseMs[k] * root * 0.001 * fs;
        if (! (length >= 2.0))
            length = 2.0;
        else
            length = std::min (length, diffuserSizes[(std::size_t) k] > 0 ? (double) diffuserSizes[(std::size_t) k] - 2.0 : 1e9);
        target.diffusers[(std::size_t) k] = (std::uint64_t) length;
    }
    double preDelay = parameters.preDelayMs * 0.001 * fs;
    if (! (preDelay > 0.0))
        preDelay = 0.0;
    target.preDelay = std::min (preDelay, 0.5 * fs);
}

void FeedbackDelayNetwork::computeDecayGains() noexcept
{
    double low[8], mid[8], high[8];
    for (int i = 0; i < lineCount; ++i)
    {
        if (parameters.freeze)
        {
            low[i] = mid[i] = high[i] = 1.0;
            continue;
        }
        const double t = target.lines[(std::size_t) i] / sampleRate;
        low[i] = std::pow (10.0, -3.0 * t / std::max (parameters.decayLowSeconds, 0.02));
        mid[i] = std::pow (10.0, -3.0 * t / std::max (parameters.decayMidSeconds, 0.02));
        high[i] = std::pow (10.0, -3.0 * t / std::max (parameters.decayHighSeconds, 0.02));
    }
    for (int h = 0; h < 2; ++h)
    {
        loadQuad (low + 4 * h, gainLow[h]);
        loadQuad (mid + 4 * h, gainMid[h]);
        loadQuad (high + 4 * h, gainHigh[h]);
    }
}

void FeedbackDelayNetwork::computeCoefficients() noexcept
{
    const double fs = sampleRate, top = 0.45 * fs;
    splitLowCoefficient = onePoleCoefficient (parameters.crossoverLowHz, fs);
    splitHighCoefficient = onePoleCoefficient (std::min (parameters.crossoverHighHz, top), fs);
    dampingCoefficient = onePoleCoefficient (std::min (parameters.dampingHz, top), fs);
    loopCutCoefficient = onePoleCoefficient (std::max (parameters.loopLowCutHz, 1.0), fs);
    inputHighPass.setCutoff (std::max (parameters.inputLowCutHz, 1.0), fs);
    inputLowPass.setCutoff (std::min (parameters.inputHighCutHz, top), fs);
    shimmerHighPass.setCutoff (std::min (parameters.shimmerLowCutHz, top), fs);
}

void FeedbackDelayNetwork::startFadeIfNeeded() noexcept
{
    if (! started)
    {
        current = pending = target;
        crossfadeRemaining = 0;
        loadLineLanes();
    }
    else if (crossfadeRemaining == 0 && (current.preDelay != target.preDelay || current.size != target.size))
    {
        pending = target;
        crossfadeRemaining = crossfadeLength;
        loadLineLanes();
    }
    // A target that arrives during a fade waits for its end.
}

void FeedbackDelayNetwork::settleDelayNetwork() noexcept
{
    current = pending = target;
    crossfadeRemaining = 0;
    loadLineLanes();
}

void FeedbackDelayNetwork::stepFade() noexcept
{
    if (crossfadeRemaining <= 0 || --crossfadeRemaining > 0)
        return;
    current = pending;
    if (current.preDelay != target.preDelay || current.size != target.size)
    {
        pending = target;
        crossfadeRemaining = crossfadeLength;
    }
    loadLineLanes();
}

FeedbackDelayNetwork::FixedRead FeedbackDelayNetwork::fixedRead (double delay, std::size_t size) const noexcept
{
    // The position of the read relative to the write index, w - D + N,
    // without w: its whole part as a slot offset in 0..N-1, its fraction.
    const double n = (double) size;
    const double position = n - delay;
    double whole = std::floor (position);
    const double fraction = position - whole;
    whole = wrapFloored (whole, n);
    return { (std::int32_t) whole, std::isfinite (fraction) ? fraction : 0.0 };
}

void FeedbackDelayNetwork::loadLineLanes() noexcept
{
    for (int h = 0; h < 2; ++h)
    {
        loadQuad (current.lines.data() + 4 * h, lengthNow[h]);
        loadQuad (pending.lines.data() + 4 * h, lengthNext[h]);
    }
    if (storage.empty())
        return;
    for (int i = 0; i < lineCount; ++i)
    {
        const auto size = lineSizes[(std::size_t) i];
        const auto now = fixedRead (current.lines[(std::size_t) i] * outputTapFactor[i], size);
        const auto next = fixedRead (pending.lines[(std::size_t) i] * outputTapFactor[i], size);
        tapOffsetNow[i / 4][i % 4] = now.offset;
        tapFractionNow[i / 4][i % 4] = now.fraction;
        tapOffsetNext[i / 4][i % 4] = next.offset;
        tapFractionNext[i / 4][i % 4] = next.fraction;
    }
    for (int k = 0; k < earlyTapCount; ++k)
    {
        const double tap = earlyTapSamples[(std::size_t) k];
        const auto now = fixedRead (current.size * tap + current.preDelay, preDelaySize);
        const auto next = fixedRead (pending.size * tap + pending.preDelay, preDelaySize);
        earlyOffsetNow[k / 4][k % 4] = now.offset;
        earlyFractionNow[k / 4][k % 4] = now.fraction;
        earlyOffsetNext[k / 4][k % 4] = next.offset;
        earlyFractionNext[k / 4][k % 4] = next.fraction;
    }
    inputNow = fixedRead (current.preDelay, preDelaySize);
    inputNext = fixedRead (pending.preDelay, preDelaySize);
}

double FeedbackDelayNetwork::readPreDelay (const DelayLengthSet& set, double tapSamples) const noexcept
{
    const double delay = set.size * tapSamples + set.preDelay;
    const double size = (double) preDelaySize;
    return readAt (storage.data() + preDelayStart, size, (double) preDelayWrite - delay + size);
}

double FeedbackDelayNetwork::readEarlyTap (double tapMs) const noexcept
{
    if (storage.empty())
        return 0.0;
    const double tapSamples = tapMs * 0.001 * sampleRate;
    const double now = readPreDelay (current, tapSamples);
    if (crossfadeRemaining <= 0)
        return now;
    const double w = (double) crossfadeRemaining / (double) crossfadeLength;
    return w * now + (1.0 - w) * readPreDelay (pending, tapSamples);
}

double FeedbackDelayNetwork::readLineTap (int line, double factor, double offsetSamples) const noexcept
{
    if (storage.empty() || line < 0 || line >= lineCount)
        return 0.0;
    const auto i = (std::size_t) line;
    const double size = (double) lineSizes[i];
    const double write = (double) lineWrite[line / 4][line % 4];
    const float* buffer = storage.data() + lineStarts[i];
    const double now = readAt (buffer, size, write - (current.lines[i] * factor + offsetSamples) + size);
    if (crossfadeRemaining <= 0)
        return now;
    const double w = (double) crossfadeRemaining / (double) crossfadeLength;
    return w * now + (1.0 - w) * readAt (buffer, size, write - (pending.lines[i] * factor + offsetSamples) + size);
}

// One sample of the network, inlined into both entry points so that each
// gets the build's AVX2 pick: the eight lines run as two quads of doubles
// (reads, mixing, gains) and one octet of floats (filter states). The block
// form knows for whole runs of samples that no fade runs (MayFade false)
// and that no buffer writes its first or its last slot, so that no guard
// copy is written and no write index wraps (Guard false); the sample form
// checks both every time.
template <bool MayFade, bool Guard>
__attribute__ ((always_inline)) inline void FeedbackDelayNetwork::processSample (double inLeft, double inRight,
                                                                                 double& outLeft,
                                                                                 double& outRight) noexcept
{
    const auto& p = parameters;
    float* const block = storage.data();
    started = true;
    const bool fading = MayFade && crossfadeRemaining > 0;
    const double w = fading ? (double) crossfadeRemaining / (double) crossfadeLength : 0.0;
    const double rest = 1.0 - w;

    // Input band limit into the pre-delay (and its guard copy).
    const float x = p.freeze ? 0.0f : (float) ((inLeft + inRight) * 0.5);
    const float limited = inputHighPass.highPass (inputLowPass.lowPass (x));
    float* const preBuffer = block + preDelayStart;
    preBuffer[preDelayWrite] = limited;
    if (Guard && preDelayWrite == 0)
        preBuffer[preDelaySize] = limited;
    const auto readInput = [&] (const FixedRead& r) {
        std::size_t slot = preDelayWrite + (std::size_t) r.offset;
        slot = slot >= preDelaySize ? slot - preDelaySize : slot;
        return (1.0 - r.fraction) * (double) preBuffer[slot] + r.fraction * (double) preBuffer[slot + 1];
    };
    double d0 = readInput (inputNow);
    if (fading)
        d0 = w * d0 + rest * readInput (inputNext);

    // Early reflections, left taps in the first quad, right in the second.
    double earlyLeft = 0.0, earlyRight = 0.0;
    if (p.earlyLevel > 0.0)
    {
        Quad taps[2];
        const Int4 start = Int4 {} + (std::int32_t) preDelayStart, size = Int4 {} + (std::int32_t) preDelaySize,
                   write = Int4 {} + (std::int32_t) preDelayWrite;
        for (int h = 0; h < 2; ++h)
        {
            Quad weights;
            loadQuad (earlyTapWeight + 4 * h, weights);
            readFixed (block, start, size, write, earlyOffsetNow[h], earlyFractionNow[h], taps[h]);
            if (fading)
            {
                Quad next;
                readFixed (block, start, size, write, earlyOffsetNext[h], earlyFractionNext[h], next);
                taps[h] = w * taps[h] + rest * next;
            }
            taps[h] *= weights;
        }
        earlyLeft = ((taps[0][0] + taps[0][1]) + taps[0][2]) + taps[0][3];
        earlyRight = ((taps[1][0] + taps[1][1]) + taps[1][2]) + taps[1][3];
    }
    preDelayWrite = ! Guard || preDelayWrite + 1 != preDelaySize ? preDelayWrite + 1 : 0;

    // Allpass diffusers in series, whole-sample delays.
    const double g = 0.75 * p.diffusion;
    const int diffusers = std::clamp (p.diffuserCount, 1, diffuserLimit);
    double diffused = d0;
    for (int k = 0; k < diffusers; ++k)
    {
        const auto kk = (std::size_t) k;
        float* const buffer = block + diffuserStarts[kk];
        const std::size_t size = diffuserSizes[kk], write = diffuserWrites[kk];
        const auto at = [&] (std::uint64_t delay) {
            const std::size_t back = write + size - (std::size_t) delay;
            return (double) buffer[back >= size ? back - size : back];
        };
        double v = at (current.diffusers[kk]);
        if (fading)
            v = w * v + rest * at (pending.diffusers[kk]);
        const double y = v - g * diffused;
        buffer[write] = (float) (g * y + diffused);
        diffuserWrites[kk] = ! Guard || write + 1 != size ? write + 1 : 0;
        diffused = y;
    }

    // Modulated line reads.
    Quad r[2];
    const Quad depth = splat (modulationSamples);
    for (int h = 0; h < 2; ++h)
    {
        Quad phase = lfoPhase[h] + lfoStep[h];
        phase = phase >= 1.0 ? phase - 1.0 : phase;
        lfoPhase[h] = phase;
        Quad sine;
        sinTurns (phase, sine);
        const Quad offset = (sine + 1.0) * depth;
        readMoving (block, lineStartIndex[h], lineSize[h], lineWrite[h], lengthNow[h] + offset, r[h]);
        if (fading)
        {
            Quad next;
            readMoving (block, lineStartIndex[h], lineSize[h], lineWrite[h], lengthNext[h] + offset, next);
            r[h] = w * r[h] + rest * next;
        }
    }

    Quad rows[2], m[2];
    hadamard (r, rows);
    m[0] = rows[0] * inverseSqrt8;
    m[1] = rows[1] * inverseSqrt8;

    // Shimmer: the lines' mean, pitch-shifted by two windowed reads moving
    // through the last 50 ms.
    double shimmer = 0.0;
    if (p.shimmerAmount > 0.0)
    {
        float* const buffer = block + shimmerStart;
        const double size = (double) shimmerSize, window = shimmerWindow;
        buffer[shimmerWrite] = shimmerHighPass.highPass ((float) (rows[0][0] * 0.125));
        double q = shimmerPhase + 1.0 - p.shimmerRatio;
        q = q - std::floor (q / window) * window;
        shimmerPhase = q;
        const double a = q / window;
        double b = a + 0.5;
        b = b - std::floor (b);
        const double write = (double) shimmerWrite;
        const double first = readAt (buffer, size, write + size - a * window - 2.0);
        const double second = readAt (buffer, size, write + size - b * window - 2.0);
        dsp::DoublePair halfTurns { 0.5 * a, 0.5 * b }, sines;
        sinTurns (halfTurns, sines);
        const dsp::DoublePair weights = sines * sines;
        shimmer = p.shimmerAmount * (weights[0] * first + weights[1] * second);
        shimmerWrite = shimmerWrite + 1 == shimmerSize ? 0 : shimmerWrite + 1;
    }

    // Feedback: three-band decay, damping and low cut, then into the lines.
    Octet mixed;
    narrow (m, mixed);
    const Octet low = onePoleLowPass (mixed, splitLowState, splitLowCoefficient);
    Quad lowWide[2], restBand[2], midWide[2], fed[2];
    widen (low, lowWide);
    restBand[0] = m[0] - lowWide[0];
    restBand[1] = m[1] - lowWide[1];
    Octet restNarrow;
    narrow (restBand, restNarrow);
    const Octet mid = onePoleLowPass (restNarrow, splitHighState, splitHighCoefficient);
    widen (mid, midWide);
    if (! p.freeze)
    {
        Quad decayed[2];
        for (int h = 0; h < 2; ++h)
        {
            const Quad high = restBand[h] - midWide[h];
            decayed[h] = lowWide[h] * gainLow[h] + midWide[h] * gainMid[h] + high * gainHigh[h];
        }
        Octet v;
        narrow (decayed, v);
        v = onePoleLowPass (v, dampingState, dampingCoefficient);
        if (p.loopLowCutHz > 0.0)
            v = onePoleHighPass (v, loopCutState, loopCutCoefficient);
        widen (v, fed);
    }
    else if (p.freezeDamping)
    {
        widen (onePoleLowPass (mixed, dampingState, dampingCoefficient), fed);
    }
    else
    {
        fed[0] = m[0];
        fed[1] = m[1];
    }
    const double keep = 1.0 - 0.15 * p.shimmerAmount;
    Quad into[2];
    into[0] = (fed[0] * keep + shimmer) + diffused;
    into[1] = (fed[1] * keep + shimmer) + diffused;
    Octet written;
    narrow (into, written);
    for (int h = 0; h < 2; ++h)
    {
        // Each sample also goes to the guard slot when it lands in the first
        // one (and to its own slot again otherwise), which costs less than
        // a test.
        const Int4 at = lineStartIndex[h] + lineWrite[h];
        if constexpr (Guard)
        {
            const Int4 guard = at + ((lineWrite[h] == 0) & lineSizeIndex[h]);
            for (int k = 0; k < 4; ++k)
            {
                block[at[k]] = written[4 * h + k];
                block[guard[k]] = written[4 * h + k];
            }
        }
        else
        {
            for (int k = 0; k < 4; ++k)
                block[at[k]] = written[4 * h + k];
        }
        const Int4 next = lineWrite[h] + 1;
        if constexpr (Guard)
            lineWrite[h] = next == lineSizeIndex[h] ? Int4 {} : next;
        else
            lineWrite[h] = next;
    }

    // Fixed taps along the lines, after the writes.
    Quad t[2];
    for (int h = 0; h < 2; ++h)
    {
        readFixed (block, lineStartIndex[h], lineSizeIndex[h], lineWrite[h], tapOffsetNow[h], tapFractionNow[h], t[h]);
        if (fading)
        {
            Quad next;
            readFixed (block, lineStartIndex[h], lineSizeIndex[h], lineWrite[h], tapOffsetNext[h], tapFractionNext[h],
                       next);
            t[h] = w * t[h] + rest * next;
        }
    }
    const double tapsLeft = ((t[0][0] + t[0][2]) - t[1][1]) + t[1][3];
    const double tapsRight = ((t[0][1] - t[0][3]) + t[1][0]) + t[1][2];
    const double late = 0.35 * p.lateLevel, tapped = 0.5 * p.tapLevel * p.lateLevel;
    outLeft = late * rows[0][1] + tapped * tapsLeft + p.earlyLevel * earlyLeft + p.diffuseLevel * diffused;
    outRight = late * rows[0][2] + tapped * tapsRight + p.earlyLevel * earlyRight + p.diffuseLevel * diffused;

    if (fading)
        stepFade();
}

// Both entry points are built for AVX2 and the baseline, picked at load
// time. Neither fuses multiplications into additions, so both give the
// same bits.
ORVIK_CLONE_FOR_AVX2
void FeedbackDelayNetwork::processDelayNetwork (double inLeft, double inRight, double& outLeft, double& outRight) noexcept
{
    if (storage.empty()) [[unlikely]]
    {
        outLeft = outRight = 0.0;
        return;
    }
    processSample<true, true> (inLeft, inRight, outLeft, outRight);
}

ORVIK_CLONE_FOR_AVX2
void FeedbackDelayNetwork::processDelayNetwork (const double* inLeft, const double* inRight, double* outLeft,
                                                double* outRight, int count) noexcept
{
    if (storage.empty()) [[unlikely]]
    {
        for (int i = 0; i < count; ++i)
            outLeft[i] = outRight[i] = 0.0;
        return;
    }
    int i = 0;
    while (i < count)
    {
        double left, right;
        if (crossfadeRemaining > 0)
        {
            processSample<true, true> (inLeft[i], inRight[i], left, right);
            outLeft[i] = left;
            outRight[i] = right;
            ++i;
            continue;
        }
        // No update comes within the block, so no fade starts; the run ends
        // before the first sample that lands in a buffer's first or last
        // slot.
        const int end = i + std::min (count - i, samplesBeforeGuard());
        for (; i < end; ++i)
        {
            processSample<false, false> (inLeft[i], inRight[i], left, right);
            outLeft[i] = left;
            outRight[i] = right;
        }
        if (i < count)
        {
            processSample<false, true> (inLeft[i], inRight[i], left, right);
            outLeft[i] = left;
            outRight[i] = right;
            ++i;
        }
    }
}

int FeedbackDelayNetwork::samplesBeforeGuard() const noexcept
{
    const auto before = [] (std::size_t write, std::size_t size) { return write == 0 ? 0 : size - 1 - write; };
    std::size_t fewest = before (preDelayWrite, preDelaySize);
    for (int k = 0; k < diffuserLimit; ++k)
        fewest = std::min (fewest, diffuserSizes[(std::size_t) k] - 1 - diffuserWrites[(std::size_t) k]);
    for (int h = 0; h < 2; ++h)
        for (int k = 0; k < 4; ++k)
            fewest = std::min (fewest, before ((std::size_t) lineWrite[h][k], (std::size_t) lineSizeIndex[h][k]));
    return (int) std::min (fewest, (std::size_t) std::numeric_limits<int>::max());
}

} // namespace orvik
