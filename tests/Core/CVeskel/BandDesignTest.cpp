#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/RackEqDesign.h"
#include "tests/support/RealtimeCheck.h"

using namespace orvik::veskel;

namespace
{

Band band (int shape, double frequency, double gain, double q = 1.0, double slope = 12.0)
{
    Band b;
    b.active = true;
    b.shape = shape;
    b.frequency = frequency;
    b.gain = gain;
    b.q = q;
    b.slope = slope;
    return b;
}

BandDesign design (const Band& b, double fs = 48000.0, double offset = 0.0, bool dynamic = false)
{
    BandDesign d;
    designBandFilter (d, b, dynamic, fs, offset);
    return d;
}

double analogDb (const BandDesign& d, double f)
{
    return 20.0 * std::log10 (std::abs (analogDesignResponse (d, f)));
}

double digitalDb (const BandDesign& d, double f, double fs = 48000.0)
{
    return 20.0 * std::log10 (std::abs (digitalCascadeResponse (d, f, fs)));
}

bool sameSections (const BandDesign& a, const BandDesign& b)
{
    if (a.count != b.count || a.gain != b.gain || a.brickwall != b.brickwall)
        return false;
    for (int i = 0; i < a.count; ++i)
    {
        const auto& x = a.sections[(std::size_t) i];
        const auto& y = b.sections[(std::size_t) i];
        if (x.N0 != y.N0 || x.N1 != y.N1 || x.N2 != y.N2 || x.D0 != y.D0 || x.D1 != y.D1 || x.D2 != y.D2
            || x.f0 != y.f0 || x.b0 != y.b0 || x.b1 != y.b1 || x.b2 != y.b2 || x.a1 != y.a1 || x.a2 != y.a2)
            return false;
    }
    return true;
}

TEST (BandDesign, GainShapesAtZeroAndInactiveBandsAreUnity)
{
    for (const int shape : { bell, lowShelf, highShelf, tiltShelf, flatTilt })
    {
        EXPECT_EQ (design (band (shape, 1000.0, 0.0)).count, 0) << shape;
        // The offset counts: 6 dB less 6 dB is 0.
        EXPECT_EQ (design (band (shape, 1000.0, 6.0), 48000.0, -6.0).count, 0) << shape;
        EXPECT_GT (design (band (shape, 1000.0, 6.0), 48000.0, -3.0).count, 0) << shape;
    }
    for (const int shape : { notch, bandPass, lowCut, highCut, allPass })
        EXPECT_GT (design (band (shape, 1000.0, 0.0)).count, 0) << shape;

    auto off = band (bell, 1000.0, 9.0);
    off.active = false;
    const auto d = design (off);
    EXPECT_EQ (d.count, 0);
    EXPECT_EQ (d.gain, 1.0);
    EXPECT_EQ (std::abs (digitalCascadeResponse (d, 1234.0, 48000.0)), 1.0);
    auto strange = band (10, 1000.0, 9.0);
    EXPECT_EQ (design (strange).count, 0);
}

TEST (BandDesign, ResetLeavesIdentitySections)
{
    auto d = design (band (bell, 3000.0, 12.0, 2.0, 96.0));
    ASSERT_EQ (d.count, 8);
    resetSectionCascade (d);
    EXPECT_EQ (d.count, 0);
    for (const auto& s : d.sections)
    {
        EXPECT_EQ (s.N0, 1.0);
        EXPECT_EQ (s.D0, 1.0);
        EXPECT_EQ (s.N1 + s.N2 + s.D1 + s.D2, 0.0);
        EXPECT_EQ (s.f0, 1000.0);
        EXPECT_EQ (s.b0, 1.0);
        EXPECT_EQ (s.b1 + s.b2 + s.a1 + s.a2, 0.0);
    }
}

TEST (BandDesign, FrequencyIsHeldBelowNyquistExceptForTheTiltPivot)
{
    const auto d = design (band (bell, 30000.0, 6.0), 44100.0);
    ASSERT_GT (d.count, 0);
    EXPECT_NEAR (d.sections[0].f0, 21609.0, 1e-9);

    // The flat tilt normalises its curve at the unclamped pivot.
    const auto tilt = design (band (flatTilt, 30000.0, 12.0), 44100.0);
    EXPECT_NEAR (analogDb (tilt, 30000.0), 0.0, 1e-9);
}

TEST (BandDesign, BellOrdersFollowTheSlope)
{
    struct Case
    {
        double slope;
        int sections;
    };
    // Up to 12 dB/oct one section; 90 blends orders 7 and 8.
    const Case cases[] = { { 6, 1 }, { 9, 1 }, { 12, 1 }, { 18, 3 }, { 24, 2 }, { 36, 3 }, { 60, 5 }, { 90, 15 }, { 96, 8 } };
    for (const auto& c : cases)
        EXPECT_EQ (design (band (bell, 1000.0, 9.0, 1.0, c.slope)).count, c.sections) << c.slope;
    EXPECT_TRUE (sameSections (design (band (bell, 700.0, -5.0, 2.0, 6.0)), design (band (bell, 700.0, -5.0, 2.0, 12.0))));
}

TEST (BandDesign, ShelfOrdersFollowTheSlope)
{
    struct Case
    {
        double slope;
        int sections;
    };
    // r = S/6; between orders k and k + 1 both are designed.
    const Case cases[] = { { 6, 1 }, { 9, 2 }, { 12, 1 }, { 18, 2 }, { 24, 2 }, { 90, 8 }, { 95, 16 }, { 96, 8 } };
    for (const auto& c : cases)
        for (const int shape : { lowShelf, highShelf, tiltShelf })
            EXPECT_EQ (design (band (shape, 1000.0, 9.0, 1.0, c.slope)).count, c.sections) << c.slope << " " << shape;
}

TEST (BandDesign, ShelfSectionsHaveTheirClosedForms)
{
    const double g = 10.0, q = 2.0;
    // 12 dB/oct: one section, A = 10^(g/40), the band's Q on the Butterworth
    // pair as q^0.469.
    const double a = std::pow (10.0, g / 40.0);
    const double qi = std::pow (q, 0.469) / std::numbers::sqrt2;
    const auto low = design (band (lowShelf, 800.0, g, q, 12.0));
    ASSERT_EQ (low.count, 1);
    const auto& s = low.sections[0];
    EXPECT_NEAR (s.N0, a * a, 1e-12);
    EXPECT_NEAR (s.N1, a * std::sqrt (a) / qi, 1e-12);
    EXPECT_NEAR (s.N2, a, 1e-12);
    EXPECT_NEAR (s.D1, std::sqrt (a) / qi, 1e-12);
    EXPECT_NEAR (s.D2, a, 1e-12);

    // 18 dB/oct: the first-order step carries G^(1/3), the pair G^(2/3),
    // with Q = q^0.469 on its Butterworth Q of 1.
    const auto high = design (band (highShelf, 800.0, g, q, 18.0));
    ASSERT_EQ (high.count, 2);
    const double g1 = std::pow (10.0, g / 120.0);
    EXPECT_NEAR (high.sections[0].N1, g1 * g1, 1e-12);
    EXPECT_NEAR (high.sections[0].D0, g1, 1e-12);
    const double a3 = g1 * g1;
    EXPECT_NEAR (high.sections[1].D1, std::sqrt (a3) / std::pow (q, 0.469), 1e-12);

    // The Tilt Shelf lowers its first section by g: a high shelf of 2g.
    const auto tilt = design (band (tiltShelf, 800.0, g, q, 12.0));
    const double at = std::pow (10.0, 2.0 * g / 40.0);
    EXPECT_NEAR (tilt.sections[0].N0, at * std::pow (10.0, -g / 20.0), 1e-12);
    EXPECT_NEAR (tilt.sections[0].D0, at, 1e-12);
}

// Every shape and slope stays within the 16 slots.
TEST (BandDesign, NoDesignNeedsMoreThanSixteenSections)
{
    int most = 0;
    for (int shape = 0; shape <= flatTilt; ++shape)
        for (double slope = 6.0; slope <= 96.0; slope += 0.5)
            for (const bool rack : { false, true })
                for (const bool brickwall : { false, true })
                {
                    auto b = band (shape, 2000.0, 9.0, 0.8, slope);
                    b.rackCurve = rack;
                    b.brickwall = brickwall;
                    const auto d = design (b);
                    EXPECT_LE (d.count, maxSections);
                    most = std::max (most, d.count);
                }
    EXPECT_EQ (most, 16); // the shelf blend between orders 15 and 16
}

TEST (BandDesign, GainShapesReachTheirLevels)
{
    struct Case
    {
        int shape;
        double slope;
        double lowDb, centreDb, highDb; // at 10 Hz, at fc, at 30 kHz (s-domain)
        double tolerance;
    };
    // A bell of any order has the exact centre gain; shelves reach the
    // gain at one end and half of it at fc, blended orders too. At 10 Hz
    // and 30 kHz the first-order bell is still 0.007 dB above 0 dB; the
    // shelves are within 1e-4 dB of their ends.
    const Case cases[] = {
        { bell, 12.0, 0.0, 9.0, 0.0, 0.01 },      { bell, 48.0, 0.0, 9.0, 0.0, 1e-4 },
        { bell, 90.0, 0.0, 9.0, 0.0, 1e-4 },      { lowShelf, 12.0, 9.0, 4.5, 0.0, 1e-4 },
        { highShelf, 48.0, 0.0, 4.5, 9.0, 1e-4 }, { highShelf, 15.0, 0.0, 4.5, 9.0, 1e-4 },
        { tiltShelf, 12.0, -9.0, 0.0, 9.0, 1e-4 }, { tiltShelf, 96.0, -9.0, 0.0, 9.0, 1e-4 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "shape " << c.shape << " slope " << c.slope);
        const auto d = design (band (c.shape, 550.0, 9.0, 1.0, c.slope));
        EXPECT_NEAR (analogDb (d, 10.0), c.lowDb, c.tolerance);
        EXPECT_NEAR (analogDb (d, 30000.0), c.highDb, c.tolerance);
        EXPECT_NEAR (analogDb (d, 550.0), c.centreDb, 1e-9);
    }

    // Tilt Shelf at +6 dB: -6 dB low, +6 dB high.
    const auto tilt = design (band (tiltShelf, 1000.0, 6.0, 1.0, 24.0));
    EXPECT_NEAR (analogDb (tilt, 1.0), -6.0, 1e-3);
    EXPECT_NEAR (analogDb (tilt, 1e6), 6.0, 1e-3);
}

TEST (BandDesign, GainsBeyondThirtyDecibelsAreHeld)
{
    const auto held = design (band (bell, 1000.0, 25.0), 48000.0, 20.0);
    EXPECT_NEAR (analogDb (held, 1000.0), 30.0, 1e-9);
    EXPECT_TRUE (sameSections (held, design (band (bell, 1000.0, 30.0))));
    EXPECT_NEAR (analogDb (design (band (bell, 1000.0, -25.0), 48000.0, -20.0), 1000.0), -30.0, 1e-9);
}

TEST (BandDesign, FlatTiltKeepsItsSlopeThroughThePivot)
{
    const auto d = design (band (flatTilt, 1000.0, 30.0));
    ASSERT_EQ (d.count, 9);
    // The curve's own figures, quoted to a tenth of a dB: 0 dB at the
    // pivot, +6.0 dB an octave up, -33.7 dB at 20 Hz, +25.5 dB at 20 kHz.
    EXPECT_NEAR (analogDb (d, 1000.0), 0.0, 1e-9);
    EXPECT_NEAR (analogDb (d, 2000.0), 6.0, 0.05);
    EXPECT_NEAR (analogDb (d, 20.0), -33.7, 0.05);
    EXPECT_NEAR (analogDb (d, 20000.0), 25.5, 0.05);
    // The digital cascade passes 0 dB at the pivot too.
    EXPECT_NEAR (digitalDb (d, 1000.0), 0.0, 1e-9);

    // A falling tilt mirrors it.
    const auto down = design (band (flatTilt, 1000.0, -15.0));
    EXPECT_NEAR (analogDb (down, 2000.0), -3.0, 0.05);
    EXPECT_NEAR (analogDb (down, 500.0), 3.0, 0.05);

    // Even for curves only, its digital sections are filled.
    AnalogOnlyDesignScope curvesOnly;
    const auto curve = design (band (flatTilt, 1000.0, 30.0));
    EXPECT_NE (curve.sections[0].a1, 0.0);
    EXPECT_NEAR (digitalDb (curve, 1000.0), 0.0, 1e-9);
}

TEST (BandDesign, AnalogOnlyFillsTheCurveAlone)
{
    const Band bands[] = { band (bell, 900.0, 9.0, 1.0, 30.0), band (lowShelf, 200.0, -6.0, 1.0, 95.0),
                           band (tiltShelf, 2000.0, 5.0), band (lowCut, 100.0, 0.0, 1.0, 42.0),
                           band (highCut, 100.0, 0.0, 1.0, 6.0), band (notch, 300.0, 0.0, 4.0, 30.0),
                           band (bandPass, 300.0, 0.0, 1.0, 8.0), band (allPass, 300.0, 0.0, 1.0, 18.0) };
    for (auto b : bands)
        for (const bool rack : { false, true })
            for (const bool brickwall : { false, true })
            {
                b.rackCurve = rack;
                b.brickwall = brickwall;
                const auto full = design (b);
                BandDesign curve;
                {
                    AnalogOnlyDesignScope scope;
                    curve = design (b);
                }
                ASSERT_EQ (curve.count, full.count) << b.shape;
                for (int i = 0; i < curve.count; ++i)
                {
                    const auto& s = curve.sections[(std::size_t) i];
                    const auto& f = full.sections[(std::size_t) i];
                    EXPECT_EQ (s.N0, f.N0);
                    EXPECT_EQ (s.N1, f.N1);
                    EXPECT_EQ (s.D1, f.D1);
                    EXPECT_EQ (s.b0, 1.0) << b.shape << " " << i;
                    EXPECT_EQ (s.b1 + s.b2 + s.a1 + s.a2, 0.0) << b.shape << " " << i;
                }
                EXPECT_EQ (std::abs (analogDesignResponse (curve, 777.0)), std::abs (analogDesignResponse (full, 777.0)));
            }
}

// The measured worst dB difference between the digital cascade and the
// s-domain curve at 48 kHz, for corners from 50 Hz to 2 kHz, q 0.5..2,
// gains to +-18 dB and slopes from 6 to 96 dB/oct; points where the curve
// lies below -40 dB (the cuts' and band passes' skirts) are not counted.
// Two figures per shape: up to 10 kHz and up to 20 kHz. Each limit sits a
// little above what was measured (in the comment), so a design that drifts
// by a few per cent in a coefficient fails it.
TEST (BandDesign, DigitalResponsesFollowTheCurve)
{
    struct Case
    {
        int shape;
        double limitTo10k, limitTo20k;
    };
    const Case cases[] = {
        { bell, 0.13, 0.20 },      // 0.111, 0.173 (q 0.5 at 2 kHz)
        { lowShelf, 0.16, 0.16 },  // 0.140, 0.140 (the matched closed form)
        { highShelf, 0.16, 0.16 }, // 0.140, 0.140
        { lowCut, 0.04, 0.04 },    // 0.034, 0.034
        { highCut, 0.50, 1.2 },    // 0.439, 1.043 (near Nyquist, 40 dB down)
        { notch, 0.19, 0.19 },     // 0.161, 0.161
        { bandPass, 1.15, 7.0 },   // 0.989, 6.378 (a 9 dB/oct skirt of a 50 Hz band, 40 dB down at 19.7 kHz)
        { tiltShelf, 1.05, 1.05 }, // 0.928, 0.928 (first order, 36 dB between its ends)
        { allPass, 1e-9, 1e-9 },   // 0, 0
        { flatTilt, 0.80, 0.95 },  // 0.681, 0.819
    };
    for (const auto& c : cases)
    {
        double worst10 = 0.0, worst20 = 0.0;
        for (const double fc : { 50.0, 300.0, 1000.0, 2000.0 })
            for (const double q : { 0.5, 1.0, 2.0 })
                for (const double g : { -18.0, -6.0, 9.0, 18.0 })
                    for (const double slope : { 6.0, 9.0, 12.0, 18.0, 24.0, 30.0, 42.0, 48.0, 72.0, 90.0, 96.0 })
                    {
                        const auto d = design (band (c.shape, fc, g, q, slope));
                        for (double f = 20.0; f <= 20000.0; f *= 1.02)
                        {
                            const double a = analogDb (d, f);
                            if (a < -40.0)
                                continue;
                            const double e = std::fabs (digitalDb (d, f) - a);
                            worst20 = std::max (worst20, e);
                            if (f <= 10000.0)
                                worst10 = std::max (worst10, e);
                        }
                    }
        EXPECT_LT (worst10, c.limitTo10k) << "shape " << c.shape;
        EXPECT_LT (worst20, c.limitTo20k) << "shape " << c.shape;
        RecordProperty ("shape" + std::to_string (c.shape) + "WorstDb", std::to_string (worst10) + " / " + std::to_string (worst20));
    }
}

// The cheaper fit of dynamic bands stays close to the full one.
TEST (BandDesign, DynamicBellsFollowTheStaticOnes)
{
    double worst = 0.0;
    for (const double fc : { 60.0, 800.0, 4000.0, 12000.0 })
        for (const double slope : { 12.0, 30.0, 96.0 })
            for (const double offset : { -9.0, 4.0 })
            {
                const auto b = band (bell, fc, 3.0, 1.5, slope);
                const auto fixed = design (b, 48000.0, offset, false);
                const auto moving = design (b, 48000.0, offset, true);
                ASSERT_EQ (fixed.count, moving.count);
                for (double f = 20.0; f <= 20000.0; f *= 1.05)
                    worst = std::max (worst, std::fabs (digitalDb (fixed, f) - digitalDb (moving, f)));
                EXPECT_NEAR (analogDb (moving, fc), 3.0 + offset, 1e-9);
            }
    // Measured 0.150 dB, at 12 kHz; 0.085 dB at 800 Hz, where the fast
    // variant keeps the bilinear map.
    EXPECT_LT (worst, 0.17);
}

TEST (BandDesign, RackEqSectionsHaveTheirCookbookForms)
{
    const double fs = 48000.0;
    const double g = 8.0, q = 1.6, a = std::pow (10.0, g / 40.0);
    auto rack = [&] (int shape, double gain = 8.0, double slope = 12.0) {
        auto b = band (shape, 2000.0, gain, q, slope);
        b.rackCurve = true;
        return design (b, fs);
    };
    auto bell = rack (orvik::veskel::bell);
    ASSERT_EQ (bell.count, 1);
    EXPECT_NEAR (bell.sections[0].N1, a / q, 1e-12);
    EXPECT_NEAR (bell.sections[0].D1, 1.0 / (a * q), 1e-12);
    // Bilinear, prewarped at fc: exact at fc and at DC.
    EXPECT_NEAR (digitalDb (bell, 2000.0), g, 1e-9);
    EXPECT_NEAR (digitalDb (bell, 0.0), 0.0, 1e-9);

    auto shelf = rack (highShelf);
    ASSERT_EQ (shelf.count, 1);
    const double qs = std::min (q, 2.0) / std::numbers::sqrt2;
    EXPECT_NEAR (shelf.sections[0].D1, 1.0 / (qs * std::sqrt (a)), 1e-12);
    EXPECT_NEAR (analogDb (shelf, 1e7), g, 1e-6);
    auto lowQ = band (lowShelf, 2000.0, g, 0.1);
    lowQ.rackCurve = true;
    EXPECT_NEAR (design (lowQ).sections[0].D1, std::sqrt (a) / 0.21213203435596423, 1e-12);

    EXPECT_EQ (rack (lowCut, 0.0, 42.0).count, 4);  // order 7: one first-order and three sections
    EXPECT_EQ (rack (highCut, 0.0, 96.0).count, 8);
    EXPECT_EQ (rack (allPass, 0.0, 96.0).count, 1); // whatever the slope
    EXPECT_EQ (rack (tiltShelf, 6.0).count, 2);
    EXPECT_NEAR (analogDb (rack (tiltShelf, 6.0), 0.1), -6.0, 1e-3);
    auto flat = band (tiltShelf, 2000.0, 10.0);
    flat.shape = flatTilt;
    flat.rackCurve = true;
    const auto f = design (flat);
    ASSERT_EQ (f.count, 2);
    EXPECT_NEAR (f.sections[0].f0, 2000.0 / std::sqrt (6.0), 1e-9);
    EXPECT_NEAR (f.sections[1].f0, 2000.0 * std::sqrt (6.0), 1e-9);
    EXPECT_NEAR (analogDb (f, 1e9) - analogDb (f, 1e-3), 2.0 * 8.4, 1e-6);
    auto bp = rack (bandPass, 0.0);
    EXPECT_NEAR (analogDb (bp, 2000.0), 0.0, 1e-9);
    EXPECT_NEAR (bp.sections[0].N1, 1.0 / (0.71 * q), 1e-12);

    // A Rack EQ cut with the brickwall switch on is the Studio brickwall.
    auto brick = band (lowCut, 2000.0, 0.0, q, 24.0);
    brick.rackCurve = true;
    brick.brickwall = true;
    const auto bw = design (brick);
    EXPECT_EQ (bw.brickwall, 1);
    EXPECT_EQ (bw.count, 6);
}

// The brickwall switch means something only on a cut: a Rack EQ bell left
// with it on stays a Rack EQ bell.
TEST (BandDesign, BrickwallSwitchOnOtherShapesKeepsTheCurveModel)
{
    for (const int shape : { bell, lowShelf, notch, bandPass, allPass })
    {
        auto b = band (shape, 2000.0, 6.0, 1.0, 24.0);
        b.rackCurve = true;
        const auto plain = design (b);
        b.brickwall = true;
        EXPECT_TRUE (sameSections (design (b), plain)) << shape;
    }
}

TEST (BandDesign, DesignsOnOneThreadLeaveOthersAlone)
{
    const auto b = band (bell, 1500.0, 7.0, 1.0, 36.0);
    const auto reference = design (b);
    BandDesign fromOther;
    std::thread other ([&] {
        AnalogOnlyDesignScope curves;
        for (int i = 0; i < 200; ++i)
            fromOther = design (b);
    });
    for (int i = 0; i < 200; ++i)
        EXPECT_TRUE (sameSections (design (b), reference));
    other.join();
    EXPECT_EQ (fromOther.sections[0].a1, 0.0);
}

// Dynamic bands are redesigned on the audio thread: every shape, both
// curve models, the brickwall and a curve-only design, inside the
// real-time checker.
TEST (BandDesign, DesignsAllocateNothing)
{
    int sections = 0;
    const auto verdict = orvik::testing::runRealtimeChecked ([] {}, [&] {
        for (int shape = 0; shape <= flatTilt; ++shape)
            for (const double slope : { 6.0, 15.0, 96.0 })
                for (const bool rack : { false, true })
                    for (const bool brickwall : { false, true })
                    {
                        auto b = band (shape, 3000.0, -7.0, 1.2, slope);
                        b.rackCurve = rack;
                        b.brickwall = brickwall;
                        BandDesign d;
                        designBandFilter (d, b, shape == bell, 96000.0, 2.5);
                        sections += d.count;
                    }
        AnalogOnlyDesignScope curves;
        BandDesign d;
        designBandFilter (d, band (bell, 3000.0, -7.0, 1.2, 60.0), false, 44100.0, 0.0);
        sections += d.count;
    });
    if (! verdict.available)
        GTEST_SKIP() << verdict.detail;
    EXPECT_TRUE (verdict.clean) << verdict.detail;
}

} // namespace
