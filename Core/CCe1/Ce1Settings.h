#pragma once

namespace orvik::ce1
{

// The chorus's controls as real values, in parameter order.
struct Settings
{
    bool vibrato = false;        // VIBRATO; CHORUS otherwise
    float chorusIntensity = 0.4f; // 0..1
    float vibratoRate = 0.35f;    // 0..1
    float vibratoDepth = 0.3f;    // 0..1
    bool dryWetRouting = true;    // DRY/WET; MIX otherwise
    float mix = 0.5f;             // 0..1
    float dryWetBlend = 1.0f;     // 0..1
    bool highInputLevel = false;  // HIGH input: the line is fed 10 dB lower
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::ce1
