/*
 * Runs one prepared rack from two threads at once: one renders 256-sample blocks in a loop, the
 * other makes 3000 random edits through the rack's methods and its atomic bus gain. Only the
 * edits' results are checked; a data race would show under a thread checker. The rack must be
 * loaded and prepared before the thread starts, and the thread joined before the rack goes away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/engine/rack/RackTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::testing;

namespace
{

// The audio thread renders while the message side edits values, bypass and
// bus levels of the same prepared rack.
TEST (RackConcurrency, RenderingWhileTheMessageSideEdits)
{
    Rack rack;
    juce::String modules;
    // Odd modules sit on the fx bus, so both buses have modules to render.
    for (int m = 0; m < 8; ++m)
        modules << gainModule (uuidFor (m), 0.0f, 5, m % 2 == 0 ? juce::String() : "bus='fx'");
    load (rack, rackDocument (modules, "<Graph><Bus id='main'/><Bus id='fx'/>"
                                       "<Route id='s' source='bus' sourceId='main' port='post-level' destination='fx'/></Graph>"));
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&] {
        auto signal = musicLike (48000.0, 256, 2, 3);
        while (! stop.load())
        {
            // Each block gets a new copy because the channels are passed as writable buffers.
            auto work = signal;
            float* channels[2] = { work[0].data(), work[1].data() };
            rack.process (channels, 2, 256, nullptr, 0);
            blocks.fetch_add (1);
        }
    });

    Rng rng (9);
    for (int i = 0; i < 3000; ++i)
    {
        const auto uuid = uuidFor (rng.integer (0, 7));
        EXPECT_TRUE (rack.setModuleParameter (uuid, "gain", (float) rng.uniform()).wasOk());
        EXPECT_TRUE (rack.setModuleBypass (uuid, rng.uniform() < 0.5).wasOk());
        rack.busGainTarget[1].store ((float) rng.uniform(), std::memory_order_relaxed);
        if (i % 500 == 0)
            rack.getModules();
    }
    // The edits may finish before the thread has rendered much, so the test waits for at least ten
    // blocks.
    while (blocks.load() < 10)
        std::this_thread::yield();
    stop = true;
    audio.join();
}

} // namespace
