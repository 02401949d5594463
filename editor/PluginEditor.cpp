#include "editor/PluginEditor.h"

#include "editor/CreatePluginEditor.h"
#include "plugin/PluginProcessor.h"

namespace orvik
{

PluginEditor::PluginEditor (PluginProcessor& processorToEdit) : juce::AudioProcessorEditor (processorToEdit), owner (processorToEdit)
{
    setSize (640, 400);
}

PluginEditor::~PluginEditor() = default;

void PluginEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black);
    g.setColour (juce::Colours::white);
    g.drawFittedText (owner.getName(), getLocalBounds(), juce::Justification::centred, 1);
}

juce::AudioProcessorEditor* createPluginEditor (PluginProcessor& processor)
{
    return new PluginEditor (processor);
}

} // namespace orvik
