/*
 * Runs a stage block at a whole multiple of the base rate: it interpolates a frame into factor
 * sub-samples, passes them in groups to processFrames, then low-passes the result and keeps one
 * value per frame. One set of windowed-sinc taps serves both directions, whole on the way down and
 * split into phases on the way up. Storage has to be allocated before a design is made. Histories
 * and positions carry over between calls, so a signal may be cut into blocks anywhere.
 */
#include "Core/C2MixBus/TwoBusOversampler.h"

#include <algorithm>
#include <cmath>

namespace orvik::twobus
{

void Oversampler::allocate (int newFactor)
{
    const int most = 64 * newFactor + 1;
    taps.assign ((std::size_t) most, 0.0);
    phaseTaps.assign ((std::size_t) (newFactor * historyLength), 0.0);
    phaseLengths.assign ((std::size_t) newFactor, 0);
    downHistory.assign ((std::size_t) most, DoublePair {});
    designInterpolator (*this, newFactor);
}

void designInterpolator (Oversampler& os, int factor) noexcept
{
    // Held to the factor that allocate sized, so a design fits the existing vectors and never
    // grows them.
    const int u = std::clamp (factor, 1, (int) os.phaseLengths.size());
    os.factor = u;
    if (u == 1)
    {
        os.numTaps = 1;
        os.taps[0] = 1.0;
        os.phaseLengths[0] = 1;
        os.phaseTaps[0] = 1.0;
        return;
    }
    const int n = 64 * u + 1;
    os.numTaps = n;
    double sum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        // x runs from -32 to 32 base-rate samples, and the Hann window below is 0 at both ends.
        const double x = (double) (i - 32 * u) / u;
        const double sinc = x == 0.0 ? 1.0 : std::sin (M_PI * x) / (M_PI * x);
        os.taps[(std::size_t) i] = (0.5 - 0.5 * std::cos (2.0 * M_PI * i / (64.0 * u))) * sinc / u;
        sum += os.taps[(std::size_t) i];
    }
    for (int i = 0; i < n; ++i)
        os.taps[(std::size_t) i] /= sum;
    for (int j = 0; j < u; ++j)
    {
        // With u = 2 there are 129 taps: phase 0 takes 65 of them and phase 1 takes 64, so its
        // last row entry stays 0. The gain of u makes up for a phase holding only about 1/u of the
        // unit sum.
        const int length = (n - 1 - j) / u + 1;
        os.phaseLengths[(std::size_t) j] = length;
        for (int m = 0; m < Oversampler::historyLength; ++m)
            os.phaseTaps[(std::size_t) (j * Oversampler::historyLength + m)] = m < length ? u * os.taps[(std::size_t) (j + m * u)] : 0.0;
    }
}

void fillState (Oversampler& os, double value) noexcept
{
    for (auto& h : os.upHistory)
        h = DoublePair { value, value };
    for (auto& h : os.downHistory)
        h = DoublePair { value, value };
    os.upPosition = os.downPosition = 0;
}

void processOversampled (StageBlock& block, Oversampler& os, const DoublePair* in, const double* tapeAmount,
                         DoublePair* out, int count, bool stereo, StageScratch& scratch) noexcept
{
    const int u = os.factor;
    if (u <= 1)
    {
        for (int start = 0; start < count; start += maxStageFrames)
        {
            const int n = std::min (maxStageFrames, count - start);
            processFrames (block, in + start, tapeAmount + start, out + start, n, stereo, scratch);
        }
        return;
    }

    // Frames in groups whose sub-samples fill one stage call.
    const int group = std::max (1, maxStageFrames / u);
    DoublePair sub[maxStageFrames], processed[maxStageFrames];
    double subTape[maxStageFrames];
    constexpr int length = Oversampler::historyLength;
    for (int start = 0; start < count; start += group)
    {
        const int frames = std::min (group, count - start);
        for (int f = 0; f < frames; ++f)
        {
            os.upPosition = (os.upPosition + 1) % length;
            os.upHistory[os.upPosition] = in[start + f];
            for (int j = 0; j < u; ++j)
            {
                const double* taps = &os.phaseTaps[(std::size_t) (j * length)];
                DoublePair y {};
                for (int m = 0; m < os.phaseLengths[(std::size_t) j]; ++m)
                    y += taps[m] * os.upHistory[(os.upPosition - m + length) % length];
                sub[f * u + j] = y;
                // The tape amount is held, not interpolated, across a frame's sub-samples.
                subTape[f * u + j] = tapeAmount[start + f];
            }
        }
        processFrames (block, sub, subTape, processed, frames * u, stereo, scratch);
        for (int f = 0; f < frames; ++f)
            for (int j = 0; j < u; ++j)
            {
                // Each sub-sample enters the history, but the filter is evaluated once per frame.
                // Both filters peak 32 x u sub-samples back, or 32 frames, and together make the
                // 64-frame delay.
                os.downPosition = (os.downPosition + 1) % os.numTaps;
                os.downHistory[(std::size_t) os.downPosition] = processed[f * u + j];
                // The output frame follows the first sub-sample of its frame.
                if (j == 0)
                {
                    DoublePair y {};
                    for (int i = 0; i < os.numTaps; ++i)
                        y += os.taps[(std::size_t) i] * os.downHistory[(std::size_t) ((os.downPosition - i + os.numTaps) % os.numTaps)];
                    out[start + f] = y;
                }
            }
    }
}

} // namespace orvik::twobus
