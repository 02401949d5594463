/*
 * Checks which type ids yield an engine, and how an engine from the factory treats preparation,
 * blocks, tempo and key input. The fixture gives each test its own "test-gain" engine with default
 * values. Tests call it through the ModuleEngine interface and then look behind the adapter, at
 * the fake engine, to see what was passed on. A preparation has to succeed before process accepts
 * a block.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/CoreAdapter.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/FakeModules.h"

using namespace orvik;

namespace
{

TEST (EngineFactory, CoreTypesAreExactlyTheTwentySeven)
{
    const char* core[] = { "c-1176", "c-la-2a", "c-la-3a", "c-cl1b", "c-buscomp", "c-distress", "c-limiter",
                           "c-vt-7", "c-de-esser", "c-air", "c-tape", "c-1073", "c-mixbus", "c-channel",
                           "c-4000e", "c-eqp-1a", "c-heat", "c-vorrin", "c-tape-delay", "c-201", "c-glimra",
                           "c-224", "c-tune", "c-voices", "c-harmony", "c-ce-1", "c-doubler" };
    for (const auto* id : core)
        EXPECT_TRUE (registry::isCoreModule (id)) << id;
    // The first four ids are in the module catalogue but aren't core types; together with the 27
    // above they make up its 31 rows. The others show that case, a trailing space and an empty id
    // all count as a mismatch.
    for (const auto* id : { "c-veskel", "c-2mixbus", "c-clip", "c-shadel", "", "C-1176", "c-tape ", "test-gain" })
        EXPECT_FALSE (registry::isCoreModule (id)) << id;
}

TEST (EngineFactory, UnknownTypesHaveNoEngine)
{
    for (const auto* id : { "", "c-nothing", "C-1176", "c-1176 " })
    {
        EXPECT_EQ (registry::createModuleEngine (id, nullptr), nullptr) << id;
        EXPECT_EQ (registry::createCoreEngine (id), nullptr) << id;
    }
    // Only core types come from the core factory.
    EXPECT_EQ (registry::createCoreEngine ("test-gain"), nullptr);
    // The general factory knows the test type although the core factory turns it down, so the two
    // don't cover the same ids.
    EXPECT_NE (registry::createModuleEngine ("test-gain", nullptr), nullptr);
}

struct AdapterFixture : ::testing::Test
{
    std::unique_ptr<ModuleEngine> engine = registry::createModuleEngine ("test-gain", nullptr);
    std::vector<float> values = registry::getDefaultParameterValues ("test-gain");

    // The cast is to a reference, so it throws if the factory ever returns another kind of
    // adapter.
    orvik::testing::FakeEngine& fake() { return dynamic_cast<orvik::testing::FakeAdapter&> (*engine).engine; }

    juce::Result prepare (int channels, double rate, const std::vector<float>& list)
    {
        // Prepares for 64 frames, the block length the tests below process.
        return engine->prepare (64, channels, list.data(), list.size(), rate, false);
    }
};

TEST_F (AdapterFixture, WrongCountsAreRefusedWithTheConfigurationMessage)
{
    auto shortList = values;
    shortList.pop_back();
    EXPECT_EQ (prepare (2, 48000.0, shortList).getErrorMessage(), "Invalid C-Fake configuration");

    std::vector<float> buffer (64, 0.25f);
    float* channels[] = { buffer.data() };
    // The only preparation so far was refused, and a refused one doesn't make the engine ready.
    EXPECT_FALSE (engine->process (channels, 1, 64, values.data(), values.size(), false)) << "unprepared";

    ASSERT_TRUE (prepare (1, 48000.0, values).wasOk());
    EXPECT_FALSE (engine->process (channels, 1, 64, shortList.data(), shortList.size(), false));
    EXPECT_EQ (buffer, std::vector<float> (64, 0.25f)) << "a refused block is left as it came in";
    EXPECT_TRUE (engine->process (channels, 1, 64, values.data(), values.size(), false));
}

TEST_F (AdapterFixture, RatesAndChannelCounts)
{
    struct Case
    {
        int channels;
        double rate;
        bool accepted;
    };
    // Rates from 44100 to 192000 are taken, both ends included, with one or two channels. 44099
    // and 192001 lie just outside, and the values that aren't finite have to be refused too.
    const Case cases[] = {
        { 1, 44100.0, true },  { 2, 192000.0, true }, { 2, 96000.0, true },   { 2, 32000.0, false },
        { 2, 44099.0, false }, { 2, 192001.0, false }, { 3, 48000.0, false }, { 0, 48000.0, false },
        { 2, std::numeric_limits<double>::quiet_NaN(), false }, { 2, std::numeric_limits<double>::infinity(), false },
    };
    for (const auto& c : cases)
    {
        const auto result = prepare (c.channels, c.rate, values);
        EXPECT_EQ (result.wasOk(), c.accepted) << c.channels << " ch at " << c.rate;
        if (! c.accepted)
        {
            EXPECT_EQ (result.getErrorMessage(), "Invalid C-Fake configuration");
        }
    }
}

TEST_F (AdapterFixture, SettingsApplyAtOnceOnPrepare)
{
    auto loud = values;
    loud[0] = 1.0f; // +24 dB
    loud[1] = 0.0f; // no latency
    ASSERT_TRUE (prepare (1, 48000.0, loud).wasOk());
    EXPECT_EQ (engine->getLatencySamples(), 0);
    std::vector<float> buffer (64, 0.01f);
    float* channels[] = { buffer.data() };
    ASSERT_TRUE (engine->process (channels, 1, 64, loud.data(), loud.size(), false));
    // The very first sample already has the full +24 dB, about 0.158 from 0.01. A gain that glided
    // up from the default would fall short here.
    EXPECT_NEAR (buffer[0], 0.01f * std::pow (10.0f, 24.0f / 20.0f), 1e-5f);
    EXPECT_EQ (engine->getMeters()[MeterSnapshot::gainReductionDb], 0.0f);
    EXPECT_NEAR (engine->getMeters()[MeterSnapshot::outputPeak], 0.01f * std::pow (10.0f, 1.2f), 1e-5f);
}

TEST_F (AdapterFixture, SettingsAreConvertedOnlyWhenValuesOrBypassChange)
{
    // The buffer is processed in place and not refilled between steps, so its level drifts. Only
    // the results and the conversion counts matter in this test.
    std::vector<float> buffer (64, 0.01f);
    float* channels[] = { buffer.data() };
    const auto process = [&] (const std::vector<float>& list, bool bypass) {
        return engine->process (channels, 1, 64, list.data(), list.size(), bypass);
    };
    auto louder = values;
    louder[0] = 0.75f; // +12 dB
    auto refused = values;
    refused[1] = 0.5f; // a latency change, which the fake refuses between preparations
    auto negativeZero = values;
    negativeZero[2] = -0.0f; // invert off, other bits

    // Conversions each step adds: once at the preparation and once more at
    // the first block after it, then only where the list or the bypass flag
    // changed, and at every block after a refusal until the engine takes a
    // list again.
    struct Step
    {
        const std::vector<float>* list;
        bool bypass;
        bool processed;
        int conversions;
    };
    // The refused list converts on both of its tries. The return to louder then converts once
    // more, although list and bypass match the last accepted block, so a refusal also drops the
    // memory of what the engine last took.
    const Step steps[] = {
        { &values, false, true, 1 },  { &values, false, true, 0 },   { &values, false, true, 0 },
        { &louder, false, true, 1 },  { &louder, false, true, 0 },   { &louder, true, true, 1 },
        { &louder, true, true, 0 },   { &refused, true, false, 1 },  { &refused, true, false, 1 },
        { &louder, true, true, 1 },   { &louder, true, true, 0 },    { &negativeZero, true, true, 1 },
    };
    ASSERT_TRUE (prepare (1, 48000.0, values).wasOk());
    for (std::size_t i = 0; i < std::size (steps); ++i)
    {
        // The count runs on across engines and tests, so only the difference around a call means
        // anything.
        const int before = orvik::testing::fakeConversions();
        EXPECT_EQ (process (*steps[i].list, steps[i].bypass), steps[i].processed) << "step " << i;
        EXPECT_EQ (orvik::testing::fakeConversions() - before, steps[i].conversions) << "step " << i;
    }
    // What was converted reached the engine.
    EXPECT_EQ (fake().settings.bypass, true);
    // The last step used the default gain with bypass on, so 0 dB here shows that the earlier +12
    // dB was replaced.
    EXPECT_EQ (fake().settings.gainDb, 0.0f);

    // A new preparation converts again at once and at the next block.
    const int before = orvik::testing::fakeConversions();
    ASSERT_TRUE (prepare (1, 48000.0, louder).wasOk());
    EXPECT_TRUE (process (louder, false));
    EXPECT_TRUE (process (louder, false));
    // One conversion belongs to the preparation and one to the first block; the second block adds
    // none.
    EXPECT_EQ (orvik::testing::fakeConversions() - before, 2);
    EXPECT_EQ (fake().settings.gainDb, 12.0f);
}

TEST_F (AdapterFixture, TempoOutsideTheSyncRangePlaysAt140)
{
    struct Case
    {
        double bpm, applied;
    };
    // Both ends, 20 and 999, are kept. A tempo outside isn't moved to the nearest end: 19.9
    // becomes 140, not 20.
    const Case cases[] = { { 19.9, 140.0 }, { 1000.0, 140.0 }, { 20.0, 20.0 }, { 999.0, 999.0 },
                           { std::numeric_limits<double>::quiet_NaN(), 140.0 }, { -120.0, 140.0 }, { 120.0, 120.0 } };
    for (const auto& c : cases)
    {
        engine->setTempo (false, c.bpm);
        EXPECT_EQ (fake().lastTempo, c.applied) << c.bpm;
    }
}

TEST_F (AdapterFixture, ExternalKeyKeepsAtMostTwoChannels)
{
    EXPECT_TRUE (engine->hasKeyDetector());
    float a[4] {}, b[4] {}, c[4] {};
    const float* keys[] = { a, b, c };
    engine->setExternalKey (keys, 3, false);
    // The caller's pointer array itself is handed on, not a copy, so it must stay valid for as
    // long as the key is in use. Of the three channels offered, two are counted.
    EXPECT_EQ (fake().keyChannels, keys);
    EXPECT_EQ (fake().numKeyChannels, 2);
    // A key was set just before, so this shows that a count of zero clears the pointer along with
    // the count. A null array with a count of 2 must leave both cleared as well.
    engine->setExternalKey (keys, 0, true);
    EXPECT_EQ (fake().keyChannels, nullptr);
    EXPECT_EQ (fake().numKeyChannels, 0);
    engine->setExternalKey (nullptr, 2, true);
    EXPECT_EQ (fake().keyChannels, nullptr);
    EXPECT_EQ (fake().numKeyChannels, 0);
}

TEST_F (AdapterFixture, InterfaceDefaults)
{
    // These calls are answered on an engine that was never prepared.
    EXPECT_EQ (engine->getTailSeconds(), 0.25);
    EXPECT_TRUE (engine->query (true).isVoid());
    EXPECT_TRUE (engine->handleCommand (juce::var(), values.data(), values.size()).isVoid());
}

} // namespace
