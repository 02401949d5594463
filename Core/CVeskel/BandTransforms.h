#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "Core/CVeskel/BandDesign.h"

namespace orvik::veskel
{

// Zeros and poles of a low-pass prototype, all in the left half plane. A
// complex root is stored once, with a positive imaginary part, and stands
// for itself and its conjugate.
struct RootSet
{
    std::array<std::complex<double>, 16> zeros {};
    std::array<std::complex<double>, 16> poles {};
    std::array<std::uint8_t, 16> zeroIsComplex {};
    std::array<std::uint8_t, 16> poleIsComplex {};
    std::int32_t zeroCount = 0;
    std::int32_t poleCount = 0;

    void addZero (std::complex<double> z, bool isComplex) noexcept;
    void addPole (std::complex<double> p, bool isComplex) noexcept;
};

// c0 + c1 s + c2 s^2.
struct Quadratic
{
    double c0 = 0.0, c1 = 0.0, c2 = 0.0;
};

// One prototype root through the band-pass substitution s -> Q (s + 1/s)
// (band centre s = j onto the prototype's 0) or the band-stop one
// s -> 1 / (Q (s + 1/s)) (band centre onto infinity): one factor for a real
// root, two for a complex one. A factor whose roots are not finite gets
// c0 = infinity. Returns the number written.
int rootToQuadratics (bool isComplex, bool bandStop, Quadratic* out, double re, double im, double q) noexcept;

// Ascending c0 (natural frequency), then ascending c1 (damping).
void sortQuadratics (Quadratic* first, Quadratic* last) noexcept;

// The prototype's roots as band-pass (or band-stop) factors, paired into
// sections after those already in the design, normalised to `gain` at fc
// (band-pass) or at DC (band-stop), and digitised: band-pass sections by
// the matched fit (fast for dynamic bands), band-stop ones by the matched
// closed form.
void appendBandTransform (BandDesign& design, const RootSet& roots, bool bandStop, bool fast, double q, double gain,
                          double fc, double sampleRate) noexcept;

// A bell of prototype order n (1..8): an n-th order low-frequency shelf on
// Butterworth angles turned into a bell whose centre gain is exactly
// 10^(gainDb/20) in the s-domain; n sections.
void designBellOrder (BandDesign& design, int n, bool fast, double gainDb, double q, double fc,
                      double sampleRate) noexcept;

// The notch and band-pass prototype of half slope h dB/oct: poles of order
// ceil (h/6), their Q lowered between whole orders, and one real zero by
// the zero law started at v, which softens the skirts between orders.
void makeBandPrototype (RootSet& roots, double halfSlope, double zeroLawStart) noexcept;

// Band pass below 12 dB/oct (c = S/12): eight real pole-zero pairs over
// 3.5 decades, skirts of 3 to 6 dB/oct; 0 dB at fc.
void designGentleBandPass (BandDesign& design, bool fast, double q, double c, double fc, double sampleRate) noexcept;

// The Notch (0 dB at DC, an exact null at fc) and the Band Pass (0 dB at
// fc, skirts of about S/2 dB/oct) of slope S.
void designNotchOrBandPass (BandDesign& design, bool notchShape, double slope, double q, bool fast, double fc,
                            double sampleRate) noexcept;

// The zero law shared by the band prototypes and the cut filters: the
// zero's value for the missing fraction C of the last 6 dB/oct step,
// piecewise linear from `start` at C = 0 to 1 at C = 1.
double zeroLaw (double missingFraction, double start) noexcept;

} // namespace orvik::veskel
