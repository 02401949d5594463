#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "Core/CVeskel/FilterBank.h"
#include "Core/CVeskel/LinearPhase.h"
#include "Core/CVeskel/NaturalPhase.h"

using namespace orvik::veskel;

namespace
{

// The steps a configuration change costs the audio thread in Linear and
// Natural Phase: the slowest step of a whole build, in microseconds and as
// a share of one 64-sample callback at the rate (each step keeps its
// fastest time over the iterations, which leaves out interruptions). A
// build step runs at every 64th sample, so one step is what one rack chunk
// carries on top of its audio.

// 24 bands over the range, steep or gentle; with a Mid band the channels
// couple (four kernel entries, four correction entries).
std::array<Band, bandSlots> bands (double slope, bool mid)
{
    std::array<Band, bandSlots> b {};
    for (int n = 0; n < 24; ++n)
    {
        auto& band = b[(std::size_t) n];
        band.active = true;
        band.shape = n % 3 == 1 ? lowShelf : bell;
        band.frequency = 30.0 * std::pow (1.33, n);
        band.gain = (n % 2 ? 1 : -1) * (3.0 + n % 4 * 2.0);
        band.q = 0.7 + 0.1 * (n % 8);
        band.slope = slope;
    }
    if (mid)
        b[23].placement = orvik::veskel::mid;
    return b;
}

using Clock = std::chrono::steady_clock;

// Fastest time of each step over the iterations.
struct StepTimes
{
    std::vector<double> fastest;

    void take (int step, double seconds)
    {
        if ((int) fastest.size() <= step)
            fastest.resize ((std::size_t) step + 1, 1e9);
        fastest[(std::size_t) step] = std::min (fastest[(std::size_t) step], seconds);
    }
};

void report (benchmark::State& state, const StepTimes& times, double rate)
{
    const double slowest = times.fastest.empty() ? 0.0 : *std::max_element (times.fastest.begin(), times.fastest.end());
    state.counters["slowest_step_us"] = slowest * 1e6;
    state.counters["slowest_step_callback_percent"] = 100.0 * slowest / (64.0 / rate);
    state.counters["steps"] = (double) times.fastest.size();
}

// `perSample`: the budget the engine gives a step of 64 samples (the
// budget per 256 samples at that rate per sample); else the whole budget
// at each step.
void kernelBuild (benchmark::State& state, int kernel, int partition, double rate, bool mid, bool perSample)
{
    const std::int64_t budget = perSample ? kernelBuildBudget * 64 / kernelBuildPiece : kernelBuildBudget;
    LinearPhaseConvolver c;
    if (! c.prepare (2, kernel, partition, rate))
    {
        state.SkipWithError ("prepare failed");
        return;
    }
    const auto list = bands (12.0, mid);
    StepTimes times;
    for (auto _ : state)
    {
        c.startKernelBuild (list);
        for (int step = 0; c.buildState != LinearPhaseConvolver::idle; ++step)
        {
            const auto started = Clock::now();
            c.buildKernelStep (budget);
            times.take (step, std::chrono::duration<double> (Clock::now() - started).count());
        }
        c.newKernelsReady[0] = c.newKernelsReady[1] = 0;
    }
    report (state, times, rate);
}

void naturalDesign (benchmark::State& state, double rate, double slope, bool mid)
{
    NaturalPhaseCorrector c;
    if (! c.prepare (2, rate))
    {
        state.SkipWithError ("prepare failed");
        return;
    }
    Settings s;
    const auto list = bands (slope, mid);
    std::copy (list.begin(), list.end(), s.bands.begin());
    std::array<BandDesign, bandSlots> designs {};
    for (std::size_t i = 0; i < bandSlots; ++i)
        designBandFilter (designs[i], s.bands[i], false, rate, 0.0);
    StepTimes times;
    for (auto _ : state)
    {
        c.buildCorrection (s, designs, NaturalPhaseCorrector::Arrival::reset);
        for (int step = 0; c.designing(); ++step)
        {
            const auto started = Clock::now();
            c.designStep (c.stepBudget (64));
            times.take (step, std::chrono::duration<double> (Clock::now() - started).count());
        }
    }
    report (state, times, rate);
}

} // namespace

BENCHMARK_CAPTURE (kernelBuild, maximum_48k, 131072, 1024, 48000.0, false, true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (kernelBuild, maximum_48k_mid, 131072, 1024, 48000.0, true, true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (kernelBuild, maximum_192k_mid, 262144, 4096, 192000.0, true, true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (kernelBuild, maximum_48k_mid_whole_budget, 131072, 1024, 48000.0, true, false)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (kernelBuild, maximum_192k_mid_whole_budget, 262144, 4096, 192000.0, true, false)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (naturalDesign, gentle_48k, 48000.0, 12.0, false)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (naturalDesign, steep_48k_mid, 48000.0, 96.0, true)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (naturalDesign, steep_192k_mid, 192000.0, 96.0, true)->Unit (benchmark::kMillisecond);
