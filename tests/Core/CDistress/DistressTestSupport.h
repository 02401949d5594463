#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "Core/CDistress/DistressEngine.h"

namespace orvik::distress::testing
{

using Signal = std::vector<std::vector<float>>; // one vector per channel

// What one run through an engine produced: the audio and every block's meters.
struct Run
{
    Signal out;
    std::vector<MeterSnapshot> meters;

    float largestReduction (std::size_t fromBlock = 0) const
    {
        float largest = 0.0f;
        for (std::size_t b = fromBlock; b < meters.size(); ++b)
            largest = std::max (largest, meters[b][MeterSnapshot::gainReductionDb]);
        return largest;
    }
    float lastReduction() const { return meters.back()[MeterSnapshot::gainReductionDb]; }
};

// Runs the signal through the engine in blocks, with an optional key of one
// or two channels that the engine sees for every block.
inline Run run (Engine& engine, Signal signal, int block = 64, const Signal* key = nullptr)
{
    Run result;
    const int channels = (int) signal.size();
    const int length = (int) signal[0].size();
    std::vector<float*> pointers ((std::size_t) channels);
    std::vector<const float*> keyPointers (key != nullptr ? key->size() : 0);
    for (int start = 0; start < length; start += block)
    {
        const int n = std::min (block, length - start);
        for (int c = 0; c < channels; ++c)
            pointers[(std::size_t) c] = signal[(std::size_t) c].data() + start;
        if (key != nullptr)
        {
            for (std::size_t c = 0; c < key->size(); ++c)
                keyPointers[c] = (*key)[c].data() + start;
            engine.setExternalKey (keyPointers.data(), (int) keyPointers.size());
        }
        if (! engine.process (pointers.data(), channels, n))
            return result;
        if (key != nullptr)
            engine.setExternalKey (nullptr, 0);
        MeterSnapshot m;
        engine.fillMeters (m);
        result.meters.push_back (m);
    }
    result.out = std::move (signal);
    return result;
}

// A prepared engine with the given settings applied at once.
struct Prepared
{
    Prepared (const Settings& s, double rate, int channels = 1, bool allowOversampling = true)
    {
        ok = engine.prepare (channels, allowOversampling, rate) && engine.setSettings (s, true);
    }
    Engine engine;
    bool ok = false;
};

// A square wave that takes only the values +amplitude and -amplitude, so a
// detector without filters sees one constant level.
inline std::vector<float> square (int period, int numSamples, float amplitude)
{
    std::vector<float> out ((std::size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        out[(std::size_t) i] = (i % period) < period / 2 ? amplitude : -amplitude;
    return out;
}

inline float dbToAmplitude (double db)
{
    return (float) std::pow (10.0, db / 20.0);
}

inline double amplitudeToDb (double a)
{
    return 20.0 * std::log10 (a);
}

// Amplitude of the component at `frequency` over [start, start + length),
// which should hold a whole number of its periods.
inline double amplitudeAt (const std::vector<float>& x, int start, int length, double frequency, double rate)
{
    double re = 0.0, im = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double phase = 2.0 * M_PI * frequency * (start + i) / rate;
        re += x[(std::size_t) (start + i)] * std::cos (phase);
        im += x[(std::size_t) (start + i)] * std::sin (phase);
    }
    return 2.0 * std::sqrt (re * re + im * im) / length;
}

// The largest step between neighbouring samples inside [start, end): the
// transitions of a square wave that went through the engine.
inline double largestStep (const std::vector<float>& x, int start, int end)
{
    double largest = 0.0;
    for (int i = std::max (1, start); i < end; ++i)
        largest = std::max (largest, std::fabs ((double) x[(std::size_t) i] - x[(std::size_t) (i - 1)]));
    return largest;
}

// Sample-exact equality, naming the first difference.
inline ::testing::AssertionResult identical (const Signal& a, const Signal& b)
{
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << a.size() << " channels against " << b.size();
    for (std::size_t c = 0; c < a.size(); ++c)
    {
        if (a[c].size() != b[c].size())
            return ::testing::AssertionFailure() << "channel " << c << ": " << a[c].size() << " samples against " << b[c].size();
        for (std::size_t i = 0; i < a[c].size(); ++i)
            if (! (a[c][i] == b[c][i]))
                return ::testing::AssertionFailure() << "channel " << c << " sample " << i << ": " << a[c][i] << " against " << b[c][i];
    }
    return ::testing::AssertionSuccess();
}

inline float peakOf (const std::vector<float>& x, int start = 0)
{
    float peak = 0.0f;
    for (std::size_t i = (std::size_t) start; i < x.size(); ++i)
        peak = std::max (peak, std::fabs (x[i]));
    return peak;
}

} // namespace orvik::distress::testing
