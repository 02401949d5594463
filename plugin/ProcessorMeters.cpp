/*
 * Turns audio blocks into peaks, smoothed mean squares and sample counts held in atomics.
 * meterInput and meterOutput load the stored mean square, run a one-pole filter over the block and
 * store the result, so smoothing carries on from block to block. Both depend on meterCoefficient:
 * while it is 0, only the peaks move. silence clears the readings, and reset also clears the
 * sidechain peak.
 */
#include "plugin/ProcessorMeters.h"

#include <cmath>

namespace orvik
{
namespace
{

// Raises an atomic maximum; the editor side takes it by exchange with 0.
inline void raiseMax (std::atomic<float>& target, float value) noexcept
{
    auto current = target.load (std::memory_order_relaxed);
    // A failed exchange reloads current, so the loop ends once the value is stored or another
    // thread has put up one at least as high. A NaN value fails the comparison and changes
    // nothing.
    while (value > current && ! target.compare_exchange_weak (current, value, std::memory_order_relaxed))
    {
    }
}

inline float storedMeanSquare (double m) noexcept
{
    // A NaN or infinite result becomes 0, so one bad block cannot stay in the filter for good. A
    // decaying tail ends at exactly 0 once it falls below 1e-24.
    return std::isfinite (m) && m >= 1e-24 ? (float) m : 0.0f;
}

} // namespace

void ProcessorMeters::meterInput (const juce::AudioBuffer<float>& buffer, int mainChannels, bool rackBuild) noexcept
{
    const int n = buffer.getNumSamples();
    const int channels = std::min ({ mainChannels, buffer.getNumChannels(), 2 });
    // A cleared buffer cannot raise a peak, but the mean squares below still have to decay through
    // it.
    if (! buffer.hasBeenCleared())
        for (int c = 0; c < channels; ++c)
            raiseMax (inputPeak[(std::size_t) c], buffer.getMagnitude (c, 0, n));

    const double coefficient = meterCoefficient;
    if (mainChannels <= 0 || n <= 0 || coefficient <= 0.0)
        return;
    double sum = 0.0;
    for (int c = 0; c < channels; ++c)
    {
        const float* x = buffer.getReadPointer (c);
        double m = inputMeanSquare[(std::size_t) c].load (std::memory_order_relaxed);
        for (int i = 0; i < n; ++i)
        {
            const double square = (double) x[i] * x[i];
            m += coefficient * (square - m);
            sum += square;
        }
        inputMeanSquare[(std::size_t) c].store (storedMeanSquare (m), std::memory_order_relaxed);
        inputCount[(std::size_t) c].fetch_add ((std::uint64_t) n, std::memory_order_relaxed);
    }
    // This is the block's plain average, without smoothing: two channels at a constant 0.5 over 4
    // samples sum to 2.0, and 2.0 / (4 * 2) gives 0.25.
    if (rackBuild)
        inputBlockPower.store (std::isfinite (sum) ? sum / ((double) n * mainChannels) : 0.0, std::memory_order_relaxed);
}

void ProcessorMeters::meterOutput (const juce::AudioBuffer<float>& buffer, int mainChannels) noexcept
{
    const int n = buffer.getNumSamples();
    const int channels = std::min ({ mainChannels, buffer.getNumChannels(), 2 });
    for (int c = 0; c < channels; ++c)
        raiseMax (outputPeak[(std::size_t) c], buffer.getMagnitude (c, 0, n));

    const double coefficient = meterCoefficient;
    if (n <= 0 || coefficient <= 0.0)
        return;
    for (int c = 0; c < channels; ++c)
    {
        const float* x = buffer.getReadPointer (c);
        double m = outputMeanSquare[(std::size_t) c].load (std::memory_order_relaxed);
        for (int i = 0; i < n; ++i)
            m += coefficient * ((double) x[i] * x[i] - m);
        outputMeanSquare[(std::size_t) c].store (storedMeanSquare (m), std::memory_order_relaxed);
        outputCount[(std::size_t) c].fetch_add ((std::uint64_t) n, std::memory_order_relaxed);
    }
}

void ProcessorMeters::silence() noexcept
{
    // A negative value cannot be mistaken for the 0 that a silent block stores.
    inputBlockPower.store (-1.0, std::memory_order_relaxed);
    rackInputPeak.exchange (0.0f);
    rackOutputPeak.exchange (0.0f);
    for (int c = 0; c < 2; ++c)
    {
        inputPeak[(std::size_t) c].store (0.0f, std::memory_order_relaxed);
        outputPeak[(std::size_t) c].store (0.0f, std::memory_order_relaxed);
        inputMeanSquare[(std::size_t) c].store (0.0f, std::memory_order_relaxed);
        outputMeanSquare[(std::size_t) c].store (0.0f, std::memory_order_relaxed);
        inputCount[(std::size_t) c].store (0, std::memory_order_relaxed);
        outputCount[(std::size_t) c].store (0, std::memory_order_relaxed);
    }
}

void ProcessorMeters::reset() noexcept
{
    silence();
    sidechainPeak.store (0.0f, std::memory_order_relaxed);
}

} // namespace orvik
