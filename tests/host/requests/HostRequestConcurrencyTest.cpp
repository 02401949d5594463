/*
 * Stress tests that send host requests from the test thread while an audio thread renders. In the
 * first, a further thread keeps moving a bound automation slot, and each round mixes answered and
 * refused requests with a live edit and a rack install; it asks for well-formed replies and a rack
 * that ends ready. The second toggles the external key and compares the sidechain level with the
 * known tone amplitude. Both wait for audio blocks inside their loops, so that rendering goes on
 * between the requests.
 */
#include <atomic>
#include <thread>

#include "tests/host/requests/RequestTestSupport.h"

namespace orvik::testing
{
namespace
{

juce::String rackOf (const juce::String& firstUuid)
{
    // The second module keeps uuidFor (1) whatever firstUuid is, so the module the test binds a
    // slot to is present in each rack installed later.
    return rackDocument (gainModule (firstUuid, 0.0f, 0) + gainModule (uuidFor (1), -3.0f, 32), {}, "quality='1x'");
}

// Requests of every protocol name, with and without arguments, and ones the
// dispatcher refuses itself.
std::vector<juce::var> requestMix()
{
    std::vector<juce::var> requests;
    // Each name gives two requests and the list below adds five, so N names make 2N + 5 requests a
    // round.
    for (const auto name : hostOperationNames)
    {
        const auto op = juce::String::fromUTF8 (name.data(), (int) name.size());
        requests.push_back (json ("{\"op\": \"" + op + "\"}"));
        requests.push_back (json ("{\"op\": \"" + op + "\", \"stateRevision\": 0, \"uuid\": \"" + uuidFor (0)
                                  + "\", \"id\": \"main\", \"gainDb\": -1.5, \"parameter\": \"gain\", \"phase\": \"begin\"}"));
    }
    for (const char* text : { "[]", "[null]", "{\"op\": 1}", "{\"op\": \"none\"}", "{\"op\": \"apply\", \"stateRevision\": -1}" })
        requests.push_back (json (text));
    return requests;
}

TEST (HostRequestConcurrency, RequestsAreAnsweredWhileTheAudioThreadRendersAndTheHostMovesASlot)
{
    const ScopedRequestFolders folders;
    auto processor = preparedRequestRack (rackOf (uuidFor (0)));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (1), "gain", &slot).wasOk());
    auto* hostSlot = processor->getSlot (slot);
    const auto requests = requestMix();

    AudioThread audio (*processor);
    std::atomic<bool> stop { false };
    std::thread host ([&] {
        int step = 0;
        while (! stop.load())
        {
            // Sweeps from 0 to 63/64 and starts over, so the value changes on each step and stays
            // below 1.
            hostSlot->setValue ((float) (step++ % 64) / 64.0f);
            std::this_thread::yield();
        }
    });

    int replies = 0;
    for (int round = 0; round < 12; ++round)
    {
        for (const auto& request : requests)
        {
            const auto reply = processor->handleHostRequest (request);
            ASSERT_TRUE (isJsonObject (reply)) << jsonText (request);
            // Only the type of "ok" is checked, since the mix holds requests that must be refused,
            // and a refusal is a proper answer too.
            ASSERT_TRUE (reply["ok"].isBool()) << jsonText (reply);
            ++replies;
        }
        // The page's edit of a value (applied live) and a structural edit
        // (installed with a cross-fade), and the builders between blocks.
        auto edit = processor->buildAuthoringRequest();
        ASSERT_TRUE (isJsonObject (edit));
        // modules[0] is not the module bound to the slot, so this edit does not compete with the
        // host thread. The value runs from 0.25 in round 0 to 0.58 in round 11.
        edit["modules"][0]["parameters"].getDynamicObject()->setProperty ("gain", 0.25 + 0.03 * round);
        ASSERT_TRUE (processor->applyAuthoringRequest (edit, {}).wasOk()) << processor->getStatusText();
        // The first uuid runs from uuidFor (10) to uuidFor (21), so each install brings a module
        // the previous rack did not hold.
        ASSERT_TRUE (install (*processor, rackOf (uuidFor (10 + round))).wasOk()) << processor->getStatusText();
        audio.waitForBlocks (2);
        const auto state = buildStateReply (*processor, true);
        ASSERT_TRUE (isJsonObject (state["activeRequest"]));
        ASSERT_TRUE (isJsonObject (describeExternalKey (*processor, true)));
    }
    // The thread uses stop and hostSlot by reference, so it has to end before they and the
    // processor go out of scope.
    stop.store (true);
    host.join();
    EXPECT_EQ (replies, 12 * (int) requests.size());
    EXPECT_TRUE (processor->isReady()) << processor->getStatusText();
}

TEST (HostRequestConcurrency, TheSidechainLevelIsTakenWhileTheAudioThreadRaisesIt)
{
    auto processor = makeSingleModuleProcessor ("test-gain");
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (processor->setBusesLayout (layout));
    processor->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (processor->isReady()) << processor->getStatusText();
    auto* key = processor->getExternalKeySwitch();

    // The sidechain carries the thread's tones of amplitude 0.25, so every
    // level taken is a peak of at most 0.25.
    AudioThread audio (*processor);
    double highest = 0.0;
    for (int i = 0; i < 200; ++i)
    {
        key->setValueNotifyingHost (i % 2 == 0 ? 1.0f : 0.0f);
        const auto described = describeExternalKey (*processor, true);
        ASSERT_EQ ((int) described["channels"], 2);
        highest = std::max (highest, (double) described["level"]);
        ASSERT_LE ((double) described["level"], 0.25);
        const auto state = buildStateReply (*processor, false);
        ASSERT_TRUE (isJsonObject (state["externalKey"]));
        audio.waitForBlocks (1);
    }
    // Without this lower bound a level stuck at 0 would pass the checks in the loop.
    EXPECT_GT (highest, 0.2);
}

} // namespace
} // namespace orvik::testing
