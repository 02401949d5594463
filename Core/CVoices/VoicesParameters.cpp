/*
 * Describes the module's thirty controls as a flat list and turns an array of their values into
 * Settings, which the engine then checks with validateSettings. List position is the link between
 * the two: convertVoicesParameters reads by index, so an entry added, removed or moved in the
 * records shifts what the later indices mean. The ranges appear twice, in display units in the
 * list and in Settings units in validateSettings, and have to change together.
 */
#include "Core/CVoices/VoicesParameters.h"

#include <cmath>
#include <vector>

#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/SettingsReader.h"

namespace orvik::voices
{

ParameterSpan buildVoicesParameterDescriptors()
{
    // Only the first call builds the list, and the returned span points into this static, so it
    // stays valid after the function returns.
    static const auto list = [] {
        const juce::StringArray offOn { "OFF", "ON" };
        // Six ensemble entries come first, then six for each voice in the same order. The default
        // of an enum is an index into its choices, so 3.0 picks "4" for the voice count.
        const std::vector<ParameterRecord> records = {
            { "voice-count", "Voice Count", "enum", 0.0, 3.0, 3.0, 4, 0, juce::StringArray { "1", "2", "3", "4" } },
            { "spread", "Spread", "%", 0.0, 100.0, 75.0, 0, 0, {} },
            { "detune", "Detune", "ct", 0.0, 50.0, 8.0, 0, 0, {} },
            { "timing", "Timing", "ms", 0.0, 60.0, 20.0, 0, 0, {} },
            { "mix", "Mix", "%", 0.0, 100.0, 40.0, 0, 0, {} },
            { "humanization", "Humanization", "%", 0.0, 100.0, 15.0, 0, 0, {} },
            { "voice.1.enable", "Voice 1 Enable", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
            { "voice.1.pitch", "Voice 1 Pitch", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.1.formant", "Voice 1 Formant", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.1.timing", "Voice 1 Timing", "ms", 0.0, 60.0, 0.0, 0, 0, {} },
            { "voice.1.level", "Voice 1 Level", "dB", -24.0, 6.0, 0.0, 0, 0, {} },
            { "voice.1.pan", "Voice 1 Pan", "%", -100.0, 100.0, 0.0, 0, 0, {} },
            { "voice.2.enable", "Voice 2 Enable", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
            { "voice.2.pitch", "Voice 2 Pitch", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.2.formant", "Voice 2 Formant", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.2.timing", "Voice 2 Timing", "ms", 0.0, 60.0, 0.0, 0, 0, {} },
            { "voice.2.level", "Voice 2 Level", "dB", -24.0, 6.0, 0.0, 0, 0, {} },
            { "voice.2.pan", "Voice 2 Pan", "%", -100.0, 100.0, 0.0, 0, 0, {} },
            { "voice.3.enable", "Voice 3 Enable", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
            { "voice.3.pitch", "Voice 3 Pitch", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.3.formant", "Voice 3 Formant", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.3.timing", "Voice 3 Timing", "ms", 0.0, 60.0, 0.0, 0, 0, {} },
            { "voice.3.level", "Voice 3 Level", "dB", -24.0, 6.0, 0.0, 0, 0, {} },
            { "voice.3.pan", "Voice 3 Pan", "%", -100.0, 100.0, 0.0, 0, 0, {} },
            { "voice.4.enable", "Voice 4 Enable", "enum", 0.0, 1.0, 1.0, 2, 0, offOn },
            { "voice.4.pitch", "Voice 4 Pitch", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.4.formant", "Voice 4 Formant", "st", -12.0, 12.0, 0.0, 0, 0, {} },
            { "voice.4.timing", "Voice 4 Timing", "ms", 0.0, 60.0, 0.0, 0, 0, {} },
            { "voice.4.level", "Voice 4 Level", "dB", -24.0, 6.0, 0.0, 0, 0, {} },
            { "voice.4.pan", "Voice 4 Pan", "%", -100.0, 100.0, 0.0, 0, 0, {} },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

// The count goes unread, so values must hold all thirty entries in list order.
Settings convertVoicesParameters (const float* values, std::size_t, bool bypass)
{
    const registry::SettingsReader read (buildVoicesParameterDescriptors(), values);
    Settings s;
    // The choice is a zero-based index: 3 means four voices.
    s.voiceCount = read.choice (0) + 1;
    s.spread = read.percent (1);
    s.detuneCents = read.plain (2);
    s.timingMs = read.plain (3);
    s.mix = read.percent (4);
    s.humanization = read.percent (5);
    for (std::size_t v = 0; v < 4; ++v)
    {
        // Skips the six ensemble entries and the earlier voices: for v = 2 the base is 18, and
        // that voice's pan is read at 23.
        const std::size_t base = 6 + 6 * v;
        auto& voice = s.voices[v];
        voice.enabled = read.on (base);
        voice.pitchSemitones = read.plain (base + 1);
        voice.formantSemitones = read.plain (base + 2);
        voice.timingMs = read.plain (base + 3);
        voice.levelDb = read.plain (base + 4);
        voice.pan = read.percent (base + 5);
    }
    s.bypass = bypass;
    return s;
}

namespace
{
// Both ends are allowed; a NaN or infinity fails.
bool within (float x, float lo, float hi) noexcept
{
    return std::isfinite (x) && x >= lo && x <= hi;
}
} // namespace

// Percent controls are checked as fractions, so a spread of 0..100 % is 0..1 here. One failing
// field makes Engine::setSettings refuse the whole set, even if it belongs to a voice past the
// count.
bool validateSettings (const Settings& s) noexcept
{
    if (s.voiceCount < 1 || s.voiceCount > 4 || ! within (s.spread, 0.0f, 1.0f) || ! within (s.detuneCents, 0.0f, 50.0f)
        || ! within (s.timingMs, 0.0f, 60.0f) || ! within (s.mix, 0.0f, 1.0f) || ! within (s.humanization, 0.0f, 1.0f))
        return false;
    for (const auto& v : s.voices)
        if (! within (v.pitchSemitones, -12.0f, 12.0f) || ! within (v.formantSemitones, -12.0f, 12.0f)
            || ! within (v.timingMs, 0.0f, 60.0f) || ! within (v.levelDb, -24.0f, 6.0f) || ! within (v.pan, -1.0f, 1.0f))
            return false;
    return true;
}

// The ensemble-wide fields and bypass do not count here, so two sets with different mixes can
// still compare as the same; operator== on Settings compares every field.
bool sameSettings (const Settings& a, const Settings& b) noexcept
{
    return a.voices == b.voices;
}

} // namespace orvik::voices
