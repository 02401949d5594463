#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <juce_audio_processors/juce_audio_processors.h>

#include "editor/EditorSizing.h"
#include "editor/FileChooserLayer.h"

namespace orvik
{

class PluginProcessor;

// The processor's editor: one web view over its whole area showing the
// front-end page, sized on fixed aspect ratios, with the page's native
// function "orvikHost" answering the editor's own operations and handing
// every other request to the processor's dispatcher. Message thread only.
class PluginEditor : public juce::AudioProcessorEditor
{
public:
    class Browser;
    class ModulePalette;

    // What one of the editor's web views sends its page: "go" (an address),
    // "script" (its text), "event" (a name and a payload) or "zoom" (the
    // factor as payload).
    struct PageMessage
    {
        juce::String kind;
        juce::String text;
        juce::var payload;
    };
    using PageObserver = std::function<void (const Browser& view, const PageMessage& message)>;

    using Completion = std::function<void (const juce::var& reply)>;

    // The rack editor's size as last applied or stored.
    struct ViewState
    {
        int zoom = 0;
        int width = 0;
        int height = 0;
        std::uint64_t sizeGeneration = 0;
    };

    explicit PluginEditor (PluginProcessor& processorToEdit);
    ~PluginEditor() override;

    // The native function: the page's arguments and the completion that
    // delivers its one reply.
    void orvikHost (const juce::Array<juce::var>& arguments, Completion completion);

    void applyIndividualView (bool expanded);
    void applyRackSize (int storedZoom, int storedWidth, int storedHeight, std::uint64_t generation);
    void setZoomPercent (int percent);
    void resized() override;

    // The file dialogs (editor/FileDialogs.cpp): each opens the system's
    // file chooser asynchronously, one at a time per kind, and answers the
    // page once the user has chosen or cancelled. The export takes the
    // dispatcher's "export" reply (its "xml" is written); an empty digest
    // imports a new IR, a digest locates the missing IR with that SHA-256.
    void exportPreset (const juce::var& reply, Completion completion);
    void importPreset (Completion completion);
    void chooseImpulse (Completion completion, const juce::String& digest);
    // Where the dialogs come from: the native chooser unless a test gives
    // another layer (before any dialog opens).
    void setFileChooserLayer (std::unique_ptr<FileChooserLayer> layer);
    void togglePalette (bool toggle);

    // Sees everything the editor's web views (the palette's too) send their
    // pages, whether or not their child runs.
    void setPageObserver (PageObserver observer);
    ModulePalette* getPalette() const noexcept { return palette.get(); }
    // The corner drag's 60 Hz step; it ends the drag once the left button
    // is up.
    void cornerResizeStep();

    const ViewState& getViewState() const noexcept { return viewState; }
    const juce::var& getBandListenStop() const noexcept { return bandListenStop; }
    bool isIllustrated() const noexcept { return illustrated; }
    bool isCornerResizing() const noexcept { return cornerResize.isTimerRunning(); }
    Browser* getBrowser() const noexcept { return webView.get(); }

private:
    static std::unique_ptr<Browser> makeBrowser (PluginEditor& editor, PluginProcessor& processor);

    // The framework's timed callback around a function.
    struct Callback : juce::Timer
    {
        std::function<void()> step;
        void timerCallback() override { step(); }
    };

    void setWebPageZoom (double factor);
    void runEditorZoomScript();
    const juce::Displays::Display* findDisplay() const;
    std::optional<juce::Rectangle<int>> displayUserArea() const;
    bool inStandalone() const;

    // One slot per dialog kind; occupied from the dialog's launch until a
    // message posted after its answer has run.
    using DialogSlot = std::unique_ptr<FileChooserLayer::Dialog> PluginEditor::*;
    // The work after the answer (juce::File() when the user cancelled),
    // which builds the reply.
    using DialogWork = std::function<juce::var (PluginEditor& editor, const juce::File& chosen)>;
    // The slot must be free: each caller refuses a second dialog first.
    void openDialog (DialogSlot slot, const FileChooserLayer::Settings& settings, DialogWork work, Completion completion);
    juce::var finishExport (const juce::File& chosen, const juce::String& presetText);
    juce::var finishImport (const juce::File& chosen);
    juce::var finishImpulse (const juce::File& chosen, const juce::String& digest);
    std::unique_ptr<FileChooserLayer> chooserLayer;
    std::unique_ptr<FileChooserLayer::Dialog> presetExportChooser, presetImportChooser, irChooser;

    PluginProcessor& owner;
    bool illustrated = false;
    int preferredIndividualWidth = 1024;
    int appliedIndividualWidth = 0;
    Callback cornerResize;
    juce::Point<int> cornerStartMouse;
    int cornerStartWidth = 0;
    std::unique_ptr<Browser> webView;
    ViewState viewState;
    bool sized = false;
    juce::var bandListenStop;
    std::unique_ptr<ModulePalette> palette;
    PageObserver pageObserver;
};

} // namespace orvik
