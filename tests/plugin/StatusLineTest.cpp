/*
 * Checks the exact status sentence a plugin processor shows once a rack is installed and prepared,
 * and the texts it gives while it can't play. The ready cases pass a rack document through the two
 * helpers, which install it, prepare at a given rate with 512-sample blocks and return the text.
 * Expected strings are written out whole or joined from a shared part and a shared ending, so a
 * change of wording in the processor has to be repeated here.
 */
#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

// Starts with a space because it is joined straight onto the sentence before it.
const juce::String closing = " Partial engine capabilities remain under development.";

// Installs before preparing, then reads the text. The checks are EXPECTs, so a failure is reported
// with the processor's own status and the text is still returned for the caller's comparison.
juce::String statusAfter (PluginProcessor& processor, const juce::String& document, double rate = 48000.0)
{
    EXPECT_TRUE (install (processor, document, false).wasOk()) << processor.getStatusText();
    processor.prepareToPlay (rate, 512);
    EXPECT_TRUE (processor.isReady()) << processor.getStatusText();
    return processor.getStatusText();
}

// Builds a new processor per call, so no rack or rate carries over from one case to the next.
juce::String statusOf (const juce::String& document, double rate = 48000.0)
{
    const auto processor = makeRackProcessor();
    return statusAfter (*processor, document, rate);
}

// Holds the level and timing attributes without source or port, which the test using it adds to
// complete the element.
const juce::String ducking = "depthDb='6' thresholdDb='-30' attackMs='5' releaseMs='100'";

TEST (StatusLine, SerialAndGraphRacks)
{
    struct Case
    {
        const char* name;
        juce::String document;
        double rate;
        juce::String expected;
    };
    const auto three = gainModule (uuidFor (0), 0.0f, 0) + gainModule (uuidFor (1), 0.0f, 0) + gainModule (uuidFor (2), 0.0f, 0);
    const auto two = gainModule (uuidFor (0), 0.0f, 0) + gainModule (uuidFor (1), 0.0f, 0, "bus='fx'");
    // The wording turns on what the graph does, not on its presence: an idle, muted spare bus
    // still reads as serial, while a muted main bus or an input gain of -3 dB reads as graph. At
    // 96 kHz, 4x would need 384 kHz, above the 192 kHz limit, so 2x is reported.
    const Case cases[] = {
        { "three serial modules at 2x", rackDocument (three, {}, "quality='2x'"), 48000.0,
          "Native serial audio ready: 3 module(s), rack quality 2x. Host automation: 0 of 1024 slots bound, block rate." + closing },
        { "4x asked for at 96 kHz", rackDocument (three, {}, "quality='4x'"), 96000.0,
          "Native serial audio ready: 3 module(s), rack quality 2x (4x requested; the engines run up to 192 kHz). Host automation: 0 of "
          "1024 slots bound, block rate."
              + closing },
        { "empty rack", rackDocument ({}), 44100.0,
          "Native serial audio ready: 0 module(s), rack quality 1x. Host automation: 0 of 1024 slots bound, block rate." + closing },
        { "main listed with defaults", rackDocument (three, "<Graph><Bus id='main'/><Bus id='spare' gainDb='-6' mute='1'/></Graph>", "quality='1x'"),
          48000.0, "Native serial audio ready: 3 module(s), rack quality 1x. Host automation: 0 of 1024 slots bound, block rate." + closing },
        { "muted main", rackDocument (three, "<Graph><Bus id='main' mute='1'/></Graph>", "quality='1x'"), 48000.0,
          "Native graph audio ready: 3 module(s) on 1 bus(es), 0 send(s), merges aligned, rack quality 1x. Host automation: 0 of 1024 "
          "slots bound, block rate."
              + closing },
        { "a send and a second bus",
          rackDocument (two, "<Graph><Bus id='main'/><Bus id='fx'/><Route id='s1' source='input' port='main-input' destination='fx'/></Graph>",
                        "quality='1x'"),
          48000.0,
          "Native graph audio ready: 2 module(s) on 2 bus(es), 1 send(s), merges aligned, rack quality 1x. Host automation: 0 of 1024 "
          "slots bound, block rate."
              + closing },
        { "input gain", rackDocument (three, "<Graph/>", "quality='1x' inputGainDb='-3'"), 48000.0,
          "Native graph audio ready: 3 module(s) on 0 bus(es), 0 send(s), merges aligned, rack quality 1x. Host automation: 0 of 1024 "
          "slots bound, block rate."
              + closing },
    };
    for (const auto& c : cases)
        EXPECT_EQ (statusOf (c.document, c.rate), c.expected) << c.name;
}

TEST (StatusLine, ExternalKeyOfTheRack)
{
    const auto keyed = rackDocument (gainModule (uuidFor (0), 0.0f, 0, "key='external'"), "<Graph/>", "quality='1x'");
    const auto shape = juce::String ("Native graph audio ready: 1 module(s) on 0 bus(es), 0 send(s), merges aligned, rack quality 1x. "
                                     "Host automation: 0 of 1024 slots bound, block rate.");
    EXPECT_EQ (statusOf (keyed), shape + " External key: the host sidechain is not connected, so keyed modules hear silence." + closing);

    const auto processor = makeRackProcessor();
    // Input bus 1 is the sidechain. It is enabled before statusAfter prepares the processor, since
    // the channel count in the text comes from the layout at preparation.
    ASSERT_TRUE (processor->getBus (true, 1)->enable());
    EXPECT_EQ (statusAfter (*processor, keyed), shape + " External key: 2 channel(s)." + closing);

    const auto mono = makeRackProcessor();
    // Setting a mono layout also switches the bus on, so no separate enable call is needed.
    ASSERT_TRUE (mono->getBus (true, 1)->setCurrentLayout (juce::AudioChannelSet::mono()));
    EXPECT_EQ (statusAfter (*mono, keyed), shape + " External key: 1 channel(s)." + closing);
}

TEST (StatusLine, ADuckingDetectorThatArrivesLate)
{
    const auto modules = gainModule (uuidFor (0), 0.0f, 0) + gainModule (uuidFor (1), 0.0f, 50, "bus='fx'");
    // The detector listens after module 1 on the fx bus, which delays by 50 samples, while the
    // main bus it ducks holds a module with no delay. The difference, 50 - 0, is the number in the
    // text.
    const auto graph = "<Graph><Bus id='main'><Ducking source='module' sourceId='" + uuidFor (1) + "' port='post-module' " + ducking
                       + "/></Bus><Bus id='fx'/><Route id='in' source='input' port='main-input' destination='fx'/></Graph>";
    const auto status = statusOf (rackDocument (modules, graph, "quality='1x'"));
    EXPECT_TRUE (status.endsWith (" A ducking detector arrives 50 samples after its ducking point." + closing)) << status;
}

TEST (StatusLine, ASingleModuleBuildWithEveryParameterBound)
{
    // No document is installed here: this build brings its one module with it and has 9 slots, not
    // the 1024 of a rack.
    const auto processor = makeProcessor (*findDeliverable ("C-Strake"));
    processor->prepareToPlay (48000.0, 512);
    ASSERT_TRUE (processor->isReady()) << processor->getStatusText();
    EXPECT_EQ (processor->getStatusText(),
               "Native serial audio ready: 1 module(s), rack quality 1x. Host automation: 9 of 9 slots bound, block rate." + closing);
}

TEST (StatusLine, TheTextsOfProcessorsThatDoNotPlay)
{
    const auto processor = makeRackProcessor();
    EXPECT_EQ (processor->getStatusText(), "Empty development rack; host preparation pending.");
    // The literal is split after the dash because a hex escape takes in following hex digits, so
    // the 192 would otherwise become part of it.
    const juce::String unsupported = juce::CharPointer_UTF8 (
        "Unsupported preparation: matching mono/stereo, 44.1\xe2\x80\x93" "192 kHz, positive block capacity.");
    processor->prepareToPlay (32000.0, 512);
    EXPECT_EQ (processor->getStatusText(), unsupported);
    // A valid preparation after a refused one has to bring the processor back to ready.
    processor->prepareToPlay (48000.0, 512);
    EXPECT_TRUE (processor->getStatusText().startsWith ("Native serial audio ready: 0 module(s)"));
}

} // namespace
} // namespace orvik::testing
