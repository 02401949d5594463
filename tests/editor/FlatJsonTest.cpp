// The child's reader of the editor's messages reads exactly what the
// editor's JSON writer produces and refuses everything else.

#include <gtest/gtest.h>

#include <juce_core/juce_core.h>

#include "editor/webview/FlatJson.h"

namespace orvik::bridge::testing
{
namespace
{

// Checks readFlatObject from both sides: text written by juce::JSON must come back with equal
// values, while malformed, nested or out-of-range input must give an empty optional.
TEST (FlatJson, ReadsWhatTheEditorWrites)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("t", "go");
    object->setProperty ("uri", juce::String::fromUTF8 ("orvik://app/r\xc3\xa9k/\"q\"\\\n\xf0\x9f\x98\x80"));
    // Below 2^53 (9007199254740992), so a double holds this integer exactly and can be compared
    // with equality.
    object->setProperty ("id", 9007199254740000.0);
    object->setProperty ("level", 0.75347222222222221);
    object->setProperty ("allow", false);
    const auto text = juce::JSON::toString (juce::var (object), true);
    const auto read = readFlatObject (text.toStdString());
    ASSERT_TRUE (read.has_value()) << text;
    EXPECT_EQ (read->at ("t").text, "go");
    EXPECT_EQ (read->at ("uri").text, "orvik://app/r\xc3\xa9k/\"q\"\\\n\xf0\x9f\x98\x80");
    EXPECT_EQ (read->at ("id").number, 9007199254740000.0);
    EXPECT_EQ (read->at ("level").number, 0.75347222222222221);
    EXPECT_EQ (read->at ("allow").kind, FlatValue::Kind::boolean);
    EXPECT_FALSE (read->at ("allow").boolean);
}

TEST (FlatJson, RefusesAnythingButOneFlatObject)
{
    const char* texts[] = {
        "", "[]", "\"t\"", "{", "{\"t\":}", "{\"t\":1,}", "{\"t\":{}}", "{\"t\":[1]}", "{t:1}", "{\"t\":1} x",
        "{\"t\":01}", "{\"t\":1.}", "{\"t\":+1}", "{\"t\":tru}", "{\"t\":\"\\x\"}", "{\"t\":\"\\ud800\"}",
        "{\"t\":\"\\udc00\"}", "{\"t\":\"a\nb\"}", "{\"t\":\"open}", "{\"t\":1e999}", "{\"t\":-1.5e3222}",
    };
    for (const auto* text : texts)
        EXPECT_FALSE (readFlatObject (text).has_value()) << text;
    EXPECT_TRUE (readFlatObject (" { } ").has_value());
    // A repeated key is accepted, and the later value, 2, wins over the 1.
    EXPECT_EQ (readFlatObject ("{\"a\":1,\"a\":2}")->at ("a").number, 2.0);
}

} // namespace
} // namespace orvik::bridge::testing
