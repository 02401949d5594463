/*
 * Builds small QVX preset states as JSON text, runs them through convertQvxPreset or
 * mapQvxModuleName, and checks the XML document, the mapped type or the error message that comes
 * back. The tests assemble text with state() or write it out in full, then pass it to converted(),
 * which records a failure if the conversion refuses, or to convert() when a refusal is what they
 * want. The resulting document is read with child(), parameterValue() and uiStateOf(). The tests
 * share no state, so they can run in any order. The last one goes further and hands a converted
 * document to a rack processor.
 */
#include <gtest/gtest.h>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "host/QvxPresetConversion.h"
#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik
{
namespace
{

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// parse error the caller carries on with whatever value holds, so a typing slip in a test's JSON
// shows up here first, with the text printed.
juce::var parseJson (const juce::String& text)
{
    juce::var value;
    EXPECT_TRUE (juce::JSON::parse (text, value).wasOk()) << text;
    return value;
}

// A version 7 state around the given members (JSON text without braces),
// with empty input and output modules unless the text brings its own.
juce::String state (const juce::String& members, const juce::String& modules = "")
{
    // The members sit between two commas, so they must not be empty. They may repeat
    // "removed_modules": the parsed object keeps the later value, which is how tests replace the
    // empty default. The extra modules are appended after input and output, inside the same
    // object.
    return R"({"schema_version": 7, "removed_modules": "", )" + members + R"(, "modules": {"input": {}, "output": {})"
           + (modules.isEmpty() ? juce::String() : ", " + modules) + "}}";
}

// Leaves the verdict to the caller, so it serves both refusals and successes. The document is an
// out parameter that the caller may fill beforehand, to see what the conversion does with it.
juce::Result convert (const juce::String& text, std::unique_ptr<juce::XmlElement>& document, const juce::String& name = {})
{
    return convertQvxPreset (parseJson (text), name, {}, document);
}

// On a refusal the test is marked as failed but still continues, and the pointer can be null.
// Callers therefore check it with ASSERT_NE before they dereference it.
std::unique_ptr<juce::XmlElement> converted (const juce::String& text, const juce::String& name = {})
{
    std::unique_ptr<juce::XmlElement> document;
    const auto result = convert (text, document, name);
    EXPECT_TRUE (result.wasOk()) << result.getErrorMessage() << "\n" << text;
    return document;
}

// The index counts only children with the given tag, because seen is increased only after the tag
// has matched. With the children Bus, Bus, Route, Bus, asking for "Bus" at index 2 gives the
// fourth child. Too few matches give null.
const juce::XmlElement* child (const juce::XmlElement& parent, const char* tag, int index = 0)
{
    int seen = 0;
    for (const auto* c : parent.getChildIterator())
        if (c->hasTagName (tag) && seen++ == index)
            return c;
    return nullptr;
}

// Returns the number as stored in the document, which is not in the parameter's own unit; a caller
// that wants that unit passes the result through the descriptor's toPlain. A missing parameter
// fails the test, and the -1 is there only so that the function can return.
float parameterValue (const juce::XmlElement& module, const char* id)
{
    if (const auto* parameters = child (module, "Parameters"))
        for (const auto* p : parameters->getChildIterator())
            if (p->getStringAttribute ("id") == id)
                return (float) p->getDoubleAttribute ("value");
    ADD_FAILURE() << "no parameter " << id;
    return -1.0f;
}

// The UiState element carries its content as JSON text, so it is parsed a second time here. If the
// element is missing the result is a void value, whose members are void and whose size is 0, so
// later checks fail without crashing.
juce::var uiStateOf (const juce::XmlElement& document)
{
    const auto* ui = child (document, "UiState");
    EXPECT_NE (ui, nullptr);
    return ui != nullptr ? parseJson (ui->getAllSubText()) : juce::var();
}

// Many rows contain more than one fault, and the expected message shows which check has to run
// first. Moving a check in the conversion changes the message a user sees and breaks the matching
// row.
TEST (QvxPresetConversion, RefusalsInTheOrderOfTheChecks)
{
    // Groups 0, 5 and 12 are refused, and so are an item without a colon and the empty item after
    // a trailing comma. "12:spool" shows that the whole number counts, not just its first digit.
    const juce::String unsupported = "Unsupported QVX send group.";
    struct Case
    {
        // Owns its text because state() builds a new string for the row; a plain pointer into that
        // temporary would dangle once the table is built.
        juce::String text;
        juce::String message;
    };
    // The order is walked item by item and stops at the first fault. In "nope,clip,clip" the
    // unknown name is met before the second clip, so it is reported; in "clip,clip,nope" the
    // repeat is met first. An empty item, as in "clip,,tair", counts as a name, so its message
    // ends after the colon and space.
    const Case cases[] = {
        { "[1, 2]", "Expected a QVX Rack version 7 preset state." },
        // The version is read through the framework's conversion: "7" is 7.
        { R"({"schema_version": "7", "effect_order": "", "modules": {}})", "Incomplete QVX Rack preset state." },
        { R"({"schema_version": 6, "effect_order": "", "modules": {}})", "Expected a QVX Rack version 7 preset state." },
        { R"({"schema_version": 7, "effect_order": "", "modules": []})", "Expected a QVX Rack version 7 preset state." },
        { R"({"schema_version": 7, "effect_order": 5, "modules": {}})", "Expected a QVX Rack version 7 preset state." },
        // The version check comes before the completeness check.
        { R"({"schema_version": 8, "effect_order": "", "modules": {"output": {}}, "removed_modules": ""})",
          "Expected a QVX Rack version 7 preset state." },
        { R"({"schema_version": 7, "effect_order": "", "removed_modules": "", "modules": {"output": {}}})",
          "Incomplete QVX Rack preset state." },
        { R"({"schema_version": 7, "effect_order": "", "removed_modules": "", "modules": {"input": {}, "output": 3}})",
          "Incomplete QVX Rack preset state." },
        { R"({"schema_version": 7, "effect_order": "", "modules": {"input": {}, "output": {}}})", "Incomplete QVX Rack preset state." },
        // Completeness before the hosted plug-ins.
        { R"({"schema_version": 7, "effect_order": "", "hosted_slots": [1], "modules": {"input": {}, "output": {}}})",
          "Incomplete QVX Rack preset state." },
        { state (R"("effect_order": "", "hosted_slots": [{}])"),
          "This preset contains externally hosted plug-ins. Export it in QVX's internal modules mode." },
        // Hosted plug-ins before the send groups, send groups before the order.
        { state (R"("effect_order": "clip,clip", "hosted_slots": [0], "send_groups": "5:clip")"),
          "This preset contains externally hosted plug-ins. Export it in QVX's internal modules mode." },
        { state (R"("effect_order": "clip,clip", "send_groups": "5:clip")"), unsupported },
        { state (R"("effect_order": "spool", "send_groups": "12:spool")", R"("spool": {})"), unsupported },
        { state (R"("effect_order": "spool", "send_groups": "a,b")", R"("spool": {})"), unsupported },
        { state (R"("effect_order": "spool", "send_groups": "1:spool,")", R"("spool": {})"), unsupported },
        { state (R"("effect_order": "spool", "send_groups": "0:spool")", R"("spool": {})"), unsupported },
        // The duplicate check comes first, so a repeated "input" is refused too.
        { state (R"("effect_order": "input,clip,input")", R"("clip": {})"), "Duplicate module in the preset order." },
        { state (R"("effect_order": "nope,clip,clip")", R"("clip": {})"), "Unrecognized QVX module: nope" },
        { state (R"("effect_order": "clip,clip,nope")", R"("clip": {})"), "Duplicate module in the preset order." },
        { state (R"("effect_order": "compx2")", R"("compx2": {})"), "Unrecognized QVX module: compx2" },
        { state (R"("effect_order": "clip")"), "Unrecognized QVX module: clip" },
        { state (R"("effect_order": "clip")", R"("clip": [1])"), "Unrecognized QVX module: clip" },
        { state (R"("effect_order": "clip,,tair")", R"("clip": {}, "tair": {})"), "Unrecognized QVX module: " },
    };
    // The whole state is put in the trace, since several rows expect the same message and could
    // not be told apart by it.
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.text);
        // Starts with a document already in place, so the null check below proves that a refusal
        // clears the caller's pointer. With an empty pointer to begin with, that check would pass
        // even if the conversion never touched it.
        auto document = std::make_unique<juce::XmlElement> ("Left");
        const auto result = convert (c.text, document);
        EXPECT_EQ (result.getErrorMessage(), c.message);
        EXPECT_EQ (document, nullptr);
    }
    // Not JSON at all reaches the conversion as the void value.
    std::unique_ptr<juce::XmlElement> document;
    EXPECT_EQ (convertQvxPreset ({}, {}, {}, document).getErrorMessage(), "Expected a QVX Rack version 7 preset state.");
    // Empty hosted slots, removed keys, input and output are no refusal.
    EXPECT_NE (converted (state (R"("effect_order": "input,gone,output", "hosted_slots": [], "removed_modules": "gone")")), nullptr);
}

// An empty type id means the key is not recognized. One suffix such as x2, x3 or x4 is dropped
// before the lookup: "pitchx2" becomes "pitch", but "pitchx2x2" still has a suffix left and fails,
// as does "pitchx5". Upper case is not folded.
TEST (QvxPresetConversion, ModuleKeysMapToTypes)
{
    struct Case
    {
        const char* key;
        const char* module;
        const char* typeId;
    };
    // For comp and comp2 the module's own content picks the type: algorithm 2, as a number or as
    // text, selects c-la-2a, and a missing or other value selects c-1176. The member name contains
    // the key, so fx_comp_algorithm has no effect on comp2. Neither key takes part in the suffix
    // rule, hence the empty result for compx2.
    const Case cases[] = {
        { "pitch", "{}", "c-tune" },
        { "pitchx2", "{}", "c-tune" },
        { "spoolx4", "{}", "c-tape-delay" },
        { "pitchx5", "{}", "" },
        { "pitchx2x2", "{}", "" },
        { "Pitch", "{}", "" },
        { "x2", "{}", "" },
        { "tlim", "{}", "c-limiter" },
        { "limiterx3", "{}", "c-limiter" },
        { "curve", "{}", "c-veskel" },
        { "demon", "{}", "c-vorrin" },
        { "e4000", "{}", "c-4000e" },
        { "comp", "{}", "c-1176" },
        { "comp", R"({"fx_comp_algorithm": 2})", "c-la-2a" },
        { "comp", R"({"fx_comp_algorithm": "2"})", "c-la-2a" },
        { "comp", R"({"fx_comp_algorithm": 1})", "c-1176" },
        { "comp", R"({"fx_comp2_algorithm": 2})", "c-1176" },
        { "comp2", R"({"fx_comp2_algorithm": 2})", "c-la-2a" },
        { "comp2", R"({"fx_comp_algorithm": 2})", "c-1176" },
        { "compx2", R"({"fx_compx2_algorithm": 2})", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (mapQvxModuleName (c.key, parseJson (c.module)), c.typeId) << c.key << " " << c.module;
}

// Covers the values that end up on the document's root element. Gains are copied unchanged, while
// mix and pan are written only when they differ from their neutral setting.
TEST (QvxPresetConversion, RootAttributesFromTheInputAndOutputModules)
{
    struct Case
    {
        juce::String output;
        bool hasMix;
        double mix;
        bool hasPan;
        double pan;
    };
    // The mix is a percentage, so 50 becomes 0.5, and 100 is neutral and leaves the attribute out.
    // A mix of 0 is a real setting and must be written. For pan the neutral value is 0 with a
    // small tolerance: 0.0000005 counts as centred, -0.3 does not.
    const Case cases[] = {
        { R"("fx_mix": 100)", false, 0, false, 0 },
        { R"("fx_mix": 50)", true, 0.5, false, 0 },
        { R"("fx_mix": 0)", true, 0, false, 0 },
        { R"("out_pan": 0)", false, 0, false, 0 },
        { R"("out_pan": 0.0000005)", false, 0, false, 0 },
        { R"("out_pan": -0.3)", false, 0, true, -0.3 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.output);
        // Written out in full because input and output need members here, while state() always
        // makes them empty. The row's member goes last in output, which is why the text before it
        // ends with a comma.
        const auto document = converted (R"({"schema_version": 7, "effect_order": "", "removed_modules": "",
            "modules": {"input": {"in_gain_db": -4.5}, "output": {"rack_bypass_all": true, "out_gain_db": 3.25, )"
                                         + c.output + "}}}");
        ASSERT_NE (document, nullptr);
        EXPECT_EQ (document->getTagName(), "OrvikPreset");
        EXPECT_EQ (document->getIntAttribute ("schemaVersion"), 2);
        EXPECT_EQ (document->getStringAttribute ("engine"), "Orvik");
        EXPECT_EQ (document->getStringAttribute ("channelMode"), "STEREO");
        EXPECT_EQ (document->getIntAttribute ("bypass"), 1);
        EXPECT_DOUBLE_EQ (document->getDoubleAttribute ("inputGainDb"), -4.5);
        EXPECT_DOUBLE_EQ (document->getDoubleAttribute ("outputGainDb"), 3.25);
        // Presence is checked separately because a missing attribute also reads as 0.0. Without
        // this line a mix of 0 that was dropped would look the same as one that was written.
        EXPECT_EQ (document->hasAttribute ("outputMix"), c.hasMix);
        if (c.hasMix)
        {
            EXPECT_DOUBLE_EQ (document->getDoubleAttribute ("outputMix"), c.mix);
        }
        EXPECT_EQ (document->hasAttribute ("outputPan"), c.hasPan);
        if (c.hasPan)
        {
            EXPECT_DOUBLE_EQ (document->getDoubleAttribute ("outputPan"), c.pan);
        }
    }
}

// An empty order is a valid preset, not an error. The send group names clip, which is not in the
// order, so it must neither be refused nor create a bus.
TEST (QvxPresetConversion, EmptyOrderGivesOnlyTheMainBus)
{
    const auto document = converted (state (R"("effect_order": "", "send_groups": "2:clip")"));
    ASSERT_NE (document, nullptr);
    std::vector<juce::String> tags;
    for (const auto* c : document->getChildIterator())
        tags.push_back (c->getTagName());
    // Modules is present even when it has nothing in it, and the three sections keep this order.
    EXPECT_EQ (tags, (std::vector<juce::String> { "Graph", "Modules", "UiState" }));
    const auto* graph = child (*document, "Graph");
    ASSERT_EQ (graph->getNumChildElements(), 1);
    EXPECT_EQ (graph->getChildElement (0)->getTagName(), "Bus");
    EXPECT_EQ (graph->getChildElement (0)->getStringAttribute ("id"), "main");
    EXPECT_EQ (child (*document, "Modules")->getNumChildElements(), 0);
    // A group whose module is not converted is not used.
    EXPECT_EQ (uiStateOf (*document)["buses"].size(), 1);
}

// The order names seven items but only four become modules: input and output are not effects, and
// "gone" is skipped because it is listed as removed, even though it has an entry among the
// modules.
TEST (QvxPresetConversion, ModulesInChainOrderWithTheirSwitches)
{
    const auto document = converted (state (R"("effect_order": "input,pitchx2,clip,gone,limiter,tair,output", "removed_modules": "gone")",
                                            R"("pitchx2": {"pitchx2_on": true, "pitchx2_root": 5, "pitch_root": 2},
                                               "clip": {"clip_drive": 3}, "gone": {},
                                               "limiter": {"fx_limiter_bypass": true, "limiter_on": true},
                                               "tair": {"tair_on": "1"})"));
    ASSERT_NE (document, nullptr);
    const auto* modules = child (*document, "Modules");
    ASSERT_EQ (modules->getNumChildElements(), 4);
    struct Expected
    {
        const char* typeId;
        int bypass;
    };
    // A module plays only if its own switch is on. pitchx2 has it on; clip has no clip_on and is
    // bypassed; limiter is on, but its fx_limiter_bypass wins; tair has the text "1", which counts
    // as on.
    const Expected expected[] = { { "c-tune", 0 }, { "c-clip", 1 }, { "c-limiter", 1 }, { "c-air", 0 } };
    juce::StringArray uuids;
    for (int i = 0; i < 4; ++i)
    {
        const auto* m = modules->getChildElement (i);
        EXPECT_EQ (m->getTagName(), "Module");
        EXPECT_EQ (m->getStringAttribute ("typeId"), expected[i].typeId);
        // The default of -1 makes a missing attribute fail, where the usual default of 0 would
        // pass for a module that is switched on.
        EXPECT_EQ (m->getIntAttribute ("bypass", -1), expected[i].bypass) << expected[i].typeId;
        EXPECT_EQ (m->getIntAttribute ("parameterSchema"), registry::findCatalogueEntry (expected[i].typeId)->parameterSchema);
        EXPECT_FALSE (m->hasAttribute ("bus"));
        const juce::Uuid uuid (m->getStringAttribute ("uuid"));
        EXPECT_FALSE (uuid.isNull());
        // Converting the id back to dashed form and comparing proves that it is stored in exactly
        // that form, as the parser would also accept one without dashes.
        EXPECT_EQ (uuid.toDashedString(), m->getStringAttribute ("uuid"));
        // Adds an id only if it is new, so the final size of 4 shows that no two modules share
        // one.
        uuids.addIfNotAlreadyThere (m->getStringAttribute ("uuid"));
    }
    EXPECT_EQ (uuids.size(), 4);
    // The second instance reads its own members.
    const auto& key = registry::getParameterDescriptors ("c-tune")[(std::size_t) registry::findParameterIndex ("c-tune", "key")];
    // The state gives pitchx2_root 5 and pitch_root 2, so a plain value of 2 here would mean that
    // the suffix was lost when the members were read.
    EXPECT_NEAR (key.toPlain (parameterValue (*modules->getChildElement (0), "key")), 5.0, 1e-5);
}

// One state exercises the whole send path: group numbers to bus ids (1 send-a, 2 send-b, 3
// parallel), display order, names, level limits and ducking. Group 4 names a module that is not in
// the order and leaves no trace.
TEST (QvxPresetConversion, SendGroupsBecomeBusesRoutesAndDucking)
{
    const auto document = converted (
        R"({"schema_version": 7, "removed_modules": "", "name": "Sends",
            "effect_order": "clip,spool,tair,heat",
            "send_groups": "3:clip,1:tair,3:spool,2:heat,4:unused",
            "send_layout": {"order": [2, 9, 2], "names": ["", "A long label for the second send group, cut here"]},
            "modules": {"input": {}, "output": {"send1_level": -80, "send1_mute": true, "send1_duck": 200,
                                                 "send2_level": 12, "send2_bypass": 1,
                                                 "send3_level": -3.5, "send3_duck": 50},
                        "clip": {"clip_on": 1}, "spool": {"spool_on": 1}, "tair": {"tair_on": 1}, "heat": {"heat_on": 1}}})");
    ASSERT_NE (document, nullptr);
    const auto* modules = child (*document, "Modules");
    ASSERT_EQ (modules->getNumChildElements(), 4);
    // A later item replaces the earlier group: clip stays on 3, spool joins it.
    EXPECT_EQ (modules->getChildElement (0)->getStringAttribute ("bus"), "parallel");
    EXPECT_EQ (modules->getChildElement (1)->getStringAttribute ("bus"), "parallel");
    EXPECT_EQ (modules->getChildElement (2)->getStringAttribute ("bus"), "send-a");
    EXPECT_EQ (modules->getChildElement (3)->getStringAttribute ("bus"), "send-b");
    // A tape echo on a send plays its echoes only.
    EXPECT_EQ (parameterValue (*modules->getChildElement (1), "wet-solo"), 1.0f);

    // Display order: listed groups first (2), then the others ascending (1, 3).
    const auto* graph = child (*document, "Graph");
    std::vector<juce::String> layout;
    for (const auto* c : graph->getChildIterator())
        layout.push_back (c->getTagName() + ":" + c->getStringAttribute ("id"));
    // Each send bus is followed directly by the route that feeds it, and main has none. Route ids
    // keep the group number, so send-b is fed by send-2. In the layout list the unknown 9 and the
    // second 2 are ignored.
    EXPECT_EQ (layout, (std::vector<juce::String> { "Bus:main", "Bus:send-b", "Route:send-2", "Bus:send-a", "Route:send-1",
                                                    "Bus:parallel", "Route:send-3" }));

    // Index 2 among the buses is send-a, because the layout puts send-b before it.
    const auto* sendA = child (*graph, "Bus", 2);
    // The level of -80 is raised to the lower limit of -60 dB. Further down, send-b's 12 is cut to
    // 6 dB, while the parallel bus keeps its -3.5 because it lies inside the range.
    EXPECT_EQ (sendA->getDoubleAttribute ("gainDb"), -60.0);
    EXPECT_EQ (sendA->getIntAttribute ("mute"), 1);
    EXPECT_EQ (sendA->getIntAttribute ("bypass"), 0);
    const auto* duckA = child (*sendA, "Ducking");
    ASSERT_NE (duckA, nullptr);
    EXPECT_EQ (duckA->getStringAttribute ("source"), "bus");
    EXPECT_EQ (duckA->getStringAttribute ("sourceId"), "main");
    EXPECT_EQ (duckA->getStringAttribute ("port"), "post-level");
    // Ducking is a percentage of 24 dB: the 50 on the third group gives 12 dB. The 200 here is
    // held at 24 dB instead of growing to 48.
    EXPECT_EQ (duckA->getDoubleAttribute ("depthDb"), 24.0);
    // Threshold, attack and release have no counterpart in the preset state; the conversion
    // supplies these values itself.
    EXPECT_EQ (duckA->getDoubleAttribute ("thresholdDb"), -30.0);
    EXPECT_EQ (duckA->getDoubleAttribute ("attackMs"), 5.0);
    EXPECT_EQ (duckA->getDoubleAttribute ("releaseMs"), 200.0);
    const auto* sendB = child (*graph, "Bus", 1);
    EXPECT_EQ (sendB->getDoubleAttribute ("gainDb"), 6.0);
    EXPECT_EQ (sendB->getIntAttribute ("bypass"), 1);
    // Without a send2_duck member there is no Ducking element at all, rather than one with a depth
    // of 0.
    EXPECT_EQ (child (*sendB, "Ducking"), nullptr);
    const auto* parallel = child (*graph, "Bus", 3);
    EXPECT_EQ (parallel->getDoubleAttribute ("gainDb"), -3.5);
    EXPECT_DOUBLE_EQ (child (*parallel, "Ducking")->getDoubleAttribute ("depthDb"), 12.0);

    const auto* route = child (*graph, "Route", 2);
    // Compared by position and as text, so both the attribute order and the spelling of numbers
    // ("0", not "0.0") are fixed. The route's gain stays at 0 because the send level is already on
    // the bus, and having it in both places would apply it twice.
    const char* const routeAttributes[][2] = { { "id", "send-3" },       { "source", "bus" }, { "sourceId", "main" },
                                               { "port", "post-level" }, { "destination", "parallel" },
                                               { "gainDb", "0" },        { "balance", "0" },  { "enabled", "1" },
                                               { "muted", "0" } };
    // The exact count keeps the loop inside the attributes and catches an additional one that the
    // table does not list.
    ASSERT_EQ (route->getNumAttributes(), 9);
    for (int i = 0; i < 9; ++i)
    {
        EXPECT_EQ (route->getAttributeName (i), routeAttributes[i][0]);
        EXPECT_EQ (route->getAttributeValue (i), routeAttributes[i][1]);
    }

    const auto ui = uiStateOf (*document);
    EXPECT_EQ (ui["name"].toString(), "Sends");
    EXPECT_EQ (ui["presetId"].toString(), "");
    EXPECT_EQ (ui["factory"]["category"].toString(), "C-Cindras");
    EXPECT_EQ (ui["factory"]["intent"].toString(), "QVX Rack preset translated to Orvik engines");
    const auto& buses = ui["buses"];
    ASSERT_EQ (buses.size(), 4);
    const char* const busIds[] = { "main", "send-b", "send-a", "parallel" };
    // Names are listed by group number, not by display position: the second entry belongs to group
    // 2 and is cut to 32 characters. Group 1 has an empty name and group 3 has none, so both fall
    // back to their bus id in capitals.
    const juce::String busNames[] = { "MAIN", juce::String ("A long label for the second send group, cut here").substring (0, 32),
                                      "SEND-A", "PARALLEL" };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (buses[i]["id"].toString(), busIds[i]);
        EXPECT_EQ (buses[i]["name"].toString(), busNames[i]);
    }
    const auto* uiElement = child (*document, "UiState");
    EXPECT_EQ (uiElement->getStringAttribute ("encoding"), "json");
    // The JSON is written on a single line.
    EXPECT_FALSE (uiElement->getAllSubText().containsChar ('\n'));
}

// The name is taken from the argument, then the preset's own "name", then the name inside "style".
// An empty text counts as absent, so the search moves on. A number is turned into text, and a
// "style" that is not an object gives an empty name.
TEST (QvxPresetConversion, PresetNamePrecedence)
{
    struct Case
    {
        const char* argument;
        const char* members;
        const char* name;
    };
    const Case cases[] = {
        { "Given", R"("name": "Own", "style": {"name": "Style"})", "Given" },
        { "", R"("name": "Own", "style": {"name": "Style"})", "Own" },
        { "", R"("name": "", "style": {"name": "Style"})", "Style" },
        { "", R"("name": 12)", "12" },
        { "", R"("style": 3)", "" },
    };
    for (const auto& c : cases)
    {
        // The first piece is wrapped in a juce::String because two plain character pointers cannot
        // be added.
        const auto document = converted (state (juce::String (R"("effect_order": "", )") + c.members), c.argument);
        ASSERT_NE (document, nullptr);
        EXPECT_EQ (uiStateOf (*document)["name"].toString(), c.name) << c.members;
    }
}

// The state names no impulse response, yet the module must come out with an asset. The ShadelIR
// element stands before Parameters. Division 2 with sync on becomes a rise of 1 beat.
TEST (QvxPresetConversion, ConvolutionModuleStartsFromTheDefaultResource)
{
    const auto document = converted (state (R"("effect_order": "shadel")", R"("shadel": {"shadel_on": 1, "shadel_sync_on": 1, "shadel_division": 2})"));
    ASSERT_NE (document, nullptr);
    const auto* module = child (*document, "Modules")->getChildElement (0);
    ASSERT_NE (module, nullptr);
    EXPECT_EQ (module->getStringAttribute ("typeId"), "c-shadel");
    EXPECT_EQ (module->getIntAttribute ("bypass"), 0);
    ASSERT_EQ (module->getNumChildElements(), 2);
    const auto* ir = module->getChildElement (0);
    EXPECT_EQ (ir->getTagName(), "ShadelIR");
    EXPECT_EQ (ir->getStringAttribute ("assetId"), "CVL_IR_SHADEL_COURIER_01");
    EXPECT_EQ (ir->getIntAttribute ("riseSync"), 1);
    EXPECT_EQ (ir->getDoubleAttribute ("riseBeats"), 1.0);
    EXPECT_EQ (module->getChildElement (1)->getTagName(), "Parameters");
}

// Guards against output that depends on anything but the input. The send group on tair brings
// buses and routes into the comparison as well.
TEST (QvxPresetConversion, ConvertingTwiceDiffersOnlyInUuids)
{
    const auto text = state (R"("effect_order": "clip,tair", "send_groups": "1:tair")", R"("clip": {"clip_on": 1, "clip_drive": 4}, "tair": {})");
    const auto first = converted (text);
    const auto second = converted (text);
    ASSERT_NE (first, nullptr);
    ASSERT_NE (second, nullptr);
    const auto withoutUuids = [] (juce::XmlElement& document) {
        for (auto* m : child (document, "Modules")->getChildIterator())
        {
            // Checked before the overwrite, because setAttribute would create a missing attribute
            // and hide the fault.
            EXPECT_TRUE (m->hasAttribute ("uuid"));
            m->setAttribute ("uuid", "x");
        }
        return document.toString();
    };
    // Must run before withoutUuids, which overwrites the ids in the documents themselves;
    // afterwards both would read "x".
    EXPECT_NE (child (*first, "Modules")->getChildElement (0)->getStringAttribute ("uuid"),
               child (*second, "Modules")->getChildElement (0)->getStringAttribute ("uuid"));
    EXPECT_EQ (withoutUuids (*first), withoutUuids (*second));
}

TEST (QvxPresetConversion, ConvertedDocumentsInstall)
{
    // Every type with a parameter list and an engine, one send group of
    // each kind.
    const auto document = converted (state (
        R"("effect_order": "comp,comp2,cl1b,tdeess,tair,clip,pitch,spool,limiter,tlim,distress,eqp1a,verb224,echo201,ce1,width,heat,e4000,curve,tape,pre1073,glimra,harmony,voices",
           "send_groups": "3:spool,1:verb224,2:echo201,4:ce1")",
        R"("comp": {"comp_on": 1, "comp_attack_ms": 0.4}, "comp2": {"fx_comp2_algorithm": 2, "fx_comp2_compress": 40},
           "cl1b": {"cl1b_threshold": 0.6}, "tdeess": {}, "tair": {}, "clip": {}, "pitch": {"pitch_scale": 2},
           "spool": {"spool_time": 400}, "limiter": {}, "tlim": {}, "distress": {},
           "eqp1a": {}, "verb224": {}, "echo201": {}, "ce1": {}, "width": {}, "heat": {}, "e4000": {},
           "curve": {"curve_b1_on": 1, "curve_b1_shape": 2}, "tape": {},
           "pre1073": {"pre1073_hf": 0.5}, "glimra": {"glimra_mix": 0.3},
           "harmony": {"harmony_v1_on": 1}, "voices": {"voices_v2_pan": 0.5})"));
    ASSERT_NE (document, nullptr);
    auto processor = testing::makeRackProcessor();
    // The processor is prepared with 48 kHz and blocks of 256 samples before it receives the
    // document.
    processor->prepareToPlay (48000.0, 256);
    const auto installed = processor->keepWetLockedMix (*document);
    EXPECT_TRUE (installed.wasOk()) << installed.getErrorMessage();
    // A successful result is not enough on its own: the processor must also report that it is
    // ready, and its status text is printed if it does not.
    EXPECT_TRUE (processor->isReady()) << processor->getStatusText();
}

} // namespace
} // namespace orvik
