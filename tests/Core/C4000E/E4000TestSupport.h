/*
 * Feeds test signals through an engine block by block and measures what comes back. A test builds
 * a Signal, usually sets up an engine through Prepared, and hands both to run, which collects the
 * processed audio and a meter snapshot per block. The remaining helpers reduce that audio to a
 * single figure, such as a peak or the level at one frequency, to compare with an expected value.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "Core/C4000E/E4000Engine.h"

namespace orvik::e4000::testing
{

using Signal = std::vector<std::vector<float>>; // one vector per channel

// What one run produced: the audio and every block's meters.
struct Run
{
    Signal out;
    std::vector<MeterSnapshot> meters;

    // Needs at least one processed block: an empty signal, or a refused first block, leaves no
    // meters to read.
    float last (int meter) const { return meters.back()[meter]; }
};

// Anything with the engine's process, setExternalKey and fillMeters: the
// engine, or the plain per-sample form of the tests.
template <typename E>
Run run (E& engine, Signal signal, int block = 64, const Signal* key = nullptr)
{
    Run result;
    const int channels = (int) signal.size();
    // Channel 0 sets the length, so there must be a channel, and the others and the key must be at
    // least as long.
    const int length = (int) signal[0].size();
    std::vector<float*> pointers ((std::size_t) channels);
    std::vector<const float*> keyPointers (key != nullptr ? key->size() : 0);
    for (int start = 0; start < length; start += block)
    {
        // The last block may be short: 150 samples in blocks of 64 run as 64, 64 and 22.
        const int n = std::min (block, length - start);
        for (int c = 0; c < channels; ++c)
            pointers[(std::size_t) c] = signal[(std::size_t) c].data() + start;
        if (key != nullptr)
        {
            for (std::size_t c = 0; c < key->size(); ++c)
                keyPointers[c] = (*key)[c].data() + start;
            engine.setExternalKey (keyPointers.data(), (int) keyPointers.size());
        }
        const bool ok = engine.process (pointers.data(), channels, n);
        // Cleared before the result is checked, so even the early return leaves the engine without
        // pointers into this call's local array.
        if (key != nullptr)
            engine.setExternalKey (nullptr, 0);
        EXPECT_TRUE (ok) << "block at " << start;
        // The audio is moved into the result only at the end, so a refused block returns an empty
        // out with the earlier blocks' meters.
        if (! ok)
            return result;
        MeterSnapshot m;
        engine.fillMeters (m);
        result.meters.push_back (m);
    }
    result.out = std::move (signal);
    return result;
}

// An engine prepared with settings applied at once, as the adapter's
// preparation applies them.
struct Prepared
{
    explicit Prepared (const Settings& s, double rate, int channels = 2)
    {
        // Settings are applied only if the preparation succeeded.
        ok = engine.prepare (channels, true, rate) && engine.setSettings (s, true);
        EXPECT_TRUE (ok);
    }
    Engine engine;
    bool ok = false;
};

inline Signal constant (float value, int numSamples, int channels = 2)
{
    return Signal ((std::size_t) channels, std::vector<float> ((std::size_t) numSamples, value));
}

inline std::vector<float> tone (double frequency, double rate, int numSamples, double amplitude)
{
    std::vector<float> out ((std::size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        out[(std::size_t) i] = (float) (amplitude * std::sin (2.0 * std::numbers::pi * frequency * i / rate));
    return out;
}

// Amplitude of the component at `frequency` over [start, start + length),
// which should hold a whole number of its periods.
inline double amplitudeAt (const std::vector<float>& x, int start, int length, double frequency, double rate)
{
    double re = 0.0, im = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double phase = 2.0 * std::numbers::pi * frequency * (start + i) / rate;
        re += x[(std::size_t) (start + i)] * std::cos (phase);
        im += x[(std::size_t) (start + i)] * std::sin (phase);
    }
    // A matching sine of amplitude 0.5 over 480 samples sums to 0.5 x 480 / 2 = 120, and 2 x 120 /
    // 480 gives 0.5 back, whatever its phase.
    return 2.0 * std::sqrt (re * re + im * im) / length;
}

inline double toDb (double a)
{
    return 20.0 * std::log10 (a);
}

inline float largestDifference (const Signal& a, const Signal& b)
{
    float largest = 0.0f;
    for (std::size_t c = 0; c < a.size(); ++c)
        for (std::size_t i = 0; i < a[c].size(); ++i)
            largest = std::max (largest, std::fabs (a[c][i] - b[c][i]));
    return largest;
}

inline float peakOf (const std::vector<float>& x, int start = 0)
{
    float peak = 0.0f;
    for (std::size_t i = (std::size_t) start; i < x.size(); ++i)
        peak = std::max (peak, std::fabs (x[i]));
    return peak;
}

} // namespace orvik::e4000::testing
