#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <vector>

namespace orvik::tools
{

// A host of one built LV2 bundle that connects only the ports it must,
// those not declared lv2:connectionOptional: the main audio ports and the
// two atom ports. Every optional port (sidechain audio, latency, free
// wheeling, enabled) stays unconnected, or, for comparison, is connected to
// the value a host would give it: silence, the latency read back, not free
// wheeling, enabled. The port list comes from the bundle's Turtle as this
// build's LV2 wrapper writes it. No message thread, no state, no editor.
class BareLv2Host
{
public:
    struct Port
    {
        int index = 0;
        bool input = false, audio = false, atom = false, control = false, optional = false;
        float defaultValue = 0.0f;
    };

    // The bundle's only plug-in.
    juce::Result load (const juce::File& bundle);
    const std::vector<Port>& ports() const noexcept { return portList; }
    int optionalPorts() const;

    // A fresh instance at 48 kHz: one silent block, then input in blocks of
    // blockSize. Input channels feed the required audio inputs in order.
    juce::Result render (bool connectOptional, const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& output,
                         int blockSize);

private:
    juce::File bundle;
    juce::String uri;
    juce::File binary;
    std::vector<Port> portList;
};

} // namespace orvik::tools
