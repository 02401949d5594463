/*
 * Shows the plug-in's page in a web view, keeps the window's size in step with the page zoom and
 * the size stored by the processor, and answers the page's requests. A request enters through
 * orvikHost, which deals with view and size itself and passes the rest to the processor; some of
 * those replies lead on to a file dialog that answers later. Rack sizing meets in applyRackSize,
 * while the individual view has its own sizing and does not save it through the processor.
 * Teardown order matters, since the palette reaches back into the editor.
 */
#include "editor/PluginEditor.h"

#include <cmath>

#include "editor/Browser.h"
#include "editor/CreatePluginEditor.h"
#include "editor/ModulePalette.h"
#include "editor/ResourceProvider.h"
#include "host/HostReplies.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{

namespace
{

juce::var okReply (bool ok)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", ok);
    return juce::var (object);
}

// Only a real boolean true counts: a missing key, 1 or the text "true" all give false.
bool boolOf (const juce::var& object, const char* key)
{
    const auto value = object[key];
    return value.isBool() && (bool) value;
}

// Copying a juce::var that holds an object shares that object, so a copy that is to be changed has
// to be cloned.
juce::var deepCopy (const juce::var& value)
{
    return value.clone();
}

} // namespace

std::unique_ptr<PluginEditor::Browser> PluginEditor::makeBrowser (PluginEditor& editor, PluginProcessor& processor)
{
    auto options = Browser::Options {}
                       .withInitialisationData ("orvikSideBrowser", processor.isRack())
                       .withEventListener ("orvikPaletteToggle",
                                           [&editor] (const juce::var& payload) { editor.togglePalette (boolOf (payload, "toggle")); })
                       .withEventListener ("orvikPaletteDismiss",
                                           [&editor] (const juce::var&) {
                                               if (editor.palette != nullptr)
                                                   editor.palette->close();
                                           })
                       .withInitialisationData ("orvikHost", "corvane.orvik.native-host/1")
                       .withInitialisationData ("orvikPageZoom", true)
                       .withNativeFunction ("orvikHost",
                                            [&editor] (const juce::Array<juce::var>& arguments, Completion completion) {
                                                editor.orvikHost (arguments, std::move (completion));
                                            })
                       .withResourceProvider ([] (const juce::String& path) { return serveResource (path); });
    return std::make_unique<Browser> (std::move (options));
}

PluginEditor::PluginEditor (PluginProcessor& processorToEdit) : juce::AudioProcessorEditor (processorToEdit), owner (processorToEdit)
{
    cornerResize.step = [this] { cornerResizeStep(); };
    webView = makeBrowser (*this, owner);
    setResizable (true, true);
    addAndMakeVisible (*webView);
    if (! owner.isRack())
        applyIndividualView (false);
    else
    {
        if (auto* constrainer = getConstrainer())
            constrainer->setFixedAspectRatio (rackAspect);
        const auto stored = owner.getEditorSize();
        applyRackSize (stored.zoom, stored.width, stored.height, stored.generation);
    }
    // Loaded last, once the window has its size. The zoom script run by applyRackSize above had no
    // page to tell yet; a page can have it run again by sending "editor-zoom" without a percent.
    webView->goToURL (juce::String (resourceProviderRoot) + (owner.isRack() ? "rack/index.html" : "rack/index.html?individual=1"));
}

PluginEditor::~PluginEditor()
{
    // The palette first: its timer and listeners reach into this editor.
    palette.reset();
    owner.endEditorGesture();
    // A band listen still on is ended by sending the processor the request kept for this, since
    // the processor lives on after its editor.
    if (bandListenStop.isObject())
        owner.handleHostRequest (bandListenStop);
    // An open dialog goes without answering: the page it would answer goes
    // with the web view.
    presetExportChooser.reset();
    bandListenStop = juce::var();
    webView.reset();
    cornerResize.stopTimer();
    presetImportChooser.reset();
    irChooser.reset();
}

bool PluginEditor::inStandalone() const
{
    return owner.wrapperType == juce::AudioProcessor::wrapperType_Standalone;
}

// The editor's own bounds decide only when it is itself a desktop window; otherwise the display
// under the mouse is taken. Null means no display is known, and both callers allow for that.
const juce::Displays::Display* PluginEditor::findDisplay() const
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (isOnDesktop())
        return displays.getDisplayForRect (getScreenBounds());
    return displays.getDisplayForPoint (juce::Desktop::getMousePosition());
}

std::optional<juce::Rectangle<int>> PluginEditor::displayUserArea() const
{
    if (const auto* display = findDisplay())
        return display->userArea;
    return std::nullopt;
}

// The width now shown goes in beside the one last applied here, so that individualSize can tell a
// resize by the user from a size set by this method. The results are kept in the two members for
// the next switch between views.
void PluginEditor::applyIndividualView (bool expanded)
{
    const auto size = individualSize ({ preferredIndividualWidth, appliedIndividualWidth, getWidth(), displayUserArea(), expanded, inStandalone() });
    preferredIndividualWidth = size.preferredWidth;
    appliedIndividualWidth = size.width;
    if (auto* constrainer = getConstrainer())
        constrainer->setFixedAspectRatio (size.aspect);
    setResizeLimits (individualMinWidth, size.minHeight, individualMaxWidth, size.maxHeight);
    setSize (size.width, size.height);
}

// The stored size, zoom requests and the corner drag all come through here, so a positive
// editorAspect turns off all three.
void PluginEditor::applyRackSize (int storedZoom, int storedWidth, int storedHeight, std::uint64_t generation)
{
    if (owner.editorAspect > 0)
        return;
    // Changing the limits or the size can call resized() at once. With sized still true, that
    // would save and announce steps on the way, besides the final size saved below.
    sized = false;
    RackSizeInput input { fallbackUserArea, storedZoom, storedWidth, storedHeight, inStandalone(), std::nullopt };
    if (const auto* display = findDisplay())
    {
        input.userArea = display->userArea;
        if (isOnDesktop())
            input.editorScreenPosition = getScreenPosition();
    }
    else if (const auto* primary = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        input.userArea = primary->userArea;
    const auto size = rackSize (input);
    setResizeLimits (size.minWidth, size.minHeight, rackMaxWidth, rackMaxHeight);
    viewState = { storedZoom, storedWidth, storedHeight, generation };
    setWebPageZoom (pageZoomOfWidth (size.width, illustrated));
    setSize (size.width, size.height);
    sized = true;
    // Read back from the window, not taken from the request: when the screen allows less than was
    // asked, the processor and the page get the smaller size and its percentage.
    viewState.width = getWidth();
    viewState.height = getHeight();
    viewState.zoom = zoomPercentOfWidth (getWidth());
    owner.setEditorSize ({ viewState.zoom, viewState.width, viewState.height, viewState.sizeGeneration });
    runEditorZoomScript();
}

void PluginEditor::setZoomPercent (int percent)
{
    // Several widths share one whole percentage, so a window dragged to a width between two steps
    // stays as it is when the percentage already shown is asked for.
    if (percent == viewState.zoom)
        return;
    // For example, 200 percent is width 2880, and 2880 / (740 / 527) is about 2051.03, so the
    // height asked for is 2051, which is also rackMaxHeight.
    const int width = widthOfZoomPercent (percent);
    applyRackSize (percent, width, roundPixels (width / rackAspect), viewState.sizeGeneration);
}

void PluginEditor::cornerResizeStep()
{
    // The modifiers as the system has them now: the button may have been
    // released over the web view's child window, whose events never reach
    // this editor.
    if (! juce::ComponentPeer::getCurrentModifiersRealtime().isLeftButtonDown())
    {
        cornerResize.stopTimer();
        return;
    }
    const int minimum = getConstrainer() != nullptr ? getConstrainer()->getMinimumWidth() : rackMinWidth;
    // The move is measured from where the drag began, not from the last step, so rounding does not
    // build up.
    const int w = cornerDragWidth (cornerStartWidth, juce::Desktop::getMousePosition() - cornerStartMouse, minimum);
    // A difference of one pixel is left alone: at width 1440, a wanted 1441 does nothing and 1442
    // resizes.
    if (std::abs (w - getWidth()) <= 1)
        return;
    applyRackSize (zoomPercentOfWidth (w), w, roundPixels (w / rackAspect), viewState.sizeGeneration);
}

void PluginEditor::resized()
{
    if (webView != nullptr)
        webView->setBounds (getLocalBounds());
    // Past this point only rack sizes that came from outside applyRackSize are handled, such as a
    // drag of the window's edge. That method saves its own result, and the individual view does
    // not set sized.
    if (! sized)
        return;
    if (getWidth() != viewState.width || getHeight() != viewState.height)
    {
        viewState.width = getWidth();
        viewState.height = getHeight();
        viewState.zoom = zoomPercentOfWidth (getWidth());
        setWebPageZoom (pageZoomOfWidth (getWidth(), illustrated));
        owner.setEditorSize ({ viewState.zoom, viewState.width, viewState.height, viewState.sizeGeneration });
        runEditorZoomScript();
    }
}

void PluginEditor::setWebPageZoom (double factor)
{
    if (webView != nullptr)
        webView->setZoom (factor);
}

void PluginEditor::runEditorZoomScript()
{
    // The && chain makes this do nothing until the page has set up editorZoom.
    if (webView != nullptr)
        webView->evaluateJavascript ("window.ORVIK_APP && window.ORVIK_APP.editorZoom && window.ORVIK_APP.editorZoom("
                                     + juce::String (viewState.zoom) + ")");
}

// Each path calls completion itself or hands it on to a dialog, never both. A call without exactly
// one argument becomes an empty request, which matches no op here and goes to the processor.
void PluginEditor::orvikHost (const juce::Array<juce::var>& arguments, Completion completion)
{
    const juce::var request = arguments.size() == 1 ? arguments[0] : juce::var();
    const auto op = request["op"];
    const auto isOp = [&op] (const char* name) { return op.isString() && op.toString() == name; };

    if (isOp ("individual-view"))
    {
        const auto expanded = request["expanded"];
        const bool ok = ! owner.isRack() && expanded.isBool();
        if (ok)
            applyIndividualView ((bool) expanded);
        completion (okReply (ok));
        return;
    }
    if (isOp ("editor-surface"))
    {
        const auto value = request["illustrated"];
        if (value.isBool())
        {
            illustrated = (bool) value;
            // The surface affects the page zoom even at the same width, when resized() would not
            // set it.
            setWebPageZoom (pageZoomOfWidth (getWidth(), illustrated));
        }
        completion (okReply (value.isBool()));
        return;
    }
    if (isOp ("editor-resize"))
    {
        const auto phase = request["phase"].toString();
        if (phase == "begin")
        {
            if (! (owner.editorAspect > 0))
            {
                cornerStartMouse = juce::Desktop::getMousePosition();
                cornerStartWidth = getWidth();
                cornerResize.startTimerHz (60);
            }
        }
        else
            cornerResize.stopTimer();
        completion (okReply (phase == "begin" || phase == "end"));
        return;
    }
    if (isOp ("editor-zoom"))
    {
        const auto percent = request["percent"];
        if (percent.isVoid())
        {
            const auto stored = owner.getEditorSize();
            applyRackSize (stored.zoom, stored.width, stored.height, stored.generation);
            completion (okReply (true));
            return;
        }
        const bool number = percent.isInt() || percent.isInt64() || percent.isDouble();
        const double value = number ? (double) percent : 0.0;
        // Whole numbers from 70 to 200 pass: 100.0 does, 99.5 and the text "100" do not. The
        // generation must also match the stored size's. If that has moved on since this editor
        // last applied it, the percentage is refused until a request without one has taken up the
        // stored size.
        const bool ok = number && value >= 70 && value <= 200 && value == std::floor (value)
                        && viewState.sizeGeneration == owner.getEditorSize().generation;
        if (ok)
            setZoomPercent ((int) value);
        completion (okReply (ok));
        return;
    }

    const auto reply = owner.handleHostRequest (request);
    const auto query = request["query"];
    if (isOp ("module-query") && query["op"].toString() == "band-listen" && boolOf (reply, "ok"))
    {
        const int band = (int) query["band"];
        // Band 0 or below is a stop. It clears the kept request only for the same uuid, so the
        // stop still owed to another is not lost.
        if (band <= 0)
        {
            if (bandListenStop.isObject() && bandListenStop["uuid"] == request["uuid"])
                bandListenStop = juce::var();
        }
        else
        {
            // The destructor sends this copy with band 0. It is cloned because the write below
            // goes into the nested query object, which a plain copy would share with the page's
            // request.
            bandListenStop = deepCopy (request);
            if (auto* stopQuery = bandListenStop["query"].getDynamicObject())
                stopQuery->setProperty ("band", 0);
        }
    }
    // From here on a good reply may be held back: the dialog takes over completion, and the page
    // hears the dialog's outcome instead.
    if (isOp ("export") && boolOf (reply, "ok"))
        return exportPreset (reply, std::move (completion));
    if (isOp ("import-preset") && boolOf (reply, "chooser"))
        return importPreset (std::move (completion));
    if ((isOp ("shadel-ir-import") || isOp ("shadel-ir-locate")) && boolOf (reply, "chooser"))
        return chooseImpulse (std::move (completion), isOp ("shadel-ir-locate") ? request["sha256"].toString() : juce::String());
    completion (reply);
}

void PluginEditor::togglePalette (bool toggle)
{
    // The palette adds modules to a rack, and its window belongs beside an
    // editor the user can see.
    if (! isShowing() || ! owner.isRack())
        return;
    if (palette == nullptr)
        palette = std::make_unique<ModulePalette> (*this);
    palette->open (toggle);
}

void PluginEditor::setPageObserver (PageObserver observer)
{
    // Kept as well as handed out, because a palette made later reads it in its constructor.
    pageObserver = std::move (observer);
    if (webView != nullptr)
        webView->setObserver (pageObserver);
    if (palette != nullptr)
        palette->getBrowser().setObserver (pageObserver);
}

juce::AudioProcessorEditor* createPluginEditor (PluginProcessor& processor)
{
    return new PluginEditor (processor);
}

} // namespace orvik
