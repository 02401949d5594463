#pragma once

#include "engine/dsp/RampedBiquad.h"

namespace orvik
{

// An analog second-order section
//     H(s) = (num2 s^2 + num1 s + num0) / (s^2 + den1 s + den0)
// with the frequency variable in hertz: the response at f Hz is H(j f), so
// sqrt(den0) is the natural frequency in hertz. den0 must be positive.
struct AnalogSection
{
    double num2 = 0.0, num1 = 0.0, num0 = 0.0;
    double den1 = 0.0, den0 = 0.0;
};

// Both designs write the new coefficients of `out` at once when rampSamples
// <= 0, else start a glide of rampSamples samples from wherever the
// coefficients are. They never touch the states. Closed form and
// allocation-free: safe on the audio thread when a setting moves between
// blocks.

// Bilinear transform prewarped at prewarpHz (at sqrt(den0) when prewarpHz
// <= 0), the prewarp frequency held to 1 Hz .. 0.45 x sampleRate: the digital
// response equals the analog one at 0 Hz and exactly at that frequency.
void designBilinearBiquad (RampedBiquad& out, const AnalogSection& section, int rampSamples, double sampleRate,
                           double prewarpHz) noexcept;

// Poles mapped by z = exp(2 pi s / sampleRate) (impulse invariance), the
// numerator chosen so that the squared magnitude equals the analog one at
// 0 Hz, at the Nyquist frequency and at the natural frequency (held to
// 10 Hz .. 0.4 x sampleRate).
void designMatchedBiquad (RampedBiquad& out, const AnalogSection& section, int rampSamples, double sampleRate) noexcept;

} // namespace orvik
