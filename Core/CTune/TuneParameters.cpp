/*
 * Holds the one list of controls and the two steps that depend on it: turning normalised values
 * into RackSettings and checking the ranges of the result. The converter finds a value by its
 * position in the list, the gate by its id. Conversion comes first and corrects nothing; the check
 * then accepts or refuses the whole set.
 */
#include "Core/CTune/TuneParameters.h"

#include <vector>

#include "engine/SettingsGate.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::tune
{

ParameterSpan buildTuneParameterDescriptors()
{
    // Static, because the returned span only points into the list and must stay valid after the
    // call. Building it allocates; the gate below asks for it at load, so later calls from the
    // audio thread only read it.
    static const auto list = [] {
        const juce::StringArray keys { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
        const juce::StringArray scales { "Major", "Minor", "Chromatic", "Harmonic Minor", "Melodic Minor", "Harmonic Major",
                                         "Major Pentatonic", "Minor Pentatonic", "Blues" };
        // The order is a contract: convertTuneParameters reads by index 0 to 9, so inserting or
        // moving a record means changing its indices too.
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

RackSettings convertTuneParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildTuneParameterDescriptors(), values);
    RackSettings s;
    s.key = read.choice (0);
    s.customNoteMask = read.choice (9);
    s.scale = read.choice (1);
    s.hardNatural = read.plain (2);
    // Choice 0, Off, becomes -1; choice 1, C, becomes pitch class 0 and choice 12, B, becomes 11.
    s.noteOverride = read.choice (4) - 1;
    s.lean = read.plain (5);
    s.amount = read.percent (6);
    s.voiceTuning = read.plain (7);
    s.mode = read.choice (8);
    s.bypass = bypass;
    return s;
}

namespace
{
using Gate = SettingsGate<RackSettings>;

// The ranges from the list, read when the library loads. The scale and the
// override are checked by hand: a negative scale is let through (the
// derivation holds it to the first choice), and no override is -1.
const Gate gate (buildTuneParameterDescriptors(),
                 { Gate::choice ("key", &RackSettings::key), Gate::choice ("custom-notes", &RackSettings::customNoteMask),
                   Gate::plain ("hard-natural", &RackSettings::hardNatural), Gate::plain ("lean", &RackSettings::lean),
                   Gate::percent ("amount", &RackSettings::amount), Gate::plain ("voice-tuning", &RackSettings::voiceTuning),
                   Gate::choice ("mode", &RackSettings::mode) });
} // namespace

bool isValidSettings (const RackSettings& s) noexcept
{
    // The 8 and 11 repeat the ends of the choice lists and must change with them.
    return gate.accepts (s) && s.scale <= 8 && s.noteOverride >= -1 && s.noteOverride <= 11;
}

} // namespace orvik::tune
