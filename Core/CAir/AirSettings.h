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

} // namespace orvik::air
