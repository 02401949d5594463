// The editor reaches a processor only through the factory a deliverable's
// entry point hands it; this builds every deliverable that way.

#include <gtest/gtest.h>

#include <memory>

#include "editor/CreatePluginEditor.h"
#include "editor/PluginEditor.h"
#include "plugin/Deliverables.h"
#include "plugin/PluginEntry.h"
#include "plugin/PluginProcessor.h"

namespace orvik::testing
{
namespace
{

TEST (EditorFactory, EveryDeliverableEntryGivesItsProcessorThisEditor)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    for (const auto& row : deliverables)
    {
        SCOPED_TRACE (std::string (row.deliverable));
        std::unique_ptr<juce::AudioProcessor> processor (createDeliverableProcessor (row.deliverable, &createPluginEditor));
        ASSERT_NE (dynamic_cast<PluginProcessor*> (processor.get()), nullptr);
        EXPECT_TRUE (processor->hasEditor());

        // The framework's own path: it asks, owns the editor and keeps it as
        // the active one until it is deleted.
        std::unique_ptr<juce::AudioProcessorEditor> editor (processor->createEditorIfNeeded());
        ASSERT_NE (dynamic_cast<PluginEditor*> (editor.get()), nullptr);
        EXPECT_EQ (&editor->processor, processor.get());
        EXPECT_EQ (processor->getActiveEditor(), editor.get());
        EXPECT_GT (editor->getWidth(), 0);
        EXPECT_GT (editor->getHeight(), 0);
        editor.reset();
        EXPECT_EQ (processor->getActiveEditor(), nullptr);
    }
}

TEST (EditorFactory, AProcessorBuiltWithoutOneHasNoEditor)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    for (const auto* name : { "C-Pellory", "C-Strake" })
    {
        std::unique_ptr<juce::AudioProcessor> processor (createDeliverableProcessor (name));
        EXPECT_FALSE (processor->hasEditor()) << name;
        EXPECT_EQ (processor->createEditorIfNeeded(), nullptr) << name;
    }
}

} // namespace
} // namespace orvik::testing
