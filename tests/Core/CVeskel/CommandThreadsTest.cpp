#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/rack/Rack.h"
#include "tests/support/Signals.h"

using namespace orvik;

namespace
{

// The editor's commands on the message thread while the audio thread
// plays the module through the rack: the spectrum reads the analyser rings
// the audio thread is writing, band listening crosses to the audio
// thread, and value edits rebuild the curves meanwhile.
TEST (VeskelCommandThreads, CommandsRunWhileAudioPlays)
{
    Rack rack;
    juce::String uuid;
    ASSERT_TRUE (rack.addModule ("c-veskel", &uuid).wasOk());
    for (int n = 1; n <= 3; ++n)
        ASSERT_TRUE (rack.setModuleParameter (uuid, "band." + juce::String (n) + ".enabled", 1.0f).wasOk());
    ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 };
    std::thread audio ([&] {
        const auto noise = orvik::testing::musicLike (48000.0, 256, 2, 5);
        while (! stop.load())
        {
            auto work = noise;
            float* channels[2] = { work[0].data(), work[1].data() };
            rack.process (channels, 2, 256, nullptr, 0);
            blocks.fetch_add (1);
        }
    });
    // Some history first, so that every frame reads slots being written.
    while (blocks.load() < 40)
        std::this_thread::yield();

    orvik::testing::Rng rng (3);
    const auto command = [&] (const char* json) { return rack.sendModuleCommand (uuid, juce::JSON::parse (json), nullptr, 0); };
    int mostLearned = 0, fits = 0;
    for (int i = 0; i < 40; ++i)
    {
        auto spectrum = juce::JSON::parse (R"({"op": "spectrum", "learn": true})");
        spectrum.getDynamicObject()->setProperty ("resolution", rng.integer (0, 3));
        const auto reply = rack.sendModuleCommand (uuid, spectrum, nullptr, 0);
        ASSERT_TRUE (reply.isObject());
        EXPECT_EQ (reply["pre"].getArray()->size(), 241);
        // One frame per command, counted from the last capture.
        EXPECT_EQ ((int) reply["learned"], i % 10 + 1);
        mostLearned = std::max (mostLearned, (int) reply["learned"]);

        auto listen = juce::JSON::parse (R"({"op": "band-listen"})");
        listen.getDynamicObject()->setProperty ("band", rng.integer (0, 3));
        EXPECT_EQ (rack.sendModuleCommand (uuid, listen, nullptr, 0).getDynamicObject()->getProperties().size(), 0);

        if (i % 8 == 3)
        {
            EXPECT_TRUE (rack.setModuleParameter (uuid, "band.2.gain", (float) rng.uniform()).wasOk());
        }
        if (i % 10 == 9)
        {
            EXPECT_TRUE ((bool) command (R"({"op": "match-capture", "tap": "post"})")["referenceReady"]);
        }
        if (i % 10 == 2 && i > 10)
            fits += command (R"({"op": "match", "maxBands": 2})").hasProperty ("fitted") ? 1 : 0;
    }
    stop = true;
    audio.join();
    EXPECT_EQ (mostLearned, 10);
    EXPECT_EQ (fits, 3);
}

} // namespace
