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

    // Any thread, no allocation. The corner is held below 0.49 of the rate,
    // where the tangent is still finite.
    void design (double cornerHz, double sampleRate, float damping) noexcept
    {
        const double fc = std::min (0.49 * sampleRate, cornerHz);
        g = (float) std::tan (std::numbers::pi * fc / sampleRate);
        k = damping;
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }

    void clear() noexcept { ic1 = ic2 = 0.0f; }

    struct Outputs
    {
        float bandPass, lowPass;
    };

    // Audio thread: one sample through both integrators.
    Outputs tick (float x) noexcept
    {
        const float d = x - ic2;
        const float bandPass = a1 * ic1 + a2 * d;
        const float lowPass = ic2 + a2 * ic1 + a3 * d;
        ic1 = 2.0f * bandPass - ic1;
        ic2 = 2.0f * lowPass - ic2;
        return { bandPass, lowPass };
    }

    // Audio thread: one sample in, its low-passed value out.
    float lowPass (float x) noexcept { return tick (x).lowPass; }

    // Audio thread: one sample in, its high-passed value out.
    float highPass (float x) noexcept
    {
        const auto out = tick (x);
        return x - k * out.bandPass - out.lowPass;
    }
};

} // namespace orvik
