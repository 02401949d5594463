#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <memory>

#include "Core/C2MixBus/TwoBusStage.h"

using namespace orvik::twobus;

namespace
{

using Complex = std::complex<double>;

// A stage with no memories, envelope or blend, whose banks are direct gains
// only: its sum is lin x + quad d + cubic e, which leaves the pre-filter
// path and the soft clip to look at.
std::unique_ptr<Stage> bareStage (double linear, double quadratic, double cubic)
{
    auto stage = std::make_unique<Stage>();
    Design design {};
    design.banks[0].directGain = linear;
    design.banks[1].directGain = quadratic;
    design.banks[2].directGain = cubic;
    loadModel (*stage, design, 5);
    return stage;
}

double clipOf (double sum, bool tape)
{
    auto stage = bareStage (sum, 0.0, 0.0);
    return processSample (*stage, tape, DoublePair { 1.0, -1.0 })[0];
}

TEST (TwoBusStage, SoftClipPassesSmallSumsAndStopsAtItsCeilings)
{
    struct Case
    {
        double sum;
        double tape, model;
        double tolerance;
    };
    // The telling rows are given to six places; the ceilings exactly.
    const Case cases[] = {
        { 0.3, 0.3, 0.3, 0.0 },
        { 0.45, 0.45, 0.45, 0.0 },
        { -0.45, -0.45, -0.45, 0.0 },
        { 0.75, 0.735230, 0.749146, 5e-7 },
        { 1.03125, 0.916060, 0.940148, 5e-7 },
        { -1.3125, -0.984004, -0.966051, 5e-7 },
        { 1.5, 0.9885531663894652, 0.9660509824752808, 0.0 },
        { 2.0, 0.9885531663894652, 0.9660509824752808, 0.0 },
        { -40.0, -0.9885531663894652, -0.9660509824752808, 0.0 },
    };
    for (const auto& c : cases)
    {
        EXPECT_NEAR (clipOf (c.sum, true), c.tape, c.tolerance) << c.sum;
        EXPECT_NEAR (clipOf (c.sum, false), c.model, c.tolerance) << c.sum;
    }
    // Between the table points the curve rises steadily, from the identity
    // at the knee to the ceiling (to the rounding of the Hermite sums).
    for (const bool tape : { true, false })
    {
        double previous = clipOf (0.45, tape);
        EXPECT_NEAR (clipOf (0.4501, tape), 0.4501, 1e-6);
        for (double s = 0.46; s <= 1.6; s += 0.0037)
        {
            const double y = clipOf (s, tape);
            EXPECT_GE (y, previous - 1e-15) << s;
            EXPECT_LE (y, s + 1e-15) << s;
            previous = y;
        }
    }
}

TEST (TwoBusStage, InputsBeyondEightDriveTheLinearBankOnly)
{
    // The pre-filter path holds its input to +-8; the linear bank takes the
    // raw sample.
    auto linear10 = bareStage (0.1, 0.0, 0.0), linear8 = bareStage (0.1, 0.0, 0.0);
    EXPECT_EQ (processSample (*linear10, false, DoublePair { 10.0, -10.0 })[0], clipOf (1.0, false));
    EXPECT_EQ (processSample (*linear8, false, DoublePair { 8.0, -8.0 })[0], clipOf (0.8, false));
    for (const int bank : { 1, 2 })
    {
        auto at10 = bareStage (0.0, bank == 1 ? 0.01 : 0.0, bank == 2 ? 0.001 : 0.0);
        auto at8 = bareStage (0.0, bank == 1 ? 0.01 : 0.0, bank == 2 ? 0.001 : 0.0);
        for (int n = 0; n < 8; ++n)
        {
            const double a = processSample (*at10, false, DoublePair { 10.0, -10.0 })[0];
            const double b = processSample (*at8, false, DoublePair { 8.0, -8.0 })[0];
            EXPECT_EQ (a, b) << "bank " << bank << ", sample " << n;
            EXPECT_GT (std::fabs (a), 0.001);
        }
    }
}

TEST (TwoBusStage, PreFilterIsUnityAtDcAndFallsTowardsAQuarterOfTheRate)
{
    // Through the quadratic bank alone (direct gain 1, small sums pass the
    // clip unchanged) the stage puts out l squared, whose mean over a sine
    // is half the squared amplitude of the pre-filter's output.
    struct Case
    {
        double fraction; // of the running rate
        double db;
        double tolerance; // the stated figures are rounded to 0.1 dB
    };
    for (const auto c : { Case { 0.0, 0.0, 1e-9 }, Case { 0.2, -1.8, 0.05 }, Case { 0.25, -4.6, 0.05 } })
    {
        auto stage = bareStage (0.0, 1.0, 0.0);
        const double amplitude = 0.5;
        double sum = 0.0;
        const int settle = 400, length = 4000;
        for (int n = 0; n < length; ++n)
        {
            const double x = c.fraction == 0.0 ? amplitude : amplitude * std::sin (2.0 * M_PI * c.fraction * n + 0.3);
            const double y = processSample (*stage, false, DoublePair { x, x })[0];
            if (n >= settle)
                sum += y;
        }
        const double meanSquare = sum / (length - settle);
        const double db = 10.0 * std::log10 (c.fraction == 0.0 ? meanSquare / (amplitude * amplitude)
                                                                : 2.0 * meanSquare / (amplitude * amplitude));
        EXPECT_NEAR (db, c.db, c.tolerance) << c.fraction;
    }
}

TEST (TwoBusStage, DesignRateNearestTheRunningRate)
{
    struct Case
    {
        double running;
        int designRate;
    };
    // 48 kHz wins over 44.1 kHz only when strictly nearer, 96 kHz only when
    // strictly nearer than that.
    const Case cases[] = { { 44100.0, 0 }, { 46050.0, 0 }, { 46051.0, 1 }, { 48000.0, 1 }, { 72000.0, 1 },
                           { 72001.0, 2 }, { 88200.0, 2 }, { 96000.0, 2 }, { 176400.0, 2 }, { 192000.0, 2 },
                           { 768000.0, 2 } };
    for (const auto& c : cases)
        EXPECT_EQ (nearestDesignRate (c.running), c.designRate) << c.running;
}

Complex responseOf (const StoredBank& bank, Complex w)
{
    Complex h = bank.directGain;
    for (int k = 0; k < bank.numModes; ++k)
    {
        const auto& m = bank.modes[k];
        const Complex p (m.a, m.w), r (m.c, m.e);
        h += r * w / (1.0 - p * w);
        if (m.w != 0.0)
            h += std::conj (r) * w / (1.0 - std::conj (p) * w);
    }
    return h;
}

TEST (TwoBusStage, DesignsAreUsedAsStoredAtTheirRatesAndMappedElsewhere)
{
    // At a design rate the stored banks are used as they are (but for the
    // 3e-8 off design 1's linear gain at 48 kHz). Elsewhere each bank is the
    // stored one with z^-1 replaced by the all-pass (z^-1 + t) / (1 + t z^-1):
    // at every frequency its response is the stored response at the
    // all-pass's point of the circle.
    struct Case
    {
        double base;
        int factor;
        int from; // design rate index, -1 for unmapped
    };
    const Case cases[] = { { 44100.0, 1, -1 }, { 48000.0, 1, -1 }, { 96000.0, 1, -1 }, { 48000.0, 2, -1 },
                           { 88200.0, 1, 2 },  { 176400.0, 1, 2 }, { 192000.0, 1, 2 }, { 44100.0, 4, 2 } };
    for (const auto& c : cases)
    {
        auto block = std::make_unique<StageBlock>();
        setUpBlock (*block, c.base, c.factor);
        const double m = c.base * c.factor;
        const int from = c.from >= 0 ? c.from : nearestDesignRate (m);
        const double o = designRates[from], t = (o - m) / (o + m);
        double worst = 0.0;
        for (int n = 0; n < numDesigns; ++n)
            for (int k = 0; k < 3; ++k)
            {
                const auto& stored = storedBanks[from][n][k];
                const auto& used = block->designs[n].banks[k];
                ASSERT_EQ (used.numModes, stored.numModes);
                if (c.from < 0)
                {
                    const double lowered = n == 1 && k == 0 && m == 48000.0 ? 3e-8 : 0.0;
                    EXPECT_EQ (used.directGain, stored.directGain - lowered) << m << " Hz, design " << n << ", bank " << k;
                    for (int i = 0; i < stored.numModes; ++i)
                        EXPECT_EQ (used.modes[i].c, stored.modes[i].c);
                    continue;
                }
                for (double f = 10.0; f < 0.5 * m; f *= 1.37)
                {
                    const Complex w = std::polar (1.0, -2.0 * M_PI * f / m);
                    const Complex mapped = responseOf (used, w), original = responseOf (stored, (w + t) / (1.0 + t * w));
                    worst = std::max (worst, std::abs (mapped - original) / std::max (std::abs (original), 1e-3 * std::abs (stored.directGain)));
                }
                for (int i = 0; i < used.numModes; ++i)
                    EXPECT_LT (std::hypot (used.modes[i].a, used.modes[i].w), 1.0) << "poles stay inside the unit circle";
            }
        // Double-precision arithmetic on the poles and weights.
        EXPECT_LT (worst, 1e-9) << m << " Hz";
    }
}

TEST (TwoBusStage, EachDesignTakesItsSetsRowsAndBlend)
{
    struct Case
    {
        double base;
        int factor;
        int design;
        const double* X;
        const double* P;
        const double* Q;
        double F;
        double K;
        bool crossTerms, plainMemory, memorySection;
    };
    const Case cases[] = {
        // 48 kHz: the memory section, cross coefficients from X; the blends
        // of designs 0, 1 and 12 with their own rows, and design 1's set P.
        { 48000, 1, 0, familyExtendedSets[0], nullptr, baseRate48EnvelopeRows[0], 0.34418266263685704, familyExtendedSets[0][6], true, false, true },
        { 48000, 1, 1, ownExtendedSets[0], envelopeBlendSet, baseRate48EnvelopeRows[1], 0.6798538335113508, ownExtendedSets[0][6], true, false, true },
        { 48000, 1, 12, ownExtendedSets[1], nullptr, baseRate48EnvelopeRows[2], 0.46073026400176204, ownExtendedSets[1][6], true, false, true },
        { 48000, 1, 17, ownExtendedSets[2], nullptr, envelopeRows[1][2], 0.0, ownExtendedSets[2][6], true, false, true },
        { 48000, 1, 5, familyExtendedSets[1], nullptr, envelopeRows[1][1], 0.0, familyExtendedSets[1][6], true, false, true },
        // 96 kHz: the tape stage's own blend, row and cross coefficients.
        { 96000, 1, 0, familyExtendedSets[0], nullptr, tape96EnvelopeRow, 0.561658863795581, tape96CrossCoefficients[0], true, false, false },
        { 96000, 1, 12, ownExtendedSets[1], nullptr, envelopeRows[2][2], 0.0, defaultCrossRows[2][0], true, false, false },
        { 44100, 1, 1, ownExtendedSets[0], nullptr, envelopeRows[0][1], 0.0, defaultCrossRows[1][0], true, false, false },
        // Not at base rate: no blends.
        { 48000, 2, 1, ownExtendedSets[0], nullptr, envelopeRows[2][1], 0.0, defaultCrossRows[1][0], true, false, false },
        { 24000, 2, 1, ownExtendedSets[0], nullptr, envelopeRows[1][1], 0.0, ownExtendedSets[0][6], true, false, true },
        // Above 96 kHz from one of the three rates: designs 0, 1, 12 take the
        // over-rate rows and plain memories.
        { 44100, 4, 0, familyExtendedSets[0], nullptr, overRateEnvelopeRows[0][0], 0.0, defaultCrossRows[0][0], false, true, false },
        { 48000, 4, 12, ownExtendedSets[1], nullptr, overRateEnvelopeRows[1][2], 0.0, defaultCrossRows[2][0], false, true, false },
        { 44100, 4, 5, familyExtendedSets[1], nullptr, nullptr, 0.0, defaultCrossRows[1][0], false, false, false },
        // Rates of their own: no rows.
        { 88200, 1, 1, ownExtendedSets[0], nullptr, nullptr, 0.0, defaultCrossRows[1][0], true, false, false },
        { 192000, 1, 0, familyExtendedSets[0], nullptr, nullptr, 0.0, defaultCrossRows[0][0], false, false, false },
    };
    for (const auto& c : cases)
    {
        auto block = std::make_unique<StageBlock>();
        setUpBlock (*block, c.base, c.factor);
        auto& stage = c.design == 0 ? block->tape : block->model;
        loadModel (stage, block->designs[c.design], c.design);
        const auto name = std::to_string (c.base) + " x" + std::to_string (c.factor) + ", design " + std::to_string (c.design);
        EXPECT_EQ (stage.X, c.X) << name;
        EXPECT_EQ (stage.P, c.P) << name;
        EXPECT_EQ (stage.Q, c.Q) << name;
        EXPECT_EQ (stage.F, c.F) << name;
        EXPECT_EQ (stage.K, c.K) << name;
        EXPECT_EQ (stage.crossTerms, c.crossTerms) << name;
        EXPECT_EQ (stage.plainMemory, c.plainMemory) << name;
        EXPECT_EQ (stage.memorySection, c.memorySection) << name;
        const double m = c.base * c.factor;
        const double hz[] = { 30.0, 100.0, 300.0, 1000.0, 3000.0, 10000.0 };
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ (stage.a[i], std::exp (-2.0 * M_PI * hz[i] / m)) << name << ", memory " << i;
    }
}

} // namespace
