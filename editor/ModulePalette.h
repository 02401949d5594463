#pragma once

#include <memory>

#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/PluginEditor.h"

namespace orvik
{

// The rack editor's module palette: a borderless window of its own beside
// the editor, with a second web view on the palette page. The page's "add"
// and "menu" actions go on to the editor's page. Made on first use, hidden
// rather than destroyed when closed (the page stays loaded), destroyed with
// the editor. Message thread only.
class PluginEditor::ModulePalette : public juce::Component, public juce::Timer
{
public:
    explicit ModulePalette (PluginEditor& owner);
    ~ModulePalette() override;

    // With toggle, a palette already open (and not closing) closes instead.
    void open (bool toggle);
    // Asks the page to close, which answers "closed"; a page that is not
    // ready cannot answer, so the window hides at once.
    void close();
    void hide (bool restore);
    void followEditor();
    void handleMessage (const juce::var& message);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void userTriedToCloseWindow() override;
    // Ten times a second while open: follows the editor, or hides with it.
    void timerCallback() override;

    bool isPageReady() const noexcept { return pageReady; }
    bool isCloseRequested() const noexcept { return closeRequested; }
    Browser& getBrowser() const noexcept { return *webView; }

    static constexpr juce::uint32 backgroundColour = 0xff151618;
    // A temporary window with a drop shadow and no title bar.
    static constexpr int desktopStyleFlags = juce::ComponentPeer::windowIsTemporary | juce::ComponentPeer::windowHasDropShadow;
    static_assert (desktopStyleFlags == 258);

private:
    void emitToEditor (const juce::var& payload);

    PluginEditor& editor;
    std::unique_ptr<Browser> webView;
    bool pageReady = false;
    bool pageLoadStarted = false;
    bool closeRequested = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ModulePalette)
};

} // namespace orvik
