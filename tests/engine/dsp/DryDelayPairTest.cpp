/*
 * Pushes known samples through a two-channel delay of a whole number of samples and checks what
 * comes out, step by step and in blocks. prepare sizes one line per channel, step and block
 * advance the line they are given, and clear wipes the history but keeps the delay. The last test
 * checks the allocation counter itself, on which the no-allocation test rests.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/dsp/DryDelayPair.h"
#include "tests/engine/dsp/AllocationCounter.h"

using namespace orvik;

namespace
{

TEST (DryDelayPair, DelaysEachChannelByItsLatency)
{
    for (const int delay : { 0, 1, 47 })
    {
        SCOPED_TRACE (delay);
        DryDelayPair pair;
        pair.prepare (delay);
        for (const auto& line : pair.lines)
        {
            // The extra slot holds the current sample next to the delayed ones, so a delay of 0
            // still has one slot.
            EXPECT_EQ (line.samples.size(), static_cast<size_t> (delay) + 1);
            EXPECT_EQ (line.writePosition, 0);
            EXPECT_EQ (line.delay, delay);
        }

        // Distinct ramps per channel show the lines do not share state.
        for (int n = 0; n < 300; ++n)
        {
            const float left = static_cast<float> (n + 1);
            const float right = -static_cast<float> (n + 1000);
            // With a delay of 47, n = 46 still gives 0 and n = 47 gives 1, the first left input.
            const float expectLeft = n >= delay ? static_cast<float> (n - delay + 1) : 0.0f;
            const float expectRight = n >= delay ? -static_cast<float> (n - delay + 1000) : 0.0f;
            ASSERT_EQ (pair.step (0, left), expectLeft) << n;
            ASSERT_EQ (pair.step (1, right), expectRight) << n;
        }
    }
}

// Blocks shorter than the line, as long and longer, in an uneven order so
// the write position passes the end of the line in every way, against a
// second pair taken one step at a time.
TEST (DryDelayPair, BlocksMatchSteps)
{
    for (const int delay : { 0, 1, 47 })
    {
        SCOPED_TRACE (delay);
        DryDelayPair blocks, steps;
        blocks.prepare (delay);
        steps.prepare (delay);
        int next = 1;
        for (const int n : { 0, 1, 5, 47, 48, 64, 3, 100, 46, 49, 2, 64, 64, 13 })
        {
            SCOPED_TRACE (n);
            for (int ch = 0; ch < 2; ++ch)
            {
                // No expected output is -1, since channel 1 starts at -2, so a slot that block
                // leaves unwritten shows up.
                std::vector<float> in ((size_t) n), out ((size_t) n, -1.0f);
                for (auto& x : in)
                    x = (float) (ch == 0 ? next++ : -next++);
                blocks.block (ch, in.data(), out.data(), n);
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ (out[(size_t) i], steps.step (ch, in[(size_t) i])) << i;
                EXPECT_EQ (blocks.lines[ch].writePosition, steps.lines[ch].writePosition);
                EXPECT_EQ (blocks.lines[ch].samples, steps.lines[ch].samples);
            }
        }
    }
}

TEST (DryDelayPair, ClearForgetsHistoryAndDestroyReleasesBothLines)
{
    DryDelayPair pair;
    pair.prepare (47);
    for (int n = 0; n < 30; ++n)
        pair.step (0, 1.0f);

    pair.clear();
    // Without the clear, the first old 1.0 would come out at n = 17, because 30 + 17 = 47.
    for (int n = 0; n < 47; ++n)
        ASSERT_EQ (pair.step (0, 2.0f), 0.0f) << n;
    EXPECT_EQ (pair.step (0, 2.0f), 2.0f);

    destroyOversamplingFir (pair);
    for (const auto& line : pair.lines)
    {
        // Capacity rather than size shows that the memory was given back.
        EXPECT_EQ (line.samples.capacity(), 0u);
        EXPECT_EQ (line.delay, 0);
    }
    // A released pair passes samples through instead of touching freed lines.
    EXPECT_EQ (pair.step (1, 0.25f), 0.25f);
}

TEST (DryDelayPair, StepAndClearDoNotAllocate)
{
    DryDelayPair pair;
    pair.prepare (47);
    float sum = 0.0f;
    // Counting starts after prepare, which may allocate.
    test::ScopedAllocationCount allocations;
    for (int n = 0; n < 500; ++n)
        sum += pair.step (n & 1, 1.0f);
    const float in[64] {};
    float out[64];
    pair.block (0, in, out, 64);
    pair.clear();
    EXPECT_EQ (allocations.count(), 0);
    EXPECT_GT (sum, 0.0f);
}

TEST (AllocationCounter, SeesAllocations)
{
    test::ScopedAllocationCount allocations;
    auto* p = new int (3);
    std::vector<float> v (10);
    delete p;
    // The int and the vector's buffer make two; the delete must not lower the count.
    EXPECT_GE (allocations.count(), 2);
}

} // namespace
