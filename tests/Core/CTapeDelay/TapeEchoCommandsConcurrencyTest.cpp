#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/rack/Rack.h"
#include "tests/engine/rack/RackTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;

namespace
{

juce::var command (const char* op)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("op", op);
    return juce::var (object);
}

// The editor asks for splices and reads the head display of both tape
// echoes while the audio thread renders them; every reply is well formed
// and every head delay one the tape can run.
TEST (TapeEchoCommands, SpliceAndDisplayWhileAudioRuns)
{
    Rack rack;
    juce::String delay, echo;
    ASSERT_TRUE (rack.addModule ("c-tape-delay", &delay).wasOk());
    ASSERT_TRUE (rack.addModule ("c-201", &echo).wasOk());
    ASSERT_TRUE (rack.setModuleParameter (echo, "mode", 10.0f / 11.0f).wasOk());
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&] {
        const auto signal = orvik::testing::musicLike (48000.0, 256, 2, 3);
        while (! stop.load())
        {
            auto work = signal;
            float* channels[2] = { work[0].data(), work[1].data() };
            rack.process (channels, 2, 256, nullptr, 0);
            blocks.fetch_add (1);
        }
    });

    int displays = 0;
    for (int i = 0; i < 2000; ++i)
    {
        const auto& uuid = i % 2 == 0 ? delay : echo;
        if (i % 3 == 0)
        {
            const auto reply = rack.sendModuleCommand (uuid, command ("splice"), nullptr, 0);
            ASSERT_TRUE (reply.isObject());
            EXPECT_EQ (reply.getDynamicObject()->getProperties().size(), 0);
            continue;
        }
        const auto reply = rack.sendModuleCommand (uuid, command ("display"), nullptr, 0);
        const auto* heads = reply["heads"].getArray();
        ASSERT_NE (heads, nullptr);
        ASSERT_EQ (heads->size(), 3);
        for (const auto& head : *heads)
        {
            const double ms = head;
            // 0 before the first block and for a head the mode skips; else
            // between head 1 at full speed and head 3 at nominal speed,
            // give or take the wow.
            EXPECT_TRUE (ms == 0.0 || (ms > 68.0 && ms < 500.0)) << ms;
        }
        ++displays;
    }
    while (blocks.load() < 20)
        std::this_thread::yield();
    stop = true;
    audio.join();
    EXPECT_GT (displays, 0);

    // Both echoes played their heads meanwhile.
    const auto last = rack.sendModuleCommand (echo, command ("display"), nullptr, 0);
    EXPECT_NEAR ((double) last["heads"][0], 110.512, 1.0);
}

} // namespace
