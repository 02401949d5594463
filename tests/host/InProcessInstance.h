#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace orvik::tools
{

// The parts of a hosted plug-in instance that the host library never uses,
// for plug-ins the tests build in this process: stereo in and out, no MIDI,
// no editor, one program, no state.
class InProcessInstance : public juce::AudioPluginInstance
{
public:
    explicit InProcessInstance (juce::String nameIn)
        : AudioPluginInstance (BusesProperties()
                                   .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                   .withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
          name (std::move (nameIn))
    {
    }

    void fillInPluginDescription (juce::PluginDescription& description) const override
    {
        description.name = name;
        description.pluginFormatName = "Internal";
    }

    const juce::String getName() const override { return name; }
    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

private:
    const juce::String name;
};

} // namespace orvik::tools
