#pragma once

#include <cstdint>

#include "Core/CVeskel/VeskelSettings.h"

namespace orvik::veskel
{

// A second-order detector section, direct form I, a0 = 1.
struct DetectorSection
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a1 = 0.0, a2 = 0.0;
};

// The detector and gain of one dynamic band in one design bank. The
// detector memories hold {x1, x2, y1, y2} per channel lane and section;
// lane 0 carries the placement's one filtered value (left, right, mid or
// side), lane 1 the right channel of a Stereo band.
struct DynamicsState
{
    DetectorSection detectorSections[2] {};
    std::int32_t detectorSectionCount = 1;
    double detectorMemory[2][2][4] {}; // [lane][section][x1, x2, y1, y2]
    double envelope = 0.0;             // linear peak of the detector output
    double gainDb = 0.0;               // smoothed dynamic gain
    double appliedGainDb = 0.0;        // dynamic gain of the band's active design
    double autoThresholdDb = -60.0;
    double detectorLeft = 0.0, detectorRight = 0.0; // last detector outputs, for side-chain audition
    double envelopeAttack = 1.0, envelopeRelease = 1.0;
    double gainAttack = 1.0, gainRelease = 1.0;     // per control step
    double autoThresholdCoefficient = 0.0;          // per control step
    std::int32_t countdown = 0;        // 0: the first sample is a control step
    bool dynamicsOn = false;
    bool autoThresholdStarted = false;
};

// The control step runs once every this many samples.
inline constexpr int controlInterval = 16;

// The band's attack (A) or release (R) control as a factor of the global
// time: five points at 0, 25, 50, 75 and 100 %, interpolated
// logarithmically. At 50 % the factor is exactly 1.
double bandAttackFactor (double percent) noexcept;
double bandReleaseFactor (double percent) noexcept;

// Detector filter, time constants and coefficients of an active dynamic
// band of a gain shape; dynamicsOn set. The state is reset first. Audio
// thread (a bank is rebuilt there).
void setUpBandDynamics (DynamicsState& state, const Band& band, double attackMs, double releaseMs,
                        double sampleRate) noexcept;

// The gain the band moves towards for an overshoot X (level minus
// threshold, dB): Rack EQ range x tanh (max (X + 2.85, 0) / 12); Studio a
// soft knee 10 dB wide, then one dB of gain per dB of overshoot up to the
// range.
double dynamicTargetDb (double overshootDb, double rangeDb, bool rackCurve) noexcept;

// The threshold of this control step: the band's own, or with the
// automatic threshold the slow level estimate (moved by levelDb above
// -80 dB, held below) plus 6 dB within -60..0.
double controlThresholdDb (DynamicsState& state, const Band& band, double levelDb) noexcept;

// Level, threshold, gain law and smoothing of one control step (not the
// redesign). Returns true when the smoothed gain has moved 0.01 dB or more
// from the applied one, i.e. when the band must be redesigned.
bool runControlStep (DynamicsState& state, const Band& band) noexcept;

// One detector section on one value, direct form I: a non-finite output
// becomes 0 and clears the section's memories; outputs below 1e-300 are
// stored as 0.
inline double runDetectorSection (const DetectorSection& c, double* m, double x) noexcept
{
    double y = c.b0 * x + c.b1 * m[0] + c.b2 * m[1] - c.a1 * m[2] - c.a2 * m[3];
    if (! (y - y == 0.0))
    {
        m[0] = m[1] = m[2] = m[3] = 0.0;
        return 0.0;
    }
    m[1] = m[0];
    m[0] = x;
    m[3] = m[2];
    m[2] = (y < 1e-300 && y > -1e-300) ? 0.0 : y;
    return y;
}

} // namespace orvik::veskel
