#pragma once

#include <cmath>

// The one-pole filter of the time and pitch modules: a zero-delay-feedback
// (trapezoidal) low-pass whose high-pass is the input minus the low-pass.
// The delay network, the tape echo and the shimmer reverb all use this one
// law, with float coefficients and states.
namespace orvik
{

// G = t / (1 + t), t = tan (pi f / rate), for a cut-off held to 0.001 Hz
// from below (anything not above it, NaN included, so the coefficient
// stays finite) and to 0.49 x rate from above. Callers with a tighter
// bound clamp first. Computed in double precision, kept as float.
inline float onePoleCoefficient (double cutoffHz, double sampleRate) noexcept
{
    double f = cutoffHz >= 0.001 ? cutoffHz : 0.001;
    if (f > 0.49 * sampleRate)
        f = 0.49 * sampleRate;
    const double t = std::tan (M_PI * f / sampleRate);
    return (float) (t / (1.0 + t));
}

// One step of the low-pass on state s with coefficient g: v = (x - s) g,
// y = s + v, s = y + v. T is float or a vector of floats (one state per
// lane, one coefficient for all), so the lane form rounds each lane as the
// scalar form does.
template <typename T>
[[gnu::always_inline]] inline T onePoleLowPass (T x, T& s, float g) noexcept
{
    const T v = (x - s) * g;
    const T y = s + v;
    s = y + v;
    return y;
}

template <typename T>
[[gnu::always_inline]] inline T onePoleHighPass (T x, T& s, float g) noexcept
{
    return x - onePoleLowPass (x, s, g);
}

// A coefficient with its state, for the filters that run one signal.
struct OnePole
{
    float coefficient = 0.0f;
    float state = 0.0f;

    void setCutoff (double cutoffHz, double sampleRate) noexcept { coefficient = onePoleCoefficient (cutoffHz, sampleRate); }
    float lowPass (float x) noexcept { return onePoleLowPass (x, state, coefficient); }
    float highPass (float x) noexcept { return onePoleHighPass (x, state, coefficient); }
};

} // namespace orvik
