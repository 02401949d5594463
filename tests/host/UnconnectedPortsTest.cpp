// Every built LV2 bundle with ports left unconnected, as a host that
// honours lv2:connectionOptional may leave them. In JUCE's LV2 host with the
// buses as the plug-in declares them, the sidechain (optional, disabled by
// default) stays unconnected; in a bare host of our own every optional port
// does: the sidechain, latency, free-wheeling and enabled ports. The first
// block must not crash, and each unconnected port must read exactly as the
// value a host would connect it to: silence, not free wheeling, enabled.

#include "plugin/Deliverables.h"
#include "tests/host/BareLv2Host.h"
#include "tools/host/PluginHost.h"
#include "tools/host/Signals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

namespace orvik
{
// Test names print the deliverable, not the row's bytes.
static void PrintTo (const DeliverableConstants& row, std::ostream* stream)
{
    *stream << row.deliverable;
}
} // namespace orvik

namespace orvik::tools
{
namespace
{

// The deliverables whose processor has a sidechain input.
bool hasSidechain (std::string_view deliverable)
{
    for (const auto* keyed : { "C-Pellory", "C-Tenzo", "C-Strake", "C-Solvane", "C-Sibra", "C-Orrin", "C-Azolla", "C-Bindle" })
        if (deliverable == keyed)
            return true;
    return false;
}

juce::File lv2Bundle (std::string_view deliverable)
{
    return juce::File (ORVIK_PLUGINS "/LV2").getChildFile (juce::String (std::string (deliverable)) + ".lv2");
}

struct Rendered
{
    juce::AudioBuffer<float> output;
    int totalInputs = 0;
};

// Loads the bundle, optionally connects every bus (the sidechain then gets
// silence from the host), turns the external key on where there is one,
// and renders half a second of noise.
void render (std::string_view deliverable, bool connectSidechain, Rendered& result)
{
    PluginHost host;
    const auto loaded = host.load (lv2Bundle (deliverable));
    ASSERT_TRUE (loaded.wasOk()) << loaded.getErrorMessage();
    if (connectSidechain)
        host.plugin().enableAllBuses();
    if (hasSidechain (deliverable) && deliverable != "C-Pellory")
    {
        const auto set = host.setParameter ("External Sidechain", 1.0f);
        ASSERT_TRUE (set.wasOk()) << set.getErrorMessage();
    }
    ASSERT_TRUE (host.prepare (48000.0, 512).wasOk());
    result.totalInputs = host.plugin().getTotalNumInputChannels();

    const auto input = generateSignal (Signal::noise, 48000.0, 24000, 2);
    ASSERT_TRUE (host.render (input, result.output, 512).wasOk());
}

class UnconnectedPorts : public ::testing::TestWithParam<DeliverableConstants>
{
};

TEST_P (UnconnectedPorts, RendersAndAnUnconnectedSidechainReadsAsSilence)
{
    const auto deliverable = GetParam().deliverable;
    Rendered unconnected;
    render (deliverable, false, unconnected);
    if (HasFatalFailure())
        return;

    // Only the main input is connected: the host really left the sidechain
    // ports alone.
    EXPECT_EQ (unconnected.totalInputs, 2);
    ASSERT_EQ (unconnected.output.getNumChannels(), 2);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < unconnected.output.getNumSamples(); ++i)
            ASSERT_TRUE (std::isfinite (unconnected.output.getSample (c, i))) << "channel " << c << " sample " << i;

    if (! hasSidechain (deliverable))
        return;

    Rendered connected;
    render (deliverable, true, connected);
    if (HasFatalFailure())
        return;
    EXPECT_EQ (connected.totalInputs, 4);
    ASSERT_EQ (connected.output.getNumSamples(), unconnected.output.getNumSamples());

    // The same bundle, settings and input in both runs: the outputs match
    // to the bit unless the unconnected ports read as something other than
    // silence.
    float largest = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < connected.output.getNumSamples(); ++i)
            largest = std::max (largest, std::abs (connected.output.getSample (c, i) - unconnected.output.getSample (c, i)));
    EXPECT_EQ (largest, 0.0f) << "largest difference between the unconnected and the connected silent sidechain";
}

TEST_P (UnconnectedPorts, EveryOptionalPortLeftUnconnectedReadsAsWhatAHostWouldConnect)
{
    const auto deliverable = GetParam().deliverable;
    BareLv2Host host;
    const auto loaded = host.load (lv2Bundle (deliverable));
    ASSERT_TRUE (loaded.wasOk()) << loaded.getErrorMessage();
    // Latency, free wheeling and enabled; the sidechain's two channels.
    EXPECT_EQ (host.optionalPorts(), hasSidechain (deliverable) ? 5 : 3);

    const auto input = generateSignal (Signal::noise, 48000.0, 24000, 2);
    juce::AudioBuffer<float> unconnected, connected;
    const auto bare = host.render (false, input, unconnected, 512);
    ASSERT_TRUE (bare.wasOk()) << bare.getErrorMessage();
    const auto full = host.render (true, input, connected, 512);
    ASSERT_TRUE (full.wasOk()) << full.getErrorMessage();
    ASSERT_EQ (unconnected.getNumChannels(), 2);
    ASSERT_EQ (connected.getNumChannels(), 2);

    float largest = 0.0f;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
        {
            ASSERT_TRUE (std::isfinite (unconnected.getSample (c, i))) << "channel " << c << " sample " << i;
            largest = std::max (largest, std::abs (connected.getSample (c, i) - unconnected.getSample (c, i)));
        }
    EXPECT_EQ (largest, 0.0f) << "largest difference between the optional ports unconnected and connected";

    // The empty rack passes its input unchanged, which shows the bare host
    // really renders through the plug-in.
    if (deliverable == "C-Pellory")
    {
        float fromInput = 0.0f;
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < input.getNumSamples(); ++i)
                fromInput = std::max (fromInput, std::abs (unconnected.getSample (c, i) - input.getSample (c, i)));
        EXPECT_EQ (fromInput, 0.0f);
    }
}

INSTANTIATE_TEST_SUITE_P (Lv2Bundles, UnconnectedPorts, ::testing::ValuesIn (deliverables),
                          [] (const auto& info)
                          {
                              auto name = std::string (info.param.deliverable);
                              name.erase (std::remove (name.begin(), name.end(), '-'), name.end());
                              return name;
                          });

} // namespace
} // namespace orvik::tools
