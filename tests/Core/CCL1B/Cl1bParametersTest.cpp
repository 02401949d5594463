/*
 * Checks the module registered as "c-cl1b" from its parameter list, through conversion to engine
 * settings, to the running adapter. A parameter's place in the list is also its index in the value
 * array, so the list test guards the order that the converter and meter tests rely on. Values in
 * that array are positions from 0 to 1, not units. The adapter tests create engines through the
 * registry, prepare them at several rates and feed blocks in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "Core/CCL1B/Cl1bParameters.h"
#include "engine/ModuleEngine.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"

using namespace orvik;

namespace
{

TEST (Cl1bParameters, ListIsTheTwelveInOrder)
{
    const auto list = registry::getParameterDescriptors ("c-cl1b");
    const char* ids[] = { "threshold", "ratio",    "output-volume", "attack",      "release",           "timing",
                          "linking",   "parallel", "input-trim",    "output-trim", "sidechain-low-cut", "voicing" };
    // Stops the test on a wrong size, since the loop indexes ids by the list's length and the
    // checks after it reach up to entry 11.
    ASSERT_EQ (list.size(), std::size (ids));
    for (std::size_t i = 0; i < list.size(); ++i)
        EXPECT_EQ (list[i].id, ids[i]) << i;

    EXPECT_EQ (list[11].name, "Sound Model");
    EXPECT_EQ (list[5].defaultText, "MANUAL");
    EXPECT_EQ (list[6].defaultText, "Linked");
    EXPECT_EQ (list[11].defaultText, "Hardware");
    // Entries 1 and 4 are ratio and release; the converter test shows the ratio's law to be
    // logarithmic.
    EXPECT_EQ (list[1].law, 1);
    EXPECT_EQ (list[4].law, 1);
}

// The registry's default positions and the default-constructed Settings are two separate sources
// that must agree. The tolerances leave room for rounding on the way from a position to a value in
// units.
TEST (Cl1bParameters, DefaultsConvertToTheEngineDefaults)
{
    const auto values = registry::getDefaultParameterValues ("c-cl1b");
    const auto s = cl1b::convertCl1bParameters (values.data(), values.size(), false);
    const cl1b::Settings d;
    EXPECT_NEAR (s.threshold, d.threshold, 1e-4f);
    EXPECT_NEAR (s.ratio, d.ratio, 1e-4f);
    EXPECT_NEAR (s.outputVolume, d.outputVolume, 1e-4f);
    EXPECT_NEAR (s.attack, d.attack, 1e-3f);
    EXPECT_NEAR (s.release, d.release, 1e-5f);
    EXPECT_EQ (s.timing, cl1b::timingManual);
    EXPECT_TRUE (s.linking);
    EXPECT_FLOAT_EQ (s.parallel, 1.0f);
    EXPECT_NEAR (s.inputTrim, 0.0f, 1e-5f);
    EXPECT_NEAR (s.outputTrim, 0.0f, 1e-5f);
    EXPECT_EQ (s.sidechainLowCut, cl1b::lowCutOff);
    EXPECT_FALSE (s.voicing);
    EXPECT_FALSE (s.bypass);
}

TEST (Cl1bParameters, ConverterMapsEachKind)
{
    //                     thr   ratio out   att   rel   timing link  par   inT   outT  cut   voicing
    const float values[] = { 0.5f, 0.5f, 1.0f, 0.0f, 1.0f, 1.0f,  0.0f, 0.25f, 0.0f, 1.0f, 0.5f, 1.0f };
    const auto s = cl1b::convertCl1bParameters (values, std::size (values), true);
    EXPECT_FLOAT_EQ (s.threshold, -32.0f);
    // Half way on a logarithmic law is the geometric mean of the range's ends: 2 * sqrt (5) = sqrt
    // (20), about 4.47.
    EXPECT_NEAR (s.ratio, 2.0f * std::sqrt (5.0f), 1e-5f) << "logarithmic law";
    EXPECT_FLOAT_EQ (s.outputVolume, 30.0f);
    EXPECT_FLOAT_EQ (s.attack, 0.5f);
    EXPECT_FLOAT_EQ (s.release, 10.0f);
    // Choices are picked by position as well: 1.0 gives timingFixMan here, and 0.5 gives
    // lowCut80Hz below.
    EXPECT_EQ (s.timing, cl1b::timingFixMan);
    EXPECT_FALSE (s.linking);
    EXPECT_FLOAT_EQ (s.parallel, 0.25f) << "percent becomes a share";
    EXPECT_FLOAT_EQ (s.inputTrim, -24.0f);
    EXPECT_FLOAT_EQ (s.outputTrim, 24.0f);
    EXPECT_EQ (s.sidechainLowCut, cl1b::lowCut80Hz);
    EXPECT_TRUE (s.voicing);
    EXPECT_TRUE (s.bypass);
}

TEST (Cl1bAdapter, ReportsLatencyTailAndKeyByRate)
{
    struct Case
    {
        double rate;
        int latency;
    };
    // The latency drops from 47 samples to 0 between 87999 and 88000 Hz. This is not the limit of
    // the minimum-phase design, which the engine still enables at 88100 Hz.
    const Case cases[] = { { 44100.0, 47 }, { 48000.0, 47 }, { 87999.0, 47 }, { 88000.0, 0 }, { 88100.0, 0 }, { 96000.0, 0 }, { 192000.0, 0 } };
    const auto values = registry::getDefaultParameterValues ("c-cl1b");
    for (const auto& c : cases)
    {
        auto engine = registry::createModuleEngine ("c-cl1b", nullptr);
        ASSERT_NE (engine, nullptr);
        ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), c.rate, false).wasOk()) << c.rate;
        EXPECT_EQ (engine->getLatencySamples(), c.latency) << c.rate;
        EXPECT_TRUE (engine->hasKeyDetector());
        EXPECT_DOUBLE_EQ (engine->getTailSeconds(), 0.25);
    }

    auto engine = registry::createCoreEngine ("c-cl1b");
    ASSERT_NE (engine, nullptr);
    // A rate of 32000 Hz is refused, and the caller learns of it through the returned error text.
    EXPECT_EQ (engine->prepare (64, 2, values.data(), values.size(), 32000.0, false).getErrorMessage(),
               "Invalid C-Azolla configuration");
}

TEST (Cl1bAdapter, MetersCarryPeaksAndGainReductionOnly)
{
    auto values = registry::getDefaultParameterValues ("c-cl1b");
    values[0] = 0.0f; // threshold -62 dBFS
    auto engine = registry::createModuleEngine ("c-cl1b", nullptr);
    ASSERT_TRUE (engine->prepare (64, 1, values.data(), values.size(), 96000.0, false).wasOk());

    std::vector<float> block (64);
    MeterSnapshot meters;
    // 200 blocks of 64 are 12800 samples, about 0.13 s at 96 kHz, which gives the gain reduction
    // time to build up. The meters of the last block are the ones checked.
    for (int k = 0; k < 200; ++k)
    {
        // Refilled each round because process writes its output over the block. The pattern
        // restarts with the block: 24 samples up, 24 down, 16 up. Its peak of 0.5 is about -6
        // dBFS, some 56 dB over the threshold.
        for (int i = 0; i < 64; ++i)
            block[(std::size_t) i] = (i / 24) % 2 == 0 ? 0.5f : -0.5f;
        float* channels[] = { block.data() };
        ASSERT_TRUE (engine->process (channels, 1, 64, values.data(), values.size(), false));
        meters = engine->getMeters();
    }
    EXPECT_FLOAT_EQ (meters[MeterSnapshot::inputPeak], 0.5f);
    EXPECT_GT (meters[MeterSnapshot::outputPeak], 0.0f);
    EXPECT_LT (meters[MeterSnapshot::outputPeak], 0.5f);
    EXPECT_GT (meters[MeterSnapshot::gainReductionDb], 20.0f);
    // These slots must stay at zero; an adapter that starts to fill one of them needs its index
    // taken out here.
    for (const int i : { 2, 3, 5, 6, 7, 8, 9, 10, 11, 12 })
        EXPECT_EQ (meters[i], 0.0f) << i;
}

} // namespace
