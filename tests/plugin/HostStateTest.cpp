/*
 * Tests how a processor writes its whole state to a block of bytes for the host and takes it back.
 * Small builders put together state text piece by piece and wrap it in the binary header, so that
 * a test can load a correct state or one with a single defect. The tests then save again and
 * compare bytes, trees or single fields. Two counters tell what a load did: the state revision
 * rises when something new is installed, and the editor size generation rises with it. A refused
 * load must move neither.
 */
#include <cmath>
#include <limits>
#include <string>

#include "engine/rack/Rack.h"

#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

// The var takes over the released object and counts references to it, so nothing here deletes it.
// Copies of the var share the same object.
juce::var object (const juce::Identifier& key, const juce::var& value)
{
    auto o = std::make_unique<juce::DynamicObject>();
    o->setProperty (key, value);
    return juce::var (o.release());
}

// An object holding `levels` nested objects below itself.
juce::var nested (int levels)
{
    // Built from the inside out: each pass wraps what exists so far, so nested (2) gives {"child":
    // {"child": {}}}. With 0 levels the result is one empty object.
    juce::var inner (new juce::DynamicObject());
    for (int i = 0; i < levels; ++i)
        inner = object ("child", inner);
    return inner;
}

juce::MemoryBlock saveState (PluginProcessor& processor)
{
    juce::MemoryBlock blob;
    processor.getStateInformation (blob);
    return blob;
}

// setStateInformation returns nothing, so a caller learns the outcome from the state revision and
// the status text.
void loadState (PluginProcessor& processor, const juce::MemoryBlock& blob)
{
    processor.setStateInformation (blob.getData(), (int) blob.getSize());
}

// The result is null when the bytes are not in the wrapper or the text does not parse; callers
// that dereference it directly rely on a blob that was just saved.
std::unique_ptr<juce::XmlElement> stateOf (const juce::MemoryBlock& blob)
{
    return juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
}

// Any text in the framework's binary XML wrapper.
juce::MemoryBlock wrap (const juce::String& text)
{
    juce::MemoryOutputStream out;
    // The header is two 4-byte integers, a marker and the length of the text in bytes. With the
    // zero byte at the end, the wrapper adds 9 bytes to the text, which the size test below counts
    // on.
    out.writeInt (0x21324356);
    out.writeInt ((int) text.getNumBytesAsUTF8());
    out.write (text.toRawUTF8(), text.getNumBytesAsUTF8());
    out.writeByte (0);
    return out.getMemoryBlock();
}

// Bytes in the wrapper as they stand, NULs included.
juce::MemoryBlock wrapBytes (const std::string& text)
{
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    // The length comes from the std::string, which counts embedded NULs. Taken from a C string it
    // would stop at the first NUL, and the bytes behind it would not be part of the text.
    out.writeInt ((int) text.size());
    out.write (text.data(), text.size());
    out.writeByte (0);
    return out.getMemoryBlock();
}

// The defaults form the root that a load accepts, so a test overrides just the part it wants
// refused. Nothing is escaped: the children must already be markup, and attribute values must not
// contain a single quote.
juce::String hostState (const juce::String& children, const juce::String& rootAttributes = "schemaVersion='1' engine='Orvik'",
                        const juce::String& tag = "OrvikPluginState")
{
    return "<" + tag + " " + rootAttributes + ">" + children + "</" + tag + ">";
}

juce::String automationElement (const juce::String& children, const juce::String& attributes = "schemaVersion='1'")
{
    return "<Automation " + attributes + ">" + children + "</Automation>";
}

// Slots are counted from 1 in the XML and from 0 in the processor, so slot 1 here is read back
// with getBinding (0). The defaults give a valid binding to the gain parameter of a test-gain
// module.
juce::String bindingElement (int slot, const juce::String& uuid, const juce::String& attributes = "parameterSchema='1' value='0.5'")
{
    return "<Binding slot='" + juce::String (slot) + "' uuid='" + uuid + "' typeId='test-gain' parameter='gain' " + attributes + "/>";
}

// The JSON goes in as it is. Text containing '<' or '&' would have to be escaped by the caller
// first, or it would be read as markup.
juce::String editorElement (const juce::String& json, const juce::String& attributes = "encoding='json'")
{
    return "<EditorState " + attributes + ">" + json + "</EditorState>";
}

// An object with `levels` nested objects below it.
juce::String nestedJson (int levels)
{
    // nestedJson (2) is {"a":{"a":{}}}. The depth counts as it does in nested, with the outermost
    // object not included, so the limit of 64 applies to both.
    return juce::String::repeatedString ("{\"a\":", levels) + "{}" + juce::String::repeatedString ("}", levels);
}

// Each limit is tried on both sides where the case is cheap to build: 64 and 65 levels, 100000 and
// 100001 values. The type of the top value is checked as well, since only an object may be stored
// as an editor document.
TEST (JsonCheck, BoundsOfStoredJsonDocuments)
{
    const juce::String bounds = "JSON must contain finite values and remain within depth/node bounds.";
    juce::Array<juce::var> many;
    for (int i = 0; i < 99998; ++i) // with the object and the array: 100000 values
        many.add (i);
    juce::Array<juce::var> tooMany (many);
    tooMany.add (1);

    struct Case
    {
        const char* name;
        juce::var value;
        juce::String expected; // empty: accepted
    };
    // A value that JSON cannot hold, such as NaN, infinity, undefined or binary data, gets the
    // same message as one that is too deep or has too many nodes. In the size case the string
    // alone has 4194304 characters, exactly 4 MiB, so the braces, key and quotes around it take
    // the text over the limit.
    const Case cases[] = {
        { "empty object", juce::var (new juce::DynamicObject()), {} },
        { "plain values", object ("a", juce::Array<juce::var> { 1, 2.5, juce::int64 (1) << 40, "text", true, juce::var() }), {} },
        { "64 levels", nested (64), {} },
        { "65 levels", nested (65), bounds },
        { "an array", juce::Array<juce::var> { 1 }, "Expected a JSON object." },
        { "a string", "text", "Expected a JSON object." },
        { "void", juce::var(), "Expected a JSON object." },
        { "NaN", object ("x", std::numeric_limits<double>::quiet_NaN()), bounds },
        { "infinity", object ("x", juce::Array<juce::var> { std::numeric_limits<double>::infinity() }), bounds },
        { "undefined", object ("x", juce::var::undefined()), bounds },
        { "100000 values", object ("x", many), {} },
        { "100001 values", object ("x", tooMany), bounds },
        { "over 4 MiB", object ("x", juce::String::repeatedString ("a", 4 * 1024 * 1024)), "JSON exceeds 4 MiB." },
        { "binary data", object ("x", juce::MemoryBlock (4)), bounds },
    };
    for (const auto& c : cases)
    {
        const auto result = validateJsonObject (c.value);
        if (c.expected.isEmpty())
            EXPECT_TRUE (result.wasOk()) << c.name << ": " << result.getErrorMessage();
        else
            EXPECT_EQ (result.getErrorMessage(), c.expected) << c.name;
    }
}

TEST (JsonCheck, EscapedLengthWeighsWhatTheXmlWriterEscapes)
{
    // The framework writes non-ASCII characters as \u escapes, so every
    // character of the one-line text is ASCII: letters, blanks, colon,
    // braces and the backslash escapes count 1, quotes 6, '<' 4 and '&' 5.
    const auto document = object ("a", juce::String (juce::CharPointer_UTF8 ("<&'\xc3\xa9\xe2\x82\xac")));
    ASSERT_EQ (juce::JSON::toString (document, true, 15), "{\"a\": \"<&'\\u00e9\\u20ac\"}");
    EXPECT_EQ (escapedJsonLength (document), 1 + 6 + 1 + 6 + 1 + 1 + 6 + 4 + 5 + 6 + 6 + 6 + 6 + 1);

    // The estimate is close to the size the text really takes in a host state.
    const auto text2 = object ("t", juce::String::repeatedString ("<a&\"b", 1000));
    juce::XmlElement element ("EditorState");
    element.addTextElement (juce::JSON::toString (text2, true, 15));
    // Measuring the element with and without its text leaves what the text adds. One repetition of
    // the five characters weighs 4 + 1 + 5 + 7 + 1 = 18, the inner quote being a backslash and an
    // escaped quote, so about 18000 bytes are compared with a tolerance of 64.
    const auto withText = xmlTextBytes (element);
    element.deleteAllTextElements();
    const auto withoutText = xmlTextBytes (element);
    EXPECT_NEAR ((double) escapedJsonLength (text2), (double) (withText - withoutText), 64.0);
}

TEST (HostState, ASaveCarriesTheDocumentAutomationAndEditorDocument)
{
    const auto save = [] (PluginProcessor& processor) {
        juce::MemoryBlock blob;
        processor.getStateInformation (blob);
        return juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
    };

    const auto rack = preparedRack (gainRack ({ { -6.0f, 0 } }, "quality='1x'"));
    auto state = save (*rack);
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (state->getTagName(), "OrvikPluginState");
    EXPECT_EQ (state->getStringAttribute ("schemaVersion"), "1");
    EXPECT_EQ (state->getStringAttribute ("engine"), "Orvik");
    // The switch attribute belongs to builds with a keyed module; a rack must not write it, not
    // even as 0.
    EXPECT_FALSE (state->hasAttribute ("externalKey"));
    ASSERT_EQ (state->getNumChildElements(), 2);
    EXPECT_EQ (state->getChildElement (0)->getTagName(), "OrvikPreset");
    const auto* automation = state->getChildElement (1);
    EXPECT_EQ (automation->getTagName(), "Automation");
    EXPECT_EQ (automation->getIntAttribute ("capacity"), 1024);
    // Macros are written under names that count from 1, so this is getMacro (2). An untouched
    // macro sits in the middle, at 0.5.
    EXPECT_EQ (automation->getDoubleAttribute ("macro3"), 0.5);
    EXPECT_EQ (automation->getNumChildElements(), 0);

    // An editor document installed with the rack is saved beside it.
    const auto xml = parse (gainRack ({ { 6.0f, 0 } }, "quality='1x'"));
    std::unique_ptr<juce::XmlElement> noRoot;
    ASSERT_TRUE (rack->installDocument (*xml, object ("layout", "wide"), true, true, noRoot, nullptr).wasOk());
    state = save (*rack);
    const auto* editor = state->getChildByName ("EditorState");
    ASSERT_NE (editor, nullptr);
    EXPECT_EQ (editor->getStringAttribute ("encoding"), "json");
    EXPECT_EQ (editor->getAllSubText(), "{\"layout\": \"wide\"}");

    // A keyed module's own build saves its switch and one binding per parameter.
    const auto strake = makeProcessor (*findDeliverable ("C-Strake"));
    state = save (*strake);
    EXPECT_EQ (state->getStringAttribute ("externalKey"), "0");
    // This build binds all its slots itself, so the number of saved bindings is the number of
    // slots although the test bound nothing.
    EXPECT_EQ (state->getChildByName ("Automation")->getNumChildElements(), strake->getSlotCount());
}

// Children of the two roots, matched by tag: the writer keeps unknown
// children and the editor state in place and appends the others, so a
// restored state can hold the same elements in another order.
void expectSameContent (const juce::XmlElement& expected, const juce::XmlElement& actual)
{
    // A failed ASSERT leaves only this helper, and the calling test goes on with its own checks.
    ASSERT_EQ (expected.getNumAttributes(), actual.getNumAttributes());
    for (int i = 0; i < expected.getNumAttributes(); ++i)
        EXPECT_EQ (actual.getStringAttribute (expected.getAttributeName (i)), expected.getAttributeValue (i))
            << expected.getAttributeName (i);
    ASSERT_EQ (expected.getNumChildElements(), actual.getNumChildElements());
    // getChildByName returns the first child with that tag. The helper therefore suits states
    // whose top-level children all have different tags; of two with the same tag, the second would
    // be compared with the first. Below this level the order of children counts again, because
    // isEquivalentTo goes through them in sequence.
    for (const auto* child : expected.getChildIterator())
    {
        const auto* other = actual.getChildByName (child->getTagName());
        ASSERT_NE (other, nullptr) << child->getTagName();
        EXPECT_TRUE (child->isEquivalentTo (other, false)) << child->toString() << "\n" << other->toString();
    }
}

// The first instance gets its content through several entry points, a load, a binding, parameter
// writes, an editor document and a size, so that the save has something in each part. What the
// second instance saves is compared by content at first, then byte for byte once it is loaded into
// a third.
TEST (HostState, AFreshInstanceRestoresWhatAnotherSaved)
{
    auto first = makeRackProcessor();
    const auto later = "<LaterPart level='2'><Inner>kept &amp; text</Inner></LaterPart>";
    // The attribute and the element that the processor does not know are kept by the load and have
    // to appear in each later save, with the escaped ampersand intact.
    loadState (*first, wrap (hostState (gainRack ({ { -6.0f, 0 }, { 3.0f, 0 } }, "quality='1x'") + later,
                                        "schemaVersion='1' engine='Orvik' laterAttribute='x'")));
    ASSERT_EQ (first->getStateRevision(), 1u) << first->getStatusText();
    int slot = -1;
    ASSERT_TRUE (first->bindAutomation (uuidFor (1), "gain", &slot).wasOk());
    first->getSlot (slot)->setValue (0.25f);
    first->getMacro (2)->setValue (0.75f);
    ASSERT_TRUE (first->setEditorDocument (object ("settings", object ("uiScale", 125))).wasOk());
    // The four values are zoom, width, height and generation. The load above raised the
    // generation, so a literal 0 here would be ignored.
    first->setEditorSize ({ 150, 1600, 1000, first->getEditorSize().generation });
    const auto saved = saveState (*first);

    auto second = makeRackProcessor();
    loadState (*second, saved);
    EXPECT_EQ (second->getStateRevision(), 1u) << second->getStatusText();
    expectSameContent (*stateOf (saved), *stateOf (saveState (*second)));
    // Saved again unchanged, it is the same bytes: a host comparing them
    // must not see a changed project after a load.
    EXPECT_EQ (saveState (*second), saved);
    EXPECT_TRUE (second->writeDocument()->isEquivalentTo (first->writeDocument().get(), false));
    const auto binding = second->getBinding (slot);
    EXPECT_EQ (binding.status, automation::BindingStatus::bound);
    EXPECT_EQ (binding.uuid, uuidFor (1));
    EXPECT_EQ (binding.parameter, "gain");
    // Compared without a tolerance: the value has to survive the way through text exactly, or a
    // save after the load would differ from the one before it.
    EXPECT_EQ (second->getSlot (slot)->getValue(), first->getSlot (slot)->getValue());
    EXPECT_EQ (second->getMacro (2)->getValue(), 0.75f);
    EXPECT_EQ (second->getMacro (0)->getValue(), 0.5f);
    const auto size = second->getEditorSize();
    EXPECT_EQ (size.zoom, 150);
    EXPECT_EQ (size.width, 1600);
    EXPECT_EQ (size.height, 1000);
    // A load raises the generation from 0 to 1, by which an editor size written before it can be
    // told apart from one written after it.
    EXPECT_EQ (size.generation, 1u);

    // Save, load into a third instance, save: the same bytes.
    const auto again = saveState (*second);
    auto third = makeRackProcessor();
    loadState (*third, again);
    EXPECT_EQ (saveState (*third), again);

    // The same blob again, in either order of its elements, is already
    // installed: the revision and the size generation stay.
    loadState (*second, saved);
    loadState (*second, again);
    EXPECT_EQ (second->getStateRevision(), 1u);
    EXPECT_EQ (second->getEditorSize().generation, 1u);
    EXPECT_EQ (saveState (*second), again);

    // A keyed module's own build restores its external-key switch.
    const auto& strake = *findDeliverable ("C-Strake");
    auto keyed = makeProcessor (strake);
    // The call goes through the base class, where setValue is public.
    static_cast<juce::AudioProcessorParameter&> (*keyed->getExternalKeySwitch()).setValue (1.0f);
    const auto keyedState = saveState (*keyed);
    EXPECT_EQ (stateOf (keyedState)->getStringAttribute ("externalKey"), "1");
    auto restored = makeProcessor (strake);
    loadState (*restored, keyedState);
    EXPECT_EQ (restored->getStateRevision(), 1u) << restored->getStatusText();
    EXPECT_EQ (parameterValue (*restored->getExternalKeySwitch()), 1.0f);
    EXPECT_EQ (saveState (*restored), saveState (*keyed));
}

TEST (HostState, SavesInTheFrameworksWrapperEvenWithMixedContent)
{
    const auto rackText = gainRack ({ { 0.0f, 0 } }, "quality='1x'");
    // Loads the rack with one more element behind it and returns what is saved from that. The
    // revision check makes sure that the save comes from an accepted load and not from the empty
    // instance.
    const auto save = [&] (const juce::String& later) {
        auto processor = makeRackProcessor();
        loadState (*processor, wrap (hostState (rackText + later)));
        EXPECT_EQ (processor->getStateRevision(), 1u) << processor->getStatusText();
        return saveState (*processor);
    };

    // Escapes, line ends, characters beyond ASCII and long attribute lists:
    // the same bytes as the framework's own writer.
    const auto saved = save ("<Later a='&lt;&amp;&quot;&#10;&#13;&#9;' b='" + juce::String::repeatedString ("x", 80)
                             + "' c='\xc3\xa9'>line&#13;\n\ttab &gt; &#128512;</Later>");
    juce::MemoryBlock framework;
    // The saved bytes are parsed and written again by the framework. Equal blocks mean that the
    // processor's own writer agrees with it on escapes, line breaks and the wrapping of long
    // attribute lists.
    juce::AudioProcessor::copyXmlToBinary (*stateOf (saved), framework);
    EXPECT_EQ (saved, framework);

    // Text before an element with children: the framework's writer would
    // write a null line end here. The state saves and loads back.
    const auto mixed = save ("<Later>text<Inner long='" + juce::String::repeatedString ("y", 80) + "'><Leaf/></Inner>tail</Later>");
    auto again = makeRackProcessor();
    loadState (*again, mixed);
    EXPECT_EQ (again->getStateRevision(), 1u) << again->getStatusText();
    EXPECT_EQ (saveState (*again), mixed);
    // The bytes alone could agree while the text was altered on the first load, so the element is
    // also compared with the one that went in.
    EXPECT_TRUE (stateOf (mixed)->getChildByName ("Later")->isEquivalentTo (
        parse ("<Later>text<Inner long='" + juce::String::repeatedString ("y", 80) + "'><Leaf/></Inner>tail</Later>").get(), false));

    // Text on both sides of the rack document: the writer moves the document
    // to the end, so the two texts are saved side by side and read back as
    // one. Loading the saved state into its own instance finds it installed.
    auto around = makeRackProcessor();
    loadState (*around, wrap (hostState ("before" + rackText + "after")));
    ASSERT_EQ (around->getStateRevision(), 1u) << around->getStatusText();
    const auto aroundSaved = saveState (*around);
    loadState (*around, aroundSaved);
    EXPECT_EQ (around->getStateRevision(), 1u) << around->getStatusText();
    EXPECT_EQ (saveState (*around), aroundSaved);
}

TEST (HostState, ALoadOfTheInstalledStateOnlySettlesTheSwitches)
{
    const auto rack = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    auto& bypass = static_cast<juce::AudioProcessorParameter&> (*rack->getBypassParameter());
    // A host can hand a switch a value between its two ends. The blob loaded next describes what
    // is already installed, so the revision stays at 0, but the load still moves the switch to the
    // full 1.0.
    bypass.setValue (0.7f);
    const auto saved = saveState (*rack);
    loadState (*rack, saved);
    EXPECT_EQ (bypass.getValue(), 1.0f);
    EXPECT_EQ (rack->getStateRevision(), 0u);
}

// A prepared rack holding a loaded state with a binding, an editor document
// and an unknown child. Every refusal must leave what it saves and what it
// plays exactly as they were.
TEST (HostState, RefusalsKeepThePreviousStateAndTheAudio)
{
    const auto rackText = gainRack ({ { -6.0f, 0 } }, "quality='1x'");
    const auto uuid = uuidFor (0);
    const auto rack = preparedRack (rackText);
    // The starting state fills each part that a refused load could disturb: a binding, a macro
    // away from its middle, an editor document and an element the processor does not know.
    loadState (*rack, wrap (hostState (rackText + automationElement (bindingElement (1, uuid), "schemaVersion='1' macro2='0.25'")
                                       + editorElement ("{\"a\": 1}") + "<LaterPart/>")));
    ASSERT_EQ (rack->getStateRevision(), 1u) << rack->getStatusText();
    // Four blocks of 256 samples run through the rack before the first refusal, so that the level
    // measured later is the settled one.
    auto warmUp = constantSignal (2, 1024, 0.5f);
    renderBlocks (*rack, warmUp, 256);
    // Taken once, before the loop. Each case is compared with this same block, so a small change
    // left by one refusal would also show in the cases after it.
    const auto before = saveState (*rack);

    const auto oversized = "Missing or oversized host state; previous state preserved.";
    const auto invalid = "Invalid native host state; previous state preserved.";
    const auto schema = "Unsupported Orvik host-state schema; previous state preserved.";
    const auto containers = "Missing or duplicate host-state containers.";
    const auto badBinding = "Invalid or duplicate host automation binding; previous state preserved.";
    const auto bounds = "JSON must contain finite values and remain within depth/node bounds.";
    const auto state = [&] (const juce::String& children) { return wrap (hostState (children)); };
    // The rack document in these blobs is valid, which leaves the added part as the reason for a
    // refusal.
    const auto withAutomation = [&] (const juce::String& automation) { return state (rackText + automation); };
    const auto withEditor = [&] (const juce::String& editor) { return state (rackText + editor); };
    const auto deep = [] (int levels, const juce::String& inner) {
        return juce::String::repeatedString ("<d>", levels) + inner + juce::String::repeatedString ("</d>", levels);
    };
    auto badMagic = state (rackText);
    // Flipping one bit of the first byte spoils the marker and leaves the length and the text as
    // they were.
    static_cast<char*> (badMagic.getData())[0] ^= 1;
    auto noLength = state (rackText);
    // The second 4-byte word is the length of the text. It is set to 0 while the text itself is
    // still there.
    static_cast<juce::uint32*> (noLength.getData())[1] = 0;

    // One line per element at a deep indentation: a small blob whose text in
    // the framework's default form (the one the bound is measured in) is
    // well over 8 MiB.
    const auto indented = deep (200, juce::String::repeatedString ("<e/>", 25000));
    const juce::String unparsable = "{\"a\": [1,";
    juce::var ignored;
    // The expected message is taken from the parser itself, so the test asks for the parser's own
    // words to be passed on and does not depend on how they read.
    const auto parseMessage = juce::JSON::parse (unparsable, ignored).getErrorMessage();
    const auto badRack = rackDocument (gainModule (uuid, 0.0f, 0, "bypass='2'"));
    juce::String readerMessage;
    {
        Rack reader;
        // A Rack reads the same faulty document directly. The processor must report the reader's
        // message unchanged when it meets that document inside a host state.
        readerMessage = reader.readState (*parse (badRack)).getErrorMessage();
    }

    struct Case
    {
        const char* name;
        juce::MemoryBlock blob;
        juce::String message;
    };
    // The schema and the engine are compared as text: 01 and 1.0 are refused although they equal 1
    // as numbers, and so is the lower-case engine. Container tags are matched without regard to
    // case, so AUTOMATION counts as a second Automation. Several cases sit just past a limit:
    // 8388609 bytes against 8388608, slot 1025 against a capacity of 1024, 65 levels against 64.
    // The deep and malformed JSON cases have to be turned down before or while the text is parsed,
    // not after.
    const Case cases[] = {
        { "empty", {}, oversized },
        { "one byte over 8 MiB", juce::MemoryBlock (8388609, true), oversized },
        { "not the wrapper", badMagic, invalid },
        { "no text length", noLength, invalid },
        { "not XML", wrap ("not a document"), invalid },
        { "nested 300 levels", state (rackText + deep (300, {})), invalid },
        { "nested 50000 levels", state (rackText + deep (50000, {})), invalid },
        { "document type", wrap ("<!DOCTYPE s [<!ENTITY e 'x'>]>" + hostState (rackText)), invalid },
        // Kept as text of an unknown element, it would be written back as
        // something that does not read back.
        { "malformed reference in a newer element", state (rackText + "<Later>a&#1`k\">ditorState></Later>"), invalid },
        { "other root", wrap (hostState (rackText, "schemaVersion='1' engine='Orvik'", "OrvikState")), schema },
        { "schema 01", wrap (hostState (rackText, "schemaVersion='01' engine='Orvik'")), schema },
        { "schema 1.0", wrap (hostState (rackText, "schemaVersion='1.0' engine='Orvik'")), schema },
        { "no engine", wrap (hostState (rackText, "schemaVersion='1'")), schema },
        { "other engine", wrap (hostState (rackText, "schemaVersion='1' engine='orvik'")), schema },
        { "no rack document", state (automationElement ({})), containers },
        { "two rack documents", state (rackText + rackText), containers },
        { "two editor states", withEditor (editorElement ("{}") + editorElement ("{}")), containers },
        { "two automations", withAutomation (automationElement ({}) + "<AUTOMATION schemaVersion='1'/>"), containers },
        { "automation schema", withAutomation (automationElement ({}, "schemaVersion='2'")),
          "Unsupported host automation schema; previous state preserved." },
        { "macro position", withAutomation (automationElement ({}, "schemaVersion='1' macro3='1.5'")),
          "Invalid macro position; previous state preserved." },
        { "unknown entry", withAutomation (automationElement ("<Slot/>")), "Unknown host automation entry." },
        { "reused slot", withAutomation (automationElement (bindingElement (3, uuid) + bindingElement (3, uuidFor (5)))), badBinding },
        { "slot 0", withAutomation (automationElement (bindingElement (0, uuid))), badBinding },
        { "slot above the capacity", withAutomation (automationElement (bindingElement (1025, uuid))), badBinding },
        { "empty uuid", withAutomation (automationElement (bindingElement (1, {}))), badBinding },
        { "uuid of 65 characters", withAutomation (automationElement (bindingElement (1, juce::String::repeatedString ("a", 65)))),
          badBinding },
        { "schema 0", withAutomation (automationElement (bindingElement (1, uuid, "parameterSchema='0' value='0.5'"))), badBinding },
        { "value above 1", withAutomation (automationElement (bindingElement (1, uuid, "parameterSchema='1' value='1.5'"))), badBinding },
        { "shared control", withAutomation (automationElement (bindingElement (1, uuid) + bindingElement (2, uuid))),
          "Two host automation slots share one control; previous state preserved." },
        { "editor encoding", withEditor (editorElement ("{}", "encoding='base64'")), "Unsupported editor-state encoding." },
        { "editor document not an object", withEditor (editorElement ("[1]")), "Expected a JSON object." },
        { "editor document 65 levels deep", withEditor (editorElement (nestedJson (65))), bounds },
        { "editor document 100000 levels deep", withEditor (editorElement (juce::String::repeatedString ("[", 100000))), bounds },
        { "editor document not finite", withEditor (editorElement ("{\"a\": 1e999}")), bounds },
        { "editor document over 4 MiB", withEditor (editorElement ("{\"a\": \"" + juce::String::repeatedString ("x", 4194304) + "\"}")),
          "JSON exceeds 4 MiB." },
        { "editor document unparsable", withEditor (editorElement (unparsable)), parseMessage },
        { "editor document with a letter after a minus", withEditor (editorElement ("{\"a\": -D444444444444444444}")), bounds },
        { "editor document ending in a minus", withEditor (editorElement ("{\"a\": -")), bounds },
        { "editor document with a minus before a bracket", withEditor (editorElement ("{\"a\": -[1]}")), bounds },
        { "NUL in the editor document before deep nesting",
          wrapBytes ("<OrvikPluginState schemaVersion='1' engine='Orvik'>" + rackText.toStdString()
                     + "<EditorState encoding='json'>{\"a\": -" + '\0' + "," + std::string (100000, '[')
                     + "</EditorState></OrvikPluginState>"),
          invalid },
        { "combined size over 8 MiB", state (rackText + indented), "Combined host state exceeds 8 MiB." },
        { "rack document refused", state (badRack), readerMessage },
    };
    // The input is a constant 0.5 and -6 dB is a factor of about 0.501, so both channels should
    // settle near 0.2506.
    const float expected = 0.5f * decibels (-6.0f);
    for (const auto& c : cases)
    {
        loadState (*rack, c.blob);
        EXPECT_EQ (rack->getStatusText(), c.message) << c.name;
        EXPECT_EQ (saveState (*rack), before) << c.name;
        EXPECT_EQ (rack->getStateRevision(), 1u) << c.name;
        EXPECT_EQ (rack->getEditorSize().generation, 1u) << c.name;
        // A new signal is made for each case because rendering overwrites it. The last sample of
        // the block is checked on both channels, after the refused load had a whole block in which
        // to disturb the sound.
        auto signal = constantSignal (2, 256, 0.5f);
        renderBlocks (*rack, signal, 256);
        EXPECT_NEAR (signal[0].back(), expected, 1.0e-6f) << c.name;
        EXPECT_NEAR (signal[1].back(), expected, 1.0e-6f) << c.name;
    }
    // With an empty message from the reader or the parser, the two cases built on them would
    // expect an empty status text, so both are checked to hold something.
    EXPECT_FALSE (readerMessage.isEmpty());
    EXPECT_TRUE (parseMessage.isNotEmpty());
}

TEST (HostState, ABlobOfExactly8MiBIsRead)
{
    const auto rackText = gainRack ({ { -6.0f, 0 } }, "quality='1x'");
    auto text = hostState (rackText + "<!---->");
    // The text is first built with an empty comment to learn its length. Each blank put between
    // the comment marks adds one byte, and 9 bytes go to the wrapper, so the padding is what
    // remains of 8388608.
    const int padding = 8388608 - 9 - (int) text.getNumBytesAsUTF8();
    text = hostState (rackText + "<!--" + juce::String::repeatedString (" ", padding) + "-->");
    const auto blob = wrap (text);
    ASSERT_EQ (blob.getSize(), 8388608u);
    auto processor = makeRackProcessor();
    loadState (*processor, blob);
    EXPECT_EQ (processor->getStateRevision(), 1u) << processor->getStatusText();
}

// Every field a save carries, set to its own value away from its default
// (and from the reader's fallback), comes back as it was set: through the
// saved document and through a fresh instance that loads it. A save compared
// only with a second save would miss a field the writer drops, since the
// reader then falls back to the same default both times.
TEST (HostState, EverySavedFieldComesBackAsItWasSet)
{
    const auto deEsser = uuidFor (1);
    const auto gone = uuidFor (3);
    const auto modules = gainModule (uuidFor (0), -6.0f, 0) + "<Module uuid='" + deEsser + "' typeId='c-de-esser'/>"
                         + gainModule (uuidFor (2), 3.0f, 0);
    auto first = makeRackProcessor();
    // The module called gone is part of this first install only because a parameter can be bound
    // only while its module is in the rack.
    ASSERT_TRUE (install (*first, rackDocument (modules + gainModule (gone, 0.0f, 0), {}, "quality='1x'"), false).wasOk());

    // Bindings of three types of control (a continuous one, one of a newer
    // schema, a switch) in slots 1, 3 and 4, and one whose module then leaves
    // the rack, so it is kept but inactive, in slot 5. Slot 2 is released.
    struct Bound
    {
        // Describes one binding and what is expected of it once the set-up is complete. The slot
        // starts at -1 and is filled in by bindAutomation, so it holds the processor's number,
        // counted from 0.
        juce::String uuid, typeId, parameter;
        int schema;
        float value;
        automation::BindingStatus status;
        int slot = -1;
    };
    using automation::BindingStatus;
    // The values are sums of a few powers of two, such as 0.8125 = 1/2 + 1/4 + 1/16. A float holds
    // them exactly, which lets the checks below use plain equality.
    std::vector<Bound> bound = {
        { uuidFor (0), "test-gain", "gain", 1, 0.125f, BindingStatus::bound },
        { uuidFor (2), "test-gain", "gain", 1, 0.0f, BindingStatus::free }, // released below
        { deEsser, "c-de-esser", "sensitivity", 2, 0.8125f, BindingStatus::bound },
        { uuidFor (2), "test-gain", "invert", 1, 1.0f, BindingStatus::bound },
        { gone, "test-gain", "gain", 1, 0.375f, BindingStatus::missingModule },
    };
    // The five bindings take slots 0 to 4 in this order, which the XML writes as 1 to 5.
    for (auto& b : bound)
        ASSERT_TRUE (first->bindAutomation (b.uuid, b.parameter, &b.slot).wasOk()) << first->getStatusText();
    ASSERT_TRUE (first->releaseAutomationBinding (bound[1].slot));
    // The released entry is dropped from the list as well, so that from here on the list names
    // exactly the bindings that a save should contain.
    bound.erase (bound.begin() + 1);
    // The second install leaves out the last module. Its binding must stay in its slot with the
    // status missingModule rather than be freed.
    ASSERT_TRUE (install (*first, rackDocument (modules, {}, "quality='1x'")).wasOk()) << first->getStatusText();
    ASSERT_EQ (first->getBinding (bound.back().slot).status, BindingStatus::missingModule);
    // Written after the second install, so the slot of the missing module receives its value while
    // it is inactive and still has to save it.
    for (const auto& b : bound)
        first->getSlot (b.slot)->setValue (b.value);

    // None of these is 0.5, the position a macro falls back to when its attribute is absent, so a
    // macro that the writer dropped would show.
    const float macros[4] = { 0.0625f, 0.25f, 0.75f, 1.0f };
    for (int m = 0; m < 4; ++m)
        first->getMacro (m)->setValue (macros[m]);
    const auto editorDocument = object ("page", "mixer");
    ASSERT_TRUE (first->setEditorDocument (editorDocument).wasOk());
    first->setEditorSize ({ 135, 1234, 777, first->getEditorSize().generation });
    const auto saved = saveState (*first);

    // What the document says.
    const auto state = stateOf (saved);
    ASSERT_NE (state, nullptr);
    EXPECT_EQ (state->getIntAttribute ("editorZoom"), 135);
    EXPECT_EQ (state->getIntAttribute ("editorWidth"), 1234);
    EXPECT_EQ (state->getIntAttribute ("editorHeight"), 777);
    const auto* automation = state->getChildByName ("Automation");
    ASSERT_NE (automation, nullptr);
    for (int m = 0; m < 4; ++m)
    {
        const auto name = "macro" + juce::String (m + 1);
        ASSERT_TRUE (automation->hasAttribute (name)) << name;
        EXPECT_EQ ((float) automation->getDoubleAttribute (name), macros[m]) << name;
    }
    // Four elements are expected for five bindings, as the released slot leaves no entry behind.
    // The loop below also relies on the entries being written in slot order.
    ASSERT_EQ (automation->getNumChildElements(), (int) bound.size());
    for (std::size_t i = 0; i < bound.size(); ++i)
    {
        const auto* element = automation->getChildElement ((int) i);
        EXPECT_EQ (element->getIntAttribute ("slot"), bound[i].slot + 1);
        EXPECT_EQ (element->getStringAttribute ("uuid"), bound[i].uuid);
        EXPECT_EQ (element->getStringAttribute ("typeId"), bound[i].typeId);
        EXPECT_EQ (element->getStringAttribute ("parameter"), bound[i].parameter);
        EXPECT_EQ (element->getIntAttribute ("parameterSchema"), bound[i].schema);
        EXPECT_EQ ((float) element->getDoubleAttribute ("value"), bound[i].value) << bound[i].parameter;
    }

    // What a fresh instance restores from it.
    auto second = makeRackProcessor();
    loadState (*second, saved);
    // The detailed checks mean little after a refused load, so the test stops here with the status
    // text in that case.
    ASSERT_EQ (second->getStateRevision(), 1u) << second->getStatusText();
    for (const auto& b : bound)
    {
        const auto binding = second->getBinding (b.slot);
        EXPECT_EQ (binding.status, b.status) << b.slot;
        EXPECT_EQ (binding.uuid, b.uuid) << b.slot;
        EXPECT_EQ (binding.typeId, b.typeId) << b.slot;
        EXPECT_EQ (binding.parameter, b.parameter) << b.slot;
        EXPECT_EQ (binding.parameterSchema, b.schema) << b.slot;
        EXPECT_EQ (second->getSlot (b.slot)->getValue(), b.value) << b.slot;
    }
    for (int slot = 0; slot < second->getSlotCount(); ++slot)
    {
        // Goes over the whole capacity and not only the slots in use, so a binding restored into
        // the wrong slot is found even when the right ones look correct.
        if (std::none_of (bound.begin(), bound.end(), [slot] (const Bound& b) { return b.slot == slot; }))
        {
            ASSERT_EQ (second->getBinding (slot).status, BindingStatus::free) << slot;
        }
    }
    for (int m = 0; m < 4; ++m)
        EXPECT_EQ (second->getMacro (m)->getValue(), macros[m]) << m;
    const auto size = second->getEditorSize();
    EXPECT_EQ (size.zoom, 135);
    EXPECT_EQ (size.width, 1234);
    EXPECT_EQ (size.height, 777);
    EXPECT_EQ (stateOf (saveState (*second))->getChildByName ("EditorState")->getAllSubText(), "{\"page\": \"mixer\"}");
    // The bound values reached the restored document.
    const auto document = second->writeDocument();
    const auto values = [&] (const juce::String& uuid) {
        for (const auto* module : document->getChildByName ("Modules")->getChildIterator())
            if (module->getStringAttribute ("uuid") == uuid)
                return module;
        // The cast gives this return the same type as the one in the loop; a lambda without a
        // declared return type cannot deduce one from a pointer and a bare nullptr.
        return (const juce::XmlElement*) nullptr;
    };
    // Values are normalized to the range 0 to 1, so -1 for a missing module or parameter cannot be
    // mistaken for a bound value.
    const auto parameter = [&] (const juce::String& uuid, const juce::String& id) {
        const auto* module = values (uuid);
        if (module == nullptr)
            return -1.0;
        for (const auto* p : module->getChildByName ("Parameters")->getChildIterator())
            if (p->getStringAttribute ("id") == id)
                return p->getDoubleAttribute ("value");
        return -1.0;
    };
    for (const auto& b : bound)
    {
        // The binding of the missing module is passed over, since the document has no module whose
        // parameter could carry its value.
        if (b.status == BindingStatus::bound)
        {
            EXPECT_EQ ((float) parameter (b.uuid, b.parameter), b.value) << b.parameter;
        }
    }

    // A keyed module's own build: its switch on, and every one of its
    // slots at a value on its grid away from the parameter's default.
    const auto& strake = *findDeliverable ("C-Strake");
    auto keyed = makeProcessor (strake);
    static_cast<juce::AudioProcessorParameter&> (*keyed->getExternalKeySwitch()).setValue (1.0f);
    std::vector<float> set;
    // Each slot aims at its own point between the two ends: with 10 slots, slot 0 aims at 1/12 and
    // slot 9 at 10/12. Values that differ between slots also reveal two slots restored in each
    // other's place.
    for (int slot = 0; slot < keyed->getSlotCount(); ++slot)
    {
        auto* s = keyed->getSlot (slot);
        const int steps = s->getNumSteps();
        // A step count of 0x7fffffff is what the framework reports for a parameter without steps;
        // it is passed to snapToGrid as 0. Other counts pass through, and the value moves to the
        // nearest step.
        float v = snapToGrid ((float) (slot + 1) / (float) (keyed->getSlotCount() + 2), steps < 0x7fffffff ? steps : 0);
        // Snapping can land on the value the slot already has, which would hide a field that is
        // not saved. The value then goes to the far end: a switch resting at 0 is set to 1, and
        // one resting at 1 is set to 0.
        if (v == s->getValue())
            v = v < 0.5f ? 1.0f : 0.0f;
        s->setValue (v);
        set.push_back (s->getValue());
        // A slot that changed the value on its own would make the comparison after the load weaker
        // than it looks, so the stored value is checked at once.
        EXPECT_EQ (set.back(), v) << "slot " << slot << " did not take a value on its grid";
    }
    auto restored = makeProcessor (strake);
    loadState (*restored, saveState (*keyed));
    ASSERT_EQ (restored->getStateRevision(), 1u) << restored->getStatusText();
    EXPECT_EQ (parameterValue (*restored->getExternalKeySwitch()), 1.0f);
    for (int slot = 0; slot < restored->getSlotCount(); ++slot)
        EXPECT_EQ (restored->getSlot (slot)->getValue(), set[(std::size_t) slot]) << "slot " << slot;
}

// One instance takes three states in a row, so what an earlier state set is there to be cleared.
// The revision climbs from 1 to 3, which shows that each load was accepted.
TEST (HostState, WhatALoadLeavesOfBindingsMacrosAndTheEditorDocument)
{
    const auto rackText = gainRack ({ { -6.0f, 0 } }, "quality='1x'");
    auto processor = makeRackProcessor();
    loadState (*processor, wrap (hostState (rackText + automationElement (bindingElement (1, uuidFor (0)))
                                            + editorElement ("{\"a\": 1}"))));
    ASSERT_EQ (processor->getBinding (0).status, automation::BindingStatus::bound) << processor->getStatusText();
    // All four macros leave their middle position, so that the return to 0.5 after the later loads
    // can be told from a macro that was never touched.
    for (int m = 0; m < 4; ++m)
        processor->getMacro (m)->setValue (0.9f);

    // Without automation every binding goes; a null editor state is no
    // editor document, whatever white space surrounds it.
    loadState (*processor, wrap (hostState (editorElement ("\n  null \n") + rackText)));
    EXPECT_EQ (processor->getStateRevision(), 2u) << processor->getStatusText();
    EXPECT_EQ (processor->getBinding (0).status, automation::BindingStatus::free);
    // The null state is kept and saved as the bare word, without the white space that surrounded
    // it when it was loaded.
    EXPECT_EQ (stateOf (saveState (*processor))->getChildByName ("EditorState")->getAllSubText(), "null");

    // Only the second macro given: the others go back to the middle.
    loadState (*processor, wrap (hostState (rackText + automationElement ({}, "schemaVersion='1' macro2='0.25'"))));
    EXPECT_EQ (processor->getStateRevision(), 3u) << processor->getStatusText();
    const float expected[] = { 0.5f, 0.25f, 0.5f, 0.5f };
    for (int m = 0; m < 4; ++m)
        EXPECT_EQ (processor->getMacro (m)->getValue(), expected[m]) << m;
}

// A stored size comes first, then the scale in the editor document, and without either the size is
// cleared. Cases run on a new instance each, so the generation after the load is 1 in all of them.
TEST (HostState, EditorSizeFromTheStateOrTheEditorDocument)
{
    const auto rackText = gainRack ({ { 0.0f, 0 } }, "quality='1x'");
    struct Case
    {
        const char* name;
        juce::String rootAttributes;
        juce::String editorDocument; // empty: none
        // The fields are zoom, width, height and generation. The generation given in the table is
        // not compared; the loop expects 1 instead.
        EditorSize expected;
    };
    // A scale gives the zoom alone and comes with a size of 1440 by 960. Rounding goes to the even
    // neighbour on a tie, so 112.5 becomes 112 and 113.5 becomes 114. A stored width of 9000 is
    // replaced by 1440 while the height of 700 beside it is kept, but a stored zoom of 60 discards
    // the whole size. A scale written as text counts as no scale.
    const Case cases[] = {
        { "scale 112.5 ties to even", {}, "{\"settings\": {\"uiScale\": 112.5}}", { 112, 1440, 960, 0 } },
        { "scale 113.5 ties to even", {}, "{\"settings\": {\"uiScale\": 113.5}}", { 114, 1440, 960, 0 } },
        { "scale out of range", {}, "{\"settings\": {\"uiScale\": 250}}", { 0, 0, 0, 0 } },
        { "scale as text", {}, "{\"settings\": {\"uiScale\": \"120\"}}", { 0, 0, 0, 0 } },
        { "stored size wins", "editorZoom='150' editorWidth='1600' editorHeight='1000'", "{\"settings\": {\"uiScale\": 120}}",
          { 150, 1600, 1000, 0 } },
        { "width out of range", "editorZoom='150' editorWidth='9000' editorHeight='700'", {}, { 150, 1440, 700, 0 } },
        { "zoom out of range", "editorZoom='60' editorWidth='1600' editorHeight='1000'", {}, { 0, 0, 0, 0 } },
        { "nothing stored", {}, {}, { 0, 0, 0, 0 } },
    };
    for (const auto& c : cases)
    {
        auto processor = makeRackProcessor();
        // Gives the instance a size before the load, so that an expected zoom of 0 proves that the
        // load cleared it.
        processor->setEditorSize ({ 100, 10, 10, 0 });
        const auto editor = c.editorDocument.isEmpty() ? juce::String() : editorElement (c.editorDocument);
        loadState (*processor, wrap (hostState (rackText + editor, "schemaVersion='1' engine='Orvik' " + c.rootAttributes)));
        ASSERT_EQ (processor->getStateRevision(), 1u) << c.name << ": " << processor->getStatusText();
        const auto size = processor->getEditorSize();
        EXPECT_EQ (size.zoom, c.expected.zoom) << c.name;
        EXPECT_EQ (size.width, c.expected.width) << c.name;
        EXPECT_EQ (size.height, c.expected.height) << c.name;
        EXPECT_EQ (size.generation, 1u) << c.name;
    }

    // The editor's write made before a load is ignored; one made after it
    // with a valid size is stored and saved.
    auto processor = makeRackProcessor();
    processor->setEditorSize ({ 120, 1200, 800, 0 });
    EXPECT_EQ (processor->getEditorSize().zoom, 120);
    loadState (*processor, wrap (hostState (rackText)));
    // Still carries generation 0, which the load has raised to 1, so this write counts as made
    // before the load and has no effect.
    processor->setEditorSize ({ 130, 1300, 900, 0 });
    EXPECT_EQ (processor->getEditorSize().zoom, 0);
    // This write and the next carry the current generation, so only their values can be the reason
    // for ignoring them: a zoom of 201 and a width of 0.
    processor->setEditorSize ({ 201, 1300, 900, 1 });
    processor->setEditorSize ({ 130, 0, 900, 1 });
    EXPECT_EQ (processor->getEditorSize().zoom, 0);
    processor->setEditorSize ({ 130, 1300, 900, 1 });
    const auto saved = stateOf (saveState (*processor));
    EXPECT_EQ (saved->getIntAttribute ("editorZoom"), 130);
    EXPECT_EQ (saved->getIntAttribute ("editorWidth"), 1300);
    EXPECT_EQ (saved->getIntAttribute ("editorHeight"), 900);
}

TEST (HostState, TheEditorDocumentIsCheckedAndMustFitTheState)
{
    const auto rack = preparedRack (gainRack ({ { 0.0f, 0 } }, "quality='1x'"));
    ASSERT_TRUE (rack->setEditorDocument (object ("page", "mixer")).wasOk());
    // Saved with the first document in place; each refused document must leave exactly these
    // bytes.
    const auto before = saveState (*rack);

    struct Case
    {
        const char* name;
        juce::var document;
        juce::String message;
    };
    // Each quote takes 2 bytes of JSON and 7 of XML text.
    const Case cases[] = {
        { "not an object", juce::Array<juce::var> { 1 }, "Expected a JSON object." },
        { "NaN", object ("x", std::numeric_limits<double>::quiet_NaN()),
          "JSON must contain finite values and remain within depth/node bounds." },
        { "65 levels", nested (65), "JSON must contain finite values and remain within depth/node bounds." },
        { "combined size", object ("x", juce::String::repeatedString ("\"", 2000000)), "Combined host state exceeds 8 MiB." },
    };
    // The combined size case gets through the limit on JSON and fails at the next one: 2000000
    // quotes are about 4000000 bytes of JSON, below the 4194304 allowed, but about 14000000 bytes
    // as XML text, above the 8388608 for the whole state.
    for (const auto& c : cases)
    {
        EXPECT_EQ (rack->setEditorDocument (c.document).getErrorMessage(), c.message) << c.name;
        // A refusal is reported twice, in the returned result and in the status text, and both
        // must say the same.
        EXPECT_EQ (rack->getStatusText(), c.message) << c.name;
        EXPECT_EQ (saveState (*rack), before) << c.name;
    }
    // A valid document is still accepted after the refusals and replaces the first one.
    ASSERT_TRUE (rack->setEditorDocument (object ("page", "rack")).wasOk());
    EXPECT_EQ (stateOf (saveState (*rack))->getChildByName ("EditorState")->getAllSubText(), "{\"page\": \"rack\"}");
}

TEST (HostState, WhatTheCallerKeepsOfAStoredDocumentIsItsOwnToChange)
{
    // A JSON object is shared by reference and a rack document by pointer
    // into the caller's tree; each entry point must keep a copy of its own.
    const auto editorDocument = [] {
        // Parsed anew on each call, so the copy used for comparison at the end shares nothing with
        // the one that was handed over and changed.
        return juce::JSON::parse ("{\"page\": \"rack\", \"settings\": {\"uiScale\": 110}, \"lists\": [[1, 2]]}");
    };
    // Changes the documents at several depths: a property, an object inside the object and an
    // array inside an array. A copy of only the top level would pass the first change and fail the
    // others.
    const auto change = [] (juce::var& document, juce::XmlElement* rackDocument) {
        document.getDynamicObject()->setProperty ("page", "mixer");
        document["settings"].getDynamicObject()->setProperty ("uiScale", 200);
        document["lists"][0].getArray()->add (3);
        // When the editor document is set directly there is no rack document to change, and the
        // caller passes null.
        if (rackDocument != nullptr)
        {
            rackDocument->setAttribute ("quality", "4x");
            auto* module = rackDocument->getChildByName ("Modules")->getFirstChildElement();
            module->setAttribute ("bypass", "1");
            module->getChildByName ("Parameters")->getFirstChildElement()->setAttribute ("value", "0.9");
            rackDocument->getChildByName ("UiState")->deleteAllTextElements();
            rackDocument->getChildByName ("UiState")->addTextElement ("{\"name\": \"changed\"}");
        }
    };
    // With one module the text has the same structure as the rack that is already running; the
    // second module makes it a different one.
    const auto rackText = [] (bool secondModule) {
        return rackDocument (gainModule (uuidFor (0), -3.0f, 0) + (secondModule ? gainModule (uuidFor (1), 0.0f, 0) : juce::String()),
                             "<UiState encoding='json'>{\"name\": \"mine\"}</UiState>", "quality='1x'");
    };

    struct Case
    {
        const char* name;
        bool secondModule;    // a new structure, which the in-place edit cannot take
        bool transition;
        bool setDirectly;     // setEditorDocument rather than an install
    };
    const Case cases[] = {
        { "editor document alone", false, true, true },
        { "in-place edit", false, true, false },
        { "full editor install", true, true, false },
        { "host-side install", true, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto processor = preparedRack (rackText (false));
        auto document = editorDocument();
        auto xml = parse (rackText (c.secondModule));
        // Read before the install, because only a full install changes it. An equal value
        // afterwards shows that the edit was made in place.
        const auto revision = processor->automationRevision.load();
        if (c.setDirectly)
            ASSERT_TRUE (processor->setEditorDocument (document).wasOk());
        else
        {
            std::unique_ptr<juce::XmlElement> noRoot;
            ASSERT_TRUE (processor->installDocument (*xml, document, true, c.transition, noRoot, nullptr).wasOk());
            // Which path the install took.
            EXPECT_EQ (processor->automationRevision.load() == revision, ! c.secondModule);
        }
        const auto saved = saveState (*processor);
        // The changes come after the save. If the processor still shared an object or an element
        // with the caller, the save on the next line would differ.
        change (document, c.setDirectly ? nullptr : xml.get());
        EXPECT_EQ (saveState (*processor), saved);
        // Both sides are turned into text because two vars holding objects are equal only when
        // they refer to the same object.
        EXPECT_EQ (juce::JSON::toString (processor->getEditorDocument(), true), juce::JSON::toString (editorDocument(), true));
    }
}

} // namespace
} // namespace orvik::testing
