#pragma once

#include <array>
#include <cmath>

namespace orvik::vt7
{

inline constexpr int modelSize = 75;

// The fitted valve model. "Hz" entries are one-pole corner frequencies.
// clang-format off
inline constexpr std::array<double, modelSize> modelTable = {
    3.1394,                                                                     // 0 first output high-pass, Hz
    0.0875,                                                                     // 1 second output high-pass, Hz
    116.764,                                                                    // 2 low shelf corner, Hz
    1.15342,                                                                    // 3 low shelf gain
    10727.3,                                                                    // 4 high shelf corner, Hz
    1.1175,                                                                     // 5 high shelf gain
    20.0,                                                                       // 6 slow input level filter, Hz
    0.174243,                                                                   // 7 weight of the squared slow level
    0.225126,                                                                   // 8 numerator weight of the high-frequency bias
    110.0,                                                                      // 9 detector high-pass of "Link HPF", Hz
    -100.0, -0.57382, 8.03582, 17.1467, 20.1343, 23.71, 25.5972, 27.769, 29.4887, // 10-18 threshold dB at knob 0, 10, 25, 37.5, 50, 62.5, 75, 87.5, 100
    0.88678, 4.2599, -0.445404, 4.62747, 143.33, 0.51059,                       // 19-24 curve entry 0 (knee 0): a0..a5
    1.30526, 2.1375, -0.205109, -61.0, 157.128, 1.00313,                        // 25-30 curve entry 1 (knee 50)
    1.43898, 2.3875, -0.266571, -59.0, 26.4894, 0.9,                            // 31-36 curve entry 2 (knee 100)
    0.000839135, 0.00198123, 0.00530558, 0.0178019, 0.0521829,                  // 37-41 attack s at knob 0, 25, 50, 75, 100
    0.00829933, 0.0427565, 0.22719, 1.23201, 5.64659,                           // 42-46 release s at knob 0, 25, 50, 75, 100
    1.23314, 1.0, 0.767627,                                                     // 47-49 time factor at knee 0, 50, 100
    122.251,                                                                    // 50 middle input level filter, Hz
    0.000601859,                                                                // 51 weight of the middle level term
    0.574006,                                                                   // 52 denominator weight of the high-frequency bias
    15434.0,                                                                    // 53 smoothing frequency at knee 50, Hz
    1.0,                                                                        // 54 scale of the negative detector half
    0.000213335, 0.232194, 0.117064,                                            // 55-57 asymmetry amount at knee 0, 50, 100
    0.013701, 3.2877, 1.48427,                                                  // 58-60 asymmetry exponent at knee 0, 50, 100
    833.066,                                                                    // 61 high-frequency split, Hz
    240.61,                                                                     // 62 high-frequency envelope (two filters), Hz
    3.79454,                                                                    // 63 high-frequency exponent
    0.0357317,                                                                  // 64 weight of the cubed slow level
    198.963,                                                                    // 65 filter of the squared slow level, Hz
    0.380337,                                                                   // 66 saturation reference level
    7.02028,                                                                    // 67 saturation exponent
    106879.0,                                                                   // 68 smoothing frequency at knee 0, Hz
    5276.2,                                                                     // 69 smoothing frequency at knee 100, Hz
    0.860707,                                                                   // 70 slow-down of the smoothing by the reduction
    0.492489,                                                                   // 71 factor of the second release time
    0.360061,                                                                   // 72 instant/held blend at knee 50
    0.678558,                                                                   // 73 instant/held blend at knee 0
    0.172672,                                                                   // 74 instant/held blend at knee 100
};
// clang-format on

// What one side's knobs become in the model (the mapping run whenever the
// applied settings change).
struct SideMapping
{
    double thresholdDb = 0.0;   // the threshold ramp's target
    float active = 0.0f;        // 1 while the threshold knob is above 0
    float knee = 0.0f;          // knee knob x 0.01
    float outputGain = 1.0f;    // linear
    float timeFactor = 1.0f;    // kappa
    double attackSeconds = 0.0;
    double releaseSeconds = 0.0;
    double smoothingHz = 0.0;
    double attackCoefficient = 0.0;
    double releaseCoefficient = 0.0;
    double secondReleaseCoefficient = 0.0;
    double smoothingCoefficient = 0.0;
};

// Knobs 0..100 (clamped where the model needs it), output gain in dB,
// internalRate the rate the kernel runs at.
SideMapping mapSideKnobs (const std::array<double, modelSize>& model, float threshold, float attack, float release,
                          float knee, float outputDb, double internalRate) noexcept;

// One-pole coefficient of a corner at a rate: t / (1 + t), t = tan (pi f' / rate).
float onePoleCoefficient (double cornerHz, double rate) noexcept;

// Linear factor of a level in dB, in single precision.
inline float decibelsToGain (float db) noexcept
{
    return std::exp (db * 0.115129255f);
}

} // namespace orvik::vt7
