#include "Core/COpto/LevelerProfile.h"

#include <algorithm>
#include <cmath>

#include "engine/CoreFrame.h"

namespace orvik::opto
{

// The valve unit: three parallel followers, the slowest (a 5 s memory)
// carrying 58 % of the cell; a biased tanh stage with its DC blocker and a
// soft output clip.
const LevelerProfile valveLevelerProfile = {
    .cell = { { 0.09f, 0.002, 0.014 }, { 0.33f, 0.002, 0.17 }, { 0.58f, 0.03, 5.0 } },
    .slow = { 0.0f, 1.0, 1.0 },
    .limitAmount = 0.04f,
    .peakReductionPositions = { 8, 16, 28, 39, 50, 61, 72, 84, 95, 100 },
    .peakReductionGainsDb = { 5.6f, 8.87f, 12.97f, 19.07f, 23.57f, 27.97f, 36.07f, 42.37f, 46.57f, 47.57f },
    .peakReductionPointCount = 10,
    .gainPositions = { 8, 22, 36, 50, 64, 78, 92, 100, 100, 100 },
    .gainMakeupDb = { -14.82f, 1.0f, 9.49f, 14.5f, 19.77f, 30.24f, 36.65f, 37.7f, 37.7f, 37.7f },
    .gainPointCount = 8,
    .detectorHfRollOffShare = 0.35f,
    .solidStateAmplifier = 0,
    .amplifierDrive = 0.06f,
    .amplifierBias = 0.15f,
    .outputClipLevel = 1.6f,
    .inputTransformerCornerHz = 20.0f, .inputTransformerSaturation = 0.3f,
    .outputTransformerCornerHz = 20.0f, .outputTransformerSaturation = 0.4f,
    .defaultGainPosition = 21.1f,
};

// The solid-state unit: a fast and a main follower whose release depends on
// how long the program has been loud, over a 35 s slow follower holding 56 %
// as a floor; a symmetric soft amplifier and no clip.
const LevelerProfile solidStateLevelerProfile = {
    .cell = { { 0.15f, 0.001, 0.008 }, { 0.85f, 0.0015, 0.85 }, { 0.0f, 1.0, 1.0 } },
    .slow = { 0.56f, 0.62, 35.0 },
    .limitAmount = 0.045f,
    .peakReductionPositions = { 20, 30, 40, 50, 60, 70, 80, 90, 100, 100 },
    .peakReductionGainsDb = { -5.2f, 3.67f, 12.57f, 20.27f, 26.77f, 32.07f, 36.27f, 39.27f, 40.97f, 40.97f },
    .peakReductionPointCount = 9,
    .gainPositions = { 12.5f, 25, 37.5f, 50, 62.5f, 75, 87.5f, 100, 100, 100 },
    .gainMakeupDb = { -16.61f, -10.5f, -4.4f, 1.71f, 7.81f, 13.92f, 20.02f, 26.13f, 26.13f, 26.13f },
    .gainPointCount = 8,
    .detectorHfRollOffShare = 0.0f,
    .solidStateAmplifier = 1,
    .amplifierDrive = 0.06f,
    .amplifierBias = 0.0f,
    .outputClipLevel = 0.0f,
    .inputTransformerCornerHz = 20.0f, .inputTransformerSaturation = 0.3f,
    .outputTransformerCornerHz = 20.0f, .outputTransformerSaturation = 0.4f,
    .defaultGainPosition = 46.5f,
};

double pointTableLaw (double position, const float* positions, const float* valuesDb, int count) noexcept
{
    if (position <= positions[0])
        return std::max (0.0, position / positions[0]) * decibelsToGain (valuesDb[0]);

    const int lastSegment = std::max (1, count - 1);
    int k = 1;
    while (k < lastSegment && position > positions[k])
        ++k;

    const double t = std::clamp ((position - positions[k - 1]) / (positions[k] - positions[k - 1]), 0.0, 1.0);
    return decibelsToGain ((float) (valuesDb[k - 1] + t * (valuesDb[k] - valuesDb[k - 1])));
}

double LevelerProfile::peakReductionGain (double position) const noexcept
{
    return pointTableLaw (position, peakReductionPositions, peakReductionGainsDb, peakReductionPointCount);
}

double LevelerProfile::makeupGain (double position) const noexcept
{
    return pointTableLaw (position, gainPositions, gainMakeupDb, gainPointCount);
}

} // namespace orvik::opto
