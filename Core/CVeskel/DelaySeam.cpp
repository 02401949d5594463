/*
 * Delays up to two channels in place with a ring buffer each. Both rings share one position, so
 * process starts each channel at the same slot and stores the advanced position once, after the
 * loop.
 */
#include "Core/CVeskel/DelaySeam.h"

#include <algorithm>

namespace orvik::veskel
{

void DelaySeam::prepare (int channels, int delaySamples)
{
    length = std::max (0, delaySamples);
    position = 0;
    for (int c = 0; c < 2; ++c)
        line[c].assign (c < channels ? (std::size_t) length : 0u, 0.0f);
}

void DelaySeam::clear() noexcept
{
    for (auto& l : line)
        std::fill (l.begin(), l.end(), 0.0f);
    position = 0;
}

void DelaySeam::process (float* const* ch, int channelCount, int sampleCount) noexcept
{
    if (length == 0)
        return;
    for (int c = 0; c < channelCount && c < 2; ++c)
    {
        if (line[c].empty())
            return;
        float* ring = line[c].data();
        int p = position;
        for (int i = 0; i < sampleCount; ++i)
        {
            const float x = ch[c][i];
            ch[c][i] = ring[p];
            ring[p] = x;
            if (++p == length)
                p = 0;
        }
    }
    // The sum is widened so that a large sampleCount cannot overflow before the modulo: position
    // 3, length 5, 4 samples gives slot 2.
    position = (int) ((position + (long long) sampleCount) % length);
}

} // namespace orvik::veskel
