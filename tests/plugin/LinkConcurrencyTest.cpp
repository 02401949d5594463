#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tests/plugin/LinkTestSupport.h"

namespace orvik::testing
{
namespace
{

class CallbackTimer final : public juce::Timer
{
public:
    explicit CallbackTimer (std::function<void()> f) : callback (std::move (f)) {}
    ~CallbackTimer() override { stopTimer(); }
    void timerCallback() override { callback(); }

private:
    std::function<void()> callback;
};

juce::String channelUuid (int processor, int k)
{
    return uuidFor (10 * processor + k);
}

// Two channels in group A and a key-linked pitch module (correction in the
// first processor, harmoniser in the second); macro 1 drives the second
// channel's group output.
juce::String threadedRack (int processor)
{
    const auto keyType = processor == 0 ? juce::String ("c-tune") : juce::String ("c-harmony");
    auto text = linkedRack (channelModule (channelUuid (processor, 0), groupA) + channelModule (channelUuid (processor, 1), groupA)
                                + linkedModule (channelUuid (processor, 2), keyType, { { "key-link", 1.0f } }),
                            "threads");
    const auto ui = "{\"macros\": [{\"bindings\": [{\"moduleUuid\": \"" + channelUuid (processor, 1)
                    + "\", \"parameter\": \"group-output\", \"anchorsNormalized\": [0, 0.5, 1]}]}]}";
    return text.replace ("</OrvikPreset>", "<UiState>" + ui + "</UiState></OrvikPreset>");
}

// Each processor has its own audio thread and its own editing thread; the
// message thread runs both link timers (and extra ticks between them) while
// a third processor in the same scope is destroyed off the message thread.
// Under the thread checker this shows the registry, the cells, the entries
// and the timers race-free; the end shows the links still converge.
TEST (LinkThreads, TwoProcessorsEditAndRenderWhileTheTimersRun)
{
    useLinkedTypeStandIns (true);
    const juce::ScopedJuceInitialiser_GUI gui;

    std::array<std::unique_ptr<PluginProcessor>, 2> processors { preparedRack (threadedRack (0), 48000.0, 256),
                                                                 preparedRack (threadedRack (1), 48000.0, 256) };
    auto doomed = preparedRack (linkedRack (channelModule (uuidFor (99), groupA), "threads"), 48000.0, 256);
    for (auto& p : processors)
        ASSERT_NE (p->getLinkTimer(), nullptr);

    std::atomic<bool> stopAudio { false };
    std::atomic<int> ticks { 0 }, editorsDone { 0 };

    std::vector<std::thread> threads;
    for (std::size_t p = 0; p < processors.size(); ++p)
        threads.emplace_back ([&, p] {
            juce::AudioBuffer<float> buffer (2, 256);
            juce::MidiBuffer midi;
            while (! stopAudio.load())
            {
                buffer.clear();
                processors[p]->processBlock (buffer, midi);
            }
        });

    std::vector<std::thread> editors;
    for (int p = 0; p < (int) processors.size(); ++p)
        editors.emplace_back ([&, p] {
            auto& processor = *processors[(std::size_t) p];
            for (int i = 0; i < 300 || ticks.load() < 40; ++i)
            {
                const float v = (float) ((i * 37 + p * 11) % 100) / 100.0f;
                switch (i % 4)
                {
                    case 0: (void) processor.setParameterFromEditor (channelUuid (p, 0), "group-drive", v); break;
                    case 1: processor.getMacro (0)->setValue (v); break;
                    case 2: (void) processor.setParameterFromEditor (channelUuid (p, 2), "key", (float) (i % 12) / 11.0f); break;
                    default:
                        // Links change shape: the next tick rebuilds them under the hold.
                        (void) processor.setParameterFromEditor (channelUuid (p, 1), "group-enable", (i / 4) % 2 == 0 ? 0.0f : 1.0f);
                        break;
                }
                if (p == 1 && i == 100)
                    doomed.reset();
                // An editor's pace: the timer gets the processor's lock in between.
                std::this_thread::sleep_for (std::chrono::microseconds (200));
            }
            ++editorsDone;
        });

    CallbackTimer extraTicks ([&] {
        for (auto& p : processors)
            const_cast<PluginProcessor::LinkTimer*> (p->getLinkTimer())->timerCallback();
        ++ticks;
        if (editorsDone.load() == (int) editors.size())
            juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    extraTicks.startTimer (2);
    juce::MessageManager::getInstance()->runDispatchLoop();
    extraTicks.stopTimer();

    for (auto& editor : editors)
        editor.join();
    stopAudio.store (true);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ (doomed, nullptr);
    EXPECT_GE (ticks.load(), 40);

    // Every channel back in its group; one value from the first processor
    // reaches all four channels on both racks.
    const auto tick = [&] {
        for (auto& p : processors)
            const_cast<PluginProcessor::LinkTimer*> (p->getLinkTimer())->timerCallback();
    };
    for (int p = 0; p < 2; ++p)
        ASSERT_TRUE (processors[(std::size_t) p]->setParameterFromEditor (channelUuid (p, 1), "group-enable", 1.0f).wasOk());
    tick();
    ASSERT_TRUE (processors[0]->setParameterFromEditor (channelUuid (0, 0), "group-drive", 0.3f).wasOk());
    tick();
    tick();
    for (int p = 0; p < 2; ++p)
    {
        renderOneBlock (*processors[(std::size_t) p]);
        for (int k = 0; k < 2; ++k)
        {
            EXPECT_FLOAT_EQ (documentParameter (*processors[(std::size_t) p], channelUuid (p, k), "group-drive"), 0.3f) << p << k;
            EXPECT_FLOAT_EQ (playedParameter (channelUuid (p, k), "c-channel", "group-drive"), 0.3f) << p << k;
        }
    }
    processors = {};
    useLinkedTypeStandIns (false);
}

} // namespace
} // namespace orvik::testing
