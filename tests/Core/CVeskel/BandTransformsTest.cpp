#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/BandTransforms.h"

using namespace orvik::veskel;

namespace
{

constexpr double fs = 48000.0;

double analogDb (const BandDesign& d, double f)
{
    return 20.0 * std::log10 (std::abs (analogDesignResponse (d, f)));
}

double digitalDb (const BandDesign& d, double f)
{
    return 20.0 * std::log10 (std::abs (digitalCascadeResponse (d, f, fs)));
}

TEST (BandTransforms, RootsMapToTheirFactors)
{
    Quadratic out[2];
    // A real root -2 through s -> Q (s + 1/s), Q = 4: s^2 + 0.5 s + 1.
    ASSERT_EQ (rootToQuadratics (false, false, out, -2.0, 0.0, 4.0), 1);
    EXPECT_DOUBLE_EQ (out[0].c0, 1.0);
    EXPECT_DOUBLE_EQ (out[0].c1, 0.5);
    EXPECT_DOUBLE_EQ (out[0].c2, 1.0);
    // Band stop: s^2 + s / (2 x 4) + 1.
    ASSERT_EQ (rootToQuadratics (false, true, out, -2.0, 0.0, 4.0), 1);
    EXPECT_DOUBLE_EQ (out[0].c1, 0.125);

    // A complex pair becomes two factors whose roots, pushed back through
    // the substitution, land on the prototype root.
    const std::complex<double> p (-0.3, 0.9);
    const double q = 2.0;
    for (const bool stop : { false, true })
    {
        ASSERT_EQ (rootToQuadratics (true, stop, out, p.real(), p.imag(), q), 2);
        for (const auto& f : out)
        {
            const auto disc = std::sqrt (std::complex<double> (f.c1 * f.c1 - 4.0 * f.c0 * f.c2, 0.0));
            const auto r = (-f.c1 + disc) / (2.0 * f.c2);
            const auto back = stop ? 1.0 / (q * (r + 1.0 / r)) : q * (r + 1.0 / r);
            EXPECT_NEAR (std::abs (back - (back.imag() >= 0 ? p : std::conj (p))), 0.0, 1e-12) << stop;
            EXPECT_GT (f.c1, 0.0) << "left half plane";
        }
    }

    // A root at the origin has no band-stop image.
    ASSERT_EQ (rootToQuadratics (false, true, out, 0.0, 0.0, 1.0), 1);
    EXPECT_TRUE (std::isinf (out[0].c0));
}

TEST (BandTransforms, SortingOrdersByFrequencyThenDamping)
{
    Quadratic f[] = { { 2.0, 0.1, 1.0 }, { 1.0, 0.5, 1.0 }, { 1.0, 0.2, 1.0 }, { 0.5, 3.0, 1.0 }, { 2.0, 0.05, 1.0 } };
    sortQuadratics (std::begin (f), std::end (f));
    const double c0[] = { 0.5, 1.0, 1.0, 2.0, 2.0 };
    const double c1[] = { 3.0, 0.2, 0.5, 0.05, 0.1 };
    for (int i = 0; i < 5; ++i)
    {
        EXPECT_EQ (f[i].c0, c0[i]) << i;
        EXPECT_EQ (f[i].c1, c1[i]) << i;
    }
}

TEST (BandTransforms, FirstOrderBellHasItsClosedForm)
{
    const double g = 7.5, q = 1.3;
    BandDesign d;
    designBellOrder (d, 1, false, g, q, 2000.0, fs);
    ASSERT_EQ (d.count, 1);
    const double a = std::pow (10.0, g / 40.0);
    const auto& s = d.sections[0];
    EXPECT_NEAR (s.N0, 1.0, 1e-12);
    EXPECT_NEAR (s.N1, a / q, 1e-12);
    EXPECT_NEAR (s.N2, 1.0, 1e-12);
    EXPECT_NEAR (s.D1, 1.0 / (a * q), 1e-12);
    EXPECT_NEAR (std::abs (analogDesignResponse (d, 2000.0)), std::pow (10.0, g / 20.0), 1e-12);
    EXPECT_NEAR (analogDb (d, 5.0), 0.0, 0.01);
}

TEST (BandTransforms, BellOrdersHaveTheirExactCentreGain)
{
    for (int n = 1; n <= 8; ++n)
        for (const double g : { -30.0, -4.0, 12.0 })
            for (const double fc : { 80.0, 1000.0, 9000.0 })
            {
                SCOPED_TRACE (::testing::Message() << "order " << n << ", " << g << " dB at " << fc);
                BandDesign d;
                designBellOrder (d, n, false, g, 0.7, fc, fs);
                ASSERT_EQ (d.count, n);
                // Normalised at fc: exact up to rounding.
                EXPECT_NEAR (analogDb (d, fc), g, 1e-9);
                // Each section fitted with the centre weighed 10^6: measured
                // within 6e-6 dB of the centre for every order here.
                EXPECT_NEAR (digitalDb (d, fc), g, 1e-4);
                for (int i = 1; i < d.count; ++i)
                    EXPECT_LE (d.sections[(std::size_t) i - 1].D0, d.sections[(std::size_t) i].D0) << "sorted by natural frequency";
            }
}

TEST (BandTransforms, ThirdOrderBellPairsLowestPolesWithLowestZeros)
{
    BandDesign d;
    designBellOrder (d, 3, false, 9.0, 1.0, 1000.0, fs);
    ASSERT_EQ (d.count, 3);
    for (int i = 0; i < 2; ++i)
    {
        const auto& a = d.sections[(std::size_t) i];
        const auto& b = d.sections[(std::size_t) i + 1];
        EXPECT_LT (a.D0, b.D0);
        EXPECT_LT (a.N0 / a.N2, b.N0 / b.N2); // zero natural frequencies in the same order
    }
}

TEST (BandTransforms, NotchPrototypeOf24DbPerOctave)
{
    RootSet roots;
    makeBandPrototype (roots, 12.0, 1.0 / 12.0);
    ASSERT_EQ (roots.poleCount, 1);
    EXPECT_TRUE (roots.poleIsComplex[0]);
    EXPECT_NEAR (roots.poles[0].real(), -std::numbers::sqrt2 / 2, 1e-12);
    EXPECT_NEAR (roots.poles[0].imag(), std::numbers::sqrt2 / 2, 1e-12);
    ASSERT_EQ (roots.zeroCount, 1);
    EXPECT_NEAR (roots.zeros[0].real(), -12.0, 1e-12);

    BandDesign d;
    const double q = 2.0, qt = q / std::numbers::sqrt2;
    appendBandTransform (d, roots, true, false, qt, 1.0, 1000.0, fs);
    ASSERT_EQ (d.count, 2);
    // The finite-depth zero first, then the exact null, as built.
    EXPECT_NEAR (d.sections[0].N1 / d.sections[0].N0, 1.0 / (12.0 * qt), 1e-12);
    EXPECT_EQ (d.sections[1].N1, 0.0);
    EXPECT_EQ (d.sections[1].N0, d.sections[1].N2);
    EXPECT_LE (d.sections[0].D0, d.sections[1].D0);
    // 0 dB at DC, a null at fc in both forms.
    EXPECT_NEAR (analogDb (d, 0.0), 0.0, 1e-9);
    EXPECT_LT (std::abs (analogDesignResponse (d, 1000.0)), 1e-12);
    EXPECT_LT (std::abs (digitalCascadeResponse (d, 1000.0, fs)), 1e-10);
}

TEST (BandTransforms, TwelveDecibelNotchAndBandPassAreOneSection)
{
    const double q = 3.0, qt = q / std::numbers::sqrt2;
    BandDesign notchDesign, bandDesign;
    designNotchOrBandPass (notchDesign, true, 12.0, q, false, 500.0, fs);
    designNotchOrBandPass (bandDesign, false, 12.0, q, false, 500.0, fs);
    ASSERT_EQ (notchDesign.count, 1);
    ASSERT_EQ (bandDesign.count, 1);
    const auto& n = notchDesign.sections[0];
    EXPECT_NEAR (n.N0, 1.0, 1e-12);
    EXPECT_EQ (n.N1, 0.0);
    EXPECT_NEAR (n.N2, 1.0, 1e-12);
    EXPECT_NEAR (n.D1, 1.0 / qt, 1e-12);
    const auto& b = bandDesign.sections[0];
    EXPECT_EQ (b.N0, 0.0);
    EXPECT_NEAR (b.N1, 1.0 / qt, 1e-12);
    EXPECT_EQ (b.N2, 0.0);
    EXPECT_NEAR (analogDb (bandDesign, 500.0), 0.0, 1e-9);
}

TEST (BandTransforms, GentleBandPassHasEightSectionsAndItsSkirts)
{
    for (const double slope : { 6.0, 9.0, 11.9 })
    {
        SCOPED_TRACE (slope);
        BandDesign d;
        designNotchOrBandPass (d, false, slope, 1.0, false, 1000.0, fs);
        ASSERT_EQ (d.count, 8);
        EXPECT_NEAR (analogDb (d, 1000.0), 0.0, 1e-9);
        // Skirts of about S/2 dB/oct two to three octaves out: measured
        // 0.17 to 0.22 dB steeper.
        const double fall = analogDb (d, 4000.0) - analogDb (d, 8000.0);
        EXPECT_NEAR (fall, slope / 2.0, 0.3);
        // The fitted sections keep the centre (measured below 1e-5 dB).
        EXPECT_NEAR (digitalDb (d, 1000.0), 0.0, 1e-4);
    }
}

TEST (BandTransforms, BandPrototypesGrowWithTheSlope)
{
    struct Case
    {
        double halfSlope;
        int poles;  // stored roots
        int zeros;
    };
    const Case cases[] = {
        // At 45 the widest pair, its Q lowered below 1/2, splits into two
        // real poles.
        { 6.0, 1, 0 },  { 12.0, 1, 1 }, { 18.0, 2, 1 }, { 24.0, 2, 1 }, { 45.0, 5, 1 },
        { 48.0, 4, 0 }, // Band Pass at a whole order: zero law start 0, no zero
    };
    for (const auto& c : cases)
    {
        RootSet r;
        makeBandPrototype (r, c.halfSlope, c.halfSlope == 48.0 ? 0.0 : 1.0 / 12.0);
        EXPECT_EQ (r.poleCount, c.poles) << c.halfSlope;
        EXPECT_EQ (r.zeroCount, c.zeros) << c.halfSlope;
    }
}

// A steep band pass far below Nyquist has poles close to z = 1, where the
// fit's normal equations are most fragile: formed in the plain phi terms
// they lost every digit here and left the pass band 2.6 dB off.
TEST (BandTransforms, LowBandPassAtHighRatesFollowsItsCurve)
{
    Band b;
    b.active = true;
    b.shape = bandPass;
    b.frequency = 50.0;
    b.q = 1.0;
    b.slope = 90.0;
    for (const double rate : { 96000.0, 192000.0 })
    {
        BandDesign d;
        designBandFilter (d, b, false, rate, 0.0);
        double worst = 0.0;
        for (double f = 30.0; f <= 90.0; f *= 1.02)
        {
            const double a = 20.0 * std::log10 (std::abs (analogDesignResponse (d, f)));
            const double g = 20.0 * std::log10 (std::abs (digitalCascadeResponse (d, f, rate)));
            worst = std::max (worst, std::fabs (a - g));
        }
        // Measured 0.33 dB at 96 kHz.
        EXPECT_LT (worst, 0.4) << rate;
    }
}

} // namespace
