/*
 * Checks the catalogue of module types through its lookup and through its full row list. The two
 * have to agree: a lookup returns the address of the entry inside the table, and an id with no row
 * gives null. Some expectations rest on row positions, names and schema numbers, so an edit to the
 * table usually means an edit here.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"

using namespace orvik;

namespace
{

TEST (ModuleCatalogue, LookupMatchesWholeIdExactly)
{
    struct Case
    {
        std::string_view id;
        int expectedRow; // -1: no row
    };
    // The numbers are positions in moduleRows, so a row inserted earlier in the table shifts those
    // after it. The near misses include "c-tap" and "c-tape-", which lie on either side of a real
    // id.
    const Case cases[] = {
        { "c-1176", 4 },
        { "c-tape", 10 },
        { "c-tape-delay", 19 },
        { "c-vt-7", 30 },
        { "c-tune", 0 },
        { "C-1176", -1 },
        { "c-1176 ", -1 },
        { " c-1176", -1 },
        { "", -1 },
        { "c-tap", -1 },
        { "c-tape-", -1 },
        { "c-unknown", -1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id));
        const auto* row = registry::findCatalogueEntry (c.id);
        if (c.expectedRow < 0)
        {
            EXPECT_EQ (row, nullptr);
            EXPECT_FALSE (registry::isIntegrated (juce::String (std::string (c.id))));
        }
        else
        {
            ASSERT_NE (row, nullptr);
            const auto rows = registry::moduleRows();
            ASSERT_GT (rows.size(), (std::size_t) c.expectedRow);
            // Compares addresses, not contents, so a lookup that returned a copy would fail.
            EXPECT_EQ (row, &rows[(std::size_t) c.expectedRow]->entry);
            EXPECT_EQ (row->typeId, c.id);
            EXPECT_TRUE (registry::isIntegrated (juce::String (std::string (c.id))));
        }
    }
}

TEST (ModuleCatalogue, IdsAreNotMatchedByPrefix)
{
    // The id passed is a view into a longer text: only its length counts.
    const std::string longer = "c-tape-delay";
    // Six characters of the longer text give "c-tape", with "-delay" following directly in memory.
    // A lookup that read on to the terminator would find the delay row instead.
    const auto* row = registry::findCatalogueEntry (std::string_view (longer).substr (0, 6));
    ASSERT_NE (row, nullptr);
    EXPECT_EQ (row->typeId, "c-tape");
    EXPECT_EQ (row->displayName, "C-Reelan");
}

TEST (ModuleCatalogue, RowsHoldTheirSchemaVersionsAndNames)
{
    struct Case
    {
        std::string_view id;
        std::string_view displayName;
        int schema;
    };
    const Case cases[] = {
        { "c-tune", "C-Marlo", 2 },    { "c-veskel", "C-Veskel", 3 }, { "c-de-esser", "C-Sibra", 2 },
        { "c-1176", "C-Strake", 2 },   { "c-air", "C-Sirrel", 1 },    { "c-clip", "C-Shearn", 1 },
        { "c-2mixbus", "C-Duosum", 1 }, { "c-shadel", "C-Shadel", 1 }, { "c-limiter", "C-Ceilo", 1 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.id));
        const auto* row = registry::findCatalogueEntry (c.id);
        ASSERT_NE (row, nullptr);
        EXPECT_EQ (row->displayName, c.displayName);
        EXPECT_EQ (row->parameterSchema, c.schema);
    }

    // Exactly four types carry a schema above 1.
    std::set<std::string_view> migrated;
    for (const auto* row : registry::moduleRows())
        if (row->entry.parameterSchema > 1)
            migrated.insert (row->entry.typeId);
    // Comparing whole sets fails both when one of these four falls back to 1 and when another type
    // is raised.
    EXPECT_EQ (migrated, (std::set<std::string_view> { "c-tune", "c-veskel", "c-de-esser", "c-1176" }));
}

TEST (ModuleCatalogue, TableInvariants)
{
    std::set<std::string_view> ids;
    int rows = 0;
    for (const auto* module : registry::moduleRows())
    {
        const auto* row = &module->entry;
        ++rows;
        // insert reports false for an id already in the set, which exposes duplicates.
        EXPECT_TRUE (ids.insert (row->typeId).second) << "duplicate " << row->typeId;
        EXPECT_TRUE (row->integrated);
        EXPECT_GE (row->parameterSchema, 1);
        EXPECT_EQ (row->typeId.substr (0, 2), "c-");
        EXPECT_EQ (registry::findCatalogueEntry (row->typeId), row);
    }
    // Has to change whenever a module type is added or removed.
    EXPECT_EQ (rows, 31);
}

} // namespace
