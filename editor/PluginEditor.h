#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace orvik
{

class PluginProcessor;

// The processor's editor: for now a plain panel naming the plug-in. The
// web editor takes its place.
class PluginEditor : public juce::AudioProcessorEditor
{
public:
    explicit PluginEditor (PluginProcessor& processorToEdit);
    ~PluginEditor() override;

    void paint (juce::Graphics& g) override;

private:
    PluginProcessor& owner;
};

} // namespace orvik
