/*
 * Declares the harmoniser's parameter list, turns normalised values into Settings and checks the
 * result. The order of the list is a contract: convertHarmonyParameters picks values by position,
 * so a row that is inserted or moved shifts the indices there. Conversion does not clamp;
 * validateSettings is the separate step that refuses values out of range, and the engine calls it
 * before taking settings over.
 */
#include "Core/CHarmony/HarmonyParameters.h"

#include <vector>

#include <cmath>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::harmony
{

// The list is a function-local static, so the first caller builds it, even with several threads
// calling at once, and the returned span stays valid after the call. convertHarmonyParameters
// comes through here too, so an earlier call is what keeps the allocations out of it.
ParameterSpan buildHarmonyParameterDescriptors()
{
    static const auto list = [] {
        const juce::StringArray keys { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
        const juce::StringArray intervals { "Unison", "Third", "Fifth", "Octave" };
        const juce::StringArray offOn { "OFF", "ON" };
        const juce::StringArray directions { "ABOVE", "BELOW" };
        // Each row gives id, label, unit, minimum, maximum and default, then the number of
        // choices; for the choice rows that number is the maximum plus one, as in 0..11 with 12
        // keys. Positions 0 to 6 are common controls, 7 to 33 the voices, 34 to 37 the directions,
        // 38 "key-set" and 39 "linked-notes".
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

// The count is not looked at: values must hold an entry for each position up to 39, in list order.
Settings convertHarmonyParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildHarmonyParameterDescriptors(), values);
    Settings s;
    s.key = read.choice (0);
    s.scale = read.choice (1);
    // 0 tells the engine to use the mask of the chosen scale, so a mask left over in
    // "linked-notes" has no effect while the link is OFF.
    s.linkedNotes = read.choice (6) != 0 ? read.choice (39) : 0;
    // Choices count from 0 and voices from 1: choice 1 is the text "2" and gives two voices.
    s.voiceCount = read.choice (3) + 1;
    s.levelDb = read.plain (4);
    s.mix = read.percent (5);
    s.keySet = read.choice (38) == 1;
    // Voice 1's interval is the module's "interval"; the others have their
    // own, first in their group of seven.
    constexpr std::size_t intervals[4] = { 2, 13, 20, 27 };
    // Position of each voice's gain; pan, timing, formant, enable and mute follow it in that
    // order. Voice 3 starts at 21, so its pan is 22 and its mute 26.
    constexpr std::size_t gains[4] = { 7, 14, 21, 28 };
    for (std::size_t v = 0; v < 4; ++v)
    {
        auto& voice = s.voices[v];
        const std::size_t g = gains[v];
        voice.interval = read.choice (intervals[v]);
        voice.gainDb = read.plain (g);
        voice.pan = read.percent (g + 1);
        voice.timingMs = read.plain (g + 2);
        voice.formantSemitones = read.plain (g + 3);
        voice.enabled = read.on (g + 4);
        voice.muted = read.on (g + 5);
        // The directions stand together after the voice groups, one row per voice: voice 4 reads
        // 34 + 3 = 37.
        voice.below = read.choice (34 + v) == 1;
    }
    s.bypass = bypass;
    return s;
}

namespace
{
// Both bounds are included; NaN and the infinities are refused.
bool within (float x, float lo, float hi) noexcept
{
    return std::isfinite (x) && x >= lo && x <= hi;
}
} // namespace

bool validateSettings (const Settings& s) noexcept
{
    // Ranges are those of the converted values, so mix is a fraction here, 0.35 for 35 %, while
    // the list counts in percent. A note mask of 0 is accepted, as it stands for "no linked
    // notes".
    if (s.linkedNotes < 0 || s.linkedNotes > 4095 || s.key < 0 || s.key > 11 || s.scale < 0 || s.scale > 2
        || s.voiceCount < 1 || s.voiceCount > 4 || ! within (s.levelDb, -24.0f, 6.0f) || ! within (s.mix, 0.0f, 1.0f))
        return false;
    // Voices beyond the count are checked as well, because the engine works out gains and
    // constants for all four.
    for (const auto& v : s.voices)
        if (v.interval < 0 || v.interval > 3 || ! within (v.gainDb, -24.0f, 6.0f) || ! within (v.pan, -1.0f, 1.0f)
            || ! within (v.timingMs, 0.0f, 120.0f) || ! within (v.formantSemitones, -12.0f, 12.0f))
            return false;
    return true;
}

bool sameSettings (const Settings& a, const Settings& b) noexcept
{
    return a.voices == b.voices;
}

} // namespace orvik::harmony
