#include "Core/SyncDivisions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik
{
namespace
{

// The divisions in choice order with their lengths at 120 BPM (as the
// table prints them, to 0.001 ms) and at the tempo bounds 20 and 999 BPM
// (to 1e-6 ms), and for each the clamp rule at 120 BPM: an applied time
// 0.0499 ms off adds nothing, one 0.0501 ms off adds the entry.
TEST (SyncDivisions, TableAtTheTempoBoundsAndTheClampRule)
{
    struct Case
    {
        const char* label;
        double ms120, ms20, ms999;
    };
    const Case cases[] = {
        { "1/64", 31.25, 187.500000, 3.753754 },   { "1/32 T", 41.667, 250.000000, 5.005005 },
        { "1/32", 62.5, 375.000000, 7.507508 },    { "1/16 T", 83.333, 500.000000, 10.010010 },
        { "1/16", 125, 750.000000, 15.015015 },    { "1/16 D", 187.5, 1125.000000, 22.522523 },
        { "1/8 T", 166.667, 1000.000000, 20.020020 }, { "1/8", 250, 1500.000000, 30.030030 },
        { "1/8 D", 375, 2250.000000, 45.045045 },  { "1/4 T", 333.333, 2000.000000, 40.040040 },
        { "1/4", 500, 3000.000000, 60.060060 },    { "1/4 D", 750, 4500.000000, 90.090090 },
        { "1/2 T", 666.667, 4000.000000, 80.080080 }, { "1/2", 1000, 6000.000000, 120.120120 },
        { "1/2 D", 1500, 9000.000000, 180.180180 }, { "1 bar", 2000, 12000.000000, 240.240240 },
        { "2 bars", 4000, 24000.000000, 480.480480 }, { "4 bars", 8000, 48000.000000, 960.960961 },
    };
    const auto labels = syncDivisionChoices();
    ASSERT_EQ (labels.size(), syncDivisionCount);
    ASSERT_EQ (std::size (cases), (std::size_t) syncDivisionCount);
    for (int i = 0; i < syncDivisionCount; ++i)
    {
        const auto& c = cases[i];
        EXPECT_EQ (labels[i], juce::String (c.label)) << i;
        EXPECT_NEAR (syncDivisionMs (i, 120.0), c.ms120, 0.0005) << c.label;
        EXPECT_NEAR (syncDivisionMs (i, 20.0), c.ms20, 5e-7) << c.label;
        EXPECT_NEAR (syncDivisionMs (i, 999.0), c.ms999, 5e-7) << c.label;

        const double wanted = syncDivisionMs (i, 120.0);
        TimingReport report;
        addSyncClamp (report, "sync-division", wanted, wanted + 0.0499);
        addSyncClamp (report, "sync-division", wanted, wanted - 0.0499);
        EXPECT_TRUE (report.empty()) << c.label;
        addSyncClamp (report, "end-division", wanted, wanted - 0.0501);
        ASSERT_EQ (report.size(), 1u) << c.label;
        EXPECT_EQ (report[0].parameter, "end-division");
        EXPECT_EQ (report[0].wantedMs, wanted);
        EXPECT_EQ (report[0].appliedMs, wanted - 0.0501);
    }
}

TEST (SyncDivisions, TempoAndIndexOutsideTheirRanges)
{
    struct Case
    {
        int index;
        double bpm, ms;
    };
    const double fallbackBeat = 428.57142857142856;
    const Case cases[] = {
        { 10, 0.0, fallbackBeat },     { 10, 19.99, fallbackBeat },  { 10, 1000.0, fallbackBeat },
        { 10, -120.0, fallbackBeat },  { 10, std::numeric_limits<double>::quiet_NaN(), fallbackBeat },
        { 10, std::numeric_limits<double>::infinity(), fallbackBeat },
        { 10, 20.0, 3000.0 },          { 10, 999.0, 60000.0 / 999.0 }, { -1, 120.0, 31.25 },
        { -1000, 120.0, 31.25 },       { 18, 120.0, 8000.0 },        { 1 << 30, 120.0, 8000.0 },
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ (syncDivisionMs (c.index, c.bpm), c.ms) << c.index << " at " << c.bpm;
}

// Exactly 0.05 ms apart (the difference of these doubles is the double
// 0.05 itself) adds nothing.
TEST (SyncDivisions, ExactlyTheLimitAddsNothing)
{
    struct Case
    {
        double wanted, applied;
        bool added;
    };
    const Case cases[] = { { 0.0, 0.05, false }, { 0.05, 0.0, false }, { 0.0, 0.0501, true },
                           { 500.0, 337.0, true }, { 31.25, 69.0, true }, { 2000.0, 2000.0, false } };
    for (const auto& c : cases)
    {
        TimingReport report;
        addSyncClamp (report, "spring-division", c.wanted, c.applied);
        EXPECT_EQ (report.size(), c.added ? 1u : 0u) << c.wanted << " -> " << c.applied;
    }
}

// No module type clamps anything yet at its defaults; a list that is not
// the type's own, or an unknown type, never reports.
TEST (SyncDivisions, ReportsOnlyForAFullListOfAKnownType)
{
    for (const auto* row : registry::moduleRows())
    {
        const auto typeId = row->entry.typeId;
        const auto values = registry::getDefaultParameterValues (typeId);
        EXPECT_TRUE (reportSyncClamps (typeId, values.data(), values.size(), 120.0).empty()) << typeId;
        EXPECT_TRUE (reportSyncClamps (typeId, nullptr, 0, 120.0).empty()) << typeId;
    }
    const float values[20] {};
    EXPECT_TRUE (reportSyncClamps ("c-unknown", values, 20, 120.0).empty());
}

} // namespace
} // namespace orvik
