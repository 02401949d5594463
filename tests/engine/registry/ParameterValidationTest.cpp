/*
 * Checks the rules a flat array of parameter values has to meet once it is paired with a module
 * type id. Values are known by position alone, in the order of the type's descriptor list, so a
 * list of the wrong length is refused and the latency rules look at fixed places. Most tests here
 * are tables of a type or values with the expected answer or message, and they cover ids the
 * registry doesn't know as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "tests/support/RealtimeCheck.h"

using namespace orvik;

namespace
{

// NaN compares false with everything, so a check that looks for value < 0 or value > 1 would let
// it through.
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// "test-gain" has gain (continuous dB), latency (4097 steps), invert (OFF/ON).
TEST (ParameterValidation, MessagesNameTheFirstBadValue)
{
    struct Case
    {
        std::vector<float> values;
        const char* message; // empty: valid
    };
    // The latency grid has a spacing of 1 / 4096, so 37 / 4096 lies on it and 0.5 / 4096 falls
    // between two points. invert has two steps and takes just 0 and 1.
    const Case cases[] = {
        { { 0.5f, 0.0f, 0.0f }, "" },
        { { -0.0f, 1.0f, 1.0f }, "" },
        { { 1.0f, 37.0f / 4096.0f, 0.0f }, "" },
        { { 0.5f, 0.0f }, "Module parameter count does not match its descriptor" },
        { { 0.5f, 0.0f, 0.0f, 0.0f }, "Module parameter count does not match its descriptor" },
        { {}, "Module parameter count does not match its descriptor" },
        { { nan, 0.0f, 0.0f }, "Invalid value for gain" },
        { { inf, 0.0f, 0.0f }, "Invalid value for gain" },
        { { 1.0000001f, 0.0f, 0.0f }, "Invalid value for gain" },
        { { -0.001f, 0.0f, 0.0f }, "Invalid value for gain" },
        { { 0.5f, 0.5f / 4096.0f, 0.0f }, "Invalid value for latency" },
        { { 0.5f, 0.0f, 0.5f }, "Invalid value for invert" },
        { { nan, 0.0f, 0.5f }, "Invalid value for gain" }, // the first failure wins
    };
    for (const auto& c : cases)
    {
        const auto result = registry::validateParameterValues ("test-gain", c.values.data(), c.values.size(), 2);
        EXPECT_EQ (result.getErrorMessage(), juce::String (c.message)) << "case with " << c.values.size() << " values";
        EXPECT_EQ (registry::areParameterValuesValid ("test-gain", c.values.data(), c.values.size(), 2), result.wasOk());
    }
}

TEST (ParameterValidation, TypesWithoutListsAndOversizedListsAreRefused)
{
    const std::vector<float> values (641, 0.0f);
    // An unknown type has an empty descriptor list, so a count of 0 would match it; it is refused
    // all the same.
    for (const auto* type : { "", "c-nothing", "C-1176" })
        EXPECT_EQ (registry::validateParameterValues (type, values.data(), 0, 2).getErrorMessage(),
                   "Module parameter count does not match its descriptor")
            << type;
    EXPECT_EQ (registry::validateParameterValues ("test-gain", values.data(), values.size(), 2).getErrorMessage(),
               "Module parameter count does not match its descriptor");
}

TEST (ParameterValidation, AudioThreadCheckAllocatesNothing)
{
    // Both lists are built before the measured part. The bad one fails at its last value, so the
    // check has to get through the whole list before it can answer.
    const std::vector<float> good { 0.5f, 0.0f, 1.0f }, bad { 0.5f, 0.0f, 0.5f };
    bool answers[2] {};
    // The descriptor list is built on first use, which allocates. The first callable asks for it,
    // so that the second covers the check alone.
    const auto verdict = orvik::testing::runRealtimeChecked (
        [] { registry::getParameterDescriptors ("test-gain"); },
        [&] {
            answers[0] = registry::areParameterValuesValid ("test-gain", good.data(), good.size(), 2);
            answers[1] = registry::areParameterValuesValid ("test-gain", bad.data(), bad.size(), 1);
        });
    // Where the checker can't run, the test is skipped rather than passed.
    if (! verdict.available)
        GTEST_SKIP() << verdict.detail;
    EXPECT_TRUE (verdict.clean) << verdict.detail;
}

TEST (SchemaMigration, RefusalsWhenTheListCannotCarryTheMigration)
{
    struct Case
    {
        const char* type;
        int from;
        const char* message;
    };
    // A type and version pair without a migration gets the "no migration" message although the
    // list is too short as well. c-veskel can start from schema 1 or 2, c-tune from 1 but not from
    // 2.
    const Case cases[] = {
        { "c-tune", 1, "c-tune: schema 1 migration needs the scale parameter" },
        { "c-1176", 1, "c-1176: schema 1 migration needs INPUT and OUTPUT" },
        { "c-de-esser", 1, "c-de-esser: schema 1 migration needs the full parameter list" },
        { "c-veskel", 1, "c-veskel: schema 1 migration needs the full parameter list" },
        { "c-veskel", 2, "c-veskel: schema 2 migration needs the full parameter list" },
        { "c-tune", 2, "c-tune: no migration from parameter schema 2" },
        { "c-1176", 0, "c-1176: no migration from parameter schema 0" },
        { "c-veskel", 3, "c-veskel: no migration from parameter schema 3" },
        { "c-air", 1, "c-air: no migration from parameter schema 1" },
        { "c-nothing", 1, "c-nothing: no migration from parameter schema 1" },
    };
    for (const auto& c : cases)
    {
        std::vector<float> values; // too short for any migration
        const auto result = registry::migrateParameterSchema (c.type, c.from, values, nullptr);
        EXPECT_EQ (result.getErrorMessage(), juce::String (c.message)) << c.type << " from " << c.from;
    }
}

TEST (LatencyRules, OnlyTheLatencyValuesOfTheirTypesMatter)
{
    std::vector<float> a (40, 0.25f);
    // Returns a copy of a with one value moved from 0.25 to 0.5, so that a case differs from the
    // old list in a single place.
    auto changedAt = [&] (std::size_t i) {
        auto b = a;
        b[i] = 0.5f;
        return b;
    };
    struct Case
    {
        const char* type;
        std::vector<float> newValues;
        bool keeps;
    };
    // Neighbours pin the position: for c-vt-7 a change at 21 breaks the latency while 20 and 22
    // leave it, and c-tune does the same with 8 against 7.
    const Case cases[] = {
        { "c-vt-7", changedAt (21), false }, { "c-vt-7", changedAt (20), true },  { "c-vt-7", changedAt (22), true },
        { "c-tune", changedAt (8), false },  { "c-tune", changedAt (7), true },   { "c-de-esser", changedAt (1), false },
        { "c-de-esser", changedAt (0), true }, { "c-1176", changedAt (1), true }, { "c-air", changedAt (0), true },
        { "c-vt-7", a, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (registry::keepsLatency (c.type, a.data(), a.size(), c.newValues.data(), c.newValues.size()), c.keeps) << c.type;

    // A list too short for its rule cannot prove anything.
    EXPECT_FALSE (registry::keepsLatency ("c-vt-7", a.data(), 21, a.data(), 40));
    // Index 8 needs nine values, and here it is the new list that is too short; in the check
    // before, it is the old one.
    EXPECT_FALSE (registry::keepsLatency ("c-tune", a.data(), 40, a.data(), 8));
    EXPECT_FALSE (registry::keepsLatency ("c-de-esser", a.data(), 1, a.data(), 1));
    // No value of c-1176 affects its latency, so even empty lists keep it.
    EXPECT_TRUE (registry::keepsLatency ("c-1176", a.data(), 0, a.data(), 0));
    // The equaliser compares its processing plans: two full lists with the
    // same plan keep the latency, lists of any other length prove nothing.
    const auto equaliser = registry::getDefaultParameterValues ("c-veskel");
    ASSERT_EQ (equaliser.size(), 542u);
    EXPECT_TRUE (registry::keepsLatency ("c-veskel", equaliser.data(), equaliser.size(), equaliser.data(), equaliser.size()));
    // The two lists are identical, but hold 40 values instead of 542.
    EXPECT_FALSE (registry::keepsLatency ("c-veskel", a.data(), a.size(), a.data(), a.size()));
}

TEST (TypeSets, LatencyAndKeyDetectorTypes)
{
    const std::set<std::string> dependent { "c-tune", "c-vt-7", "c-de-esser", "c-veskel" };
    const std::set<std::string> keyed { "c-1176",    "c-cl1b",  "c-veskel",  "c-4000e",   "c-glimra",
                                        "c-la-2a",   "c-la-3a", "c-buscomp", "c-distress", "c-de-esser" };
    // Every member of both sets appears in this loop, and ids outside a set expect false. A type
    // added to a set but not to the loop goes unchecked.
    for (const auto* type : { "c-tune", "c-1073", "c-veskel", "c-de-esser", "c-1176", "c-4000e", "c-eqp-1a", "c-la-2a",
                              "c-cl1b", "c-distress", "c-tape", "c-heat", "c-air", "c-harmony", "c-vorrin", "c-clip",
                              "c-doubler", "c-voices", "c-201", "c-tape-delay", "c-ce-1", "c-224", "c-glimra", "c-shadel",
                              "c-limiter", "c-la-3a", "c-buscomp", "c-channel", "c-mixbus", "c-2mixbus", "c-vt-7", "", "C-1176" })
    {
        EXPECT_EQ (registry::hasParameterDependentLatency (type), dependent.count (type) == 1) << type;
        EXPECT_EQ (registry::hasKeyDetector (type), keyed.count (type) == 1) << type;
    }
}

TEST (TimingReport, TypesWithoutSyncedTimesReportNothing)
{
    const std::vector<float> values { 0.5f, 0.0f, 0.0f };
    EXPECT_TRUE (registry::getTimingReport ("test-gain", values.data(), values.size(), 10.0).empty());
    EXPECT_TRUE (registry::getTimingReport ("c-1176", values.data(), values.size(), 10.0).empty());
    // No type and no values still give an empty report; the null pointer goes with a count of 0.
    EXPECT_TRUE (registry::getTimingReport ("", nullptr, 0, 120.0).empty());
}

} // namespace
