/*
 * Checks how parameter records turn into descriptors and how descriptors convert between plain
 * values and the normalised range 0 to 1. The mapping tests feed hand-written records through
 * buildParameterDescriptors, so their numbers don't depend on the module tables. The later tests
 * ask the registry by type id, first for ids it doesn't know and then, from several threads at
 * once, for every row of the module table.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;

namespace
{

// The record is taken by value so that its address can be passed as an array of one. The
// descriptor is returned as a copy and outlives the local list.
ParameterDescriptor makeDescriptor (ParameterRecord record)
{
    auto list = registry::buildParameterDescriptors (&record, 1);
    return list.front();
}

ParameterRecord frequencyRecord()
{
    // The three fields after the default are the step count, where 0 means continuous, the flag
    // that picks the logarithmic law, and the choice texts.
    return { "frequency", "Frequency", "Hz", 20.0, 20000.0, 1000.0, 0, 1, {} };
}

TEST (ParameterMapping, EndpointsAreExactForBothLaws)
{
    const ParameterRecord records[] = {
        frequencyRecord(),
        { "gain", "Gain", "dB", -12.3456789, 7.654321, 0.0, 0, 0, {} },
        { "time", "Time", "ms", 0.1, 3000.0, 1.0, 0, 1, {} },
    };
    for (const auto& r : records)
    {
        const auto d = makeDescriptor (r);
        SCOPED_TRACE (d.id.toStdString());
        // The comparison is exact: minimum + 1 * (maximum - minimum) can miss the maximum by a
        // rounding error with values such as -12.3456789 and 7.654321, and so can a power.
        EXPECT_EQ (d.toPlain (0.0f), r.minimum);
        EXPECT_EQ (d.toPlain (1.0f), r.maximum);
        EXPECT_EQ (d.toPlain (-0.0f), r.minimum);
    }
}

TEST (ParameterMapping, LogarithmicAndLinearLaws)
{
    const auto log = makeDescriptor (frequencyRecord());
    EXPECT_NEAR (log.toPlain (0.5f), 632.456, 1e-3);
    // Halfway on the logarithmic law is the geometric mean: 20 * 1000^0.5 = 632.4555, where 1000
    // is 20000 / 20.
    EXPECT_NEAR (log.toPlain (0.5f), 20.0 * std::sqrt (1000.0), 1e-9);
    EXPECT_NEAR (log.toNormalised (632.4555320336759), 0.5f, 1e-7);
    EXPECT_NEAR (log.defaultNormalised, 0.5663233f, 1e-6); // log(50)/log(1000)

    const auto lin = makeDescriptor ({ "gain", "Gain", "dB", -24.0, 24.0, -12.0, 0, 0, {} });
    EXPECT_DOUBLE_EQ (lin.toPlain (0.25f), -12.0);
    EXPECT_FLOAT_EQ (lin.defaultNormalised, 0.25f);

    // Nothing clamps: outside the range extrapolates, NaN stays NaN.
    EXPECT_LT (lin.toNormalised (-30.0), 0.0f);
    EXPECT_LT (log.toNormalised (10.0), 0.0f);
    EXPECT_GT (lin.toPlain (1.5f), 24.0);
    EXPECT_TRUE (std::isnan (lin.toPlain (std::numeric_limits<float>::quiet_NaN())));
}

TEST (ParameterMapping, SnapTest)
{
    constexpr auto inf = std::numeric_limits<float>::infinity();
    constexpr auto nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        int steps;
        float value;
        bool snapped;
    };
    // With two or more steps the grid is k / (steps - 1), so 5 steps give multiples of 0.25. Steps
    // 0 and 1 take any value from 0 to 1. Near a grid point a small error passes, but the range
    // ends are exact: 1.0000001 is closer to 1 than 0.2500005 is to 0.25 and is still refused.
    const Case cases[] = {
        { 5, 0.25f, true },        { 5, 0.2500005f, true },  { 5, 0.26f, false },    { 5, nan, false },
        { 5, inf, false },         { 5, -inf, false },       { 5, -0.001f, false },  { 5, 1.0000001f, false },
        { 5, 0.0f, true },         { 5, -0.0f, true },       { 5, 1.0f, true },      { 5, 0.75f, true },
        { 2, 0.5f, false },        { 2, 1.0f, true },        { 3, 0.5f, true },      { 4, 1.0f / 3.0f, true },
        { 0, 0.123456f, true },    { 1, 0.987654f, true },   { 0, -0.0f, true },     { 0, nan, false },
        { 1, 1.0000001f, false },  { 0, -0.001f, false },    { 4096, 7.0f / 4095.0f, true },
        { 4096, 7.5f / 4095.0f, false },
    };
    for (const auto& c : cases)
    {
        ParameterRecord r { "p", "P", "", 0.0, 1.0, 0.0, c.steps, 0, {} };
        const auto d = makeDescriptor (r);
        EXPECT_EQ (d.isSnapped (c.value), c.snapped) << "steps " << c.steps << " value " << c.value;
    }
}

TEST (ParameterMapping, SnappingLandsOnTheGrid)
{
    for (const int steps : { 2, 3, 4, 5, 9, 12, 101, 4096 })
    {
        ParameterRecord r { "p", "P", "", 0.0, 1.0, 0.0, steps, 0, {} };
        const auto d = makeDescriptor (r);
        for (int i = 0; i <= 1000; ++i)
        {
            // Grid points such as 1/3 or 1/11 have no exact float, so the snapped result has to
            // fall within the tolerance of isSnapped for each step count.
            const auto snapped = snapToGrid ((float) i / 1000.0f, steps);
            EXPECT_TRUE (d.isSnapped (snapped)) << steps << " " << i;
        }
    }
    EXPECT_FLOAT_EQ (snapToGrid (0.4f, 4), 1.0f / 3.0f);
}

TEST (ParameterDescriptors, BuildCopiesFieldsAndDerivesTexts)
{
    const ParameterRecord records[] = {
        { "mid-air", "Mid Air", "dB", -12.0, 12.0, -12.0, 0, 0, {} },
        { "mix", "Mix", "%", 0.0, 100.0, 0.5, 0, 0, {} },
        { "drive", "Drive", "%", 0.0, 200.0, 100.0, 0, 0, {} },
        { "ratio", "Ratio", "enum", 0.0, 4.0, 2.0, 5, 0, juce::StringArray { "4", "8", "12", "20", "All" } },
        { "model", "Model", "enum", 0.0, 1.0, 7.0, 2, 0, juce::StringArray { "A", "B" } },
        { "tiny", "Tiny", "", 0.0, 1.0, 0.000123456789, 0, 0, {} },
    };
    const auto list = registry::buildParameterDescriptors (records, std::size (records));
    ASSERT_EQ (list.size(), std::size (records));

    EXPECT_EQ (list[0].id, "mid-air");
    EXPECT_EQ (list[0].label, "MID AIR");
    EXPECT_EQ (list[0].unit, "dB");
    EXPECT_EQ (list[0].defaultText, "-12");
    EXPECT_EQ (list[0].defaultNormalised, 0.0f);
    EXPECT_EQ (list[1].defaultText, "0.5");
    EXPECT_EQ (list[2].defaultText, "100");
    // For a choice list the default is an index: 2 picks the third text, "12", and normalises to 2
    // / 4 = 0.5.
    EXPECT_EQ (list[3].defaultText, "12");
    EXPECT_EQ (list[3].steps, 5);
    EXPECT_EQ (list[3].choices.size(), 5);
    EXPECT_FLOAT_EQ (list[3].defaultNormalised, 0.5f);
    EXPECT_EQ (list[4].defaultText, ""); // default index outside its choices
    EXPECT_EQ (list[5].defaultText, "0.000123457");
}

TEST (ParameterDescriptors, DefaultNumberTextIgnoresProcessLocale)
{
    // A host may run with a comma decimal separator.
    const auto* previous = std::setlocale (LC_ALL, nullptr);
    // setlocale returns a pointer that a later call may overwrite, so the name is copied before
    // the locale is switched.
    const std::string saved = previous != nullptr ? previous : "C";
    const bool switched = std::setlocale (LC_ALL, "de_DE.UTF-8") != nullptr;
    try
    {
        // The constructor throws when the named locale isn't installed; the test then goes on with
        // what is set.
        std::locale::global (std::locale ("de_DE.UTF-8"));
    }
    catch (...)
    {
    }
    EXPECT_EQ (registry::formatDefaultNumber (0.5), "0.5");
    EXPECT_EQ (registry::formatDefaultNumber (-1234.5), "-1234.5");
    // Setting the C++ global locale to a named one also sets the C locale, so the saved C locale
    // is restored after it.
    std::locale::global (std::locale::classic());
    std::setlocale (LC_ALL, saved.c_str());
    if (! switched)
        GTEST_LOG_ (INFO) << "de_DE locale not installed; checked with the classic locale only";
}

TEST (ParameterDescriptors, UnknownTypesHaveNoParameters)
{
    // Ids match exactly: wrong case and a trailing space count as unknown.
    for (const auto* id : { "", "c-nothing", "C-1176", "c-tape " })
    {
        EXPECT_TRUE (registry::getParameterDescriptors (id).empty()) << id;
        EXPECT_TRUE (registry::getDefaultParameterValues (id).empty()) << id;
        EXPECT_EQ (registry::findParameterIndex (id, "input"), -1) << id;
        EXPECT_FALSE (registry::isSnappedValue (id, "input", 0.0f)) << id;
    }
}

// Every first use races here: the index and every list are built by
// whichever thread arrives first, and all must see the same answers.
TEST (ParameterIndex, ConcurrentColdStartGivesOneAnswer)
{
    struct Query
    {
        std::string typeId;
        juce::String parameterId;
        int expected;
    };

    // The expected answers come from the lists themselves (a linear scan),
    // computed after the race so they don't warm anything up first.
    constexpr int threadCount = 8;
    // One inner list per thread, all created before the threads start, so each thread appends to
    // its own without a lock.
    std::vector<std::vector<int>> answers (threadCount);
    std::vector<Query> queries;
    for (const auto* module : registry::moduleRows())
        queries.push_back ({ std::string (module->entry.typeId), "no-such-parameter", -1 });

    std::atomic<bool> go { false };
    std::vector<std::thread> threads;
    // t is captured by value because the loop changes it while threads run; the rest is captured
    // by reference and stays alive until the joins.
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back ([&, t] {
            // Threads wait here until all have been created, so that their first lookups overlap.
            while (! go.load())
                std::this_thread::yield();
            for (const auto* module : registry::moduleRows())
            {
                const auto list = registry::getParameterDescriptors (module->entry.typeId);
                for (const auto& d : list)
                    answers[(size_t) t].push_back (registry::findParameterIndex (module->entry.typeId, d.id));
                answers[(size_t) t].push_back (registry::findParameterIndex (module->entry.typeId, "no-such-parameter"));
            }
        });
    go = true;
    // Joining comes before any read of answers; it makes the threads' writes visible here.
    for (auto& th : threads)
        th.join();

    std::vector<int> expected;
    for (const auto* module : registry::moduleRows())
    {
        const auto list = registry::getParameterDescriptors (module->entry.typeId);
        for (std::size_t i = 0; i < list.size(); ++i)
        {
            // The first position of a repeated id stays.
            int first = (int) i;
            for (std::size_t j = 0; j < i; ++j)
                if (list[j].id == list[i].id)
                {
                    first = (int) j;
                    break;
                }
            expected.push_back (first);
        }
        // Matches the unknown id each thread asks for after a module's list.
        expected.push_back (-1);
    }

    for (int t = 0; t < threadCount; ++t)
        EXPECT_EQ (answers[(size_t) t], expected) << "thread " << t;
}

} // namespace
