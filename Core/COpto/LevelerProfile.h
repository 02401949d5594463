#pragma once

namespace orvik::opto
{

// One follower of the optical cell: how much of the cell output it carries
// and how fast it follows the detector up and down.
struct CellComponent
{
    float weight;
    double attackSeconds;
    double releaseSeconds;
};

// Knob tables hold up to this many points; unused slots repeat the last one.
inline constexpr int profilePointSlots = 10;

// Everything that makes one leveller valve and the other solid-state; the
// engine code is the same for both.
struct LevelerProfile
{
    CellComponent cell[3];
    CellComponent slow; // weight 0: no slow floor and no program-dependent release
    float limitAmount;  // share of the un-reduced signal the detector hears in LIMIT
    float peakReductionPositions[profilePointSlots];
    float peakReductionGainsDb[profilePointSlots];
    int peakReductionPointCount;
    float gainPositions[profilePointSlots];
    float gainMakeupDb[profilePointSlots];
    int gainPointCount;
    float detectorHfRollOffShare;
    int solidStateAmplifier; // 1: x / sqrt(1 + (drive x)^2); 0: biased tanh stage
    float amplifierDrive;
    float amplifierBias;
    float outputClipLevel; // 0: no clip stage
    float inputTransformerCornerHz, inputTransformerSaturation;
    float outputTransformerCornerHz, outputTransformerSaturation;
    float defaultGainPosition; // about 0 dB of makeup

    // Linear detector gain of a peak-reduction position (0..100).
    double peakReductionGain (double position) const noexcept;

    // Linear makeup gain of a gain position (0..100).
    double makeupGain (double position) const noexcept;
};

extern const LevelerProfile valveLevelerProfile;
extern const LevelerProfile solidStateLevelerProfile;

// The knob law shared by both tables: below the first point the gain fades
// linearly to silence at position 0, between points it interpolates in dB,
// beyond the last point it holds. Returns a linear gain.
double pointTableLaw (double position, const float* positions, const float* valuesDb, int count) noexcept;

} // namespace orvik::opto
