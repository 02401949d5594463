#pragma once

#include <array>
#include <complex>
#include <vector>

// The coefficient data of the two-bus mix module's tape and model stages,
// designed from first principles rather than measured from anything:
//
//  - Every bank (linear, quadratic, cubic) of every design is a cascade of
//    first- and second-order sections (shelves, peaks, low- and high-pass
//    filters, and a row of small peaks that gives a texture its colour),
//    digitised at its design rate by the bilinear transform prewarped at
//    each section's own frequency, and then taken apart into partial
//    fractions: one real mode per real pole, one complex mode per conjugate
//    pair, and the direct gain h[0].
//  - The memory, cross-term and envelope sets follow short closed-form rules
//    per family (tape, "B", "A") with small coefficients, so that they shade
//    the sound without ever driving a stage far from its banks' output.
//  - The soft-clip tables are concave, monotone cubic curves through knots:
//    the identity up to the knee, the given rows, and the ceiling with zero
//    slope, sampled (value and slope times the step) at the 129 points.
//
// The program writes the tables (Core/C2MixBus/TwoBusDesigns.cpp); a test
// checks that it still reproduces them.
namespace orvik::tools::twobus
{

inline constexpr int numDesignRates = 3;
inline constexpr double designRates[numDesignRates] = { 44100.0, 48000.0, 96000.0 };
inline constexpr int numDesigns = 23;
inline constexpr int numBanks = 3; // linear, quadratic, cubic
inline constexpr int maxModes = 25;
inline constexpr int setSize = 49;
inline constexpr int crossSize = 13;
inline constexpr int rowSize = 10;
inline constexpr int clipPoints = 129;
inline constexpr double clipStep = 1.5 / 128.0;

// One mode: pole a + jw, weight c + je.
struct Mode
{
    double a, w, c, e;
};

struct Bank
{
    double directGain = 0.0;
    std::vector<Mode> modes;
};

// A section in the variable w = z^-1: (b0 + b1 w + b2 w^2) / (1 + a1 w + a2 w^2),
// b2 = a2 = 0 for a first-order one.
struct Section
{
    double b0, b1, b2, a1, a2;
    bool firstOrder;
};

struct Tables
{
    Bank banks[numDesignRates][numDesigns][numBanks];
    std::array<std::array<double, setSize>, 3> familySets {};  // tape, "B", "A"
    std::array<std::array<double, setSize>, 3> ownSets {};     // designs 1, 12, 17
    std::array<double, setSize> blendSet {};
    std::array<std::array<double, crossSize>, 3> crossRows {}; // per family
    std::array<std::array<std::array<double, rowSize>, 3>, 3> envelopeRows {};  // [rate index][family]
    std::array<std::array<std::array<double, rowSize>, 3>, 3> overRateRows {};  // [over-rate index][family]
    std::array<std::array<double, rowSize>, 3> baseRate48Rows {};               // [family]
    std::array<double, rowSize> tape96Row {};
    std::array<double, crossSize> tape96Cross {};
    // [table][point] = { value, slope x step }
    std::array<std::array<std::array<double, 2>, clipPoints>, 2> softClip {};
};

// Everything, designed afresh; throws std::runtime_error when a design
// breaks its own checks (a pole on or outside the unit circle, two poles that
// coincide, a partial-fraction form that does not reproduce its cascade, a
// soft-clip curve that is not monotone and concave).
Tables designTables();

// The sections of one bank at one design rate, and the factor in front of
// them, for tests that compare a bank's modes with its cascade.
std::vector<Section> bankSections (int design, int bank, double sampleRate, double& scale);

// The response of a cascade and of a bank's modes at frequency f.
std::complex<double> cascadeResponse (const std::vector<Section>& sections, double scale, double f, double sampleRate);
std::complex<double> modalResponse (const Bank& bank, double f, double sampleRate);

} // namespace orvik::tools::twobus
