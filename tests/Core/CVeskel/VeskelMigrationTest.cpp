/*
 * Runs parameter lists stored under schemas 1 and 2 through the registry's migration and checks
 * the result in real units. Each table row writes one band's shape, q, gain, range and flat tilt
 * plus the two global times into a default list, migrates that list in place, then compares the
 * rescaled positions within a rounding tolerance and the rest exactly. Two further tests cover
 * times that leave their range and the refusal of a short list or of a schema with no migration.
 * The positions are plain arithmetic on the layout of 24 bands, so a change of layout has to be
 * followed here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Core/CVeskel/VeskelParameters.h"
#include "Core/CVeskel/VeskelSettings.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"

using namespace orvik;
using namespace orvik::veskel;

namespace
{

// Stored lists of the two older schemas, written in real units through the
// current descriptors (the older lists shared positions and ranges), then
// migrated and read back the same way.
TEST (VeskelMigration, OlderSchemasRescaleQGainsRangesAndTimes)
{
    struct Case
    {
        const char* what;
        int schema;
        int shape;
        // Matters only together with the Tilt Shelf shape: it keeps the shelf warp off the q,
        // while schema 1 still halves the gain and the range.
        bool flatTilt;
        double q, gain, range;                // stored
        // Schema 1 turns a shelf's q into 2 q^2 before the warp, so 0.5 stays 0.5 and then becomes
        // 0.4776090. Bell, Notch, Band Pass and All Pass get q x sqrt 2 instead, and 30 x
        // 1.4142136 = 42.4 is held to 40.
        double wantQ, wantGain, wantRange;    // after the migration
    };
    // Shelf Q values of both schemas are warped by q^1.0660980810234542:
    // 2 -> 2.0937629, 0.5 -> 0.4776090, 2.5 -> 2.6560918.
    // clang-format off
    const Case cases[] = {
        { "1: Bell q x sqrt 2",             1, bell,      false, 1.0,  6.0,  -6.0,  1.4142136, 6.0,  -6.0 },
        { "1: Notch",                       1, notch,     false, 2.0,  0.0,  -6.0,  2.8284271, 0.0,  -6.0 },
        { "1: Band Pass",                   1, bandPass,  false, 0.5,  0.0,  -6.0,  0.7071068, 0.0,  -6.0 },
        { "1: All Pass at the bottom",      1, allPass,   false, 0.05, 0.0,  -6.0,  0.0707107, 0.0,  -6.0 },
        { "1: Bell held at 40",             1, bell,      false, 30.0, 3.0,  -6.0,  40.0,      3.0,  -6.0 },
        { "1: Low Shelf 2 q^2, warped",     1, lowShelf,  false, 1.0,  6.0,  -6.0,  2.0937629, 6.0,  -6.0 },
        { "1: High Shelf",                  1, highShelf, false, 0.5,  -9.0, 4.0,   0.4776090, -9.0, 4.0 },
        { "1: Tilt Shelf halves its gains", 1, tiltShelf, false, 1.0,  12.0, -10.0, 2.0937629, 6.0,  -5.0 },
        { "1: flat tilt: halved, unwarped", 1, tiltShelf, true,  0.5,  12.0, -10.0, 0.5,       6.0,  -5.0 },
        { "1: Low Cut keeps q",             1, lowCut,    false, 3.0,  6.0,  -6.0,  3.0,       6.0,  -6.0 },
        { "1: High Cut keeps q",            1, highCut,   false, 0.25, 6.0,  -6.0,  0.25,      6.0,  -6.0 },
        { "2: Bell untouched",              2, bell,      false, 1.0,  6.0,  -6.0,  1.0,       6.0,  -6.0 },
        { "2: Low Shelf warped",            2, lowShelf,  false, 2.0,  6.0,  -6.0,  2.0937629, 6.0,  -6.0 },
        { "2: High Shelf warped",           2, highShelf, false, 2.5,  6.0,  -6.0,  2.6560918, 6.0,  -6.0 },
        { "2: Tilt Shelf warped, not halved", 2, tiltShelf, false, 0.5, 12.0, -10.0, 0.4776090, 12.0, -10.0 },
        { "2: flat tilt untouched",         2, tiltShelf, true,  0.5,  12.0, -10.0, 0.5,       12.0, -10.0 },
        { "2: Notch untouched",             2, notch,     false, 7.0,  0.0,  -6.0,  7.0,       0.0,  -6.0 },
    };
    // clang-format on
    const auto d = buildVeskelParameterDescriptors();
    // Read back through floats: half a float step of each law's range,
    // doubled (the migration itself rounds once more into a float).
    const auto tolerance = [&] (std::size_t i, double want) {
        const auto& p = d[i];
        // On the logarithmic law an error in the normalised value grows with the real value, as
        // want x ln (maximum / minimum); on the linear law it is the same everywhere. The band
        // range, -30 to 30 dB, is thus allowed 60 x 2.4e-7, about 1.4e-5 dB.
        const double span = p.law == 1 ? std::fabs (want) * std::log (p.maximum / p.minimum) : p.maximum - p.minimum;
        return 2.4e-7 * span;
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto values = registry::getDefaultParameterValues ("c-veskel");
        const int band = 6; // band 7, away from both ends of the list
        // Band 7 starts at 42, which puts its shape at 43, its gain at 46 and its q at 47. Its
        // range is at 170 + 18 = 188 and its flat tilt at 245 + 24 = 269.
        const auto base = 7u * band;
        // Nine shapes share the span from 0 to 1, so shape k is stored as k / 8.
        values[base + 1] = (float) c.shape / 8.0f;
        values[base + 5] = d[base + 5].toNormalised (c.q);
        values[base + 4] = d[base + 4].toNormalised (c.gain);
        values[170 + 3 * band] = d[170 + 3 * band].toNormalised (c.range);
        values[245 + 4 * band] = c.flatTilt ? 1.0f : 0.0f;
        values[index::attackMs] = d[index::attackMs].toNormalised (3.8);
        values[index::releaseMs] = d[index::releaseMs].toNormalised (270.0);
        // The migration overwrites the list it is given, so the untouched positions need this copy
        // to be compared with.
        const auto before = values;

        ASSERT_TRUE (registry::migrateParameterSchema ("c-veskel", c.schema, values, nullptr).wasOk());

        EXPECT_NEAR (d[base + 5].toPlain (values[base + 5]), c.wantQ, tolerance (base + 5, c.wantQ));
        EXPECT_NEAR (d[base + 4].toPlain (values[base + 4]), c.wantGain, tolerance (base + 4, c.wantGain));
        EXPECT_NEAR (d[170 + 3 * band].toPlain (values[170 + 3 * band]), c.wantRange, tolerance (170 + 3 * band, c.wantRange));
        // Both schemas: attack halved, release x 1.62.
        EXPECT_NEAR (d[index::attackMs].toPlain (values[index::attackMs]), 1.9, tolerance (index::attackMs, 1.9));
        EXPECT_NEAR (d[index::releaseMs].toPlain (values[index::releaseMs]), 437.4, tolerance (index::releaseMs, 437.4));

        // Nothing else moves; in particular the other 23 Bell bands keep
        // their Q in schema 2 and scale it in schema 1.
        for (std::size_t i = 0; i < values.size(); ++i)
        {
            if (i == base + 5 || i == base + 4 || i == 170u + 3 * band || i == index::attackMs || i == index::releaseMs)
                continue;
            // The q is sixth in a band's group of seven. The bound is needed because later groups
            // reach remainder 5 as well: 173 does, but it is the range of band 2.
            const bool otherBellQ = i % 7 == 5 && i < 168;
            if (otherBellQ && c.schema == 1)
            {
                // These bands still hold the default q of 1, which schema 1 multiplies by sqrt 2.
                EXPECT_NEAR (d[i].toPlain (values[i]), 1.4142136, tolerance (i, 1.4142136)) << i;
            }
            else
            {
                // Exact on purpose: a trip through real units and back could change the last bit,
                // which a tolerance would hide.
                EXPECT_EQ (values[i], before[i]) << i;
            }
        }
    }
}

TEST (VeskelMigration, TimesAreHeldToTheirRanges)
{
    const auto d = buildVeskelParameterDescriptors();
    auto values = registry::getDefaultParameterValues ("c-veskel");
    values[index::attackMs] = d[index::attackMs].toNormalised (0.6);   // 0.3 ms, held to 0.5
    values[index::releaseMs] = d[index::releaseMs].toNormalised (4000); // 6480 ms, held to 5000
    ASSERT_TRUE (registry::migrateParameterSchema ("c-veskel", 2, values, nullptr).wasOk());
    // Held times sit exactly on the ends of their ranges, 0 and 1 once normalised, so no tolerance
    // is needed.
    EXPECT_EQ (values[index::attackMs], 0.0f);
    EXPECT_EQ (values[index::releaseMs], 1.0f);

    // A migrated list is a valid current list.
    EXPECT_TRUE (registry::validateParameterValues ("c-veskel", values.data(), values.size(), 2).wasOk());
}

TEST (VeskelMigration, OnlyFullListsMigrate)
{
    auto values = registry::getDefaultParameterValues ("c-veskel");
    values.pop_back();
    EXPECT_EQ (registry::migrateParameterSchema ("c-veskel", 2, values, nullptr).getErrorMessage(),
               "c-veskel: schema 2 migration needs the full parameter list");
    // The list is back at 542 values, so the next refusal can only come from the schema number.
    values.push_back (0.0f);
    EXPECT_EQ (registry::migrateParameterSchema ("c-veskel", 3, values, nullptr).getErrorMessage(),
               "c-veskel: no migration from parameter schema 3");
}

} // namespace
