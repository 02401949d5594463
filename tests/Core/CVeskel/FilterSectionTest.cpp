#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "Core/CVeskel/FilterSection.h"

using namespace orvik::veskel;

namespace
{

constexpr double pi = std::numbers::pi;

FilterSection section (double n0, double n1, double n2, double d0, double d1, double d2, double f0)
{
    FilterSection s;
    s.N0 = n0;
    s.N1 = n1;
    s.N2 = n2;
    s.D0 = d0;
    s.D1 = d1;
    s.D2 = d2;
    s.f0 = f0;
    return s;
}

// A peaking section of gain g (amplitude A = 10^(g/40)) and Q.
FilterSection peak (double gainDb, double q, double f0)
{
    const double a = std::pow (10.0, gainDb / 40.0);
    return section (1.0, a / q, 1.0, 1.0, 1.0 / (a * q), 1.0, f0);
}

double digitalDb (const FilterSection& s, double f, double fs)
{
    return 10.0 * std::log10 (digitalSectionPower (s, 2.0 * pi * f / fs));
}

double analogDb (const FilterSection& s, double f)
{
    return 10.0 * std::log10 (analogSectionPower (s, f));
}

// The direct evaluation of the digital section, to hold the three-term
// power form to the definition.
double directPower (const FilterSection& s, double omega)
{
    const std::complex<double> z1 = std::polar (1.0, -omega), z2 = std::polar (1.0, -2.0 * omega);
    return std::norm ((s.b0 + s.b1 * z1 + s.b2 * z2) / (1.0 + s.a1 * z1 + s.a2 * z2));
}

TEST (FilterSection, ResponsesFollowTheirDefinitions)
{
    const auto s = peak (9.0, 2.0, 1000.0);
    // At the section frequency a peaking section gives A^2.
    EXPECT_NEAR (std::abs (analogSectionResponse (s, 1000.0)), std::pow (10.0, 9.0 / 20.0), 1e-12);
    EXPECT_NEAR (analogSectionPower (s, 1000.0), std::pow (10.0, 9.0 / 10.0), 1e-12);
    EXPECT_NEAR (std::abs (analogSectionResponse (s, 1.0)), 1.0, 1e-5);
    // A pole on the axis reads infinite.
    EXPECT_TRUE (std::isinf (analogSectionPower (section (1, 0, 0, 1, 0, 1, 100.0), 100.0)));

    FilterSection d;
    d.b0 = 0.3;
    d.b1 = -0.2;
    d.b2 = 0.1;
    d.a1 = -1.1;
    d.a2 = 0.4;
    for (const double w : { 0.0, 0.01, 0.7, 2.0, pi })
        EXPECT_NEAR (digitalSectionPower (d, w), directPower (d, w), 1e-12 * directPower (d, w)) << w;
}

TEST (FilterSection, BilinearIsExactAtDcAndAtTheSectionFrequency)
{
    const double fs = 48000.0;
    struct Case
    {
        FilterSection s;
        double fc; // where the prewarp lands
    };
    const Case cases[] = {
        { peak (12.0, 1.5, 3000.0), 3000.0 },
        { peak (-20.0, 0.4, 15000.0), 15000.0 },
        { section (1, 0, 0, 1, 1, 0, 500.0), 500.0 },          // first-order low pass
        { peak (6.0, 1.0, 30000.0), 0.49 * fs },               // held to 0.49 fs
    };
    for (const auto& c : cases)
    {
        auto s = c.s;
        digitiseBilinear (s, fs);
        auto at = s;
        at.f0 = c.fc; // the s-domain curve as the method samples it
        EXPECT_NEAR (digitalDb (s, c.fc, fs), analogDb (at, c.fc), 1e-9) << c.s.f0;
        EXPECT_NEAR (digitalDb (s, 0.0, fs), analogDb (at, 0.0), 1e-9) << c.s.f0;
    }
}

TEST (FilterSection, MatchedPeakMeetsThreePoints)
{
    const double fs = 48000.0;
    for (const double f0 : { 200.0, 2000.0, 9000.0, 16000.0 })
        for (const double g : { -15.0, 10.0 })
        {
            SCOPED_TRACE (::testing::Message() << f0 << " Hz " << g << " dB");
            auto s = peak (g, 0.9, f0);
            digitiseMatched (s, fs);
            const double wm = std::min (2.0 * pi * f0 / fs, 0.9 * pi);
            // Three closed-form points, met to rounding.
            EXPECT_NEAR (digitalDb (s, 0.0, fs), analogDb (s, 0.0), 1e-9);
            EXPECT_NEAR (digitalDb (s, fs / 2, fs), analogDb (s, fs / 2), 1e-9);
            EXPECT_NEAR (digitalDb (s, wm * fs / (2 * pi), fs), analogDb (s, wm * fs / (2 * pi)), 1e-9);
            // The poles are the analog poles' images: radius exp (-D1/2 wc).
            EXPECT_NEAR (s.a2, std::exp (-s.D1 * 2.0 * pi * f0 / fs), 1e-12);
        }
}

TEST (FilterSection, NotchZerosLieOnTheUnitCircle)
{
    const double fs = 44100.0;
    for (const double f0 : { 60.0, 1000.0, 12000.0, 20000.0 })
    {
        auto s = section (1, 0, 1, 1, 0.3, 1, f0);
        digitiseMatched (s, fs);
        EXPECT_EQ (s.b0, s.b2) << f0;
        const double w = 2.0 * pi * std::min (f0, 0.49 * fs) / fs;
        EXPECT_NEAR (s.b1, -2.0 * std::cos (w) * s.b0, 1e-15) << f0;
        // An exact null: rounding only.
        EXPECT_LT (directPower (s, w), 1e-25) << f0;
    }
}

TEST (FilterSection, PoleAnglesAreHeldBelowNinetyFivePercentOfNyquist)
{
    const double fs = 48000.0;
    // Poles at 0.99 of Nyquist with almost no damping.
    auto s = peak (6.0, 20.0, 0.99 * fs / 2.0);
    s.f0 = 23000.0;
    digitiseMatched (s, fs);
    const double r = std::sqrt (s.a2);
    const double angle = std::acos (-s.a1 / (2.0 * r));
    EXPECT_NEAR (angle, 0.95 * pi, 1e-12);
}

TEST (FilterSection, FirstOrderMatchedIsExactAtBothEnds)
{
    const double fs = 48000.0;
    for (const double f0 : { 100.0, 3000.0, 20000.0 })
    {
        const double g = 2.0;
        auto s = section (g * g, g, 0, 1, g, 0, f0);
        digitiseFirstOrderMatched (s, true, fs);
        const double p = std::exp (-2.0 * pi * std::min (f0, 0.49 * fs) / fs * 1.0 / g);
        EXPECT_NEAR (s.a1, -p, 1e-15);
        EXPECT_NEAR (s.b0 + s.b1, (1.0 - p) * g * g, 1e-12);
        EXPECT_NEAR (digitalDb (s, fs / 2, fs), analogDb (s, fs / 2), 1e-9) << f0;
        EXPECT_EQ (s.b2, 0.0);
        EXPECT_EQ (s.a2, 0.0);
    }
}

// The Low Cut's first-order section goes matched only where that beats
// the bilinear map's worst dB error.
TEST (FilterSection, FirstOrderComparisonKeepsTheBetterCandidate)
{
    const double fs = 48000.0;
    const auto worstDb = [&] (const FilterSection& s) {
        double worst = 0.0;
        for (int v = 0; v < 32; ++v)
        {
            const double w = std::min (pi * std::pow (20.0 / fs, 1.0 - v / 31.0), 0.9995 * pi);
            const double f = w * fs / (2.0 * pi);
            worst = std::max (worst, std::fabs (digitalDb (s, f, fs) - analogDb (s, f)));
        }
        return worst;
    };
    for (const double f0 : { 30.0, 1000.0, 15000.0 })
        for (const double e : { 0.0, 0.3 })
        {
            auto compared = section (e, 1, 0, 1, 1, 0, f0);
            auto matched = compared, bilinear = compared;
            digitiseFirstOrderMatched (compared, false, fs);
            digitiseFirstOrderMatched (matched, true, fs);
            digitiseBilinear (bilinear, fs);
            EXPECT_DOUBLE_EQ (worstDb (compared), std::min (worstDb (matched), worstDb (bilinear))) << f0 << " " << e;
        }
}

TEST (FilterSection, FittedBellMeetsItsCentreWithinTheFitTolerance)
{
    const double fs = 48000.0;
    for (const bool fast : { false, true })
        for (const double f0 : { 40.0, 700.0, 6000.0, 14000.0 })
            for (const double g : { -12.0, 18.0 })
            {
                SCOPED_TRACE (::testing::Message() << f0 << " Hz " << g << " dB fast " << fast);
                auto s = peak (g, 2.5, f0);
                digitiseMatchedFit (s, fast, fs);
                // The centre carries a million times the weight of the other
                // points: measured below 1e-6 dB, here or on the bilinear
                // map, which is exact there.
                EXPECT_NEAR (digitalDb (s, f0, fs), g, 1e-4);
                EXPECT_LT (std::fabs (s.a2), 1.0);
            }
}

TEST (FilterSection, FitBeatsTheBilinearMapNearNyquist)
{
    const double fs = 44100.0;
    auto fitted = peak (12.0, 1.0, 12000.0);
    auto bilinear = fitted;
    digitiseMatchedFit (fitted, false, fs);
    digitiseBilinear (bilinear, fs);
    // At 18 kHz the bilinear map has compressed the bell's upper skirt by
    // 5.5 dB; the fit is 0.41 dB off.
    const double analog = analogDb (fitted, 18000.0);
    EXPECT_GT (std::fabs (digitalDb (bilinear, 18000.0, fs) - analog), 5.0);
    EXPECT_LT (std::fabs (digitalDb (fitted, 18000.0, fs) - analog), 0.45);
}

// Where no real numerator meets the three magnitudes, the matched closed
// form keeps the bilinear section rather than the nearest numerator, whose
// zeros would sit on the unit circle.
TEST (FilterSection, MatchedKeepsBilinearWhereNoNumeratorMeetsThePoints)
{
    const double fs = 48000.0;
    // A low shelf of -30 dB at 8 kHz: its poles leave the numerator
    // no room to reach the shelf's level at 8 kHz.
    const double a = std::pow (10.0, -30.0 / 40.0);
    const double qi = 0.7071067811865476 * std::pow (0.7, 0.469);
    auto shelf = section (a * a, a * std::sqrt (a) / qi, a, 1.0, std::sqrt (a) / qi, a, 8000.0);
    auto bilinear = shelf;
    digitiseMatched (shelf, fs);
    digitiseBilinear (bilinear, fs);
    EXPECT_EQ (shelf.b0, bilinear.b0);
    EXPECT_EQ (shelf.b2, bilinear.b2);
    EXPECT_EQ (shelf.a1, bilinear.a1);
    // Nowhere below 20 kHz is it more than a few dB off; the nearest
    // numerator had a null near 3 kHz, 43 dB off.
    for (double f = 20.0; f < 20000.0; f *= 1.05)
        EXPECT_LT (std::fabs (digitalDb (shelf, f, fs) - analogDb (shelf, f)), 4.0) << f;
}

TEST (FilterSection, AnalogOnlyLeavesTheDigitalIdentityOnItsThreadOnly)
{
    const double fs = 48000.0;
    auto s = peak (6.0, 1.0, 1000.0);
    {
        AnalogOnlyDesignScope scope;
        digitiseBilinear (s, fs);
        digitiseMatched (s, fs);
        digitiseMatchedFit (s, false, fs);
        digitiseFirstOrderMatched (s, true, fs);

        // Another thread designs as usual meanwhile.
        FilterSection other = peak (6.0, 1.0, 1000.0);
        std::thread ([&] { digitiseMatched (other, fs); }).join();
        EXPECT_NE (other.b1, 0.0);
    }
    EXPECT_EQ (s.b0, 1.0);
    EXPECT_EQ (s.b1, 0.0);
    EXPECT_EQ (s.b2, 0.0);
    EXPECT_EQ (s.a1, 0.0);
    EXPECT_EQ (s.a2, 0.0);
    EXPECT_FALSE (analogOnlyDesign());
    digitiseMatched (s, fs);
    EXPECT_NE (s.a1, 0.0);
}

TEST (FilterSection, NormalEquationsSolveAndRefuse)
{
    // Normal equations of a small least-squares problem whose unknowns lie
    // ten decades apart, as the numerator's DC term of a band pass and a
    // denominator term do in the fit.
    const double x0[5] = { 3e-11, -2e-6, 4e-8, 16.0, -3.9 };
    const double scale[5] = { 1e10, 1e5, 1e7, 1.0, 1.0 };
    double m[5][5] {}, b[5] {};
    for (int r = 0; r < 12; ++r)
    {
        double row[5], y = 0.0;
        for (int c = 0; c < 5; ++c)
        {
            row[c] = std::cos (0.7 * r * (c + 1) + 0.3 * c) * scale[c];
            y += row[c] * x0[c];
        }
        for (int c = 0; c < 5; ++c)
        {
            b[c] += row[c] * y;
            for (int k = 0; k < 5; ++k)
                m[c][k] += row[c] * row[k];
        }
    }
    double x[5];
    ASSERT_TRUE (solveNormalEquations (m, b, x));
    for (int i = 0; i < 5; ++i)
        EXPECT_NEAR (x[i], x0[i], 1e-8 * std::fabs (x0[i])) << i;

    double singular[5][5] {}, rhs[5] { 1, 1, 1, 1, 1 };
    for (int i = 0; i < 4; ++i)
        singular[i][i] = 1.0;
    EXPECT_FALSE (solveNormalEquations (singular, rhs, x)); // a zero diagonal entry

    double dependent[5][5], rhs2[5] { 1, 2, 3, 4, 5 };
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < 5; ++c)
            dependent[r][c] = 1.0; // rank one: the second pivot is 0
    EXPECT_FALSE (solveNormalEquations (dependent, rhs2, x));
}

} // namespace
