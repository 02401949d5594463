/*
 * Tests the edit requests that a page sends to the processor: storing its document, applying a
 * rack, bus levels, parameter gestures and the external key switch. A request goes in as text or
 * as an object, and the reply is checked together with the values it should have moved or left
 * alone. The merge tests share one order: take the page's view, move values behind it through a
 * slot, a macro or a link, then apply the old view with a base. A value still equal to its base
 * can give way to the newer one, while one the page changed stays as sent.
 */
#include <cmath>
#include <limits>

#include "engine/rack/Rack.h"
#include "host/EditRequests.h"
#include "plugin/LiveEdits.h"
#include "tests/host/requests/RequestTestSupport.h"
#include "tests/plugin/LinkTestSupport.h"

namespace orvik::testing
{
namespace
{

// One text for two refusals: a level outside the range and a state revision that is not the
// current one.
const juce::String busFault = "Invalid bus fader edit.";

// The names are plain pointers. One taken from a temporary string with toRawUTF8 stays valid until
// the full expression that holds this call ends, so it can be written straight into the list.
juce::var objectOf (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    juce::var object;
    newReplyObject (object);
    for (const auto& [name, value] : properties)
        setReplyProperty (object, name, value);
    return object;
}

// The module object itself, shared with the request.
juce::var moduleOf (const juce::var& request, const juce::String& uuid)
{
    // Needs a request with a "modules" array. Copying a var that holds an object copies the
    // reference, so what is returned still belongs to the request.
    for (const auto& module : *request["modules"].getArray())
        if (module["uuid"].toString() == uuid)
            return module;
    ADD_FAILURE() << "no module " << uuid;
    return {};
}

// Writes through the shared object, so the request changes although it is passed as const. Tests
// that need the view afterwards therefore edit a clone. The uuid has to name a module of the
// request, since the parameters object is used without a null check.
void setParameter (const juce::var& request, const juce::String& uuid, const char* id, const juce::var& value)
{
    moduleOf (request, uuid)["parameters"].getDynamicObject()->setProperty (id, value);
}

// The state a host would save, as text. Taken before and after a request, two equal strings show
// that nothing which is saved has changed.
juce::String savedState (PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob.toBase64Encoding();
}

// Counts the change gestures a host would see on one parameter.
struct GestureLog final : juce::AudioProcessorParameter::Listener
{
    // Registers itself here and unregisters in the destructor, so the log has to be destroyed
    // before the parameter's processor. Declaring it after the processor ensures that.
    explicit GestureLog (juce::AudioProcessorParameter& p) : parameter (p) { parameter.addListener (this); }
    ~GestureLog() override { parameter.removeListener (this); }
    void parameterValueChanged (int, float) override {}
    // A complete gesture adds "be", so a begin without its end, or a doubled one, shows in the
    // string.
    void parameterGestureChanged (int, bool starting) override { events << (starting ? "b" : "e"); }
    juce::AudioProcessorParameter& parameter;
    juce::String events;
};

TEST (EditRequests, StateAndDocumentReplyWithTheStateAndStoreTheEditorDocument)
{
    auto processor = preparedRequestRack (gainRack ({ { -3.0f, 0 } }, "quality='1x'"));
    // The reply carries the state but does not echo the document that was just sent; only the
    // "state" operation below returns it.
    const auto stored = send (*processor, R"({"op": "document", "document": {"page": "mixer", "zoom": [1, 2]}})");
    EXPECT_TRUE ((bool) stored["ok"]) << jsonText (stored);
    EXPECT_FALSE (hasKey (stored, "document"));
    EXPECT_TRUE (hasKey (stored, "activeRequest"));
    EXPECT_EQ (jsonText (processor->getEditorDocument()), jsonText (json (R"({"page": "mixer", "zoom": [1, 2]})")));

    const auto state = send (*processor, R"({"op": "state"})");
    EXPECT_EQ (jsonText (state), jsonText (buildStateReply (*processor, true)));
    EXPECT_EQ (jsonText (state["document"]), jsonText (processor->getEditorDocument()));

    // A refusal of the store keeps the document that was there.
    const auto before = savedState (*processor);
    // A missing document, an array and a string: none of them is an object, and all three get the
    // same message.
    for (const char* text : { R"({"op": "document"})", R"({"op": "document", "document": [1]})",
                              R"({"op": "document", "document": "page"})" })
    {
        SCOPED_TRACE (text);
        expectRefusal (*processor, send (*processor, text), "Expected a JSON object.");
        EXPECT_EQ (savedState (*processor), before);
    }
}

TEST (EditRequests, ApplyInstallsTheRequestWithItsDocumentAndARefusalChangesNothing)
{
    auto processor = preparedRequestRack (gainRack ({ { -3.0f, 0 } }, "quality='1x'"));
    // The lambda returns an int, so it has to use EXPECT_TRUE: a failing ASSERT_TRUE returns
    // without a value and does not compile here.
    const int slot = [&] {
        int s = -1;
        EXPECT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &s).wasOk());
        return s;
    }();
    // The view is taken before the slot moves, so it still holds the old gain while the host is
    // already at 0.875.
    auto view = processor->buildAuthoringRequest();
    processor->getSlot (slot)->setValue (0.875f);

    // A request that the install refuses, with both bases given so that
    // the merges would have something to change in it.
    auto refused = view.clone();
    setReplyProperty (refused, "channelMode", "MONO");
    // The base repeats the gain the request sends, which is the condition for a merge to replace
    // it with the host's 0.875.
    const auto laneBase = objectOf ({ { uuidFor (0).toRawUTF8(), moduleOf (view, uuidFor (0))["parameters"].clone() } });
    auto request = objectOf ({ { "op", "apply" }, { "request", refused }, { "laneBase", laneBase }, { "document", objectOf ({ { "page", "x" } }) } });
    const auto requestText = jsonText (request);
    // Brings the pending 0.875 into the document before the state is saved. Otherwise the sync
    // that the dispatcher makes ahead of each operation would change the state, and the comparison
    // below would fail although the refusal itself did nothing.
    ASSERT_TRUE (processor->syncHostAutomation());
    const auto before = savedState (*processor);
    expectRefusal (*processor, processor->handleHostRequest (request), "The request channel mode must match the actual host bus layout.");
    EXPECT_EQ (savedState (*processor), before);
    // The request also carried a page document. It must not be stored when the rack is refused, so
    // the editor document is still void.
    EXPECT_TRUE (processor->getEditorDocument().isVoid());
    // The caller's object has to come back as it was sent, without merged values left in it.
    EXPECT_EQ (jsonText (request), requestText);

    // Accepted: the document is stored with it and the reply is the state
    // reply without the document.
    auto accepted = view.clone();
    // Edits the clone, so the view still has its old values for the gain check at the end.
    setParameter (accepted, uuidFor (0), "latency", 0.5);
    request = objectOf ({ { "op", "apply" }, { "request", accepted }, { "document", objectOf ({ { "page", "rack" } }) } });
    const auto reply = processor->handleHostRequest (request);
    EXPECT_TRUE ((bool) reply["ok"]) << jsonText (reply);
    EXPECT_FALSE (hasKey (reply, "document"));
    EXPECT_EQ (jsonText (processor->getEditorDocument()), jsonText (json (R"({"page": "rack"})")));
    EXPECT_FLOAT_EQ (documentParameter (*processor, uuidFor (0), "latency"), 0.5f);
    // Without a lane base the page's old gain is installed as it came.
    EXPECT_FLOAT_EQ (documentParameter (*processor, uuidFor (0), "gain"),
                     (float) (double) moduleOf (view, uuidFor (0))["parameters"]["gain"]);
}

// The link merge. A second processor in the scope moves the console
// group's drive to 0.75 after the page took its view with 0.25; the page
// then sends its edit with a link base.
struct LinkMergeCase
{
    // The defaults describe the case in which the merge applies: sent and base drive are equal,
    // the scope, type and group match, and the link is on. A row of the table overrides just the
    // condition it tests, and the result where that changes.
    const char* name;
    juce::var sent = 0.25;        // the request's group-drive
    juce::var base = 0.25;        // the base's group-drive
    juce::var baseGroup = groupB; // the base's group
    bool groupBesideParameters = false;
    const char* baseScope = "edit-merge";
    const char* requestScope = "edit-merge";
    const char* baseType = "c-channel";
    double groupEnable = 1.0;
    // What the document holds after the apply: 0.75 if the linked value was kept, otherwise the
    // drive that the page sent.
    float expected = 0.75f;
};

using LinkMerge = LinkedTypesFixture;

// The document in the form the page's edits come in (every parameter, in
// the type's order), so that an edit of values alone is applied in place:
// a full install would take every linked value back from the link.
void canonicalise (PluginProcessor& processor)
{
    ASSERT_TRUE (processor.applyAuthoringRequest (processor.buildAuthoringRequest(), {}).wasOk()) << processor.getStatusText();
}

TEST_F (LinkMerge, KeepsTheLinkedValueOnlyWherePageAndBaseAgree)
{
    // Equality is tested at float precision: near 0.25 neighbouring floats lie about 3e-8 apart,
    // so 0.25 + 1.0e-9 rounds to 0.25 and still counts as untouched. The text "0.25" is no number
    // and never matches. The rows that expect 0.25 are those where one condition fails, so the
    // page's own value is installed.
    const LinkMergeCase cases[] = {
        { .name = "untouched: the document's value" },
        { .name = "changed by the page", .sent = 0.3, .expected = 0.3f },
        { .name = "equal as 32-bit floats", .sent = 0.25 + 1.0e-9 },
        { .name = "base is no number", .base = "0.25", .expected = 0.25f },
        { .name = "other base scope", .baseScope = "elsewhere", .expected = 0.25f },
        { .name = "other request scope", .requestScope = "elsewhere", .expected = 0.25f },
        { .name = "other base type", .baseType = "c-mixbus", .expected = 0.25f },
        { .name = "other base group", .baseGroup = groupC, .expected = 0.25f },
        { .name = "group beside the base parameters", .groupBesideParameters = true },
        { .name = "link switched off by the page", .groupEnable = 0.0, .expected = 0.25f },
    };
    const auto channel = uuidFor (0), gain = uuidFor (1), remote = uuidFor (2);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case gets its own pair of processors, so that bindings and document edits of one
        // row do not reach the next.
        auto processor = preparedRequestRack (linkedRack (
            linkedModule (channel, "c-channel", { { "group", groupB }, { "group-enable", 1.0f }, { "group-drive", 0.25f } })
                + gainModule (gain, 0.0f, 0),
            "edit-merge"));
        canonicalise (*processor);
        int slot = -1;
        ASSERT_TRUE (processor->bindAutomation (gain, "gain", &slot).wasOk());
        // Taken before the driver exists, so this view still has the drive at 0.25 and plays the
        // part of a page that has fallen behind.
        const auto view = processor->buildAuthoringRequest();

        auto driver = preparedRequestRack (linkedRack (channelModule (remote, groupB), "edit-merge"));
        int driverSlot = -1;
        ASSERT_TRUE (driver->bindAutomation (remote, "group-drive", &driverSlot).wasOk());
        driver->getSlot (driverSlot)->setValue (0.75f);
        // Setting the slot only changes the host parameter. The sync carries 0.75 into the
        // driver's rack, and from there the link takes it to the other processor, which shares the
        // scope and the group.
        driver->syncHostAutomation();
        // The host moves the bound gain too: the lane merge runs in every case.
        processor->getSlot (slot)->setValue (0.875f);

        auto request = view.clone();
        setReplyProperty (request, "linkScope", c.requestScope);
        const auto module = moduleOf (request, channel);
        setParameter (request, channel, "group-drive", c.sent);
        setParameter (request, channel, "group-enable", c.groupEnable);
        // Cloned after the page's edits were written, so the base differs from the sent module
        // only in what the case sets here and below. With the link switched off, for example, the
        // base has group-enable at 0 as well.
        auto baseModule = objectOf ({ { "typeId", c.baseType }, { "parameters", module["parameters"].clone() } });
        baseModule["parameters"].getDynamicObject()->setProperty ("group-drive", c.base);
        // The group may stand among the base's parameters or next to them. Both forms have to
        // match, so this case still expects 0.75.
        if (c.groupBesideParameters)
        {
            baseModule["parameters"].getDynamicObject()->removeProperty ("group");
            setReplyProperty (baseModule, "group", c.baseGroup);
        }
        else
            baseModule["parameters"].getDynamicObject()->setProperty ("group", c.baseGroup);
        const auto linkBase = objectOf ({ { "scope", c.baseScope }, { "modules", objectOf ({ { channel.toRawUTF8(), baseModule } }) } });
        const auto laneBase = objectOf ({ { gain.toRawUTF8(), moduleOf (view, gain)["parameters"].clone() } });

        const auto reply = processor->handleHostRequest (
            objectOf ({ { "op", "apply" }, { "request", request }, { "linkBase", linkBase }, { "laneBase", laneBase } }));
        ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
        EXPECT_FLOAT_EQ (documentParameter (*processor, channel, "group-drive"), c.expected);
        // Holds in every row, also where the link merge declines: the two merges decide
        // separately, and the gain has its own base that equals what was sent.
        EXPECT_FLOAT_EQ (documentParameter (*processor, gain, "gain"), 0.875f);
    }
}

TEST_F (LinkMerge, AKeyLinkMergesWhileTheRequestKeepsItsKeyLinkOn)
{
    const auto tune = uuidFor (0), remote = uuidFor (1);
    // Key values are n / 11, so key 2 is 2/11 and key 7 is 7/11. With the link on, the driver's 7
    // replaces the untouched 2; with it off in the request, the page's 2 is installed.
    for (const double keyLink : { 1.0, 0.0 })
    {
        SCOPED_TRACE (keyLink);
        auto processor = preparedRequestRack (
            linkedRack (linkedModule (tune, "c-tune", { { "key-link", 1.0f }, { "key", 2.0f / 11.0f } }), "edit-key-merge"));
        canonicalise (*processor);
        const auto view = processor->buildAuthoringRequest();
        // Created after the view was taken, so the move to key 7 is one the page cannot have seen.
        auto driver = preparedRequestRack (
            linkedRack (linkedModule (remote, "c-tune", { { "key-link", 1.0f }, { "key", 2.0f / 11.0f } }), "edit-key-merge"));
        int slot = -1;
        ASSERT_TRUE (driver->bindAutomation (remote, "key", &slot).wasOk());
        driver->getSlot (slot)->setValue (7.0f / 11.0f);
        driver->syncHostAutomation();

        // The page saw the key at 2 (cells keep their values from one round
        // to the next, so the rack may have started elsewhere).
        auto request = view.clone();
        setParameter (request, tune, "key-link", keyLink);
        setParameter (request, tune, "key", 2.0 / 11.0);
        const auto base = objectOf ({ { "typeId", "c-tune" }, { "parameters", moduleOf (view, tune)["parameters"].clone() } });
        // The base needs the same key as the request. The cloned value could be the 7/11 that the
        // first round left behind, and then the page would seem to have changed the key itself.
        base["parameters"].getDynamicObject()->setProperty ("key", 2.0 / 11.0);
        const auto linkBase = objectOf ({ { "scope", "edit-key-merge" }, { "modules", objectOf ({ { tune.toRawUTF8(), base } }) } });
        const auto reply = processor->handleHostRequest (objectOf ({ { "op", "apply" }, { "request", request }, { "linkBase", linkBase } }));
        ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
        EXPECT_FLOAT_EQ (documentParameter (*processor, tune, "key"), keyLink == 1.0 ? 7.0f / 11.0f : 2.0f / 11.0f);
    }
}

// The lane merge over one rack: a gain the host moved through a bound
// slot, one a macro moved, a binding left "type-changed" by a type change,
// and a module parameter named "gainDb" under a bus of the module's UUID
// that a macro drives. The page's view is older than all of it.
TEST (LaneMerge, TakesWhatSlotsAndMacrosMovedAndNothingElse)
{
    const auto hosted = uuidFor (0), macroed = uuidFor (1), retyped = uuidFor (2), named = uuidFor (3);
    // The anchors 0, 0.5 and 1 form a straight line, so a macro value of 0.8 puts its target at
    // 0.8. The second binding names both a module and a bus with the same UUID, and its target is
    // the bus fader.
    const auto uiState = "<UiState encoding='json'>{\"macros\": [{\"name\": \"Drive\", \"bindings\": [{\"moduleUuid\": \"" + macroed
                         + "\", \"parameter\": \"gain\", \"anchorsNormalized\": [0, 0.5, 1]}, {\"moduleUuid\": \"" + named
                         + "\", \"busId\": \"" + named + "\", \"parameter\": \"gainDb\", \"anchorsNormalized\": [0, 0.5, 1]}]}]}</UiState>";
    // Builds the same rack twice with a different type for one module. Its UUID and its gain of
    // 0.6 stay, so only the type can break the binding.
    const auto rackWith = [&] (const char* retypedType) {
        return rackDocument (gainModule (hosted, 0.0f, 0) + gainModule (macroed, 0.0f, 0)
                                 + "<Module uuid='" + retyped + "' typeId='" + retypedType
                                 + "'><Parameters><Parameter id='gain' value='0.6'/></Parameters></Module>" + "<Module uuid='" + named
                                 + "' typeId='test-gain-db'><Parameters><Parameter id='gainDb' value='0.6'/></Parameters></Module>",
                             "<Graph><Bus id='main'/><Bus id='" + named + "'/></Graph>" + uiState, "quality='1x'");
    };
    auto processor = preparedRequestRack (rackWith ("test-gain"));
    int hostSlot = -1, latencySlot = -1, retypedSlot = -1;
    ASSERT_TRUE (processor->bindAutomation (hosted, "gain", &hostSlot).wasOk());
    ASSERT_TRUE (processor->bindAutomation (hosted, "latency", &latencySlot).wasOk());
    ASSERT_TRUE (processor->bindAutomation (retyped, "gain", &retypedSlot).wasOk());
    // The order matters: the gain is bound while the module is a "test-gain", and installing the
    // other type afterwards leaves the binding in place with the status typeChanged.
    ASSERT_TRUE (install (*processor, rackWith ("test-permissive")).wasOk()) << processor->getStatusText();
    ASSERT_EQ (processor->getBinding (retypedSlot).status, automation::BindingStatus::typeChanged);
    // Both macro bindings must have found their targets. If the bus binding had not, the "gainDb"
    // check at the end would pass without testing anything.
    ASSERT_EQ (processor->getAutomation().getMacroState (0).targetCount, 2);

    // The page's view: every value at 0.25.
    auto view = processor->buildAuthoringRequest();
    // The retyped and the named module have 0.6 in the document. With 0.25 in the view, the result
    // tells which side won.
    for (const auto& uuid : { hosted, macroed, retyped })
        setParameter (view, uuid, "gain", 0.25);
    setParameter (view, named, "gainDb", 0.25);
    setParameter (view, hosted, "latency", 0.25);
    processor->getSlot (hostSlot)->setValue (0.875f);
    processor->getSlot (latencySlot)->setValue (0.5f);
    // Moves the gain of one module and the fader of the bus to 0.8, after the view was taken.
    ASSERT_TRUE ((bool) send (*processor, R"({"op": "macro-set", "index": 0, "value": 0.8})")["ok"]);

    juce::var laneBase;
    newReplyObject (laneBase);
    // The base is copied before the latency edit below, so all other values sent are equal to
    // their base and could be replaced.
    for (const auto& uuid : { hosted, macroed, retyped, named })
        setReplyProperty (laneBase, uuid.toRawUTF8(), moduleOf (view, uuid)["parameters"].clone());
    // A bound one the page changed itself stays as sent (values on the
    // latency's grid of 4096 steps).
    auto request = view.clone();
    // Sent 0.375 differs from the base's 0.25, so the host's 0.5 must not win. On the 4096-step
    // grid these are the whole steps 1536, 1024 and 2048, so no rounding blurs the comparison.
    setParameter (request, hosted, "latency", 0.375);

    const auto reply = processor->handleHostRequest (objectOf ({ { "op", "apply" }, { "request", request }, { "laneBase", laneBase } }));
    ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
    EXPECT_FLOAT_EQ (documentParameter (*processor, hosted, "gain"), 0.875f);
    EXPECT_FLOAT_EQ (documentParameter (*processor, hosted, "latency"), 0.375f);
    EXPECT_FLOAT_EQ (documentParameter (*processor, macroed, "gain"), 0.8f);
    // Sent and base agree here, yet the document's 0.6 is not taken, because a binding whose type
    // has changed no longer counts as a lane.
    EXPECT_FLOAT_EQ (documentParameter (*processor, retyped, "gain"), 0.25f);
    // The macro moves the bus of this UUID and not the module's parameter of the same name, so the
    // parameter stays as sent.
    EXPECT_FLOAT_EQ (documentParameter (*processor, named, "gainDb"), 0.25f);
}

TEST (LaneMerge, TheHostsLatestMoveIsSyncedBeforeTheMerge)
{
    auto processor = preparedRequestRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &slot).wasOk());
    const auto view = processor->buildAuthoringRequest();
    const auto laneBase = objectOf ({ { uuidFor (0).toRawUTF8(), moduleOf (view, uuidFor (0))["parameters"].clone() } });

    // The operation itself runs after the dispatcher's sync: a host write
    // that lands in between is only in the document through the merge's
    // own sync.
    const HostOperationEntry entries[] = { { "apply", [] (PluginProcessor& p, const juce::var& request) {
        p.getSlot (0)->setValue (0.125f);
        return editOperations()[2].run (p, request);
    } } };
    // The lambda picks the real operation by its position. This check runs before the dispatch, so
    // a changed order of the operations stops the test here instead of running another one.
    ASSERT_EQ (editOperations()[2].op, "apply");
    HostOperationTable table;
    ASSERT_TRUE (makeHostOperationTable ({ entries }, table).wasOk());
    const auto reply
        = dispatchHostRequest (*processor, objectOf ({ { "op", "apply" }, { "request", view.clone() }, { "laneBase", laneBase } }), table);
    ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
    // The sync that the dispatcher makes comes before the write of 0.125, so only a sync inside
    // the apply can have brought that value in.
    EXPECT_FLOAT_EQ (documentParameter (*processor, uuidFor (0), "gain"), 0.125f);
}

TEST (RebaseParameter, ReplacesOnlyANumberEqualToItsBaseWithinTheDocumentsValues)
{
    // Two values, so only the indexes 0 and 1 are valid; the table tries -1 and 2 to pass the
    // limits on both sides.
    const std::vector<float> document { 0.1f, 0.9f };
    struct Case
    {
        const char* name;
        juce::var sent, base;
        int index;
        bool replaced;
    };
    // Numbers compare by value whatever their type, so the integer 1 matches 1.0. A boolean does
    // not count as a number, although true converts to 1, and neither does text.
    const Case cases[] = {
        { "equal doubles", 0.25, 0.25, 1, true },
        { "integer against double", 1, 1.0, 1, true },
        { "64-bit integer", (juce::int64) 1, 1, 0, true },
        { "different", 0.3, 0.25, 1, false },
        { "text", "0.25", 0.25, 1, false },
        { "boolean", true, 1, 1, false },
        { "base missing", 0.25, juce::var(), 1, false },
        { "negative index", 0.25, 0.25, -1, false },
        { "index past the values", 0.25, 0.25, 2, false },
    };
    for (const auto& c : cases)
    {
        auto parameters = objectOf ({ { "gain", c.sent } });
        const auto base = objectOf ({ { "gain", c.base } });
        EXPECT_EQ (rebaseLinkedParameter (parameters, base, "gain", c.index, document), c.replaced) << c.name;
        // Compared as doubles on both sides: the stored value is the widened float 0.9f, which is
        // not the same double as 0.9.
        if (c.replaced)
            EXPECT_EQ ((double) parameters["gain"], (double) document[(std::size_t) c.index]) << c.name;
        else
            EXPECT_TRUE (parameters["gain"].equalsWithSameType (c.sent)) << c.name;
    }

    // By id in the type's list: "test-gain" has gain, latency and invert.
    auto parameters = objectOf ({ { "latency", 0.5 }, { "volume", 0.5 } });
    const auto base = objectOf ({ { "latency", 0.5 }, { "volume", 0.5 } });
    // "latency" is second in the type's list, so it takes the value at index 1, which is 0.9.
    EXPECT_TRUE (rebaseLaneParameter (parameters, base, "latency", "test-gain", document));
    EXPECT_FLOAT_EQ ((float) (double) parameters["latency"], 0.9f);
    // Sent and base are equal, but the type has no such parameter, so there is no index to read
    // from and nothing is replaced.
    EXPECT_FALSE (rebaseLaneParameter (parameters, base, "volume", "test-gain", document));
}

TEST (BusLevel, AcceptsLevelsFromMinus60To6AtTheCurrentRevision)
{
    const auto graph = "<Graph><Bus id='main'/><Bus id='fx' gainDb='-12'/></Graph>";
    auto processor = preparedRequestRack (rackDocument (gainModule (uuidFor (0), 0.0f, 0, "bus='fx'"), graph, "quality='1x'"));
    // One reference serves all cases: a bus-level request moves the target inside the playing rack
    // and does not replace the rack.
    auto& playing = *processor->getPlayingRack();
    // Reads a fresh copy of the graph on each call. Index 1 is fx, since main comes first in the
    // document.
    const auto documentLevel = [&] { return copyRackGraph (processor->getDocumentRack()).buses[1].gainDb; };

    struct Case
    {
        const char* name;
        juce::var gainDb;
        bool accepted;
    };
    // Both ends belong to the range: 6 and -60 pass, 6.0001 and -60.5 do not. A value that is not
    // finite is refused, and so are text and booleans even where they would convert to a level in
    // range.
    const Case cases[] = {
        { "6", 6, true },
        { "-60", -60.0, true },
        { "-7.5", -7.5, true },
        { "64-bit integer", (juce::int64) -3, true },
        { "6.0001", 6.0001, false },
        { "-60.5", -60.5, false },
        { "NaN", std::numeric_limits<double>::quiet_NaN(), false },
        { "infinity", std::numeric_limits<double>::infinity(), false },
        { "text", "-6", false },
        { "boolean", true, false },
        { "missing", juce::var(), false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Puts the document and the playing rack back to -12 dB before each case. A refused level
        // is then seen to leave both alone, whatever the case before it had set.
        processor->getDocumentRack().setBusGainDb ("fx", -12.0f);
        playing.setBusGainTarget (1, -12.0f);
        auto request = objectOf ({ { "op", "bus-level" }, { "id", "fx" }, { "stateRevision", 0 } });
        // The void value stands for a request without the property, so it is left out and not sent
        // as null.
        if (! c.gainDb.isVoid())
            setReplyProperty (request, "gainDb", c.gainDb);
        const auto reply = processor->handleHostRequest (request);
        if (c.accepted)
        {
            EXPECT_EQ (jsonText (reply), jsonText (json (R"({"ok": true, "active": true})")));
            EXPECT_FLOAT_EQ (documentLevel(), (float) (double) c.gainDb);
            // The document keeps decibels, the playing rack a linear gain. At -7.5 dB that is
            // about 0.42, but -60 dB counts as silence and gives exactly 0 where the formula alone
            // would give 0.001.
            EXPECT_FLOAT_EQ (playing.busGainTarget[1].load(), (double) c.gainDb <= -60.0 ? 0.0f : decibels ((float) (double) c.gainDb));
        }
        else
        {
            expectRefusal (*processor, reply, busFault);
            EXPECT_FLOAT_EQ (documentLevel(), -12.0f);
            EXPECT_FLOAT_EQ (playing.busGainTarget[1].load(), decibels (-12.0f));
        }
    }
}

TEST (BusLevel, NeedsTheCurrentRevisionAndAnswersInactiveForAnUnknownBusOrAnUnreadyRack)
{
    const auto document
        = rackDocument (gainModule (uuidFor (0), 0.0f, 0, "bus='fx'"), "<Graph><Bus id='main'/><Bus id='fx'/></Graph>", "quality='1x'");
    auto processor = preparedRequestRack (document);
    const auto level = [] (PluginProcessor& p) { return copyRackGraph (p.getDocumentRack()).buses[1].gainDb; };

    // At revision 0 a request without one passes.
    EXPECT_TRUE ((bool) send (*processor, R"({"op": "bus-level", "id": "fx", "gainDb": -1})")["active"]);
    EXPECT_FLOAT_EQ (level (*processor), -1.0f);

    // A bus that is not there is no refusal: the reply is ok with "active" false. An id that is a
    // number is treated in the same way, and the saved state stays as it was.
    for (const auto* unknown : { R"({"op": "bus-level", "id": "nowhere", "gainDb": -2, "stateRevision": 0})",
                                 R"({"op": "bus-level", "id": 7, "gainDb": -2, "stateRevision": 0})" })
    {
        const auto before = savedState (*processor);
        EXPECT_EQ (jsonText (send (*processor, unknown)), jsonText (json (R"({"ok": true, "active": false})"))) << unknown;
        EXPECT_EQ (savedState (*processor), before) << unknown;
    }

    // Not ready: installed but never prepared.
    auto unprepared = makeRackProcessor();
    ASSERT_TRUE (install (*unprepared, document, false).wasOk());
    EXPECT_EQ (jsonText (send (*unprepared, R"({"op": "bus-level", "id": "fx", "gainDb": -2})")),
               jsonText (json (R"({"ok": true, "active": false})")));
    // The level was not kept for later either: the document still has the fader at its initial 0
    // dB.
    EXPECT_FLOAT_EQ (level (*unprepared), 0.0f);

    // After two host-state loads only revision 2 passes, and a missing one
    // reads as 0.
    loadStateOf (*processor, document);
    loadStateOf (*processor, rackDocument (gainModule (uuidFor (0), -1.0f, 0, "bus='fx'"), "<Graph><Bus id='main'/><Bus id='fx'/></Graph>", "quality='1x'"));
    ASSERT_EQ (processor->getStateRevision(), 2u);
    // Older revisions, a newer one, and two numbers that an unsigned counter cannot hold. -2 and
    // 1e300 have to be refused as they are, without being wrapped or clamped into a revision that
    // might match.
    for (const char* revision : { "", ", \"stateRevision\": 0", ", \"stateRevision\": 1", ", \"stateRevision\": 3",
                                  ", \"stateRevision\": -2", ", \"stateRevision\": 1e300" })
        expectRefusal (*processor, send (*processor, juce::String (R"({"op": "bus-level", "id": "fx", "gainDb": -4)") + revision + "}"),
                       busFault);
    EXPECT_TRUE ((bool) send (*processor, R"({"op": "bus-level", "id": "fx", "gainDb": -4, "stateRevision": 2})")["active"]);
    EXPECT_FLOAT_EQ (level (*processor), -4.0f);
}

TEST (ParameterGesture, OpensOnABoundSlotAndEndsOnlyThatSlotsGesture)
{
    auto processor = preparedRequestRack (gainRack ({ { 0.0f, 0 }, { 0.0f, 0 } }, "quality='1x'"));
    int first = -1, second = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &first).wasOk());
    ASSERT_TRUE (processor->bindAutomation (uuidFor (1), "gain", &second).wasOk());
    // Each slot has its own log, so a gesture on the wrong one of the two is noticed.
    GestureLog firstLog (*processor->getSlot (first)), secondLog (*processor->getSlot (second));
    const auto gesture = [&] (int module, const char* phase, const juce::String& extra = {}) {
        return send (*processor, "{\"op\": \"parameter-gesture\", \"stateRevision\": 0, \"uuid\": \"" + uuidFor (module)
                                     + "\", \"parameter\": \"gain\", \"phase\": \"" + phase + "\"" + extra + "}");
    };
    const auto ok = jsonText (json (R"({"ok": true})"));

    EXPECT_EQ (jsonText (gesture (0, "begin")), ok);
    EXPECT_EQ (processor->getEditorGestureSlot(), first);
    EXPECT_EQ (firstLog.events, "b");

    // An end for the other slot leaves its value and the open gesture alone.
    const float secondValue = processor->getSlot (second)->getValue();
    // Only module 0 has a gesture open, so this end is answered with ok, yet its 0.9 is dropped.
    EXPECT_EQ (jsonText (gesture (1, "end", ", \"value\": 0.9")), ok);
    EXPECT_EQ (processor->getSlot (second)->getValue(), secondValue);
    EXPECT_EQ (processor->getEditorGestureSlot(), first);
    EXPECT_EQ (secondLog.events, "");

    // Its own end sets the value through both racks and the slot, then closes.
    EXPECT_EQ (jsonText (gesture (0, "end", ", \"value\": 0.75")), ok);
    // -1 means that no gesture is open.
    EXPECT_EQ (processor->getEditorGestureSlot(), -1);
    EXPECT_EQ (firstLog.events, "be");
    EXPECT_FLOAT_EQ (processor->getSlot (first)->getValue(), 0.75f);
    EXPECT_FLOAT_EQ (documentParameter (*processor, uuidFor (0), "gain"), 0.75f);

    // An end without a number only closes.
    EXPECT_EQ (jsonText (gesture (0, "begin")), ok);
    // The value is text and not a number, so the gain stays at 0.75 while the gesture still closes
    // and completes the second "be".
    EXPECT_EQ (jsonText (gesture (0, "end", ", \"value\": \"0.1\"")), ok);
    EXPECT_FLOAT_EQ (documentParameter (*processor, uuidFor (0), "gain"), 0.75f);
    EXPECT_EQ (firstLog.events, "bebe");

    // A begin on an unbound parameter only ends the open gesture.
    EXPECT_EQ (jsonText (gesture (1, "begin")), ok);
    EXPECT_EQ (processor->getEditorGestureSlot(), second);
    EXPECT_EQ (jsonText (send (*processor, "{\"op\": \"parameter-gesture\", \"stateRevision\": 0, \"uuid\": \"" + uuidFor (1)
                                                + "\", \"parameter\": \"latency\", \"phase\": \"begin\"}")),
               ok);
    EXPECT_EQ (processor->getEditorGestureSlot(), -1);
    EXPECT_EQ (secondLog.events, "be");
}

TEST (ParameterGesture, RefusesAnotherRevisionAndAnUnknownPhaseWithoutActing)
{
    auto processor = preparedRequestRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    int slot = -1;
    ASSERT_TRUE (processor->bindAutomation (uuidFor (0), "gain", &slot).wasOk());
    const auto prefix = "{\"op\": \"parameter-gesture\", \"uuid\": \"" + uuidFor (0) + "\", \"parameter\": \"gain\"";
    struct Case
    {
        juce::String arguments;
        juce::String message;
    };
    // The phase has to be the exact text: "Begin" with a capital, an array that holds "begin" and
    // a missing phase are all refused. The revision rows use a valid phase, so only the revision
    // can be what stops them.
    const Case cases[] = {
        { ", \"stateRevision\": 1, \"phase\": \"begin\"", "The session changed during the gesture." },
        { ", \"stateRevision\": -1, \"phase\": \"begin\"", "The session changed during the gesture." },
        { ", \"stateRevision\": 0, \"phase\": \"Begin\"", "Unknown parameter gesture phase." },
        { ", \"stateRevision\": 0, \"phase\": \"move\"", "Unknown parameter gesture phase." },
        { ", \"stateRevision\": 0, \"phase\": [\"begin\"]", "Unknown parameter gesture phase." },
        { ", \"stateRevision\": 0", "Unknown parameter gesture phase." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments);
        expectRefusal (*processor, send (*processor, prefix + c.arguments + "}"), c.message);
        // Checked after every row, since a gesture opened by a refused request would stay open for
        // the host.
        EXPECT_EQ (processor->getEditorGestureSlot(), -1);
    }
    // A missing revision reads as 0.
    EXPECT_TRUE ((bool) send (*processor, prefix + ", \"phase\": \"begin\"}")["ok"]);
    EXPECT_EQ (processor->getEditorGestureSlot(), slot);
}

TEST (ExternalKey, SetsTheSwitchFromABooleanInABuildThatHasOne)
{
    // The rack build has no such switch, so even a well-formed request is refused.
    auto rack = preparedRequestRack (gainRack ({ { 0.0f, 0 } }));
    expectRefusal (*rack, send (*rack, R"({"op": "external-key", "on": true})"), "This plug-in has no External Sidechain switch.");

    auto keyed = makeSingleModuleProcessor ("test-gain");
    keyed->prepareToPlay (48000.0, 256);
    auto* key = keyed->getExternalKeySwitch();
    ASSERT_NE (key, nullptr);
    GestureLog log (*key);
    // Only the JSON values true and false count. 1, 0 and "true" would convert to a boolean, so a
    // plain conversion in the operation would let them through.
    for (const char* on : { "1", "0", "\"true\"", "null", "[true]" })
    {
        expectRefusal (*keyed, send (*keyed, juce::String (R"({"op": "external-key", "on": )") + on + "}"),
                       "external-key needs on: true or false.");
        EXPECT_EQ (parameterValue (*key), 0.0f) << on;
    }
    // A refused request must not even open a gesture, which the unchanged value alone would not
    // show.
    EXPECT_EQ (log.events, "");
    const auto reply = send (*keyed, R"({"op": "external-key", "on": true})");
    EXPECT_EQ (parameterValue (*key), 1.0f);
    // The change is wrapped in one complete gesture, as a host needs it to record the move.
    EXPECT_EQ (log.events, "be");
    EXPECT_EQ (keysOf (reply), (std::vector<juce::String> { "ok", "externalKey" }));
    EXPECT_EQ (jsonText (reply["externalKey"]), jsonText (describeExternalKey (*keyed, false)));
    EXPECT_TRUE ((bool) reply["externalKey"]["on"]);
    // Switching back shows that the request sets the given state; the switch was on, and false
    // puts it at 0.
    EXPECT_TRUE ((bool) send (*keyed, R"({"op": "external-key", "on": false})")["ok"]);
    EXPECT_EQ (parameterValue (*key), 0.0f);
}

} // namespace
} // namespace orvik::testing
