/*
 * Plays 2000 blocks on a second thread while the test's own thread keeps asking for the display
 * and checks each answer's form. Two atomics tie the threads together: the first answer releases
 * the audio, and the end of the audio stops the asking.
 */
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
// on, changing resolution, reverse, sync and tempo, with and without a key:
// no lock, only the trace ring and its write position as atomics. Run under
// ThreadSanitizer by the concurrency stage.
TEST (GlimraDisplay, AnswersWhileAudioRuns)
{
    auto engine = registry::createModuleEngine ("c-glimra", nullptr);
    auto values = registry::getDefaultParameterValues ("c-glimra");
    const auto index = [] (const char* id) { return (std::size_t) registry::findParameterIndex ("c-glimra", id); };
    values[index ("mix")] = 1.0f;
    ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), 48000.0, false).wasOk());

    auto* message = new juce::DynamicObject();
    message->setProperty ("op", "display");
    const juce::var display (message);

    std::atomic<int> answers { 0 };
    std::atomic<bool> finished { false };
    std::thread audio ([&] {
        auto signal = orvik::testing::musicLike (48000.0, 64 * 32, 2, 6);
        std::vector<float> left (64), right (64), key (64, 0.3f);
        float* channels[] = { left.data(), right.data() };
        const float* keys[] = { key.data() };
        // The audio thread edits its own copy, because the other thread goes on reading values.
        auto playing = values;
        while (answers.load() == 0)
            std::this_thread::yield();
        for (int block = 0; block < 2000; ++block)
        {
            // Steps through the four choices as normalised values: block 150 gives 1/3, block 450
            // gives 1 and block 600 returns to 0.
            if (block % 150 == 0)
                playing[index ("resolution")] = (float) ((block / 150) % 4) / 3.0f;
            if (block % 300 == 100)
                playing[index ("reverse")] = playing[index ("reverse")] > 0.5f ? 0.0f : 1.0f;
            if (block % 400 == 200)
                playing[index ("sync")] = playing[index ("sync")] > 0.5f ? 0.0f : 1.0f;
            for (int i = 0; i < 64; ++i)
            {
                left[(std::size_t) i] = signal[0][(std::size_t) ((block % 32) * 64 + i)];
                right[(std::size_t) i] = signal[1][(std::size_t) ((block % 32) * 64 + i)];
            }
            engine->setTempo (false, 80.0 + (block / 100) * 5.0);
            engine->setExternalKey (block % 200 < 100 ? keys : nullptr, 1, false);
            // EXPECT carries on after a failure. An ASSERT would leave the lambda before finished
            // is set, and the asking loop would never end.
            EXPECT_TRUE (engine->process (channels, 2, 64, playing.data(), playing.size(), false));
            engine->setExternalKey (nullptr, 0, false);
            engine->getMeters();
        }
        finished = true;
    });

    bool wellFormed = true;
    double largest = 0.0;
    // The body has to run before the first test of finished, since the audio thread waits for an
    // answer before it plays.
    do
    {
        const auto answer = engine->handleCommand (display, values.data(), values.size());
        const auto* trace = answer["trace"].getArray();
        // Once false, wellFormed stays false, and the null test comes before the size is read.
        wellFormed = wellFormed && trace != nullptr && trace->size() == 128;
        if (trace != nullptr)
            for (const auto& v : *trace)
            {
                wellFormed = wellFormed && std::isfinite ((double) v) && (double) v >= 0.0;
                largest = std::max (largest, (double) v);
            }
        ++answers;
    } while (! finished.load());
    audio.join();

    EXPECT_TRUE (wellFormed);
    EXPECT_GT (answers.load(), 1);
    // An engine that has played nothing answers with zeros, so a positive value shows that the
    // trace picked up the audio.
    EXPECT_GT (largest, 0.0);
}

} // namespace
