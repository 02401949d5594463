#include "Core/CVeskel/FilterSection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

namespace orvik::veskel
{

constinit thread_local bool analogOnlyDesign = false;

namespace
{

constexpr double pi = std::numbers::pi;
constexpr double infinity = std::numeric_limits<double>::infinity();

// The highest grid frequency: just below Nyquist, where a digital section's
// magnitude is pinned by its numerator alone.
constexpr double topOmega = 0.9995 * pi;

// Poles this close to the unit circle ring for too long to be of use.
constexpr double stabilityLimit = 0.9999999999999;

// |H|^2 of the s-domain section at f Hz with s normalised to fc: the
// digitisations sample the curve relative to the clamped frequency.
double powerAt (const FilterSection& s, double f, double fc) noexcept
{
    const double x = f / fc;
    const double x2 = x * x;
    const double nr = s.N0 - s.N2 * x2, ni = s.N1 * x;
    const double dr = s.D0 - s.D2 * x2, di = s.D1 * x;
    const double num = nr * nr + ni * ni;
    const double den = dr * dr + di * di;
    if (std::isinf (num) || std::isinf (den) || den == 0.0)
        return infinity;
    return num / den;
}

double clampedFrequency (const FilterSection& s, double fs) noexcept
{
    return std::min (s.f0, 0.49 * fs);
}

// The squared magnitude of a digital polynomial c0 + c1 z^-1 + c2 z^-2 is
// phi0 (c0 + c1 + c2)^2 + phi1 (c0 - c1 + c2)^2 + phi2 (-4 c0 c2), with
// phi0 = cos^2 (w/2), phi1 = sin^2 (w/2), phi2 = 4 phi0 phi1: linear in the
// three terms, which is what lets a magnitude be matched or fitted by
// linear algebra.
struct Phi
{
    double p0, p1, p2;
};

Phi phiAt (double omega) noexcept
{
    const double c = std::cos (0.5 * omega), s = std::sin (0.5 * omega);
    const double p0 = c * c, p1 = s * s;
    return { p0, p1, 4.0 * p0 * p1 };
}

struct Terms
{
    double t0, t1, t2;
};

Terms termsOf (double c0, double c1, double c2) noexcept
{
    const double plus = c0 + c1 + c2, minus = c0 - c1 + c2;
    return { plus * plus, minus * minus, -4.0 * c0 * c2 };
}

double powerOf (const Phi& phi, const Terms& t) noexcept
{
    return phi.p0 * t.t0 + phi.p1 * t.t1 + phi.p2 * t.t2;
}

// Back from the three terms to a polynomial with c0 > 0 and its zeros
// inside or on the unit circle.
struct Polynomial
{
    double c0, c1, c2;
};

Polynomial polynomialOf (double t0, double t1, double t2) noexcept
{
    const double r0 = std::sqrt (std::max (0.0, t0)), r1 = std::sqrt (std::max (0.0, t1));
    const double w = 0.5 * (r0 + r1);
    const double c0 = 0.5 * (w + std::sqrt (std::max (0.0, w * w + t2)));
    const double c1 = 0.5 * (r0 - r1);
    const double c2 = c0 <= 0.0 ? 0.0 : -t2 / (4.0 * c0);
    return { c0, c1, c2 };
}

bool stable (double a1, double a2) noexcept
{
    return std::isfinite (a1) && std::isfinite (a2) && std::fabs (a2) < stabilityLimit && std::fabs (a1) < 1.0 + a2;
}

// The analog poles mapped by z = exp (p wc), p in the section's normalised
// s. Complex pole angles are held below 0.95 pi, where a pole pair would
// fold over Nyquist.
bool matchedPoles (const FilterSection& s, double wc, double& a1, double& a2) noexcept
{
    const double disc = s.D1 * s.D1 - 4.0 * s.D2 * s.D0;
    if (disc < 0.0)
    {
        const double r = std::exp (-s.D1 / (2.0 * s.D2) * wc);
        const double theta = std::sqrt (-disc) / (2.0 * s.D2) * wc;
        a1 = -2.0 * r * std::cos (std::min (theta, 0.95 * pi));
        a2 = r * r;
    }
    else
    {
        const double root = std::sqrt (disc);
        const double p1 = (-s.D1 + root) / (2.0 * s.D2), p2 = (-s.D1 - root) / (2.0 * s.D2);
        a1 = -(std::exp (p1 * wc) + std::exp (p2 * wc));
        a2 = std::exp ((p1 + p2) * wc);
    }
    return stable (a1, a2);
}

void copyDigital (FilterSection& to, const FilterSection& from) noexcept
{
    to.b0 = from.b0;
    to.b1 = from.b1;
    to.b2 = from.b2;
    to.a1 = from.a1;
    to.a2 = from.a2;
}

// The fit's measure: the largest power ratio either way over the grid.
double fitError (const FilterSection& s, const Phi* phi, const double* target, int count) noexcept
{
    const auto num = termsOf (s.b0, s.b1, s.b2);
    const auto den = termsOf (1.0, s.a1, s.a2);
    double worst = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const double p = std::max (powerOf (phi[i], num), 1e-30) / std::max (powerOf (phi[i], den), 1e-300);
        const double t = std::max (target[i], 1e-30);
        worst = std::max (worst, std::max (t / p, p / t));
    }
    return worst;
}

double firstOrderDbError (const FilterSection& s, const double* omega, const double* target, int count) noexcept
{
    double worst = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const double p = digitalSectionPower (s, omega[i]);
        const double e = std::fabs (10.0 * std::log10 (std::max (p, 1e-30)) - 10.0 * std::log10 (std::max (target[i], 1e-30)));
        worst = std::max (worst, e);
    }
    return worst;
}

} // namespace

std::complex<double> analogSectionResponse (const FilterSection& s, double f) noexcept
{
    const double x = f / s.f0;
    const std::complex<double> num (s.N0 - s.N2 * x * x, s.N1 * x);
    const std::complex<double> den (s.D0 - s.D2 * x * x, s.D1 * x);
    return num / den;
}

double analogSectionPower (const FilterSection& s, double f) noexcept
{
    return powerAt (s, f, s.f0);
}

double digitalSectionPower (const FilterSection& s, double omega) noexcept
{
    const auto phi = phiAt (omega);
    const double den = powerOf (phi, termsOf (1.0, s.a1, s.a2));
    return powerOf (phi, termsOf (s.b0, s.b1, s.b2)) / den;
}

void digitiseBilinear (FilterSection& s, double fs) noexcept
{
    if (analogOnlyDesign)
        return;

    // s = (1/c) (1 - z^-1) / (1 + z^-1) puts s = j exactly at fc.
    const double c = std::tan (pi * clampedFrequency (s, fs) / fs);
    const double c2 = c * c;
    if (s.N2 != 0.0 || s.D2 != 0.0)
    {
        const double den = s.D2 + s.D1 * c + s.D0 * c2;
        s.b0 = (s.N2 + s.N1 * c + s.N0 * c2) / den;
        s.b1 = 2.0 * (s.N0 * c2 - s.N2) / den;
        s.b2 = (s.N2 - s.N1 * c + s.N0 * c2) / den;
        s.a1 = 2.0 * (s.D0 * c2 - s.D2) / den;
        s.a2 = (s.D2 - s.D1 * c + s.D0 * c2) / den;
    }
    else
    {
        const double den = s.D1 + s.D0 * c;
        s.b0 = (s.N1 + s.N0 * c) / den;
        s.b1 = (s.N0 * c - s.N1) / den;
        s.b2 = 0.0;
        s.a1 = (s.D0 * c - s.D1) / den;
        s.a2 = 0.0;
    }
}

void digitiseMatched (FilterSection& s, double fs) noexcept
{
    if (analogOnlyDesign)
        return;

    digitiseBilinear (s, fs);
    if (s.D2 <= 0.0)
        return;

    const double fc = clampedFrequency (s, fs);
    const double wc = 2.0 * pi * fc / fs;
    double a1 = 0.0, a2 = 0.0;
    if (! matchedPoles (s, wc, a1, a2))
        return;

    const auto den = termsOf (1.0, a1, a2);
    const double h0 = powerAt (s, 0.0, fc), h1 = powerAt (s, 0.5 * fs, fc);

    // A notch's zeros go exactly onto the unit circle, so its null stays
    // a true null; the gain is split between DC and Nyquist.
    if (s.N1 == 0.0 && s.N0 > 0.0 && s.N2 > 0.0)
    {
        const double wz = std::sqrt (s.N0 / s.N2) * wc;
        if (wz < 0.98 * pi)
        {
            const double cz = std::cos (wz);
            const double g0 = std::fabs (1.0 + a1 + a2) * std::sqrt (h0) / (2.0 - 2.0 * cz);
            const double g1 = std::fabs (1.0 - a1 + a2) * std::sqrt (h1) / (2.0 + 2.0 * cz);
            const double b0 = std::sqrt (g0 * g1);
            s.b0 = b0;
            s.b1 = -2.0 * cz * b0;
            s.b2 = b0;
            s.a1 = a1;
            s.a2 = a2;
            return;
        }
    }

    const double wm = std::min (wc, 0.9 * pi);
    const auto phi = phiAt (wm);
    const double hm = powerAt (s, wm * fs / (2.0 * pi), fc);
    const double t0 = den.t0 * h0;
    const double t1 = den.t1 * h1;
    const double t2 = (powerOf (phi, den) * hm - phi.p0 * t0 - phi.p1 * t1) / phi.p2;
    // Where no real numerator meets the three magnitudes (the poles leave
    // too little room at the section frequency), the nearest one has both
    // zeros on the unit circle: a null the analog curve does not have. That
    // is a result the method cannot produce, so the bilinear one stays.
    const double reach = 0.5 * (std::sqrt (std::max (0.0, t0)) + std::sqrt (std::max (0.0, t1)));
    if (! (reach * reach + t2 >= 0.0))
        return;
    const auto b = polynomialOf (t0, t1, t2);
    if (! std::isfinite (b.c0) || ! std::isfinite (b.c1) || ! std::isfinite (b.c2))
        return;
    s.b0 = b.c0;
    s.b1 = b.c1;
    s.b2 = b.c2;
    s.a1 = a1;
    s.a2 = a2;
}

void digitiseMatchedFit (FilterSection& s, bool fast, double fs) noexcept
{
    if (analogOnlyDesign)
        return;

    digitiseBilinear (s, fs);
    const FilterSection bilinear = s;

    const double fc = clampedFrequency (s, fs);
    const double wc = 2.0 * pi * fc / fs;

    // A section whose corners lie far below Nyquist and whose curve is
    // already flat there is digitised exactly enough by the bilinear map.
    if (fast && s.D2 > 0.0 && s.N2 > 0.0 && fs / 24.0 > std::sqrt (std::max (s.N0 / s.N2, s.D0 / s.D2)) * fc)
    {
        const double h = powerAt (s, 0.5 * fs, fc);
        if (std::fabs (s.D2 * s.D2 * h / (s.N2 * s.N2) - 1.0) < 0.005)
            return;
    }

    // 10 Hz to Nyquist on a logarithmic grid, the section frequency (which
    // the fit weighs a million times more), and the corners of the poles
    // and zeros, where a bell's shape is decided.
    double omega[maxFitPoints];
    Phi phi[maxFitPoints];
    double target[maxFitPoints];

    const int gridPoints = fast ? 24 : 40;
    const double w10 = 2.0 * pi * 10.0 / fs;
    const double rho = std::pow (0.5 * fs / 10.0, 1.0 / (gridPoints - 1));
    for (int i = 0; i < gridPoints; ++i)
        omega[i] = std::min (w10 * std::pow (rho, (double) i), topOmega);
    const int sectionPoint = gridPoints;
    int count = gridPoints;
    omega[count++] = wc;

    const auto addInside = [&] (double w) {
        if (w > w10 && w < topOmega)
            omega[count++] = w;
    };
    if (s.D0 > 0.0 && s.D2 > 0.0)
    {
        const double wp = std::sqrt (s.D0 / s.D2) * wc;
        const double eighthOctave = std::exp2 (0.125);
        addInside (wp / eighthOctave);
        addInside (wp);
        addInside (wp * eighthOctave);
    }
    if (s.N0 > 0.0 && s.N2 > 0.0)
        addInside (std::sqrt (s.N0 / s.N2) * wc);

    for (int i = 0; i < count; ++i)
    {
        phi[i] = phiAt (omega[i]);
        target[i] = powerAt (s, omega[i] * fs / (2.0 * pi), fc);
    }

    if (s.D2 <= 0.0)
        return;
    double a1 = 0.0, a2 = 0.0;
    if (! matchedPoles (s, wc, a1, a2))
        return;

    const int iterations = fast ? 2 : 3;
    FilterSection candidate = s;
    FilterSection best = s;
    double bestError = std::numeric_limits<double>::infinity();
    for (int iteration = 0; iteration < iterations; ++iteration)
    {
        const double A0 = (1.0 + a1 + a2) * (1.0 + a1 + a2);
        const double A1 = (1.0 - a1 + a2) * (1.0 - a1 + a2);
        const double fourA2 = 4.0 * a2;

        // Each point asks phi . B - T (phi . A) = 0 for the numerator terms
        // B and the free denominator terms A1, A2 (A0 held), weighed by
        // 1 / (P T) with P the current denominator power, so the residual
        // reads as a relative error; the section frequency counts 10^6
        // times in the squared sum.
        double rows[maxFitPoints][5];
        double rhs[maxFitPoints];
        for (int i = 0; i < count; ++i)
        {
            const double t = std::max (target[i], 1e-24);
            const double p = std::max (phi[i].p0 * A0 + phi[i].p1 * A1 - fourA2 * phi[i].p2, 1e-300);
            const double w = (i == sectionPoint ? 1e3 : 1.0) / (p * t);
            rows[i][0] = w * phi[i].p0;
            rows[i][1] = w * phi[i].p1;
            rows[i][2] = w * phi[i].p2;
            rows[i][3] = -w * t * phi[i].p1;
            rows[i][4] = -w * t * phi[i].p2;
            rhs[i] = w * t * phi[i].p0 * A0;
        }

        double x[5];
        if (! solveWeightedLeastSquares (rows, rhs, count, x) || x[3] < 0.0)
        {
            copyDigital (s, bilinear);
            return;
        }

        const auto b = polynomialOf (x[0], x[1], x[2]);
        const double rootA0 = std::sqrt (A0), rootA1 = std::sqrt (x[3]);
        const double v = 0.5 * (rootA0 + rootA1);
        const double alpha0 = 0.5 * (v + std::sqrt (std::max (0.0, v * v + x[4])));
        const double alpha1 = 0.5 * (rootA0 - rootA1);
        const double alpha2 = -x[4] / (4.0 * alpha0);
        if (! (alpha0 > 0.0) || ! std::isfinite (alpha0) || ! std::isfinite (alpha1) || ! std::isfinite (alpha2)
            || ! std::isfinite (b.c0) || ! std::isfinite (b.c1) || ! std::isfinite (b.c2))
        {
            copyDigital (s, bilinear);
            return;
        }

        candidate.b0 = b.c0 / alpha0;
        candidate.b1 = b.c1 / alpha0;
        candidate.b2 = b.c2 / alpha0;
        candidate.a1 = alpha1 / alpha0;
        candidate.a2 = alpha2 / alpha0;
        if (! stable (candidate.a1, candidate.a2))
        {
            copyDigital (s, bilinear);
            return;
        }
        a1 = candidate.a1;
        a2 = candidate.a2;

        // The iteration need not improve on itself: with poles close to
        // z = 1 the denominator's Nyquist term is barely determined and a
        // later pass can wander far from the curve. The best pass is the
        // fit's result.
        const double error = fitError (candidate, phi, target, count);
        if (error < bestError)
        {
            bestError = error;
            best = candidate;
        }
    }

    if (bestError < fitError (bilinear, phi, target, count))
        copyDigital (s, best);
    else
        copyDigital (s, bilinear);
}

void digitiseFirstOrderMatched (FilterSection& s, bool alwaysMatched, double fs) noexcept
{
    if (analogOnlyDesign)
        return;

    digitiseBilinear (s, fs);
    const FilterSection bilinear = s;

    const double fc = clampedFrequency (s, fs);
    const double wc = 2.0 * pi * fc / fs;
    const double p = std::exp (-wc * s.D0 / s.D1);
    const double m0 = (1.0 - p) * std::sqrt (powerAt (s, 0.0, fc));
    const double m1 = (1.0 + p) * std::sqrt (powerAt (s, 0.5 * fs, fc));
    if (! std::isfinite (m0) || ! std::isfinite (m1))
        return;

    FilterSection matched = s;
    matched.b0 = 0.5 * (m0 + m1);
    matched.b1 = 0.5 * (m0 - m1);
    matched.b2 = 0.0;
    matched.a1 = -p;
    matched.a2 = 0.0;

    if (! alwaysMatched)
    {
        // 10 Hz to Nyquist, 32 points.
        constexpr int points = 32;
        double omega[points], target[points];
        for (int v = 0; v < points; ++v)
        {
            omega[v] = std::min (pi * std::pow (20.0 / fs, 1.0 - v / 31.0), topOmega);
            target[v] = powerAt (s, omega[v] * fs / (2.0 * pi), fc);
        }
        if (! (firstOrderDbError (matched, omega, target, points) < firstOrderDbError (bilinear, omega, target, points)))
            return;
    }
    copyDigital (s, matched);
}

bool solveWeightedLeastSquares (double (&a)[maxFitPoints][5], double (&y)[maxFitPoints], int rows,
                                double (&x)[5]) noexcept
{
    constexpr int n = 5;
    if (rows < n || rows > maxFitPoints)
        return false;

    // Columns to unit length first: the unknowns lie many decades apart (a
    // numerator term near DC against a denominator term of order 1).
    double scale[n];
    for (int c = 0; c < n; ++c)
    {
        double norm = 0.0;
        for (int r = 0; r < rows; ++r)
            norm += a[r][c] * a[r][c];
        if (! (norm > 0.0) || ! std::isfinite (norm))
            return false;
        scale[c] = 1.0 / std::sqrt (norm);
        for (int r = 0; r < rows; ++r)
            a[r][c] *= scale[c];
    }

    // Householder reflections: the columns of a section with poles near
    // z = 1 are nearly parallel, and forming the normal equations would
    // square that; the reflections keep the conditioning of the rows.
    for (int k = 0; k < n; ++k)
    {
        double norm = 0.0;
        for (int r = k; r < rows; ++r)
            norm += a[r][k] * a[r][k];
        norm = std::sqrt (norm);
        if (! (norm > 0.0) || ! std::isfinite (norm))
            return false;
        const double alpha = a[k][k] > 0.0 ? -norm : norm;
        const double vk = a[k][k] - alpha;
        // v = (vk, a[k+1][k], ...); v.v = 2 norm (norm - |a[k][k]|) + ...,
        // written as -2 alpha vk, which has no cancellation.
        const double vv = -2.0 * alpha * vk;
        if (! (vv > 0.0))
            return false;
        a[k][k] = vk;
        for (int c = k + 1; c < n; ++c)
        {
            double d = 0.0;
            for (int r = k; r < rows; ++r)
                d += a[r][k] * a[r][c];
            d *= 2.0 / vv;
            for (int r = k; r < rows; ++r)
                a[r][c] -= d * a[r][k];
        }
        double d = 0.0;
        for (int r = k; r < rows; ++r)
            d += a[r][k] * y[r];
        d *= 2.0 / vv;
        for (int r = k; r < rows; ++r)
            y[r] -= d * a[r][k];
        a[k][k] = alpha; // the diagonal of R
    }

    for (int r = n - 1; r >= 0; --r)
    {
        double sum = y[r];
        for (int c = r + 1; c < n; ++c)
            sum -= a[r][c] * x[c];
        x[r] = sum / a[r][r];
    }
    for (int c = 0; c < n; ++c)
    {
        x[c] *= scale[c];
        if (! std::isfinite (x[c]))
            return false;
    }
    return true;
}

} // namespace orvik::veskel
