#pragma once

#include <algorithm>
#include <cmath>

#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik
{

// Pieces of the frame every core engine shares: what it prepares for, what
// enters a kernel, how decibels become factors, and how its ramps land. The
// ranges its settings are checked against come from engine/SettingsGate.h.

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

// Audio thread. Non-finite input becomes silence and anything else is held to
// +-64 (about +36 dBFS), so no kernel ever sees a value that could overflow
// its state.
inline float sanitiseInput (float x) noexcept
{
    if (! std::isfinite (x))
        return 0.0f;
    return std::clamp (x, -64.0f, 64.0f);
}

// Audio thread: sanitiseInput on numSamples samples, eight at a time where
// it can (all exponent bits set is infinite or NaN); the largest magnitude
// taken joins peak.
inline void sanitiseBlock (const float* x, float* out, int numSamples, float& peak) noexcept
{
    int n = 0;
    if (numSamples >= 8)
    {
        dsp::FloatOctet largest {};
        for (; n + 8 <= numSamples; n += 8)
        {
            dsp::FloatOctet v;
            __builtin_memcpy (&v, x + n, sizeof v);
            dsp::BitsOctet bits;
            __builtin_memcpy (&bits, &v, sizeof bits);
            const dsp::BitsOctet finite = (bits & 0x7f800000) != 0x7f800000;
            v = v < -64.0f ? dsp::FloatOctet {} - 64.0f : v;
            v = 64.0f < v ? dsp::FloatOctet {} + 64.0f : v;
            v = finite ? v : dsp::FloatOctet {};
            __builtin_memcpy (out + n, &v, sizeof v);
            __builtin_memcpy (&bits, &v, sizeof bits);
            bits &= 0x7fffffff;
            dsp::FloatOctet magnitude;
            __builtin_memcpy (&magnitude, &bits, sizeof magnitude);
            largest = largest < magnitude ? magnitude : largest;
        }
        for (int i = 0; i < 8; ++i)
            peak = std::max (peak, largest[i]);
    }
    for (; n < numSamples; ++n)
    {
        out[n] = sanitiseInput (x[n]);
        peak = std::max (peak, std::fabs (out[n]));
    }
}

// ln(10) / 20: exp(dB x this) is 10^(dB / 20).
inline constexpr float decibelsToLogGain = 0.115129255f;
inline constexpr double decibelsToLogGainDouble = 0.11512925464970229;

inline float decibelsToGain (float dB) noexcept
{
    return std::exp (dB * decibelsToLogGain);
}

// Lands a ramp on its target at once, keeping its length (settings applied
// immediately).
inline void jumpToTarget (LinearRamp& ramp) noexcept
{
    ramp.reset (ramp.length, ramp.target);
}

// The external key of a keyed engine as its kernel reads it: per key channel
// the samples of one host period, two of them while the engine runs at twice
// the rate (through the key's own up step), read in the order the kernel runs.
struct KeyFrame
{
    float samples[2][2] {}; // [key channel][sample of the period]
    int index = 0;

    // Audio thread: host sample i of the key enters, through the key's up
    // step while the path runs at twice the rate. A single key channel
    // stands for both.
    void load (TwiceRatePath& path, const float* const* keys, int numKeys, int i) noexcept
    {
        const float k0 = sanitiseInput (keys[0][i]);
        const float k1 = numKeys >= 2 ? sanitiseInput (keys[1][i]) : k0;
        if (path.isOversampled())
        {
            const auto [branch0, centre0] = path.keyUp.upStep (0, k0);
            const auto [branch1, centre1] = path.keyUp.upStep (1, k1);
            samples[0][0] = branch0;
            samples[0][1] = centre0;
            samples[1][0] = branch1;
            samples[1][1] = centre1;
        }
        else
        {
            samples[0][0] = k0;
            samples[1][0] = k1;
        }
        index = 0;
    }

    // Audio thread: the current sample of a key channel.
    float operator[] (int channel) const noexcept { return samples[channel][index]; }

    // Audio thread: on to the period's second sample at twice the rate.
    void advance (const TwiceRatePath& path) noexcept
    {
        if (path.isOversampled())
            index ^= 1;
    }

    void clear() noexcept { *this = {}; }
};

} // namespace orvik
