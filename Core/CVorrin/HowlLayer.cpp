/*
 * Works one frame at a time: process writes the input ring, feeds the tracker and, while the pitch
 * is voiced, picks a mark and lets each voice start grains through emitPitchGrain. A grain is
 * added into the output ring ahead of time, and each call takes one slot out and clears it. Both
 * rings are indexed by count modulo ringSize, so prepare must have set the size before the first
 * frame. The mark and the next-grain times are measured on the same clock as count.
 */
#include "Core/CVorrin/HowlLayer.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvik::vorrin
{

void HowlLayer::prepare (double sampleRate)
{
    rate = sampleRate;
    tracker.preparePitchTracker (sampleRate);
    // Eight periods of the lowest pitch the tracker reports.
    ringSize = (int) std::ceil (8.0 * sampleRate / 65.0) + 8;
    for (int c = 0; c < 2; ++c)
    {
        input[c].assign ((std::size_t) ringSize, 0.0f);
        output[c].assign ((std::size_t) ringSize, 0.0f);
    }
    // A raised cosine, 0 at entry 0 and 1 at entry 512, which emitPitchGrain stretches over the
    // two periods of a grain.
    for (int n = 0; n < tableSize; ++n)
        table[(std::size_t) n] = (float) (0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * n / tableSize));
    reset();
}

void HowlLayer::reset() noexcept
{
    tracker.resetPitchTracker();
    for (int c = 0; c < 2; ++c)
    {
        std::fill (input[c].begin(), input[c].end(), 0.0f);
        std::fill (output[c].begin(), output[c].end(), 0.0f);
    }
    count = 0;
    mark = 0;
    markValid = false;
    nextMarkTime = nextLowerGrain = nextUpperGrain = 0.0;
}

void HowlLayer::emitPitchGrain (double period, double start, float gain) noexcept
{
    // start is how late the grain is, as a part of a sample. With period 100 and start 0.25, 200
    // samples are read, from mark - 99.75 to mark + 99.25.
    const int n = (int) std::ceil (2.0 * period - start);
    if (n <= 0)
        return;
    const auto size = (std::uint64_t) ringSize;
    const double tableStep = (double) tableSize / (2.0 * period);
    const double from = (double) mark - period + start;
    // Laying begins in the current frame's slot, which process reads after this call, so the grain
    // sounds without delay.
    std::uint64_t to = count % size;
    for (int k = 0; k < n; ++k)
    {
        const double position = from + (double) k;
        const double whole = std::floor (position);
        const auto i0 = (std::uint64_t) whole % size;
        const auto i1 = i0 + 1 == size ? 0 : i0 + 1;
        const auto fraction = (float) (position - whole);
        const int t = std::min (tableSize - 1, (int) ((start + (double) k) * tableStep));
        const float weight = table[(std::size_t) t] * gain;
        for (int c = 0; c < 2; ++c)
        {
            const float a = input[c][(std::size_t) i0], b = input[c][(std::size_t) i1];
            output[c][(std::size_t) to] += (a + (b - a) * fraction) * weight;
        }
        to = to + 1 == size ? 0 : to + 1;
    }
}

void HowlLayer::process (float left, float right, float lowerRatio, float upperRatio, float lowerGain, float upperGain,
                         float& outLeft, float& outRight) noexcept
{
    const auto size = (std::uint64_t) ringSize;
    const auto index = (std::size_t) (count % size);
    input[0][index] = left;
    input[1][index] = right;
    tracker.pushPitchSample (((double) left + (double) right) * 0.5);

    const double t = (double) count;
    if (tracker.voiced)
    {
        const double p = tracker.periodSamples;
        // Above 650 Hz a grain of two periods would be too short to carry
        // the waveform: two periods count as one.
        const double m = p < rate / 650.0 ? 2.0 * p : p;
        if (t >= nextMarkTime)
        {
            // With m = 200.4 the search covers 200 samples, t - 401 to t - 202.
            const double span = std::round (m);
            const double i0 = t - std::ceil (m) - span;
            // Waits until a grain can reach a period back from the mark without going before
            // sample 0.
            if (i0 > std::trunc (m) + 2.0 && span > 0.0)
            {
                // The loudest sample of the last whole period, one period
                // back, so that a grain around it has its second half.
                const auto first = (std::uint64_t) i0;
                const auto last = (std::uint64_t) (t - std::ceil (m) - 1.0);
                std::uint64_t loudest = first;
                float largest = -1.0f;
                for (std::uint64_t i = first; i <= last; ++i)
                {
                    const auto j = (std::size_t) (i % size);
                    const float v = std::fabs (input[0][j] + input[1][j]);
                    if (v > largest)
                    {
                        largest = v;
                        loudest = i;
                    }
                }
                mark = loudest;
                markValid = true;
            }
            nextMarkTime = std::max (t - 1.0, nextMarkTime) + m;
        }
        if (markValid)
        {
            const auto voice = [&] (double& grainTime, float ratio, float gain) {
                if (t < grainTime)
                    return;
                const double fraction = std::clamp (t - grainTime, 0.0, 1.0);
                // A muted voice still moves its grain time on. At ratio 2 the grains lie twice as
                // dense, so each gets half the gain; ratios below 1 are not made louder.
                if (gain > 0.0f)
                    emitPitchGrain (m, fraction, gain / std::max (ratio, 1.0f));
                // Keeps the fraction: a grain due at 1000.3 starts at t = 1001 with start 0.7, and
                // for m = 200 and ratio 2 the next is due at 1100.3.
                grainTime = t - fraction + m / (double) ratio;
            };
            voice (nextLowerGrain, lowerRatio, lowerGain);
            voice (nextUpperGrain, upperRatio, upperGain);
        }
    }
    else
    {
        // No new grains start while unvoiced, but those already laid play out from the output
        // ring.
        markValid = false;
        nextMarkTime = nextLowerGrain = nextUpperGrain = t;
    }

    ++count;
    outLeft = output[0][index];
    outRight = output[1][index];
    output[0][index] = 0.0f;
    output[1][index] = 0.0f;
}

} // namespace orvik::vorrin
