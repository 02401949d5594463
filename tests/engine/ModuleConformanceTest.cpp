#include <gtest/gtest.h>

#include "engine/registry/ModuleTable.h"
#include "tests/support/FakeModules.h"
#include "tests/support/ModuleConformance.h"

using namespace orvik::testing;

namespace
{

// What a module's design makes an exception to the generic checks, by type.
// Every type in the module table with an engine is checked, listed here or
// not.
const ConformanceRow exceptions[] = {
    { .typeId = "c-distress", .flagParameters = { "link" } },
    { .typeId = "c-air", .latencyValues = { { "mid-air", 1.0f } } },
    { .typeId = "c-de-esser", .flagParameters = { "band-mode" } },
    { .typeId = "c-clip", .configurationMessage = "Invalid original C-Shearn configuration" },
    { .typeId = "c-vt-7", .flagParameters = { "mono-link", "in-filter", "out-filter" }, .clampedParameters = { "in-hp", "in-lp", "out-hp", "out-lp" }, .refusalTolerance = 1e-5f },
    { .typeId = "c-la-2a", .latencyValues = { { "mix", 1.0f } }, .flagParameters = { "mode", "stereo-behavior" } },
    { .typeId = "c-la-3a", .latencyValues = { { "mix", 1.0f } }, .flagParameters = { "mode", "stereo-behavior" } },
    // A negative scale is taken as the first choice, as its settings check
    // lets it through (above the list it refuses). "key-link" is the
    // parameter links' switch, which the engine never reads; as an OFF/ON
    // choice the refusal check leaves it out already.
    { .typeId = "c-tune", .clampedParameters = { "scale" } },
    { .typeId = "c-cl1b", .latencyValues = { { "voicing", 1.0f } }, .latencyTolerance = 2, .flagParameters = { "linking", "voicing" } }, // tolerance: the "Modern" band limit below 88.2 kHz peaks 1-2 samples late and by design is not latency
};

std::vector<ConformanceRow> allRows()
{
    // The harness's own fake first; its latency parameter stays undeclared so
    // that rack tests can send it a latency change.
    std::vector<ConformanceRow> rows { { .typeId = "test-gain", .displayName = fakeDisplayName, .undeclaredLatencyParameters = { "latency" } } };
    for (const auto* module : orvik::registry::moduleRows())
    {
        if (module->createEngine == nullptr)
            continue;
        ConformanceRow row { .typeId = std::string (module->entry.typeId) };
        for (const auto& exception : exceptions)
            if (exception.typeId == row.typeId)
                row = exception;
        rows.push_back (row);
    }
    for (auto& row : rows)
        row.name = conformanceName (row.typeId);
    return rows;
}

const std::vector<ConformanceRow>& rows()
{
    static const auto list = allRows();
    return list;
}

TEST (ModuleConformanceTable, EveryExceptionNamesATypeWithAnEngine)
{
    for (const auto& exception : exceptions)
    {
        const auto* module = orvik::registry::findModuleRow (exception.typeId);
        EXPECT_TRUE (module != nullptr && module->createEngine != nullptr) << exception.typeId;
    }
}

struct ConformanceCase
{
    const ConformanceRow* row;
    Check check;
};

void PrintTo (const ConformanceCase& c, std::ostream* os)
{
    *os << c.row->typeId << " " << checkName (c.check);
}

class ModuleConformance : public ::testing::TestWithParam<ConformanceCase>
{
};

TEST_P (ModuleConformance, Passes)
{
    const auto& [row, check] = GetParam();
    const auto outcome = runConformanceCheck (*row, check);
    if (outcome.skipped)
        GTEST_SKIP() << outcome.skipReason;
    for (const auto& failure : outcome.failures)
        ADD_FAILURE() << row->typeId << " " << checkName (check) << ": " << failure;
}

std::vector<ConformanceCase> allCases()
{
    std::vector<ConformanceCase> cases;
    for (const auto& row : rows())
        for (const auto check : allChecks)
            cases.push_back ({ &row, check });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Modules, ModuleConformance, ::testing::ValuesIn (allCases()),
                          [] (const auto& info) { return info.param.row->name + "_" + checkName (info.param.check); });

} // namespace
