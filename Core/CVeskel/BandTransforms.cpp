/*
 * Builds bells, notches and band passes by placing the roots of a low-pass prototype and mapping
 * them onto a band around fc. Each design routine fills a local RootSet and hands it to
 * appendBandTransform, where rootToQuadratics turns the roots into quadratic factors; these are
 * sorted, paired into sections, scaled through the first new section and digitised last.
 * Frequencies are relative to fc, so s = j is the band centre. Nothing here keeps state between
 * calls, and working storage is fixed-size locals.
 */
#include "Core/CVeskel/BandTransforms.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace orvik::veskel
{
namespace
{

constexpr double pi = std::numbers::pi;
constexpr double maxSectionQ = 28.284271247461902; // 20 sqrt 2

// The monic quadratic with r and its conjugate as roots: r = -0.5 + 0.5j gives c0 = 0.5, c1 = 1,
// c2 = 1.
Quadratic factorOf (std::complex<double> r) noexcept
{
    // The infinite c0 makes sortQuadratics put such a factor behind the finite ones.
    if (! std::isfinite (r.real()) || ! std::isfinite (r.imag()))
        return { std::numeric_limits<double>::infinity(), 0.0, 1.0 };
    return { std::norm (r), -2.0 * r.real(), 1.0 };
}

} // namespace

void RootSet::addZero (std::complex<double> z, bool isComplex) noexcept
{
    // A root past the sixteenth is dropped, as the arrays hold no more.
    if (zeroCount >= 16)
        return;
    zeros[(std::size_t) zeroCount] = z;
    zeroIsComplex[(std::size_t) zeroCount] = isComplex ? 1 : 0;
    ++zeroCount;
}

void RootSet::addPole (std::complex<double> p, bool isComplex) noexcept
{
    if (poleCount >= 16)
        return;
    poles[(std::size_t) poleCount] = p;
    poleIsComplex[(std::size_t) poleCount] = isComplex ? 1 : 0;
    ++poleCount;
}

int rootToQuadratics (bool isComplex, bool bandStop, Quadratic* out, double re, double im, double q) noexcept
{
    // With c0 = c2 = 1 the natural frequency stays at fc and the root sets the damping alone: re =
    // -1 and q = 0.5 give s^2 + 2s + 1 for a band pass.
    if (! isComplex)
    {
        // Q (s + 1/s) = p, or 1 / (Q (s + 1/s)) = p: s^2 - (p/Q) s + 1 = 0
        // or s^2 - s/(p Q) + 1 = 0.
        const double c1 = bandStop ? -1.0 / (re * q) : -re / q;
        out[0] = std::isfinite (c1) ? Quadratic { 1.0, c1, 1.0 } : Quadratic { std::numeric_limits<double>::infinity(), 0.0, 1.0 };
        return 1;
    }

    const std::complex<double> p (re, im);
    std::complex<double> r1, r2;
    if (bandStop)
    {
        // With u = 1 / (Q p) the substitution becomes s^2 - u s + 1 = 0.
        const auto u = 1.0 / (q * p);
        const auto w = std::sqrt (u * u - 4.0);
        r1 = 0.5 * (u + w);
        r2 = 0.5 * (u - w);
    }
    else
    {
        // Solves Q s^2 - p s + Q = 0. The product of the two roots is 1, so their magnitudes are
        // reciprocal: when one factor lies below fc, the other lies above it by the same ratio.
        const auto w = std::sqrt (p * p - 4.0 * q * q);
        r1 = (p + w) / (2.0 * q);
        r2 = (p - w) / (2.0 * q);
    }
    // The conjugate prototype root would give the conjugates of r1 and r2, so each of the two gets
    // a factor of its own.
    out[0] = factorOf (r1);
    out[1] = factorOf (r2);
    return 2;
}

void sortQuadratics (Quadratic* first, Quadratic* last) noexcept
{
    // Insertion sort: at most 16 factors, in place, no allocation.
    for (auto* i = first + 1; i < last; ++i)
    {
        const auto key = *i;
        auto* j = i;
        while (j > first && (key.c0 < (j - 1)->c0 || (key.c0 == (j - 1)->c0 && key.c1 < (j - 1)->c1)))
        {
            *j = *(j - 1);
            --j;
        }
        *j = key;
    }
}

void appendBandTransform (BandDesign& design, const RootSet& roots, bool bandStop, bool fast, double q, double gain,
                          double fc, double sampleRate) noexcept
{
    // A complex root gives two factors, so a list stops once it holds 15.
    Quadratic zeros[16], poles[16];
    int zeroCount = 0, poleCount = 0;
    for (int i = 0; i < roots.zeroCount && zeroCount < 15; ++i)
    {
        const auto z = roots.zeros[(std::size_t) i];
        zeroCount += rootToQuadratics (roots.zeroIsComplex[(std::size_t) i] != 0, bandStop, zeros + zeroCount, z.real(),
                                       z.imag(), q);
    }
    for (int i = 0; i < roots.poleCount && poleCount < 15; ++i)
    {
        const auto p = roots.poles[(std::size_t) i];
        poleCount += rootToQuadratics (roots.poleIsComplex[(std::size_t) i] != 0, bandStop, poles + poleCount, p.real(),
                                       p.imag(), q);
    }

    // The zeros at the band centre's images: s for a band pass (0 at DC and
    // at infinity), s^2 + 1 for a band stop (the exact null at fc).
    while (zeroCount < poleCount)
        zeros[zeroCount++] = bandStop ? Quadratic { 1.0, 0.0, 1.0 } : Quadratic { 0.0, 1.0, 0.0 };

    // Pair by natural frequency. A band stop keeps its zeros in prototype
    // order, so the finite-depth zeros come before the exact nulls.
    sortQuadratics (poles, poles + poleCount);
    if (! bandStop)
        sortQuadratics (zeros, zeros + zeroCount);

    // Sections already in the design stay outside the scaling and digitising below.
    const int first = design.count;
    for (int k = 0; k < poleCount; ++k)
    {
        auto* s = appendSection (design, fc);
        if (s == nullptr)
            break;
        s->N0 = zeros[k].c0;
        s->N1 = zeros[k].c1;
        s->N2 = zeros[k].c2;
        s->D0 = poles[k].c0;
        s->D1 = poles[k].c1;
        s->D2 = poles[k].c2;
    }

    std::complex<double> product (1.0, 0.0);
    // A band stop has its null at fc, so its level is taken at DC instead.
    const double reference = bandStop ? 0.0 : fc;
    for (int k = first; k < design.count; ++k)
        product *= analogSectionResponse (design.sections[(std::size_t) k], reference);
    const double m = std::abs (product);
    // A magnitude of 0 or NaN gives no usable scale, and the numerators then stay as they are.
    // Gains in a cascade multiply, so one section can carry the whole correction.
    if (m > 0.0 && design.count > first)
    {
        auto& s = design.sections[(std::size_t) first];
        const double scale = gain / m;
        s.N0 *= scale;
        s.N1 *= scale;
        s.N2 *= scale;
    }

    // Digitising waits until here so that it works from the scaled numerators.
    for (int k = first; k < design.count; ++k)
    {
        auto& s = design.sections[(std::size_t) k];
        if (bandStop)
            digitiseMatched (s, sampleRate);
        else
            digitiseMatchedFit (s, fast, sampleRate);
    }
}

void designBellOrder (BandDesign& design, int n, bool fast, double gainDb, double q, double fc,
                      double sampleRate) noexcept
{
    // A low shelf of gain G at s = 0 and 1 at infinity, its zeros r and its
    // poles 1/r on the Butterworth angles; the band-pass map puts s = 0 at
    // fc, so the bell's centre gain is G.
    const double g = std::pow (10.0, gainDb / 20.0);
    // With n zeros at radius r and n poles at 1/r, the gain at s = 0 is r^(2n), hence this root.
    // For n = 2 and 12 dB, g is 3.98 and r is 1.41. A negative gain gives r < 1, which swaps the
    // two radii and makes a cut the inverse of the boost.
    const double r = std::pow (g, 1.0 / (2.0 * n));

    RootSet roots;
    if (n % 2 == 1)
    {
        roots.addZero ({ -r, 0.0 }, false);
        roots.addPole ({ -1.0 / r, 0.0 }, false);
    }
    for (int i = 1; i <= n - 1; i += 2)
    {
        const double angle = i * pi / (2.0 * n);
        const std::complex<double> u (-std::sin (angle), std::cos (angle));
        roots.addZero (r * u, true);
        roots.addPole (u / r, true);
    }
    appendBandTransform (design, roots, false, fast, q, g, fc, sampleRate);
}

// Straight pieces through (0.25, 0.46), (0.5, 0.64), (0.75, 0.94) and (1, 1); start affects only
// the first. The value of c is not clamped here, so the caller keeps it within 0 to 1.
double zeroLaw (double c, double start) noexcept
{
    if (c <= 0.25)
        return start + (0.46 - start) * c / 0.25;
    if (c <= 0.5)
        return 0.46 + 0.18 * (c - 0.25) / 0.25;
    if (c <= 0.75)
        return 0.64 + 0.30 * (c - 0.5) / 0.25;
    return 0.94 + 0.06 * (c - 0.75) / 0.25;
}

void makeBandPrototype (RootSet& roots, double halfSlope, double zeroLawStart) noexcept
{
    roots = RootSet {};
    const double x = halfSlope / 6.0;
    // The 1e-9 keeps a whole order whole after rounding: x = 2.0000000001 still gives d = 2, not
    // 3.
    int d = (int) std::ceil (x - 1e-9);
    if (d <= 1)
    {
        roots.addPole ({ -1.0, 0.0 }, false);
        return;
    }

    d = std::min (d, 16);
    // The missing part of the last order: a half slope of 9 gives x = 1.5, d = 2, c = 0.5 and a
    // pole scale of 0.835. The clamp gives c = 0 when x exceeds the limit of 16.
    const double c = std::clamp (d - x, 0.0, 1.0);
    const double poleScale = 1.0 - 0.33 * c * std::sqrt (2.0 / d);
    const double g = zeroLaw (c, zeroLawStart);

    if (d % 2 == 1)
        roots.addPole ({ -1.0, 0.0 }, false);
    for (int i = 1; i <= d - 1; i += 2)
    {
        const double qi = std::min (maxSectionQ, poleScale / (2.0 * std::sin (i * pi / (2.0 * d))));
        // The discriminant of s^2 + s/qi + 1. Above qi = 0.5 the poles are a conjugate pair on the
        // unit circle; otherwise they are real with product 1, as for d = 2 and c = 0.9, where qi
        // is 0.497.
        const double t = 1.0 / (qi * qi) - 4.0;
        if (t < 0.0)
        {
            roots.addPole ({ -1.0 / (2.0 * qi), 0.5 * std::sqrt (-t) }, true);
        }
        else
        {
            roots.addPole ({ -1.0 / (2.0 * qi) + 0.5 * std::sqrt (t), 0.0 }, false);
            roots.addPole ({ -1.0 / (2.0 * qi) - 0.5 * std::sqrt (t), 0.0 }, false);
        }
    }
    // A value of 0 stands for a zero at infinity, which needs no root: appendBandTransform pads
    // the zero list.
    if (g > 0.0)
        roots.addZero ({ -1.0 / g, 0.0 }, false);
}

void designGentleBandPass (BandDesign& design, bool fast, double q, double c, double fc, double sampleRate) noexcept
{
    // Slopes below 6 dB/oct are designed as 6, because c stops at 0.5.
    c = std::clamp (c, 0.5, 1.0);
    const double k = (1.42 - 0.88 * (c - 0.5)) * std::pow (c, 0.55);
    // Each zero lies e times above its pole, while the poles are 3.16 times apart. At c = 1, e is
    // 3.16, so a zero nearly cancels the next pole; at c = 0.5, e is 1.78 and the zero falls
    // halfway to it on a log scale.
    const double e = std::pow (10.0, c / 2.0);

    // Half-decade steps over 3.5 decades: each pole-zero pair lifts the
    // prototype by e, so the skirts fall by about c x 6 dB/oct.
    RootSet roots;
    for (int i = 0; i < 8; ++i)
    {
        const double spread = std::pow (10.0, i / 2.0);
        roots.addPole ({ -k * spread, 0.0 }, false);
        roots.addZero ({ i == 0 ? -1.05 * e * k : -e * k * spread, 0.0 }, false);
    }
    appendBandTransform (design, roots, false, fast, q / std::numbers::sqrt2, 1.0, fc, sampleRate);
}

void designNotchOrBandPass (BandDesign& design, bool notchShape, double slope, double q, bool fast, double fc,
                            double sampleRate) noexcept
{
    if (! notchShape && slope < 12.0)
    {
        designGentleBandPass (design, fast, q, slope / 12.0, fc, sampleRate);
        return;
    }

    // A notch gentler than 12 dB/oct is held at 12, which gives h = 6 and a single prototype pole.
    const double h = std::max (12.0, slope) / 2.0;
    double start = 1.0 / 12.0;
    if (! notchShape)
    {
        // This must stay the same order formula as in makeBandPrototype, as the start value is
        // chosen per order. A slope of 24 gives h = 12, d = 2 and c = 0, so start itself is used
        // and the zero lies at -16.3.
        const int d = (int) std::ceil (h / 6.0 - 1e-9);
        start = d == 2 ? 0.06134969325153374 : (d == 3 ? 0.052083333333333336 : 0.0); // 1/16.3, 1/19.2
    }

    RootSet roots;
    makeBandPrototype (roots, h, start);
    // The map puts the prototype's unit frequency at two points fc/Q apart: q = 1.414 gives Q = 1
    // and the points 0.618 fc and 1.618 fc.
    appendBandTransform (design, roots, notchShape, fast, q / std::numbers::sqrt2, 1.0, fc, sampleRate);
}

} // namespace orvik::veskel
