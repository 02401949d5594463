#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <ebur128.h>

#include "Core/CLimiter/LimiterEngine.h"

namespace orvik::limiter::testing
{

using Signal = std::vector<std::vector<float>>;

inline double toDb (double gain)
{
    return 20.0 * std::log10 (gain);
}

// A prepared engine with the given settings applied at once.
inline void prepareWith (Engine& engine, int channels, double rate, const Settings& settings)
{
    ASSERT_TRUE (engine.prepare (channels, true, rate));
    ASSERT_TRUE (engine.setSettings (settings, true));
}

// Runs a signal through the engine in place in chunks of 64, keeping the
// meters of every chunk.
inline void run (Engine& engine, Signal& signal, std::vector<MeterSnapshot>* meters = nullptr)
{
    const int length = (int) signal[0].size();
    std::vector<float*> pointers (signal.size());
    for (int start = 0; start < length; start += 64)
    {
        for (std::size_t ch = 0; ch < signal.size(); ++ch)
            pointers[ch] = signal[ch].data() + start;
        ASSERT_TRUE (engine.process (pointers.data(), (int) signal.size(), std::min (64, length - start)));
        if (meters != nullptr)
        {
            MeterSnapshot snapshot;
            engine.fillMeters (snapshot);
            meters->push_back (snapshot);
        }
    }
}

// The largest true peak of any channel from sample `from` on, measured by
// libebur128: an implementation independent of the limiter's detector. The
// samples before `from` still pass through its interpolator, so a signal cut
// in the middle does not ring.
inline double referenceTruePeak (const Signal& signal, double rate, std::size_t from = 0)
{
    const auto channels = (unsigned) signal.size();
    auto* state = ebur128_init (channels, (unsigned long) rate, EBUR128_MODE_TRUE_PEAK);
    const auto add = [&] (std::size_t begin, std::size_t end) {
        std::vector<float> interleaved ((end - begin) * channels);
        for (std::size_t i = begin; i < end; ++i)
            for (unsigned ch = 0; ch < channels; ++ch)
                interleaved[(i - begin) * channels + ch] = signal[ch][i];
        ebur128_add_frames_float (state, interleaved.data(), end - begin);
    };
    if (from > 0)
        add (0, from);
    add (from, signal[0].size());
    double largest = 0.0;
    for (unsigned ch = 0; ch < channels; ++ch)
    {
        double peak = 0.0;
        ebur128_prev_true_peak (state, ch, &peak);
        largest = std::max (largest, peak);
    }
    ebur128_destroy (&state);
    return largest;
}

// A band-limited copy: a 127-tap Hann-windowed sinc low-pass whose stop band
// begins near `edge` of the rate (the limiter holds its ceiling in true peak
// for content below about 0.38 of the rate). Delays by 63 samples.
inline std::vector<float> bandLimited (const std::vector<float>& x, double edge = 0.38)
{
    constexpr int length = 127;
    const double cutoff = edge - 0.02;
    std::vector<double> taps (length);
    double sum = 0.0;
    for (int i = 0; i < length; ++i)
    {
        const double t = i - (length - 1) / 2.0;
        const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin (2.0 * M_PI * cutoff * t) / (M_PI * t);
        taps[(std::size_t) i] = sinc * (0.5 - 0.5 * std::cos (2.0 * M_PI * i / (length - 1)));
        sum += taps[(std::size_t) i];
    }
    std::vector<float> y (x.size());
    for (std::size_t n = 0; n < x.size(); ++n)
    {
        double acc = 0.0;
        for (std::size_t i = 0; i < (std::size_t) length && i <= n; ++i)
            acc += taps[i] / sum * x[n - i];
        y[n] = (float) acc;
    }
    return y;
}

inline float samplePeak (const Signal& signal, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    float peak = 0.0f;
    for (const auto& ch : signal)
        for (std::size_t i = from; i < std::min (to, ch.size()); ++i)
            peak = std::max (peak, std::fabs (ch[i]));
    return peak;
}

} // namespace orvik::limiter::testing
