#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "Core/CTune/TuneEngine.h"
#include "tests/Core/CTune/TuneSignals.h"

namespace orvik::tune
{
namespace
{

// The message side queries with reset while the audio thread renders: every
// second of voice the audio thread adds is taken by exactly one query, none
// lost between the read and the clearing.
TEST (TuneConcurrency, QueriesWithResetTakeEveryAdditionOnce)
{
    const double fs = 48000.0;
    const int length = (int) (3.0 * fs);
    const auto voice = orvik::testing::sungTone (fs, length, orvik::testing::vibrato (60.2, 0.15, 5.5));

    const auto render = [&] (RackEngine& engine, const std::function<void()>& betweenBlocks) {
        auto x = voice;
        for (int start = 0; start < length; start += 64)
        {
            float* channels[] = { x.data() + start };
            ASSERT_TRUE (engine.process (channels, 1, std::min (64, length - start)));
            betweenBlocks();
        }
    };

    // Alone, the statistics of the whole render.
    auto alone = std::make_unique<RackEngine>();
    ASSERT_TRUE (alone->prepare (1, true, fs));
    render (*alone, [] {});
    const double expected = alone->query (true)["voicedSeconds"];
    ASSERT_GT (expected, 2.5);

    auto engine = std::make_unique<RackEngine>();
    ASSERT_TRUE (engine->prepare (1, true, fs));
    std::atomic<bool> done { false };
    double taken = 0.0;
    std::atomic<int> queries { 0 };
    std::thread message ([&] {
        while (! done.load())
        {
            taken += (double) engine->query (true)["voicedSeconds"];
            queries.fetch_add (1);
            std::this_thread::yield();
        }
    });
    // Every 200 blocks the audio side waits for a query of its own, so that
    // on a loaded machine the reset still lands between blocks many times.
    int block = 0;
    render (*engine, [&] {
        if (++block % 200 == 0)
        {
            const int seen = queries.load();
            while (queries.load() == seen)
                std::this_thread::yield();
        }
        std::this_thread::yield();
    });
    done = true;
    message.join();
    taken += (double) engine->query (true)["voicedSeconds"];

    EXPECT_GT (queries.load(), 10);
    // The same additions, summed in other groups: float rounding only (one
    // hop is 5.3 ms; losing one would be off by that much).
    EXPECT_NEAR (taken, expected, 1e-4);
}

} // namespace
} // namespace orvik::tune
