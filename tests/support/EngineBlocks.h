#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace orvik::testing
{

using PlanarSignal = std::vector<std::vector<float>>;

// An engine of a core module type (prepare (channels, oversampling, rate),
// setSettings (settings, immediate)) prepared and given its settings at
// once, as the adapter's preparation does.
template <typename Engine, typename Settings>
std::unique_ptr<Engine> preparedEngine (int channels, double rate, const Settings& settings)
{
    auto engine = std::make_unique<Engine>();
    EXPECT_TRUE (engine->prepare (channels, true, rate));
    EXPECT_TRUE (engine->setSettings (settings, true));
    return engine;
}

// Samples from..to (to < 0: the end) of a planar signal through an
// engine's process, in place, in blocks of blockSize.
template <typename Engine>
void runInBlocks (Engine& engine, PlanarSignal& signal, int blockSize = 256, int from = 0, int to = -1)
{
    const int length = to < 0 ? (int) signal[0].size() : to;
    std::vector<float*> channels (signal.size());
    for (int start = from; start < length; start += blockSize)
    {
        for (std::size_t c = 0; c < signal.size(); ++c)
            channels[c] = signal[c].data() + start;
        ASSERT_TRUE (engine.process (channels.data(), (int) signal.size(), std::min (blockSize, length - start)));
    }
}

// Uniform noise of +-0.4, each channel its own, the same on every machine.
inline PlanarSignal uniformNoise (int channels, int length, unsigned seed = 1)
{
    PlanarSignal s ((std::size_t) channels, std::vector<float> ((std::size_t) length));
    for (auto& channel : s)
        for (auto& x : channel)
        {
            seed = seed * 1664525u + 1013904223u;
            x = ((float) (seed >> 8) / 16777216.0f - 0.5f) * 0.8f;
        }
    return s;
}

inline float largestDifference (const std::vector<float>& a, const std::vector<float>& b, std::size_t from = 0)
{
    float largest = 0.0f;
    for (std::size_t i = from; i < a.size() && i < b.size(); ++i)
        largest = std::max (largest, std::fabs (a[i] - b[i]));
    return largest;
}

} // namespace orvik::testing
