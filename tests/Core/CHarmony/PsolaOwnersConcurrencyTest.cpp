#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/CTune/TuneSignals.h"

namespace orvik
{
namespace
{

// The editor reads the voice levels (both modules) and the harmoniser's note
// while the audio thread renders: every answer has its shape and holds
// values the audio thread wrote (levels in 0..4, a note of the sung phrase
// or -1), never a torn one.
TEST (PsolaOwnersConcurrency, DisplayAndQueryReadWhileTheAudioThreadRenders)
{
    const double rate = 48000.0;
    const int length = (int) (2.0 * rate);
    const auto sung = testing::sungTone (rate, length, testing::vibrato (62.0, 0.4, 5.0));
    for (const char* type : { "c-voices", "c-harmony" })
    {
        SCOPED_TRACE (type);
        auto engine = registry::createModuleEngine (type, nullptr);
        ASSERT_NE (engine, nullptr);
        const auto values = registry::getDefaultParameterValues (type);
        ASSERT_TRUE (engine->prepare (64, 1, values.data(), values.size(), rate, false).wasOk());

        juce::DynamicObject::Ptr display = new juce::DynamicObject();
        display->setProperty ("op", "display");
        const juce::var message (display.get());
        const bool harmony = juce::String (type) == "c-harmony";
        std::atomic<bool> done { false };
        std::atomic<int> reads { 0 }, bad { 0 };
        std::thread editor ([&] {
            while (! done.load())
            {
                const auto reply = engine->handleCommand (message, values.data(), values.size());
                const auto* levels = reply["levels"].getArray();
                if (levels == nullptr || levels->size() != 4)
                    bad.fetch_add (1);
                else
                    for (const auto& level : *levels)
                        if (! (std::isfinite ((double) level) && (double) level >= 0.0 && (double) level <= 4.0))
                            bad.fetch_add (1);
                if (harmony)
                {
                    const auto answer = engine->query (false);
                    const int note = answer["inputMidi"];
                    if ((int) answer["correctedMidi"] != note || (note != -1 && (note < 55 || note > 68)))
                        bad.fetch_add (1);
                }
                reads.fetch_add (1);
                std::this_thread::yield();
            }
        });
        auto x = sung;
        int block = 0;
        for (int start = 0; start < length; start += 64)
        {
            float* channels[] = { x.data() + start };
            ASSERT_TRUE (engine->process (channels, 1, std::min (64, length - start), values.data(), values.size(), false));
            // Now and then the audio side waits for a read, so that the two
            // interleave on a loaded machine too.
            if (++block % 100 == 0)
            {
                const int seen = reads.load();
                while (reads.load() == seen)
                    std::this_thread::yield();
            }
        }
        done.store (true);
        editor.join();
        EXPECT_EQ (bad.load(), 0);
        EXPECT_GT (reads.load(), 10);
    }
}

} // namespace
} // namespace orvik
