/*
 * Checks the halfband filters of the oversampler from two sides. The first test loads the float
 * coefficients of each stage and measures their frequency response against pass and stop limits.
 * The second runs the design tool again and compares its result with the stored double tables.
 * Both work on the even taps alone, because the odd taps of a halfband filter are zero except for
 * the centre one.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Core/CVt7/HalfbandPrototypes.h"
#include "Core/CVt7/OversamplingChain.h"
#include "tools/vt7-halfband/HalfbandDesign.h"

namespace
{

// Zero-phase response of a stage from its n stored coefficients: the
// prototype has 2n - 1 taps, c[k] is tap 2k, the centre tap (0.5) is n - 1.
double response (const std::vector<float>& c, double f)
{
    // Tap 2k lies 2k - (n - 1) samples from the centre: for n = 60 the offsets run from -59 to 59.
    // The cosine sum is the full response only while the taps are symmetric.
    const int n = (int) c.size();
    double h = 0.5;
    for (int k = 0; k < n; ++k)
        h += c[(std::size_t) k] * std::cos (2.0 * M_PI * f * (2 * k - (n - 1)));
    return h;
}

// passDb bounds the deviation from 0 dB in both directions, while stopDb is a ceiling. stored is
// (taps + 1) / 2, such as 60 for 119 taps, and init fills a buffer of that size.
struct Target
{
    const char* name;
    void (*init) (float*);
    int stored;
    double passEdge, passDb, stopEdge, stopDb;
};

// Frequencies as fractions of the doubled rate.
const Target targets[] = {
    { "119 taps", &orvik::vt7::initHalfbandStage1, 60, 0.22, 0.0002, 0.28, -92.6 },
    { "79 taps", &orvik::vt7::initHalfbandStage2, 40, 0.22, 0.002, 0.28, -74.0 },
    { "51 taps", &orvik::vt7::initHalfbandStage3, 26, 0.20, 0.002, 0.30, -74.7 },
    { "39 taps", &orvik::vt7::initHalfbandStage4, 20, 0.20, 0.06, 0.32, -78.4 },
};

TEST (HalfbandDesign, StoredStagesMeetTheirResponseTargets)
{
    for (const auto& t : targets)
    {
        std::vector<float> c ((std::size_t) t.stored);
        t.init (c.data());

        double sum = 0.0;
        for (const auto x : c)
            sum += x;
        // With the centre tap of 0.5 this makes the gain at DC exactly one.
        EXPECT_NEAR (sum, 0.5, 1e-6) << t.name;

        double worstPass = 0.0, worstStop = -400.0;
        // The grid has 4001 points, 0.000125 apart, with both ends included. Points between the
        // two edges belong to the transition band and are not judged.
        for (int i = 0; i <= 4000; ++i)
        {
            const double f = 0.5 * i / 4000.0;
            const double db = 20.0 * std::log10 (std::max (std::fabs (response (c, f)), 1e-30));
            if (f <= t.passEdge)
                worstPass = std::max (worstPass, std::fabs (db));
            if (f >= t.stopEdge)
                worstStop = std::max (worstStop, db);
        }
        EXPECT_LE (worstPass, t.passDb) << t.name;
        EXPECT_LE (worstStop, t.stopDb) << t.name;
    }
}

TEST (HalfbandDesign, TheDesignToolReproducesTheCommittedTables)
{
    const double* tables[] = { orvik::vt7::halfbandPrototype119Taps, orvik::vt7::halfbandPrototype79Taps,
                               orvik::vt7::halfbandPrototype51Taps, orvik::vt7::halfbandPrototype39Taps };
    int count = 0;
    const auto* designs = orvik::tools::valveCascadeTargets (count);
    ASSERT_EQ (count, 4);
    for (int d = 0; d < count; ++d)
    {
        const auto& target = designs[d];
        const auto taps = orvik::tools::designHalfbandPrototype (target);
        ASSERT_EQ ((int) taps.size(), (target.taps + 1) / 2);
        double sum = 0.0;
        for (std::size_t k = 0; k < taps.size(); ++k)
        {
            // The absolute part of the tolerance keeps the test meaningful for taps close to zero.
            EXPECT_NEAR (tables[d][k], taps[k], 1e-9 * std::fabs (taps[k]) + 1e-15) << target.taps << " taps, h[" << 2 * k << "]";
            sum += tables[d][k];
        }
        // The design keeps the taps and the even-tap sum it was given.
        EXPECT_NEAR (sum, target.evenSum, 1e-9);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ (tables[d][k], target.fixedTaps[k]);
        // These are the neighbours of the centre tap: for 60 stored taps, entries 29 and 30 are
        // h[58] and h[60] around h[59].
        EXPECT_EQ (tables[d][taps.size() / 2 - 1], target.nearCentre);
        EXPECT_EQ (tables[d][taps.size() / 2], target.nearCentre);
    }
}

} // namespace
