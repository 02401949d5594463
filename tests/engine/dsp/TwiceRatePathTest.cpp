#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/CoreFrame.h"
#include "engine/dsp/TwiceRatePath.h"
#include "tests/engine/dsp/AllocationCounter.h"

using namespace orvik;

namespace
{

// Samples of one channel through up and down in host blocks of the given
// size; the kernel in between is the identity.
std::vector<float> throughPath (TwiceRatePath& path, int channel, const std::vector<float>& in, int block)
{
    std::vector<float> out (in.size());
    std::vector<float> frames (2 * (std::size_t) block);
    for (std::size_t at = 0; at < in.size(); at += (std::size_t) block)
    {
        const int n = (int) std::min<std::size_t> ((std::size_t) block, in.size() - at);
        path.up (channel, in.data() + at, frames.data(), n);
        path.down (channel, frames.data(), out.data() + at, n);
    }
    return out;
}

std::vector<float> impulse (int length, int at)
{
    std::vector<float> x ((std::size_t) length, 0.0f);
    x[(std::size_t) at] = 1.0f;
    return x;
}

int largestAt (const std::vector<float>& x)
{
    int best = 0;
    for (int i = 1; i < (int) x.size(); ++i)
        if (std::fabs (x[(std::size_t) i]) > std::fabs (x[(std::size_t) best]))
            best = i;
    return best;
}

TEST (TwiceRatePath, RunsAtTwiceTheRateBelow88kHzWhenAllowed)
{
    struct Case
    {
        double rate;
        bool allowed;
        bool oversampled;
    };
    const Case cases[] = {
        { 44100.0, true, true },   { 48000.0, true, true },   { 87999.0, true, true },  { 88000.0, true, false },
        { 96000.0, true, false },  { 192000.0, true, false }, { 44100.0, false, false }, { 48000.0, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << c.rate << (c.allowed ? " allowed" : " not allowed"));
        TwiceRatePath path;
        path.prepare (c.allowed, c.rate);
        EXPECT_EQ (path.isOversampled(), c.oversampled);
        EXPECT_EQ (path.getLatencySamples(), c.oversampled ? 47 : 0);
        EXPECT_EQ (path.framesPerSample(), c.oversampled ? 2 : 1);
        EXPECT_EQ (path.getInternalRate(), c.oversampled ? 2.0 * c.rate : c.rate);
        for (const auto& line : path.dry.lines)
            EXPECT_EQ (line.delay, path.getLatencySamples());
    }
}

// The latency it reports is where an impulse comes out of the way up and
// down, and the dry lines delay by as much, whatever the block size.
TEST (TwiceRatePath, WetAndDryPathsDelayByTheLatency)
{
    for (const double rate : { 44100.0, 96000.0 })
        for (const int block : { 1, 13, 64 })
        {
            SCOPED_TRACE (::testing::Message() << rate << " Hz, blocks of " << block);
            TwiceRatePath path;
            path.prepare (true, rate);
            const int latency = path.getLatencySamples();
            const auto in = impulse (400, 100);

            const auto wet = throughPath (path, 1, in, block);
            const int centre = 100 + latency;
            EXPECT_EQ (largestAt (wet), centre);
            // The way up and down is one linear-phase filter with unit gain
            // at DC: its impulse response is symmetric about the latency
            // and sums to 1, both to float rounding of a few hundred taps.
            double sum = 0.0;
            for (const float x : wet)
                sum += x;
            EXPECT_NEAR (sum, 1.0, 1e-5);
            for (int k = 1; k <= 60; ++k)
                ASSERT_NEAR (wet[(std::size_t) (centre + k)], wet[(std::size_t) (centre - k)], 1e-7) << k;

            std::vector<float> dry (in.size());
            for (std::size_t at = 0; at < in.size(); at += (std::size_t) block)
            {
                const int n = (int) std::min<std::size_t> ((std::size_t) block, in.size() - at);
                path.dry.block (0, in.data() + at, dry.data() + at, n);
            }
            EXPECT_EQ (largestAt (dry), 100 + latency);
            EXPECT_EQ (dry[(std::size_t) (100 + latency)], 1.0f);
        }
}

TEST (TwiceRatePath, AtTheHostRateFramesAreTheSamplesThemselves)
{
    TwiceRatePath path;
    path.prepare (true, 96000.0);
    std::vector<float> in (37);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = std::sin (0.37f * (float) i) * 1e-3f + (float) i;
    std::vector<float> frames (in.size()), out (in.size());
    path.up (0, in.data(), frames.data(), (int) in.size());
    EXPECT_EQ (frames, in);
    path.upKey (1, in.data(), frames.data(), (int) in.size());
    EXPECT_EQ (frames, in);
    path.down (1, frames.data(), out.data(), (int) in.size());
    EXPECT_EQ (out, in);
}

// Each way has its own record: feeding the key does not disturb the
// signal's way up, and up and down are the records' own block forms.
TEST (TwiceRatePath, SignalAndKeyGoThroughTheirOwnRecords)
{
    TwiceRatePath path, reference;
    path.prepare (true, 48000.0);
    reference.prepare (true, 48000.0);
    std::vector<float> signal (90), key (90);
    for (std::size_t i = 0; i < signal.size(); ++i)
    {
        signal[i] = std::sin (0.1f * (float) i);
        key[i] = std::cos (0.7f * (float) i);
    }
    std::vector<float> frames (180), keyFrames (180), expected (180);
    path.upKey (0, key.data(), keyFrames.data(), 90);
    path.up (0, signal.data(), frames.data(), 90);
    reference.signalUp.upBlock (0, signal.data(), expected.data(), 90);
    EXPECT_EQ (0, std::memcmp (frames.data(), expected.data(), sizeof (float) * frames.size()));

    reference.keyUp.upBlock (0, key.data(), expected.data(), 90);
    EXPECT_EQ (0, std::memcmp (keyFrames.data(), expected.data(), sizeof (float) * frames.size()));

    std::vector<float> out (90), expectedOut (90);
    path.down (0, frames.data(), out.data(), 90);
    reference.signalDown.downBlock (0, frames.data(), expectedOut.data(), 90);
    EXPECT_EQ (0, std::memcmp (out.data(), expectedOut.data(), sizeof (float) * out.size()));
}

// What a non-finite output clears (the rings) against what a reset clears
// (the rings and the dry lines); neither allocates.
TEST (TwiceRatePath, ClearFiltersKeepsTheDryLinesAndClearEmptiesThem)
{
    TwiceRatePath path;
    path.prepare (true, 48000.0);
    std::vector<float> ones (60, 1.0f), frames (120), out (60);
    path.up (0, ones.data(), frames.data(), 60);
    path.dry.block (0, ones.data(), out.data(), 60);

    {
        test::ScopedAllocationCount allocations;
        path.clearFilters();
        EXPECT_EQ (allocations.count(), 0);
    }
    // The rings start from silence again: a silent block stays silent ...
    std::vector<float> silence (60, 0.0f);
    path.up (0, silence.data(), frames.data(), 60);
    for (const float x : frames)
        ASSERT_EQ (x, 0.0f);
    // ... while the dry line still holds the ones it was given.
    path.dry.block (0, silence.data(), out.data(), 60);
    EXPECT_EQ (out[0], 1.0f);
    EXPECT_EQ (out[46], 1.0f);
    EXPECT_EQ (out[47], 0.0f);

    path.dry.block (0, ones.data(), out.data(), 60);
    {
        test::ScopedAllocationCount allocations;
        path.clear();
        EXPECT_EQ (allocations.count(), 0);
    }
    path.dry.block (0, silence.data(), out.data(), 60);
    for (const float x : out)
        ASSERT_EQ (x, 0.0f);
}

TEST (TwiceRatePath, APreparationAtAnotherRateResizesTheDryLines)
{
    TwiceRatePath path;
    path.prepare (true, 48000.0);
    EXPECT_EQ (path.dry.lines[1].samples.size(), 48u);
    path.prepare (true, 96000.0);
    EXPECT_FALSE (path.isOversampled());
    EXPECT_EQ (path.dry.lines[1].samples.size(), 1u);
    const float x = 0.25f;
    EXPECT_EQ (path.dry.step (1, x), x);
    path.prepare (true, 44100.0);
    EXPECT_EQ (path.dry.lines[0].samples.size(), 48u);
}

// A key sample enters through the key's way up at twice the rate and is
// read as its two frames in turn; at the host rate it is the frame.
TEST (TwiceRatePath, KeyFrameReadsTheKeysFramesInOrder)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        TwiceRatePath path, reference;
        path.prepare (true, rate);
        reference.prepare (true, rate);
        std::vector<float> left (40), right (40);
        for (std::size_t i = 0; i < left.size(); ++i)
        {
            left[i] = std::sin (0.3f * (float) i);
            right[i] = 0.5f * std::cos (0.2f * (float) i);
        }
        std::vector<float> expectedLeft (80), expectedRight (80);
        reference.upKey (0, left.data(), expectedLeft.data(), 40);
        reference.upKey (1, right.data(), expectedRight.data(), 40);

        const float* keys[] = { left.data(), right.data() };
        KeyFrame frame;
        int f = 0;
        for (int i = 0; i < 40; ++i)
        {
            frame.load (path, keys, 2, i);
            for (int k = 0; k < path.framesPerSample(); ++k, ++f)
            {
                ASSERT_EQ (frame[0], expectedLeft[(std::size_t) f]) << f;
                ASSERT_EQ (frame[1], expectedRight[(std::size_t) f]) << f;
                frame.advance (path);
            }
        }
    }
}

} // namespace
