#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/Signals.h"

using namespace orvik;

namespace
{

// The display is answered on the message side while the audio thread plays
// on, changing programs, sync and tempo: no lock, only the trace ring, its
// counter and the two readings as atomics. Run under ThreadSanitizer by the
// concurrency stage.
TEST (Reverb224Display, AnswersWhileAudioRuns)
{
    auto engine = registry::createModuleEngine ("c-224", nullptr);
    auto values = registry::getDefaultParameterValues ("c-224");
    const auto index = [] (const char* id) { return (std::size_t) registry::findParameterIndex ("c-224", id); };
    ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), 48000.0, false).wasOk());

    auto* message = new juce::DynamicObject();
    message->setProperty ("op", "display");
    const juce::var display (message);

    std::atomic<int> answers { 0 };
    std::atomic<bool> finished { false };
    std::thread audio ([&] {
        auto signal = orvik::testing::musicLike (48000.0, 64 * 32, 2, 6);
        std::vector<float> left (64), right (64);
        float* channels[] = { left.data(), right.data() };
        auto playing = values;
        // Wait for the first answer, so that the two threads overlap.
        while (answers.load() == 0)
            std::this_thread::yield();
        for (int block = 0; block < 3000; ++block)
        {
            if (block % 150 == 0)
                playing[index ("program")] = (float) ((block / 150) % 9) / 8.0f;
            if (block % 400 == 200)
            {
                playing[index ("sync")] = playing[index ("sync")] > 0.5f ? 0.0f : 1.0f;
                playing[index ("sync-target")] = (float) ((block / 400) % 2);
            }
            const bool silent = block >= 2000;
            for (int i = 0; i < 64; ++i)
            {
                left[(std::size_t) i] = silent ? 0.0f : signal[0][(std::size_t) ((block % 32) * 64 + i)];
                right[(std::size_t) i] = silent ? 0.0f : signal[1][(std::size_t) ((block % 32) * 64 + i)];
            }
            engine->setTempo (false, 80.0 + (block / 100) * 5.0);
            EXPECT_TRUE (engine->process (channels, 2, 64, playing.data(), playing.size(), false));
            engine->getMeters();
        }
        finished = true;
    });

    int tails = 0;
    bool wellFormed = true;
    do
    {
        const auto answer = engine->handleCommand (display, values.data(), values.size());
        const auto* trace = answer["trace"].getArray();
        wellFormed = wellFormed && trace != nullptr && trace->size() == 128;
        if (trace != nullptr)
            for (const auto& v : *trace)
                wellFormed = wellFormed && std::isfinite ((double) v) && (double) v >= 0.0;
        const double decay = answer["effectiveDecaySeconds"];
        wellFormed = wellFormed && decay >= 0.6 && decay <= 70.0;
        if (answer.hasProperty ("measuredTailSeconds"))
        {
            ++tails;
            wellFormed = wellFormed && (double) answer["measuredTailSeconds"] >= 0.0;
        }
        ++answers;
    } while (! finished.load());
    audio.join();

    EXPECT_TRUE (wellFormed);
    EXPECT_GT (answers.load(), 1);
    // The last 1000 blocks are silence: the tail reading is there at the end.
    EXPECT_TRUE (engine->handleCommand (display, values.data(), values.size()).hasProperty ("measuredTailSeconds"));
    (void) tails;
}

} // namespace
