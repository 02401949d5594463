#pragma once

#include "Core/C4000E/E4000Settings.h"
#include "engine/dsp/BiquadDesign.h"
#include "engine/dsp/RampedBiquad.h"

namespace orvik::e4000
{

// What the channel strip's sections and dynamics are designed from: the
// measured model grids of the two equaliser revisions, the filter tables,
// the compressor's fitted curve and its timing tables. Closed form and
// allocation-free, so the engine runs it on the audio thread when a setting
// moves.

// The eight sections of a channel block, in their order there.
enum Section
{
    highPass,
    lowPass,
    hfBand,
    hmfBand,
    lmfBand,
    lfBand,
    detectorHighPass,
    detectorLowPass,
    sectionCount
};

// The band models the grids hold.
enum class Band
{
    hfBell,
    hfShelf,
    hmf,
    lmf,
    lfBell,
    lfShelf
};

// One point of a band model: frequency multiplier m, gain scale a, the Q
// (bells and shelves) or the Q multiplier (HMF, LMF), and the HF bell's
// shelf scale b (0 elsewhere).
struct BandModel
{
    double m = 0.0, a = 0.0, q = 0.0, b = 0.0;
};

// The grid of a band in a revision (0 "BROWN", 1 "BLACK") at a frequency,
// a signed gain and (HMF, LMF) a Q: m, a and b interpolated linearly along
// each axis in turn, the Q geometrically; the HF bell looks up the gain's
// magnitude. Positions outside an axis are held at its ends.
BandModel lookupBandModel (Band band, int revision, double frequencyHz, double gainDb, double q) noexcept;

// A section's design: flat, or an analog prototype and the digitisation it
// takes.
struct SectionDesign
{
    enum Kind
    {
        flat,
        bilinear, // prewarped at prewarpHz
        matched
    };
    Kind kind = flat;
    AnalogSection analog {};
    double prewarpHz = 0.0;
};

// The design of section (one of the first six; the detector copies take
// the high-pass's and the low-pass's) for settings at a processing rate.
SectionDesign designSection (Section section, const Settings& settings, double processingRate) noexcept;

// Writes a design into a section, gliding over rampSamples (at once for 0).
void applyDesign (RampedBiquad& out, const SectionDesign& design, int rampSamples, double processingRate) noexcept;

// The flat section, b0 = 1, b1 = a1 and b2 = a2 from N = 1 / tan (pi / 48000)
// at every rate: the bilinear image of (s^2 + s + 1) / (s^2 + s + 1) at a
// prewarp of 1 Hz and 48 kHz.
void designFlat (RampedBiquad& out, int rampSamples) noexcept;

// The high-pass table at a corner frequency (17.5..350 Hz, held at the
// ends), interpolated linearly in hertz.
struct HighPassPoint
{
    double multiplier, q, gainDb;
};
HighPassPoint highPassAt (double hz) noexcept;

// The low-pass table (3000..14000 Hz, held at the ends).
struct LowPassPoint
{
    double multiplier, q;
};
LowPassPoint lowPassAt (double hz) noexcept;

// The compressor's static curve at a ratio and threshold: threshold offset
// T0, knee width W and make-up M in dB, and slope S.
struct CompressorCurve
{
    double thresholdOffset, kneeWidth, slope, makeUp;
};
CompressorCurve compressorCurve (double ratio, double thresholdDb) noexcept;

// The attack and pre-smoothing times of a release time, in milliseconds.
struct ReleaseTimes
{
    double attackMs, preSmoothingMs;
};
ReleaseTimes releaseTimes (double releaseS) noexcept;

// The gate's effective range for the range setting: 0, 20, 40 dB become 0,
// 25.77, 53.88 dB, linearly between.
double effectiveGateRange (double rangeDb) noexcept;

// One-pole coefficient 1 - exp (-1 / (max (1e-6, t) x fs)) of a time
// constant in seconds.
double onePoleCoefficient (double seconds, double fs) noexcept;

// Everything the dynamics read of the settings, at a processing rate.
struct DynamicsCoefficients
{
    bool compressor = false, gate = false, fastAttack = false;
    int gateMode = expand;
    double compThresholdDb = 0.0, gateThresholdDb = 0.0;
    CompressorCurve curve {};
    double preSmoothing = 0.0, attack = 0.0;                      // c(tp), c(ta)
    double fastRelease = 0.0, slowAttack = 0.0, slowRelease = 0.0; // c(0.05), c(0.5), c(0.36 release)
    double gateOpening = 0.0, gateClosing = 0.0;                  // c(0.001), c(gate release / 2.3)
    double gateRange = 0.0;                                       // Rg, dB
    double detectorDecay = 0.0;                                   // exp (-1 / (0.01 fs))
};
DynamicsCoefficients dynamicsCoefficients (const Settings& settings, double processingRate) noexcept;

} // namespace orvik::e4000
