#pragma once

namespace orvik::buscomp
{

// The bus compressor's controls as real values, in parameter order. The
// initial values are the engine's stored settings before any preparation.
struct Settings
{
    float threshold = 20.0f;   // dB, -20..20
    float makeup = 0.0f;       // dB, -5..15
    int attack = 4;            // choice 0..6
    int release = 6;           // choice 0..6; 6 is "AUTO"
    int ratio = 1;             // choice 0..6; 6 is "X"
    float sidechainHp = 20.0f; // Hz, 20..185; 20.5 and below take the filter out
    float mix = 1.0f;          // wet share 0..1
    bool in = true;            // false fades to the dry signal like bypass
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::buscomp
