/*
 * Runs ten seconds of generated music through a stereo delay network and a pitch tracker, timing
 * each pass with a steady clock. Kernel and signal are set up once, outside the timed loop; each
 * pass then adds its processing time to busy and its audio length to audio, and the counters are
 * worked out from both totals at the end. The kernel is not prepared again between passes, while
 * the input starts over. The last benchmark repeats a single analysis and reports only the
 * library's own time.
 */
#include <benchmark/benchmark.h>

#include <chrono>
#include <vector>

#include "Shared/FeedbackDelayNetwork.h"
#include "Shared/PitchTracker.h"
#include "tests/support/Signals.h"

// The shared kernels alone, as a share of one core for real-time playback
// at 48 kHz ("cpu_percent": processing time over audio time).
namespace
{

using namespace orvik;

constexpr double rate = 48000.0;
constexpr int seconds = 10;
// 48000 * 10 = 480000 samples, or 7500 whole blocks of 64. The block loop has no short last block,
// so a length that 64 does not divide would run past the buffers.
constexpr int length = (int) rate * seconds;

// shimmerAmount keeps its default here; benchNetwork sets it on its own copy for the shimmer case.
DelayNetworkParameters hall()
{
    DelayNetworkParameters p;
    p.preDelayMs = 12.0;
    p.size = 1.3;
    p.decayLowSeconds = 2.4;
    p.decayMidSeconds = 2.0;
    p.crossoverLowHz = 400.0;
    p.crossoverHighHz = 4000.0;
    p.decayHighSeconds = 1.1;
    p.tapLevel = 0.5;
    p.earlyLevel = 0.6;
    p.diffuseLevel = 0.2;
    p.lateLevel = 1.0;
    p.dampingHz = 9000.0;
    p.diffusion = 0.7;
    p.modulationDepth = 0.4;
    p.shimmerRatio = 2.0;
    p.shimmerLowCutHz = 200.0;
    p.inputLowCutHz = 30.0;
    p.inputHighCutHz = 16000.0;
    p.loopLowCutHz = 25.0;
    p.diffuserCount = 4;
    return p;
}

enum class NetworkCase
{
    hall,         // every path but the shimmer
    shimmer,      // with the shimmer path
    fading,       // a size change every 1000 samples: reads doubled most of the time
    sampleByCall  // the one-sample entry point, as owners with per-sample work call it
};

void benchNetwork (benchmark::State& state, NetworkCase which)
{
    auto p = hall();
    if (which == NetworkCase::shimmer)
        p.shimmerAmount = 0.4;
    FeedbackDelayNetwork network;
    network.prepareDelayNetwork (rate);
    network.updateDelayNetwork (p);
    const auto music = testing::musicLike (rate, length, 2, 42);
    std::vector<double> left (music[0].begin(), music[0].end()), right (music[1].begin(), music[1].end());
    std::vector<double> outLeft ((std::size_t) length), outRight ((std::size_t) length);
    constexpr int block = 64;
    double busy = 0.0, audio = 0.0;
    for (auto _ : state)
    {
        const auto started = std::chrono::steady_clock::now();
        for (int start = 0; start < length; start += block)
        {
            // start moves in steps of 64, so this holds at every 16th block. The size goes from
            // 1.3 to 1.8, then alternates between 1.2 and 1.8. A pass makes 469 changes, an odd
            // number, so the next pass opens with the other size and its first update is a change
            // too.
            if (which == NetworkCase::fading && start % 1024 == 0)
            {
                p.size = p.size > 1.5 ? 1.2 : 1.8;
                network.updateDelayNetwork (p);
            }
            if (which == NetworkCase::sampleByCall)
                for (int i = start; i < start + block; ++i)
                    network.processDelayNetwork (left[(std::size_t) i], right[(std::size_t) i], outLeft[(std::size_t) i],
                                                 outRight[(std::size_t) i]);
            else
                network.processDelayNetwork (left.data() + start, right.data() + start, outLeft.data() + start,
                                             outRight.data() + start, block);
        }
        benchmark::DoNotOptimize (outLeft.data());
        benchmark::ClobberMemory();
        busy += std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        audio += seconds;
    }
    state.counters["cpu_percent"] = 100.0 * busy / audio;
}

void benchTracker (benchmark::State& state)
{
    PitchTracker tracker;
    tracker.preparePitchTracker (rate);
    const auto music = testing::musicLike (rate, length, 1, 7);
    double busy = 0.0, audio = 0.0;
    int analyses = 0;
    for (auto _ : state)
    {
        const auto started = std::chrono::steady_clock::now();
        for (const float x : music[0])
            analyses += tracker.pushPitchSample (x) ? 1 : 0;
        benchmark::DoNotOptimize (tracker.periodSamples);
        busy += std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        audio += seconds;
    }
    state.counters["cpu_percent"] = 100.0 * busy / audio;
    // The rate is per second of audio, not of processing time: 1000 analyses over 20 s of audio
    // give 50.
    state.counters["analyses_per_second"] = analyses / audio;
}

// One YIN step alone, over a full ring of a sung-like tone.
void benchAnalysis (benchmark::State& state)
{
    PitchTracker tracker;
    tracker.preparePitchTracker (rate);
    // A period of 180 Hz is about 267 samples, so 4096 samples hold some 15 periods. The timed
    // loop pushes nothing more.
    for (const float x : testing::sine (180.0, rate, 4096, 0.4))
        tracker.pushPitchSample (x);
    for (auto _ : state)
    {
        tracker.analysePitchFrame();
        benchmark::DoNotOptimize (tracker.frequencyHz);
    }
}

} // namespace

BENCHMARK_CAPTURE (benchNetwork, hall, NetworkCase::hall)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchNetwork, shimmer, NetworkCase::shimmer)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchNetwork, fading, NetworkCase::fading)->Unit (benchmark::kMillisecond);
BENCHMARK_CAPTURE (benchNetwork, sample_by_call, NetworkCase::sampleByCall)->Unit (benchmark::kMillisecond);
BENCHMARK (benchTracker)->Unit (benchmark::kMillisecond);
BENCHMARK (benchAnalysis)->Unit (benchmark::kMicrosecond);
