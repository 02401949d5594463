/*
 * Checks the parameter lists of "c-la-2a" and "c-la-3a" from three sides: where each parameter
 * sits, how the converters turn a list of values into engine settings, and how the engines made by
 * the registry behave. The registry's default values feed both the converters and the engines, so
 * list order, default text and conversion have to agree. The tests share no state and can run in
 * any order.
 */
#include <gtest/gtest.h>

#include <vector>

#include "Core/COpto/LevelerParameters.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::opto;
namespace sig = orvik::testing;

namespace
{

// Where each parameter sits, and what it defaults to, for both lists.
TEST (LevelerParameters, ListsHoldTheirParametersInOrder)
{
    struct Case
    {
        const char* typeId;
        const char* parameterId;
        int index;
        const char* defaultText;
    };
    // The lists part ways at index 5: the valve list has mix there, the solid-state list input
    // trim, with mix moved to 7. Values travel as plain arrays, so an index is the only link
    // between a value and its meaning.
    const Case cases[] = {
        { "c-la-2a", "peak-reduction", 0, "35" },   { "c-la-2a", "gain", 1, "21.1" },
        { "c-la-2a", "mode", 2, "COMPRESS" },       { "c-la-2a", "hf-emphasis", 3, "0" },
        { "c-la-2a", "stereo-behavior", 4, "Linked" }, { "c-la-2a", "mix", 5, "100" },
        { "c-la-2a", "input-trim", 6, "0" },        { "c-la-2a", "output-trim", 7, "0" },
        { "c-la-2a", "calibration", 8, "0" },       { "c-la-2a", "headroom", 9, "0" },
        { "c-la-3a", "peak-reduction", 0, "35" },   { "c-la-3a", "gain", 1, "46.5" },
        { "c-la-3a", "mode", 2, "COMPRESS" },       { "c-la-3a", "hf-contour", 3, "0" },
        { "c-la-3a", "stereo-behavior", 4, "Linked" }, { "c-la-3a", "input-trim", 5, "0" },
        { "c-la-3a", "output-trim", 6, "0" },       { "c-la-3a", "mix", 7, "100" },
    };
    // The sizes catch a parameter added to a list but not to the table, which the loop below would
    // not notice.
    EXPECT_EQ (registry::getParameterDescriptors ("c-la-2a").size(), 10u);
    EXPECT_EQ (registry::getParameterDescriptors ("c-la-3a").size(), 8u);
    for (const auto& c : cases)
    {
        // Must stop the test on failure: an unknown id gives -1, and the next check uses the index
        // to read the list.
        ASSERT_EQ (registry::findParameterIndex (c.typeId, c.parameterId), c.index) << c.typeId << " " << c.parameterId;
        EXPECT_EQ (registry::getParameterDescriptors (c.typeId)[(std::size_t) c.index].defaultText, c.defaultText)
            << c.typeId << " " << c.parameterId;
    }
    EXPECT_EQ (registry::findParameterIndex ("c-la-3a", "calibration"), -1);
    EXPECT_EQ (registry::findParameterIndex ("c-la-3a", "hf-emphasis"), -1);
}

TEST (LevelerParameters, DefaultsConvertToTheEngineDefaults)
{
    const auto valve = registry::getDefaultParameterValues ("c-la-2a");
    const auto solid = registry::getDefaultParameterValues ("c-la-3a");
    // Values arrive normalised and leave in engine units: a peak reduction of 35 goes in as 0.35,
    // while a mix of 100 % becomes 1. The last field, bypass, comes from the third argument and
    // not from the list.
    EXPECT_EQ (convertValveLevelerParameters (valve.data(), valve.size(), false),
               (Settings { 35.0f, 21.1f, false, 0.0f, true, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, false }));
    EXPECT_EQ (convertSolidStateLevelerParameters (solid.data(), solid.size(), true),
               (Settings { 35.0f, 46.5f, false, 0.0f, true, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f, true }));
}

TEST (LevelerParameters, ConvertersReadEachValueFromItsPosition)
{
    // Every value distinct, so a value read from the wrong slot shows.
    const std::vector<float> valve { 0.2f, 0.5f, 1.0f, 0.25f, 1.0f, 0.4f, 0.75f, 0.125f, 1.0f, 0.0f };
    const auto v = convertValveLevelerParameters (valve.data(), valve.size(), false);
    EXPECT_FLOAT_EQ (v.peakReduction, 20.0f);
    EXPECT_FLOAT_EQ (v.gain, 50.0f);
    EXPECT_TRUE (v.limit);
    EXPECT_FLOAT_EQ (v.hfEmphasis, 0.25f);
    // Choices are numbered from 0 and Linked comes first, so 1 means unlinked.
    EXPECT_FALSE (v.linked);
    EXPECT_FLOAT_EQ (v.mix, 0.4f);
    // Trims span -24 to 24 dB: 0.75 gives -24 + 0.75 x 48 = 12, and 0.125 gives -18.
    EXPECT_FLOAT_EQ (v.inputTrim, 12.0f);
    EXPECT_FLOAT_EQ (v.outputTrim, -18.0f);
    // Calibration and headroom span only -12 to 12 dB, so the ends 1 and 0 give 12 and -12.
    EXPECT_FLOAT_EQ (v.calibration, 12.0f);
    EXPECT_FLOAT_EQ (v.headroom, -12.0f);

    // The solid-state list has no calibration or headroom and keeps mix last.
    const std::vector<float> solid { 0.9f, 0.1f, 0.0f, 0.6f, 0.0f, 0.25f, 1.0f, 0.3f };
    const auto s = convertSolidStateLevelerParameters (solid.data(), solid.size(), false);
    EXPECT_FLOAT_EQ (s.peakReduction, 90.0f);
    EXPECT_FLOAT_EQ (s.gain, 10.0f);
    EXPECT_FALSE (s.limit);
    // The solid-state "hf-contour" lands in the same field as the valve "hf-emphasis".
    EXPECT_FLOAT_EQ (s.hfEmphasis, 0.6f);
    EXPECT_TRUE (s.linked);
    EXPECT_FLOAT_EQ (s.inputTrim, -12.0f);
    EXPECT_FLOAT_EQ (s.outputTrim, 24.0f);
    // Read with the valve layout, mix would come from slot 5 and be 0.25.
    EXPECT_FLOAT_EQ (s.mix, 0.3f);
    EXPECT_EQ (s.calibration, 0.0f);
    EXPECT_EQ (s.headroom, 0.0f);
}

TEST (LevelerParameters, AdaptersFollowTheEngineInterface)
{
    struct Case
    {
        const char* typeId;
        const char* message;
    };
    for (const auto& c : { Case { "c-la-2a", "Invalid C-Orrin configuration" }, Case { "c-la-3a", "Invalid C-Solvane configuration" } })
    {
        auto engine = registry::createModuleEngine (c.typeId, nullptr);
        ASSERT_NE (engine, nullptr) << c.typeId;
        EXPECT_NE (registry::createCoreEngine (c.typeId), nullptr);
        EXPECT_TRUE (engine->hasKeyDetector());
        EXPECT_EQ (engine->getTailSeconds(), 0.25);
        EXPECT_TRUE (engine->query (false).isVoid());
        EXPECT_TRUE (engine->handleCommand (juce::var(), nullptr, 0).isVoid());

        const auto values = registry::getDefaultParameterValues (c.typeId);
        // 32 kHz lies below the lowest rate the engine takes, 44.1 kHz. The refusal must not keep
        // the same engine from being prepared afterwards.
        EXPECT_EQ (engine->prepare (64, 2, values.data(), values.size(), 32000.0, false).getErrorMessage(), c.message);
        ASSERT_TRUE (engine->prepare (64, 2, values.data(), values.size(), 48000.0, false).wasOk());
        // The 47 samples come from oversampling at 48 kHz; at 96 kHz the engine runs at the host
        // rate and adds none.
        EXPECT_EQ (engine->getLatencySamples(), 47);
        ASSERT_TRUE (engine->prepare (64, 1, values.data(), values.size(), 96000.0, false).wasOk());
        EXPECT_EQ (engine->getLatencySamples(), 0);

        // Meters: the block's peaks and the cell's reduction, nothing else.
        auto signal = sig::sine (1000.0, 96000.0, 64 * 200, 0.5);
        MeterSnapshot m;
        // 200 blocks last about 0.13 s, time for the cell to start reducing; the checks read the
        // last block's meters.
        for (int start = 0; start < (int) signal.size(); start += 64)
        {
            float* io[] = { signal.data() + start };
            ASSERT_TRUE (engine->process (io, 1, 64, values.data(), values.size(), false));
            m = engine->getMeters();
        }
        // The rectified tone peaks every 48 samples, so each block of 64 holds a peak near 0.5.
        EXPECT_GT (m[MeterSnapshot::inputPeak], 0.45f);
        EXPECT_GT (m[MeterSnapshot::outputPeak], 0.0f);
        EXPECT_GT (m[MeterSnapshot::gainReductionDb], 1.0f);
        for (int i = 0; i < MeterSnapshot::count; ++i)
        {
            const bool filled = i == MeterSnapshot::inputPeak || i == MeterSnapshot::outputPeak || i == MeterSnapshot::gainReductionDb;
            EXPECT_TRUE (filled || m[i] == 0.0f) << i;
        }
    }
}

} // namespace
