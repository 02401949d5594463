#include <gtest/gtest.h>

#include "tests/plugin/ProcessorTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::testing;

namespace
{

const juce::String monoSuffix = " C-Veskel: 2 band(s) placed Left, Right, Mid or Side are not applied on this mono bus; they play again on a stereo bus.";

// An equaliser whose bands 1 and 2 boost 12 dB at 1 kHz, placed Left and
// Mid, plus `extra` parameters.
juce::String equaliserDocument (const juce::String& extra = {})
{
    const auto p = [] (const char* id, double v) {
        return "<Parameter id='" + juce::String (id) + "' value='" + juce::String (v, 6) + "'/>";
    };
    return rackDocument ("<Module uuid='" + uuidFor (0) + "' typeId='c-veskel' parameterSchema='3'><Parameters>"
                             + p ("band.1.enabled", 1) + p ("band.1.placement", 0.25) + p ("band.1.gain", 0.7)
                             + p ("band.2.enabled", 1) + p ("band.2.placement", 0.75) + p ("band.2.gain", 0.7) + extra
                             + "</Parameters></Module>",
                         {}, "quality='1x'");
}

std::unique_ptr<PluginProcessor> monoRack()
{
    auto processor = makeRackProcessor();
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::mono());
    layout.inputBuses.add (juce::AudioChannelSet::disabled());
    layout.outputBuses.add (juce::AudioChannelSet::mono());
    EXPECT_TRUE (processor->setBusesLayout (layout));
    return processor;
}

// A host-state load in a mono host plays the off-centre bands off and says
// so; the document keeps them; an editor edit that puts a third band off
// centre is refused and changes nothing.
TEST (MonoEqualiserBands, OffCentreBandsPlayOffOnAMonoBus)
{
    auto processor = monoRack();
    ASSERT_TRUE (install (*processor, equaliserDocument(), false).wasOk());
    processor->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (processor->isReady()) << processor->getStatusText();
    EXPECT_TRUE (processor->getStatusText().endsWith (monoSuffix)) << processor->getStatusText();

    // The bands are off in the playing rack: a 1 kHz tone comes out as it
    // went in (either band would lift it by 12 dB).
    std::vector<std::vector<float>> tone { sine (1000.0, 48000.0, 4096, 0.1) };
    const auto input = tone;
    renderBlocks (*processor, tone, 512);
    for (std::size_t i = 0; i < tone[0].size(); ++i)
        ASSERT_EQ (tone[0][i], input[0][i]) << i;

    // The document rack keeps them on, for a stereo bus.
    const auto document = processor->writeDocument();
    ASSERT_NE (document, nullptr);
    const auto before = document->toString();
    const auto* module = document->getChildByName ("Modules")->getChildElement (0);
    ASSERT_NE (module, nullptr);
    int enabled = 0;
    for (const auto* parameter : module->getChildByName ("Parameters")->getChildIterator())
        if (parameter->getStringAttribute ("id").endsWith (".enabled") && parameter->getDoubleAttribute ("value") > 0.5)
            ++enabled;
    EXPECT_EQ (enabled, 2);

    // The editor moves a third band to Side: refused, nothing changes.
    const auto edit = equaliserDocument ("<Parameter id='band.3.enabled' value='1'/><Parameter id='band.3.placement' value='1'/>");
    const auto refused = install (*processor, edit, true);
    EXPECT_EQ (refused.getErrorMessage(), "C-Veskel: enabled mono bands require Stereo placement");
    EXPECT_EQ (processor->getStatusText(), "C-Veskel: enabled mono bands require Stereo placement");
    EXPECT_EQ (processor->writeDocument()->toString(), before);
    EXPECT_TRUE (processor->isReady());
}

} // namespace
