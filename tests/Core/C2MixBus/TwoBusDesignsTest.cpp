/*
 * Holds the stored coefficient tables of the two-bus processor against the design tool that
 * calculates them, and checks the properties the tables must have. The first test recomputes the
 * designs and compares them number by number. The second checks that the filter banks die away and
 * respond like the section cascades they come from, and the third checks the shape of the soft
 * clip curves. The second takes its responses from freshly designed banks, so that result carries
 * over to the stored ones through the agreement shown by the first.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Core/C2MixBus/TwoBusDesigns.h"
#include "tools/twobus-designs/TwoBusDesign.h"

using namespace orvik;

namespace
{

namespace tool = orvik::tools::twobus;

// The committed numbers were printed with 17 significant digits, so they read
// back as the very doubles the tool computes; the bound leaves room for a
// compiler that rounds the tool's own sums otherwise.
bool same (double committed, double designed)
{
    // The designed value sets the scale, so the argument order matters: at 0.5 the bound is 5e-13.
    // For a designed 0 it shrinks to 1e-300, and the stored value has to be 0 for all practical
    // purposes.
    return std::fabs (committed - designed) <= 1e-12 * std::fabs (designed) + 1e-300;
}

template <typename Designed>
int countDifferences (const double* committed, const Designed& designed, int n)
{
    // Counting gives one failure per table, with the number of entries that are off, instead of a
    // message for each entry. The caller has to make sure that both sides hold n entries.
    int differences = 0;
    for (int i = 0; i < n; ++i)
        differences += same (committed[i], designed[(std::size_t) i]) ? 0 : 1;
    return differences;
}

TEST (TwoBusDesigns, TheDesignToolReproducesTheCommittedTables)
{
    const auto t = tool::designTables();
    for (int r = 0; r < twobus::numDesignRates; ++r)
        for (int d = 0; d < twobus::numDesigns; ++d)
            for (int b = 0; b < 3; ++b)
            {
                const auto& committed = twobus::storedBanks[r][d][b];
                const auto& designed = t.banks[r][d][b];
                // A mismatch has to end the test here, because the stored count bounds the index
                // into designed.modes below.
                ASSERT_EQ (committed.numModes, (int) designed.modes.size()) << r << "/" << d << "/" << b;
                EXPECT_TRUE (same (committed.directGain, designed.directGain)) << r << "/" << d << "/" << b;
                for (int k = 0; k < committed.numModes; ++k)
                {
                    const auto& m = committed.modes[k];
                    const auto& e = designed.modes[(std::size_t) k];
                    EXPECT_TRUE (same (m.a, e.a) && same (m.w, e.w) && same (m.c, e.c) && same (m.e, e.e))
                        << "rate " << r << ", design " << d << ", bank " << b << ", mode " << k;
                }
                for (int k = committed.numModes; k < twobus::maxModes; ++k)
                    EXPECT_TRUE (committed.modes[k].a == 0.0 && committed.modes[k].c == 0.0) << "unused modes stay 0";
            }
    for (int f = 0; f < 3; ++f)
    {
        EXPECT_EQ (countDifferences (twobus::familyExtendedSets[f], t.familySets[(std::size_t) f], twobus::extendedSetSize), 0) << f;
        EXPECT_EQ (countDifferences (twobus::ownExtendedSets[f], t.ownSets[(std::size_t) f], twobus::extendedSetSize), 0) << f;
        EXPECT_EQ (countDifferences (twobus::defaultCrossRows[f], t.crossRows[(std::size_t) f], twobus::crossCount), 0) << f;
        EXPECT_EQ (countDifferences (twobus::baseRate48EnvelopeRows[f], t.baseRate48Rows[(std::size_t) f], twobus::envelopeRowSize), 0);
        for (int r = 0; r < 3; ++r)
        {
            EXPECT_EQ (countDifferences (twobus::envelopeRows[r][f], t.envelopeRows[(std::size_t) r][(std::size_t) f], twobus::envelopeRowSize), 0);
            EXPECT_EQ (countDifferences (twobus::overRateEnvelopeRows[r][f], t.overRateRows[(std::size_t) r][(std::size_t) f], twobus::envelopeRowSize), 0);
        }
    }
    EXPECT_EQ (countDifferences (twobus::envelopeBlendSet, t.blendSet, twobus::extendedSetSize), 0);
    EXPECT_EQ (countDifferences (twobus::tape96EnvelopeRow, t.tape96Row, twobus::envelopeRowSize), 0);
    EXPECT_EQ (countDifferences (twobus::tape96CrossCoefficients, t.tape96Cross, twobus::crossCount), 0);
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < twobus::softClipPoints; ++i)
        {
            // The tool keeps a point as a pair, value first and slope second, where the stored
            // table has named fields.
            EXPECT_TRUE (same (twobus::softClipTables[k][i].value, t.softClip[(std::size_t) k][(std::size_t) i][0])) << k << "/" << i;
            EXPECT_TRUE (same (twobus::softClipTables[k][i].slope, t.softClip[(std::size_t) k][(std::size_t) i][1])) << k << "/" << i;
        }
}

TEST (TwoBusDesigns, BanksAreStableModalFormsOfTheirCascades)
{
    const auto t = tool::designTables();
    for (int r = 0; r < twobus::numDesignRates; ++r)
        for (int d = 0; d < twobus::numDesigns; ++d)
            for (int b = 0; b < 3; ++b)
            {
                const auto& bank = twobus::storedBanks[r][d][b];
                EXPECT_GE (bank.numModes, 10);
                EXPECT_LE (bank.numModes, 24);
                // Gathered over the whole bank, which must hold at least one mode with w at 0 and
                // at least one with w above 0; a bank of one kind alone fails.
                bool real = false, complexPair = false;
                for (int k = 0; k < bank.numModes; ++k)
                {
                    const auto& m = bank.modes[k];
                    // The magnitude is the factor by which a mode shrinks per sample: at 0.999
                    // about 37 % is left after 1000 samples, while at 1 it would ring on forever.
                    EXPECT_LT (std::hypot (m.a, m.w), 1.0);
                    EXPECT_GE (m.w, 0.0) << "a pair is stored by its upper pole";
                    if (m.w == 0.0)
                    {
                        EXPECT_EQ (m.e, 0.0) << "a real mode has a real weight";
                    }
                    real = real || m.w == 0.0;
                    complexPair = complexPair || m.w > 0.0;
                }
                EXPECT_TRUE (real && complexPair);

                // The modes are the cascade the tool drew them from: same
                // response to double precision.
                const double fs = twobus::designRates[r];
                double scale = 1.0;
                // The call takes scale as well as returning the sections, and both go into
                // cascadeResponse, so it has to come before the comparison.
                const auto sections = tool::bankSections (d, b, fs, scale);
                // The last frequency follows the rate and stays just under half of it, 23520 Hz at
                // 48 kHz, so the top of the band is compared at every rate.
                for (const double f : { 20.0, 100.0, 1000.0, 5000.0, 15000.0, 0.49 * fs })
                {
                    const auto cascade = tool::cascadeResponse (sections, scale, f, fs);
                    const auto modes = tool::modalResponse (t.banks[r][d][b], f, fs);
                    // The bound is relative, with 1e-12 added for frequencies where the cascade
                    // lets almost nothing through and a purely relative bound would be too tight.
                    EXPECT_LT (std::abs (modes - cascade), 1e-9 * std::abs (cascade) + 1e-12) << d << "/" << b << " at " << f;
                }
                // Linear banks pass 1 kHz at unity; the others are small.
                const double at1k = std::abs (tool::modalResponse (t.banks[r][d][b], 1000.0, fs));
                // Bank 0 is the linear one. For the other two, a gain below 0.01 means more than
                // 40 dB under unity.
                if (b == 0)
                {
                    EXPECT_NEAR (at1k, 1.0, 1e-9);
                }
                else
                {
                    EXPECT_LT (at1k, 0.01);
                }
            }
}

TEST (TwoBusDesigns, SoftClipTablesFollowTheIdentityThenFlattenToTheirCeilings)
{
    struct Table
    {
        double knee, ceiling, at075, at103125, at13125;
    };
    // The second curve has all but reached its ceiling by 1.3125, at 0.966051, while the first
    // still has about 0.0045 to climb from there.
    const Table tables[2] = { { 0.45, 0.9885531663894652, 0.735230, 0.916060, 0.984004 },
                              { 0.67, 0.9660509824752808, 0.749146, 0.940148, 0.966051 } };
    // Points 0 to 128 span 0 to 1.5 in steps of 0.01171875. Slopes are stored per step and not per
    // unit of s, which is why the identity has a slope of step instead of 1.
    constexpr double step = 1.5 / 128.0;
    for (int k = 0; k < 2; ++k)
    {
        const auto* p = twobus::softClipTables[k];
        const auto& t = tables[k];
        for (int i = 0; i < twobus::softClipPoints; ++i)
        {
            const double s = i * step;
            // For the knee at 0.45 this covers points 0 to 38, since point 38 lies at 0.4453 and
            // point 39 at 0.4570; for 0.67 it ends with point 57.
            if (s <= t.knee)
            {
                EXPECT_NEAR (p[i].value, s, 1e-6) << k << "/" << i;
                EXPECT_NEAR (p[i].slope, step, 1e-6 * step) << k << "/" << i;
            }
            if (i > 0)
            {
                EXPECT_GE (p[i].value, p[i - 1].value) << "monotone, " << k << "/" << i;
            }
            EXPECT_GE (p[i].slope, 0.0);
            EXPECT_LE (p[i].slope, step * (1.0 + 1e-12)) << "no steeper than the identity";
            // Slopes may only fall from point to point, so the curve bends one way. The 1e-12
            // absorbs rounding below the knee, where neighbouring slopes are meant to be equal.
            if (i > 0)
            {
                EXPECT_LE (p[i].slope, p[i - 1].slope * (1.0 + 1e-12)) << "flattening, " << k << "/" << i;
            }
        }
        // The last point sits exactly on the ceiling with no slope left, so holding that value
        // beyond 1.5 continues the curve without a jump or a kink.
        EXPECT_EQ (p[128].value, t.ceiling);
        EXPECT_EQ (p[128].slope, 0.0);
        // The rows at |s| = 0.75, 1.03125 and 1.3125 (points 64, 88, 112).
        EXPECT_NEAR (p[64].value, t.at075, 5e-7);
        // The expected numbers carry six decimals, so 5e-7 is half a unit of their last digit.
        EXPECT_NEAR (p[88].value, t.at103125, 5e-7);
        EXPECT_NEAR (p[112].value, t.at13125, 5e-7);
    }
}

} // namespace
