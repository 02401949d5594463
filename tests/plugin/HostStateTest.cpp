#include <cmath>
#include <limits>

#include "tests/plugin/ProcessorTestSupport.h"

namespace orvik::testing
{
namespace
{

juce::var object (const juce::Identifier& key, const juce::var& value)
{
    auto o = std::make_unique<juce::DynamicObject>();
    o->setProperty (key, value);
    return juce::var (o.release());
}

// An object holding `levels` nested objects below itself.
juce::var nested (int levels)
{
    juce::var inner (new juce::DynamicObject());
    for (int i = 0; i < levels; ++i)
        inner = object ("child", inner);
    return inner;
}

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
    EXPECT_FALSE (state->hasAttribute ("externalKey"));
    ASSERT_EQ (state->getNumChildElements(), 2);
    EXPECT_EQ (state->getChildElement (0)->getTagName(), "OrvikPreset");
    const auto* automation = state->getChildElement (1);
    EXPECT_EQ (automation->getTagName(), "Automation");
    EXPECT_EQ (automation->getIntAttribute ("capacity"), 1024);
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
    EXPECT_EQ (state->getChildByName ("Automation")->getNumChildElements(), strake->getSlotCount());
}

} // namespace
} // namespace orvik::testing
