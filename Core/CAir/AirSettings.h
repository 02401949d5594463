#pragma once

namespace orvik::air
{

// The air band's controls as real values, in parameter order.
struct Settings
{
    float midAir = 0.0f;  // 0..1
    float highAir = 0.0f; // 0..1
    bool link = false;    // kept and compared; the two channels are detected apart
    float trim = 0.0f;    // dB, -12..0
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

// Audio thread. The engine takes any settings, so the core adapter checks
// them here (AirParameters.cpp): the link switch is a flag and the bypass
// comes from the rack; only the three continuous values can leave their
// ranges.
bool isWithinRange (const Settings& s) noexcept;

} // namespace orvik::air
