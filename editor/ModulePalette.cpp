/*
 * Runs a second web view in a desktop window that keeps beside the rack editor. Opening shows the
 * window and starts a timer that tracks the editor; closing is a round trip, in which the page is
 * asked to close and its "closed" message leads to hide(). Messages from the palette's page pass
 * through handleMessage, and those meant for the rack go out again as "orvikPaletteAction" events
 * on the editor's page.
 */
#include "editor/ModulePalette.h"

#include "editor/Browser.h"
#include "editor/ResourceProvider.h"

namespace orvik
{

PluginEditor::ModulePalette::ModulePalette (PluginEditor& owner) : editor (owner)
{
    auto options = Browser::Options {}
                       .withResourceProvider ([] (const juce::String& path) { return serveResource (path); })
                       .withEventListener ("orvikPaletteMessage", [this] (const juce::var& payload) { handleMessage (payload); });
    webView = std::make_unique<Browser> (std::move (options));
    webView->setObserver (editor.pageObserver);
    setName ("C-Pellory Module Browser");
    setOpaque (true);
    addAndMakeVisible (*webView);
    // No native parent: the palette stands beside the host's window, not in
    // it. Invisible until opened.
    setVisible (false);
    addToDesktop (desktopStyleFlags);
}

PluginEditor::ModulePalette::~ModulePalette()
{
    // Goes with the editor and tells its page nothing.
    stopTimer();
    webView.reset();
}

void PluginEditor::ModulePalette::open (bool toggle)
{
    if (toggle && isVisible() && ! closeRequested)
    {
        close();
        return;
    }
    // A toggle while the page is closing opens the palette again.
    closeRequested = false;
    followEditor();
    setVisible (true);
    toFront (true);
    // The first open loads the page, whose "ready" message later sets pageReady; after that,
    // opening only calls into it. An open that comes between the two does neither, so the page is
    // not loaded twice.
    if (pageReady)
        webView->evaluateJavascript ("window.CLPaletteOpen()");
    else if (! pageLoadStarted)
    {
        pageLoadStarted = true;
        webView->goToURL (juce::String (resourceProviderRoot) + "rack/carbon-browser.html");
    }
    startTimerHz (10);
}

void PluginEditor::ModulePalette::close()
{
    if (! isVisible())
        return;
    closeRequested = true;
    if (! pageReady)
        hide (false);
    else
        webView->evaluateJavascript ("window.CLPaletteClose()");
}

// Closing by the page, by the timer or before the page is ready ends here, and the editor's page
// is told each time. Focus returns to the editor's web view only when the palette's page asked for
// that.
void PluginEditor::ModulePalette::hide (bool restore)
{
    stopTimer();
    setVisible (false);
    closeRequested = false;
    if (restore && editor.isShowing() && editor.webView != nullptr)
        editor.webView->grabKeyboardFocus();
    auto* closed = new juce::DynamicObject();
    closed->setProperty ("action", "closed");
    closed->setProperty ("restore", restore);
    emitToEditor (juce::var (closed));
}

void PluginEditor::ModulePalette::handleMessage (const juce::var& message)
{
    const auto action = message["action"].toString();
    if (action == "ready")
    {
        pageReady = true;
        return;
    }
    // Only "ready" counts while the window is hidden. A "closed" that arrives after the timer has
    // hidden the window would otherwise send the editor's page a second one.
    if (! isVisible())
        return;
    if (action == "closed")
    {
        const auto restore = message["restore"];
        hide (restore.isBool() && (bool) restore);
    }
    else if ((action == "add" || action == "menu") && message["value"].isString())
        emitToEditor (message);
}

void PluginEditor::ModulePalette::emitToEditor (const juce::var& payload)
{
    if (editor.webView != nullptr)
        editor.webView->emitEvent ("orvikPaletteAction", payload);
}

void PluginEditor::ModulePalette::timerCallback()
{
    if (editor.isShowing() && editor.webView != nullptr && editor.webView->isVisible())
        followEditor();
    else
        hide (false);
}

void PluginEditor::ModulePalette::followEditor()
{
    const auto editorBounds = editor.getScreenBounds();
    const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (editorBounds);
    if (display == nullptr)
        return;
    const auto bounds = paletteBounds (display->userArea, editorBounds);
    // The timer comes here on every tick, so the window is touched only when the wanted place
    // differs.
    if (bounds != getBounds())
        setBounds (bounds);
}

void PluginEditor::ModulePalette::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (backgroundColour));
}

void PluginEditor::ModulePalette::resized()
{
    if (webView != nullptr)
        webView->setBounds (getLocalBounds());
}

void PluginEditor::ModulePalette::userTriedToCloseWindow()
{
    close();
}

} // namespace orvik
