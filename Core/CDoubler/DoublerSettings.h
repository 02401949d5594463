#pragma once

namespace orvik::doubler
{

// The doubler's controls as real values, in parameter order.
struct Settings
{
    float amount = 0.4f;       // 0..1
    float detune = 8.0f;       // cents, 0..50
    float delay = 20.0f;       // ms, 0..60
    float width = 1.0f;        // 0..1
    float mix = 0.4f;          // 0..1
    float modRate = 0.5f;      // Hz, 0.05..5
    float modDepth = 0.1f;     // 0..1
    float lowCut = 80.0f;      // Hz, 20..1000; 20 is off
    float highCut = 12000.0f;  // Hz, 2000..20000; 20000 is off
    float voice1Timing = 0.0f; // ms, 0..60
    float voice1Detune = 0.0f; // cents, -50..50
    float voice1Gain = 0.0f;   // dB, -24..6
    float voice1Pan = -1.0f;   // -1..1
    float voice2Timing = 10.0f;
    float voice2Detune = 0.0f;
    float voice2Gain = 0.0f;
    float voice2Pan = 1.0f;
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::doubler
