/*
 * Checks the JSON objects the host sends to its page: error replies, state replies, the preset
 * chain and the external key description. Processors are brought into known states through
 * installs, state loads, preparation, bypass and rendering, then the built reply is compared by
 * key order, by JSON text or value by value. State loads and automation changes advance revision
 * counters that the replies carry, so the order of calls in a test decides the expected numbers.
 * buildStateReply embeds the results of buildPresetChain and describeExternalKey, which are
 * therefore tested alone and inside the reply.
 */
#include "tests/host/requests/RequestTestSupport.h"

namespace orvik::testing
{
namespace
{

using Keys = std::vector<juce::String>;

// The first module carries the given latency and extra appends further modules after it; the
// expected totals in the tests are the sums of both.
juce::String latencyRack (int latency, const juce::String& extra = {})
{
    return rackDocument (gainModule (uuidFor (0), -3.0f, latency) + extra, {}, "quality='1x'");
}

TEST (RefusalReply, CarriesTheSentenceAndWhatThePageResynchronisesWithAndLeavesTheStatus)
{
    auto processor = preparedRequestRack (latencyRack (100));
    // Two state loads raise the revision to 2, and the second leaves latencies of 100 and 30
    // samples, hence 130 below.
    loadStateOf (*processor, latencyRack (100, gainModule (uuidFor (1), 0.0f, 20)));
    loadStateOf (*processor, latencyRack (100, gainModule (uuidFor (1), 0.0f, 30)));
    ASSERT_TRUE (processor->isReady());
    // A failed install leaves its message as the status.
    ASSERT_TRUE (install (*processor, "<OrvikPreset schemaVersion='9' engine='Orvik'><Modules/></OrvikPreset>").failed());
    const auto status = processor->getStatusText();
    ASSERT_TRUE (status.isNotEmpty());

    const auto reply = buildErrorReply (*processor, "The bus level is out of range.");
    // The message is the one passed in, although the status holds another sentence at this moment.
    EXPECT_EQ (jsonText (reply), jsonText (json (R"({"ok": false, "message": "The bus level is out of range.", "ready": true,
                                                     "latencySamples": 130, "stateRevision": 2})")));
    // The JSON text looks the same for both integer widths, so the types are checked apart from
    // it.
    EXPECT_TRUE (reply["latencySamples"].isInt() && reply["stateRevision"].isInt64());
    EXPECT_EQ (processor->getStatusText(), status);

    // Before preparation.
    auto fresh = makeRackProcessor();
    EXPECT_EQ (jsonText (buildErrorReply (*fresh, "No.")),
               jsonText (json (R"({"ok": false, "message": "No.", "ready": false, "latencySamples": 0, "stateRevision": 0})")));
}

// The order counts, because the tests compare whole vectors. This is the set for a processor whose
// page has stored no document and which has no external key switch.
const Keys stateKeysWithDocument { "ok",           "document", "editorZoom",  "presetChain",   "latencySamples",
                                   "sampleRate",   "ready",    "globalBypass", "forcedBypass", "message",
                                   "activeRequest", "stateRevision", "automationRevision" };

// Works on a copy and keeps the order of what remains; a name that is not in the list is ignored.
Keys without (Keys keys, std::initializer_list<const char*> names)
{
    for (const char* name : names)
        keys.erase (std::remove (keys.begin(), keys.end(), juce::String (name)), keys.end());
    return keys;
}

// Appends at the end, which is where externalKey has to stand in the reply.
Keys with (Keys keys, const char* name)
{
    keys.push_back (name);
    return keys;
}

TEST (StateReply, WritesItsKeysInOrderAndOnlyThoseItsProcessorHas)
{
    auto unprepared = makeRackProcessor();
    ASSERT_TRUE (install (*unprepared, latencyRack (0), false).wasOk());
    auto prepared = preparedRequestRack (latencyRack (0));
    auto storedDocument = preparedRequestRack (latencyRack (0));
    // Storing a page document is what removes presetChain, whether or not the reply includes the
    // document itself.
    ASSERT_TRUE (storedDocument->setEditorDocument (json (R"({"page": "rack"})")).wasOk());
    auto keyed = makeSingleModuleProcessor ("test-gain");
    auto unkeyed = makeSingleModuleProcessor ("test-fault-key-undeclared");
    // These two conditions carry the last two rows: the externalKey property depends on the switch
    // existing, not on the plugin being a single-module one.
    ASSERT_NE (keyed->getExternalKeySwitch(), nullptr);
    ASSERT_EQ (unkeyed->getExternalKeySwitch(), nullptr);

    struct Case
    {
        // A reference, so the processors must outlive the table.
        PluginProcessor& processor;
        bool includeDocument;
        Keys keys;
    };
    const Case cases[] = {
        { *unprepared, true, stateKeysWithDocument },
        { *prepared, true, stateKeysWithDocument },
        { *prepared, false, without (stateKeysWithDocument, { "document" }) },
        { *storedDocument, true, without (stateKeysWithDocument, { "presetChain" }) },
        { *storedDocument, false, without (stateKeysWithDocument, { "document", "presetChain" }) },
        { *keyed, true, with (stateKeysWithDocument, "externalKey") },
        { *unkeyed, false, without (stateKeysWithDocument, { "document" }) },
    };
    for (std::size_t i = 0; i < std::size (cases); ++i)
    {
        // The rows have no name of their own, so the index identifies a failing one.
        SCOPED_TRACE (i);
        EXPECT_EQ (keysOf (buildStateReply (cases[i].processor, cases[i].includeDocument)), cases[i].keys);
    }

    // Not prepared: no rate, not ready, no document of the page yet.
    const auto reply = buildStateReply (*unprepared, true);
    EXPECT_TRUE (reply["sampleRate"].isDouble());
    EXPECT_EQ ((double) reply["sampleRate"], 0.0);
    EXPECT_EQ (reply["ready"], juce::var (false));
    EXPECT_TRUE (reply["document"].isVoid());
    // Reading an absent property also gives a void value; the text proves that the key is there
    // and holds null.
    EXPECT_TRUE (jsonText (reply).contains ("\"document\": null"));
    // The state reply describes the key without taking its level, which leaves the meter reading
    // for the caller that asks for it.
    EXPECT_EQ (jsonText (buildStateReply (*keyed, true)["externalKey"]), jsonText (describeExternalKey (*keyed, false)));

    // A preparation the processor refused, and one the host released, leave
    // it unprepared again, with the host's rate recorded.
    unprepared->prepareToPlay (22050.0, 256);
    prepared->releaseResources();
    for (auto* processor : { unprepared.get(), prepared.get() })
    {
        // The host's rate is known here, yet the reply must say 0.0: sampleRate tells whether the
        // processor is prepared, not what the host last offered.
        ASSERT_GT (processor->getHostRate(), 0.0);
        const auto later = buildStateReply (*processor, false);
        EXPECT_EQ ((double) later["sampleRate"], 0.0);
        EXPECT_EQ (later["ready"], juce::var (false));
    }
}

TEST (StateReply, ReadsEachValueOfTheProcessor)
{
    auto processor = makeRackProcessor();
    ASSERT_TRUE (install (*processor, latencyRack (100), false).wasOk());
    processor->prepareToPlay (96000.0, 256);
    ASSERT_TRUE (processor->isReady());
    // One load after preparation gives state revision 1 and a latency of 100 + 25 = 125 samples.
    // The later bindings, bypass and page document must not raise that revision.
    loadStateOf (*processor, latencyRack (100, gainModule (uuidFor (1), 0.0f, 25)));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &slot).wasOk());
    ASSERT_TRUE (processor->bindAutomation (uuidFor (1), "gain", &slot).wasOk());
    // The generation just read is handed back with the new size, so the change refers to the
    // current editor size.
    const auto size = processor->getEditorSize();
    processor->setEditorSize ({ 130, 1200, 800, size.generation });
    processor->getBypassParameter()->setValueNotifyingHost (1.0f);
    ASSERT_TRUE (processor->setEditorDocument (json (R"({"page": "rack", "open": [1, 2]})")).wasOk());
    auto signal = constantSignal (2, 256, 0.25f);
    // The last argument renders through the host's bypassed entry, which sets forcedBypass;
    // globalBypass comes from the parameter, so the two are independent.
    renderBlocks (*processor, signal, 256, true);

    const auto reply = buildStateReply (*processor, true);
    EXPECT_EQ ((int) reply["editorZoom"], 130);
    EXPECT_EQ ((int) reply["latencySamples"], 125);
    EXPECT_EQ ((double) reply["sampleRate"], 96000.0);
    EXPECT_EQ (reply["ready"], juce::var (true));
    EXPECT_EQ (reply["globalBypass"], juce::var (true));
    EXPECT_EQ (reply["forcedBypass"], juce::var (true));
    EXPECT_EQ (reply["message"].toString(), processor->getStatusText());
    EXPECT_EQ ((juce::int64) reply["stateRevision"], 1);
    EXPECT_EQ ((juce::int64) reply["automationRevision"], (juce::int64) processor->automationRevision.load());
    // The lower bound shows that the counter really moved, as comparing it with itself would also
    // pass at zero.
    EXPECT_GE ((juce::int64) reply["automationRevision"], 3);
    EXPECT_EQ (jsonText (reply["activeRequest"]), jsonText (processor->buildAuthoringRequest()));
    EXPECT_EQ (reply["activeRequest"]["bypass"], juce::var (true));
    EXPECT_EQ (jsonText (reply["document"]), jsonText (json (R"({"page": "rack", "open": [1, 2]})")));

    // The document is a copy: changing it leaves the processor's alone.
    reply["document"].getDynamicObject()->setProperty ("page", "changed");
    reply["document"]["open"].getArray()->add (3);
    EXPECT_EQ (jsonText (processor->getEditorDocument()), jsonText (json (R"({"page": "rack", "open": [1, 2]})")));

    // Bypass released and the host's processing entry back to the plain one.
    processor->getBypassParameter()->setValueNotifyingHost (0.0f);
    // forcedBypass follows the entry last used, so a plain block has to be rendered before it can
    // read false.
    renderBlocks (*processor, signal, 256);
    const auto later = buildStateReply (*processor, false);
    EXPECT_EQ (later["globalBypass"], juce::var (false));
    EXPECT_EQ (later["forcedBypass"], juce::var (false));
}

juce::String rackWithUiState (const juce::String& uiState)
{
    // The ampersand is replaced first; done last, it would turn "&lt;" into "&amp;lt;" and the
    // text would no longer read back as written.
    const auto text = uiState.replace ("&", "&amp;").replace ("<", "&lt;").replace (">", "&gt;");
    // An empty text leaves the element out entirely, which is how the first row below tests a
    // document without UiState.
    const auto element = uiState.isEmpty() ? juce::String() : "<UiState encoding='json'>" + text + "</UiState>";
    return "<OrvikPreset schemaVersion='1' engine='Orvik' quality='1x'>" + element + "<Modules>" + gainModule (uuidFor (0), -3.0f, 0)
           + "</Modules></OrvikPreset>";
}

TEST (PresetChain, IsTheDocumentsUiStateOnlyWhenItIsAnObjectWithAModulesArray)
{
    // This is valid JSON with a modules array, so its 80 nested arrays are the reason it gives no
    // chain.
    const auto deep = "{\"modules\": " + juce::String::repeatedString ("[", 80) + juce::String::repeatedString ("]", 80) + "}";
    struct Case
    {
        juce::String uiState;
        const char* chain; // null: none
    };
    // The first rows fail one condition each: no text, no JSON, not an object, no modules, or
    // modules of another type. An accepted UiState is returned whole, with its other properties
    // and their order.
    const Case cases[] = {
        { {}, nullptr },
        { "not json", nullptr },
        { "[{\"modules\": []}]", nullptr },
        { "{\"name\": \"Lead\"}", nullptr },
        { "{\"modules\": {\"a\": 1}}", nullptr },
        { "{\"modules\": \"none\"}", nullptr },
        { deep, nullptr },
        { "{\"modules\": []}", "{\"modules\": []}" },
        { "{\"name\": \"Lead\", \"modules\": [{\"uuid\": \"a\"}], \"zoom\": 1.5, \"buses\": []}",
          "{\"name\": \"Lead\", \"modules\": [{\"uuid\": \"a\"}], \"zoom\": 1.5, \"buses\": []}" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.uiState);
        auto processor = preparedRequestRack (rackWithUiState (c.uiState));
        const auto expected = c.chain == nullptr ? juce::var() : json (c.chain);
        EXPECT_EQ (jsonText (buildPresetChain (*processor)), jsonText (expected));
        const auto reply = buildStateReply (*processor, false);
        // The key must be present even when the chain is null, so the value is not checked through
        // a missing property.
        ASSERT_TRUE (hasKey (reply, "presetChain"));
        EXPECT_EQ (jsonText (reply["presetChain"]), jsonText (expected));

        // Once the page has stored its own document the chain is left out.
        ASSERT_TRUE (processor->setEditorDocument (json ("{\"page\": \"rack\"}")).wasOk());
        EXPECT_FALSE (hasKey (buildStateReply (*processor, true), "presetChain"));
    }
}

TEST (PresetChain, WritesTheDocumentWithTheHostsBypass)
{
    auto processor = preparedRequestRack (rackWithUiState ("{\"modules\": []}"));
    // Reading 0 first proves that the 1 below comes from the host's parameter. The chain is read
    // in between and must not change with the bypass.
    ASSERT_EQ (processor->writeDocument()->getIntAttribute ("bypass"), 0);
    processor->getBypassParameter()->setValueNotifyingHost (1.0f);
    EXPECT_EQ (jsonText (buildPresetChain (*processor)), "{\"modules\": []}");
    EXPECT_EQ (processor->writeDocument()->getIntAttribute ("bypass"), 1);
}

TEST (ExternalKey, DescribesTheSwitchAndTakesTheSidechainLevelOnlyWhenAsked)
{
    auto rack = preparedRequestRack (latencyRack (0));
    // A rack has no switch, so the description falls back to fixed values, with the same keys as
    // for a plugin that has one.
    EXPECT_EQ (jsonText (describeExternalKey (*rack, true)),
               jsonText (json (R"({"available": false, "on": false, "channels": 0, "level": 0.0})")));

    auto keyed = makeSingleModuleProcessor ("test-gain");
    // The second stereo input is the sidechain. The layout is set before preparation so that the
    // processor is prepared with four input channels.
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.inputBuses.add (juce::AudioChannelSet::stereo());
    layout.outputBuses.add (juce::AudioChannelSet::stereo());
    ASSERT_TRUE (keyed->setBusesLayout (layout));
    keyed->prepareToPlay (48000.0, 256);
    ASSERT_TRUE (keyed->isReady()) << keyed->getStatusText();
    keyed->getExternalKeySwitch()->setValueNotifyingHost (1.0f);

    // The main input at 0.125 must not count. The level is the largest magnitude on the sidechain:
    // 0.75 from the sample value -0.75, above the 0.5 of the other channel. These values are exact
    // in binary, so the texts can be compared.
    std::vector<std::vector<float>> signal { std::vector<float> (256, 0.125f), std::vector<float> (256, 0.125f),
                                             std::vector<float> (256, 0.5f), std::vector<float> (256, -0.75f) };
    renderBlocks (*keyed, signal, 256);
    const auto expected = jsonText (json (R"({"available": true, "on": true, "channels": 2, "level": 0.75})"));
    EXPECT_EQ (keysOf (describeExternalKey (*keyed, false)), (Keys { "available", "on", "channels", "level" }));
    EXPECT_EQ (jsonText (describeExternalKey (*keyed, false)), expected);
    EXPECT_EQ (jsonText (buildStateReply (*keyed, false)["externalKey"]), expected);
    // Passing true returns the level and resets it, so this call has to follow the ones that
    // merely look; the next reading is 0.0.
    EXPECT_EQ (jsonText (describeExternalKey (*keyed, true)), expected);
    EXPECT_EQ ((double) describeExternalKey (*keyed, false)["level"], 0.0);

    keyed->getExternalKeySwitch()->setValueNotifyingHost (0.0f);
    // The switch is read directly, with no block rendered in between.
    EXPECT_EQ (describeExternalKey (*keyed, false)["on"], juce::var (false));
}

TEST (ReplyObject, IsAFreshObjectWhosePropertiesKeepTheirFirstPlace)
{
    juce::var reply = 7;
    newReplyObject (reply);
    ASSERT_TRUE (isJsonObject (reply));
    EXPECT_TRUE (keysOf (reply).empty());
    // This copy shares the object with reply, so it sees the properties set next. The second
    // newReplyObject must give reply a different object and not empty the shared one.
    const auto first = reply;
    setReplyProperty (reply, "ok", true);
    setReplyProperty (reply, "message", "a");
    // Setting ok again changes its value but not its position ahead of message.
    setReplyProperty (reply, "ok", false);
    EXPECT_EQ (jsonText (reply), "{\"ok\": false, \"message\": \"a\"}");
    newReplyObject (reply);
    EXPECT_TRUE (keysOf (reply).empty());
    EXPECT_EQ (jsonText (first), "{\"ok\": false, \"message\": \"a\"}");

    // A value that is not an object is left as it was, neither converted nor replaced.
    juce::var array = juce::Array<juce::var> { 1 };
    setReplyProperty (array, "ok", true);
    EXPECT_EQ (jsonText (array), "[1]");
}

} // namespace
} // namespace orvik::testing
