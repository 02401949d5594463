#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <juce_audio_processors/juce_audio_processors.h>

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

    // Until the file dialogs exist, each of these answers a refusal.
    void exportPreset (const juce::var& reply, Completion completion);
    void importPreset (Completion completion);
    void chooseImpulse (Completion completion, const juce::String& digest);
    void togglePalette (bool toggle);

    const ViewState& getViewState() const noexcept { return viewState; }
    const juce::var& getBandListenStop() const noexcept { return bandListenStop; }
    bool isIllustrated() const noexcept { return illustrated; }
    bool isCornerResizing() const noexcept { return cornerResize.isTimerRunning(); }
    Browser* getBrowser() const noexcept { return webView.get(); }

    static constexpr double rackAspect = 740.0 / 527.0;
    static constexpr int referenceWidth = 1440;

private:
    static std::unique_ptr<Browser> makeBrowser (PluginEditor& editor, PluginProcessor& processor);

    // The framework's timed callback around a function.
    struct Callback : juce::Timer
    {
        std::function<void()> step;
        void timerCallback() override { step(); }
    };

    void cornerResizeStep();
    void setWebPageZoom (double factor);
    void runEditorZoomScript();
    const juce::Displays::Display* findDisplay() const;
    bool inStandalone() const;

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
};

} // namespace orvik
