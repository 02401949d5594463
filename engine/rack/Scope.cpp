/*
 * Turns a block of stereo frames into lists for display: band levels from a windowed transform,
 * and low and high pairs for a waveform. Neither keeps state between calls apart from the FFT plan
 * held by each thread.
 */
#include "engine/rack/Scope.h"

#include <cmath>
#include <complex>
#include <vector>

#include "engine/dsp/FftPlan.h"

namespace orvik
{
namespace
{

// One plan per thread, set up on first use and released with the thread.
const FftPlan& threadPlan()
{
    struct Holder
    {
        FftPlan plan;
        // 2 to the power 12 is 4096, so this must change together with scopeFrames.
        Holder() { fftSetup (plan, 12); }
        ~Holder() { destroyFftPlan (plan); }
    };
    thread_local Holder holder;
    return holder.plan;
}

// Half away from zero, as std::round does.
double roundTo (double value, double scale)
{
    return std::round (value * scale) / scale;
}

} // namespace

juce::var computeScopeSpectrum (const ScopeFrames& frames, double r)
{
    constexpr int n = scopeFrames;
    std::vector<std::complex<double>> z ((std::size_t) n);
    double windowSum = 0.0;
    for (int i = 0; i < n; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (2.0 * M_PI * i / n);
        windowSum += w;
        // Left goes in as the real part and right as the imaginary part, so one transform serves
        // both.
        z[(std::size_t) i] = { w * frames[(std::size_t) (2 * i)], w * frames[(std::size_t) (2 * i + 1)] };
    }
    fftExecute (threadPlan(), z.data(), false);

    std::vector<double> power ((std::size_t) n / 2 + 1);
    const double scale = windowSum * windowSum;
    for (int k = 0; k <= n / 2; ++k)
    {
        // Bin k and its mirror n - k separate the channels again, each at twice its size; bin 0
        // pairs with itself. That doubling makes a full-scale sine equal to the window sum, hence
        // 1 after scaling.
        const auto a = z[(std::size_t) k];
        const auto b = z[(std::size_t) ((n - k) % n)];
        const double left = (a.real() + b.real()) * (a.real() + b.real()) + (a.imag() - b.imag()) * (a.imag() - b.imag());
        const double right = (a.real() - b.real()) * (a.real() - b.real()) + (a.imag() + b.imag()) * (a.imag() + b.imag());
        power[(std::size_t) k] = (std::isinf (left) || std::isinf (right)) ? HUGE_VAL : std::max (left, right) / scale;
    }

    juce::Array<juce::var> bands;
    // Half a band step, so neighbouring bands meet midway.
    const double edge = std::pow (1000.0, 1.0 / 142.0);
    for (int i = 0; i < scopeBands; ++i)
    {
        const double centre = 20.0 * std::pow (1000.0, i / 71.0);
        int a = (int) std::floor (centre / edge * n / r);
        a = std::clamp (a, 1, n / 2);
        int b = std::clamp ((int) std::ceil (centre * edge * n / r), 1, n / 2);
        // Clamping can leave both ends equal. Bins 1 and 1 become 1 to 2, while 2048 stays a
        // single bin.
        if (a >= b)
            b = std::min (a, n / 2 - 1) + 1;
        double sum = 0.0, peak = 0.0;
        for (int k = a; k <= b; ++k)
        {
            sum += power[(std::size_t) k];
            peak = std::max (peak, power[(std::size_t) k]);
        }
        // A centred sine spreads as 0.25, 1, 0.25, which sums to 1.5. The peak keeps its level
        // when a narrow band misses a side bin.
        const double v = std::max (sum / 1.5, peak);
        bands.add (std::round (1000.0 * std::log10 (std::max (v, 1e-14))) / 100.0);
    }
    return bands;
}

juce::var buildWaveformHistory (const ScopeFrames& frames)
{
    juce::Array<juce::var> values;
    constexpr int rowFrames = 20;
    // 4096 - 2400 = 1696, so the last row ends at the newest frame.
    const int first = scopeFrames - waveformRows * rowFrames;
    for (int row = 0; row < waveformRows; ++row)
    {
        float lo = 0.0f, hi = 0.0f;
        for (int f = 0; f < rowFrames; ++f)
        {
            const int frame = first + row * rowFrames + f;
            for (int c = 0; c < 2; ++c)
            {
                const float x = frames[(std::size_t) (2 * frame + c)];
                lo = std::min (lo, x);
                hi = std::max (hi, x);
            }
        }
        values.add (roundTo (lo, 1000.0));
        values.add (roundTo (hi, 1000.0));
    }
    return values;
}

} // namespace orvik
