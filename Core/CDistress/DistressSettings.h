#pragma once

namespace orvik::distress
{

// Real values of the twelve parameters, in parameter order, plus the rack's
// bypass flag. The knob fields are positions 0..10.5 that the engine's laws
// turn into gains and times.
struct Settings
{
    float input = 5.0f;
    float attack = 5.0f;
    float release = 5.0f;
    float output = 6.5f;
    int ratio = 4;      // 0 "1:1" ... 7 "NUKE"
    int distortion = 0; // 0 "Clean", 1 "Dist 2", 2 "Dist 3"
    bool audioHp = false;
    bool detectorHp = false;
    bool detectorHf = false;
    bool link = false;  // true: "Stereo"
    float mix = 1.0f;   // wet share 0..1
    float headroom = 16.0f; // dB, 4..28; 16 is neutral
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::distress
