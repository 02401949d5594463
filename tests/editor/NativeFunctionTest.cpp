// The page's one native function, "orvikHost": the editor's own operations
// and the hand-over to the processor's dispatcher, on a real editor whose
// web view has no child (no helper beside this program), so nothing but the
// editor answers.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "editor/Browser.h"
#include "editor/CreatePluginEditor.h"
#include "editor/PluginEditor.h"
#include "plugin/PluginEntry.h"
#include "plugin/PluginProcessor.h"

namespace orvik::testing
{
namespace
{

juce::var json (const char* text)
{
    return juce::JSON::parse (juce::String (text));
}

class NativeFunction : public ::testing::Test
{
protected:
    void open (const char* deliverable)
    {
        processor.reset (createDeliverableProcessor (deliverable, &createPluginEditor));
        editorBase.reset (processor->createEditorIfNeeded());
        editor = dynamic_cast<PluginEditor*> (editorBase.get());
        ASSERT_NE (editor, nullptr);
    }

    PluginProcessor& owner() { return dynamic_cast<PluginProcessor&> (*processor); }

    // The one reply of a call, which these operations give at once.
    juce::var call (const juce::Array<juce::var>& arguments)
    {
        int replies = 0;
        juce::var reply;
        editor->orvikHost (arguments, [&] (const juce::var& r) {
            ++replies;
            reply = r;
        });
        EXPECT_EQ (replies, 1);
        return reply;
    }

    bool ok (const char* request) { return (bool) call ({ json (request) })["ok"]; }

    void TearDown() override
    {
        editorBase.reset();
        processor.reset();
    }

    const juce::ScopedJuceInitialiser_GUI gui;
    std::unique_ptr<juce::AudioProcessor> processor;
    std::unique_ptr<juce::AudioProcessorEditor> editorBase;
    PluginEditor* editor = nullptr;
};

TEST_F (NativeFunction, OnlyASingleArgumentIsTheRequest)
{
    open ("C-Pellory");
    const auto state = call ({ json ("{\"op\": \"state\"}") });
    EXPECT_TRUE ((bool) state["ok"]) << juce::JSON::toString (state);
    EXPECT_TRUE (state.hasProperty ("stateRevision"));

    // No argument, or two, make a void request, which the dispatcher
    // refuses; the editor's own operations are not reached either.
    for (const auto& arguments : { juce::Array<juce::var> {}, juce::Array<juce::var> { json ("{\"op\": \"state\"}"), json ("{\"op\": \"state\"}") },
                                   juce::Array<juce::var> { json ("{\"op\": \"editor-surface\", \"illustrated\": true}"), juce::var() } })
    {
        const auto reply = call (arguments);
        EXPECT_FALSE ((bool) reply["ok"]) << juce::JSON::toString (reply);
        EXPECT_TRUE (reply["message"].toString().isNotEmpty());
        EXPECT_TRUE (reply.hasProperty ("stateRevision"));
    }
    EXPECT_FALSE (editor->isIllustrated());
}

TEST_F (NativeFunction, EditorZoomTakesWholePercentsInRangeOnTheCurrentGeneration)
{
    open ("C-Pellory");
    struct Case
    {
        const char* request;
        bool ok;
    };
    const Case cases[] = {
        { "{\"op\": \"editor-zoom\", \"percent\": 70}", true },
        { "{\"op\": \"editor-zoom\", \"percent\": 200}", true },
        { "{\"op\": \"editor-zoom\", \"percent\": 100.0}", true },
        { "{\"op\": \"editor-zoom\", \"percent\": 69}", false },
        { "{\"op\": \"editor-zoom\", \"percent\": 201}", false },
        { "{\"op\": \"editor-zoom\", \"percent\": 100.5}", false },
        { "{\"op\": \"editor-zoom\", \"percent\": \"100\"}", false },
        { "{\"op\": \"editor-zoom\", \"percent\": true}", false },
        // The framework reads JSON null as void, which is "absent".
        { "{\"op\": \"editor-zoom\", \"percent\": null}", true },
        { "{\"op\": \"editor-zoom\"}", true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (ok (c.request), c.ok) << c.request;

    // The editor's size reaches the processor with its generation.
    const auto stored = owner().getEditorSize();
    EXPECT_EQ (stored.width, editor->getWidth());
    EXPECT_EQ (stored.height, editor->getHeight());
    EXPECT_EQ (stored.generation, editor->getViewState().sizeGeneration);
}

TEST_F (NativeFunction, EditorZoomIsRefusedAfterAHostStateLoadUntilTheSizeIsReadAgain)
{
    open ("C-Pellory");
    // A state saved at one size and loaded at another: a real load, not
    // the state already installed.
    ASSERT_TRUE (ok ("{\"op\": \"editor-zoom\", \"percent\": 80}"));
    juce::MemoryBlock state;
    processor->getStateInformation (state);
    ASSERT_TRUE (ok ("{\"op\": \"editor-zoom\", \"percent\": 90}"));
    const auto before = owner().getEditorSize().generation;
    processor->setStateInformation (state.getData(), (int) state.getSize());
    ASSERT_NE (owner().getEditorSize().generation, before) << "a host-state load raises the size generation";

    const auto width = editor->getWidth();
    EXPECT_FALSE (ok ("{\"op\": \"editor-zoom\", \"percent\": 100}"));
    EXPECT_EQ (editor->getWidth(), width);
    // Reading the stored size again applies the loaded one (zoom 80).
    EXPECT_TRUE (ok ("{\"op\": \"editor-zoom\"}"));
    EXPECT_EQ (editor->getViewState().sizeGeneration, owner().getEditorSize().generation);
    EXPECT_EQ (editor->getWidth(), 1152);
    EXPECT_TRUE (ok ("{\"op\": \"editor-zoom\", \"percent\": 100}"));
}

TEST_F (NativeFunction, EditorResizeStartsOnBeginAndAnyOtherPhaseStopsIt)
{
    open ("C-Pellory");
    EXPECT_TRUE (ok ("{\"op\": \"editor-resize\", \"phase\": \"begin\"}"));
    EXPECT_TRUE (editor->isCornerResizing());
    EXPECT_FALSE (ok ("{\"op\": \"editor-resize\", \"phase\": \"END\"}"));
    EXPECT_FALSE (editor->isCornerResizing());
    EXPECT_TRUE (ok ("{\"op\": \"editor-resize\", \"phase\": \"begin\"}"));
    EXPECT_TRUE (ok ("{\"op\": \"editor-resize\", \"phase\": \"end\"}"));
    EXPECT_FALSE (editor->isCornerResizing());
}

TEST_F (NativeFunction, EditorSurfaceTakesOnlyABoolean)
{
    open ("C-Pellory");
    EXPECT_FALSE (ok ("{\"op\": \"editor-surface\", \"illustrated\": 1}"));
    EXPECT_FALSE (editor->isIllustrated());
    EXPECT_TRUE (ok ("{\"op\": \"editor-surface\", \"illustrated\": true}"));
    EXPECT_TRUE (editor->isIllustrated());
}

TEST_F (NativeFunction, TheIllustratedSurfaceKeepsThePageZoomAtOne)
{
    open ("C-Pellory");
    std::vector<double> zooms;
    editor->setPageObserver ([&] (const PluginEditor::Browser&, const PluginEditor::PageMessage& message) {
        if (message.kind == "zoom")
            zooms.push_back ((double) message.payload);
    });
    // Widths that fit a 1920 × 1080 screen, and the 1694 × 1129 assumed
    // without one.
    ASSERT_TRUE (ok ("{\"op\": \"editor-zoom\", \"percent\": 85}"));
    ASSERT_EQ (editor->getWidth(), 1224);
    ASSERT_TRUE (ok ("{\"op\": \"editor-surface\", \"illustrated\": true}"));
    ASSERT_TRUE (ok ("{\"op\": \"editor-zoom\", \"percent\": 75}"));
    editor->setSize (1152, 820);
    ASSERT_TRUE (ok ("{\"op\": \"editor-surface\", \"illustrated\": false}"));
    EXPECT_EQ (zooms, (std::vector<double> { 0.85, 1.0, 1.0, 1.0, 0.8 }));
    // The size is not the page zoom's business: it reached the processor.
    EXPECT_EQ (owner().getEditorSize().width, 1152);
}

TEST_F (NativeFunction, IndividualViewOnlyInASingleModuleBuildWithABoolean)
{
    open ("C-Pellory");
    EXPECT_FALSE (ok ("{\"op\": \"individual-view\", \"expanded\": true}"));

    open ("C-Strake");
    // Collapsed at first: 1024 wide unless the screen is smaller.
    EXPECT_EQ (editor->getHeight(), juce::roundToInt (editor->getWidth() / (185.0 / 29.0)));
    EXPECT_FALSE (ok ("{\"op\": \"individual-view\", \"expanded\": 1}"));
    EXPECT_TRUE (ok ("{\"op\": \"individual-view\", \"expanded\": true}"));
    EXPECT_EQ (editor->getHeight(), juce::roundToInt (editor->getWidth() / 1.55));
}

} // namespace
} // namespace orvik::testing
