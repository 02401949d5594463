#include <atomic>
#include <thread>

#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

// The host writes slots, the message side syncs, binds and installs, the
// audio thread renders, all at once. Run under the thread checker this shows
// the slots, bank and racks race-free, the rebinding's rewrite of the audio
// thread's counters included; the end state shows no host value lost.
TEST (AutomationThreads, HostMessageAndAudioThreadsShareTheSlots)
{
    constexpr int modules = 4;
    std::vector<std::pair<float, int>> gains (modules, { 0.0f, 0 });
    auto processor = preparedRack (gainRack (gains, "quality='1x'"), 48000.0, 256);
    for (int m = 0; m < 2; ++m)
        ASSERT_TRUE (processor->bindAutomation (uuidFor (m), "gain", nullptr).wasOk());

    std::atomic<bool> hostDone { false }, stop { false }, stopInstalls { false }, installsStopped { false };
    std::atomic<int> rounds { 0 }, installs { 0 };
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
        const auto write = [&] (int i) {
            const int slot = i % 2;
            const float v = (float) ((i * 37) % 1000) / 1000.0f;
            processor->getSlot (slot)->setValue (v);
            lastHostValue[(std::size_t) slot] = v;
        };
        // Long enough for the message side to bind, sync and install many
        // times.
        int i = 0;
        for (; i < 20000 || rounds.load() < 50; ++i)
            write (i);
        // An install carries the document's values, which may be older than
        // a host write made just before it; the last host values must win
        // only over what follows.
        stopInstalls.store (true);
        for (; ! installsStopped.load(); ++i)
            write (i);
        for (const int end = i + 2000; i < end; ++i)
            write (i);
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
        if (stopInstalls.load())
            installsStopped.store (true);
        else if (round % 4 == 3)
        {
            // A fifth module comes and goes: a whole install, which rebinds
            // every slot while the audio thread is held out.
            auto document = processor->writeDocument();
            auto* list = document->getChildByName ("Modules");
            if (list->getNumChildElements() > modules)
                list->removeChildElement (list->getChildElement (modules), true);
            else
                list->addChildElement (juce::parseXML (gainModule (uuidFor (modules), 0.0f, 0)).release());
            std::unique_ptr<juce::XmlElement> noRoot;
            const bool editorSide = round % 8 == 3;
            EXPECT_TRUE (processor->installDocument (*document, {}, false, editorSide, noRoot, nullptr).wasOk())
                << processor->getStatusText();
            processor->releaseRetiredRack();
            installs.fetch_add (1);
        }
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
    EXPECT_GE (installs.load(), 10);
}

} // namespace
} // namespace orvik::testing
