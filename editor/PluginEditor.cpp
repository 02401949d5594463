#include "editor/PluginEditor.h"

#include <cmath>

#include "editor/Browser.h"
#include "editor/CreatePluginEditor.h"
#include "editor/ResourceProvider.h"
#include "host/HostReplies.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{

namespace
{

constexpr double expandedAspect = 1.55;
constexpr double collapsedAspect = 185.0 / 29.0;
constexpr int rackMaxWidth = 2880;
constexpr int rackMaxHeight = 2051;
constexpr int rackMinWidth = 1008;

// Whole pixels: nearest, ties to even.
int roundEven (double value)
{
    return (int) std::nearbyint (value);
}

int zoomPercentOfWidth (int width)
{
    return juce::jlimit (70, 200, roundEven (width / 14.4));
}

juce::var okReply (bool ok)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("ok", ok);
    return juce::var (object);
}

bool boolOf (const juce::var& object, const char* key)
{
    const auto value = object[key];
    return value.isBool() && (bool) value;
}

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
                       .withEventListener ("orvikPaletteDismiss", [] (const juce::var&) {})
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
    webView->goToURL (juce::String (resourceProviderRoot) + (owner.isRack() ? "rack/index.html" : "rack/index.html?individual=1"));
}

PluginEditor::~PluginEditor()
{
    owner.endEditorGesture();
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

const juce::Displays::Display* PluginEditor::findDisplay() const
{
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    if (isOnDesktop())
        return displays.getDisplayForRect (getScreenBounds());
    return displays.getDisplayForPoint (juce::Desktop::getMousePosition());
}

void PluginEditor::applyIndividualView (bool expanded)
{
    const double aspect = expanded ? expandedAspect : collapsedAspect;
    if (getWidth() > 0 && getWidth() != appliedIndividualWidth)
        preferredIndividualWidth = getWidth();
    int w = preferredIndividualWidth;
    if (const auto* display = findDisplay())
    {
        const auto area = display->userArea;
        const int allowance = inStandalone() ? 8 : 170;
        w = juce::jmin (w, (int) area.getWidth(), (int) ((area.getHeight() - allowance) * aspect));
    }
    w = juce::jlimit (640, 1920, w);
    appliedIndividualWidth = w;
    if (auto* constrainer = getConstrainer())
        constrainer->setFixedAspectRatio (aspect);
    setResizeLimits (640, roundEven (640 / aspect), 1920, roundEven (1920 / aspect));
    setSize (w, roundEven (w / aspect));
}

void PluginEditor::applyRackSize (int storedZoom, int storedWidth, int storedHeight, std::uint64_t generation)
{
    if (owner.editorAspect > 0)
        return;
    sized = false;
    const auto& displays = juce::Desktop::getInstance().getDisplays();
    const auto* display = findDisplay();
    if (display == nullptr)
        display = displays.getPrimaryDisplay();
    const juce::Rectangle<int> userArea = display != nullptr ? display->userArea : juce::Rectangle<int> (0, 0, 1694, 1129);
    const int allowance = inStandalone() ? 8 : 170;
    const int fit = juce::jmax (1, (int) std::trunc (juce::jmin ((double) userArea.getWidth(), (userArea.getHeight() - allowance) * rackAspect)));
    const int maxW = juce::jmin (fit, rackMaxWidth);
    const int minW = juce::jmin (fit, rackMinWidth);
    setResizeLimits (minW, roundEven (minW / rackAspect), rackMaxWidth, rackMaxHeight);

    int preferred;
    if (storedZoom >= 70)
    {
        preferred = storedWidth;
        if (storedHeight > 0 && storedWidth > 1 + storedHeight * rackAspect)
            preferred = roundEven (storedHeight * rackAspect);
    }
    else
        preferred = roundEven (maxW * 0.85);

    if (isOnDesktop() && display != nullptr)
    {
        auto room = display->userArea.toDouble().reduced (4.0);
        room = getLocalArea (nullptr, room.toNearestInt()).toDouble();
        const int roomRight = (int) (room.getX() + room.getWidth());
        const int roomBottom = (int) (room.getY() + room.getHeight());
        const int byHeight = inStandalone() ? roomBottom - 8 : (int) std::trunc ((roomBottom - 60) * rackAspect);
        preferred = juce::jmin (juce::jmax (roomRight, minW), preferred, juce::jmax (byHeight, minW));
    }
    const int w = preferred < minW ? minW : juce::jmin (maxW, preferred);
    viewState = { storedZoom, storedWidth, storedHeight, generation };
    setWebPageZoom (illustrated ? 1.0 : w / (double) referenceWidth);
    setSize (w, roundEven (w / rackAspect));
    sized = true;
    viewState.width = getWidth();
    viewState.height = getHeight();
    viewState.zoom = zoomPercentOfWidth (getWidth());
    owner.setEditorSize ({ viewState.zoom, viewState.width, viewState.height, viewState.sizeGeneration });
    runEditorZoomScript();
}

void PluginEditor::setZoomPercent (int percent)
{
    if (percent == viewState.zoom)
        return;
    const int width = roundEven (percent * referenceWidth / 100.0);
    applyRackSize (percent, width, roundEven (width / rackAspect), viewState.sizeGeneration);
}

void PluginEditor::cornerResizeStep()
{
    if (! juce::ComponentPeer::getCurrentModifiersRealtime().isLeftButtonDown())
    {
        cornerResize.stopTimer();
        return;
    }
    const auto delta = juce::Desktop::getMousePosition() - cornerStartMouse;
    int w = cornerStartWidth + juce::jmax (delta.x, roundEven (delta.y * rackAspect));
    const int minimum = getConstrainer() != nullptr ? getConstrainer()->getMinimumWidth() : rackMinWidth;
    w = w < minimum ? minimum : juce::jmin (w, rackMaxWidth);
    if (std::abs (w - getWidth()) <= 1)
        return;
    applyRackSize (zoomPercentOfWidth (w), w, roundEven (w / rackAspect), viewState.sizeGeneration);
}

void PluginEditor::resized()
{
    if (webView != nullptr)
        webView->setBounds (getLocalBounds());
    if (! sized)
        return;
    if (getWidth() != viewState.width || getHeight() != viewState.height)
    {
        viewState.width = getWidth();
        viewState.height = getHeight();
        viewState.zoom = zoomPercentOfWidth (getWidth());
        setWebPageZoom (illustrated ? 1.0 : getWidth() / (double) referenceWidth);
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
    if (webView != nullptr)
        webView->evaluateJavascript ("window.ORVIK_APP && window.ORVIK_APP.editorZoom && window.ORVIK_APP.editorZoom("
                                     + juce::String (viewState.zoom) + ")");
}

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
            setWebPageZoom (illustrated ? 1.0 : getWidth() / (double) referenceWidth);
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
        if (band <= 0)
        {
            if (bandListenStop.isObject() && bandListenStop["uuid"] == request["uuid"])
                bandListenStop = juce::var();
        }
        else
        {
            bandListenStop = deepCopy (request);
            if (auto* stopQuery = bandListenStop["query"].getDynamicObject())
                stopQuery->setProperty ("band", 0);
        }
    }
    if (isOp ("export") && boolOf (reply, "ok"))
        return exportPreset (reply, std::move (completion));
    if (isOp ("import-preset") && boolOf (reply, "chooser"))
        return importPreset (std::move (completion));
    if ((isOp ("shadel-ir-import") || isOp ("shadel-ir-locate")) && boolOf (reply, "chooser"))
        return chooseImpulse (std::move (completion), isOp ("shadel-ir-locate") ? request["sha256"].toString() : juce::String());
    completion (reply);
}

void PluginEditor::togglePalette (bool)
{
}

juce::AudioProcessorEditor* createPluginEditor (PluginProcessor& processor)
{
    return new PluginEditor (processor);
}

} // namespace orvik
