#include "bench/support/ModuleBench.h"

#include <algorithm>
#include <chrono>
#include <limits>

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

void benchModule (benchmark::State& state, const std::string& typeId,
                  const std::vector<std::pair<std::string, float>>& valuesOverDefaults, double rate)
{
    constexpr int seconds = 10;
    constexpr int chunk = 64;
    const int length = (int) rate * seconds;

    auto values = registry::getDefaultParameterValues (typeId);
    for (const auto& [id, value] : valuesOverDefaults)
    {
        const auto index = registry::findParameterIndex (typeId, id);
        if (index < 0)
        {
            state.SkipWithError ("no such parameter");
            return;
        }
        values[(std::size_t) index] = value;
    }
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

    const auto source = testing::musicLike (rate, length, 2, 42);
    auto work = source;
    const int chunks = (length + chunk - 1) / chunk;
    std::vector<double> fastestChunk ((std::size_t) chunks, std::numeric_limits<double>::infinity());
    double processedSeconds = 0.0, busySeconds = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
        auto chunkStarted = std::chrono::steady_clock::now();
        const auto started = chunkStarted;
        for (int start = 0, k = 0; start < length; start += chunk, ++k)
        {
            const int n = std::min (chunk, length - start);
            float* channels[] = { work[0].data() + start, work[1].data() + start };
            engine->process (channels, 2, n, values.data(), values.size(), false);
            benchmark::DoNotOptimize (engine->getMeters());
            const auto now = std::chrono::steady_clock::now();
            auto& fastest = fastestChunk[(std::size_t) k];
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
    state.counters["slowest_chunk_percent"] = 100.0 * *std::max_element (fastestChunk.begin(), fastestChunk.end());
    state.SetLabel (typeId);
}

} // namespace orvik::bench
