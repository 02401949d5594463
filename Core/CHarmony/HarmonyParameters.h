#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::harmony
{

struct VoiceSettings
{
    int interval = 0; // 0 Unison, 1 Third, 2 Fifth, 3 Octave
    float gainDb = 0.0f;
    float pan = 0.0f; // -1 left .. 1 right
    float timingMs = 0.0f;
    float formantSemitones = 0.0f;
    bool enabled = true;
    bool muted = false;
    bool below = false;

    bool operator== (const VoiceSettings&) const = default;
};

// The harmoniser's controls as the converter writes them; the defaults are
// the parameter list's.
struct Settings
{
    int key = 0;         // pitch class of the key, C = 0
    int scale = 1;       // 0 Major, 1 Minor, 2 Chromatic
    int linkedNotes = 0; // the key links' note mask while "key-link" is ON, else 0
    int voiceCount = 2;
    float levelDb = 0.0f;
    float mix = 0.35f;
    bool keySet = true;
    std::array<VoiceSettings, 4> voices { { { 1, 0.0f, -0.5f, 20.0f, 0.0f, true, false, false },
                                            { 2, 0.0f, 0.5f, 30.0f, 0.0f, true, false, false },
                                            { 3, -6.0f, -0.8f, 10.0f, 0.0f, true, false, false },
                                            { 0, -6.0f, 0.8f, 40.0f, 0.0f, true, false, false } } };
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

// Every field finite and within its range, all four voices whatever the
// count.
bool validateSettings (const Settings& s) noexcept;

// The four voices of a and b compared exactly.
bool sameSettings (const Settings& a, const Settings& b) noexcept;

// The forty parameters of "c-harmony", built once on first use.
ParameterSpan buildHarmonyParameterDescriptors();

// Audio thread: normalised values in list order to settings; "linked-notes"
// is read only while "key-link" is ON. Nothing is clamped.
Settings convertHarmonyParameters (const float* values, std::size_t count, bool bypass);

// "c-harmony" behind the core adapter, in its default, unprepared state
// (HarmonyModule.cpp).
std::unique_ptr<ModuleEngine> createHarmonyAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::harmony
