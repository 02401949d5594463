#include "Core/CHarmony/HarmonyParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"

namespace orvik::harmony
{

ParameterSpan buildHarmonyParameterDescriptors()
{
    static const auto list = [] {
        const juce::StringArray keys { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
        const juce::StringArray intervals { "Unison", "Third", "Fifth", "Octave" };
        const juce::StringArray offOn { "OFF", "ON" };
        const juce::StringArray directions { "ABOVE", "BELOW" };
        const std::vector<ParameterRecord> records = {
            { "key", "Key", "enum", 0.0, 11.0, 0.0, 12, 0, keys },
            { "scale", "Scale", "enum", 0.0, 2.0, 1.0, 3, 0, juce::StringArray { "Major", "Minor", "Chromatic" } },
            { "interval", "Interval", "enum", 0.0, 3.0, 1.0, 4, 0, intervals },
            { "voice", "Voices", "enum", 0.0, 3.0, 1.0, 4, 0, juce::StringArray { "1", "2", "3", "4" } },
            { "level", "Level", "dB", -24.0, 6.0, 0.0, 0, 0, {} },
            { "mix", "Mix", "%", 0.0, 100.0, 35.0, 0, 0, {} },
            { "key-link", "Key Link", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "voice.1.gain", "Voice 1 Gain", "dB", -24.0, 6.0, 0.0, 0, 0, {} },
            { "voice.1.pan", "Voice 1 Pan", "%", -100.0, 100.0, -50.0, 0, 0, {} },
            { "voice.1.timing", "Voice 1 Timing", "ms", 0.0, 120.0, 20.0, 0, 0, {} },
            { "voice.1.formant", "Voice 1 Formant", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.1.enable", "Voice 1 Enable", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
            { "voice.1.mute", "Voice 1 Mute", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "voice.2.interval", "Voice 2 Interval", "enum", 0.0, 3.0, 2.0, 4, 0, intervals },
            { "voice.2.gain", "Voice 2 Gain", "dB", -24.0, 6.0, 0.0, 0, 0, {} },
            { "voice.2.pan", "Voice 2 Pan", "%", -100.0, 100.0, 50.0, 0, 0, {} },
            { "voice.2.timing", "Voice 2 Timing", "ms", 0.0, 120.0, 30.0, 0, 0, {} },
            { "voice.2.formant", "Voice 2 Formant", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.2.enable", "Voice 2 Enable", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
            { "voice.2.mute", "Voice 2 Mute", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "voice.3.interval", "Voice 3 Interval", "enum", 0.0, 3.0, 3.0, 4, 0, intervals },
            { "voice.3.gain", "Voice 3 Gain", "dB", -24.0, 6.0, -6.0, 0, 0, {} },
            { "voice.3.pan", "Voice 3 Pan", "%", -100.0, 100.0, -80.0, 0, 0, {} },
            { "voice.3.timing", "Voice 3 Timing", "ms", 0.0, 120.0, 10.0, 0, 0, {} },
            { "voice.3.formant", "Voice 3 Formant", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.3.enable", "Voice 3 Enable", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
            { "voice.3.mute", "Voice 3 Mute", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "voice.4.interval", "Voice 4 Interval", "enum", 0.0, 3.0, 0.0, 4, 0, intervals },
            { "voice.4.gain", "Voice 4 Gain", "dB", -24.0, 6.0, -6.0, 0, 0, {} },
            { "voice.4.pan", "Voice 4 Pan", "%", -100.0, 100.0, 80.0, 0, 0, {} },
            { "voice.4.timing", "Voice 4 Timing", "ms", 0.0, 120.0, 40.0, 0, 0, {} },
            { "voice.4.formant", "Voice 4 Formant", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.4.enable", "Voice 4 Enable", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
            { "voice.4.mute", "Voice 4 Mute", "enum", 0.0, 1.0, 0.0, 2, 0, offOn },
            { "voice.1.direction", "Voice 1 Direction", "enum", 0.0, 1.0, 0.0, 2, 0, directions },
            { "voice.2.direction", "Voice 2 Direction", "enum", 0.0, 1.0, 0.0, 2, 0, directions },
            { "voice.3.direction", "Voice 3 Direction", "enum", 0.0, 1.0, 0.0, 2, 0, directions },
            { "voice.4.direction", "Voice 4 Direction", "enum", 0.0, 1.0, 0.0, 2, 0, directions },
            { "key-set", "Key Set", "enum", 0.0, 1.0, 1.0, 2, 0, juce::StringArray { "NO", "YES" } },
            { "linked-notes", "Linked Scale Notes", "", 0.0, 4095.0, 0.0, 4096, 0, {} },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

} // namespace orvik::harmony
