#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Core/CVeskel/CutFilters.h"

using namespace orvik::veskel;

namespace
{

constexpr double fs = 48000.0;

Band cutBand (int shape, double slope, double q = 1.0, bool brickwall = false)
{
    Band b;
    b.active = true;
    b.shape = shape;
    b.slope = slope;
    b.q = q;
    b.brickwall = brickwall;
    return b;
}

BandDesign cut (int shape, double slope, double q = 1.0, bool brickwall = false, double fc = 1000.0)
{
    BandDesign d;
    designCutFilter (d, cutBand (shape, slope, q, brickwall), slope, fc, fs);
    return d;
}

double analogDb (const BandDesign& d, double f)
{
    return 20.0 * std::log10 (std::abs (analogDesignResponse (d, f)));
}

double digitalDb (const BandDesign& d, double f)
{
    return 20.0 * std::log10 (std::abs (digitalCascadeResponse (d, f, fs)));
}

TEST (CutFilters, SectionCountsFollowTheSlope)
{
    struct Case
    {
        double slope;
        int sections;
        bool firstOrderFirst;
    };
    // Order ceil (S/6): odd orders start with a first-order section.
    const Case cases[] = { { 6, 1, true },   { 9, 1, false },  { 12, 1, false }, { 15, 2, true },  { 18, 2, true },
                           { 24, 2, false }, { 30, 3, true },  { 45, 4, false }, { 48, 4, false }, { 51, 5, true },
                           { 90, 8, true },  { 93, 8, false }, { 96, 8, false } };
    for (const auto& c : cases)
        for (const int shape : { lowCut, highCut })
        {
            const auto d = cut (shape, c.slope);
            EXPECT_EQ (d.count, c.sections) << c.slope << " shape " << shape;
            EXPECT_EQ (d.sections[0].D2 == 0.0, c.firstOrderFirst) << c.slope;
            EXPECT_EQ (d.brickwall, 0);
        }
}

TEST (CutFilters, ClosedFormsAtTheirSlopes)
{
    // 6 dB/oct: plain first order.
    auto d = cut (highCut, 6.0);
    EXPECT_EQ (d.sections[0].N1, 0.0);
    d = cut (lowCut, 6.0);
    EXPECT_EQ (d.sections[0].N0, 0.0);
    EXPECT_EQ (d.sections[0].N1, 1.0);

    // 12 dB/oct, q 1: Butterworth with the extra zero 0.0887.
    d = cut (highCut, 12.0);
    ASSERT_EQ (d.count, 1);
    EXPECT_NEAR (d.sections[0].N1, 0.0887, 1e-12);
    EXPECT_NEAR (d.sections[0].D1, std::numbers::sqrt2, 1e-12);
    // 12 dB/oct above fc, 6 dB/oct beyond the zero: -38.8 dB at 11 fc.
    EXPECT_NEAR (analogDb (d, 11000.0), -38.8, 0.05);
    // Lower q lifts the zero, held at 1; a high q brings it down to 0.0354.
    EXPECT_NEAR (cut (highCut, 12.0, 0.05).sections[0].N1, 1.0, 1e-12);
    EXPECT_NEAR (cut (highCut, 12.0, 10.0).sections[0].N1, 0.0354, 1e-12);

    // 18 dB/oct: a first-order step levelling off at 1/12 (-21.6 dB), then
    // a plain section of Q = q.
    d = cut (highCut, 18.0, 1.7);
    ASSERT_EQ (d.count, 2);
    EXPECT_NEAR (d.sections[0].N1, 1.0 / 12.0, 1e-12);
    EXPECT_NEAR (20.0 * std::log10 (d.sections[0].N1), -21.6, 0.02);
    EXPECT_NEAR (1.0 / d.sections[1].D1, 1.7, 1e-12);
    EXPECT_EQ (d.sections[1].N1, 0.0);

    // 15 dB/oct: order 3, half a step missing: zero 0.64, Q lowered.
    d = cut (lowCut, 15.0);
    EXPECT_NEAR (d.sections[0].N0, 0.64, 1e-12);
    EXPECT_NEAR (1.0 / d.sections[1].D1, 1.0 - 0.165 * std::sqrt (2.0 / 3.0), 1e-12);

    // 96 dB/oct: eight sections, the first with the zero 1/12.
    d = cut (highCut, 96.0);
    EXPECT_NEAR (d.sections[0].N1, 1.0 / 12.0, 1e-12);
    for (int i = 1; i < 8; ++i)
        EXPECT_EQ (d.sections[(std::size_t) i].N1, 0.0);
}

// At whole multiples of 6 the cuts fall by their slope well past the
// corner, and the digital form follows the analog one.
TEST (CutFilters, SlopesAndDigitalForms)
{
    for (const double slope : { 24.0, 48.0, 96.0 })
    {
        SCOPED_TRACE (slope);
        const auto high = cut (highCut, slope, 1.0, false, 500.0);
        const auto low = cut (lowCut, slope, 1.0, false, 4000.0);
        // From one to two octaves past the corner: a Butterworth fall of
        // order S/6, less what the extra zero at 12 fc lifts that octave by
        // (about 0.34 dB).
        const double n = slope / 6.0;
        const double butterworth = 10.0 * std::log10 ((1.0 + std::pow (4.0, 2.0 * n)) / (1.0 + std::pow (2.0, 2.0 * n)));
        const double zero = 10.0 * std::log10 ((1.0 + 16.0 / 144.0) / (1.0 + 4.0 / 144.0));
        EXPECT_NEAR (analogDb (high, 1000.0) - analogDb (high, 2000.0), butterworth - zero, 1e-9);
        EXPECT_NEAR (analogDb (low, 2000.0) - analogDb (low, 1000.0), butterworth - zero, 1e-9);
        EXPECT_NEAR (analogDb (high, 500.0), -3.0, 0.1);
        EXPECT_NEAR (analogDb (low, 4000.0), -3.0, 0.1);
        for (const double f : { 100.0, 500.0, 2000.0, 4000.0, 8000.0, 16000.0 })
        {
            // Above -90 dB the sections agree with the curve to a measured
            // 0.028 dB (High Cut, matched closed form) and 0.071 dB (Low
            // Cut, fitted).
            if (analogDb (high, f) > -90.0)
            {
                EXPECT_NEAR (digitalDb (high, f), analogDb (high, f), 0.04) << f;
            }
            if (analogDb (low, f) > -90.0)
            {
                EXPECT_NEAR (digitalDb (low, f), analogDb (low, f), 0.08) << f;
            }
        }
    }
}

TEST (CutFilters, BrickwallMeetsItsSpecification)
{
    for (const int shape : { highCut, lowCut })
        for (const double slope : { 6.0, 48.0, 96.0 })
            for (const double q : { 0.2, 5.0 })
            {
                SCOPED_TRACE (::testing::Message() << "shape " << shape << " slope " << slope << " q " << q);
                const auto d = cut (shape, slope, q, true, 1000.0);
                ASSERT_EQ (d.count, 6);
                EXPECT_EQ (d.brickwall, 1);
                double passLow = 1e9, passHigh = -1e9, stop = -1e9;
                for (int i = -2000; i <= 2000; ++i)
                {
                    const double f = 1000.0 * std::exp2 (i / 400.0);
                    const double db = analogDb (d, f);
                    const bool pass = shape == highCut ? f <= 1000.0 : f >= 1000.0;
                    const bool stopBand = shape == highCut ? f >= 1136.8 : f <= 1000.0 / 1.1368;
                    if (pass)
                    {
                        passLow = std::min (passLow, db);
                        passHigh = std::max (passHigh, db);
                    }
                    if (stopBand)
                        stop = std::max (stop, db);
                }
                // 0 .. +0.025 dB in the pass band (rounding below 1e-9),
                // 0 dB at the edge, at least 89.97 dB down from 1.1368 fc.
                EXPECT_GT (passLow, -1e-9);
                EXPECT_LT (passHigh, 0.025 + 1e-9);
                EXPECT_GT (passHigh, 0.0249);
                EXPECT_NEAR (analogDb (d, 1000.0), 0.0, 1e-9);
                EXPECT_LT (stop, -89.97);
                EXPECT_LT (analogDb (d, shape == highCut ? 1140.0 : 1000.0 / 1.14), -89.9);
                // The bilinear sections meet the curve exactly at fc.
                EXPECT_NEAR (digitalDb (d, 1000.0), 0.0, 1e-9);
            }
}

// The stored Landen sequences are those of k and k1 themselves:
// k_(n+1) = (k_n / (1 + sqrt (1 - k_n^2)))^2.
TEST (CutFilters, LandenConstantsFollowFromTheModuli)
{
    const auto landen = [] (double k, double* out) {
        for (int i = 0; i < 7; ++i)
        {
            // 1 - sqrt (1 - k^2) without cancellation for small k.
            const double kp = std::sqrt ((1.0 - k) * (1.0 + k));
            k = (k / (1.0 + kp)) * (k / (1.0 + kp));
            out[i] = k;
        }
    };
    double seqK[7], seqK1[7];
    landen (elliptic::selectivity, seqK);
    landen (elliptic::discrimination, seqK1);
    for (int i = 0; i < 7; ++i)
    {
        EXPECT_NEAR (seqK[i], elliptic::landenK[i], 4e-16 * elliptic::landenK[i]) << i;
        EXPECT_NEAR (seqK1[i], elliptic::landenK1[i], 4e-16 * elliptic::landenK1[i]) << i;
    }
    // k1 = eps_p / eps_s for 0.025 dB and 90 dB.
    const double epsP = std::sqrt (std::pow (10.0, 0.0025) - 1.0), epsS = std::sqrt (std::pow (10.0, 9.0) - 1.0);
    EXPECT_NEAR (elliptic::discrimination, epsP / epsS, 1e-15 * epsP / epsS);
    // cd (0) = 1 and cd (K) = 0 for any modulus.
    EXPECT_NEAR (std::abs (landenCd ({ 0.0, 0.0 }) - 1.0), 0.0, 1e-15);
    EXPECT_NEAR (std::abs (landenCd ({ 1.0, 0.0 })), 0.0, 1e-15);
}

TEST (CutFilters, EllipticPrototypeRootsLieWhereTheyMust)
{
    std::complex<double> zeros[6], poles[6];
    makeEllipticPrototype (zeros, poles);
    for (int i = 0; i < 6; ++i)
    {
        EXPECT_NEAR (zeros[i].real(), 0.0, 1e-12) << i;
        EXPECT_GE (zeros[i].imag(), 1.0 / elliptic::selectivity - 1e-12) << "zeros in the stop band";
        EXPECT_LT (poles[i].real(), 0.0) << i;
        EXPECT_GT (poles[i].imag(), 0.0) << i;
    }
}

} // namespace
