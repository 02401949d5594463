#include <gtest/gtest.h>

#include "Core/CHarmony/HarmonyRules.h"
#include "Core/ScaleMasks.h"

namespace orvik::harmony
{
namespace
{

IntervalTable built (int key, int mask)
{
    IntervalTable t;
    buildIntervalTable (t, key, mask);
    return t;
}

// Thirds and fifths by key-relative degree, above and below, for the
// harmoniser's two diatonic scales as the shared scale table gives them.
TEST (HarmonyRules, DiatonicIntervalsByDegree)
{
    struct Row
    {
        int scaleChoice, degree;
        int third, fifth, thirdBelow, fifthBelow;
    };
    const Row rows[] = {
        { 0, 0, 4, 7, -3, -7 }, { 0, 2, 3, 7, -3, -7 }, { 0, 4, 3, 7, -4, -7 }, { 0, 5, 4, 7, -3, -6 },
        { 0, 7, 4, 7, -3, -7 }, { 0, 9, 3, 7, -4, -7 }, { 0, 11, 3, 6, -4, -7 },
        { 1, 0, 3, 7, -4, -7 }, { 1, 2, 3, 6, -4, -7 }, { 1, 3, 4, 7, -3, -7 }, { 1, 5, 3, 7, -3, -7 },
        { 1, 7, 3, 7, -4, -7 }, { 1, 8, 4, 7, -3, -6 }, { 1, 10, 4, 7, -3, -7 },
    };
    for (const int key : { 0, 2, 9 })
    {
        for (const auto& r : rows)
        {
            const auto t = built (key, scaleMaskOfChoice (r.scaleChoice));
            const int note = 60 + key + r.degree;
            SCOPED_TRACE (testing::Message() << "scale " << r.scaleChoice << " key " << key << " degree " << r.degree);
            EXPECT_EQ (intervalSemitones (t, note, 0, false), 0);
            EXPECT_EQ (intervalSemitones (t, note, 1, false), r.third);
            EXPECT_EQ (intervalSemitones (t, note, 2, false), r.fifth);
            EXPECT_EQ (intervalSemitones (t, note, 3, false), 12);
            EXPECT_EQ (intervalSemitones (t, note, 0, true), 0);
            EXPECT_EQ (intervalSemitones (t, note, 1, true), r.thirdBelow);
            EXPECT_EQ (intervalSemitones (t, note, 2, true), r.fifthBelow);
            EXPECT_EQ (intervalSemitones (t, note, 3, true), -12);
        }
    }
    // Chromatic: a major third and a fifth from every pitch class.
    const auto chromatic = built (5, scaleMaskOfChoice (2));
    for (int note = 60; note < 72; ++note)
    {
        EXPECT_EQ (intervalSemitones (chromatic, note, 1, false), 4) << note;
        EXPECT_EQ (intervalSemitones (chromatic, note, 2, true), -7) << note;
    }
}

// Two notes only (the key and its fifth): walks reach the octave before a
// second or fourth scale note of their own, which leave 12.
TEST (HarmonyRules, SparseMasksFallBackToTheOctave)
{
    const auto t = built (0, 129);
    EXPECT_EQ (t.mask, 129);
    EXPECT_EQ (intervalSemitones (t, 60, 1, false), 12);
    EXPECT_EQ (intervalSemitones (t, 60, 2, false), 12);
    EXPECT_EQ (intervalSemitones (t, 67, 1, false), 12);
    EXPECT_EQ (intervalSemitones (t, 67, 1, true), -12);
    // A single note: every step up is a whole octave.
    const auto single = built (4, 1);
    EXPECT_EQ (single.stepUp[0], 12);
    EXPECT_EQ (single.stepDown[11], -11);
    EXPECT_EQ (nearestScaleNote (single, 70.0), 64);
}

TEST (HarmonyRules, NearestScaleNote)
{
    struct Case
    {
        int key, scaleChoice;
        double midi;
        int expected;
    };
    const Case cases[] = {
        { 2, 0, 63.4, 64 },  // D major between D# and E: E, 0.6 away, against D 1.4
        { 0, 0, 61.0, 60 },  // C major, C#: a tie goes to the lower note
        { 0, 0, 61.01, 62 }, // just past the tie
        { 0, 1, 63.6, 63 },  // C minor holds E flat
        { 0, 0, 70.0, 69 },  // A# exactly, between A and B: down
        { 9, 1, 56.2, 57 },  // A minor: G# goes up to A, 0.8 against 1.2
        { 0, 0, 59.9, 60 },  // B sung sharp: C is nearer
    };
    for (const auto& c : cases)
    {
        const auto t = built (c.key, scaleMaskOfChoice (c.scaleChoice));
        EXPECT_EQ (nearestScaleNote (t, c.midi), c.expected) << c.key << " " << c.midi;
    }
}

TEST (HarmonyRules, BuildsOnlyWhenKeyOrMaskMove)
{
    IntervalTable t;
    buildIntervalTable (t, 0, 0); // outside 1..4095: chromatic
    EXPECT_EQ (t.mask, 4095);
    buildIntervalTable (t, 0, 5000);
    EXPECT_EQ (t.mask, 4095);
    EXPECT_EQ (t.stepUp[3], 1);

    // Rows of degrees the new mask lacks keep the earlier build's values:
    // degree 4 (major's third) is not in minor.
    buildIntervalTable (t, 0, scaleMaskOfChoice (0));
    EXPECT_EQ (t.mask, 2741);
    EXPECT_EQ (t.above[4][1], 3);
    buildIntervalTable (t, 0, scaleMaskOfChoice (1));
    EXPECT_EQ (t.above[4][1], 3);
    EXPECT_EQ (t.above[3][1], 4);
    EXPECT_EQ (t.stepDown[4], -1);
    // Only the key moved: rebuilt, the key enters through the lookups.
    buildIntervalTable (t, 7, scaleMaskOfChoice (1));
    EXPECT_EQ (t.key, 7);
    EXPECT_EQ (nearestScaleNote (t, 68.0), 67); // G# in G minor: a tie, down to G
    buildIntervalTable (t, 0, scaleMaskOfChoice (1));
    EXPECT_EQ (nearestScaleNote (t, 68.0), 68); // A flat belongs to C minor
}

} // namespace
} // namespace orvik::harmony
