/*
 * Shifts pitch by summing two overlapping windowed grains that read a ring buffer at a speed set
 * by the ratio. Each process call writes one input sample, starts a grain when the hop counter is
 * at 0, then reads and moves the active grains. A new grain takes the delay that correlates best
 * with the grain still playing. The write index advances last, so delays count back from the
 * newest sample.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace orvik::vorrin::testing
{

// The grain shifter written out sample by sample, the correlation search as
// three plain loops (candidate, then term): the form the engine's blocked
// search across candidates is held to.
class PlainGrainShifter
{
public:
    explicit PlainGrainShifter (double fs)
    {
        hop = (int) std::lround (0.011 * fs);
        grainLength = 2 * hop;
        correlationLength = (int) std::lround (0.005 * fs);
        searchRange = (int) std::lround (0.01 * fs);
        baseDelay = 2.5 * correlationLength + 4;
        // At 48 kHz this is 2789 samples; at ratio 2 the furthest start is 604 + 1056 + 480 = 2140
        // back, so it fits.
        buffer.assign ((std::size_t) (searchRange + grainLength * 1.6 + baseDelay + 16), 0.0f);
        for (int i = 0; i < grainLength; ++i)
        {
            const double s = std::sin (std::numbers::pi * i / grainLength);
            window.push_back ((float) (s * s));
        }
        // Starting mid-window pairs this grain with the first scheduled one: sine-squared windows
        // half a length apart sum to 1.
        grains[0] = { baseDelay, hop, true };
        grains[1] = { baseDelay, 0, false };
    }

    double process (float x, double ratio)
    {
        const std::size_t size = buffer.size();
        buffer[writeIndex] = x;
        if (counter == 0)
            schedule (ratio);
        counter = (counter + 1) % hop;
        double sum = 0.0;
        for (auto& g : grains)
        {
            if (! g.active)
                continue;
            // At 2 or more samples back, the cubic's latest point, y2, is no newer than the sample
            // just written.
            const double d = std::max (2.0, g.delay);
            const double position = (double) writeIndex + (double) size - d;
            const auto i = (std::size_t) std::floor (position) % size;
            const double t = position - std::floor (position);
            const auto at = [&] (int k) { return (double) buffer[(std::size_t) ((long) i + (long) size + k) % size]; };
            const double ym1 = at (-1), y0 = at (0), y1 = at (1), y2 = at (2);
            const double read = y0 + t * (0.5 * (y1 - ym1) + t * ((ym1 - 2.5 * y0 + 2 * y1 - 0.5 * y2) + t * (1.5 * (y0 - y1) + 0.5 * (y2 - ym1))));
            sum += read * (double) window[(std::size_t) g.windowIndex];
            g.delay = std::max (2.0, g.delay + 1 - ratio);
            if (++g.windowIndex == grainLength)
                g.active = false;
        }
        writeIndex = (writeIndex + 1) % size;
        return sum;
    }

    struct Grain
    {
        double delay;
        int windowIndex;
        bool active;
    };
    Grain grains[2];

private:
    double sampleAt (double d) const
    {
        const std::size_t size = buffer.size();
        const long l = std::lround (d) < 2 ? 1 : std::lround (d);
        return (double) buffer[(writeIndex + size - (std::size_t) l % size) % size];
    }

    void schedule (double ratio)
    {
        int slot = ! grains[0].active ? 0 : ! grains[1].active ? 1 : (grains[1].windowIndex > grains[0].windowIndex ? 1 : 0);
        const Grain& ref = grains[1 - slot];
        // At ratio 2 the delay shrinks by 1 per sample, so a grain starting 1056 further back ends
        // at the base delay.
        const double start = baseDelay + grainLength * std::max (ratio - 1, 0.0);
        if (! ref.active)
        {
            grains[slot] = { start, 0, true };
            return;
        }
        double e = 0;
        for (int u = 0; u < correlationLength; u += 2)
            e += sampleAt (ref.delay - u * ratio) * sampleAt (ref.delay - u * ratio);
        double bestDelay = start, bestScore = 0;
        for (int j = 0; j <= searchRange; ++j)
        {
            const double c = start + j;
            double x = 0, y = 0;
            for (int u = 0; u < correlationLength; u += 2)
            {
                // After u output samples a grain has moved u x ratio through the buffer, so this
                // compares what both would play next.
                const double a = sampleAt (c - u * ratio);
                x += a * sampleAt (ref.delay - u * ratio);
                y += a * a;
            }
            const double score = x / std::sqrt (e * y + 1e-18);
            // Candidate 0 is taken even with a negative score; later ones must win by more than
            // 1e-9, so ties keep the shorter delay.
            if (j == 0 || score > bestScore + 1e-9)
            {
                bestDelay = c;
                bestScore = score;
            }
        }
        grains[slot] = { bestDelay, 0, true };
    }

    int hop, grainLength, correlationLength, searchRange;
    double baseDelay;
    std::vector<float> buffer, window;
    std::size_t writeIndex = 0;
    int counter = 0;
};

} // namespace orvik::vorrin::testing
