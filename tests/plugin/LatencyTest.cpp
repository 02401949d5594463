#include <cmath>

#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

// The FET limiter with its limiter switched off: a linear path whose only
// delay is that of its internal oversampling below 88.2 kHz.
juce::String fetModule (const juce::String& uuid)
{
    return "<Module uuid='" + uuid + "' typeId='c-1176'><Parameters><Parameter id='attack' value='0'/></Parameters></Module>";
}

struct ModuleSet
{
    const char* name;
    juce::String modules;
};

std::vector<ModuleSet> moduleSets()
{
    return {
        { "test-gain, 37 samples", gainModule (uuidFor (0), 0.0f, 37) },
        { "c-1176", fetModule (uuidFor (1)) },
        { "test-gain, 5 samples, then c-1176", gainModule (uuidFor (0), -3.0f, 5) + fetModule (uuidFor (1)) },
    };
}

constexpr double rates[] = { 44100.0, 48000.0, 96000.0, 192000.0 };
constexpr int pulseAt = 300;

// Where a smooth pulse comes out, in samples after it went in. The pulse
// lies well inside the oversamplers' pass band, so the whole chain acts on
// it as a plain delay; the peak is found to a fraction of a sample.
double measuredDelay (PluginProcessor& processor)
{
    constexpr int length = 2048;
    auto signal = constantSignal (2, length, 0.0f);
    for (int i = 0; i < length; ++i)
        signal[0][(std::size_t) i] = signal[1][(std::size_t) i] = (float) (0.1 * std::exp (-0.5 * std::pow ((i - pulseAt) / 3.0, 2.0)));
    renderBlocks (processor, signal, 256);

    const auto& out = signal[0];
    std::size_t peak = 0;
    for (std::size_t i = 1; i < out.size(); ++i)
        if (std::fabs (out[i]) > std::fabs (out[peak]))
            peak = i;
    if (peak == 0 || peak + 1 >= out.size())
        return -1.0;
    const double l = out[peak - 1], c = out[peak], r = out[peak + 1];
    const double offset = 0.5 * (l - r) / (l - 2.0 * c + r);
    return (double) peak + offset - pulseAt;
}

TEST (Latency, AnImpulseComesOutAfterExactlyTheReportedLatency)
{
    for (const auto& set : moduleSets())
        for (const double rate : rates)
            for (const char* quality : { "1x", "2x", "4x" })
            {
                SCOPED_TRACE (juce::String (set.name) + ", " + quality + " at " + juce::String (rate));
                const auto processor = preparedRack (rackDocument (set.modules, {}, juce::String ("quality='") + quality + "'"), rate);
                const int reported = processor->getLatencySamples();
                EXPECT_NEAR (measuredDelay (*processor), reported, 0.25);
                if (processor->getQualityFactor() == 1)
                    EXPECT_GE (reported, 0);
                else
                    EXPECT_GT (reported, 0); // the oversampler's own delay
            }
}

TEST (Latency, FixedLatencyReportsTheLargestOverTheFactorsTheRateAllows)
{
    for (const auto& set : moduleSets())
        for (const double rate : rates)
        {
            SCOPED_TRACE (juce::String (set.name) + " at " + juce::String (rate));
            int largest = 0;
            for (const int factor : { 1, 2, 4 })
                if (factor * rate <= 192000.0)
                {
                    const auto plain = preparedRack (rackDocument (set.modules, {}, "quality='" + juce::String (factor) + "x'"), rate);
                    ASSERT_EQ (plain->getQualityFactor(), factor);
                    largest = std::max (largest, plain->getLatencySamples());
                }

            const auto fixed = preparedRack (rackDocument (set.modules, {}, "quality='2x' fixedLatency='1'"), rate);
            EXPECT_EQ (fixed->getLatencySamples(), largest);
            // The compensation delay makes the output as late as reported.
            EXPECT_NEAR (measuredDelay (*fixed), largest, 0.25);
        }

    // Without modules there is nothing to fix.
    const auto empty = preparedRack (rackDocument ({}, {}, "fixedLatency='1'"), 48000.0);
    EXPECT_EQ (empty->getLatencySamples(), 0);
}

TEST (Latency, OddRackLatenciesArePaddedToWholeHostSamples)
{
    // 37 samples at the engine rate: 2x pads 1 to 38 (19 host samples),
    // 4x pads 3 to 40 (10 host samples), each plus the oversampler's delay.
    const auto two = preparedRack (rackDocument (gainModule (uuidFor (0), 0.0f, 37), {}, "quality='2x'"), 48000.0);
    const auto twoEven = preparedRack (rackDocument (gainModule (uuidFor (0), 0.0f, 38), {}, "quality='2x'"), 48000.0);
    const auto twoNone = preparedRack (rackDocument (gainModule (uuidFor (0), 0.0f, 0), {}, "quality='2x'"), 48000.0);
    EXPECT_EQ (two->getLatencySamples(), twoEven->getLatencySamples());
    EXPECT_EQ (two->getLatencySamples() - twoNone->getLatencySamples(), 19);

    const auto four = preparedRack (rackDocument (gainModule (uuidFor (0), 0.0f, 37), {}, "quality='4x'"), 48000.0);
    const auto fourNone = preparedRack (rackDocument (gainModule (uuidFor (0), 0.0f, 0), {}, "quality='4x'"), 48000.0);
    EXPECT_EQ (four->getLatencySamples() - fourNone->getLatencySamples(), 10);
}

} // namespace
} // namespace orvik::testing
