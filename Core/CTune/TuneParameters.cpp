#include "Core/CTune/TuneParameters.h"

#include <vector>

#include "engine/registry/ParameterRegistry.h"

namespace orvik::tune
{

ParameterSpan buildTuneParameterDescriptors()
{
    static const auto list = [] {
        const juce::StringArray keys { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
        const juce::StringArray scales { "Major", "Minor", "Chromatic", "Harmonic Minor", "Melodic Minor", "Harmonic Major",
                                         "Major Pentatonic", "Minor Pentatonic", "Blues" };
        const std::vector<ParameterRecord> records = {
            { "key", "Key", "enum", 0.0, 11.0, 0.0, 12, 0, keys },
            { "scale", "Scale", "enum", 0.0, 8.0, 2.0, 9, 0, scales },
            { "hard-natural", "Hard/Natural", "%", 0.0, 100.0, 50.0, 0, 0, {} },
            { "key-link", "Key Link", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "OFF", "ON" } },
            { "note-override", "Note Override", "enum", 0.0, 12.0, 0.0, 13, 0, juce::StringArray { "Off", "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" } },
            { "lean", "Lean", "%", -100.0, 100.0, 0.0, 0, 0, {} },
            { "amount", "Amount", "%", 0.0, 100.0, 100.0, 0, 0, {} },
            { "voice-tuning", "Voice Tuning", "ct", -50.0, 50.0, 0.0, 0, 0, {} },
            { "mode", "Mode", "enum", 0.0, 2.0, 0.0, 3, 0, juce::StringArray { "STUDIO", "LIVE", "0 MS" } },
            { "custom-notes", "Scale Note Mask", "", 0.0, 4095.0, 0.0, 4096, 0, {} },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

} // namespace orvik::tune
