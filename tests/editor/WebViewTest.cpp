// The rack editor with its real web view: orvik-webview under an X server
// (CTest runs this under xvfb-run), the page served from the "project"
// folder beside this program, and a script's native call answered by the
// processor's dispatcher. A screenshot of the screen is kept beside the
// program.

#include <gtest/gtest.h>


#include <cstdlib>
#include <functional>
#include <memory>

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
}

} // namespace
} // namespace orvik::testing
