#pragma once

#include <algorithm>
#include <cmath>

namespace orvik
{

// Pieces of the frame every core engine shares: what enters a kernel, how
// decibels become factors, and the ramps that smooth settings.

// Message side: what every core engine prepares for, 1 or 2 channels at a
// finite 44100..192000 Hz.
inline bool isSupportedConfiguration (int numChannels, double sampleRate) noexcept
{
    return numChannels >= 1 && numChannels <= 2 && std::isfinite (sampleRate) && sampleRate >= 44100.0
           && sampleRate <= 192000.0;
}

// Audio thread: a block an engine prepared for preparedChannels channels can
// process in place (0 samples included).
inline bool isProcessableBlock (float* const* channels, int numChannels, int preparedChannels, int numSamples) noexcept
{
    if (channels == nullptr || numSamples < 0 || numChannels != preparedChannels)
        return false;
    for (int ch = 0; ch < numChannels; ++ch)
        if (channels[ch] == nullptr)
            return false;
    return true;
}

// A settings field in range: finite and within [lo, hi] (NaN fails).
inline bool isFiniteWithin (float x, float lo, float hi) noexcept
{
    return std::isfinite (x) && x >= lo && x <= hi;
}

// Audio thread. Non-finite input becomes silence and anything else is held to
// +-64 (about +36 dBFS), so no kernel ever sees a value that could overflow
// its state.
inline float sanitiseInput (float x) noexcept
{
    if (! std::isfinite (x))
        return 0.0f;
    return std::clamp (x, -64.0f, 64.0f);
}

// ln(10) / 20: exp(dB x this) is 10^(dB / 20).
inline constexpr float decibelsToLogGain = 0.115129255f;
inline constexpr double decibelsToLogGainDouble = 0.11512925464970229;

inline float decibelsToGain (float dB) noexcept
{
    return std::exp (dB * decibelsToLogGain);
}

// A value that glides linearly to a new target over a fixed number of ticks
// and lands on it exactly. A ramp restarts only when its target changes, so
// re-sending the same settings never stretches a glide that is under way.
struct LinearRamp
{
    float current = 0.0f;
    float target = 0.0f;
    float step = 0.0f;
    int remaining = 0;
    int length = 1;

    // Message side: at least one tick, so a new target is always reached.
    void setLength (int ticks) noexcept { length = std::max (1, ticks); }

    // Settles at once on a value (preparation).
    void setValue (float value) noexcept
    {
        current = target = value;
        step = 0.0f;
        remaining = 0;
    }

    // Audio thread when processing.
    void rampTo (float newTarget) noexcept
    {
        if (newTarget == target)
            return;
        target = newTarget;
        step = (target - current) / (float) length;
        remaining = length;
    }

    void jump() noexcept { setValue (target); }

    // Audio thread: one tick, the value after it.
    float tick() noexcept
    {
        if (remaining > 0)
        {
            current += step;
            if (--remaining == 0)
                current = target;
        }
        return current;
    }
};

} // namespace orvik
