#include "tools/twobus-designs/TwoBusDesign.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace orvik::tools::twobus
{
namespace
{

using Complex = std::complex<double>;

// ---------------------------------------------------------------------------
// Sections, digitised by the bilinear transform prewarped at their own
// frequency (the cookbook forms for the second-order ones).

Section normalised (double b0, double b1, double b2, double a0, double a1, double a2)
{
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0, false };
}

Section peak (double f, double q, double db, double fs)
{
    const double a = std::pow (10.0, db / 40.0), w = 2.0 * M_PI * f / fs, alpha = std::sin (w) / (2.0 * q);
    return normalised (1.0 + alpha * a, -2.0 * std::cos (w), 1.0 - alpha * a, 1.0 + alpha / a, -2.0 * std::cos (w),
                       1.0 - alpha / a);
}

Section lowShelf (double f, double db, double fs)
{
    const double a = std::pow (10.0, db / 40.0), w = 2.0 * M_PI * f / fs, cw = std::cos (w);
    const double beta = 2.0 * std::sqrt (a) * std::sin (w) / 2.0 * std::sqrt (2.0);
    return normalised (a * ((a + 1) - (a - 1) * cw + beta), 2 * a * ((a - 1) - (a + 1) * cw),
                       a * ((a + 1) - (a - 1) * cw - beta), (a + 1) + (a - 1) * cw + beta, -2 * ((a - 1) + (a + 1) * cw),
                       (a + 1) + (a - 1) * cw - beta);
}

Section lowPass (double f, double q, double fs)
{
    const double w = 2.0 * M_PI * f / fs, cw = std::cos (w), alpha = std::sin (w) / (2.0 * q);
    return normalised ((1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha);
}

// First order, T = tan (pi f / fs): shelves with gain g below (low) or above
// (high) f, and a high-pass.
Section firstOrder (double b0, double b1, double t)
{
    return { b0, b1, 0.0, (t - 1.0) / (1.0 + t), 0.0, true };
}

Section lowShelf1 (double f, double db, double fs)
{
    const double g = std::pow (10.0, db / 20.0), t = std::tan (M_PI * f / fs);
    return firstOrder ((1.0 + g * t) / (1.0 + t), (g * t - 1.0) / (1.0 + t), t);
}

Section highShelf1 (double f, double db, double fs)
{
    const double g = std::pow (10.0, db / 20.0), t = std::tan (M_PI * f / fs);
    return firstOrder ((g + t) / (1.0 + t), (t - g) / (1.0 + t), t);
}

Section highPass1 (double f, double fs)
{
    const double t = std::tan (M_PI * f / fs);
    return firstOrder (1.0 / (1.0 + t), -1.0 / (1.0 + t), t);
}

Complex sectionResponse (const Section& s, Complex w)
{
    return (s.b0 + s.b1 * w + s.b2 * w * w) / (1.0 + s.a1 * w + s.a2 * w * w);
}

// ---------------------------------------------------------------------------
// What each design sounds like. Design 0 is the tape, 1..11 the "B" family
// with texture 0..10, 12..22 the "A" family.

struct Character
{
    int family;
    int texture;
};

Character characterOf (int design)
{
    if (design == 0)
        return { 0, 0 };
    if (design <= 11)
        return { 1, design - 1 };
    return { 2, design - 12 };
}

// 10 to 24 modes, spread over the designs and banks.
int modeCount (int design, int bank)
{
    return 10 + (design * 5 + bank * 7 + 3) % 15;
}

// The row of small alternating peaks that gives a texture its grain:
// log-spaced between lo and hi, offset per design and bank so that no two
// banks share their frequencies.
void addRipples (std::vector<Section>& sections, int count, double lo, double hi, double amplitudeDb, int design, int bank,
                 double fs)
{
    const double offset = 0.25 + 0.5 * std::fmod (0.37 * design + 0.23 * bank, 1.0);
    for (int i = 0; i < count; ++i)
    {
        const double f = lo * std::pow (hi / lo, (i + offset) / count);
        const double db = amplitudeDb * (i % 2 == 0 ? 1.0 : -1.0) * (1.0 + 0.3 * std::sin (i + design));
        const double q = 1.0 + 0.25 * ((i + design) % 3);
        sections.push_back (peak (f, q, db, fs));
    }
}

// The level a bank is scaled to at 1 kHz.
double levelAt1k (int design, int bank)
{
    const auto [family, texture] = characterOf (design);
    const double t = texture;
    switch (bank)
    {
        case 0: return 1.0;
        case 1: return family == 0 ? 0.004 : family == 1 ? 0.003 + 0.0003 * t : 0.004 + 0.0002 * t;
        default: return family == 0 ? 0.0015 : family == 1 ? 0.001 + 0.0001 * t : 0.0008 + 0.00012 * t;
    }
}

std::vector<Section> shapeSections (int design, int bank, double fs)
{
    const auto [family, texture] = characterOf (design);
    const double t = texture;
    const auto capped = [fs] (double f, double fraction) { return std::min (f, fraction * fs); };
    std::vector<Section> s;
    double lo = 150.0, hi = 9000.0, ripple = 0.45;

    if (bank == 0)
    {
        // The linear response: a shelf of a few hertz (transformer), a
        // first-order top shelf, the family's low and mid shaping and a gentle
        // low-pass.
        lo = 180.0;
        hi = 11000.0;
        if (family == 0)
        {
            s.push_back (lowShelf1 (4.0, 0.25, fs));
            s.push_back (highShelf1 (capped (14000.0, 0.42), -1.0, fs));
            s.push_back (peak (55.0, 1.1, 0.9, fs)); // head bump
            s.push_back (peak (130.0, 1.3, -0.5, fs));
            s.push_back (lowPass (capped (18500.0, 0.42), 0.6, fs));
            ripple = 0.15;
        }
        else if (family == 1)
        {
            s.push_back (lowShelf1 (3.0, 0.4, fs));
            s.push_back (highShelf1 (capped (9000.0, 0.42), -(0.3 + 0.08 * t), fs));
            s.push_back (lowShelf (110.0, 0.35 + 0.07 * t, fs));
            s.push_back (peak (250.0, 0.9, 0.1 + 0.02 * t, fs));
            s.push_back (lowPass (capped (21000.0, 0.45), 0.6, fs));
            ripple = 0.12 + 0.02 * t;
        }
        else
        {
            s.push_back (lowShelf1 (5.0, 0.15, fs));
            s.push_back (highShelf1 (capped (11500.0, 0.42), 0.25 - 0.02 * t, fs));
            s.push_back (peak (70.0, 0.8, 0.3 + 0.05 * t, fs));
            s.push_back (peak (3200.0, 0.7, 0.25 + 0.06 * t, fs)); // presence
            s.push_back (lowPass (capped (21500.0, 0.45), 0.6, fs));
            ripple = 0.1 + 0.025 * t;
        }
    }
    else if (bank == 1)
    {
        // Even harmonics: no DC (the square of a signal carries one), rolled
        // off above a few kilohertz.
        const double corner = family == 0 ? 7000.0 : family == 1 ? 9000.0 - 200.0 * t : 11000.0 - 300.0 * t;
        s.push_back (highPass1 (12.0, fs));
        s.push_back (lowPass (capped (corner, 0.42), 0.7, fs));
        s.push_back (peak (1800.0, 0.8, 1.5, fs));
        ripple = 0.4;
    }
    else
    {
        // Odd harmonics, rolled off earlier.
        const double corner = family == 0 ? 6000.0 : family == 1 ? 7000.0 + 200.0 * t : 8000.0;
        s.push_back (lowShelf1 (6.0, 0.3, fs));
        s.push_back (highShelf1 (capped (10000.0, 0.42), -2.0, fs));
        s.push_back (lowPass (capped (corner, 0.42), 0.6, fs));
        ripple = 0.5;
    }
    addRipples (s, modeCount (design, bank) - (int) s.size(), lo, hi, ripple, design, bank, fs);
    return s;
}

// ---------------------------------------------------------------------------
// Partial fractions. With w = z^-1 the cascade is N(w) / prod (1 - p w) with
// deg N = deg D; each pole p with residue rho contributes rho / (1 - p w) =
// rho + rho p w / (1 - p w), which is the stage's mode form with weight
// rho p; the constant terms add up to the direct gain N(0) / D(0).

struct Pole
{
    Complex p;
    bool complexPair; // stands for itself and its conjugate
};

std::vector<Pole> polesOf (const std::vector<Section>& sections)
{
    std::vector<Pole> poles;
    for (const auto& s : sections)
    {
        if (s.firstOrder)
        {
            poles.push_back ({ Complex (-s.a1, 0.0), false });
            continue;
        }
        const double disc = s.a1 * s.a1 - 4.0 * s.a2;
        if (disc < 0.0)
            poles.push_back ({ Complex (-s.a1 / 2.0, std::sqrt (-disc) / 2.0), true });
        else
        {
            poles.push_back ({ Complex ((-s.a1 + std::sqrt (disc)) / 2.0, 0.0), false });
            poles.push_back ({ Complex ((-s.a1 - std::sqrt (disc)) / 2.0, 0.0), false });
        }
    }
    return poles;
}

Bank modalForm (const std::vector<Section>& sections, double scale)
{
    const auto poles = polesOf (sections);
    // Every pole, conjugates written out.
    std::vector<Complex> all;
    for (const auto& pole : poles)
    {
        if (! (std::abs (pole.p) < 1.0))
            throw std::runtime_error ("two-bus design: a pole on or outside the unit circle");
        // A pole at the origin has no mode (its term is a constant).
        if (! (std::abs (pole.p) > 1e-6))
            throw std::runtime_error ("two-bus design: a pole at the origin");
        all.push_back (pole.p);
        if (pole.complexPair)
            all.push_back (std::conj (pole.p));
    }
    for (std::size_t i = 0; i < all.size(); ++i)
        for (std::size_t j = i + 1; j < all.size(); ++j)
            if (std::abs (all[i] - all[j]) < 1e-7)
                throw std::runtime_error ("two-bus design: two poles coincide");

    Bank bank;
    bank.directGain = scale;
    for (const auto& s : sections)
        bank.directGain *= s.b0;

    for (const auto& pole : poles)
    {
        const Complex w = 1.0 / pole.p;
        Complex numerator = scale;
        for (const auto& s : sections)
            numerator *= s.b0 + s.b1 * w + s.b2 * w * w;
        Complex denominator = 1.0;
        bool skipped = false;
        for (const auto& q : all)
        {
            if (! skipped && q == pole.p)
            {
                skipped = true;
                continue;
            }
            denominator *= 1.0 - q * w;
        }
        const Complex weight = numerator / denominator * pole.p;
        if (pole.complexPair)
            bank.modes.push_back ({ pole.p.real(), pole.p.imag(), weight.real(), weight.imag() });
        else
            bank.modes.push_back ({ pole.p.real(), 0.0, weight.real(), 0.0 });
    }
    return bank;
}

// ---------------------------------------------------------------------------
// The memory, cross-term and envelope sets.

// K, D0..D5, R0..R5.
std::array<double, crossSize> crossRow (double k, double d, double r)
{
    std::array<double, crossSize> row {};
    row[0] = k;
    for (int i = 0; i < 6; ++i)
    {
        row[(std::size_t) (1 + i)] = d * std::pow (-0.7, i);
        row[(std::size_t) (7 + i)] = r * std::pow (0.6, i) * (i % 2 == 0 ? 1.0 : -0.5);
    }
    return row;
}

// An extended set: quadratic memory terms 0..3, the cross coefficients
// 6..18 (the row tuned up by a tenth for the memory section's rate), the
// cubic memory terms 19..22, 25..28 and 31..34, and the memory section's
// taps 37..42 (ring A) and 43..48 (ring B). The entries no stage reads stay 0.
std::array<double, setSize> extendedSet (double scale, const std::array<double, crossSize>& row, double phase)
{
    std::array<double, setSize> x {};
    for (int i = 0; i < 4; ++i)
    {
        x[(std::size_t) i] = 0.02 * scale * std::pow (0.5, i);
        x[(std::size_t) (19 + i)] = 0.015 * scale * std::pow (-0.6, i);
        x[(std::size_t) (25 + i)] = -0.01 * scale * std::pow (0.5, i);
        x[(std::size_t) (31 + i)] = 0.008 * scale * std::pow (-0.5, i);
    }
    for (int i = 0; i < crossSize; ++i)
        x[(std::size_t) (6 + i)] = 1.1 * row[(std::size_t) i];
    for (int j = 0; j < 6; ++j)
    {
        x[(std::size_t) (37 + j)] = 0.12 * scale * std::pow (0.8, j) * std::cos (1.1 * j + phase);
        x[(std::size_t) (43 + j)] = 0.08 * scale * std::pow (0.75, j) * std::sin (0.9 * (j + 1) + phase);
    }
    return x;
}

// Q0..Q9: the constant, l, W0..W5, m and t terms added once the envelope
// passes 1. The l, W and t terms are negative, so a hot stage gives up a
// little level; the m term adds a trace of even harmonics.
std::array<double, rowSize> envelopeRow (double scale, double tilt)
{
    return { 0.0,           -0.012 * scale, 0.002 * scale, -0.002 * scale, 0.003 * scale * tilt,
             -0.004 * scale, -0.006 * scale, 0.001 * scale, 0.004 * scale * tilt, -0.003 * scale };
}

// ---------------------------------------------------------------------------
// Soft clip: knots (position, value, slope), cubic Hermite between them.

struct Knot
{
    double s, y, m;
};

double hermite (const Knot& k0, const Knot& k1, double s, double& slope)
{
    const double h = k1.s - k0.s, u = (s - k0.s) / h, u2 = u * u, u3 = u2 * u;
    slope = (k0.y * (6 * u2 - 6 * u) + h * k0.m * (3 * u2 - 4 * u + 1) + k1.y * (-6 * u2 + 6 * u) + h * k1.m * (3 * u2 - 2 * u)) / h;
    return k0.y * (2 * u3 - 3 * u2 + 1) + h * k0.m * (u3 - 2 * u2 + u) + k1.y * (-2 * u3 + 3 * u2) + h * k1.m * (u3 - u2);
}

std::array<std::array<double, 2>, clipPoints> softClipTable (const std::vector<Knot>& knots)
{
    // Each piece is concave and monotone when its end slopes bracket its
    // secant as (m0 + 2 m1) / 3 <= secant <= (2 m0 + m1) / 3, with m1 >= 0.
    for (std::size_t i = 0; i + 1 < knots.size(); ++i)
    {
        const auto& a = knots[i];
        const auto& b = knots[i + 1];
        const double secant = (b.y - a.y) / (b.s - a.s);
        if (! (b.m >= 0.0 && (a.m + 2.0 * b.m) / 3.0 <= secant && secant <= (2.0 * a.m + b.m) / 3.0))
            throw std::runtime_error ("two-bus design: a soft-clip piece is not monotone and concave");
    }
    std::array<std::array<double, 2>, clipPoints> table {};
    for (int i = 0; i < clipPoints; ++i)
    {
        const double s = i * clipStep;
        double y = 0.0, slope = 0.0;
        if (s <= knots.front().s)
            y = s, slope = 1.0;
        else if (s >= knots.back().s)
            y = knots.back().y, slope = 0.0;
        else
            for (std::size_t k = 0; k + 1 < knots.size(); ++k)
                if (s <= knots[k + 1].s)
                {
                    y = hermite (knots[k], knots[k + 1], s, slope);
                    break;
                }
        table[(std::size_t) i] = { y, slope * clipStep };
    }
    return table;
}

} // namespace

std::vector<Section> bankSections (int design, int bank, double sampleRate, double& scale)
{
    auto sections = shapeSections (design, bank, sampleRate);
    scale = levelAt1k (design, bank) / std::abs (cascadeResponse (sections, 1.0, 1000.0, sampleRate));
    return sections;
}

std::complex<double> cascadeResponse (const std::vector<Section>& sections, double scale, double f, double sampleRate)
{
    const Complex w = std::polar (1.0, -2.0 * M_PI * f / sampleRate);
    Complex h = scale;
    for (const auto& s : sections)
        h *= sectionResponse (s, w);
    return h;
}

std::complex<double> modalResponse (const Bank& bank, double f, double sampleRate)
{
    const Complex w = std::polar (1.0, -2.0 * M_PI * f / sampleRate);
    Complex h = bank.directGain;
    for (const auto& m : bank.modes)
    {
        const Complex p (m.a, m.w), r (m.c, m.e);
        h += r * w / (1.0 - p * w);
        if (m.w != 0.0)
            h += std::conj (r) * w / (1.0 - std::conj (p) * w);
    }
    return h;
}

Tables designTables()
{
    Tables t;
    for (int r = 0; r < numDesignRates; ++r)
        for (int d = 0; d < numDesigns; ++d)
            for (int b = 0; b < numBanks; ++b)
            {
                const double fs = designRates[r];
                double scale = 1.0;
                const auto sections = bankSections (d, b, fs, scale);
                auto bank = modalForm (sections, scale);
                if ((int) bank.modes.size() > maxModes)
                    throw std::runtime_error ("two-bus design: too many modes");
                // The modes must be the cascade, to well within what a double
                // bank can resolve.
                for (int i = 0; i <= 400; ++i)
                {
                    const double f = 0.5 * fs * i / 400.0;
                    const auto reference = cascadeResponse (sections, scale, f, fs);
                    if (! (std::abs (modalResponse (bank, f, fs) - reference) <= 1e-9 * std::max (1e-3, std::abs (reference)) + 1e-13))
                        throw std::runtime_error ("two-bus design: the modes miss their cascade at design "
                                                  + std::to_string (d) + ", bank " + std::to_string (b));
                }
                t.banks[r][d][b] = std::move (bank);
            }

    t.crossRows = { crossRow (-0.05, 0.12, -0.06), crossRow (-0.08, 0.09, -0.04), crossRow (-0.03, 0.15, -0.08) };
    t.familySets = { extendedSet (1.0, t.crossRows[0], 0.0), extendedSet (0.8, t.crossRows[1], 0.4),
                     extendedSet (1.2, t.crossRows[2], 0.9) };
    t.ownSets = { extendedSet (0.9, t.crossRows[1], 0.2), extendedSet (1.3, t.crossRows[2], 1.3),
                  extendedSet (1.1, t.crossRows[2], 2.1) };
    // What a hot "B" stage at its memory-section rate moves towards.
    t.blendSet = extendedSet (0.5, crossRow (0.04, -0.05, 0.03), 0.7);
    for (int r = 0; r < 3; ++r)
        for (int b = 0; b < 3; ++b)
        {
            t.envelopeRows[(std::size_t) r][(std::size_t) b] = envelopeRow (1.0 + 0.1 * r + 0.15 * b, 1.0 - 0.2 * b);
            t.overRateRows[(std::size_t) r][(std::size_t) b] = envelopeRow (0.7 + 0.1 * r + 0.1 * b, 0.8);
        }
    for (int b = 0; b < 3; ++b)
        t.baseRate48Rows[(std::size_t) b] = envelopeRow (1.25 + 0.2 * b, 1.1);
    t.tape96Row = envelopeRow (0.9, 1.2);
    t.tape96Cross = crossRow (-0.045, 0.1, -0.05);

    // The knees sit on table points (39, just above the 0.45 below which the
    // stage passes sums unchanged, and 57), so every cell lies within one
    // piece and the table's own Hermite interpolation is the curve.
    // Table 0 (tape) reaches its ceiling at the end of the table, table 1
    // (models) at 1.3125 and stays there.
    t.softClip[0] = softClipTable ({ { 39 * clipStep, 39 * clipStep, 1.0 },
                                     { 0.75, 0.735230, 0.89 },
                                     { 1.03125, 0.916060, 0.50 },
                                     { 1.3125, 0.984004, 0.05 },
                                     { 1.5, 0.9885531663894652, 0.0 } });
    t.softClip[1] = softClipTable ({ { 57 * clipStep, 57 * clipStep, 1.0 },
                                     { 0.75, 0.749146, 0.975 },
                                     { 1.03125, 0.940148, 0.20 },
                                     { 1.3125, 0.9660509824752808, 0.0 } });
    return t;
}

} // namespace orvik::tools::twobus
