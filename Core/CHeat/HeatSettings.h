#pragma once

namespace orvik::heat
{

// The saturation styles, in the order of the "style" choice.
inline constexpr int warm = 0;
inline constexpr int hot = 1;
inline constexpr int console = 2;
inline constexpr int iron = 3;
inline constexpr int numStyles = 4;

// The saturation module's controls as real values, in parameter order; the
// defaults are those of the parameter list.
struct Settings
{
    int style = warm;              // 0..3: "WARM", "HOT", "CONSOLE", "IRON"
    float drive = 4.0f;            // dB, 0..24
    float tone = 0.0f;             // dB, -6..6: tilt of the added harmonics around 1 kHz
    float mix = 0.5f;              // wet share, 0..1
    float output = 0.0f;           // dB, -24..12
    float lowCut = 30.0f;          // Hz, 10..500: below it the signal is not saturated
    float highCut = 18000.0f;      // Hz, 2000..22000: low-pass of the added harmonics
    float asymmetry = 0.0f;        // 0..1
    float bias = 0.0f;             // 0..1: programme-dependent shift of the operating point
    bool levelCompensation = true;
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::heat
