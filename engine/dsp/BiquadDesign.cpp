#include "engine/dsp/BiquadDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvik
{

namespace
{

constexpr double pi = std::numbers::pi;

struct Coefficients
{
    double b0, b1, b2, a1, a2;
};

void applyCoefficients (RampedBiquad& out, const Coefficients& c, int rampSamples) noexcept
{
    if (rampSamples <= 0)
    {
        out.b0 = c.b0;
        out.b1 = c.b1;
        out.b2 = c.b2;
        out.a1 = c.a1;
        out.a2 = c.a2;
        out.db0 = out.db1 = out.db2 = out.da1 = out.da2 = 0.0;
        out.remaining = 0;
        return;
    }

    // The glide adds these increments rampSamples times; it lands on the new
    // design within rounding and is not snapped at the end.
    const double n = rampSamples;
    out.db0 = (c.b0 - out.b0) / n;
    out.db1 = (c.b1 - out.b1) / n;
    out.db2 = (c.b2 - out.b2) / n;
    out.da1 = (c.a1 - out.a1) / n;
    out.da2 = (c.a2 - out.a2) / n;
    out.remaining = rampSamples;
}

// |H(j f)|^2 of the analog section.
double analogPower (const AnalogSection& s, double f) noexcept
{
    const double f2 = f * f;
    const double numRe = s.num0 - s.num2 * f2;
    const double numIm = s.num1 * f;
    const double denRe = s.den0 - f2;
    const double denIm = s.den1 * f;
    return (numRe * numRe + numIm * numIm) / (denRe * denRe + denIm * denIm);
}

} // namespace

void designBilinearBiquad (RampedBiquad& out, const AnalogSection& section, int rampSamples, double sampleRate,
                           double prewarpHz) noexcept
{
    double f = prewarpHz > 0.0 ? prewarpHz : std::sqrt (section.den0);
    if (f < 1.0)
        f = 1.0;
    else
        f = std::min (f, 0.45 * sampleRate);

    // s = K (1 - z^-1) / (1 + z^-1) sends j f exactly onto exp(j 2 pi f / fs).
    const double k = f / std::tan (pi * f / sampleRate);
    const double k2 = k * k;
    const double d = k2 + section.den1 * k + section.den0;

    const Coefficients c {
        (section.num2 * k2 + section.num1 * k + section.num0) / d,
        2.0 * (section.num0 - section.num2 * k2) / d,
        (section.num2 * k2 - section.num1 * k + section.num0) / d,
        2.0 * (section.den0 - k2) / d,
        (k2 - section.den1 * k + section.den0) / d,
    };
    applyCoefficients (out, c, rampSamples);
}

void designMatchedBiquad (RampedBiquad& out, const AnalogSection& section, int rampSamples, double sampleRate) noexcept
{
    const double t = 1.0 / sampleRate;

    // Poles: the analog ones mapped by z = exp(2 pi s T).
    double a1, a2;
    const double disc = section.den1 * section.den1 - 4.0 * section.den0;
    if (disc < 0.0)
    {
        const double r = std::exp (-pi * section.den1 * t);
        a1 = -2.0 * r * std::cos (pi * std::sqrt (-disc) * t);
        a2 = r * r;
    }
    else
    {
        const double p1 = (std::sqrt (disc) - section.den1) / 2.0;
        const double p2 = (-section.den1 - std::sqrt (disc)) / 2.0;
        a1 = -(std::exp (2.0 * pi * p1 * t) + std::exp (2.0 * pi * p2 * t));
        a2 = std::exp (2.0 * pi * (p1 + p2) * t);
    }

    double f0 = std::sqrt (section.den0);
    if (f0 < 10.0)
        f0 = 10.0;
    else
        f0 = std::min (f0, 0.4 * sampleRate);
    const double c = std::cos (2.0 * pi * f0 * t);
    const double nyquist = sampleRate / 2.0;

    // Squared magnitudes the numerator must give: the analog ones times the
    // squared magnitude of the digital denominator at the same point.
    const double n0 = analogPower (section, 0.0) * (1.0 + a1 + a2) * (1.0 + a1 + a2);
    const double nN = analogPower (section, nyquist) * (1.0 - a1 + a2) * (1.0 - a1 + a2);
    const double n1 = analogPower (section, f0)
                      * ((1.0 - a2) * (1.0 - a2) + a1 * a1 + 2.0 * a1 * (1.0 + a2) * c + 4.0 * a2 * c * c);

    // With u = b0 + b2, v = b1 and w = b0 - b2: n0 = (u + v)^2, nN = (u - v)^2
    // and the squared magnitude at f0 is w^2 (1 - c^2) + v^2 + 2 u v c + u^2 c^2.
    const double fSum = (n0 + nN) / 2.0;
    const double g = (n0 - nN) / 2.0;
    const double p = (std::sqrt (std::max (0.0, fSum * fSum - g * g)) + fSum) / 2.0;
    const double u = std::sqrt (std::max (0.0, p));
    const double b1 = std::max (0.0, p) > 0.0 ? g / (2.0 * u) : 0.0;
    const double q = std::sqrt (std::max (0.0, p - (c * g + fSum - n1) / (1.0 - c * c)));

    applyCoefficients (out, { (u + q) / 2.0, b1, (u - q) / 2.0, a1, a2 }, rampSamples);
}

} // namespace orvik
