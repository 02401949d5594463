#pragma once

#include <cstdint>

namespace orvik::glimra
{

// The shimmer reverb's controls as real values. The member defaults are the
// parameter list's defaults, which every preparation installs before the
// module's own values arrive.
struct Settings
{
    float startMs = 0.0f;            // 0..1000: the time at which the decay starts
    float endMs = 2500.0f;           // 50..10000: the time at which it has died away
    float size = 0.5f;               // 0..1
    float mix = 0.25f;               // wet share 0..1
    float width = 1.0f;              // 0..2, the side signal's gain
    bool freeze = false;
    bool reverse = false;
    float sparkle = 0.2f;            // 0..1, the high shelf's share of +10.76 dB
    float modulation = 0.2f;         // 0..1, the lines' modulation depth
    float shimmerFrequency = 0.5f;   // 0..1, where the long-ringing band starts
    std::int32_t shimmerMultiplier = 1; // 0..2: "2x", "4x", "6x"
    float dampingLowHz = 80.0f;      // 20..2000
    float dampingHighHz = 12000.0f;  // 1000..20000
    float sidesFilter = 0.5f;        // 0..1, the side high-pass 20..2000 Hz
    float tone = 0.5f;               // 0..1, the tilt -6..+6 dB
    float gateThresholdDb = -80.0f;  // -80..0; at -79.9 or below the gate is off
    float gateReleaseMs = 200.0f;    // 1..1000
    float ducker = 0.2f;             // 0..1
    bool duckerGentle = true;        // "GENTLE" rather than "FAST"
    bool syncStart = false;
    bool syncEnd = false;
    std::int32_t startDivision = 4;  // 0..17, a tempo-sync division
    std::int32_t endDivision = 15;   // 0..17
    std::int32_t resolution = 2;     // 0 Eco, 1 Basic, 2 High, 3 Pristine
    bool shimmer = false;
    float smoothing = 0.0f;          // 0..1, the depth of the three smoothing cuts
    float transients = 0.0f;         // -1..1: below 0 lifts, above 0 lowers the attacks into the network
    bool wetLock = false;            // kept only for the processor's preset loads; no effect on the sound
    bool bypass = false;

    // Exact, field by field: a NaN is never equal.
    bool operator== (const Settings&) const = default;
};

enum Resolution : std::int32_t
{
    eco = 0,
    basic = 1,
    high = 2,
    pristine = 3
};

// Audio-thread safe. True when every field lies within its range: floats
// finite (a negative zero counts as 0), index fields compared as unsigned.
bool validateSettings (const Settings& s) noexcept;

// Exact comparison of every field (a NaN never equal).
inline bool sameSettings (const Settings& a, const Settings& b) noexcept
{
    return a == b;
}

} // namespace orvik::glimra
