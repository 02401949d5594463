#pragma once

namespace orvik::tape
{

// The tape path the machine plays: THRU is the input amplifier's dry
// signal, INPUT the input electronics alone, SYNC and REPRO the tape through
// the record head and one of the two playback heads.
enum Path
{
    pathThru = 0,
    pathInput = 1,
    pathSync = 2,
    pathRepro = 3
};

// The tape recorder's controls as real values. The field order is the
// machine's own grouping (levels, transport and tape, alignment, noise), not
// the parameter order; the converter fills each field from its parameter.
struct Settings
{
    float inputDb = 0.0f;  // -12..24
    float outputDb = 0.0f; // -24..12
    int speed = 1;         // 0 = 7.5, 1 = 15, 2 = 30 inches per second
    int tape = 1;          // formulation: "250", "456", "900", "GP9"
    int cal = 1;           // calibration level: +3, +6, +7.5, +9 dB
    int path = pathRepro;
    int emphasis = 0;      // 0 NAB, 1 CCIR
    float bias = 10.18f;   // volts, 0..15.5
    float hfRecordEq = 1.8f;
    float syncLf = 8.8f;
    float syncHf = 3.5f;
    float reproLf = 8.8f;
    float reproHf = 3.5f;
    bool autoCal = true; // the alignment controls and the bias are the machine's calibrated ones
    bool noise = false;  // hiss and hum
    float humDb = 0.0f;  // -25..25, offset from the machine's hum level
    float hissDb = 0.0f; // -25..25, offset from the tape's hiss level
    int humFrequency = 1; // 0 = 50 Hz, 1 = 60 Hz
    bool bypass = false;

    bool operator== (const Settings&) const = default;
};

} // namespace orvik::tape
