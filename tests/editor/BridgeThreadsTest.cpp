// The bridge's threads: the reader thread answers resource requests and
// writes their replies while the message thread writes native-call replies
// and scripts on the same socket, and hands everything else over through
// its queue. A stand-in child makes many requests at once; every one must
// be answered whole and in its own frame. ThreadSanitizer runs it.

#include <gtest/gtest.h>

#include <atomic>

#include "editor/Browser.h"

namespace orvik::testing
{
namespace
{

TEST (BridgeThreads, EveryRequestOfABusyChildIsAnsweredWhole)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    constexpr int count = 300;
    std::atomic<int> served { 0 };
    juce::var done;
    int wrongScriptResults = 0;

    auto options = PluginEditor::Browser::Options {}
                       .withNativeFunction ("echo",
                                            [] (const juce::Array<juce::var>& arguments, PluginEditor::Completion completion) {
                                                completion (arguments[0]);
                                            })
                       .withEventListener ("done",
                                           [&] (const juce::var& payload) {
                                               done = payload;
                                               juce::MessageManager::getInstance()->stopDispatchLoop();
                                           })
                       .withResourceProvider ([&] (const juce::String& path) -> std::optional<Resource> {
                           // The reader thread, outside the message thread.
                           ++served;
                           if (path != "/rack/index.html")
                               return std::nullopt;
                           const std::string page = "<head>page";
                           const auto* bytes = reinterpret_cast<const std::byte*> (page.data());
                           return Resource { { bytes, bytes + page.size() }, "text/html" };
                       });
    options.helper = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("fake-webview-child");
    options.helperArguments.add (juce::String (count));

    PluginEditor::Browser browser (std::move (options));
    ASSERT_TRUE (browser.isConnected());

    // The message thread writes scripts while the reader thread writes.
    struct Scripts : juce::Timer
    {
        std::function<void()> step;
        void timerCallback() override { step(); }
    } scripts;
    scripts.step = [&] { browser.evaluateJavascript ("1", [&] (const juce::var& value) { wrongScriptResults += value.isBool() && (bool) value ? 0 : 1; }); };
    scripts.startTimer (1);
    // Ends the loop when a broken bridge never reports.
    struct GiveUp : juce::Timer
    {
        void timerCallback() override { juce::MessageManager::getInstance()->stopDispatchLoop(); }
    } giveUp;
    giveUp.startTimer (120000);
    juce::MessageManager::getInstance()->runDispatchLoop();
    scripts.stopTimer();
    giveUp.stopTimer();

    ASSERT_TRUE (done.isObject()) << "the child never had every answer";
    EXPECT_EQ ((int) done["resources"], count);
    EXPECT_EQ ((int) done["replies"], count);
    EXPECT_EQ (served.load(), count);
    // The scripts go on while the child reports, so only their results'
    // content can be held to anything.
    EXPECT_EQ (wrongScriptResults, 0);
}

} // namespace
} // namespace orvik::testing
