#include <atomic>
#include <thread>

#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

// The host writes slots, the message side syncs and binds, the audio
// thread renders, all at once. Run under the thread checker this shows the
// slots, bank and racks race-free; the end state shows no host value lost.
TEST (AutomationThreads, HostMessageAndAudioThreadsShareTheSlots)
{
    constexpr int modules = 4;
    std::vector<std::pair<float, int>> gains (modules, { 0.0f, 0 });
    auto processor = preparedRack (gainRack (gains, "quality='1x'"), 48000.0, 256);
    for (int m = 0; m < 2; ++m)
        ASSERT_TRUE (processor->bindAutomation (uuidFor (m), "gain", nullptr).wasOk());

    std::atomic<bool> hostDone { false }, stop { false };
    std::atomic<int> rounds { 0 };
    std::array<float, 2> lastHostValue {};

    std::thread audio ([&] {
        juce::AudioBuffer<float> buffer (2, 256);
        juce::MidiBuffer midi;
        while (! stop.load())
        {
            for (int c = 0; c < 2; ++c)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.25f, 256);
            processor->processBlock (buffer, midi);
        }
    });

    std::thread host ([&] {
        // Long enough for the message side to bind and sync many times.
        for (int i = 0; i < 20000 || rounds.load() < 50; ++i)
        {
            const int slot = i % 2;
            const float v = (float) ((i * 37) % 1000) / 1000.0f;
            processor->getSlot (slot)->setValue (v);
            lastHostValue[(std::size_t) slot] = v;
        }
        hostDone.store (true);
    });

    // The message side, on this thread.
    while (! hostDone.load())
    {
        const int round = rounds.load();
        processor->syncHostAutomation();
        const int m = 2 + (round % 2);
        (void) processor->bindAutomation (uuidFor (m), round % 4 < 2 ? "gain" : "invert", nullptr);
        if (round % 16 == 15)
            (void) processor->releaseAutomationBinding ((round / 16) % 2 == 0 ? 2 : 3);
        rounds.store (round + 1);
    }
    host.join();
    processor->syncHostAutomation();
    stop.store (true);
    audio.join();

    const auto document = processor->writeDocument();
    const auto* list = document->getChildByName ("Modules");
    for (int m = 0; m < 2; ++m)
    {
        const auto* gain = list->getChildElement (m)->getChildByName ("Parameters")->getChildElement (0);
        EXPECT_FLOAT_EQ ((float) gain->getDoubleAttribute ("value"), lastHostValue[(std::size_t) m]) << m;
    }
    EXPECT_GE (rounds.load(), 50);
}

} // namespace
} // namespace orvik::testing
