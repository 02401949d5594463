#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Core/CVorrin/VorrinPresets.h"

using namespace orvik::vorrin;

namespace
{

TEST (VorrinPresets, TableRowsInOrder)
{
    ASSERT_EQ (vorrinPresets.size(), 36u);
    for (std::size_t i = 0; i < vorrinPresets.size(); ++i)
    {
        char id[16];
        std::snprintf (id, sizeof id, "vorrin.%02d", (int) i + 1);
        EXPECT_STREQ (vorrinPresets[i].identifier, id);
    }
    EXPECT_STREQ (vorrinPresets[0].label, "Underworld");
    EXPECT_STREQ (vorrinPresets[33].label, "Vault Warp");
    EXPECT_STREQ (vorrinPresets[35].label, "Unquiet Hall");
    EXPECT_EQ (vorrinPresets[11].noiseAmount, 0.8462);
    EXPECT_EQ (vorrinPresets[24].outputGainDb, -3.0);
}

// The XS curve: 0 silences the four scaled values, 0.5 is the table, 1 is
// min (1, k v) with k = 1 / v held to 4/3..4; the others pass unscaled.
TEST (VorrinPresets, XsScalesFourValues)
{
    struct Case
    {
        const char* name;
        int index;
        double xs;
        PresetValues expected;
    };
    const Case cases[] = {
        { "Vault Warp at 100 %", 33, 1.0, { 0, 1, 69, 1, 0.0308, 0, 1.2 } },
        { "Underworld at 50 %", 0, 0.5, { -9.57, 0.5077, 666, 0.3462, 0.3462, 0.1538, 0 } },
        { "Underworld at 0 %", 0, 0.0, { -9.57, 0, 666, 0, 0, 0, 0 } },
        // v = 0.1538 < 0.25: k = 4, at x = 1: 4 v; v = 0.3462: k = 2.8885.., k v = 1.
        { "Underworld at 100 %", 0, 1.0, { -9.57, 1, 666, 1, 1, 4 * 0.1538, 0 } },
        // At x = 0.25: ((2k - 4) / 16 + (4 - k) / 4) v; k = 1 / v for 0.5692
        // and 0.6, held to 4 for 0.1846 and 0.1462.
        { "Wine of Lethe at 25 %", 2, 0.25, { -4.018, 0.5692 * (( 2 * (1 / 0.5692) - 4) / 16 + (4 - 1 / 0.5692) / 4), 586,
                                                0.6 * ((2 / 0.6 - 4) / 16 + (4 - 1 / 0.6) / 4),
                                                0.1846 * ((2 * 4.0 - 4) / 16 + 0.0), 0.1462 * ((2 * 4.0 - 4) / 16), 0 } },
        { "index -1 reads the first row", -1, 0.5, { -9.57, 0.5077, 666, 0.3462, 0.3462, 0.1538, 0 } },
        { "index 40 reads the last row", 40, 0.5, { 0, 0.1154, 1333, 0.0846, 0.6692, 0, 1.2 } },
        { "XS above 1 is held at 1", 33, 7.0, { 0, 1, 69, 1, 0.0308, 0, 1.2 } },
        { "XS below 0 is held at 0", 33, -2.0, { 0, 0, 69, 0, 0, 0, 1.2 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto p = readPreset (c.index, c.xs);
        // Every value is a few operations on the table's doubles.
        EXPECT_NEAR (p.pitchSemitones, c.expected.pitchSemitones, 1e-12);
        EXPECT_NEAR (p.pitchWobble, c.expected.pitchWobble, 1e-12);
        EXPECT_NEAR (p.echoMs, c.expected.echoMs, 1e-12);
        EXPECT_NEAR (p.echoFeedback, c.expected.echoFeedback, 1e-12);
        EXPECT_NEAR (p.reverbAmount, c.expected.reverbAmount, 1e-12);
        EXPECT_NEAR (p.noiseAmount, c.expected.noiseAmount, 1e-12);
        EXPECT_NEAR (p.outputGainDb, c.expected.outputGainDb, 1e-12);
    }
    for (const auto& row : vorrinPresets)
        EXPECT_NEAR (xsCurve (row.reverbAmount, 0.5), row.reverbAmount, 1e-15) << row.label << ": the table at 50 % (to rounding)";
}

TEST (VorrinPresets, SyncedEchoIsTheNearestDivisionInRange)
{
    struct Case
    {
        double echoMs, bpm, expected;
    };
    const Case cases[] = {
        { 666, 120, 2000.0 / 3.0 },    // 4/3 beat of 500 ms
        { 69, 140, 60000.0 / 140 / 6 }, // 1/6 beat: 71.43, the nearest within 69..1333
        { 1219, 120, 1000 },            // 2 beats; 3 beats (1500) lies outside
        { 1333, 140, 60000.0 / 140 * 3 }, // 1285.71
        // At 20 BPM the shortest division is 187.5 ms: 69 ms takes it.
        { 69, 20, 187.5 },
        // A tempo outside 20..999 plays at 140.
        { 69, 19.99, 60000.0 / 140 / 6 },
        { 69, std::numeric_limits<double>::quiet_NaN(), 60000.0 / 140 / 6 },
        // At 999 BPM 1/16 beat is 3.75 ms and 16 beats 960.96 ms: 1333 takes 16.
        { 1333, 999, 16 * 60000.0 / 999 },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (syncEchoTime (c.echoMs, c.bpm), c.expected, 1e-9) << c.echoMs << " ms at " << c.bpm;
    EXPECT_NEAR (syncEchoTime (666, 120), 666.67, 0.005);
    EXPECT_NEAR (syncEchoTime (69, 140), 71.43, 0.005);
}

} // namespace
