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
            EXPECT_EQ (line.samples.size(), static_cast<size_t> (delay) + 1);
            EXPECT_EQ (line.writePosition, 0);
            EXPECT_EQ (line.delay, delay);
        }

        // Distinct ramps per channel show the lines do not share state.
        for (int n = 0; n < 300; ++n)
        {
            const float left = static_cast<float> (n + 1);
            const float right = -static_cast<float> (n + 1000);
            const float expectLeft = n >= delay ? static_cast<float> (n - delay + 1) : 0.0f;
            const float expectRight = n >= delay ? -static_cast<float> (n - delay + 1000) : 0.0f;
            ASSERT_EQ (pair.step (0, left), expectLeft) << n;
            ASSERT_EQ (pair.step (1, right), expectRight) << n;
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
    for (int n = 0; n < 47; ++n)
        ASSERT_EQ (pair.step (0, 2.0f), 0.0f) << n;
    EXPECT_EQ (pair.step (0, 2.0f), 2.0f);

    destroyOversamplingFir (pair);
    for (const auto& line : pair.lines)
    {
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
    test::ScopedAllocationCount allocations;
    for (int n = 0; n < 500; ++n)
        sum += pair.step (n & 1, 1.0f);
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
    EXPECT_GE (allocations.count(), 2);
}

} // namespace
