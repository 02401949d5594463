/*
 * Runs three threads against one processor: one renders audio, one writes the first automation
 * slot without pause, and the test's own thread sends forty rounds of requests. Each round binds
 * two parameters, moves a bus fader and a macro, waits for a rendered block, then releases both
 * slots so that the next round starts with none in use.
 */
#include <atomic>
#include <thread>

#include "tests/host/requests/RequestTestSupport.h"

namespace orvik::testing
{
namespace
{

// Binding and releasing change the route words the audio thread reads, bus
// and macro moves the values it ramps to: requests that do so, answered
// while it renders and the host writes the first slot.
TEST (EditRequestsConcurrency, BindingsBusLevelsAndMacrosChangeWhileTheAudioThreadRenders)
{
    // Macro 0 drives a module's gain and the fx fader, so macro-set and bus-level both move that
    // fader.
    const auto uiState = "<UiState encoding='json'>{\"macros\": [{\"bindings\": [{\"moduleUuid\": \"" + uuidFor (0)
                         + "\", \"parameter\": \"gain\", \"anchorsNormalized\": [0, 0.5, 1]}, {\"busId\": \"fx\", \"parameter\": \"gainDb\", "
                           "\"anchorsNormalized\": [0, 0.5, 1]}]}]}</UiState>";
    auto processor = preparedRequestRack (rackDocument (gainModule (uuidFor (0), 0.0f, 0) + gainModule (uuidFor (1), 0.0f, 0, "bus='fx'"),
                                                        "<Graph><Bus id='main'/><Bus id='fx'/></Graph>" + uiState, "quality='1x'"));
    auto* firstSlot = processor->getSlot (0);

    AudioThread audio (*processor);
    std::atomic<bool> stop { false };
    std::thread host ([&] {
        int step = 0;
        while (! stop.load())
        {
            firstSlot->setValue ((float) (step++ % 32) / 32.0f);
            std::this_thread::yield();
        }
    });

    for (int round = 0; round < 40; ++round)
    {
        const auto bound = send (*processor, "{\"op\": \"automation-bind\", \"uuid\": \"" + uuidFor (round % 2)
                                                 + "\", \"parameters\": [\"gain\", \"latency\"]}");
        ASSERT_TRUE ((bool) bound["ok"]) << jsonText (bound);
        const auto level = send (*processor, "{\"op\": \"bus-level\", \"id\": \"fx\", \"gainDb\": " + juce::String (-1 - round % 20) + "}");
        ASSERT_TRUE ((bool) level["active"]) << jsonText (level);
        ASSERT_TRUE ((bool) send (*processor, "{\"op\": \"macro-set\", \"index\": 0, \"value\": " + juce::String ((round % 10) / 10.0) + "}")["ok"]);
        audio.waitForBlocks (1);
        // The request counts slots from 1: the two just bound have the indexes 0 and 1, and index
        // 0 is the one the host thread writes.
        const auto released = send (*processor, R"({"op": "automation-release", "slots": [1, 2]})");
        ASSERT_TRUE ((bool) released["ok"]) << jsonText (released);
        ASSERT_EQ ((int) released["used"], 0);
    }
    // The host thread loops until it sees this flag, so without the store the join would never
    // return.
    stop.store (true);
    host.join();
    EXPECT_TRUE (processor->isReady()) << processor->getStatusText();
}

} // namespace
} // namespace orvik::testing
