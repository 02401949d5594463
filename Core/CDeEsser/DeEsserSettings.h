#pragma once

namespace orvik::deesser
{

// Real values in parameter order. Unlike most modules nothing is scaled:
// sensitivity and mix stay in percent.
struct Settings
{
    float sensitivity = 50.0f; // 0..100 %
    float smoothing = 25.0f;   // 0..50 ms; half of it is the look-ahead
    float tonal = 0.0f;        // dB, -96 and below mutes
    float sibilance = 0.0f;    // dB, -96 and below mutes
    bool tonalSolo = false;
    bool sibilanceSolo = false;
    float mix = 100.0f;           // 0..100 %
    float output = 0.0f;          // dB
    bool split = false;           // SPLIT: the gains act above the crossover only
    float frequency = 6000.0f;    // crossover, Hz
    float detectorLow = 5600.0f;  // detector high-pass corner, Hz
    float detectorHigh = 20000.0f; // detector low-pass corner, Hz
    float detectorAttack = 0.0f;  // ms; 0 derives it from smoothing
    float detectorRelease = 0.0f; // ms; 0 derives it from smoothing
    bool detectorAudition = false;
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::deesser
