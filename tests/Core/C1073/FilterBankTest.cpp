#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "Core/C1073/FilterBank.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::dunmore;
using Complex = std::complex<double>;

namespace
{

constexpr double pi = std::numbers::pi;

// The analog stages as the preamp's circuit notes give them, with their
// tables, written out here on their own: (b2 s^2 + b1 s + b0) / (s^2 + a1 s
// + a0), s = j f in hertz, or first order (b1 s + b0) / (s + a0).
struct Prototype
{
    double b2, b1, b0, a1, a0;
    double frequency; // where the bilinear map is prewarped (below 0.49 fsi)
    bool firstOrder = false;
};

Complex analogAt (const Prototype& p, double f)
{
    const Complex s (0.0, f);
    if (p.firstOrder)
        return (p.b1 * s + p.b0) / (s + p.a0);
    return (p.b2 * s * s + p.b1 * s + p.b0) / (s * s + p.a1 * s + p.a0);
}

Complex digitalAt (const RampedBiquad& c, double f, double fsi)
{
    const Complex z1 = std::polar (1.0, -2.0 * pi * f / fsi);
    return (c.b0 + c.b1 * z1 + c.b2 * z1 * z1) / (1.0 + c.a1 * z1 + c.a2 * z1 * z1);
}

double dB (double ratio)
{
    return 20.0 * std::log10 (ratio);
}

// A bilinear design prewarped at fw meets the prototype exactly where the
// map sends each frequency: the digital fd is the analog K tan(pi fd / fsi)
// with K = fw / tan(pi fw / fsi). Checked from 20 Hz to near Nyquist.
void expectBilinearOf (const RampedBiquad& section, const Prototype& p, double fsi)
{
    const double fw = std::min (0.49 * fsi, p.frequency);
    const double K = fw / std::tan (pi * fw / fsi);
    for (const double fd : { 20.0, 95.0, 330.0, 1200.0, 4100.0, 11000.0, 19000.0, 0.45 * fsi })
    {
        const Complex expected = analogAt (p, K * std::tan (pi * fd / fsi));
        const Complex got = digitalAt (section, fd, fsi);
        // Double rounding through the design and the evaluation (measured
        // below 1e-12 of the value).
        EXPECT_NEAR (std::abs (got - expected), 0.0, 1e-9 * std::max (1.0, std::abs (expected))) << fd << " Hz";
    }
}

FilterBank designed (const FilterRequest& request, const BandGains& gains, double fsi)
{
    FilterBank bank;
    designInductorEq (bank, request, fsi);
    designSteppedEq (bank, gains, fsi, false);
    return bank;
}

TEST (FilterBank, FixedStagesAreTheirPrototypesRowForRow)
{
    // High-pass rows {fh, d, k, w}, "50 Hz" to "300 Hz".
    const double highPass[4][4] = { { 39.136, 0.77294, 0.149406, 58.1703 }, { 68.2644, 0.665612, 0.106614, 130.33 },
                                    { 145.285, 0.679961, 0.104169, 244.731 }, { 307.592, 0.667708, 0.0897412, 485.229 } };
    // Mid colour rows {u2, fc, un, ud, u0}, "0.36 kHz" to "7.2 kHz".
    const double colour[6][5] = { { 1.26935, 5377.27, 3.26873, 3.6197, 1.04813 },   { 1.18296, 6823.1, 2.2222, 2.37086, 1.02314 },
                                  { 1, 1000, 1, 1, 1 },                             { 1.63009, 2047.74, 8.25939, 8.50998, 1.00304 },
                                  { 1.5984, 2287.04, 5.77097, 6.26126, 1.00521 },   { 1.74283, 2991.37, 4.97747, 5.59876, 0.999333 } };

    for (const double fsi : { 88200.0, 96000.0, 192000.0 })
    {
        SCOPED_TRACE (fsi);
        for (const int input : { 0, 1 })
        {
            const double m = input == 1 ? 1.11825 : 1.0, p1 = 8.89673 * m, p2 = 8.89694 * m;
            FilterRequest r;
            r.input = input;
            const auto bank = designed (r, {}, fsi);
            SCOPED_TRACE (input == 1 ? "mic" : "line");
            expectBilinearOf (bank.stages[inputTransformer].coefficients,
                              { 1.0, 1.21824 * p2, 0.0, p1 + p2, p1 * p2, std::sqrt (p1 * p2) }, fsi);
            expectBilinearOf (bank.stages[ultrasonicLowPass].coefficients, { 0, 0, 1.6e9, 56568.5424, 1.6e9, 40000.0 }, fsi);
            expectBilinearOf (bank.stages[outputLowPass].coefficients, { 0, 0, 18785.84961, 0, 16823.4, 16823.4, true }, fsi);
            expectBilinearOf (bank.stages[outputShelf].coefficients, { 0, 1.0, 1156.4538678, 0, 1264.34, 1264.34, true }, fsi);
        }
        for (int row = 1; row <= 4; ++row)
        {
            SCOPED_TRACE (::testing::Message() << "high-pass " << row);
            FilterRequest r;
            r.highPass = row;
            const auto bank = designed (r, {}, fsi);
            const double fh = highPass[row - 1][0], d = highPass[row - 1][1], k = highPass[row - 1][2], w = highPass[row - 1][3];
            expectBilinearOf (bank.stages[highPassSection].coefficients, { 1.0, 0.0, 0.0, d * fh, fh * fh, fh }, fsi);
            expectBilinearOf (bank.stages[highPassShelf].coefficients, { 0, 1.0, k * w, 0, w, w, true }, fsi);
        }
        for (int row = 0; row <= 6; ++row)
        {
            SCOPED_TRACE (::testing::Message() << "mid frequency " << row);
            FilterRequest r;
            r.midFrequency = row;
            const auto bank = designed (r, {}, fsi);
            if (row == 0)
            {
                expectBilinearOf (bank.stages[midColour].coefficients, { 1.0, 1000.0, 1e6, 1000.0, 1e6, 1000.0 }, fsi);
                continue;
            }
            const auto& c = colour[row - 1];
            const double fc = c[1];
            expectBilinearOf (bank.stages[midColour].coefficients, { c[0], c[2] * fc, c[4] * fc * fc, c[3] * fc, fc * fc, fc }, fsi);
        }
    }
}

TEST (FilterBank, SteppedStagesFollowTheirTablesRowForRow)
{
    const double fsi = 96000.0;
    // High shelf {G, S, f, bn, bd}.
    const double shelf[9][5] = { { -17.8641, -20.7658, 489.926, 2.28911, 2.22577 }, { -12.8002, -13.4242, 518.528, 2.22406, 2.18087 },
                                 { -7.55595, -7.71543, 557.491, 2.21929, 2.19523 },  { -3.5374, -3.59196, 600.057, 2.28917, 2.27831 },
                                 { 0, 0, 660.784, 2.48305, 2.48305 },                { 3.42386, 3.47397, 721.511, 2.67661, 2.68813 },
                                 { 7.18027, 7.30425, 825.33, 3.09058, 3.11929 },     { 12.0251, 12.3734, 1017.88, 3.93454, 4.00034 },
                                 { 17.8355, 19.3903, 1419.17, 5.81848, 5.97496 } };
    const auto shelfOf = [] (double S, double f, double bn, double bd) {
        const double A = std::pow (10.0, S / 20.0);
        return Prototype { A, bn * f, f * f, bd * f, f * f, f };
    };
    // At a row's own gain the row itself; between two rows, S linear and
    // the rest geometric.
    for (int row = 0; row < 9; ++row)
    {
        SCOPED_TRACE (::testing::Message() << "high shelf row " << row);
        const auto bank = designed ({}, { shelf[row][0], 0.0, 0.0 }, fsi);
        expectBilinearOf (bank.stages[highShelf].coefficients, shelfOf (shelf[row][1], shelf[row][2], shelf[row][3], shelf[row][4]), fsi);
    }
    {
        SCOPED_TRACE ("high shelf a quarter of the way from row 5 to row 6");
        const double g = shelf[5][0] + 0.25 * (shelf[6][0] - shelf[5][0]);
        const auto geo = [&] (int c) { return shelf[5][c] * std::pow (shelf[6][c] / shelf[5][c], 0.25); };
        const auto bank = designed ({}, { g, 0.0, 0.0 }, fsi);
        expectBilinearOf (bank.stages[highShelf].coefficients,
                          shelfOf (shelf[5][1] + 0.25 * (shelf[6][1] - shelf[5][1]), geo (2), geo (3), geo (4)), fsi);
    }

    // Mid peak by frequency {fA, fB, wA, wB} and by gain {G, y}.
    const double peak[6][4] = { { 357.23, 356.874, 1.09417, 1.10857 }, { 734.626, 731.472, 1.0288, 1.03922 },
                                { 1536.4, 1520.33, 1, 1 },             { 3127.19, 3047.01, 1.17118, 1.14229 },
                                { 5092.95, 4953.04, 0.704058, 0.684661 }, { 7156.38, 6992.34, 0.51268, 0.500368 } };
    const double midGain[9][2] = { { -19.9005, 5.43824 }, { -12.3105, 4.93718 }, { -7.06953, 4.33669 }, { -3.28954, 3.74059 }, { 0, 3.69473 },
                                   { 3.28933, 3.64888 },  { 7.00771, 4.11747 },  { 11.9989, 4.5468 },   { 18.2901, 4.85099 } };
    const auto peakOf = [&] (int frequency, double u, double y) {
        const double v = std::pow (10.0, u / 20.0), q = (18.0 + u) / 36.0;
        const auto& r = peak[frequency - 1];
        const double fm = r[0] + (r[1] - r[0]) * q, F = (r[2] + (r[3] - r[2]) * q) * y;
        if (v >= 1.0)
            return Prototype { 1.0, F * fm, fm * fm, F / v * fm, fm * fm, fm };
        return Prototype { 1.0, v * F * fm, fm * fm, F * fm, fm * fm, fm };
    };
    for (int frequency = 1; frequency <= 6; ++frequency)
        for (int row = 0; row < 9; ++row)
        {
            SCOPED_TRACE (::testing::Message() << "mid frequency " << frequency << ", gain row " << row);
            FilterRequest r;
            r.midFrequency = frequency;
            const auto bank = designed (r, { 0.0, midGain[row][0], 0.0 }, fsi);
            expectBilinearOf (bank.stages[midPeak].coefficients, peakOf (frequency, midGain[row][0], midGain[row][1]), fsi);
        }
    {
        SCOPED_TRACE ("mid gain between rows 2 and 3; mid frequency off");
        FilterRequest r;
        r.midFrequency = 2;
        const double u = -5.0, t = (u - midGain[2][0]) / (midGain[3][0] - midGain[2][0]);
        auto bank = designed (r, { 0.0, u, 0.0 }, fsi);
        expectBilinearOf (bank.stages[midPeak].coefficients, peakOf (2, u, midGain[2][1] + t * (midGain[3][1] - midGain[2][1])), fsi);
        // Off, any gain is 0 dB: the first row's unity peak.
        r.midFrequency = 0;
        bank = designed (r, { 0.0, 12.0, 0.0 }, fsi);
        expectBilinearOf (bank.stages[midPeak].coefficients, peakOf (1, 0.0, midGain[4][1]), fsi);
    }

    // Low band by gain {G, fv, a, pc, b, y} and by frequency (cut half,
    // boost half).
    const double lowGain[8][6] = { { -18.5929, 99.7907, 1.26583, 1182.29, 0.783329, 0.0149784 }, { -12.4205, 131.032, 1.4035, 1079.92, 1.01601, 0.0127979 },
                                   { -7.36887, 161.537, 1.57305, 930.632, 1.27193, 0.0127269 },  { -3.45673, 191.17, 1.75534, 815.333, 1.53867, 0.0159742 },
                                   { 3.14625, 194.06, 1.84124, 820.012, 1.6426, 0.0225403 },     { 6.46683, 168.789, 1.71441, 947.766, 1.44596, 0.0224713 },
                                   { 10.2881, 144.968, 1.59392, 1102.39, 1.26887, 0.0247695 },   { 13.9396, 124.903, 1.49148, 1215.18, 1.13359, 0.0299153 } };
    const double lowFrequency[4][10] = {
        { 0.328251, 0.91492, 0.634298, 0.944503, 0.18949, 0.342028, 0.979498, 0.602197, 1.0688, 0.392115 },
        { 0.570227, 0.885659, 0.729899, 1.06889, 0.554179, 0.578815, 0.981624, 0.698295, 1.12946, 0.69723 },
        { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1 },
        { 2.12709, 1.43408, 2.32478, 0.70647, 1.25079, 1.9096, 1.15315, 3.06443, 0.724279, 0.932283 } };
    const auto expectLow = [&] (int frequency, double L, int row, double t0) {
        FilterRequest r;
        r.lowFrequency = frequency;
        const auto bank = designed (r, { 0.0, 0.0, L }, fsi);
        const double t1 = std::clamp ((L + 3.45673) / 6.60298, 0.0, 1.0);
        const auto& f = lowFrequency[std::max (frequency, 1) - 1];
        double q[5];
        for (int i = 0; i < 5; ++i)
            q[i] = (lowGain[row][i + 1] + (lowGain[row + 1][i + 1] - lowGain[row][i + 1]) * t0) * (f[i] + (f[i + 5] - f[i]) * t1);
        const double V = q[0], a = q[1], pc = q[2], b = q[3], y = q[4];
        expectBilinearOf (bank.stages[lowResonator].coefficients, { y, b * V, V * V, a * V, V * V, V }, fsi);
        expectBilinearOf (bank.stages[lowLowPass].coefficients, { 0, 0, pc, 0, pc, pc, true }, fsi);
    };
    for (int row = 0; row < 8; ++row)
    {
        SCOPED_TRACE (::testing::Message() << "low gain row " << row);
        // The last row is reached at t = 1 of the segment below it.
        expectLow (2, lowGain[row][0], std::min (row, 6), row == 7 ? 1.0 : 0.0);
    }
    for (int frequency = 1; frequency <= 4; ++frequency)
        for (const double L : { -16.0, -9.0, 0.0, 5.0, 16.0 })
        {
            SCOPED_TRACE (::testing::Message() << "low frequency " << frequency << " at " << L << " dB");
            int row = 0;
            for (int i = 1; i < 7; ++i)
                row += lowGain[i][0] <= L ? 1 : 0;
            expectLow (frequency, L, row, std::clamp ((L - lowGain[row][0]) / (lowGain[row + 1][0] - lowGain[row][0]), 0.0, 1.0));
        }
    {
        SCOPED_TRACE ("low frequency off: designed as 0 dB on the first frequency row");
        expectLow (0, 0.0, 3, (0.0 + 3.45673) / (3.14625 + 3.45673));
    }
}

TEST (FilterBank, FlatBandsLeaveOnlyTheFixedColour)
{
    // All band gains at 0 dB: the mid peak and high shelf are unity (their
    // 0 dB rows have equal numerator and denominator) and the low band's
    // mix is 0; the output low-pass and shelf colour DC.
    for (const double fsi : { 88200.0, 96000.0, 192000.0 })
    {
        const auto bank = designed ({}, {}, fsi);
        for (const int stage : { (int) midPeak, (int) highShelf })
            for (const double f : { 0.0, 300.0, 3000.0, 20000.0 })
                EXPECT_NEAR (std::abs (digitalAt (bank.stages[stage].coefficients, f, fsi) - 1.0), 0.0, 1e-12) << stage << " " << f;
        EXPECT_EQ (bank.mix, 0.0);
        // The bilinear map keeps DC: 20 log10 (18785.84961 / 16823.4) =
        // +0.9583 dB and 20 log10 (1156.4538678 / 1264.34) = -0.7747 dB
        // (what is often quoted as +0.96 and -0.78), to double rounding.
        EXPECT_NEAR (dB (std::abs (digitalAt (bank.stages[outputLowPass].coefficients, 0.0, fsi))), 0.9583, 0.0001);
        EXPECT_NEAR (dB (std::abs (digitalAt (bank.stages[outputShelf].coefficients, 0.0, fsi))), -0.7747, 0.0001);
    }
}

TEST (FilterBank, TheLowBandBoostsAndCutsByExactlyInverseFactors)
{
    // DC through the low band alone, at +-16 dB and more: boosting by the
    // feed-forward form, cutting by the feedback one, and at each gain the
    // two DC factors multiply to 1 (x6.31 and x0.158 at 16 dB).
    const double fsi = 96000.0;
    for (const int frequency : { 1, 2, 3, 4 })
        for (const double gain : { 16.0, 9.0, 2.0 })
        {
            SCOPED_TRACE (::testing::Message() << "low frequency " << frequency << ", " << gain << " dB");
            FilterRequest r;
            r.lowFrequency = frequency;
            auto boost = designed (r, { 0.0, 0.0, gain }, fsi), cut = designed (r, { 0.0, 0.0, -gain }, fsi);
            dsp::DoublePair up {}, down {};
            for (int i = 0; i < 200000; ++i)
            {
                up = processLowBand (boost, dsp::pairOf (0.1));
                down = processLowBand (cut, dsp::pairOf (0.1));
            }
            const double g = std::pow (10.0, gain / 20.0);
            // Settled to double rounding after two seconds of 35 Hz and up
            // (measured: 1e-13).
            EXPECT_NEAR (up[0] / 0.1, g, 1e-9 * g);
            EXPECT_NEAR (down[0] / 0.1, 1.0 / g, 1e-9);
            EXPECT_NEAR ((up[0] / 0.1) * (down[0] / 0.1), 1.0, 1e-9);
        }
}

TEST (FilterBank, TheCutIsSolvedWithoutDelayInItsLoop)
{
    // Cutting, every output satisfies out = y + c P(out) on the same
    // frame, P being the two stages as they stand before it.
    const double fsi = 96000.0;
    FilterRequest r;
    r.lowFrequency = 4;
    auto bank = designed (r, { 0.0, 0.0, -11.0 }, fsi);
    // Gliding on the way: the solve uses the coefficients of its frame.
    designSteppedEq (bank, { 0.0, 0.0, -14.0 }, fsi, true);
    const auto noise = orvik::testing::whiteNoise (400, 0.5, 3);
    for (std::size_t i = 0; i < noise.size(); ++i)
    {
        bank.stepMix();
        auto resonator = bank.stages[lowResonator], lowPass = bank.stages[lowLowPass];
        const dsp::DoublePair y = dsp::pairOf (noise[i]);
        const dsp::DoublePair out = processLowBand (bank, y);
        const dsp::DoublePair p = lowPass.processPair (resonator.processPair (out));
        ASSERT_NEAR (out[0], y[0] + bank.mix * p[0], 1e-12) << i;
        ASSERT_LT (bank.mix, 0.0);
    }
}

TEST (FilterBank, TheClipperBendsPast2Point4TowardFour)
{
    EXPECT_NEAR (softClip (dsp::pairOf (3.0))[0], 2.97337, 1e-5); // 2.4 + 1.6 tanh (0.375)
    EXPECT_NEAR (softClip (dsp::pairOf (-3.0))[1], -2.97337, 1e-5);
    for (const double x : { 0.0, 1.0, -2.0, 2.4, -2.4 })
        EXPECT_EQ (softClip (dsp::pairOf (x))[0], x);
    EXPECT_GT (softClip (dsp::pairOf (2.4000001))[0], 2.4);
    EXPECT_NEAR (softClip (dsp::pairOf (40.0))[0], 4.0, 1e-9);
    EXPECT_NEAR (softClip (dsp::pairOf (-1e6))[0], -4.0, 1e-9);
    // Lane by lane.
    const auto both = softClip (dsp::DoublePair { 1.0, 3.0 });
    EXPECT_EQ (both[0], 1.0);
    EXPECT_NEAR (both[1], 2.97337, 1e-5);
}

// A frame-by-frame run of one signal through a bank, both lanes.
std::vector<double> play (FilterBank bank, const std::vector<float>& x)
{
    std::vector<double> out;
    for (const float v : x)
    {
        bank.stepMix();
        out.push_back (processBankFrame (bank, dsp::DoublePair { v, -v })[0]);
    }
    return out;
}

TEST (FilterBank, WhatTheSwitchesTakeOutOfTheChain)
{
    const double fsi = 96000.0;
    const auto x = orvik::testing::musicLike (fsi, 6000, 1, 7)[0];
    // With the EQ out, neither the high-pass nor any band plays.
    FilterRequest off;
    off.eq = false;
    FilterRequest offLoaded = off;
    offLoaded.highPass = 3;
    offLoaded.midFrequency = 6;
    offLoaded.lowFrequency = 1;
    EXPECT_EQ (play (designed (off, {}, fsi), x), play (designed (offLoaded, { 12.0, -9.0, 14.0 }, fsi), x));

    // The high-pass off never runs its stages, whatever they hold.
    auto poisoned = designed ({}, { 3.0, 0.0, 0.0 }, fsi);
    for (const int stage : { (int) highPassSection, (int) highPassShelf })
        poisoned.stages[stage].coefficients.b0 = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ (play (poisoned, x), play (designed ({}, { 3.0, 0.0, 0.0 }, fsi), x));

    // The low band off passes the signal unchanged at any gain.
    FilterRequest lowOff;
    lowOff.lowFrequency = 0;
    for (const double gain : { -16.0, 16.0 })
    {
        auto bank = designed (lowOff, { 0.0, 0.0, gain }, fsi);
        EXPECT_EQ (bank.mix, 0.0);
        for (const float v : x)
            ASSERT_EQ (processLowBand (bank, dsp::pairOf (v))[0], (double) v);
    }
}

TEST (FilterBank, ASteppedDesignGlidesOverSixteenFrames)
{
    const double fsi = 96000.0;
    auto bank = designed ({}, { -6.0, 4.0, 9.0 }, fsi);
    const auto target = designed ({}, { 8.0, -3.0, -12.0 }, fsi);
    const double startMix = bank.mix;
    designSteppedEq (bank, { 8.0, -3.0, -12.0 }, fsi, true);
    for (int frame = 1; frame <= steppedRampFrames; ++frame)
    {
        bank.stepMix();
        for (auto& stage : bank.stages)
            stage.advanceRamp (1);
        // A straight line from where it stood.
        EXPECT_NEAR (bank.mix, startMix + (target.mix - startMix) * frame / 16.0, 1e-12);
    }
    for (const int stage : { (int) lowResonator, (int) lowLowPass, (int) midPeak, (int) highShelf })
    {
        const auto& a = bank.stages[stage].coefficients;
        const auto& b = target.stages[stage].coefficients;
        EXPECT_EQ (a.remaining, 0);
        // Sixteen increments land within rounding of the new design.
        for (const auto& [x, y] : { std::pair { a.b0, b.b0 }, { a.b1, b.b1 }, { a.b2, b.b2 }, { a.a1, b.a1 }, { a.a2, b.a2 } })
            EXPECT_NEAR (x, y, 1e-13) << stage;
    }
    // The fixed stages are not touched.
    EXPECT_EQ (bank.stages[midColour].coefficients.b1, target.stages[midColour].coefficients.b1);
}

} // namespace
