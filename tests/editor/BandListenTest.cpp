// The editor keeps the request that stops the band-listen the page started
// last, so that closing the editor ends it; a stop for another module or a
// refused request leaves it as it was.

#include <gtest/gtest.h>

#include "editor/PluginEditor.h"
#include "tests/host/requests/RequestTestSupport.h"
#include "tests/support/FakeModules.h"

namespace orvik::testing
{
namespace
{

TEST (BandListen, TheEditorKeepsTheStopOfTheLastListen)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const auto first = uuidFor (1), second = uuidFor (2);
    auto processor = preparedRequestRack (rackDocument ("<Module uuid='" + first + "' typeId='c-veskel'/><Module uuid='" + second
                                                        + "' typeId='c-veskel'/>"));
    auto editor = std::make_unique<PluginEditor> (*processor);
    const auto listen = [&] (const juce::String& uuid, const juce::String& band) {
        juce::var reply;
        editor->orvikHost ({ json ("{\"op\": \"module-query\", \"uuid\": \"" + uuid + "\", \"query\": {\"op\": \"band-listen\", \"band\": "
                                   + band + "}}") },
                           [&] (const juce::var& r) { reply = r; });
        return (bool) reply["ok"];
    };

    ASSERT_TRUE (listen (first, "3"));
    const auto stop = editor->getBandListenStop();
    ASSERT_TRUE (stop.isObject());
    EXPECT_EQ (stop["uuid"].toString(), first);
    EXPECT_EQ (stop["query"]["op"].toString(), "band-listen");
    EXPECT_TRUE (stop["query"]["band"].isInt());
    EXPECT_EQ ((int) stop["query"]["band"], 0);

    // A stop for the other module, and refused requests, keep it.
    ASSERT_TRUE (listen (second, "0"));
    EXPECT_EQ (jsonText (editor->getBandListenStop()), jsonText (stop));
    EXPECT_FALSE (listen (first, "25"));
    EXPECT_FALSE (listen (uuidFor (9), "2"));
    EXPECT_EQ (jsonText (editor->getBandListenStop()), jsonText (stop));

    // A later listen replaces it; a stop for its module clears it.
    ASSERT_TRUE (listen (second, "5"));
    EXPECT_EQ (editor->getBandListenStop()["uuid"].toString(), second);
    ASSERT_TRUE (listen (second, "0"));
    EXPECT_TRUE (editor->getBandListenStop().isVoid());
    editor.reset();
}

// Closing the editor ends the band-listen its page left running: once, on
// the module that listens, and not at all when the page ended it itself.
// The equaliser is played by a probe that answers every command and keeps
// the ones it was given.
TEST (BandListen, ClosingTheEditorStopsTheListenItLeftRunning)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    useEqualiserProbe (true);
    const auto first = uuidFor (1), second = uuidFor (2);
    auto processor = preparedRequestRack (rackDocument ("<Module uuid='" + first + "' typeId='c-veskel' fakeAnswer='{}'/><Module uuid='" + second
                                                        + "' typeId='c-veskel' fakeAnswer='{}'/>"));
    const auto listen = [&] (PluginEditor& editor, const juce::String& uuid, int band) {
        juce::var reply;
        editor.orvikHost ({ json ("{\"op\": \"module-query\", \"uuid\": \"" + uuid + "\", \"query\": {\"op\": \"band-listen\", \"band\": "
                                  + juce::String (band) + "}}") },
                          [&] (const juce::var& r) { reply = r; });
        ASSERT_TRUE ((bool) reply["ok"]) << jsonText (reply);
    };
    const auto bands = [] (const juce::String& uuid) {
        juce::String given;
        for (const auto& command : standInCommands (uuid))
            given << command["op"].toString() << " " << command["band"].toString() << "; ";
        return given;
    };

    auto editor = std::make_unique<PluginEditor> (*processor);
    listen (*editor, first, 2);
    listen (*editor, second, 4);
    editor.reset();
    EXPECT_EQ (bands (first), "band-listen 2; ");
    EXPECT_EQ (bands (second), "band-listen 4; band-listen 0; ");

    editor = std::make_unique<PluginEditor> (*processor);
    listen (*editor, first, 3);
    listen (*editor, first, 0);
    editor.reset();
    EXPECT_EQ (bands (first), "band-listen 2; band-listen 3; band-listen 0; ");
    EXPECT_EQ (bands (second), "band-listen 4; band-listen 0; ");
    useEqualiserProbe (false);
}

} // namespace
} // namespace orvik::testing
