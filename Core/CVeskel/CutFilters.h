#pragma once

#include <complex>

#include "Core/CVeskel/BandDesign.h"

namespace orvik::veskel
{

// Low Cut and High Cut of the Studio model. slope is already held to
// 6..96 dB/oct. With the band's brickwall switch on, a fixed 12th-order
// elliptic cut (0.025 dB ripple, 90 dB stop band from 1.1368 fc), whatever
// the slope and Q; otherwise a Butterworth-type cascade whose order follows
// the slope in 6 dB/oct steps, with one extra real zero and lowered Q
// values reaching the slopes between.
void designCutFilter (BandDesign& design, const Band& band, double slope, double fc, double sampleRate) noexcept;

// Six zeros on the imaginary axis and six upper-half-plane poles of the
// elliptic low-pass prototype, pass-band edge at s = j.
void makeEllipticPrototype (std::complex<double> (&zeros)[6], std::complex<double> (&poles)[6]) noexcept;

// Jacobi cd (u K, k) for the brickwall's modulus k, by descending Landen
// transformations; complex argument.
std::complex<double> landenCd (std::complex<double> u) noexcept;

// The brickwall's elliptic constants, kept as the design's reference.
namespace elliptic
{
inline constexpr int order = 12;
inline constexpr double passbandRippleDb = 0.025;
inline constexpr double stopbandAttenuationDb = 90.0;
inline constexpr double selectivity = 0.8796618448304238;  // k: stop band from 1/k = 1.1368 fc
inline constexpr double discrimination = 2.4027199186570544e-6; // k1 = eps_p / eps_s

// Landen sequences of k and of k1 (the terms after k1 itself).
inline constexpr double landenK[7] = { 0.35538117223871774,    0.03374053229762738,    0.00028476799630362896,
                                       2.0273203751701464e-8,  1.0275069758950061e-16, 2.6394264637822517e-33,
                                       1.7416430144285204e-66 };
inline constexpr double landenK1[7] = { 1.4432657518820065e-12, 5.207540076388833e-25,  6.779618411798954e-50,
                                        1.1490806452400843e-99, 3.300965823163421e-199, 0.0,
                                        0.0 };
} // namespace elliptic

} // namespace orvik::veskel
