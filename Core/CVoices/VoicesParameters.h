#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include <juce_core/juce_core.h>

#include "engine/ModuleEngine.h"
#include "engine/registry/ParameterDescriptor.h"

namespace orvik::voices
{

struct VoiceSettings
{
    bool enabled = true;
    float pitchSemitones = 0.0f;
    float formantSemitones = 0.0f;
    float timingMs = 0.0f;
    float levelDb = 0.0f;
    float pan = 0.0f; // -1 left .. 1 right

    bool operator== (const VoiceSettings&) const = default;
};

// The ensemble's controls as the converter writes them.
struct Settings
{
    int voiceCount = 4;       // 1..4
    float spread = 0.75f;     // 0..1
    float detuneCents = 8.0f; // 0..50
    float timingMs = 20.0f;   // 0..60
    float mix = 0.4f;         // 0..1
    float humanization = 0.15f;
    std::array<VoiceSettings, 4> voices {};
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

// Every field finite and within its range, all four voices whatever the
// count.
bool validateSettings (const Settings& s) noexcept;

// The four voices of a and b compared exactly.
bool sameSettings (const Settings& a, const Settings& b) noexcept;

// The thirty parameters of "c-voices", built once on first use.
ParameterSpan buildVoicesParameterDescriptors();

// Audio thread: normalised values in list order to settings. Nothing is
// clamped; the engine refuses what lies out of range.
Settings convertVoicesParameters (const float* values, std::size_t count, bool bypass);

// "c-voices" behind the core adapter, in its default, unprepared state
// (VoicesModule.cpp).
std::unique_ptr<ModuleEngine> createVoicesAdapter (std::size_t expectedCount, const juce::XmlElement* moduleElement);

} // namespace orvik::voices
