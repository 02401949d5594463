#include <gtest/gtest.h>

#include "tests/support/FakeModules.h"
#include "tests/support/ModuleConformance.h"

using namespace orvik::testing;

namespace
{

// Each faulty fake must fail the check aimed at its fault and pass the
// others, or the harness would either miss faults or blame the wrong one.
TEST (ConformanceHarness, EachFaultIsCaughtByItsOwnCheck)
{
    struct Case
    {
        const char* typeId;
        Check target;
    };
    const Case cases[] = {
        { "test-fault-latency", Check::latency },    { "test-fault-bypass", Check::bypass },
        { "test-fault-nonfinite", Check::nonFinite }, { "test-fault-extremes", Check::extremes },
        { "test-fault-accepts", Check::refusal },    { "test-fault-partial", Check::refusal },
        { "test-fault-allocates", Check::realtime },
    };

    for (const auto& c : cases)
    {
        const ConformanceRow row { .name = c.typeId, .typeId = c.typeId, .displayName = fakeDisplayName,
                                   .undeclaredLatencyParameters = { "latency" } };
        for (const auto check : allChecks)
        {
            const auto outcome = runConformanceCheck (row, check);
            if (outcome.skipped)
                continue;
            if (check == c.target)
                EXPECT_FALSE (outcome.passed()) << c.typeId << " slipped through " << checkName (check);
            else
                EXPECT_TRUE (outcome.passed()) << c.typeId << " failed " << checkName (check) << ": "
                                               << (outcome.failures.empty() ? "" : outcome.failures.front());
        }
    }
}

TEST (ConformanceHarness, DeclaredFactsMustBeTheEngines)
{
    // The fakes' latency parameter moves the latency without their rows
    // declaring it: caught unless listed as an exception.
    ConformanceRow row { .name = "TestGain", .typeId = "test-gain", .displayName = fakeDisplayName };
    const auto undeclared = runConformanceCheck (row, Check::declared);
    ASSERT_FALSE (undeclared.passed());
    EXPECT_NE (undeclared.failures.front().find ("latency = "), std::string::npos) << undeclared.failures.front();
    row.undeclaredLatencyParameters = { "latency" };
    EXPECT_TRUE (runConformanceCheck (row, Check::declared).passed());

    // A row that denies its engine's key detector.
    const ConformanceRow keyless { .name = "Keyless", .typeId = "test-fault-key-undeclared", .displayName = fakeDisplayName,
                                   .undeclaredLatencyParameters = { "latency" } };
    const auto denied = runConformanceCheck (keyless, Check::declared);
    ASSERT_FALSE (denied.passed());
    EXPECT_NE (denied.failures.front().find ("key detector"), std::string::npos) << denied.failures.front();
}

TEST (ConformanceHarness, RealtimeCheckIsAvailable)
{
    // Without the checker the realtime rows silently skip; make that loud in
    // ordinary builds, where the runtime is a required dependency.
#if ORVIK_HAVE_RTSAN
    const ConformanceRow row { .name = "TestGain", .typeId = "test-gain", .displayName = fakeDisplayName };
    EXPECT_FALSE (runConformanceCheck (row, Check::realtime).skipped);
#else
    GTEST_SKIP() << "sanitiser build without the real-time checker";
#endif
}

TEST (ConformanceHarness, IntendedRefusalsMustBeRefused)
{
    // A row that claims a refusal the engine does not make fails.
    ConformanceRow row { .name = "TestGain", .typeId = "test-gain", .displayName = fakeDisplayName };
    row.intendedRefusals = { { ValueList::maxima, 1 } };
    EXPECT_FALSE (runConformanceCheck (row, Check::extremes).passed());
    // And the faulty fake's refusal, once declared as intended, passes.
    ConformanceRow faulty { .name = "Extremes", .typeId = "test-fault-extremes", .displayName = fakeDisplayName };
    faulty.intendedRefusals = { { ValueList::maxima, 1 }, { ValueList::maxima, 2 } };
    EXPECT_TRUE (runConformanceCheck (faulty, Check::extremes).passed());
}

TEST (ConformanceHarness, ClampedParametersAreLeftOutOfTheRefusalCheckOnly)
{
    // The fake that accepts every bad setting passes only once all of its
    // refusable parameters are declared clamped.
    ConformanceRow row { .name = "Accepts", .typeId = "test-fault-accepts", .displayName = fakeDisplayName };
    row.clampedParameters = { "gain" };
    EXPECT_FALSE (runConformanceCheck (row, Check::refusal).passed());
    row.clampedParameters = { "gain", "latency" };
    EXPECT_TRUE (runConformanceCheck (row, Check::refusal).passed());
}

TEST (ConformanceHarness, ARefusalToleranceDoesNotHideAppliedSettings)
{
    ConformanceRow row { .name = "Partial", .typeId = "test-fault-partial", .displayName = fakeDisplayName };
    row.refusalTolerance = 1e-5f;
    EXPECT_FALSE (runConformanceCheck (row, Check::refusal).passed());
}

} // namespace
