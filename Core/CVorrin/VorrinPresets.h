#pragma once

#include <array>

// The 36 presets that drive the grain effect's "Vorrin" model, the rule
// that scales four of each row's values by the "C'XS" control, and the
// tempo-synced echo time.
namespace orvik::vorrin
{

inline constexpr int presetCount = 36;

// One row of the table: an identifier, the label (the "Preset" choice of the
// same index) and seven numbers.
struct VorrinPreset
{
    const char* identifier;
    const char* label;
    double pitchSemitones; // main grain shifter, semitones
    double pitchWobble;    // two-LFO pitch modulation depth, 0..1 (scaled by XS)
    double echoMs;         // echo delay, ms (tempo-synced under "TEMPO")
    double echoFeedback;   // 0..1, times 0.955 in the loop (scaled by XS)
    double reverbAmount;   // network decay and send, 0..1 (scaled by XS)
    double noiseAmount;    // envelope-following noise level, 0..1 (scaled by XS)
    double outputGainDb;   // gain of the preset path, dB
};

extern const std::array<VorrinPreset, presetCount> vorrinPresets;

// What the engine plays of a row at an XS amount, in the row's order.
struct PresetValues
{
    double pitchSemitones = 0.0;
    double pitchWobble = 0.0;
    double echoMs = 0.0;
    double echoFeedback = 0.0;
    double reverbAmount = 0.0;
    double noiseAmount = 0.0;
    double outputGainDb = 0.0;
};

// XS 0 silences a scaled value, 0.5 gives the table's, 1 gives min (1, k v)
// with k = 1 / v held to 4/3..4.
double xsCurve (double v, double x) noexcept;

// Any index (held to 0..35) and any XS amount (held to 0..1). Audio-thread
// safe.
PresetValues readPreset (int index, double xsAmount) noexcept;

// The division of the beat at this tempo (20..999 BPM, 140 otherwise)
// closest in ratio to echoMs among those within 69..1333 ms, ties to the
// earlier division; echoMs itself when none lies there; held to 69..1333.
double syncEchoTime (double echoMs, double bpm) noexcept;

} // namespace orvik::vorrin
