#include <gtest/gtest.h>

#include "tests/support/ModuleConformance.h"

using namespace orvik::testing;

namespace
{

// One row per module type with an engine. A module joins the harness here.
ConformanceRow rows[] = {
    { .name = "TestGain", .typeId = "test-gain", .displayName = "C-Fake" },
    { .name = "Fet", .typeId = "c-1176" },
    { .name = "Distress", .typeId = "c-distress", .flagParameters = { "link" } },
    { .name = "BusComp", .typeId = "c-buscomp" },
    { .name = "Air", .typeId = "c-air", .latencyValues = { { "mid-air", 1.0f } } },
    { .name = "DeEsser", .typeId = "c-de-esser", .flagParameters = { "band-mode" } },
    { .name = "Clip", .typeId = "c-clip", .configurationMessage = "Invalid original C-Shearn configuration" },
    { .name = "Vt7", .typeId = "c-vt-7", .flagParameters = { "mono-link", "in-filter", "out-filter" }, .clampedParameters = { "in-hp", "in-lp", "out-hp", "out-lp" }, .refusalTolerance = 1e-5f },
    { .name = "ValveLeveler", .typeId = "c-la-2a", .latencyValues = { { "mix", 1.0f } }, .flagParameters = { "mode", "stereo-behavior" } },
    { .name = "SolidStateLeveler", .typeId = "c-la-3a", .latencyValues = { { "mix", 1.0f } }, .flagParameters = { "mode", "stereo-behavior" } },
    { .name = "Cl1b", .typeId = "c-cl1b", .latencyValues = { { "voicing", 1.0f } }, .latencyTolerance = 2, .flagParameters = { "linking", "voicing" } }, // tolerance: the "Modern" band limit below 88.2 kHz peaks 1-2 samples late and by design is not latency
    { .name = "Limiter", .typeId = "c-limiter" },
};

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
    for (const auto& row : rows)
        for (const auto check : allChecks)
            cases.push_back ({ &row, check });
    return cases;
}

INSTANTIATE_TEST_SUITE_P (Modules, ModuleConformance, ::testing::ValuesIn (allCases()),
                          [] (const auto& info) { return info.param.row->name + "_" + checkName (info.param.check); });

} // namespace
