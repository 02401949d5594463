#include "Shared/Psola/PsolaVoice.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/util/TargetClones.h"

namespace orvik
{

namespace
{

// The mark nearest an input position, newest first; between equal distances
// the newer mark wins. Marks are placed in rising order, so the walk stops at
// the first one further below the target than the best distance.
const PitchMark& nearestMark (const PsolaVoice& v, double target) noexcept
{
    std::uint64_t slot = v.markWriteIndex;
    const PitchMark* best = nullptr;
    double bestDistance = std::numeric_limits<double>::infinity();
    for (std::uint64_t j = 0; j < v.markCount; ++j)
    {
        slot = slot == 0 ? psolaMarkCount - 1 : slot - 1;
        const auto& mark = v.marks[(std::size_t) slot];
        const double distance = std::fabs (mark.position - target);
        if (distance < bestDistance)
        {
            best = &mark;
            bestDistance = distance;
        }
        else if (mark.position < target - bestDistance)
            break;
    }
    return *best;
}

// Adds one Hann grain of the input, centred on output time p and read around
// the mark, into one voice's lane of the output frames. Only output times
// from t on are written; the rest has already left.
void addGrain (PsolaVoice& v, int lane, double p, double t, const PitchMark& mark, double speed, double grainGain) noexcept
{
    const double q = mark.period / speed;
    double first = std::ceil (p - q);
    const double last = std::floor (p + q);
    if (first < t)
        first = t;
    if (first > last)
        return;

    const int inputLength = v.inputLength, outputLength = v.outputLength;
    const float* in = v.inputRing.data();
    float* out = v.outputFrames.data() + lane;
    const double inverseQ = 1.0 / q;
    int slot = v.outputSlot + (int) (first - t);
    if (slot >= outputLength)
        slot -= outputLength;

    // The Hann window's cos (pi u) turns by a fixed angle from one k to the
    // next, so a rotation replaces the cosine of every sample (its drift
    // over the longest grain stays near 1e-13). The read position is
    // worked out from u every time: stepped, its rounding would move a read
    // at exactly 0 below 0, which contributes nothing.
    const double u0 = (first - p) * inverseQ;
    const double angle = M_PI * inverseQ;
    const double turnCos = std::cos (angle), turnSin = std::sin (angle);
    double c = std::cos (M_PI * u0), sn = std::sin (M_PI * u0);
    const auto count = (int) (last - first) + 1;
    // The input position the ring's current slot holds.
    const std::int64_t now = (std::int64_t) v.sampleCount;

    for (int j = 0; j < count; ++j)
    {
        const double s = mark.position + ((first + (double) j - p) * inverseQ) * mark.period;
        if (s >= 0.0)
        {
            const auto whole = (std::int64_t) s; // s >= 0: truncation is the floor
            const double weight = s - (double) whole;
            const std::int64_t back = now - whole;
            int i0;
            if (back >= 0 && back < inputLength)
            {
                i0 = v.inputSlot - (int) back;
                if (i0 < 0)
                    i0 += inputLength;
            }
            else
                i0 = (int) ((std::uint64_t) whole % (std::uint64_t) inputLength);
            const int i1 = i0 + 1 == inputLength ? 0 : i0 + 1;
            const double a = in[i0], b = in[i1];
            const double sample = a + (b - a) * weight;
            out[(std::size_t) slot * psolaVoiceCount] += (float) (sample * (0.5 + 0.5 * c) * grainGain);
        }
        const double nextC = c * turnCos - sn * turnSin;
        sn = sn * turnCos + c * turnSin;
        c = nextC;
        if (++slot == outputLength)
            slot = 0;
    }
}

} // namespace

bool preparePsolaVoice (PsolaVoice& v, bool lowLatency, double sampleRate)
{
    v.sampleRate = sampleRate;
    v.lowLatency = lowLatency;
    v.lookahead = (int) std::lround ((lowLatency ? 0.02 : 0.05) * sampleRate);
    v.maxPeriod = sampleRate / 65.0;
    v.inputLength = v.lookahead + (int) (0.12 * sampleRate) + (int) (6.0 * v.maxPeriod) + 16;
    v.outputLength = v.lookahead + (int) (8.0 * v.maxPeriod) + 16;
    v.inputRing.assign ((std::size_t) v.inputLength, 0.0f);
    v.outputFrames.assign ((std::size_t) v.outputLength * psolaVoiceCount, 0.0f);
    v.marks.fill ({});
    v.tracker.preparePitchTracker (sampleRate);
    resetPsolaVoice (v);
    return true;
}

void resetPsolaVoice (PsolaVoice& v) noexcept
{
    std::fill (v.inputRing.begin(), v.inputRing.end(), 0.0f);
    std::fill (v.outputFrames.begin(), v.outputFrames.end(), 0.0f);
    v.tracker.resetPitchTracker();
    v.nextGrainPositions.fill (0.0);
    v.markWriteIndex = 0;
    v.markCount = 0;
    v.sampleCount = 0;
    v.nextMarkPosition = 0.0;
    v.inputSlot = 0;
    v.outputSlot = 0;
}

ORVIK_CLONE_FOR_AVX2
void processPsolaVoice (PsolaVoice& v, double input, double& outLeft, double& outRight) noexcept
{
    v.inputRing[(std::size_t) v.inputSlot] = (float) input;
    v.tracker.pushPitchSample (input);

    const bool voiced = v.tracker.voiced;
    const double period = voiced ? v.tracker.periodSamples : 0.005 * v.sampleRate;
    const double now = (double) v.sampleCount;
    while (now > v.nextMarkPosition + period)
    {
        v.marks[(std::size_t) v.markWriteIndex] = { v.nextMarkPosition, period, voiced };
        v.markWriteIndex = v.markWriteIndex + 1 == psolaMarkCount ? 0 : v.markWriteIndex + 1;
        v.markCount = std::min<std::uint64_t> (v.markCount + 1, psolaMarkCount);
        v.nextMarkPosition += period;
    }

    const double t = now - (double) v.lookahead;
    if (t < 0.0)
        v.nextGrainPositions.fill (0.0);
    else
    {
        const double unvoicedHop = 0.005 * v.sampleRate;
        for (int lane = 0; lane < psolaVoiceCount; ++lane)
        {
            const auto& control = v.controls[(std::size_t) lane];
            double horizon = 2.0 * v.maxPeriod;
            if (v.lowLatency)
                horizon = std::min (1.25 * period / std::clamp (control.formantRatio, 0.5, 1.0) + 2.0, horizon);
            double p = v.nextGrainPositions[(std::size_t) lane];
            while (t >= p - horizon)
            {
                if (v.markCount == 0)
                {
                    p += unvoicedHop;
                    continue;
                }
                const auto& mark = nearestMark (v, p - control.delaySamples);
                if (! control.active)
                {
                    p += mark.period;
                    continue;
                }
                // Unvoiced input passes unshifted. The ratios are held to
                // a range far beyond the owners' so no value can stall the
                // schedule.
                const double a = mark.voiced ? std::clamp (control.pitchRatio, 0.0625, 16.0) : 1.0;
                const double f = mark.voiced ? std::clamp (control.formantRatio, 0.0625, 16.0) : 1.0;
                addGrain (v, lane, p, t, mark, f, control.gain / std::max (a / f, 0.5));
                p += mark.period / a;
            }
            v.nextGrainPositions[(std::size_t) lane] = p;
        }
    }

    float* frame = v.outputFrames.data() + (std::size_t) v.outputSlot * psolaVoiceCount;
    double left = 0.0, right = 0.0;
    for (int lane = 0; lane < psolaVoiceCount; ++lane)
    {
        const float value = frame[lane];
        frame[lane] = 0.0f;
        v.peaks[(std::size_t) lane] = std::max (v.peaks[(std::size_t) lane], std::fabs (value));
        left += v.controls[(std::size_t) lane].gainLeft * value;
        right += v.controls[(std::size_t) lane].gainRight * value;
    }
    outLeft = left;
    outRight = right;

    ++v.sampleCount;
    if (++v.inputSlot == v.inputLength)
        v.inputSlot = 0;
    if (++v.outputSlot == v.outputLength)
        v.outputSlot = 0;
}

} // namespace orvik
