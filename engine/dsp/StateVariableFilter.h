#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvik
{

// A trapezoidal (zero-delay feedback) state-variable filter in single
// precision. Its two integrators keep their states as ic1 and ic2; the
// low-pass output is the second integrator's, and the high-pass output is
// what is left of the input after the damped band-pass and the low-pass have
// been taken out. Changing the coefficients between samples keeps the states
// meaningful, which is why modules sweep it freely.
struct StateVariableFilter
{
    float g = 0.0f; // prewarped integrator gain, tan(pi fc / fs)
    float k = 0.0f; // damping, 1 / Q
    float a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    float ic1 = 0.0f, ic2 = 0.0f;

    // Any thread, no allocation. The corner is held to [0.001 Hz, 0.49 of
    // the rate], where the tangent is positive and finite.
    void design (double cornerHz, double sampleRate, float damping) noexcept
    {
        const double fc = cornerHz < 0.001 ? 0.001 : std::min (0.49 * sampleRate, cornerHz);
        g = (float) std::tan (std::numbers::pi * fc / sampleRate);
        k = damping;
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }

    void clear() noexcept { ic1 = ic2 = 0.0f; }

    // Audio thread: one step of both integrators on a float, or on a vector
    // of filters side by side, one per lane, whose coefficients and states
    // the caller keeps in vectors of its own; band receives the band-pass
    // output, the low-pass output is returned.
    template <typename V>
    [[gnu::always_inline]] static V stepOf (V x, V& ic1, V& ic2, V a1, V a2, V a3, V& band) noexcept
    {
        const V d = x - ic2;
        band = a1 * ic1 + a2 * d;
        const V low = ic2 + a2 * ic1 + a3 * d;
        ic1 = 2.0f * band - ic1;
        ic2 = 2.0f * low - ic2;
        return low;
    }

    // The high-pass output of the same step.
    template <typename V>
    [[gnu::always_inline]] static V highPassOf (V x, V& ic1, V& ic2, V k, V a1, V a2, V a3) noexcept
    {
        V band;
        const V low = stepOf (x, ic1, ic2, a1, a2, a3, band);
        return x - k * band - low;
    }

    struct Outputs
    {
        float bandPass, lowPass;
    };

    // Audio thread: one sample through both integrators.
    [[gnu::always_inline]] Outputs tick (float x) noexcept
    {
        Outputs out;
        out.lowPass = stepOf (x, ic1, ic2, a1, a2, a3, out.bandPass);
        return out;
    }

    // Audio thread: one sample in, its low-passed value out.
    [[gnu::always_inline]] float lowPass (float x) noexcept { return tick (x).lowPass; }

    // Audio thread: one sample in, its high-passed value out.
    [[gnu::always_inline]] float highPass (float x) noexcept { return highPassOf (x, ic1, ic2, k, a1, a2, a3); }
};

} // namespace orvik
