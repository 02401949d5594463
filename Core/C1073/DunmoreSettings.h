#pragma once

namespace orvik::dunmore
{

// The preamp's controls as real values, in parameter order; the defaults
// are those of the parameter list, which prepare puts in force.
struct Settings
{
    int input = 0;               // 0 line, 1 mic
    int inputGain = 2;           // 0..18: -10 dB to +80 dB in 5 dB steps
    bool micImpedanceLo = false; // mic input only: x0.75
    bool pad = false;            // mic input only: -20 dB
    bool eq = true;              // the high-pass and the three bands in circuit
    bool phaseInverted = false;
    float highGainDb = 0.0f;     // -16..16
    int midFrequency = 3;        // 0..6: off, 0.36, 0.7, 1.6, 3.2, 4.8, 7.2 kHz
    float midGainDb = 0.0f;      // -18..18
    int lowFrequency = 3;        // 0..4: off, 35, 60, 110, 220 Hz
    float lowGainDb = 0.0f;      // -16..16
    int highPass = 0;            // 0..4: off, 50, 80, 160, 300 Hz
    float outputDb = 0.0f;       // -24..10
    float headroomDb = 0.0f;     // -12..12: drive into the clipping stages, undone after them
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::dunmore
