#include "Core/CVeskel/BandDesign.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Core/CVeskel/BandTransforms.h"
#include "Core/CVeskel/CutFilters.h"
#include "Core/CVeskel/RackEqDesign.h"

namespace orvik::veskel
{
namespace
{

constexpr double pi = std::numbers::pi;

// Exponent of the blend weight w = frac^p between two neighbouring orders,
// by the lower order (1..4), chosen so that the blended slope grows evenly
// with the slope control; above order 4 it grows linearly.
constexpr double blendExponents[] = { 1.43, 1.25, 1.74, 1.94 };

double blendExponent (int order, int wholeOrders) noexcept
{
    return wholeOrders <= 4 ? blendExponents[order - 1] : 1.94 + 0.207 * (order - 4);
}

double dbToGain (double db) noexcept
{
    return std::pow (10.0, db / 20.0);
}

void multiplyNumerator (FilterSection& s, double factor, bool digitalToo) noexcept
{
    s.N0 *= factor;
    s.N1 *= factor;
    s.N2 *= factor;
    if (digitalToo)
    {
        s.b0 *= factor;
        s.b1 *= factor;
        s.b2 *= factor;
    }
}

} // namespace

void resetSectionCascade (BandDesign& design) noexcept
{
    for (auto& s : design.sections)
        s = FilterSection {};
    design.count = 0;
    design.gain = 1.0;
    design.brickwall = 0;
}

FilterSection* appendSection (BandDesign& design, double f0) noexcept
{
    if (design.count >= maxSections)
        return nullptr;
    auto& s = design.sections[(std::size_t) design.count++];
    s = FilterSection {};
    s.f0 = f0;
    return &s;
}

std::complex<double> analogDesignResponse (const BandDesign& design, double f) noexcept
{
    std::complex<double> h (design.gain, 0.0);
    for (int i = 0; i < design.count; ++i)
        h *= analogSectionResponse (design.sections[(std::size_t) i], f);
    return h;
}

std::complex<double> digitalCascadeResponse (const BandDesign& design, double f, double sampleRate) noexcept
{
    const double w = 2.0 * pi * f / sampleRate;
    const std::complex<double> z1 = std::polar (1.0, -w), z2 = std::polar (1.0, -2.0 * w);
    std::complex<double> h (1.0, 0.0);
    for (int i = 0; i < design.count; ++i)
    {
        const auto& s = design.sections[(std::size_t) i];
        h *= (s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2);
    }
    return h;
}

void designBell (BandDesign& design, double gainDb, double q, double slope, bool fast, double fc,
                 double sampleRate) noexcept
{
    // Up to 12 dB/oct every slope is the same first-order bell.
    const double d = std::max (1.0, slope / 12.0);
    const int whole = (int) std::floor (d + 1e-9);
    int order = std::clamp (whole, 1, 8);
    const double qb = q / std::numbers::sqrt2;

    double remaining = gainDb;
    if (whole < 8)
    {
        const double frac = std::clamp (d - order, 0.0, 1.0);
        if (frac >= 1e-6)
        {
            const double w = std::pow (frac, blendExponent (order, whole));
            designBellOrder (design, order, fast, (1.0 - w) * gainDb, qb, fc, sampleRate);
            ++order;
            remaining = w * gainDb;
        }
    }
    designBellOrder (design, order, fast, remaining, qb, fc, sampleRate);
}

void designShelf (BandDesign& design, bool high, double gainDb, double q, double order, double fc, double sampleRate,
                  double factor) noexcept
{
    const int whole = (int) std::floor (order + 1e-9);
    int k = std::clamp (whole, 1, 16);
    double g = gainDb;
    double c = factor;
    if (whole < 16)
    {
        const double frac = std::clamp (order - k, 0.0, 1.0);
        if (frac >= 1e-6)
        {
            const double w = std::pow (frac, blendExponent (k, whole));
            designShelfOrder (design, high, (1.0 - w) * g, q, k, fc, sampleRate, c);
            ++k;
            g = w * g;
            c = 1.0;
        }
    }
    designShelfOrder (design, high, g, q, k, fc, sampleRate, c);
}

void designShelfOrder (BandDesign& design, bool high, double gainDb, double q, int k, double fc, double sampleRate,
                       double factor) noexcept
{
    // Each first-order step carries g1^2 = G^(1/k), each second-order one
    // A^2 = G^(2/k): k steps in all reach G at one end and 1 at the other.
    const double g1 = std::pow (dbToGain (gainDb), 1.0 / (2.0 * k));
    const double a = g1 * g1;
    const double rootA = std::sqrt (a), a15 = a * rootA;
    const int first = design.count;

    if (k % 2 == 1)
        if (auto* s = appendSection (design, fc))
        {
            if (high)
            {
                s->N0 = g1;
                s->N1 = g1 * g1;
                s->D0 = g1;
                s->D1 = 1.0;
            }
            else
            {
                s->N0 = g1 * g1;
                s->N1 = g1;
                s->D0 = 1.0;
                s->D1 = g1;
            }
            digitiseFirstOrderMatched (*s, true, sampleRate);
        }

    for (int j = 0; j < k / 2; ++j)
    {
        auto* s = appendSection (design, fc);
        if (s == nullptr)
            break;
        const int i = 2 * j + 1;
        double qi = 1.0 / (2.0 * std::sin (i * pi / (2.0 * k)));
        if (j == 0)
            qi *= std::pow (q, 0.469); // the band's Q steers the sharpest pair only
        if (high)
        {
            s->N0 = a;
            s->N1 = a15 / qi;
            s->N2 = a * a;
            s->D0 = a;
            s->D1 = rootA / qi;
            s->D2 = 1.0;
        }
        else
        {
            s->N0 = a * a;
            s->N1 = a15 / qi;
            s->N2 = a;
            s->D0 = 1.0;
            s->D1 = rootA / qi;
            s->D2 = a;
        }
        digitiseMatched (*s, sampleRate);
    }

    if (factor != 1.0 && design.count > first)
        multiplyNumerator (design.sections[(std::size_t) first], factor, ! analogOnlyDesign());
}

void designAllPass (BandDesign& design, double slope, double q, double fc, double sampleRate) noexcept
{
    const long nearest = std::lround (slope / 6.0);
    const int n = (int) std::clamp (nearest, 1L, 16L);

    if (n % 2 == 1)
        if (auto* s = appendSection (design, fc))
        {
            // -1 at DC, +1 at high frequencies.
            s->N0 = -1.0;
            s->N1 = 1.0;
            s->D0 = 1.0;
            s->D1 = 1.0;
            digitiseBilinear (*s, sampleRate);
        }

    if (nearest >= 2)
        for (int j = 0; j < n / 2; ++j)
        {
            auto* s = appendSection (design, fc);
            if (s == nullptr)
                break;
            const int i = 2 * j + 1;
            double qi = 1.0 / (2.0 * std::sin (i * pi / (2.0 * n)));
            if (j == 0)
                qi *= q;
            s->N0 = 1.0;
            s->N1 = -1.0 / qi;
            s->N2 = 1.0;
            s->D0 = 1.0;
            s->D1 = 1.0 / qi;
            s->D2 = 1.0;
            digitiseBilinear (*s, sampleRate);
        }
}

void designFlatTilt (BandDesign& design, double gainDb, double pivotHz, double sampleRate) noexcept
{
    const double t = std::clamp (gainDb / 30.0, -1.0, 1.0);
    const double e = std::exp2 (0.75 * std::fabs (t));
    const double nyquist = 0.5 * sampleRate;

    // Steps of 0.75 octave, each a zero and a pole e apart, so that every
    // step adds 0.75 x 6.02 |t| dB; a falling tilt swaps them.
    struct FirstOrder
    {
        double zero, pole, b0, b1, a1;
    };
    FirstOrder steps[18];
    for (int k = 0; k < 18; ++k)
    {
        const double h = 5.0 * std::exp2 (0.75 * k);
        auto& st = steps[k];
        st.zero = t > 0.0 ? h : e * h;
        st.pole = t > 0.0 ? e * h : h;
        // Pole matched; magnitude exact at DC and at Nyquist.
        const double r = std::exp (-2.0 * pi * st.pole / sampleRate);
        const double nz = nyquist / st.zero, np = nyquist / st.pole;
        const double v = (1.0 + r) * std::sqrt ((1.0 + nz * nz) / (1.0 + np * np));
        st.b0 = 0.5 * (1.0 - r + v);
        st.b1 = 0.5 * (1.0 - r - v);
        st.a1 = -r;
    }

    const int first = design.count;
    for (int i = 0; i < 9; ++i)
    {
        auto* s = appendSection (design, 1.0); // s = j f with f in Hz
        if (s == nullptr)
            break;
        const auto& x = steps[2 * i];
        const auto& y = steps[2 * i + 1];
        s->N0 = 1.0;
        s->N1 = 1.0 / x.zero + 1.0 / y.zero;
        s->N2 = 1.0 / (x.zero * y.zero);
        s->D0 = 1.0;
        s->D1 = 1.0 / x.pole + 1.0 / y.pole;
        s->D2 = 1.0 / (x.pole * y.pole);
        s->b0 = x.b0 * y.b0;
        s->b1 = x.b0 * y.b1 + x.b1 * y.b0;
        s->b2 = x.b1 * y.b1;
        s->a1 = x.a1 + y.a1;
        s->a2 = x.a1 * y.a1;
    }

    // Through 0 dB at the pivot: the s-domain by the design's gain, the
    // digital cascade by its first section (evaluated no higher than
    // 0.49 fs).
    design.gain = 1.0;
    design.gain = 1.0 / std::abs (analogDesignResponse (design, pivotHz));
    if (design.count > first)
    {
        const double m = std::abs (digitalCascadeResponse (design, std::min (pivotHz, 0.49 * sampleRate), sampleRate));
        if (m > 0.0)
        {
            auto& s = design.sections[(std::size_t) first];
            s.b0 /= m;
            s.b1 /= m;
            s.b2 /= m;
        }
    }
}

void designBandFilter (BandDesign& design, const Band& band, bool dynamic, double sampleRate,
                       double gainOffsetDb) noexcept
{
    resetSectionCascade (design);
    if (! band.active)
        return;

    const double g = std::clamp (band.gain + gainOffsetDb, -30.0, 30.0);
    const auto shape = band.shape;
    if (shape < 0 || shape > flatTilt || (isGainShape (shape) && g == 0.0))
        return;

    const double fc = std::min (band.frequency, 0.49 * sampleRate);

    // The brickwall is a Studio design in either model. Only a cut band can
    // be one, so its switch left on under another shape does not take the
    // band out of the Rack EQ model.
    const bool brickwallCut = band.brickwall && (shape == lowCut || shape == highCut);
    if (band.rackCurve && ! brickwallCut)
    {
        designRackEqBand (design, band, g, fc, sampleRate);
        return;
    }

    const double slope = std::clamp (band.slope, 6.0, 96.0);
    switch (shape)
    {
        case bell:
            designBell (design, g, band.q, slope, dynamic, fc, sampleRate);
            break;
        case lowShelf:
            designShelf (design, false, g, band.q, slope / 6.0, fc, sampleRate, 1.0);
            break;
        case highShelf:
            designShelf (design, true, g, band.q, slope / 6.0, fc, sampleRate, 1.0);
            break;
        case tiltShelf:
            // A high shelf of twice the gain, lowered by the gain: -g dB low,
            // +g dB high, 0 dB near fc.
            designShelf (design, true, 2.0 * g, band.q, slope / 6.0, fc, sampleRate, dbToGain (-g));
            break;
        case lowCut:
        case highCut:
            designCutFilter (design, band, slope, fc, sampleRate);
            break;
        case notch:
        case bandPass:
            designNotchOrBandPass (design, shape == notch, slope, band.q, dynamic, fc, sampleRate);
            break;
        case allPass:
            designAllPass (design, slope, band.q, fc, sampleRate);
            break;
        case flatTilt:
            designFlatTilt (design, g, band.frequency, sampleRate);
            break;
        default:
            break;
    }
}

} // namespace orvik::veskel
