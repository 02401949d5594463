#pragma once

#include <cstdint>

namespace orvik::vorrin
{

// The grain effect's controls as real values, in this order.
struct Settings
{
    std::int32_t preset = 0;  // 0..35, a row of the preset table
    float xsAmount = 0.5f;    // "C'XS", 0..1
    float mix = 0.35f;        // 0..1
    bool tempoSync = false;   // "Timing" is "TEMPO"
    bool bypass = false;
    bool wyvelModel = false;  // "Voice model" is "T-Wyvel"
    bool preserveFormants = false; // "Formants" is "Preserve"
    float lowerPitch = -12.0f; // semitones, -12..12
    float upperPitch = 12.0f;
    float lowerLevel = 0.35f;  // 0..1
    float upperLevel = 0.5f;
    float voiceWidth = 1.0f;   // 0..2

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::vorrin
