// The rack editor's module palette on a real desktop window (CTest runs
// this under xvfb-run): opening, closing and toggling against the palette
// page's answers, the page's messages passed on to the editor's page,
// following and hiding with the editor, and destruction with it. The web
// views have no child here (no orvik-webview beside this program): what
// they would send their pages is what the tests read, and the palette page's
// messages are handed to the palette's own listener.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "editor/Browser.h"
#include "editor/CreatePluginEditor.h"
#include "editor/EditorSizing.h"
#include "editor/ModulePalette.h"
#include "editor/PluginEditor.h"
#include "plugin/PluginEntry.h"
#include "plugin/PluginProcessor.h"
#include "tests/editor/DesktopAtoms.h"

namespace orvik::testing
{
namespace
{

juce::var json (const char* text)
{
    return juce::JSON::parse (juce::String (text));
}

juce::String text (const juce::var& value)
{
    return juce::JSON::toString (value, true);
}

struct Sent
{
    bool toPalette;
    juce::String kind, text;
    juce::var payload;
};

class Palette : public ::testing::Test
{
protected:
    // One connection for all the tests: a bare X server resets when its
    // last client goes, dropping the atoms and refusing clients meanwhile.
    static void SetUpTestSuite()
    {
        if (std::getenv ("DISPLAY") != nullptr)
            desktop.emplace();
    }

    static void TearDownTestSuite() { desktop.reset(); }

    void SetUp() override
    {
        if (std::getenv ("DISPLAY") == nullptr)
            GTEST_SKIP() << "no X display: xvfb-run is not installed, so no window can be shown";
        ASSERT_TRUE (desktop->connected()) << "cannot open the X display " << std::getenv ("DISPLAY");
        gui.emplace();
    }

    void TearDown() override
    {
        editorBase.reset();
        processor.reset();
    }

    // An editor of the deliverable, shown on the desktop unless not asked.
    void open (const char* deliverable, bool onDesktop = true)
    {
        editorBase.reset();
        processor.reset (createDeliverableProcessor (deliverable, &createPluginEditor));
        editorBase.reset (processor->createEditorIfNeeded());
        editor = dynamic_cast<PluginEditor*> (editorBase.get());
        ASSERT_NE (editor, nullptr);
        editor->setPageObserver ([this] (const PluginEditor::Browser& view, const PluginEditor::PageMessage& message) {
            sent.push_back ({ &view != editor->getBrowser(), message.kind, message.text, message.payload });
        });
        if (onDesktop)
        {
            editor->addToDesktop (juce::ComponentPeer::windowHasTitleBar);
            editor->setTopLeftPosition (100, 100);
            editor->setVisible (true);
        }
    }

    // What went to one page since the last call, in order.
    std::vector<Sent> take (bool toPalette)
    {
        std::vector<Sent> taken, kept;
        for (auto& s : sent)
            (s.toPalette == toPalette ? taken : kept).push_back (s);
        sent = kept;
        return taken;
    }

    // The events, as JSON, that reached the editor's page.
    std::vector<juce::String> editorEvents()
    {
        std::vector<juce::String> events;
        for (const auto& s : take (false))
            if (s.kind == "event")
                events.push_back (s.text + " " + text (s.payload));
        return events;
    }

    std::vector<juce::String> paletteScripts()
    {
        std::vector<juce::String> scripts;
        for (const auto& s : take (true))
            scripts.push_back (s.kind + " " + s.text);
        return scripts;
    }

    void fire (PluginEditor::Browser& view, const char* event, const juce::var& payload)
    {
        const auto& listeners = view.getOptions().eventListeners;
        const auto found = listeners.find (event);
        ASSERT_NE (found, listeners.end()) << event;
        found->second (payload);
    }

    // The palette page says something.
    void say (const char* message) { fire (palette().getBrowser(), "orvikPaletteMessage", json (message)); }
    void toggle (bool value) { fire (*editor->getBrowser(), "orvikPaletteToggle", json (value ? "{\"toggle\": true}" : "{\"toggle\": false}")); }

    PluginEditor::ModulePalette& palette()
    {
        auto* p = editor->getPalette();
        EXPECT_NE (p, nullptr);
        return *p;
    }

    // An open palette whose page is loaded and ready.
    void openReady()
    {
        toggle (false);
        say ("{\"action\": \"ready\"}");
        sent.clear();
    }

    const juce::String pageAddress = juce::String (resourceProviderRoot) + "rack/carbon-browser.html";
    const std::vector<juce::String> closedWithoutRestore { "orvikPaletteAction {\"action\": \"closed\", \"restore\": false}" };
    static inline std::optional<DesktopAtoms> desktop;
    std::optional<juce::ScopedJuceInitialiser_GUI> gui;
    std::unique_ptr<juce::AudioProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editorBase;
    PluginEditor* editor = nullptr;
    std::vector<Sent> sent;
};

TEST_F (Palette, AWindowOfItsOwnMadeOnFirstUse)
{
    open ("C-Pellory");
    EXPECT_EQ (editor->getPalette(), nullptr);
    toggle (false);
    auto& p = palette();
    EXPECT_EQ (p.getName(), "C-Pellory Module Browser");
    EXPECT_TRUE (p.isOpaque());
    EXPECT_EQ (p.getParentComponent(), nullptr);
    ASSERT_NE (p.getPeer(), nullptr);
    EXPECT_EQ (p.getPeer()->getStyleFlags(), 258);
    EXPECT_TRUE (p.isVisible());
    EXPECT_EQ (p.getTimerInterval(), 100);
    EXPECT_EQ (p.getBrowser().getBounds(), p.getLocalBounds());
    // Its own resources, and only its page's messages.
    EXPECT_TRUE ((bool) p.getBrowser().getOptions().resourceProvider);
    EXPECT_EQ (p.getBrowser().getOptions().eventListeners.size(), 1u);
    EXPECT_TRUE (p.getBrowser().getOptions().nativeFunctions.empty());

    // Painted in its background colour where the page has not drawn.
    const auto image = p.createComponentSnapshot (p.getLocalBounds());
    EXPECT_EQ (image.getPixelAt (image.getWidth() / 2, image.getHeight() / 2).getARGB(), 0xff151618u);
}

TEST_F (Palette, ThePageIsLoadedOnceAndOpenedOrClosedByScript)
{
    open ("C-Pellory");
    toggle (true);
    EXPECT_EQ (paletteScripts(), (std::vector<juce::String> { "go " + pageAddress }));
    // Opened again while the page loads: no second load, nothing to open.
    toggle (false);
    EXPECT_TRUE (palette().isVisible());
    EXPECT_TRUE (paletteScripts().empty());

    say ("{\"action\": \"ready\"}");
    EXPECT_TRUE (palette().isPageReady());
    toggle (false);
    EXPECT_EQ (paletteScripts(), (std::vector<juce::String> { "script window.CLPaletteOpen()" }));
    EXPECT_TRUE (palette().isVisible());
    // Opened while open: brought to the front with the keyboard focus.
    editor->toFront (true);
    ASSERT_FALSE (palette().getPeer()->isFocused());
    toggle (false);
    EXPECT_TRUE (palette().getPeer()->isFocused());
    EXPECT_EQ (paletteScripts(), (std::vector<juce::String> { "script window.CLPaletteOpen()" }));

    // Toggled while open: the page is asked to close and answers later.
    toggle (true);
    EXPECT_EQ (paletteScripts(), (std::vector<juce::String> { "script window.CLPaletteClose()" }));
    EXPECT_TRUE (palette().isVisible());
    EXPECT_TRUE (palette().isCloseRequested());
    EXPECT_TRUE (editorEvents().empty());
    // Toggled while closing: open again.
    toggle (true);
    EXPECT_FALSE (palette().isCloseRequested());
    EXPECT_EQ (paletteScripts(), (std::vector<juce::String> { "script window.CLPaletteOpen()" }));

    editor->getBrowser()->getOptions().eventListeners.at ("orvikPaletteDismiss") (juce::var());
    EXPECT_EQ (paletteScripts(), (std::vector<juce::String> { "script window.CLPaletteClose()" }));
    say ("{\"action\": \"closed\", \"restore\": true}");
    EXPECT_FALSE (palette().isVisible());
    EXPECT_FALSE (palette().isTimerRunning());
    EXPECT_FALSE (palette().isCloseRequested());
    EXPECT_EQ (editorEvents(), (std::vector<juce::String> { "orvikPaletteAction {\"action\": \"closed\", \"restore\": true}" }));

    // Reopened later: the page stays loaded.
    toggle (true);
    EXPECT_EQ (paletteScripts(), (std::vector<juce::String> { "script window.CLPaletteOpen()" }));
    EXPECT_TRUE (palette().isTimerRunning());
}

TEST_F (Palette, ClosedBeforeThePageIsReadyItHidesAtOnce)
{
    open ("C-Pellory");
    toggle (true);
    sent.clear();
    // The page cannot answer a close it has not loaded the script for.
    toggle (true);
    EXPECT_FALSE (palette().isVisible());
    EXPECT_TRUE (paletteScripts().empty());
    EXPECT_EQ (editorEvents(), closedWithoutRestore);

    // Dismissing a hidden palette does nothing; the page was requested once.
    editor->getBrowser()->getOptions().eventListeners.at ("orvikPaletteDismiss") (juce::var());
    EXPECT_TRUE (editorEvents().empty());
    toggle (false);
    EXPECT_TRUE (paletteScripts().empty());
    editor->getBrowser()->getOptions().eventListeners.at ("orvikPaletteDismiss") (juce::var());
    EXPECT_FALSE (palette().isVisible());
    EXPECT_EQ (editorEvents(), closedWithoutRestore);
}

TEST_F (Palette, ThePagesActionsGoOnToTheEditorsPageWhileOpen)
{
    open ("C-Pellory");
    openReady();
    struct Case
    {
        const char* message;
        bool forwarded;
    };
    const Case cases[] = {
        { "{\"action\": \"add\", \"value\": \"c-1176\"}", true },
        { "{\"action\": \"menu\", \"value\": \"presets\", \"x\": 3}", true },
        { "{\"action\": \"add\", \"value\": 3}", false },
        { "{\"action\": \"add\"}", false },
        { "{\"action\": \"menu\", \"value\": null}", false },
        { "{\"action\": \"remove\", \"value\": \"c-1176\"}", false },
        { "{\"value\": \"c-1176\"}", false },
        { "[\"add\"]", false },
    };
    for (const auto& c : cases)
    {
        say (c.message);
        const auto events = editorEvents();
        if (c.forwarded)
            EXPECT_EQ (events, (std::vector<juce::String> { "orvikPaletteAction " + text (json (c.message)) })) << c.message;
        else
            EXPECT_TRUE (events.empty()) << c.message;
        EXPECT_TRUE (palette().isVisible()) << c.message;
    }
    // "restore" is a boolean or nothing.
    say ("{\"action\": \"closed\", \"restore\": 1}");
    EXPECT_FALSE (palette().isVisible());
    EXPECT_EQ (editorEvents(), closedWithoutRestore);

    // Hidden, it takes nothing from the page.
    for (const auto* message : { "{\"action\": \"add\", \"value\": \"c-1176\"}", "{\"action\": \"closed\", \"restore\": true}" })
    {
        say (message);
        EXPECT_TRUE (editorEvents().empty()) << message;
    }
    EXPECT_TRUE (paletteScripts().empty());
}

TEST_F (Palette, APageReadyWhileHiddenIsOpenedByScript)
{
    open ("C-Pellory");
    toggle (true);
    toggle (true);
    ASSERT_FALSE (palette().isVisible());
    sent.clear();
    say ("{\"action\": \"ready\"}");
    toggle (true);
    EXPECT_EQ (paletteScripts(), (std::vector<juce::String> { "script window.CLPaletteOpen()" }));
}

TEST_F (Palette, OnlyARackEditorOnTheScreenHasOne)
{
    open ("C-Strake");
    toggle (true);
    EXPECT_EQ (editor->getPalette(), nullptr);
    open ("C-Pellory", false);
    toggle (true);
    EXPECT_EQ (editor->getPalette(), nullptr);
    editor->addToDesktop (0);
    toggle (true);
    EXPECT_EQ (editor->getPalette(), nullptr) << "an editor on the desktop but not visible";
    editor->setVisible (true);
    toggle (true);
    EXPECT_NE (editor->getPalette(), nullptr);
}

TEST_F (Palette, ItFollowsTheEditorAndHidesWithIt)
{
    open ("C-Pellory");
    openReady();
    const auto userArea = [&] { return juce::Desktop::getInstance().getDisplays().getDisplayForRect (editor->getScreenBounds())->userArea; };
    EXPECT_EQ (palette().getBounds(), paletteBounds (userArea(), editor->getScreenBounds()));
    editor->setTopLeftPosition (300, 40);
    palette().timerCallback();
    EXPECT_EQ (palette().getBounds(), paletteBounds (userArea(), editor->getScreenBounds()));
    EXPECT_EQ (palette().getScreenBounds(), palette().getBounds());
    EXPECT_TRUE (editorEvents().empty());

    // Each tick is 100 ms; the first after the editor went hides the palette.
    ASSERT_EQ (palette().getTimerInterval(), 100);
    editor->setVisible (false);
    palette().timerCallback();
    EXPECT_FALSE (palette().isVisible());
    EXPECT_FALSE (palette().isTimerRunning());
    EXPECT_EQ (editorEvents(), closedWithoutRestore);

    // Likewise when the editor's web view is hidden.
    editor->setVisible (true);
    toggle (false);
    editor->getBrowser()->setVisible (false);
    palette().timerCallback();
    EXPECT_FALSE (palette().isVisible());
    EXPECT_EQ (editorEvents(), closedWithoutRestore);
}

TEST_F (Palette, ClosingTheEditorDestroysThePaletteSilently)
{
    open ("C-Pellory");
    openReady();
    juce::Component::SafePointer<juce::Component> window (&palette());
    const auto windows = juce::Desktop::getInstance().getNumComponents();
    editorBase.reset();
    EXPECT_EQ (window.getComponent(), nullptr);
    EXPECT_EQ (juce::Desktop::getInstance().getNumComponents(), windows - 2);
    for (const auto& s : sent)
        EXPECT_NE (s.kind, "event") << s.text << " " << text (s.payload);
}

TEST_F (Palette, ACornerDragEndsWhenTheButtonIsUp)
{
    open ("C-Pellory");
    juce::var reply;
    editor->orvikHost ({ json ("{\"op\": \"editor-resize\", \"phase\": \"begin\"}") }, [&] (const juce::var& r) { reply = r; });
    ASSERT_TRUE ((bool) reply["ok"]);
    ASSERT_TRUE (editor->isCornerResizing());
    const auto width = editor->getWidth();
    // No button is down on this display.
    ASSERT_FALSE (juce::ComponentPeer::getCurrentModifiersRealtime().isLeftButtonDown());
    editor->cornerResizeStep();
    EXPECT_FALSE (editor->isCornerResizing());
    EXPECT_EQ (editor->getWidth(), width);
}

} // namespace
} // namespace orvik::testing
