/*
 * Builds repeatable test signals from an explicit seed or from plain sine parameters. The noise
 * and the music-like signal draw from a small xorshift generator, so the same arguments replay the
 * same sequence of draws.
 */
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

namespace orvik::testing
{

// Small deterministic generator so signals are identical on every machine.
class Rng
{
public:
    // The + 1 keeps seed 0 away from state 0, which the shifts and xors below could never leave.
    explicit Rng (std::uint64_t seed) : state (seed * 0x9E3779B97F4A7C15ull + 1) {}

    std::uint64_t next() noexcept
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }

    // Uniform in [0, 1).
    double uniform() noexcept { return (double) (next() >> 11) * (1.0 / 9007199254740992.0); }
    double uniform (double lo, double hi) noexcept { return lo + (hi - lo) * uniform(); }
    // Needs hiInclusive >= lo: for 3 and 5 the span is 3, the remainder 0 to 2, the result 3 to 5.
    int integer (int lo, int hiInclusive) noexcept { return lo + (int) (next() % (std::uint64_t) (hiInclusive - lo + 1)); }

private:
    std::uint64_t state;
};

inline std::vector<float> sine (double frequency, double sampleRate, int numSamples, double amplitude = 1.0, double phase = 0.0)
{
    std::vector<float> out ((std::size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        out[(std::size_t) i] = (float) (amplitude * std::sin (2.0 * M_PI * frequency * i / sampleRate + phase));
    return out;
}

inline std::vector<float> whiteNoise (int numSamples, double amplitude, std::uint64_t seed)
{
    Rng rng (seed);
    std::vector<float> out ((std::size_t) numSamples);
    for (auto& x : out)
        x = (float) (amplitude * rng.uniform (-1.0, 1.0));
    return out;
}

// A music-like test signal: pink-ish noise, a few sustained partials and
// decaying transients every beat, peaking around -6 dBFS. Channel 1 is a
// decorrelated variant of channel 0.
inline std::vector<std::vector<float>> musicLike (double sampleRate, int numSamples, int numChannels, std::uint64_t seed = 1)
{
    std::vector<std::vector<float>> channels ((std::size_t) numChannels, std::vector<float> ((std::size_t) numSamples));
    for (int ch = 0; ch < numChannels; ++ch)
    {
        // The seed depends on the channel alone, so channel 0 is the same however many channels
        // are asked for.
        Rng rng (seed + (std::uint64_t) ch * 7919);
        double b0 = 0, b1 = 0, b2 = 0;
        // Half a second per beat, 24000 samples at 48 kHz; it is the divisor of the modulo below,
        // so it must not be 0.
        const int beat = (int) (sampleRate * 0.5);
        const double partials[] = { 110.0, 220.0 * (1.0 + 0.002 * ch), 330.0, 1250.0, 3100.0 };
        const double partialGains[] = { 0.12, 0.08, 0.05, 0.03, 0.015 };
        for (int i = 0; i < numSamples; ++i)
        {
            // Paul Kellet's economy pink filter.
            const double white = rng.uniform (-1.0, 1.0);
            b0 = 0.99765 * b0 + white * 0.0990460;
            b1 = 0.96300 * b1 + white * 0.2965164;
            b2 = 0.57000 * b2 + white * 1.0526913;
            double x = 0.05 * (b0 + b1 + b2 + white * 0.1848);

            const double t = i / sampleRate;
            for (int p = 0; p < 5; ++p)
                x += partialGains[p] * std::sin (2.0 * M_PI * partials[p] * t + p);

            const int sinceBeat = i % beat;
            // Falls to 1/e in 20 ms (960 samples at 48 kHz), so it is about e^-25 when the next
            // beat restarts it at 1.
            const double envelope = std::exp (-sinceBeat / (0.02 * sampleRate));
            // The 60 Hz phase counts from the beat, so each hit starts at zero; the click reuses
            // this sample's white draw.
            x += 0.25 * envelope * std::sin (2.0 * M_PI * 60.0 * sinceBeat / sampleRate) + 0.1 * envelope * white;

            channels[(std::size_t) ch][(std::size_t) i] = (float) x;
        }
    }
    return channels;
}

} // namespace orvik::testing
