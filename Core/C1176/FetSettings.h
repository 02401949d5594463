#pragma once

namespace orvik::fet
{

// The FET limiter's parameters as real values, in parameter order.
struct Settings
{
    float input = -24.0f;      // input knob mark, -60..0
    float output = -24.0f;     // output knob mark, -60..0
    float attack = 4.0f;       // attack position 0..7; below 0.5 the limiter is off
    float release = 5.0f;      // release position 1..7
    int ratio = 0;             // 0..4: "4:1", "8:1", "12:1", "20:1", "ALL"
    int model = 0;             // revision: 0 "Bluey", 1 "Blacky"
    float sidechainHpf = 20.0f; // side-chain high-pass, 20..500 Hz; 20 leaves the detector unfiltered
    float mix = 1.0f;          // wet share 0..1
    float headroom = 0.0f;     // internal headroom, -12..12 dB
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

// Choice indices of `ratio` and `model`.
inline constexpr int ratioAll = 4;
inline constexpr int numRatios = 5;
inline constexpr int numRevisions = 2;

} // namespace orvik::fet
