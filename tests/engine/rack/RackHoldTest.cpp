#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/rack/Rack.h"

using namespace orvik;

namespace
{

TEST (RackHold, UnpreparedRackRefusesAudio)
{
    Rack rack;
    EXPECT_FALSE (rack.tryEnterAudio());
    rack.resumeAudio();
    EXPECT_FALSE (rack.tryEnterAudio()) << "resume lets nobody into an unprepared rack";
}

// The audio thread enters and leaves as it does per block while the message
// side holds and releases the rack; it must never be inside while held.
TEST (RackHold, HolderExcludesTheAudioThread)
{
    Rack rack;
    rack.isPrepared = true; // stands in for a successful preparation
    rack.resumeAudio();

    std::atomic<bool> holding { false }, stop { false };
    std::atomic<int> violations { 0 }, entries { 0 };
    std::thread audio ([&] {
        while (! stop.load (std::memory_order_relaxed))
        {
            if (rack.tryEnterAudio())
            {
                if (holding.load (std::memory_order_relaxed))
                    violations.fetch_add (1);
                entries.fetch_add (1, std::memory_order_relaxed);
                rack.leaveAudio();
            }
        }
    });

    for (int i = 0; i < 5000; ++i)
    {
        rack.suspendAudio();
        holding.store (true);
        EXPECT_EQ (rack.entryWord.load() & Rack::audioInside, 0u);
        holding.store (false);
        rack.resumeAudio();
        // Let the audio thread in before holding again, so the two really
        // interleave.
        const int seen = entries.load();
        while (entries.load() == seen)
            std::this_thread::yield();
    }
    stop = true;
    audio.join();
    EXPECT_EQ (violations.load(), 0);
    EXPECT_GT (entries.load(), 0);
    EXPECT_EQ (rack.entryWord.load(), 0u);
}

TEST (RackHold, DestructionWaitsForTheAudioThread)
{
    auto rack = std::make_unique<Rack>();
    rack->isPrepared = true;
    rack->resumeAudio();
    ASSERT_TRUE (rack->tryEnterAudio());
    std::atomic<bool> left { false };
    std::thread audio ([&] {
        std::this_thread::sleep_for (std::chrono::milliseconds (50));
        left = true;
        rack->leaveAudio();
    });
    rack->suspendAudio();
    EXPECT_TRUE (left.load()) << "suspend returned while the audio thread was inside";
    audio.join();
    rack.reset();
}

} // namespace
