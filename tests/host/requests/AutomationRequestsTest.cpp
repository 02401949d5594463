/*
 * Checks the requests that bind and release host automation slots, report their state and move the
 * four macros. Most tests send JSON text to a processor, compare the reply or the exact refusal
 * text, and then make sure that a refused request left the used slots unchanged. Slots are
 * numbered from 1 in requests and replies but from 0 in the processor's own calls, so slot 3 is
 * getSlot (2). Macros are numbered from 0 in both. Two small listeners record what a host would
 * notice.
 */
#include <limits>

#include "engine/registry/ParameterRegistry.h"
#include "host/AutomationRequests.h"
#include "tests/host/requests/RequestTestSupport.h"
#include "tests/plugin/LinkTestSupport.h"
#include "tests/support/FakeModules.h"

namespace orvik::testing
{
namespace
{

const juce::String bindSize = "automation-bind needs a module UUID and 1 to 512 parameter IDs.";
// One text for three cases below: a UUID that no module has, a known one in upper case, and a
// module whose type has no engine here.
const juce::String noModule = "Module UUID not found or its engine is unavailable.";
const juce::String releaseSize = "automation-release needs 1 to 1024 slot numbers.";
// Used for a number outside the range, a value that is no whole number and a slot that is free,
// both by the request and by the processor's own release call.
const juce::String unknownSlot = "Unknown or free automation slot.";
// Also the answer when the index or the value is missing or has the wrong JSON type.
const juce::String macroFault = "Invalid macro index or value outside 0 to 1.";

// The same ID count times as a JSON list: "gain" and 2 give ["gain", "gain"]. Useful for list
// lengths beyond the number of real parameters.
juce::String idList (const juce::String& id, int count)
{
    juce::StringArray ids;
    for (int i = 0; i < count; ++i)
        ids.add ("\"" + id + "\"");
    return "[" + ids.joinIntoString (", ") + "]";
}

// The parameters go in as raw JSON, without quotes of their own, so a test can pass a number or
// null where an ID belongs.
juce::var bind (PluginProcessor& processor, const juce::String& uuid, const juce::String& parameters)
{
    return send (processor, "{\"op\": \"automation-bind\", \"uuid\": \"" + uuid + "\", \"parameters\": " + parameters + "}");
}

int usedSlots (PluginProcessor& processor)
{
    return (int) buildAutomationStatus (processor)["used"];
}

// Sees what a host sees of the processor: parameter-info changes.
struct HostDisplayLog final : juce::AudioProcessorListener
{
    // Listens from construction to destruction. It holds only a reference, so it has to be
    // destroyed before the processor.
    explicit HostDisplayLog (PluginProcessor& p) : processor (p) { processor.addListener (this); }
    ~HostDisplayLog() override { processor.removeListener (this); }
    // Must be overridden because it is pure virtual; value changes are of no interest here.
    void audioProcessorParameterChanged (juce::AudioProcessor*, int, float) override {}
    void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails& details) override
    {
        // Counts only changes of names and other parameter information, since the processor
        // reports other kinds of change through the same callback.
        if (details.parameterInfoChanged)
            ++parameterInfoChanges;
    }
    PluginProcessor& processor;
    int parameterInfoChanges = 0;
};

// Writes gestures and values into one string in the order they arrive: b for begin, v and two
// decimals for a value, e for end. A complete move to 0.75 reads "bv0.75e", so a single comparison
// checks both content and order.
struct GestureLog final : juce::AudioProcessorParameter::Listener
{
    explicit GestureLog (juce::AudioProcessorParameter& p) : parameter (p) { parameter.addListener (this); }
    ~GestureLog() override { parameter.removeListener (this); }
    void parameterValueChanged (int, float value) override { events << "v" << juce::String (value, 2); }
    void parameterGestureChanged (int, bool starting) override { events << (starting ? "b" : "e"); }
    juce::AudioProcessorParameter& parameter;
    juce::String events;
};

TEST (AutomationBind, TakesOneTo640ParameterIdsAndAUuidText)
{
    auto processor = preparedRequestRack (gainRack ({ { 0.0f, 0 } }));
    const auto uuid = uuidFor (0);
    // Taken before the refusals and compared after them: a refused request must not tell listeners
    // that the bindings changed.
    const auto revision = processor->automationRevision.load();
    struct Case
    {
        const char* name;
        juce::String request;
    };
    // Wrong list lengths and wrong types share one refusal text. A single ID outside a list is
    // refused too and not taken as a list of one.
    const Case refused[] = {
        { "641 ids", "{\"op\": \"automation-bind\", \"uuid\": \"" + uuid + "\", \"parameters\": " + idList ("gain", 641) + "}" },
        { "no ids", "{\"op\": \"automation-bind\", \"uuid\": \"" + uuid + "\", \"parameters\": []}" },
        { "one id, not in a list", "{\"op\": \"automation-bind\", \"uuid\": \"" + uuid + "\", \"parameters\": \"gain\"}" },
        { "no list", "{\"op\": \"automation-bind\", \"uuid\": \"" + uuid + "\"}" },
        { "uuid no text", "{\"op\": \"automation-bind\", \"uuid\": 1, \"parameters\": [\"gain\"]}" },
        { "no uuid", "{\"op\": \"automation-bind\", \"parameters\": [\"gain\"]}" },
    };
    for (const auto& c : refused)
    {
        expectRefusal (*processor, send (*processor, c.request), bindSize);
        EXPECT_EQ (usedSlots (*processor), 0) << c.name;
    }
    EXPECT_EQ (processor->automationRevision.load(), revision);

    // 640 entries pass the size check; binding one parameter many times
    // keeps its one slot.
    const auto reply = bind (*processor, uuid, idList ("gain", 640));
    EXPECT_TRUE ((bool) reply["ok"]) << reply["message"].toString();
    // All entries name the same parameter, so one slot is in use, and the lookup below finds it at
    // index 0, the first.
    EXPECT_EQ ((int) reply["used"], 1);
    EXPECT_EQ (processor->findAutomationSlot (uuid, "gain"), 0);
}

TEST (AutomationBind, RefusesAnUnknownModuleOrParameterBeforeBindingAny)
{
    useLinkedTypeStandIns (true);
    const auto harmony = uuidFor (9), unavailable = uuidFor (2);
    auto processor = preparedRequestRack (rackDocument (gainModule (uuidFor (0), 0.0f, 0)
                                                            + "<Module uuid='" + harmony + "' typeId='c-harmony'/>",
                                                        {}, "quality='1x'"));
    struct Case
    {
        juce::String uuid, parameters, message;
    };
    // In several rows a valid ID stands before the bad one. Since no slot is in use afterwards,
    // the whole list is checked before the first binding. The upper-case row shows that the UUID
    // is compared with its case.
    const Case cases[] = {
        { uuidFor (8), "[\"gain\"]", noModule },
        { harmony.toUpperCase(), "[\"key\"]", noModule },
        { uuidFor (0), "[\"gain\", \"volume\"]", "Unknown parameter ID for test-gain." },
        { uuidFor (0), "[\"gain\", 1]", "Unknown parameter ID for test-gain." },
        { uuidFor (0), "[\"latency\", null]", "Unknown parameter ID for test-gain." },
        { harmony, "[\"key\", \"linked-notes\"]", "Unknown parameter ID for c-harmony." },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.parameters);
        expectRefusal (*processor, bind (*processor, c.uuid, c.parameters), c.message);
        EXPECT_EQ (usedSlots (*processor), 0);
    }
    // The same module and parameter are accepted in lower case, so the refusals above came from
    // the spelling and the other IDs, not from the module.
    EXPECT_TRUE ((bool) bind (*processor, harmony, "[\"key\"]")["ok"]);

    // A module of a type this build does not know, kept as data.
    auto rack = makeRackProcessor();
    // The install has to succeed, as the point is a module that is in the rack and still cannot be
    // bound.
    ASSERT_TRUE (install (*rack, rackDocument ("<Module uuid='" + unavailable + "' typeId='c-future'/>")).wasOk());
    expectRefusal (*rack, bind (*rack, unavailable, "[\"gain\"]"), noModule);
    useLinkedTypeStandIns (false);
}

TEST (AutomationBind, CountsTheFreeSlotsAgainstTheNewBindingsFirst)
{
    // Two equalisers hold more parameters than the 1024 slots.
    const auto descriptors = registry::getParameterDescriptors ("c-veskel");
    ASSERT_GE (descriptors.size() * 2, 1030u);
    const auto first = uuidFor (0), second = uuidFor (1);
    auto processor = preparedRequestRack (
        rackDocument ("<Module uuid='" + first + "' typeId='c-veskel'/><Module uuid='" + second + "' typeId='c-veskel'/>", {}, "quality='1x'"));
    // A JSON list of count neighbouring parameter IDs, starting at descriptor from. Ranges of
    // indices make it easy to say which ones are already bound.
    const auto ids = [&] (std::size_t from, std::size_t count) {
        juce::StringArray list;
        for (std::size_t i = from; i < from + count; ++i)
            list.add ("\"" + juce::String (descriptors[i].id) + "\"");
        return "[" + list.joinIntoString (", ") + "]";
    };
    ASSERT_TRUE ((bool) bind (*processor, first, ids (0, 540))["ok"]);
    ASSERT_TRUE ((bool) bind (*processor, second, ids (0, 481))["ok"]);
    // 540 on the first module and 481 on the second make 1021, which leaves 3 of the 1024 slots.
    ASSERT_EQ (usedSlots (*processor), 1021);

    // Four new ones do not fit into three, and none of them is bound.
    const auto revision = processor->automationRevision.load();
    // Indices 481 to 484 are all new, because the second module is bound up to 480. Four are
    // needed and three are free, and the refusal text gives both numbers.
    expectRefusal (*processor, bind (*processor, second, ids (481, 4)),
                   "Not enough free host automation slots (3 free, 4 needed). Release unused or inactive slots first.");
    EXPECT_EQ (usedSlots (*processor), 1021);
    EXPECT_EQ (processor->automationRevision.load(), revision);
    // -1 means no slot, so even the first of the four, which would have fitted, was not bound.
    EXPECT_EQ (processor->findAutomationSlot (second, descriptors[481].id), -1);

    // Five of which two are bound need three.
    const auto reply = bind (*processor, second, ids (479, 5));
    // Indices 479 to 483: 479 and 480 have slots already, so only 481 to 483 count. These three
    // fill the bank exactly.
    EXPECT_TRUE ((bool) reply["ok"]) << reply["message"].toString();
    EXPECT_EQ ((int) reply["used"], 1024);
    // The last new parameter gets the last slot, index 1023, because slots are handed out in list
    // order from the lowest free one.
    EXPECT_EQ (processor->findAutomationSlot (second, descriptors[483].id), 1023);
}

// A rack with three bound slots: 1 and 2 on the first module, 3 on the
// second.
std::unique_ptr<PluginProcessor> threeBoundSlots()
{
    auto processor = preparedRequestRack (gainRack ({ { 0.0f, 0 }, { -6.0f, 0 } }, "quality='1x'"));
    EXPECT_TRUE ((bool) bind (*processor, uuidFor (0), "[\"gain\", \"latency\"]")["ok"]);
    EXPECT_TRUE ((bool) bind (*processor, uuidFor (1), "[\"gain\"]")["ok"]);
    return processor;
}

TEST (AutomationRelease, ChecksEverySlotBeforeReleasingAndThenReleasesInOrder)
{
    // Several lists begin with a slot that could be released, yet nothing may be. Slot 4 is in
    // range but free, and 2.0 is refused although it is whole, because it is a floating-point
    // number. 4294967297 is 2 to the power of 32 plus 1, which would turn into slot 1 if it were
    // cut to 32 bits before the check.
    const char* refusedBeforeAnything[] = {
        "[0]", "[1.5]", "[1, 1025]", "[2, 4]", "[3, \"1\"]", "[1, null]", "[1, 2, 3, 2.0]", "[-1]", "[4294967297]",
    };
    for (const char* slots : refusedBeforeAnything)
    {
        SCOPED_TRACE (slots);
        // A new processor for each list, so that a release in one row cannot hide behind the count
        // of the next.
        auto processor = threeBoundSlots();
        expectRefusal (*processor, send (*processor, juce::String ("{\"op\": \"automation-release\", \"slots\": ") + slots + "}"),
                       unknownSlot);
        EXPECT_EQ (usedSlots (*processor), 3);
    }
    // An empty list, a single number and a missing list all get the size text, not the one for an
    // unknown slot.
    for (const char* request : { R"({"op": "automation-release", "slots": []})", R"({"op": "automation-release", "slots": 3})",
                                 R"({"op": "automation-release"})" })
    {
        auto processor = threeBoundSlots();
        expectRefusal (*processor, send (*processor, request), releaseSize);
        EXPECT_EQ (usedSlots (*processor), 3);
    }
    auto processor = threeBoundSlots();
    // Taking the quotes out of the ID list turns it into 1025 times the number 1. The size is
    // checked first, so the repeated slot plays no part.
    expectRefusal (*processor, send (*processor, "{\"op\": \"automation-release\", \"slots\": " + idList ("1", 1025).removeCharacters ("\"") + "}"),
                   releaseSize);

    // A slot listed twice is free the second time: the first release stays.
    expectRefusal (*processor, send (*processor, R"({"op": "automation-release", "slots": [3, 3]})"), unknownSlot);
    // Index 2 is slot 3. Here the request was refused and still had an effect, because a repeated
    // slot passes the check made up front and fails only when its second release is tried.
    EXPECT_EQ (processor->getBinding (2).status, automation::BindingStatus::free);
    EXPECT_EQ (usedSlots (*processor), 2);

    // Slots can be named in any order. The reply is the full automation status after the release,
    // so a caller needs no second request.
    const auto reply = send (*processor, R"({"op": "automation-release", "slots": [2, 1]})");
    EXPECT_TRUE ((bool) reply["ok"]);
    EXPECT_EQ (jsonText (reply), jsonText (buildAutomationStatus (*processor)));
    EXPECT_EQ ((int) reply["used"], 0);
}

TEST (AutomationRelease, ASlotReleasedByRequestStopsDrivingAndTellsTheHostOnce)
{
    auto processor = threeBoundSlots();
    auto* slot = processor->getSlot (2);
    const auto revision = processor->automationRevision.load();
    // Starts an editor gesture on the parameter bound to slot 3, so that the slot is being held
    // when it is released.
    ASSERT_TRUE ((bool) send (*processor, "{\"op\": \"parameter-gesture\", \"stateRevision\": 0, \"uuid\": \"" + uuidFor (1)
                                              + "\", \"parameter\": \"gain\", \"phase\": \"begin\"}")["ok"]);
    ASSERT_EQ (processor->getEditorGestureSlot(), 2);
    // Both listeners are attached after the gesture has begun, so its begin is not in the log and
    // the expected text further down is just "e".
    HostDisplayLog host (*processor);
    GestureLog gestures (*slot);

    EXPECT_TRUE ((bool) send (*processor, R"({"op": "automation-release", "slots": [3]})")["ok"]);
    EXPECT_EQ (host.parameterInfoChanges, 1);
    // A free slot goes back to a neutral name with its number from 1, in four digits.
    EXPECT_EQ (slot->getName (128), "Free 0003");
    // The release has to end the open gesture, or the host would go on treating the parameter as
    // touched. No value is sent along with it.
    EXPECT_EQ (gestures.events, "e");
    EXPECT_EQ (processor->getEditorGestureSlot(), -1);
    EXPECT_EQ (processor->automationRevision.load(), revision + 1);
    // The route is what the audio side reads, and 0 means that the slot drives nothing.
    EXPECT_EQ (processor->getAutomation().getBank().routes[2].load(), 0u);

    // The host's later writes reach neither rack.
    const float before = documentParameter (*processor, uuidFor (1), "gain");
    slot->setValue (0.95f);
    auto signal = constantSignal (2, 256, 0.1f);
    // Rendering and syncing give the write both chances to arrive before the document is read:
    // through the audio side and through the sync of the document.
    renderBlocks (*processor, signal, 256);
    processor->syncHostAutomation();
    EXPECT_EQ (documentParameter (*processor, uuidFor (1), "gain"), before);

    // The processor's own call fails for a free slot or one outside.
    for (const int index : { 2, -1, 1024 })
    {
        // The processor's call takes an index: 2 has just been freed, and -1 and 1024 lie on
        // either side of the valid range of 0 to 1023. The error must also appear as the status
        // text.
        EXPECT_EQ (processor->releaseAutomationSlot (index).getErrorMessage(), unknownSlot) << index;
        EXPECT_EQ (processor->getStatusText(), unknownSlot);
    }
    // The three failed calls must leave no trace with the host or in the revision; both counts are
    // still those of the one real release.
    EXPECT_EQ (host.parameterInfoChanges, 1);
    EXPECT_EQ (processor->automationRevision.load(), revision + 1);
}

TEST (AutomationStatus, ListsUsedSlotsWithTheirStateAndTheMacrosTargetsInTheRack)
{
    const auto kept = uuidFor (0), retyped = uuidFor (1), removed = uuidFor (2);
    // One macro with three targets: a module, a bus and a module the rack lacks. The first UUID is
    // in upper case and is still found, unlike in a bind request, and the reply gives it in the
    // rack's spelling.
    const auto uiState = "<UiState encoding='json'>{\"macros\": [{\"bindings\": [{\"moduleUuid\": \"" + kept.toUpperCase()
                         + "\", \"parameter\": \"latency\", \"anchorsNormalized\": [0, 0.5, 1]}, {\"busId\": \"fx\", \"parameter\": "
                           "\"gainDb\", \"anchorsNormalized\": [0, 0.5, 1]}, {\"moduleUuid\": \"" + uuidFor (7)
                         + "\", \"parameter\": \"gain\", \"anchorsNormalized\": [0, 0.5, 1]}]}]}</UiState>";
    const auto graph = "<Graph><Bus id='main'/><Bus id='fx' gainDb='-9'/></Graph>" + uiState;
    // The normalised value of a level in decibels, as slots hold normalised values only.
    const auto gainOf = [] (float db) { return (double) registry::getParameterDescriptors ("test-gain")[0].toNormalised (db); };
    auto processor = preparedRequestRack (
        rackDocument (gainModule (kept, -3.0f, 0, "bus='fx'") + gainModule (retyped, -6.0f, 0) + gainModule (removed, -12.0f, 0), graph, "quality='1x'"));
    // Bound one after another, so the modules get slots 1, 2 and 3 in this order and the rows
    // below can be compared by position.
    ASSERT_TRUE ((bool) bind (*processor, kept, "[\"gain\"]")["ok"]);
    ASSERT_TRUE ((bool) bind (*processor, retyped, "[\"gain\"]")["ok"]);
    ASSERT_TRUE ((bool) bind (*processor, removed, "[\"gain\"]")["ok"]);
    // The second module changes type (and gain), the third goes.
    ASSERT_TRUE (install (*processor, rackDocument (gainModule (kept, -3.0f, 0, "bus='fx'") + gainModule (retyped, -1.0f, 0).replace ("test-gain", "test-permissive"),
                                                    graph, "quality='1x'"))
                     .wasOk());
    // Moves the bound slot to 2 dB, away from the -3 dB in the document, so the status has to show
    // the host's latest value.
    processor->getSlot (0)->setValue ((float) gainOf (2.0f));

    const auto status = send (*processor, R"({"op": "automation"})");
    EXPECT_EQ (keysOf (status), (std::vector<juce::String> { "ok", "schemaVersion", "capacity", "used", "stateRevision", "timing",
                                                             "automationRevision", "bindings", "activeRequest", "macroBindings" }));
    EXPECT_EQ ((int) status["capacity"], 1024);
    EXPECT_EQ ((int) status["used"], 3);
    EXPECT_EQ (status["timing"].toString(), "block");
    EXPECT_EQ ((juce::int64) status["automationRevision"], (juce::int64) processor->automationRevision.load());
    // The status carries the same request the processor builds on its own, so a reader can take
    // the bindings and the rack from one reply.
    EXPECT_EQ (jsonText (status["activeRequest"]), jsonText (processor->buildAuthoringRequest()));

    struct Expected
    {
        const char* uuid;
        const char* typeId;
        const char* status;
        double value;
    };
    // The cast to float and back matches a slot, which holds a float. The second row expects -6
    // dB, the level when it was bound, although the module now in its place is at -1 dB.
    const Expected expected[] = {
        { kept.toRawUTF8(), "test-gain", "bound", (double) (float) gainOf (2.0f) },
        // Inactive rows show the slot's own value, not the rack's.
        { retyped.toRawUTF8(), "test-gain", "type-changed", (double) (float) gainOf (-6.0f) },
        { removed.toRawUTF8(), "test-gain", "missing-module", (double) (float) gainOf (-12.0f) },
    };
    const auto* bindings = status["bindings"].getArray();
    // Fatal, because the loop reads three rows. Inactive bindings stay in the list and keep
    // counting as used until they are released.
    ASSERT_EQ (bindings->size(), 3);
    for (int i = 0; i < 3; ++i)
    {
        SCOPED_TRACE (i);
        const auto& entry = (*bindings)[i];
        const auto& e = expected[i];
        EXPECT_EQ (keysOf (entry), (std::vector<juce::String> { "slot", "parameterId", "uuid", "typeId", "parameter", "parameterSchema",
                                                                "status", "name", "value", "text" }));
        EXPECT_EQ ((int) entry["slot"], i + 1);
        // The ID has four digits; the fixed "000" works here because the slots are 1 to 3.
        EXPECT_EQ (entry["parameterId"].toString(), "orvik.auto.000" + juce::String (i + 1));
        EXPECT_EQ (entry["uuid"].toString(), e.uuid);
        EXPECT_EQ (entry["typeId"].toString(), e.typeId);
        EXPECT_EQ (entry["parameter"].toString(), "gain");
        EXPECT_EQ ((int) entry["parameterSchema"], 1);
        EXPECT_EQ (entry["status"].toString(), e.status);
        EXPECT_EQ (entry["name"].toString(), processor->getSlot (i)->getName (128));
        EXPECT_FLOAT_EQ ((float) (double) entry["value"], (float) e.value);
    }
    // The text is checked for the bound row only, against the same formatter and the value the
    // host has set.
    EXPECT_EQ ((*bindings)[0]["text"].toString(),
               automation::formatParameterValue (registry::getParameterDescriptors ("test-gain")[0], (float) gainOf (2.0f)));

    // The module target with the rack's value, the bus target with the
    // bus level; the binding of a module the rack lacks is not used.
    const auto expectedMacros = json (juce::String (R"([{"uuid": ")") + kept + R"(", "parameter": "latency",
        "status": "bound", "value": 0.0, "macro": 0}, {"busId": "fx", "value": -9.0, "status": "bound"}])");
    // Two rows from three bindings. The bus row gives its level in decibels, -9.0 as in the graph,
    // and has no macro index, while the module row has one.
    EXPECT_EQ (jsonText (status["macroBindings"]), jsonText (expectedMacros));
}

TEST (MacroRequests, SetMovesOneMacroInsideAGestureAndListsAllFour)
{
    const auto uuid = uuidFor (0);
    // The first macro has a module target, a bus target and one that points nowhere. The second is
    // empty, the third has only a name and the fourth is missing, so the listing has to fill in
    // the gaps.
    const auto uiState = "<UiState encoding='json'>{\"macros\": [{\"name\": \"Drive\", \"bindings\": [{\"moduleUuid\": \"" + uuid
                         + "\", \"parameter\": \"gain\", \"anchorsNormalized\": [0, 0.5, 1]}, {\"busId\": \"fx\", \"parameter\": "
                           "\"gainDb\", \"anchorsNormalized\": [0, 0.5, 1]}, {\"moduleUuid\": \"nowhere\", \"parameter\": \"gain\", "
                           "\"anchorsNormalized\": [0, 0.5, 1]}]}, {}, {\"name\": \"Space\"}]}</UiState>";
    auto processor = preparedRequestRack (
        rackDocument (gainModule (uuid, 0.0f, 0, "bus='fx'"), "<Graph><Bus id='main'/><Bus id='fx'/></Graph>" + uiState, "quality='1x'"));

    struct Case
    {
        const char* arguments;
        bool accepted;
        int macro;
        float value;
    };
    // The index must be a JSON integer, so 1.0 is refused, while the value may be the integer 1. A
    // boolean is not taken as a number. In the last row the value is missing altogether, which is
    // accepted and means 0.
    const Case cases[] = {
        { R"("index": 4, "value": 0.5)", false },
        { R"("index": -1, "value": 0.5)", false },
        { R"("index": 1.0, "value": 0.5)", false },
        { R"("index": "1", "value": 0.5)", false },
        { R"("value": 0.5)", false },
        { R"("index": 1, "value": 1.01)", false },
        { R"("index": 1, "value": -0.01)", false },
        { R"("index": 1, "value": "0.5")", false },
        { R"("index": 1, "value": true)", false },
        { R"("index": 1, "value": null)", false },
        { R"("index": 2, "value": 0.75)", true, 2, 0.75f },
        { R"("index": 3, "value": 1)", true, 3, 1.0f },
        { R"("index": 0)", true, 0, 0.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.arguments);
        std::array<float, 4> before {};
        // All four are noted, since a refused request must not move any macro, whichever index it
        // named.
        for (int m = 0; m < 4; ++m)
            before[(std::size_t) m] = processor->getMacro (m)->getValue();
        GestureLog log (*processor->getMacro (c.macro));
        const auto reply = send (*processor, juce::String (R"({"op": "macro-set", )") + c.arguments + "}");
        if (! c.accepted)
        {
            // Rows that are refused leave out the macro and the value, which are then 0 and not
            // used in any expected result.
            expectRefusal (*processor, reply, macroFault);
            for (int m = 0; m < 4; ++m)
                EXPECT_EQ (processor->getMacro (m)->getValue(), before[(std::size_t) m]);
            continue;
        }
        EXPECT_EQ (jsonText (reply), jsonText (buildMacroListing (*processor)));
        EXPECT_EQ (processor->getMacro (c.macro)->getValue(), c.value);
        // Begin, value and end, in this order and once each: for macro 2 at 0.75 that is
        // "bv0.75e". A host recording automation needs the value inside the gesture.
        EXPECT_EQ (log.events, "bv" + juce::String (c.value, 2) + "e");
    }
    // A NaN value, which no JSON text carries.
    juce::var request;
    newReplyObject (request);
    setReplyProperty (request, "op", "macro-set");
    setReplyProperty (request, "index", 1);
    // Any comparison with NaN is false, so a check written as "below 0 or above 1" would let it
    // through; it must be refused all the same.
    setReplyProperty (request, "value", std::numeric_limits<double>::quiet_NaN());
    expectRefusal (*processor, processor->handleHostRequest (request), macroFault);

    // Macro 1 at 0 has moved its module target in the document.
    const auto gainAtZero = registry::getParameterDescriptors ("test-gain")[0].toNormalised (-24.0f);
    const auto listing = send (*processor, R"({"op": "macros"})");
    // At macro position 0 the first anchor, normalised 0, applies. For this gain that is -24 dB,
    // where the document had 0 dB.
    EXPECT_FLOAT_EQ (documentParameter (*processor, uuid, "gain"), gainAtZero);
    const auto expected = json (juce::String (R"({"ok": true, "macros": [
        {"index": 0, "name": "MACRO 1 Drive", "value": 0.0, "bindings": 2,
         "targets": [{"uuid": ")") + uuid + R"(", "parameter": "gain"}, {"uuid": "fx", "parameter": "gainDb"}]},
        {"index": 1, "name": "MACRO 2", "value": 0.5, "bindings": 0, "targets": []},
        {"index": 2, "name": "MACRO 3 Space", "value": 0.75, "bindings": 0, "targets": []},
        {"index": 3, "name": "MACRO 4", "value": 1.0, "bindings": 0, "targets": []}], "skipped": 1})");
    // "bindings" counts the two targets that exist, and the third shows up only in "skipped". A
    // bus is listed with its ID under "uuid". Macro index 1 is still at 0.5, as only refused
    // requests named it, and a macro without a name is shown by its number alone.
    EXPECT_EQ (jsonText (listing), jsonText (expected));
}

} // namespace
} // namespace orvik::testing
