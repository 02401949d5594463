#pragma once

namespace orvik::fet
{

inline constexpr int numKnobMarks = 15;
inline constexpr int numPositionPoints = 5;

// The printed marks of the input and output knobs, in the knob's dB-like units.
inline constexpr float knobMarks[numKnobMarks] = { -47.85f, -41.78f, -36.0f, -33.0f, -30.0f, -27.0f, -24.0f, -21.0f,
                                                   -18.0f,  -15.0f,  -12.0f, -9.0f,  -6.0f,  -3.0f,  0.0f };

// One revision of the limiting amplifier, measured. The per-ratio rows are
// indexed by the `ratio` choice; the position rows hold the times at the
// positions 1, 2.5, 4, 5.5 and 7.
struct RevisionTable
{
    float inputGainDb[numKnobMarks];  // input stage gain at each knob mark
    float outputGainDb[numKnobMarks]; // output stage gain at each knob mark
    float referenceDb;                // input gain at the -24 mark: the knob's unity point
    float thresholdDb[5];
    float effectiveRatio[5];
    float kneeDb[5];
    float releaseSeconds[numPositionPoints];
    float attackSeconds[numPositionPoints];
    float releaseBiasDb;       // slow releases aim this many dB past zero reduction
    float memoryShare;         // share of the reduction a fast release remembers
    float memoryFloorSeconds;  // releases faster than this keep a memory that fades this slowly
    float distortionAmount;
    float distortionExponent;
    float evenFloor;           // least cubic share of the FET's nonlinearity
    float amplifierDrive;
    float amplifierBias;       // asymmetry of the amplifier, the source of even harmonics
    float positiveClipLimit;   // 0: no clip
    float negativeClipLimit;   // 0: no clip
};

// Indexed by the `model` choice.
extern const RevisionTable revisionTables[2];

// The level (dB) a knob column gives at knob value v: interpolated between
// the marks, fading out below -48 and floored at reference - 200 from -60.
double knobLevelDb (const float (&column)[numKnobMarks], float referenceDb, float v) noexcept;

// The time a position row gives at position p (1..7; below 1 acts as 1),
// interpolated geometrically between the table points.
double positionSeconds (const float (&times)[numPositionPoints], float p) noexcept;

} // namespace orvik::fet
