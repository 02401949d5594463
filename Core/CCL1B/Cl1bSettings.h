#pragma once

namespace orvik::cl1b
{

// The gain reduction can follow one of three timing systems.
enum Timing
{
    timingFixed = 0,  // program timing, fixed per sound model
    timingManual = 1, // the attack and release knobs
    timingFixMan = 2  // the slower of the two at every moment
};

enum SidechainLowCut
{
    lowCutOff = 0,
    lowCut80Hz = 1,
    lowCut220Hz = 2
};

// Real parameter values in parameter order, then the rack's bypass flag.
// The defaults are the engine's stored settings before any are applied.
struct Settings
{
    float threshold = -18.0f;  // dBFS, -62..-2
    float ratio = 3.0f;        // 2..10
    float outputVolume = 0.0f; // dB, -20..30
    float attack = 10.0f;      // knob, ms, 0.5..300
    float release = 0.3f;      // knob, s, 0.05..10
    int timing = timingManual;
    bool linking = true;       // "Linked"
    float parallel = 1.0f;     // wet share 0..1
    float inputTrim = 0.0f;    // dB, -24..24
    float outputTrim = 0.0f;   // dB, -24..24
    int sidechainLowCut = lowCutOff;
    bool voicing = false;      // true: "Modern", false: "Hardware"
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::cl1b
