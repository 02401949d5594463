#include <gtest/gtest.h>

#include "tests/support/FakeModules.h"
#include "tests/support/ModuleConformance.h"
#include "tests/support/RealtimeCheck.h"

using namespace orvik::testing;

namespace
{

// Each faulty fake must fail the check aimed at its fault and pass the
// others, or the harness would either miss faults or blame the wrong one.
// The one exception is the fake whose maxima are refused: the real-time
// check cannot prepare that list either, and says so as a failed set-up,
// not as a violation.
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
        // Allocates only with the minima's latency, which an engine
        // prepared with the defaults never plays.
        { "test-fault-allocates-without-latency", Check::realtime },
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
            {
                EXPECT_FALSE (outcome.passed()) << c.typeId << " slipped through " << checkName (check);
                for (const auto& failure : outcome.failures)
                    EXPECT_EQ (failure.find ("set-up failed"), std::string::npos) << c.typeId << ": " << failure;
            }
            else if (c.target == Check::extremes && check == Check::realtime)
            {
                EXPECT_FALSE (outcome.passed());
                for (const auto& failure : outcome.failures)
                    EXPECT_NE (failure.find ("set-up failed, nothing was checked: maxima: "), std::string::npos) << failure;
            }
            else
                EXPECT_TRUE (outcome.passed()) << c.typeId << " failed " << checkName (check) << ": "
                                               << (outcome.failures.empty() ? "" : outcome.failures.front());
        }
    }
}

TEST (ConformanceHarness, ModulesThatRefuseNothingAtPrepareAreRefusedAtProcess)
{
    ConformanceRow row { .name = "Permissive", .typeId = "test-permissive", .displayName = fakeDisplayName,
                         .undeclaredLatencyParameters = { "latency" }, .refusesNothingAtPrepare = true };
    for (const auto check : allChecks)
    {
        const auto outcome = runConformanceCheck (row, check);
        EXPECT_TRUE (outcome.passed()) << checkName (check) << ": " << (outcome.failures.empty() ? "" : outcome.failures.front());
    }
    // Read as a row of the ordinary kind, its preparations are not refusals.
    row.refusesNothingAtPrepare = false;
    const auto ordinary = runConformanceCheck (row, Check::refusal);
    ASSERT_FALSE (ordinary.passed());
    EXPECT_NE (ordinary.failures.front().find ("was accepted"), std::string::npos) << ordinary.failures.front();

    // One that clears the blocks it refuses fails the refusal check only.
    const ConformanceRow faulty { .name = "Faulty", .typeId = "test-fault-permissive", .displayName = fakeDisplayName,
                                  .undeclaredLatencyParameters = { "latency" }, .refusesNothingAtPrepare = true };
    for (const auto check : allChecks)
    {
        const auto outcome = runConformanceCheck (faulty, check);
        if (check == Check::refusal)
            EXPECT_FALSE (outcome.passed()) << "a refused block was changed, unseen";
        else
            EXPECT_TRUE (outcome.passed()) << checkName (check) << ": " << (outcome.failures.empty() ? "" : outcome.failures.front());
    }
}

// What the real-time check itself reports: a body that allocates is a
// violation; a set-up that fails is said to be one, with its reason; a body
// whose work was refused is not clean either.
TEST (ConformanceHarness, RealtimeVerdictsSayWhatHappened)
{
#if ORVIK_HAVE_RTSAN
    std::vector<float> scratch;
    const auto clean = runRealtimeChecked ([&] { scratch.assign (16, 0.0f); }, [&] { scratch[3] = 1.0f; });
    EXPECT_TRUE (clean.clean) << clean.detail;

    const auto violation = runRealtimeChecked ([] {}, [&] { scratch.push_back (2.0f); });
    EXPECT_FALSE (violation.clean);
    EXPECT_FALSE (violation.setupFailed);
    EXPECT_NE (violation.detail.find ("real-time violation"), std::string::npos) << violation.detail;

    const auto setup = runRealtimeChecked ([] { failRealtimeSetup ("no engine for test-gain"); }, [&] { scratch.push_back (2.0f); });
    EXPECT_FALSE (setup.clean);
    EXPECT_TRUE (setup.setupFailed);
    EXPECT_EQ (setup.detail, "set-up failed, nothing was checked: no engine for test-gain");

    bool refused = false;
    const auto body = runRealtimeChecked ([] {}, [&] { refused = true; },
                                          [&] { return refused ? std::string ("process refused block 3") : std::string(); });
    EXPECT_FALSE (body.clean);
    EXPECT_TRUE (body.bodyFailed);
    EXPECT_EQ (body.detail, "no violation, but the body's work was refused: process refused block 3");

    // In the conformance check: a list refused in every block is named.
    const ConformanceRow row { .name = "TestGain", .typeId = "test-gain", .displayName = fakeDisplayName,
                               .undeclaredLatencyParameters = { "latency" } };
    EXPECT_TRUE (runConformanceCheck (row, Check::realtime).passed());
    ConformanceRow undeclared = row;
    undeclared.undeclaredLatencyParameters.clear();
    const auto outcome = runConformanceCheck (undeclared, Check::realtime);
    ASSERT_FALSE (outcome.passed());
    EXPECT_NE (outcome.failures.front().find ("process refused the minima list in block 4 of the engine prepared with the defaults list"),
               std::string::npos)
        << outcome.failures.front();
#else
    GTEST_SKIP() << "sanitiser build without the real-time checker";
#endif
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
