// The rack editor with its real web view: orvik-webview under an X server
// (CTest runs this under xvfb-run), the page served from the "project"
// folder beside this program, and a script's native call answered by the
// processor's dispatcher. A screenshot of the screen is kept beside the
// program.

#include <gtest/gtest.h>


#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <unistd.h>

#include "tests/editor/DesktopAtoms.h"
#include "editor/Browser.h"
#include "editor/CreatePluginEditor.h"
#include "editor/PluginEditor.h"
#include "plugin/PluginEntry.h"
#include "plugin/PluginProcessor.h"

namespace orvik::testing
{
namespace
{

// Steps a script of checks on the message loop: each step runs when the
// previous one says it is done. A step gives up (and fails the test) after
// a bound that is far beyond what a working web view needs, so a broken
// bridge ends the test instead of hanging it.
class Steps : private juce::Timer
{
public:
    using Step = std::function<bool()>;

    void add (const char* name, Step step) { steps.push_back ({ name, std::move (step) }); }

    void run()
    {
        startTimer (50);
        juce::MessageManager::getInstance()->runDispatchLoop();
    }

    juce::String failed;

private:
    void timerCallback() override
    {
        if (current < steps.size() && ++ticks > maxTicks)
        {
            failed = juce::String ("gave up waiting at: ") + steps[current].first;
            current = steps.size();
        }
        while (current < steps.size() && steps[current].second())
        {
            ++current;
            ticks = 0;
        }
        if (current >= steps.size())
        {
            stopTimer();
            juce::MessageManager::getInstance()->stopDispatchLoop();
        }
    }

    static constexpr int maxTicks = 1200; // 60 s per step
    std::vector<std::pair<const char*, Step>> steps;
    std::size_t current = 0;
    int ticks = 0;
};

TEST (RackEditorWebView, AScriptsStateRequestIsAnsweredThroughTheChild)
{
    if (std::getenv ("DISPLAY") == nullptr)
        GTEST_SKIP() << "no X display: xvfb-run is not installed, so the web view cannot be shown";
    const DesktopAtoms desktop;
    ASSERT_TRUE (desktop.connected()) << "cannot open the X display " << std::getenv ("DISPLAY");

    char folder[] = "/tmp/orvik-webview-test-XXXXXX";
    ASSERT_NE (::mkdtemp (folder), nullptr);
    const juce::File temporary (folder);
    const auto library = temporary.getChildFile ("User Library.json");
    ::setenv ("ORVIK_USER_LIBRARY", library.getFullPathName().toRawUTF8(), 1);

    const juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<juce::AudioProcessor> processor (createDeliverableProcessor ("C-Pellory", &createPluginEditor));
    auto& rack = dynamic_cast<PluginProcessor&> (*processor);
    std::unique_ptr<juce::AudioProcessorEditor> editorBase (processor->createEditorIfNeeded());
    auto& editor = dynamic_cast<PluginEditor&> (*editorBase);
    editor.addToDesktop (juce::ComponentPeer::windowHasTitleBar);
    editor.setTopLeftPosition (0, 0);
    editor.setVisible (true);
    auto* browser = editor.getBrowser();
    ASSERT_NE (browser, nullptr);
    ASSERT_TRUE (browser->isConnected()) << "orvik-webview did not start beside " << juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();

    juce::var pageReply, scriptReply, refusedNavigation;
    bool asked = false, pending = false;
    // Evaluates a script until it gives a value other than null.
    const auto poll = [&] (juce::String script, juce::var& into) {
        return [&, script]() {
            if (! into.isVoid() && ! into.isUndefined())
                return true;
            if (! pending)
            {
                pending = true;
                browser->evaluateJavascript (script, [&] (const juce::var& value) {
                    pending = false;
                    into = value;
                });
            }
            return false;
        };
    };

    Steps steps;
    steps.add ("the child's window embedded", [&] { return browser->hasPage(); });
    steps.add ("the page's own state request", poll ("window.ORVIK_STATE_REPLY || null", pageReply));
    steps.add ("a script's state request", [&] {
        if (! asked)
        {
            asked = true;
            browser->evaluateJavascript ("window.orvikHost({ op: 'state' }).then((r) => { window.SCRIPT_REPLY = r; }); null");
        }
        return true;
    });
    steps.add ("its reply", poll ("window.SCRIPT_REPLY || null", scriptReply));
    // A user library of exactly 16 MiB as the library writer writes it
    // ({"presets": "x…"}), which one frame carries to the dispatcher, then
    // one byte more, which the dispatcher refuses; then the library read
    // back, whose reply crosses to the page in one frame.
    const int fill = 16 * 1024 * 1024 - (int) std::string ("{\"presets\": \"\"}").size();
    const auto saveScript = [] (int length) {
        return "window.orvikHost({ op: 'user-library-save', library: { presets: 'x'.repeat(" + juce::String (length)
               + ") } }).then((r) => { window.SAVE_REPLIES = (window.SAVE_REPLIES || []).concat([r]); }); null";
    };
    juce::var saveReplies, libraryLength;
    steps.add ("a 16 MiB library saved", [&] {
        browser->evaluateJavascript (saveScript (fill));
        browser->evaluateJavascript (saveScript (fill + 1));
        return true;
    });
    steps.add ("both saves answered", poll ("window.SAVE_REPLIES && window.SAVE_REPLIES.length == 2 ? window.SAVE_REPLIES : null", saveReplies));
    steps.add ("the library read back", [&] {
        browser->evaluateJavascript ("window.orvikHost({ op: 'user-library' }).then((r) => { window.LIBRARY_LENGTH = "
                                     "r.library && r.library.presets ? r.library.presets.length : -1; }); null");
        return true;
    });
    steps.add ("its length", poll ("window.LIBRARY_LENGTH === undefined ? null : window.LIBRARY_LENGTH", libraryLength));
    // An editor document at its 4 MiB bound ({"notes": "d…"} as the
    // framework writes it), stored whole with the host state.
    const int documentText = 4 * 1024 * 1024 - (int) std::string ("{\"notes\": \"\"}").size();
    juce::var documentReply;
    steps.add ("a 4 MiB document sent", [&] {
        browser->evaluateJavascript ("window.orvikHost({ op: 'document', document: { notes: 'd'.repeat(" + juce::String (documentText)
                                     + ") } }).then((r) => { window.DOCUMENT_REPLY = r; }); null");
        return true;
    });
    steps.add ("its reply", poll ("window.DOCUMENT_REPLY || null", documentReply));
    steps.add ("an outside address refused", [&] {
        browser->evaluateJavascript ("window.location.href = 'https://example.invalid/page.html'; null");
        return true;
    });
    steps.add ("the page still there", poll ("window.ORVIK_STATE_REPLY ? location.href : null", refusedNavigation));
    steps.run();
    ASSERT_TRUE (steps.failed.isEmpty()) << steps.failed;

    for (const auto* reply : { &pageReply, &scriptReply })
    {
        ASSERT_TRUE (reply->isObject()) << juce::JSON::toString (*reply);
        EXPECT_TRUE ((bool) (*reply)["ok"]) << juce::JSON::toString (*reply);
        EXPECT_EQ ((juce::int64) (*reply)["stateRevision"], (juce::int64) rack.getStateRevision());
        EXPECT_TRUE (reply->hasProperty ("latencySamples"));
    }
    ASSERT_TRUE (saveReplies.isArray()) << juce::JSON::toString (saveReplies);
    // The two saves answer in the order they were sent, whatever the order
    // of their replies' arrival: the first one fits, the second does not.
    const auto first = saveReplies[0], second = saveReplies[1];
    EXPECT_NE ((bool) first["ok"], (bool) second["ok"]) << juce::JSON::toString (saveReplies);
    const auto& refused = (bool) first["ok"] ? second : first;
    EXPECT_EQ (refused["message"].toString(), "The user library would exceed 16 MiB.");
    EXPECT_EQ (library.getSize(), 16 * 1024 * 1024);
    EXPECT_EQ ((int) libraryLength, fill);
    EXPECT_TRUE ((bool) documentReply["ok"]) << juce::JSON::toString (documentReply).substring (0, 300);
    EXPECT_EQ (rack.getEditorDocument()["notes"].toString().length(), documentText);
    EXPECT_EQ (refusedNavigation.toString(), juce::String (resourceProviderRoot) + "rack/index.html");

    // A picture of the editor for people; ImageMagick's import reads the
    // whole X screen, the child's window included.
    const auto picture = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("rack-editor.png");
    juce::ChildProcess import;
    if (import.start (juce::StringArray { "import", "-window", "root", picture.getFullPathName() }))
    {
        import.waitForProcessToFinish (30000);
        EXPECT_TRUE (picture.existsAsFile()) << picture.getFullPathName();
    }
    editorBase.reset();
    temporary.deleteRecursively();
}

} // namespace
} // namespace orvik::testing
