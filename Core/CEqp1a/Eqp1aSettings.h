#pragma once

namespace orvik::eqp1a
{

// The "Low Frequency", "High Frequency" and "Atten Frequency" choices.
inline constexpr int numLowFrequencies = 4;    // "20 CPS", "30 CPS", "60 CPS", "100 CPS"
inline constexpr int numHighFrequencies = 7;   // "3 KCS" .. "16 KCS"
inline constexpr int numAttenFrequencies = 3;  // "5 KCS", "10 KCS", "20 KCS"
inline constexpr int referenceHighFrequency = 3; // "8 KCS", the centre the others are levelled to

// The passive equaliser's controls as real values, in parameter order; the
// defaults are those of the parameter list.
struct Settings
{
    float lowBoost = 0.0f;   // knob 0..10
    float lowAtten = 0.0f;   // knob 0..10
    int lowFrequency = 1;    // 0..3
    float highBoost = 0.0f;  // knob 0..10
    float bandwidth = 5.0f;  // knob 0..10: sharp at 0, broad at 10
    int highFrequency = referenceHighFrequency; // 0..6
    float highAtten = 0.0f;  // knob 0..10
    int attenFrequency = 1;  // 0..2
    bool eqIn = true;        // the network in circuit; off, the amplifier and transformer still colour
    float inputTrimDb = 0.0f;  // -24..24
    float outputTrimDb = 0.0f; // -24..24
    float headroomDb = 0.0f;   // -12..12: drive into the amplifier and transformer, undone after them
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::eqp1a
