#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Core/CVorrin/GrainShifter.h"
#include "Shared/PitchTracker.h"
#include "tests/Core/CVorrin/PlainGrainShifter.h"

using orvik::vorrin::GrainShifter;

namespace
{

std::vector<float> testSignal (int length, double rate, unsigned seed = 7)
{
    std::vector<float> x ((std::size_t) length);
    for (int n = 0; n < length; ++n)
    {
        seed = seed * 1664525u + 1013904223u;
        const double noise = ((double) (seed >> 8) / 16777216.0 - 0.5) * 0.2;
        x[(std::size_t) n] = (float) (0.4 * std::sin (2 * std::numbers::pi * 233.0 * n / rate)
                                      + 0.2 * std::sin (2 * std::numbers::pi * 1177.0 * n / rate) + noise);
    }
    return x;
}

TEST (GrainShifter, SizesFollowTheRate)
{
    struct Case
    {
        double rate;
        int hop, grainLength, correlationLength, searchRange;
        double baseDelay;
        std::size_t buffer;
        long products; // per search: (searchRange + 1) x correlationLength / 2
    };
    for (const auto& c : { Case { 48000, 528, 1056, 240, 480, 604, 2789, 57720 },
                           Case { 44100, 485, 970, 221, 441, 556.5, 2565, 49062 },
                           Case { 192000, 2112, 4224, 960, 1920, 2404, 11098, 922080 } })
    {
        GrainShifter s;
        s.prepare (c.rate);
        EXPECT_EQ (s.getHop(), c.hop) << c.rate;
        EXPECT_EQ (s.getGrainLength(), c.grainLength) << c.rate;
        EXPECT_EQ (s.getCorrelationLength(), c.correlationLength) << c.rate;
        EXPECT_EQ (s.getSearchRange(), c.searchRange) << c.rate;
        EXPECT_EQ (s.getBaseDelay(), c.baseDelay) << c.rate;
        EXPECT_EQ (s.getBufferSize(), c.buffer) << c.rate;
        EXPECT_EQ ((long) (s.getSearchRange() + 1) * ((s.getCorrelationLength() + 1) / 2), c.products) << c.rate;
    }
}

// Grain A plays from the start; the first new grain (B) starts at the base
// delay, grainLength x (ratio - 1) further back for an upward shift. On
// silence every candidate scores 0 and the first one (offset 0) is kept.
TEST (GrainShifter, NewGrainsStartFurtherBackForUpwardShifts)
{
    for (const double ratio : { 0.5, 1.0, 1.5, 2.0 })
    {
        GrainShifter s;
        s.prepare (48000.0);
        s.process (0.0f, ratio);
        const double start = 604.0 + 1056.0 * std::max (ratio - 1.0, 0.0);
        EXPECT_TRUE (s.getGrain (1).active);
        EXPECT_EQ (s.getGrain (1).delay, std::max (2.0, start + 1.0 - ratio)) << ratio;
        EXPECT_EQ (s.getGrain (0).windowIndex, 529);
    }
}

// The blocked search over candidates sums each candidate's terms in the
// same order as the plain loops, so the outputs agree to the bit, at rates
// whose base delay is whole or half a sample (the rounding ties of ratio
// 1) and with ratios fixed or moving.
TEST (GrainShifter, FollowsThePlainFormExactly)
{
    struct Case
    {
        const char* name;
        double rate;
        double (*ratio) (int n, double rate);
    };
    const Case cases[] = {
        { "unison at 44.1 kHz", 44100, [] (int, double) { return 1.0; } },
        { "octave down at 48 kHz", 48000, [] (int, double) { return 0.5; } },
        { "octave up at 48 kHz", 48000, [] (int, double) { return 2.0; } },
        { "wobbling at 48 kHz", 48000,
          [] (int n, double r) { return std::exp2 ((-9.57 + 3.0 * std::sin (2 * std::numbers::pi * 7.0 * n / r)) / 12.0); } },
        { "fifth up at 96 kHz", 96000, [] (int, double) { return std::exp2 (7.0 / 12.0); } },
        { "down at 192 kHz", 192000, [] (int, double) { return std::exp2 (-12.03 / 12.0); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int length = (int) (0.25 * c.rate);
        const auto input = testSignal (length, c.rate);
        GrainShifter fast;
        fast.prepare (c.rate);
        orvik::vorrin::testing::PlainGrainShifter plain (c.rate);
        int differing = 0;
        for (int n = 0; n < length; ++n)
        {
            const double ratio = c.ratio (n, c.rate);
            const double a = fast.process (input[(std::size_t) n], ratio);
            const double b = plain.process (input[(std::size_t) n], ratio);
            if (a != b)
                ++differing;
        }
        EXPECT_EQ (differing, 0);
        EXPECT_EQ (fast.getGrain (0).delay, plain.grains[0].delay);
        EXPECT_EQ (fast.getGrain (1).delay, plain.grains[1].delay);
    }
}

// The shifted tone's pitch, measured by the shared tracker.
TEST (GrainShifter, ShiftsThePitchByTheRatio)
{
    const double rate = 48000.0, hz = 220.0;
    for (const double semitones : { -12.0, -5.0, 7.0, 12.0 })
    {
        GrainShifter s;
        s.prepare (rate);
        orvik::PitchTracker tracker;
        tracker.preparePitchTracker (rate);
        const double ratio = std::exp2 (semitones / 12.0);
        std::vector<double> found;
        for (int n = 0; n < (int) rate; ++n)
        {
            const auto x = (float) (0.5 * std::sin (2 * std::numbers::pi * hz * n / rate));
            const double y = s.process (x, ratio);
            if (tracker.pushPitchSample (y) && n > (int) (0.2 * rate) && tracker.voiced)
                found.push_back (tracker.frequencyHz);
        }
        ASSERT_GT (found.size(), 100u) << semitones;
        std::sort (found.begin(), found.end());
        const double median = found[found.size() / 2];
        // The tracker's parabolic refinement at a 12 kHz analysis rate
        // measures a steady tone to about 0.3 %; a semitone is 6 %.
        EXPECT_NEAR (median / (hz * ratio), 1.0, 0.005) << semitones;
    }
}

} // namespace
