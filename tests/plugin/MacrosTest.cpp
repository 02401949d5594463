/*
 * Checks how four host-visible macro knobs drive module parameters and bus levels. The first tests
 * call the value functions and the parameter class directly; the rest build a preset with a JSON
 * mapping in its UiState element, install it into a rack processor and look at skip counts, names
 * and positions. Installing sets up the mapping and perhaps the knob positions but moves no
 * target. A later knob move reaches the sound at the next rendered block and the written document
 * only after syncHostAutomation, so the tests read the document both before and after that call.
 */
#include <cmath>
#include <limits>

#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

using macros::Target;

// The curve passes through low at position 0, middle at defaultPosition and high at position 1. A
// step count of 0 leaves the result unsnapped, as the linear cases show: 0.25 stays 0.25.
Target target (float low, float middle, float high, float defaultPosition, bool discrete, int steps = 0)
{
    Target t;
    t.moduleIndex = 0;
    t.parameterIndex = 0;
    t.stepCount = steps;
    t.low = low;
    t.middle = middle;
    t.high = high;
    t.defaultPosition = defaultPosition;
    t.discrete = discrete;
    return t;
}

TEST (MacroTargets, AnchorsInterpolateOrJumpAndModuleValuesSnap)
{
    // Here x is the knob position from 0 to 1, and expected is the normalised value handed to the
    // module parameter.
    struct Case
    {
        const char* name;
        Target target;
        float x;
        float expected;
    };
    const auto linear = target (0.0f, 0.5f, 1.0f, 0.5f, false);
    const auto stepped = target (0.0f, 0.5f, 1.0f, 0.5f, true);
    // The middle anchor sits at 0.8, so the two segments differ in length and slope. Position 0.4
    // is halfway up the first, 0.2 + 0.5 * 0.6 = 0.5; position 0.9 is halfway down the second, 0.8
    // - 0.5 * 0.4 = 0.6.
    const auto bent = target (0.2f, 0.8f, 0.4f, 0.8f, false);
    // Discrete targets jump at the midpoints of the two segments, here 0.25 and 0.75, and both
    // midpoints belong to the middle anchor. With n steps the value is rounded to a multiple of 1
    // / (n - 1): for three steps 0.3 * 2 = 0.6 rounds to 1 and gives 0.5, while 0.2 * 2 = 0.4
    // rounds to 0.
    const Case cases[] = {
        { "linear at 0", linear, 0.0f, 0.0f },
        { "linear below the middle", linear, 0.25f, 0.25f },
        { "linear at the middle", linear, 0.5f, 0.5f },
        { "linear above the middle", linear, 0.75f, 0.75f },
        { "linear at 1", linear, 1.0f, 1.0f },
        { "discrete just below a/2", stepped, 0.24f, 0.0f },
        { "discrete at a/2 takes the middle", stepped, 0.25f, 0.5f },
        { "discrete at (a+1)/2 takes the middle", stepped, 0.75f, 0.5f },
        { "discrete just above (a+1)/2", stepped, 0.76f, 1.0f },
        { "middle anchor off centre, below", bent, 0.4f, 0.5f },
        { "middle anchor off centre, falling above", bent, 0.9f, 0.6f },
        { "three steps snap up", target (0.0f, 0.5f, 1.0f, 0.5f, false, 3), 0.3f, 0.5f },
        { "three steps snap down", target (0.0f, 0.5f, 1.0f, 0.5f, false, 3), 0.2f, 0.0f },
        { "two steps: a half rounds away from zero", target (0.0f, 0.5f, 1.0f, 0.5f, false, 2), 0.5f, 1.0f },
        { "a non-finite value becomes 0", target (0.0f, std::numeric_limits<float>::infinity(), 1.0f, 0.5f, false), 0.25f, 0.0f },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (macros::moduleTargetValue (c.target, c.x), c.expected, 1e-6f) << c.name;
}

TEST (MacroTargets, BusLevelsSpanMinusSixtyToPlusSixDecibels)
{
    // Anchors [0, 1, 1]: silent at 0, full level from the default position on.
    const auto bus = target (0.0f, 1.0f, 1.0f, 0.5f, false);
    struct Case
    {
        float x, db;
    };
    // The interpolated value v maps to -60 + 66 * v dB. Position 0.25 is halfway to the middle
    // anchor, so v = 0.5 and the level is -27 dB; from 0.5 on both anchors are 1 and the level
    // stays at +6 dB.
    for (const auto& c : { Case { 0.0f, -60.0f }, Case { 0.25f, -27.0f }, Case { 0.5f, 6.0f }, Case { 0.8f, 6.0f }, Case { 1.0f, 6.0f } })
        EXPECT_FLOAT_EQ (macros::busTargetDb (bus, c.x), c.db) << c.x;
}

TEST (MacroParameter, StoresAreFiniteClampedCountedAndNamedForTheHost)
{
    // The constructor takes a zero-based index, while the ID and the name shown to the host count
    // from 1.
    macros::Parameter macro (1);
    EXPECT_EQ (macro.getParameterID(), "orvik.macro.2");
    EXPECT_EQ (macro.getValue(), 0.5f);

    struct Case
    {
        float written, stored;
    };
    auto counter = macro.getChangeCounter();
    // NaN and infinity both fall back to the centre, 0.5, instead of being clamped to an end;
    // finite values outside 0 to 1 are clamped. Even a write that had to be corrected raises the
    // change counter by exactly one.
    for (const auto& c : { Case { 0.25f, 0.25f }, Case { std::numeric_limits<float>::quiet_NaN(), 0.5f }, Case { 2.0f, 1.0f },
                           Case { -1.0f, 0.0f }, Case { std::numeric_limits<float>::infinity(), 0.5f } })
    {
        macro.setValue (c.written);
        EXPECT_EQ (macro.getValue(), c.stored) << c.written;
        EXPECT_EQ (macro.getChangeCounter(), ++counter) << c.written;
    }

    EXPECT_EQ (macro.getName (64), "MACRO 2");
    macro.setMacroName ("Drum Bus Width");
    EXPECT_EQ (macro.getName (64), "MACRO 2 Drum Bus Width");
    // The host's length limit cuts the combined text, prefix included, so nine characters leave
    // one letter of the macro's own name.
    EXPECT_EQ (macro.getName (9), "MACRO 2 D");
    macro.setMacroName (juce::String::repeatedString ("x", 50));
    EXPECT_EQ (macro.getMacroName().length(), 40);

    EXPECT_EQ (macro.getText (0.125f, 2), "12"); // 12.5 rounds to even
    EXPECT_EQ (macro.getText (0.135f, 2), "14");
    // Text is read as a percentage, so "40" gives 0.4, and "250" is clamped to the top of the
    // range rather than refused.
    EXPECT_EQ (macro.getValueForText ("40"), 0.4f);
    EXPECT_EQ (macro.getValueForText ("250"), 1.0f);
    EXPECT_EQ (macro.getLabel(), "%");
}

// Documents with two gain modules, a second bus and a front-end state.
juce::String macroDocument (const juce::String& uiJson, bool swapped = false, const juce::String& uiText = {})
{
    // Both modules start at 0 dB, which is 0.5 in normalised form on their -24 to 24 dB range.
    // Swapping changes their order in the document but leaves each UUID with its own module, so a
    // mapping that goes by UUID must survive it.
    auto first = gainModule (uuidFor (0), 0.0f, 0), second = gainModule (uuidFor (1), 0.0f, 0, "bus='fx'");
    if (swapped)
        std::swap (first, second);
    auto text = rackDocument (first + second,
                              "<Graph><Bus id='main'/><Bus id='fx'/><Route id='in' source='input' port='main-input' destination='fx'/></Graph>",
                              "quality='1x'");
    // A non-empty uiText replaces uiJson altogether, which lets a test plant text that is not
    // JSON.
    const auto ui = uiText.isNotEmpty() ? uiText : uiJson;
    // The state is inserted by text replacement and without XML escaping, so the text must not
    // contain markup characters, and the rack document has to end in this exact closing tag or no
    // UiState is added.
    return text.replace ("</OrvikPreset>", "<UiState>" + ui + "</UiState></OrvikPreset>");
}

juce::String binding (const juce::String& uuid, const juce::String& parameter, const juce::String& anchors = "[0, 0.5, 1]",
                      const juce::String& extra = {})
{
    return "{\"moduleUuid\": \"" + uuid + "\", \"parameter\": \"" + parameter + "\", \"anchorsNormalized\": " + anchors + extra + "}";
}

juce::String busBinding (const juce::String& busId, const juce::String& anchors = "[0, 1, 1]")
{
    return "{\"busId\": \"" + busId + "\", \"parameter\": \"gainDb\", \"anchorsNormalized\": " + anchors + "}";
}

// The bindings are joined as raw JSON, so a test can pass an element that is not an object. Extra
// members must bring their own leading comma.
juce::String macroJson (const juce::String& name, const juce::StringArray& bindings, const juce::String& extra = {})
{
    return "{\"name\": \"" + name + "\", \"bindings\": [" + bindings.joinIntoString (", ") + "]" + extra + "}";
}

// Reads the normalised gain from a freshly written document, not from the playing rack. It takes
// the first entry under Parameters, so it relies on gain being written first.
float documentGain (PluginProcessor& processor, const juce::String& uuid)
{
    const auto document = processor.writeDocument();
    for (auto* m : document->getChildByName ("Modules")->getChildIterator())
        if (m->getStringAttribute ("uuid") == uuid)
            return (float) m->getChildByName ("Parameters")->getChildElement (0)->getDoubleAttribute ("value");
    ADD_FAILURE() << "no module " << uuid;
    return -1.0f;
}

// Unlike the module gain, a bus level is stored in decibels, so the result compares directly with
// values such as 6 or -60.
float documentBusGain (PluginProcessor& processor, const juce::String& busId)
{
    const auto document = processor.writeDocument();
    for (auto* bus : document->getChildByName ("Graph")->getChildWithTagNameIterator ("Bus"))
        if (bus->getStringAttribute ("id") == busId)
            return (float) bus->getDoubleAttribute ("gainDb");
    ADD_FAILURE() << "no bus " << busId;
    return 0.0f;
}

TEST (MacroMapping, EachBindingIsUsedOrCountedAsSkipped)
{
    const auto a = uuidFor (0);
    struct Case
    {
        const char* name;
        juce::String macrosJson;
        // Counts bindings, not macros: a bad default position on a macro with two bindings gives
        // 2.
        int skipped;
    };
    // All 65 bindings name the same target, yet the expected count is 1. Repeated targets are
    // therefore not skips in themselves; the one skip comes from the limit of 64 bindings per
    // macro.
    juce::StringArray many;
    for (int i = 0; i < 65; ++i)
        many.add (binding (a, "gain"));
    // UUIDs match in either case, but bus IDs are case-sensitive, so "FX" does not find "fx". A
    // default position must be a number strictly between 0 and 100, since at either end one of the
    // two interpolation segments would have no length. Entries past the fourth macro are not
    // examined, so the unknown module in the fifth adds nothing.
    const Case cases[] = {
        { "a module binding", "[" + macroJson ("m", { binding (a, "gain") }) + "]", 0 },
        { "the UUID in other capitals", "[" + macroJson ("m", { binding (a.toUpperCase(), "gain") }) + "]", 0 },
        { "a bus binding", "[" + macroJson ("m", { busBinding ("fx") }) + "]", 0 },
        { "the main bus", "[" + macroJson ("m", { busBinding ("main") }) + "]", 1 },
        { "an unknown bus", "[" + macroJson ("m", { busBinding ("FX") }) + "]", 1 },
        { "an unknown module", "[" + macroJson ("m", { binding (uuidFor (9), "gain") }) + "]", 1 },
        { "an unknown parameter", "[" + macroJson ("m", { binding (a, "gainDb") }) + "]", 1 },
        { "two anchors", "[" + macroJson ("m", { binding (a, "gain", "[0, 1]") }) + "]", 1 },
        { "an anchor above 1", "[" + macroJson ("m", { binding (a, "gain", "[0, 1.5, 1]") }) + "]", 1 },
        { "an anchor that is text", "[" + macroJson ("m", { binding (a, "gain", "[0, \"0.5\", 1]") }) + "]", 1 },
        { "default position 0", "[" + macroJson ("m", { binding (a, "gain"), busBinding ("fx") }, ", \"defaultPosition\": 0") + "]", 2 },
        { "default position 100", "[" + macroJson ("m", { binding (a, "gain") }, ", \"defaultPosition\": 100") + "]", 1 },
        { "default position as text", "[" + macroJson ("m", { binding (a, "gain") }, ", \"defaultPosition\": \"50\"") + "]", 1 },
        { "a binding that is not an object", "[" + macroJson ("m", { "7" }) + "]", 1 },
        { "65 bindings of one macro", "[" + macroJson ("m", many) + "]", 1 },
        { "a fifth macro is ignored", "[{}, {}, {}, {}, " + macroJson ("m", { binding (uuidFor (9), "gain") }) + "]", 0 },
        { "skips add up over macros", "[" + macroJson ("m", { binding (uuidFor (9), "gain") }) + ", " + macroJson ("n", { busBinding ("main") }) + "]", 2 },
    };
    for (const auto& c : cases)
    {
        auto processor = makeRackProcessor();
        ASSERT_TRUE (install (*processor, macroDocument ("{\"macros\": " + c.macrosJson + "}"), false).wasOk()) << c.name;
        EXPECT_EQ (processor->getMacroSkippedCount(), c.skipped) << c.name;
    }
}

TEST (MacroMapping, NamesReachTheHostAndAMalformedStateEmptiesTheMapping)
{
    auto processor = makeRackProcessor();
    ASSERT_TRUE (install (*processor, macroDocument ("{\"macros\": [{}, " + macroJson (juce::String::repeatedString ("n", 45), {}) + "]}"), false)
                     .wasOk());
    // A macro without a name shows the bare prefix, with no trailing space.
    EXPECT_EQ (processor->getMacro (0)->getName (100), "MACRO 1");
    EXPECT_EQ (processor->getMacro (1)->getName (100), "MACRO 2 " + juce::String::repeatedString ("n", 40));

    // Broken front-end state does not make the install fail. The rack is installed, the earlier
    // names are cleared, and nothing counts as skipped because there are no bindings to read.
    ASSERT_TRUE (install (*processor, macroDocument ({}, false, "{not json"), false).wasOk());
    for (int m = 0; m < 4; ++m)
        EXPECT_EQ (processor->getMacro (m)->getName (100), "MACRO " + juce::String (m + 1));
    EXPECT_EQ (processor->getMacroSkippedCount(), 0);
}

// Which position each macro takes at an install, by what changed.
TEST (MacroMapping, PositionsAreKeptUnlessTheMappingChangedOrAHostStateGivesThem)
{
    const auto a = uuidFor (0);
    // Macro 1 named with a target, macro 2 empty, macro 3 named only, macro 4 absent.
    const auto firstUi = "{\"macros\": [" + macroJson ("Drive", { binding (a, "gain") }) + ", {}, " + macroJson ("Third", {})
                         + "], \"macroPositions\": [10, 20, 30, 40]}";
    // Differs from firstUi in macro 1's middle anchor, 0.6 instead of 0.5, and in the stored
    // positions. Positions are percentages, so 15 stands for 0.15.
    const auto changedAnchors = "{\"macros\": [" + macroJson ("Drive", { binding (a, "gain", "[0, 0.6, 1]") }) + ", {}, "
                                + macroJson ("Third", {}) + "], \"macroPositions\": [15, 25, 35, 45]}";

    struct Case
    {
        const char* name;
        juce::String document;
        bool fromHostState;
        std::array<float, 4> expected;
    };
    // Only a macro whose own mapping changed takes a new position: the document's if it gives one
    // (15 becomes 0.15), otherwise 0.5. Without macros in the document, 1 and 3 lose what they had
    // and go to 0.5, while 2 and 4 were empty before and after and keep 0.9. Reordered modules are
    // not a change. Positions in a host state win in all four.
    const Case cases[] = {
        { "same mapping, modules reordered", macroDocument (firstUi, true), false, { 0.9f, 0.9f, 0.9f, 0.9f } },
        { "one macro's anchors changed", macroDocument (changedAnchors), false, { 0.15f, 0.9f, 0.9f, 0.9f } },
        { "no macros at all", macroDocument ("{}"), false, { 0.5f, 0.9f, 0.5f, 0.9f } },
        { "unparsable front-end state", macroDocument ({}, false, "[oops"), false, { 0.5f, 0.9f, 0.5f, 0.9f } },
        { "host state with positions", macroDocument (firstUi, true), true, { 0.25f, 0.5f, 0.75f, 1.0f } },
    };
    for (const auto& c : cases)
    {
        auto processor = makeRackProcessor();
        ASSERT_TRUE (install (*processor, macroDocument (firstUi), false).wasOk());
        // An empty macro that stays empty keeps its position even on the first install.
        EXPECT_EQ (processor->getMacro (0)->getValue(), 0.1f);
        // The document does give 20 for this macro, but it is ignored because the macro has
        // neither name nor binding. Macro 3 has just a name, and that is enough for its 30 to be
        // taken.
        EXPECT_EQ (processor->getMacro (1)->getValue(), 0.5f);
        EXPECT_EQ (processor->getMacro (2)->getValue(), 0.3f);
        EXPECT_EQ (processor->getMacro (3)->getValue(), 0.5f);
        // 0.9 appears in neither the documents nor the host state, so finding it after the second
        // install proves that the position was kept.
        for (int m = 0; m < 4; ++m)
            processor->getMacro (m)->setValue (0.9f);

        const auto xml = parse (c.document);
        std::unique_ptr<juce::XmlElement> noRoot;
        AutomationState state;
        state.macroPositions = { 0.25f, 0.5f, 0.75f, 1.0f };
        state.macrosPresent = true;
        ASSERT_TRUE (processor->installDocument (*xml, {}, false, ! c.fromHostState, noRoot, c.fromHostState ? &state : nullptr).wasOk())
            << c.name;
        for (int m = 0; m < 4; ++m)
            EXPECT_FLOAT_EQ (processor->getMacro (m)->getValue(), c.expected[(std::size_t) m]) << c.name << " macro " << m + 1;
    }
}

// Position 100 would put the gain at 1.0 through its anchors, but the document's 0.5 must stand.
// Otherwise loading a preset would overwrite its saved parameter values with those derived from
// the knobs.
TEST (MacroMapping, AnInstallDoesNotDriveTheTargetsItself)
{
    auto processor = makeRackProcessor();
    ASSERT_TRUE (install (*processor, macroDocument ("{\"macros\": [" + macroJson ("m", { binding (uuidFor (0), "gain") })
                                                     + "], \"macroPositions\": [100]}"),
                          false)
                     .wasOk());
    EXPECT_EQ (processor->getMacro (0)->getValue(), 1.0f);
    EXPECT_FLOAT_EQ (documentGain (*processor, uuidFor (0)), 0.5f);
    // An install must not leave a pending macro move behind, or this sync would apply it late and
    // change the gain.
    EXPECT_FALSE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentGain (*processor, uuidFor (0)), 0.5f);
}

TEST (MacroMotion, AHostMoveReachesThePlayingRackOnTheNextBlockAndTheDocumentOnTheNextSync)
{
    const auto ui = "{\"macros\": [" + macroJson ("Gain", { binding (uuidFor (0), "gain") }) + ", "
                    + macroJson ("Send", { busBinding ("fx") }) + "]}";
    auto processor = preparedRack (macroDocument (ui), 48000.0, 512);
    auto* gain = processor->getMacro (0);
    auto* send = processor->getMacro (1);
    // Puts the send at -60 dB before the reference level is taken. The second of audio that
    // follows lets the level settle, so later checks can compare differences from quiet.
    send->setValue (0.0f);
    auto signal = constantSignal (2, 48000, 0.25f);
    renderBlocks (*processor, signal, 512);
    const float quiet = signal[0].back();

    // Gain anchors [0, 0.5, 1] on -24..24 dB: position 0.75 is +12 dB.
    gain->setValue (0.75f);
    signal = constantSignal (2, 512, 0.25f);
    renderBlocks (*processor, signal, 512);
    // Only the main path changes, from a factor of 1 to that of +12 dB, so the output rises by
    // 0.25 times the difference; the nearly silent send cancels out of the subtraction.
    EXPECT_NEAR (signal[0].back() - quiet, 0.25f * (decibels (12.0f) - 1.0f), 1e-4f);
    EXPECT_FLOAT_EQ (documentGain (*processor, uuidFor (0)), 0.5f);

    // The send bus from -60 dB to +6 dB, once its level ramp has run.
    send->setValue (0.5f);
    signal = constantSignal (2, 48000, 0.25f);
    renderBlocks (*processor, signal, 512);
    EXPECT_NEAR (signal[0].back() - (quiet + 0.25f * (decibels (12.0f) - 1.0f)), 0.25f * (decibels (6.0f) - decibels (-60.0f)), 1e-3f);

    // Taken before the sync, because writing the moved values into the document is expected to
    // advance the revision. The sync returns true when it had something to write, so repeating it
    // without another move returns false.
    const auto revision = processor->automationRevision.load();
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentGain (*processor, uuidFor (0)), 0.75f);
    EXPECT_FLOAT_EQ (documentBusGain (*processor, "fx"), 6.0f);
    EXPECT_GT (processor->automationRevision.load(), revision);
    EXPECT_FALSE (processor->syncHostAutomation());

    // No block is rendered between this move and the sync, so the document is brought up to date
    // even while no audio runs.
    send->setValue (0.0f);
    EXPECT_TRUE (processor->syncHostAutomation());
    EXPECT_FLOAT_EQ (documentBusGain (*processor, "fx"), -60.0f);
}

TEST (MacroMotion, ReadUiStateJsonJoinsTheTextAndRefusesWhatIsNotJson)
{
    struct Case
    {
        const char* document;
        bool valid;
    };
    // The tag name matches regardless of case, and neighbouring text and CDATA pieces are joined
    // before parsing. In the last case the text around the child element would join to valid JSON,
    // so it is the element itself that causes the refusal.
    const Case cases[] = {
        { "<OrvikPreset><uistate>{\"a\": 1}</uistate></OrvikPreset>", true },
        { "<OrvikPreset><UiState><![CDATA[{\"a\":]]>1}</UiState></OrvikPreset>", true },
        { "<OrvikPreset><UiState>{\"a\": </UiState></OrvikPreset>", false },
        { "<OrvikPreset/>", false },
        { "<OrvikPreset><UiState>{\"a\"<b/>: 1}</UiState></OrvikPreset>", false },
    };
    for (const auto& c : cases)
    {
        const auto xml = parse (c.document);
        const auto json = readUiStateJson (*xml);
        EXPECT_EQ (json.isObject(), c.valid) << c.document;
        if (c.valid)
        {
            EXPECT_EQ ((int) json.getProperty ("a", 0), 1) << c.document;
        }
    }
}

TEST (MacroMotion, UiStateNestedDeeperThanAnyDocumentReadsAsNoMapping)
{
    // Deep enough to overflow the JSON parser's recursion on a host thread.
    constexpr int levels = 100000;
    juce::String text;
    // Each level adds five characters to open and one to close, hence six bytes per level;
    // reserving them up front avoids repeated regrowth while appending.
    text.preallocateBytes ((size_t) levels * 6 + 64);
    for (int i = 0; i < levels; ++i)
        text << "{\"a\":";
    text << "1";
    for (int i = 0; i < levels; ++i)
        text << "}";
    // The element is built in memory, so the nested text reaches readUiStateJson without passing
    // through an XML parser first.
    juce::XmlElement document ("OrvikPreset");
    document.createNewChildElement ("UiState")->addTextElement (text);
    EXPECT_TRUE (readUiStateJson (document).isVoid());
}

} // namespace
} // namespace orvik::testing
