/*
 * Checks which edits to a rack document are taken over by the running rack and which cause a new
 * install. The first test compares the structure of document pairs directly. The others install a
 * further document on a prepared processor and, where the path matters, compare automationRevision
 * before and after: unchanged means in place, one higher means reinstalled. The revision has to be
 * read after the last preparation and right before the edit under test.
 */
#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

// Linear gain from the last of 8192 samples, 16 blocks in, so that a cross-fade or smoothing at
// the start does not count. Unity reads as 1.
float steadyGain (PluginProcessor& processor)
{
    auto signal = constantSignal (2, 8192, 0.5f);
    renderBlocks (processor, signal, 512);
    return signal[0].back() / 0.5f;
}

bool sameStructure (const juce::String& a, const juce::String& b)
{
    // With false, attribute order counts as a difference too. Both texts must parse, since the
    // results are dereferenced unchecked.
    return structureOf (*parse (a))->isEquivalentTo (structureOf (*parse (b)).get(), false);
}

// One main bus, with a route from input to output only when withSend is set; otherwise sendGainDb
// has no effect.
juce::String graphWith (float busGainDb, bool withSend, float sendGainDb = -6.0f)
{
    juce::String graph = "<Graph><Bus id='main' gainDb='" + juce::String (busGainDb) + "' balance='0'/>";
    if (withSend)
        graph << "<Route id='r1' source='input' port='main-input' destination='output' gainDb='" << juce::String (sendGainDb)
              << "' balance='0' enabled='1' muted='0'/>";
    return graph + "</Graph>";
}

// The JSON goes in as plain element text, so its double quotes are fine but a less-than sign or
// ampersand would break the XML.
juce::String uiState (const juce::String& json)
{
    return "<UiState>" + json + "</UiState>";
}

TEST (StructureSignature, WhatMayChangeInPlace)
{
    const auto modules = [] (float gain, const juce::String& attributes = {}) {
        return gainModule (uuidFor (0), gain, 0, attributes);
    };
    struct Case
    {
        const char* what;
        juce::String a, b;
        bool same;
    };
    // Each pair differs in one respect. A bus level is free to change only when a send exists,
    // while the send's own level is structural either way. The two layout documents keep the same
    // empty macro list, so only the layout can tell them apart.
    const Case cases[] = {
        { "a parameter value", rackDocument (modules (0.0f)), rackDocument (modules (3.0f)), true },
        { "module bypass", rackDocument (modules (0.0f, "bypass='0'")), rackDocument (modules (0.0f, "bypass='1'")), true },
        { "rack bypass", rackDocument (modules (0.0f), {}, "bypass='0'"), rackDocument (modules (0.0f), {}, "bypass='1'"), true },
        { "rack quality", rackDocument (modules (0.0f), {}, "quality='1x'"), rackDocument (modules (0.0f), {}, "quality='2x'"), false },
        { "another module", rackDocument (modules (0.0f)), rackDocument (gainModule (uuidFor (1), 0.0f, 0)), false },
        { "a bus level with a send", rackDocument (modules (0.0f), graphWith (0.0f, true)), rackDocument (modules (0.0f), graphWith (-3.0f, true)), true },
        { "a bus level without sends", rackDocument (modules (0.0f), graphWith (0.0f, false)), rackDocument (modules (0.0f), graphWith (-3.0f, false)), false },
        { "a send level", rackDocument (modules (0.0f), graphWith (0.0f, true, -6.0f)), rackDocument (modules (0.0f), graphWith (0.0f, true, -9.0f)), false },
        { "the front end's layout", rackDocument (modules (0.0f), uiState ("{\"layout\":1,\"macros\":[]}")),
          rackDocument (modules (0.0f), uiState ("{\"layout\":2,\"macros\":[]}")), true },
        { "the macro definitions", rackDocument (modules (0.0f), uiState ("{\"macros\":[]}")),
          rackDocument (modules (0.0f), uiState ("{\"macros\":[{\"name\":\"A\"}]}")), false },
        // Nesting that would overflow the parser's stack reads as unparsable.
        { "a front-end state too deep to parse", rackDocument (modules (0.0f), uiState (juce::String::repeatedString ("[", 100000))),
          rackDocument (modules (0.0f), uiState ("not json")), true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (sameStructure (c.a, c.b), c.same) << c.what;
}

class LiveEdits : public ::testing::Test
{
protected:
    // Edits in these tests repeat quality 1x, because a different rack quality is structural and
    // would force an install by itself.
    std::unique_ptr<PluginProcessor> processor = preparedRack (gainRack ({ { -6.0f, 10 } }, "quality='1x'"));
};

TEST_F (LiveEdits, AKnobEditPlaysAtOnceWithoutAReinstall)
{
    int slot = -1;
    // The slot is bound before the revision is read, so binding cannot be mistaken for an effect
    // of the edit.
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &slot).wasOk());
    const auto revision = processor->automationRevision.load();
    const auto latency = processor->getLatencySamples();

    ASSERT_TRUE (install (*processor, gainRack ({ { 6.0f, 10 } }, "quality='1x'")).wasOk());
    EXPECT_EQ (processor->automationRevision.load(), revision);
    // A whole install would cross-fade from the old rack; in place the new
    // gain is heard from the first block on.
    auto signal = constantSignal (2, 512, 0.5f);
    // A single block, unlike steadyGain: its last sample must already be at 6 dB, about 0.998 for
    // an input of 0.5. A fade still running from -6 dB would miss the tolerance.
    renderBlocks (*processor, signal, 512);
    EXPECT_NEAR (signal[0][511] / 0.5f, decibels (6.0f), 1e-5f);
    EXPECT_EQ (processor->getLatencySamples(), latency);
    // The bound slot follows the document edit: 6 dB is 0.625 on its normalised scale.
    EXPECT_NEAR (processor->getSlot (slot)->getValue(), 0.625f, 1e-6f);
    // The slot's value came from the editor; the sync does not copy it back.
    EXPECT_FALSE (processor->syncHostAutomation());
}

TEST_F (LiveEdits, ALatencyRelevantEditInstalls)
{
    // The de-esser's smoothing sets its look-ahead.
    const auto deEsser = [] (float smoothing) {
        return rackDocument ("<Module uuid='" + uuidFor (0) + "' typeId='c-de-esser'><Parameters><Parameter id='smoothing' value='"
                                 + juce::String (smoothing) + "'/></Parameters></Module>",
                             {}, "quality='1x'");
    };
    // Replaces the fixture's gain rack, so revision and latency are read from the new processor
    // afterwards.
    processor = preparedRack (deEsser (0.5f));
    const auto revision = processor->automationRevision.load();
    const auto latency = processor->getLatencySamples();
    ASSERT_TRUE (install (*processor, deEsser (0.9f)).wasOk()) << processor->getStatusText();
    // The changed latency alone would not show which path was taken; the revision shows that the
    // edit caused exactly one install.
    EXPECT_EQ (processor->automationRevision.load(), revision + 1);
    EXPECT_NE (processor->getLatencySamples(), latency);
}

TEST_F (LiveEdits, BusLevelsAreLiveOnlyWithSends)
{
    for (const bool withSend : { true, false })
    {
        processor = preparedRack (rackDocument (gainModule (uuidFor (0), 0.0f, 0), graphWith (0.0f, withSend), "quality='1x'"));
        const auto revision = processor->automationRevision.load();
        ASSERT_TRUE (install (*processor, rackDocument (gainModule (uuidFor (0), 0.0f, 0), graphWith (-6.0f, withSend), "quality='1x'")).wasOk());
        // The same step from 0 to -6 dB is made both times: with the send the revision stays,
        // without it the revision rises by one.
        EXPECT_EQ (processor->automationRevision.load(), withSend ? revision : revision + 1) << withSend;
        // Whichever path was taken, the written document must carry the new level.
        EXPECT_TRUE (processor->writeDocument()->toString().contains ("gainDb=\"-6.0\"")) << withSend;
    }
}

TEST_F (LiveEdits, AMacroDefinitionEditIsStructural)
{
    const auto document = [] (const juce::String& json) {
        return rackDocument (gainModule (uuidFor (0), -6.0f, 10), uiState (json), "quality='1x'");
    };
    // The fixture's rack has no front-end state, so this install only sets the starting point, and
    // the revision is read after it.
    ASSERT_TRUE (install (*processor, document ("{\"layout\":1,\"macros\":[]}")).wasOk());
    auto revision = processor->automationRevision.load();
    ASSERT_TRUE (install (*processor, document ("{\"layout\":2,\"macros\":[]}")).wasOk());
    EXPECT_EQ (processor->automationRevision.load(), revision);
    // The layout stays at 2, which leaves the added macro as the only possible cause of the higher
    // revision.
    ASSERT_TRUE (install (*processor, document ("{\"layout\":2,\"macros\":[{\"name\":\"A\"}]}")).wasOk());
    EXPECT_EQ (processor->automationRevision.load(), revision + 1);
}

TEST_F (LiveEdits, ModuleBypassReachesBothRacks)
{
    ASSERT_TRUE (install (*processor, rackDocument (gainModule (uuidFor (0), -6.0f, 10, "bypass='1'"), {}, "quality='1x'")).wasOk());
    // At -6 dB the gain would be about 0.5, so 1 shows that the playing rack passes the signal
    // through.
    EXPECT_NEAR (steadyGain (*processor), 1.0f, 1e-6f);
    // The document side must have the bypass as well. The search text expects parameterSchema
    // right after bypass, so it depends on the order in which attributes are written.
    EXPECT_TRUE (processor->writeDocument()->toString().contains ("bypass=\"1\" parameterSchema"));
}

} // namespace
} // namespace orvik::testing
