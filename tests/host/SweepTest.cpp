// The sweep's checks against in-process plug-ins with one planted fault
// each: every fault must fail the cases it shows in, and only those.

#include "tests/host/InProcessInstance.h"
#include "tools/host/PluginHost.h"
#include "tools/host/Sweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace orvik::tools
{
namespace
{

// Each value is one fault for FaultyPlugin to plant: latencyTooShort acts in prepareToPlay, the
// others in processBlock once the plain delay is done. FindsEachPlantedFault runs the standard
// sweep over each value and matches the verdict and its wording. A new value needs a branch in the
// switch and a row in that test's table.
enum class Fault
{
    none,
    latencyTooShort, // reports one sample less than it delays
    nanInNoise,      // one NaN once the output has carried signal for a while
    subnormalOut,    // a subnormal value instead of silence
    silent,          // no output at all
    garbageWhenOversized, // infinity when a block exceeds the prepared size
    dropsOversizedExcess, // silence past the prepared size of a block
};

// Delays by a fixed number of samples, with a fault planted.
class FaultyPlugin final : public InProcessInstance
{
public:
    // Sizes the delay line, wraps its position and is the figure the fault-free run must measure,
    // so it must stay above zero.
    static constexpr int delay = 12;

    explicit FaultyPlugin (Fault faultToPlant) : InProcessInstance ("Faulty"), fault (faultToPlant) {}

    void prepareToPlay (double, int block) override
    {
        prepared = block;
        // One host serves a whole sweep, so each preparation must clear the old audio and
        // counters. A planted flag left set would keep the NaN out of later cases.
        line.assign (2 * delay, 0.0f);
        position = 0;
        processed = 0;
        planted = false;
        // The faulty variant reports 11 while the audio still arrives after 12.
        setLatencySamples (fault == Fault::latencyTooShort ? delay - 1 : delay);
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        const auto n = buffer.getNumSamples();
        for (int i = 0; i < n; ++i, ++processed)
        {
            for (int c = 0; c < 2; ++c)
            {
                // Both channels share one vector: channel 0 uses slots 0 to 11, channel 1 slots 12
                // to 23. Reading a slot before overwriting it gives the full delay: a sample
                // stored at position 0 comes out 12 samples later, when the position is back at 0.
                auto& slot = line[(std::size_t) (c * delay + position)];
                const auto delayed = slot;
                slot = buffer.getSample (c, i);
                buffer.setSample (c, i, delayed);
            }
            position = (position + 1) % delay;
        }

        // Faults touch the output only, after the line has stored the clean input, so none of them
        // comes round again through the delay.
        switch (fault)
        {
            case Fault::nanInNoise:
                // The impulse render is over after 8192 samples and more.
                if (processed > 12000 && ! planted)
                {
                    buffer.setSample (0, n - 1, std::numeric_limits<float>::quiet_NaN());
                    // Keeps it to a single NaN per preparation, which the expected text "1 output
                    // samples" relies on.
                    planted = true;
                }
                break;
            case Fault::subnormalOut:
                buffer.setSample (1, 0, std::numeric_limits<float>::denorm_min());
                break;
            case Fault::silent:
                buffer.clear();
                break;
            case Fault::garbageWhenOversized:
                if (n > prepared)
                    buffer.setSample (0, 0, std::numeric_limits<float>::infinity());
                break;
            case Fault::dropsOversizedExcess:
                // With 512 prepared and a block of 1024, samples 512 to 1023 go silent in every
                // channel; blocks within the prepared size pass untouched.
                if (n > prepared)
                    buffer.clear (prepared, n - prepared);
                break;
            case Fault::none:
            case Fault::latencyTooShort:
                break;
        }
    }

private:
    Fault fault;
    std::vector<float> line;
    int position = 0;
    int prepared = 0;
    // Samples per channel since the last preparation, counted across blocks.
    std::int64_t processed = 0;
    bool planted = false;
};

TEST (Sweep, CoversTheRatesAndBlockSizes)
{
    const auto cases = standardSweep();
    // Four rates times four block sizes make 16 matched cases, and the four oversized ones fill up
    // the 20, so no case can use a block smaller than prepared.
    ASSERT_EQ (cases.size(), 20u);
    int oversized = 0;
    for (const auto rate : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const auto block : { 1, 64, 512, 4096 })
            EXPECT_EQ (std::count_if (cases.begin(), cases.end(), [&] (const SweepCase& c)
                                      { return c.sampleRate == rate && c.preparedBlock == block && c.processBlock == block; }),
                       1)
                << rate << " Hz, " << block;
    for (const auto& c : cases)
        if (c.processBlock > c.preparedBlock)
        {
            EXPECT_EQ (c.processBlock, 2 * c.preparedBlock);
            ++oversized;
        }
    EXPECT_EQ (oversized, 4);
}

TEST (Sweep, FindsEachPlantedFault)
{
    struct Case
    {
        Fault fault;
        bool failsOnlyOversized;
        const char* reason; // nullptr: every case passes
    };
    // Reasons are matched as substrings of the failure text, so rewording a message in the sweep
    // breaks this table. The last row also pins every oversized case to a prepared size of 512.
    const Case cases[] = {
        { Fault::none, false, nullptr },
        { Fault::latencyTooShort, false, "came out after 12 samples, but the plug-in reports a latency of 11" },
        { Fault::nanInNoise, false, "1 output samples were NaN or infinite" },
        { Fault::subnormalOut, false, "subnormal" },
        { Fault::silent, false, "produced no output" },
        { Fault::garbageWhenOversized, true, "NaN or infinite" },
        { Fault::dropsOversizedExcess, true, "above the prepared 512, change the output" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((int) c.fault);
        PluginHost host (std::make_unique<FaultyPlugin> (c.fault));
        for (const auto& settings : standardSweep())
        {
            const auto result = runSweepCase (host, settings);
            // A block of 512 prepared for 512 must pass with garbageWhenOversized, while 1024
            // prepared for 512 must fail.
            const auto shouldFail = c.reason != nullptr && (! c.failsOnlyOversized || settings.processBlock > settings.preparedBlock);
            EXPECT_EQ (result.passed(), ! shouldFail) << describe (result);
            if (shouldFail)
            {
                // A failure for some other reason would not show that the planted fault was found.
                EXPECT_TRUE (result.failure.contains (c.reason)) << describe (result);
            }
            if (c.fault == Fault::none)
            {
                EXPECT_EQ (result.reportedLatency, FaultyPlugin::delay);
                EXPECT_EQ (result.measuredDelay, FaultyPlugin::delay);
            }
        }
    }
}

TEST (Sweep, DescribesACaseOnOneLine)
{
    SweepResult result;
    result.settings = { 44100.0, 512, 1024 };
    result.reportedLatency = 11;
    result.measuredDelay = 12;
    result.failure = "The impulse came out late.";
    EXPECT_EQ (describe (result),
               "rate=44100 prepared=512 block=1024 latency=11 delay=12 nonfinite=0 subnormal=0 result=fail "
               "reason=The impulse came out late.");
    // Latency and delay still differ here, so the verdict follows the failure text alone, and an
    // empty one also drops the reason field.
    result.failure.clear();
    EXPECT_TRUE (describe (result).endsWith ("result=pass"));
}

} // namespace
} // namespace orvik::tools
