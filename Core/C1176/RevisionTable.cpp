/*
 * Holds the constants of the two revisions and the two lookups that read between their tabulated
 * points. knobLevelDb turns a knob mark into a level, interpolating linearly in dB with a fade
 * near the stop. positionSeconds turns an attack or release position into a time, interpolating
 * the logarithm. Both are pure functions of their arguments and limit the control value to the
 * tabulated range before indexing.
 */
#include "Core/C1176/RevisionTable.h"

#include <algorithm>
#include <cmath>

namespace orvik::fet
{

// clang-format off
const RevisionTable revisionTables[2] = {
    { // "Bluey"
        .inputGainDb        = { -11.76f, -6.66f, -3.06f, 0.54f, 3.74f, 7.38f, 10.62f, 13.93f, 17.16f, 20.29f, 22.99f, 25.53f, 27.4f, 28.27f, 28.45f },
        .outputGainDb       = { -36.44f, -25.07f, -17.14f, -7.92f, -0.27f, 5.53f, 10.62f, 16.15f, 20.0f, 23.16f, 26.0f, 28.3f, 29.95f, 30.91f, 31.07f },
        .referenceDb        = 10.62f,
        .thresholdDb        = { -30.4f, -27.1f, -26.43f, -24.71f, -32.4f },
        .effectiveRatio     = { 6.0f, 10.9f, 17.0f, 38.0f, 16.0f },
        .kneeDb             = { 14.0f, 7.0f, 4.0f, 1.0f, 4.0f },
        .releaseSeconds     = { 2.16f, 1.85f, 1.21f, 0.52f, 0.07f },
        .attackSeconds      = { 0.018f, 0.0136f, 0.0091f, 0.0045f, 0.00091f },
        .releaseBiasDb      = 6.5f,
        .memoryShare        = 0.53f,
        .memoryFloorSeconds = 0.29f,
        .distortionAmount   = 0.0058f,
        .distortionExponent = 0.5f,
        .evenFloor          = 0.02f,
        .amplifierDrive     = 0.82f,
        .amplifierBias      = 0.02f,
        .positiveClipLimit  = 0.34f,
        .negativeClipLimit  = 0.48f,
    },
    { // "Blacky"
        .inputGainDb        = { -15.53f, -12.81f, -5.19f, -3.13f, -0.82f, 5.23f, 9.0f, 12.87f, 14.37f, 15.96f, 17.84f, 21.97f, 22.3f, 22.36f, 22.39f },
        .outputGainDb       = { -35.26f, -25.97f, -17.18f, -9.11f, -2.36f, 3.61f, 9.0f, 13.95f, 17.91f, 21.57f, 24.75f, 27.31f, 29.28f, 30.66f, 30.81f },
        .referenceDb        = 9.0f,
        .thresholdDb        = { -28.75f, -26.18f, -24.69f, -22.91f, -30.75f },
        .effectiveRatio     = { 5.9f, 10.8f, 17.0f, 32.0f, 16.0f },
        .kneeDb             = { 8.0f, 7.0f, 2.5f, 1.3f, 4.0f },
        .releaseSeconds     = { 1.82f, 1.5f, 0.93f, 0.33f, 0.0727f },
        .attackSeconds      = { 0.0086f, 0.0064f, 0.0043f, 0.0021f, 0.00054f },
        .releaseBiasDb      = 0.0f,
        .memoryShare        = 0.25f,
        .memoryFloorSeconds = 0.85f,
        .distortionAmount   = 0.0176f,
        .distortionExponent = 0.71f,
        .evenFloor          = 0.02f,
        .amplifierDrive     = 0.936f,
        .amplifierBias      = -0.035f,
        .positiveClipLimit  = 0.0f,
        .negativeClipLimit  = 0.0f,
    },
};
// clang-format on

double knobLevelDb (const float (&column)[numKnobMarks], float referenceDb, float v) noexcept
{
    const double floorDb = (double) referenceDb - 200.0;
    // Written as a negation so that NaN also takes the floor, 200 dB under the reference: -189.38
    // dB for "Bluey".
    if (! (v > -60.0f))
        return floorDb;

    const float c = std::clamp (v, knobMarks[0], knobMarks[numKnobMarks - 1]);
    int i = 0;
    // Picks the last mark strictly below c, which relies on ascending marks. The loop stops one
    // short of the end, so i + 1 stays a valid index; a c exactly on a mark ends the segment below
    // it, with f = 1.
    if (c > knobMarks[1])
        for (int m = 1; m < numKnobMarks - 1; ++m)
            if (knobMarks[m] < c)
                i = m;
    const double f = ((double) c - knobMarks[i]) / ((double) knobMarks[i + 1] - knobMarks[i]);
    const double level = column[i] + f * ((double) column[i + 1] - column[i]);

    // At -48 the fade term is 20 log10 (12 / 12) = 0 dB, so the two branches meet without a step.
    // At -54 it is 20 log10 (6 / 12), about -6 dB.
    if (v >= -48.0f)
        return level;
    // Below the last mark the knob fades the signal out towards its stop.
    return std::max (level + 20.0 * std::log10 (((double) v + 60.0) / 12.0), floorDb);
}

double positionSeconds (const float (&times)[numPositionPoints], float p) noexcept
{
    // The table points sit 1.5 positions apart from position 1; anything below 1, or NaN, takes
    // the first time.
    const double d = p >= 1.0f ? ((double) std::min (p, 7.0f) - 1.0) / 1.5 : 0.0;
    // Position 7 gives d = 4; the limit keeps i at 3 and f becomes 1, so the last time is reached
    // without reading past it.
    const int i = std::min ((int) std::floor (d), numPositionPoints - 2);
    const double f = d - i;
    // A geometric blend, so the times must be above zero. "Bluey" release at position 5: d = 2.67,
    // between 1.21 s and 0.52 s, gives about 0.69 s.
    return std::exp ((1.0 - f) * std::log ((double) times[i]) + f * std::log ((double) times[i + 1]));
}

} // namespace orvik::fet
