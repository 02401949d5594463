/*
 * Measures what one module type costs in CPU time and heap. The shorter overloads of benchModule
 * fill in defaults and end in benchModuleChanging, which lays the given values over the type's
 * own, prepares an engine and runs a stereo signal through it chunk by chunk. Total busy time
 * gives the average load, while a table with one entry per chunk position, shared by the
 * iterations, gives the peak.
 */
#include "bench/support/ModuleBench.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <malloc.h>

#include "engine/ModuleEngine.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ModuleResources.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/Signals.h"

namespace orvik::bench
{

void benchModule (benchmark::State& state, const std::string& typeId)
{
    benchModule (state, typeId, {});
}

void benchModule (benchmark::State& state, const std::string& typeId,
                  const std::vector<std::pair<std::string, float>>& valuesOverDefaults)
{
    benchModule (state, typeId, valuesOverDefaults, 48000.0);
}

namespace
{

// Heap in use, small blocks and mapped ones.
double heapBytes()
{
    const auto info = mallinfo2();
    return (double) info.uordblks + (double) info.hblkhd;
}

// Later pairs win when an id comes twice. On an unknown id it returns false with the values partly
// laid over, so the caller must drop them.
bool layOver (const std::string& typeId, const std::vector<std::pair<std::string, float>>& over, std::vector<float>& values)
{
    values = registry::getDefaultParameterValues (typeId);
    for (const auto& [id, value] : over)
    {
        const auto index = registry::findParameterIndex (typeId, id);
        if (index < 0)
            return false;
        values[(std::size_t) index] = value;
    }
    return true;
}

} // namespace

void benchModule (benchmark::State& state, const std::string& typeId,
                  const std::vector<std::pair<std::string, float>>& valuesOverDefaults, double rate)
{
    // An interval of 0 turns switching off, so the empty second list is not played.
    benchModuleChanging (state, typeId, valuesOverDefaults, {}, 0.0, rate);
}

void benchModuleChanging (benchmark::State& state, const std::string& typeId,
                          const std::vector<std::pair<std::string, float>>& valuesOverDefaults,
                          const std::vector<std::pair<std::string, float>>& otherValuesOverDefaults, double everySeconds,
                          double rate)
{
    constexpr int seconds = 10;
    constexpr int chunk = 64;
    const int length = (int) rate * seconds;

    std::vector<float> values, other;
    if (! layOver (typeId, valuesOverDefaults, values) || ! layOver (typeId, otherValuesOverDefaults, other))
    {
        state.SkipWithError ("no such parameter");
        return;
    }
    const bool changing = everySeconds > 0.0;
    // At 48000 Hz, 0.5 s gives 24000 / 64 = 375 chunks between changes. The minimum of 1 keeps a
    // very short interval from becoming a division by zero below.
    const int changeChunks = changing ? std::max (1, (int) (everySeconds * rate / chunk)) : 0;
    // Read before the element is made, so that its memory counts along with the engine's.
    const double heapBefore = heapBytes();
    // Types that keep a resource in their module element start from the
    // element a new module gets.
    const auto element = registry::makeDefaultModuleElement (typeId);
    auto engine = registry::createModuleEngine (typeId, element.get());
    if (engine == nullptr)
    {
        state.SkipWithError ("no engine for this type");
        return;
    }
    const auto result = engine->prepare (chunk, 2, values.data(), values.size(), rate, false);
    if (result.failed())
    {
        state.SkipWithError (result.getErrorMessage().toRawUTF8());
        return;
    }

    // Taken before the signal is made, which would otherwise count as the module's memory.
    const double heldBytes = heapBytes() - heapBefore;
    const auto source = testing::musicLike (rate, length, 2, 42);
    auto work = source;
    // Rounded up for a short last chunk: at 44100 Hz, 441000 samples make 6891 chunks, the last of
    // 40 samples.
    const int chunks = (length + chunk - 1) / chunk;
    std::vector<double> fastestChunk ((std::size_t) chunks, std::numeric_limits<double>::infinity());
    double processedSeconds = 0.0, busySeconds = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // The engine processes in place, so the previous iteration's output is replaced with the
        // input.
        work = source;
        // Every iteration from a fresh preparation, so that work that comes
        // every so many samples (a block transform, a frame) falls on the
        // same chunks each time and the fastest time per chunk keeps it.
        if (engine->prepare (chunk, 2, values.data(), values.size(), rate, false).failed())
        {
            state.SkipWithError ("prepare failed");
            return;
        }
        state.ResumeTiming();
        auto chunkStarted = std::chrono::steady_clock::now();
        const auto started = chunkStarted;
        for (int start = 0, k = 0; start < length; start += chunk, ++k)
        {
            const int n = std::min (chunk, length - start);
            float* channels[] = { work[0].data() + start, work[1].data() + start };
            // With 375 chunks between changes, chunks 0 to 374 play the first list and 375 to 749
            // the second. Since k restarts at 0, a change meets the same chunk in every iteration.
            const auto& playing = changing && (k / changeChunks) % 2 == 1 ? other : values;
            engine->process (channels, 2, n, playing.data(), playing.size(), false);
            benchmark::DoNotOptimize (engine->getMeters());
            const auto now = std::chrono::steady_clock::now();
            auto& fastest = fastestChunk[(std::size_t) k];
            // Time taken over the chunk's own duration: 64 samples at 48000 Hz last 1.33 ms, so
            // 0.133 ms counts as 0.1. Dividing by n keeps a short last chunk comparable.
            fastest = std::min (fastest, std::chrono::duration<double> (now - chunkStarted).count() * rate / n);
            chunkStarted = now;
        }
        benchmark::ClobberMemory();
        busySeconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        processedSeconds += seconds;
    }
    // Share of one core that real-time playback of this module would take,
    // on average and in its slowest chunk.
    state.counters["cpu_percent"] = 100.0 * busySeconds / processedSeconds;
    // The largest of the per-position minima, so one interrupted run of a chunk does not set the
    // peak.
    state.counters["slowest_chunk_percent"] = 100.0 * *std::max_element (fastestChunk.begin(), fastestChunk.end());
    state.counters["memory_mib"] = heldBytes / (1024.0 * 1024.0);
    state.SetLabel (typeId);
}

} // namespace orvik::bench
