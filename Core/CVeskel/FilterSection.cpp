#include "Core/CVeskel/FilterSection.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <pthread.h>
#include <cmath>
#include <limits>
#include <numbers>

#include "engine/dsp/Lanes.h"

namespace orvik::veskel
{

using dsp::DoublePair;
using dsp::maxPair;
using dsp::minPair;
using dsp::pairOf;

// A thread's switches. Only the owning thread touches a claimed slot's
// fields; other threads only read the owner word, and never find their own
// id in a slot they did not claim.
struct DesignThreadSlot
{
    std::atomic<std::uintptr_t> owner { 0 };
    int uses = 0;
    bool analogOnly = false;
    FitGridCache* grids = nullptr;
};

namespace
{

constexpr int designThreadSlots = 32;
constinit DesignThreadSlot designThreads[designThreadSlots];
constinit std::atomic<int> claimedDesignThreads { 0 };

std::uintptr_t currentThread() noexcept
{
    return (std::uintptr_t) pthread_self();
}

DesignThreadSlot* findDesignThread (std::uintptr_t id) noexcept
{
    if (claimedDesignThreads.load (std::memory_order_relaxed) == 0)
        return nullptr;
    for (auto& slot : designThreads)
        if (slot.owner.load (std::memory_order_relaxed) == id)
            return &slot;
    return nullptr;
}

DesignThreadSlot* claimDesignThread() noexcept
{
    const auto id = currentThread();
    if (auto* mine = findDesignThread (id))
    {
        ++mine->uses;
        return mine;
    }
    for (auto& slot : designThreads)
    {
        std::uintptr_t free = 0;
        if (slot.owner.compare_exchange_strong (free, id, std::memory_order_acquire, std::memory_order_relaxed))
        {
            claimedDesignThreads.fetch_add (1, std::memory_order_relaxed);
            slot.uses = 1;
            slot.analogOnly = false;
            slot.grids = nullptr;
            return &slot;
        }
    }
    return nullptr;
}

void releaseDesignThread (DesignThreadSlot* slot) noexcept
{
    if (slot == nullptr || --slot->uses > 0)
        return;
    slot->analogOnly = false;
    slot->grids = nullptr;
    claimedDesignThreads.fetch_sub (1, std::memory_order_relaxed);
    slot->owner.store (0, std::memory_order_release);
}

} // namespace

bool analogOnlyDesign() noexcept
{
    const auto* slot = findDesignThread (currentThread());
    return slot != nullptr && slot->analogOnly;
}

AnalogOnlyDesignScope::AnalogOnlyDesignScope() noexcept : slot (claimDesignThread())
{
    if (slot != nullptr)
    {
        previous = slot->analogOnly;
        slot->analogOnly = true;
    }
}

AnalogOnlyDesignScope::~AnalogOnlyDesignScope()
{
    if (slot != nullptr)
        slot->analogOnly = previous;
    releaseDesignThread (slot);
}

FitGridScope::FitGridScope (FitGridCache& cache) noexcept : slot (claimDesignThread())
{
    if (slot != nullptr)
    {
        previous = slot->grids;
        slot->grids = &cache;
    }
}

FitGridScope::~FitGridScope()
{
    if (slot != nullptr)
        slot->grids = previous;
    releaseDesignThread (slot);
}

void FitPoints::set (int i, double w) noexcept
{
    const double c = std::cos (0.5 * w), s = std::sin (0.5 * w);
    omega[i] = w;
    p0[i] = c * c;
    p1[i] = s * s;
    p2[i] = 4.0 * p0[i] * p1[i];
}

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

const FitGrid& fitGrid (double fs, bool fast, FitGrid& scratch) noexcept
{
    const auto* slot = findDesignThread (currentThread());
    auto* caches = slot != nullptr ? slot->grids : nullptr;
    auto& grid = caches != nullptr ? caches->grids[fast ? 1 : 0] : scratch;
    const int points = fast ? 24 : 40;
    if (grid.sampleRate != fs || grid.points != points)
    {
        const double w10 = 2.0 * pi * 10.0 / fs;
        const double rho = std::pow (0.5 * fs / 10.0, 1.0 / (points - 1));
        for (int i = 0; i < points; ++i)
            grid.grid.set (i, std::min (w10 * std::pow (rho, (double) i), topOmega));
        grid.points = points;
        grid.sampleRate = fs;
    }
    return grid;
}

DoublePair loadPair (const double* x) noexcept
{
    DoublePair v;
    __builtin_memcpy (&v, x, sizeof v);
    return v;
}

// The fit's measure: the largest power ratio either way over the grid,
// max (T/P, P/T), read as the larger of the largest P/T and the inverse of
// the smallest. Two points at a time; the padding slot repeats the last.
double fitError (const FilterSection& s, const FitPoints& pts) noexcept
{
    const auto num = termsOf (s.b0, s.b1, s.b2);
    const auto den = termsOf (1.0, s.a1, s.a2);
    DoublePair most = pairOf (0.0), least = pairOf (std::numeric_limits<double>::infinity());
    for (int i = 0; i < pts.count; i += 2)
    {
        const auto p0 = loadPair (pts.p0 + i), p1 = loadPair (pts.p1 + i), p2 = loadPair (pts.p2 + i);
        const auto n = maxPair (p0 * num.t0 + p1 * num.t1 + p2 * num.t2, pairOf (1e-30));
        const auto d = maxPair (p0 * den.t0 + p1 * den.t1 + p2 * den.t2, pairOf (1e-300));
        const auto t = maxPair (loadPair (pts.target + i), pairOf (1e-30));
        const auto r = n / (d * t);
        most = maxPair (most, r);
        least = minPair (least, r);
    }
    const double high = std::max (most[0], most[1]);
    const double low = std::min (least[0], least[1]);
    return std::max (high, 1.0 / low);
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
    if (analogOnlyDesign())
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
    if (analogOnlyDesign())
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
    if (analogOnlyDesign())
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

    // Only a true second-order denominator has poles to match.
    if (s.D2 <= 0.0)
        return;

    // 10 Hz to Nyquist on a logarithmic grid, the section frequency (which
    // the fit weighs a million times more), and the corners of the poles
    // and zeros, where a bell's shape is decided.
    FitGrid scratch;
    const auto& cached = fitGrid (fs, fast, scratch);
    FitPoints pts = cached.grid;
    const int gridPoints = cached.points;
    const double w10 = pts.omega[0];
    for (int i = 0; i < gridPoints; ++i)
        pts.weight[i] = 1.0;
    int count = gridPoints;
    pts.set (count, wc);
    pts.weight[count++] = 1e3; // squared in the sums: 10^6

    const auto addInside = [&] (double w) {
        if (w > w10 && w < topOmega)
        {
            pts.set (count, w);
            pts.weight[count++] = 1.0;
        }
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
        pts.target[i] = powerAt (s, pts.omega[i] * fs / (2.0 * pi), fc);
    pts.count = count;
    // An odd count pairs its last point with a copy that weighs nothing in
    // the sums and changes no largest or smallest ratio.
    if (count % 2 == 1)
    {
        pts.omega[count] = pts.omega[count - 1];
        pts.p0[count] = pts.p0[count - 1];
        pts.p1[count] = pts.p1[count - 1];
        pts.p2[count] = pts.p2[count - 1];
        pts.target[count] = pts.target[count - 1];
        pts.weight[count] = 0.0;
    }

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
        // reads as a relative error. The sums are formed in powers of
        // u = sin^2 (w/2) (phi0 = 1 - u, phi2 = 4u - 4u^2) rather than in
        // the phi terms: the same least-squares problem, but near DC phi1
        // and phi2 are almost parallel and their normal equations lose every
        // digit of a section whose poles sit close to z = 1, while 1, u, u^2
        // stay apart. Two points at a time, the fifteen sums of the
        // symmetric matrix and five of the right side in locals.
        DoublePair s00 {}, s01 {}, s02 {}, s03 {}, s04 {}, s11 {}, s12 {}, s13 {}, s14 {};
        DoublePair s22 {}, s23 {}, s24 {}, s33 {}, s34 {}, s44 {};
        DoublePair y0 {}, y1 {}, y2 {}, y3 {}, y4 {};
        for (int i = 0; i < count; i += 2)
        {
            const auto p0 = loadPair (pts.p0 + i), u = loadPair (pts.p1 + i), p2 = loadPair (pts.p2 + i);
            const auto t = maxPair (loadPair (pts.target + i), pairOf (1e-24));
            const auto p = maxPair (p0 * A0 + u * A1 - fourA2 * p2, pairOf (1e-300));
            const auto w = loadPair (pts.weight + i) / (p * t);
            const auto r0 = w, r1 = w * u, r2 = r1 * u, r3 = -t * r1, r4 = -t * r2;
            const auto y = w * t * A0;
            s00 += r0 * r0, s01 += r0 * r1, s02 += r0 * r2, s03 += r0 * r3, s04 += r0 * r4;
            s11 += r1 * r1, s12 += r1 * r2, s13 += r1 * r3, s14 += r1 * r4;
            s22 += r2 * r2, s23 += r2 * r3, s24 += r2 * r4;
            s33 += r3 * r3, s34 += r3 * r4, s44 += r4 * r4;
            y0 += r0 * y, y1 += r1 * y, y2 += r2 * y, y3 += r3 * y, y4 += r4 * y;
        }
        const auto sum = [] (DoublePair v) { return v[0] + v[1]; };
        double m[5][5] = { { sum (s00), sum (s01), sum (s02), sum (s03), sum (s04) },
                           { sum (s01), sum (s11), sum (s12), sum (s13), sum (s14) },
                           { sum (s02), sum (s12), sum (s22), sum (s23), sum (s24) },
                           { sum (s03), sum (s13), sum (s23), sum (s33), sum (s34) },
                           { sum (s04), sum (s14), sum (s24), sum (s34), sum (s44) } };
        double rhs[5] = { sum (y0), sum (y1), sum (y2), sum (y3), sum (y4) };

        // z: the numerator power n0 + n1 u + n2 u^2 and the denominator's
        // d1 u + d2 u^2 beside A0; back to the terms of phi.
        double z[5];
        if (! solveNormalEquations (m, rhs, z))
        {
            copyDigital (s, bilinear);
            return;
        }
        double x[5];
        x[0] = z[0];
        x[2] = -0.25 * z[2];
        x[1] = z[1] + z[0] + z[2];
        x[4] = -0.25 * z[4];
        x[3] = z[3] + A0 + z[4];
        if (x[3] < 0.0)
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
        const double error = fitError (candidate, pts);
        if (error < bestError)
        {
            bestError = error;
            best = candidate;
        }
    }

    if (bestError < fitError (bilinear, pts))
        copyDigital (s, best);
    else
        copyDigital (s, bilinear);
}

void digitiseFirstOrderMatched (FilterSection& s, bool alwaysMatched, double fs) noexcept
{
    if (analogOnlyDesign())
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

bool solveNormalEquations (double (&a)[5][5], double (&b)[5], double (&x)[5]) noexcept
{
    constexpr int n = 5;

    // The unknowns lie many decades apart (the numerator's DC term of a
    // band pass against a denominator term of order 1): scaled to a unit
    // diagonal first, the elimination keeps the small ones. A normal
    // matrix with a diagonal entry that is not positive is singular.
    double scale[n];
    for (int i = 0; i < n; ++i)
    {
        if (! (a[i][i] > 0.0) || ! std::isfinite (a[i][i]))
            return false;
        scale[i] = 1.0 / std::sqrt (a[i][i]);
    }
    for (int row = 0; row < n; ++row)
    {
        for (int col = 0; col < n; ++col)
            a[row][col] *= scale[row] * scale[col];
        b[row] *= scale[row];
    }

    for (int col = 0; col < n; ++col)
    {
        int pivot = col;
        for (int row = col + 1; row < n; ++row)
            if (std::fabs (a[row][col]) > std::fabs (a[pivot][col]))
                pivot = row;
        if (a[pivot][col] == 0.0 || ! std::isfinite (a[pivot][col]))
            return false;
        if (pivot != col)
        {
            for (int k = 0; k < n; ++k)
                std::swap (a[col][k], a[pivot][k]);
            std::swap (b[col], b[pivot]);
        }
        for (int row = col + 1; row < n; ++row)
        {
            const double f = a[row][col] / a[col][col];
            for (int k = col; k < n; ++k)
                a[row][k] -= f * a[col][k];
            b[row] -= f * b[col];
        }
    }
    for (int row = n - 1; row >= 0; --row)
    {
        double sum = b[row];
        for (int k = row + 1; k < n; ++k)
            sum -= a[row][k] * x[k];
        x[row] = sum / a[row][row];
    }
    for (int i = 0; i < n; ++i)
    {
        x[i] *= scale[i];
        if (! std::isfinite (x[i]))
            return false;
    }
    return true;
}

} // namespace orvik::veskel
