#pragma once

namespace orvik::opto
{

// Real values in parameter order; both levellers share them (the
// solid-state unit keeps calibration and headroom at 0).
struct Settings
{
    float peakReduction = 35.0f; // position 0..100
    float gain = 0.0f;           // position 0..100
    bool limit = false;
    float hfEmphasis = 0.0f; // 0..1
    bool linked = true;
    float mix = 1.0f; // 0..1
    float inputTrim = 0.0f;  // dB
    float outputTrim = 0.0f; // dB
    float calibration = 0.0f; // dB
    float headroom = 0.0f;    // dB
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::opto
