#include <gtest/gtest.h>

#include <cmath>

#include "Core/COpto/LevelerProfile.h"

using namespace orvik::opto;

namespace
{

double toDb (double linear)
{
    return 20.0 * std::log10 (linear);
}

enum class Table
{
    peakReduction,
    gain
};

double law (const LevelerProfile& p, Table t, double position)
{
    return t == Table::peakReduction ? p.peakReductionGain (position) : p.makeupGain (position);
}

// The knob laws in dB at chosen positions: the defaults, points, the middle
// of a segment and the ends.
TEST (LevelerProfile, KnobLawsGiveTheTabledLevels)
{
    struct Case
    {
        const char* what;
        const LevelerProfile& profile;
        Table table;
        double position;
        double expectedDb;
        double toleranceDb;
    };
    const Case cases[] = {
        // Detector gain at the default peak reduction, and makeup at the
        // default gain positions (about unity).
        { "valve detector at 35", valveLevelerProfile, Table::peakReduction, 35.0, 16.85, 0.005 },
        { "solid-state detector at 35", solidStateLevelerProfile, Table::peakReduction, 35.0, 8.12, 0.005 },
        { "valve makeup at 21.1", valveLevelerProfile, Table::gain, 21.1, -0.017, 0.0005 },
        { "solid-state makeup at 46.5", solidStateLevelerProfile, Table::gain, 46.5, -0.001, 0.0005 },
        // Exactly on points, between points, and held beyond the last one.
        { "valve detector on a point", valveLevelerProfile, Table::peakReduction, 50.0, 23.57, 1e-4 },
        { "valve detector mid-segment", valveLevelerProfile, Table::peakReduction, 89.5, 44.47, 1e-4 },
        { "valve detector at 100", valveLevelerProfile, Table::peakReduction, 100.0, 47.57, 1e-4 },
        { "solid-state detector at 100", solidStateLevelerProfile, Table::peakReduction, 100.0, 40.97, 1e-4 },
        { "valve makeup at 100", valveLevelerProfile, Table::gain, 100.0, 37.7, 1e-4 },
        { "solid-state makeup at 100", solidStateLevelerProfile, Table::gain, 100.0, 26.13, 1e-4 },
        { "solid-state makeup at 56.25", solidStateLevelerProfile, Table::gain, 56.25, 4.76, 1e-4 },
        // Below the first point the linear gain fades to silence at 0.
        { "valve detector at half the first point", valveLevelerProfile, Table::peakReduction, 4.0, 5.6 + toDb (0.5), 1e-4 },
        { "solid-state makeup at a fifth of the first point", solidStateLevelerProfile, Table::gain, 2.5, -16.61 + toDb (0.2), 1e-4 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (toDb (law (c.profile, c.table, c.position)), c.expectedDb, c.toleranceDb) << c.what;
}

TEST (LevelerProfile, PositionZeroSilencesBothTables)
{
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        EXPECT_EQ (p->peakReductionGain (0.0), 0.0);
        EXPECT_EQ (p->makeupGain (0.0), 0.0);
    }
}

// The makeup law rises monotonically over the whole knob, so no position
// turns the level down while the knob goes up.
TEST (LevelerProfile, LawsRiseMonotonically)
{
    for (const auto* p : { &valveLevelerProfile, &solidStateLevelerProfile })
    {
        double lastGain = -1.0, lastDetector = -1.0;
        for (double v = 0.0; v <= 100.0; v += 0.25)
        {
            EXPECT_GE (p->makeupGain (v), lastGain) << v;
            EXPECT_GE (p->peakReductionGain (v), lastDetector) << v;
            lastGain = p->makeupGain (v);
            lastDetector = p->peakReductionGain (v);
        }
    }
}

} // namespace
