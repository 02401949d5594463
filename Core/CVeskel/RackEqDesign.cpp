/*
 * Turns one band's shape, gain, Q and frequency into filter sections and appends them to a
 * BandDesign. The band function picks the formula, the plain shelves and both tilts share one
 * shelf routine, and every section ends in add, which stores it and then digitises it.
 * Coefficients run in ascending powers of s, with s = j at the section's own frequency, so no
 * formula contains a frequency. The sections act in series, so their dB gains add up, which the
 * steep cuts and the tilts build on.
 */
#include "Core/CVeskel/RackEqDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvik::veskel
{
namespace
{

constexpr double pi = std::numbers::pi;

void set (FilterSection& s, double n0, double n1, double n2, double d0, double d1, double d2) noexcept
{
    s.N0 = n0;
    s.N1 = n1;
    s.N2 = n2;
    s.D0 = d0;
    s.D1 = d1;
    s.D2 = d2;
}

// Appends one section at f0 and digitises it; every Rack EQ section goes
// through the bilinear transform prewarped at its own frequency.
void add (BandDesign& design, double f0, double sampleRate, double n0, double n1, double n2, double d0, double d1,
          double d2) noexcept
{
    // A null section is skipped silently, so the design then holds fewer sections than the shape
    // asked for.
    if (auto* s = appendSection (design, f0))
    {
        set (*s, n0, n1, n2, d0, d1, d2);
        digitiseBilinear (*s, sampleRate);
    }
}

} // namespace

// The low shelf reaches a^2 at DC and 1 far above f0, the high shelf the reverse; at f0 both give
// a, half the dB gain.
void designRackEqShelf (BandDesign& design, bool high, double a, double qs, double f0, double sampleRate) noexcept
{
    const double rootA = std::sqrt (a);
    if (high)
        add (design, f0, sampleRate, 1.0, rootA / qs, a, 1.0, 1.0 / (qs * rootA), 1.0 / a);
    else
        add (design, f0, sampleRate, a * a, a * rootA / qs, a, 1.0, rootA / qs, a);
}

void designRackEqBand (BandDesign& design, const Band& band, double g, double fc, double sampleRate) noexcept
{
    const double a = std::pow (10.0, g / 40.0);
    const double q = band.q;

    switch (band.shape)
    {
        case bell:
            // At s = j only the middle terms remain, (a / q) / (1 / (a q)) = a^2, so 6 dB peaks at
            // 6 dB for any Q.
            add (design, fc, sampleRate, 1.0, a / q, 1.0, 1.0, 1.0 / (a * q), 1.0);
            break;
        case lowShelf:
        case highShelf:
        {
            // Below Q 0.3 the shelf would overshoot; above 2 it would ring.
            const double qs = q < 0.3 ? 0.21213203435596423 : std::min (q, 2.0) / std::numbers::sqrt2;
            designRackEqShelf (design, band.shape == highShelf, a, qs, fc, sampleRate);
            break;
        }
        case lowCut:
        case highCut:
        {
            const bool high = band.shape == highCut;
            // Order from 1 to 16 at 6 dB per octave each: a slope of 18 gives 3, one first-order
            // section plus one pair.
            const int n = (int) std::clamp (std::lround (band.slope / 6.0), 1L, 16L);
            if (n % 2 == 1)
            {
                if (high)
                    add (design, fc, sampleRate, 1.0, 0.0, 0.0, 1.0, 1.0, 0.0);
                else
                    add (design, fc, sampleRate, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0);
            }
            for (int j = 0; j < n / 2; ++j)
            {
                const int i = 2 * j + 1;
                // Butterworth damping of pair j: order 4 gives 0.765 and 1.848. Only the first,
                // least damped pair takes the band's Q; order 1 has no pair and ignores Q.
                double d1 = 2.0 * std::sin (i * pi / (2.0 * n));
                if (j == 0)
                    d1 /= q;
                if (high)
                    add (design, fc, sampleRate, 1.0, 0.0, 0.0, 1.0, d1, 1.0);
                else
                    add (design, fc, sampleRate, 0.0, 0.0, 1.0, 1.0, d1, 1.0);
            }
            break;
        }
        case notch:
            add (design, fc, sampleRate, 1.0, 0.0, 1.0, 1.0, 1.0 / q, 1.0);
            break;
        case bandPass:
        {
            const double u = 1.0 / (0.71 * q); // 0 dB peak
            add (design, fc, sampleRate, 0.0, u, 0.0, 1.0, u, 1.0);
            break;
        }
        // Lows move by -g and highs by +g; at fc the two half gains cancel to 0 dB.
        case tiltShelf:
            designRackEqShelf (design, false, std::pow (10.0, -g / 40.0), 1.0 / std::numbers::sqrt2, fc, sampleRate);
            designRackEqShelf (design, true, a, 1.0 / std::numbers::sqrt2, fc, sampleRate);
            break;
        case flatTilt:
        {
            // Two shelves 2.6 octaves apart (a factor of 6) stand in for the
            // flat tilt, at 0.84 of the gain.
            const double gt = 0.84 * g;
            const double root6 = std::sqrt (6.0);
            designRackEqShelf (design, false, std::pow (10.0, -gt / 40.0), 0.5, fc / root6, sampleRate);
            // The upper corner can pass half the rate even when fc does not, where the prewarping
            // breaks down; at 48 kHz the cap acts from about 9.6 kHz.
            designRackEqShelf (design, true, std::pow (10.0, gt / 40.0), 0.5, std::min (fc * root6, 0.49 * sampleRate),
                               sampleRate);
            break;
        }
        case allPass:
            // Numerator and denominator are conjugates on the frequency axis, so only the phase
            // changes.
            add (design, fc, sampleRate, 1.0, -1.0 / q, 1.0, 1.0, 1.0 / q, 1.0);
            break;
        default:
            break;
    }
}

} // namespace orvik::veskel
