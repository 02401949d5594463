#include <benchmark/benchmark.h>

#include <random>
#include <tuple>
#include <vector>

#include "engine/dsp/HalfBandFir.h"

// The 2x up and down pair as an oversampled stereo engine runs it: both
// channels up, a kernel on the branch and centre samples (here a plain gain,
// so the filters dominate), both channels down. Blocks of 64 host samples.

namespace
{

template <int Length>
void fillWithNoise (float (&channels)[2][Length])
{
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    for (auto& channel : channels)
        for (float& x : channel)
            x = dist (rng);
}

void countStereoSamples (benchmark::State& state, int block)
{
    state.SetItemsProcessed (block * state.iterations());
    state.counters["perStereoSample"] = benchmark::Counter (static_cast<double> (block * state.iterations()),
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void halfBandUpDownStereo (benchmark::State& state)
{
    orvik::HalfBandFir up, down;
    orvik::designOversamplingFir (up);
    orvik::designOversamplingFir (down);

    constexpr int block = 64;
    std::vector<float> left (block), right (block);
    std::mt19937 rng (5);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    for (int i = 0; i < block; ++i)
    {
        left[static_cast<size_t> (i)] = dist (rng);
        right[static_cast<size_t> (i)] = dist (rng);
    }

    for (auto _ : state)
    {
        for (int i = 0; i < block; ++i)
        {
            auto [bl, cl] = up.upStep (0, left[static_cast<size_t> (i)]);
            auto [br, cr] = up.upStep (1, right[static_cast<size_t> (i)]);
            left[static_cast<size_t> (i)] = down.downStep (0, 0.5f * bl, 0.5f * cl);
            right[static_cast<size_t> (i)] = down.downStep (1, 0.5f * br, 0.5f * cr);
        }
        // Undo the kernel's gain so the data stays in range.
        for (int i = 0; i < block; ++i)
        {
            left[static_cast<size_t> (i)] *= 2.0f;
            right[static_cast<size_t> (i)] *= 2.0f;
        }
        benchmark::ClobberMemory();
    }
    countStereoSamples (state, block);
}
BENCHMARK (halfBandUpDownStereo);

// The same through the block forms, as an engine that runs its kernel on a
// chunk calls them: each channel up over the block, the gain, each down.
void halfBandUpDownStereoBlocks (benchmark::State& state)
{
    orvik::HalfBandFir up, down;
    orvik::designOversamplingFir (up);
    orvik::designOversamplingFir (down);

    constexpr int block = 64;
    float channels[2][block], pairs[2 * block];
    fillWithNoise (channels);

    for (auto _ : state)
    {
        for (int c = 0; c < 2; ++c)
        {
            up.upBlock (c, channels[c], pairs, block);
            for (float& x : pairs)
                x *= 0.5f;
            down.downBlock (c, pairs, channels[c], block);
            for (float& x : channels[c])
                x *= 2.0f;
        }
        benchmark::ClobberMemory();
    }
    countStereoSamples (state, block);
}
BENCHMARK (halfBandUpDownStereoBlocks);

// The way up of a stereo key, one sample at a time as a kernel reads it:
// nothing between the calls, so each step follows the last one closely.
void halfBandKeyUpSteps (benchmark::State& state)
{
    orvik::HalfBandFir up;
    orvik::designOversamplingFir (up);

    constexpr int block = 64;
    float channels[2][block], pairs[2][2 * block];
    fillWithNoise (channels);

    for (auto _ : state)
    {
        for (int i = 0; i < block; ++i)
            for (int c = 0; c < 2; ++c)
                std::tie (pairs[c][2 * i], pairs[c][2 * i + 1]) = up.upStep (c, channels[c][i]);
        benchmark::DoNotOptimize (pairs);
        benchmark::ClobberMemory();
    }
    countStereoSamples (state, block);
}
BENCHMARK (halfBandKeyUpSteps);

} // namespace
