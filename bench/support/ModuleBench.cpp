#include "bench/support/ModuleBench.h"

#include <chrono>

#include "engine/ModuleEngine.h"
#include "engine/registry/EngineFactory.h"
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
    constexpr double rate = 48000.0;
    constexpr int seconds = 10;
    constexpr int chunk = 64;
    constexpr int length = (int) rate * seconds;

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
    auto engine = registry::createModuleEngine (typeId, nullptr);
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
    double processedSeconds = 0.0, busySeconds = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        for (int start = 0; start < length; start += chunk)
        {
            float* channels[] = { work[0].data() + start, work[1].data() + start };
            engine->process (channels, 2, chunk, values.data(), values.size(), false);
            benchmark::DoNotOptimize (engine->getMeters());
        }
        benchmark::ClobberMemory();
        busySeconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        processedSeconds += seconds;
    }
    // Share of one core that real-time playback of this module would take.
    state.counters["cpu_percent"] = 100.0 * busySeconds / processedSeconds;
    state.SetLabel (typeId);
}

} // namespace orvik::bench
