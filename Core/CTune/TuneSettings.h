#pragma once

#include <cstdint>

namespace orvik::tune
{

enum Mode : std::int32_t
{
    studio = 0, // 50 ms of latency, the careful analysis and the note stabiliser
    live = 1,   // 2.1875 ms
    zeroMs = 2  // no latency, with pitch prediction
};

// The module's controls as the converter writes them, in parameter order
// apart from the mask, which comes second.
struct RackSettings
{
    std::int32_t key = 0;            // pitch class of the tonic, C = 0
    std::int32_t customNoteMask = 0; // 0..4095; 0: the scale's own notes
    std::int32_t scale = 0;          // choice index of "scale"
    float hardNatural = 50.0f;       // 0..100
    std::int32_t noteOverride = -1;  // -1 none, else a pitch class
    float lean = 0.0f;               // -100..100
    float amount = 1.0f;             // 0..1
    float voiceTuning = 0.0f;        // cents, -50..50
    std::int32_t mode = studio;
    bool bypass = false;

    bool operator== (const RackSettings&) const = default;
};

// What the analysis, the note choice and the resynthesis work with, derived
// from RackSettings at every application.
struct CorrectionSettings
{
    std::int32_t key = 0;
    std::int32_t noteOverride = -1;
    std::int32_t leanDirection = 0; // -1, 0, +1
    std::int32_t scaleId = 0;       // internal scale number (Core/ScaleMasks.h)
    std::int32_t customNoteMask = 0;
    double hardNatural = 50.0;
    double amount = 1.0;
    double voiceTuning = 0.0;
    std::int32_t effectiveMode = studio;
    bool bypass = false;

    bool operator== (const CorrectionSettings&) const = default;
};

// One analysis result, applied to the delayed audio at sample `time`.
struct PitchEstimate
{
    std::int64_t time = 0;
    bool voiced = false;
    double frequency = 0.0; // Hz
    double midi = 0.0;      // fractional MIDI note, A4 = 440 Hz = 69
    double confidence = 0.0;
};

// Every field within its range (the engine's settings checks). A negative
// scale passes: the derivation holds it to the first choice.
bool isValidSettings (const RackSettings& s) noexcept;
bool isValidSettings (const CorrectionSettings& s) noexcept;

// The correction settings of s: the lean as a direction (beyond +-33 %), the
// scale choice as its internal number, and STUDIO played as LIVE while the
// host asks for low latency.
CorrectionSettings deriveCorrection (const RackSettings& s, bool lowLatency) noexcept;

// The note a pitch (fractional MIDI) is corrected to: 0..127, or -1 for an
// invalid pitch or settings. Ties go to the lower note.
int chooseScaleNote (const CorrectionSettings& s, double midi) noexcept;

// Latency of a mode at a rate, in samples.
int latencyOfMode (std::int32_t mode, double sampleRate) noexcept;

} // namespace orvik::tune
