#pragma once

#include <array>
#include <complex>
#include <cstdint>

#include "Core/CVeskel/FilterSection.h"
#include "Core/CVeskel/VeskelSettings.h"

namespace orvik::veskel
{

inline constexpr int maxSections = 16;

// One band as a cascade of sections, filled from slot 0. The s-domain
// sections define the target curve (editor curves, the natural- and
// linear-phase kernels); the digital ones are what the filter bank runs.
// A design with no sections is a unity pass-through.
struct BandDesign
{
    std::array<FilterSection, maxSections> sections {};
    std::int32_t count = 0;
    double gain = 1.0;          // multiplies the s-domain response only
    std::uint8_t brickwall = 0; // 1: the elliptic brickwall cut
};

// Every slot identity, no sections, gain 1, not a brickwall.
void resetSectionCascade (BandDesign& design) noexcept;

// The next free slot, reset to identity with its frequency set, or null
// when the design is full: a step that would add a 17th section adds
// nothing and the rest of the design stands.
FilterSection* appendSection (BandDesign& design, double f0) noexcept;

// gain x the product of the used sections' s-domain responses at f Hz.
std::complex<double> analogDesignResponse (const BandDesign& design, double f) noexcept;

// The product of the used digital sections at f Hz (the gain field is not
// applied: the digital sections carry their own normalisation).
std::complex<double> digitalCascadeResponse (const BandDesign& design, double f, double sampleRate) noexcept;

// The single entry for every band design. dynamic selects the cheaper
// matched fit for bell sections (callers pass true for an active dynamic
// band of a gain shape with a range other than 0); gainOffsetDb adds to the
// band gain (the momentary dynamic gain; 0 for static designs). Resets the
// design first; an inactive band, or a gain shape at 0 dB, stays unity.
// Audio thread: dynamic bands are redesigned while audio plays, so this
// uses fixed-size locals only.
void designBandFilter (BandDesign& design, const Band& band, bool dynamic, double sampleRate,
                       double gainOffsetDb) noexcept;

// The Studio shapes, appending to the design. Gains in dB; fc already
// held to 0.49 fs.

// A bell of slope S dB/oct: orders 1 to 8 by S/12, a fraction between two
// orders reached by splitting the gain between both.
void designBell (BandDesign& design, double gainDb, double q, double slope, bool fast, double fc,
                 double sampleRate) noexcept;

// A shelf of order value r = S/6 (1 to 16), blended between orders like the
// bell; factor multiplies the first section's numerators (the Tilt Shelf's
// level offset).
void designShelf (BandDesign& design, bool high, double gainDb, double q, double order, double fc, double sampleRate,
                  double factor) noexcept;

// One shelf of integer order k: a first-order section when k is odd, then
// k/2 second-order sections on Butterworth angles, each order taking half
// its gain in dB at fc.
void designShelfOrder (BandDesign& design, bool high, double gainDb, double q, int order, double fc,
                       double sampleRate, double factor) noexcept;

// Unity magnitude, phase turning through fc; order by S/6.
void designAllPass (BandDesign& design, double slope, double q, double fc, double sampleRate) noexcept;

// 6.02 dB/oct per 30 dB of gain from 5 Hz to 34 kHz, through 0 dB at the
// pivot: eighteen first-order steps 0.75 octave apart, paired into nine
// sections. The one design whose digital coefficients are filled even
// under analogOnlyDesign.
void designFlatTilt (BandDesign& design, double gainDb, double pivotHz, double sampleRate) noexcept;

} // namespace orvik::veskel
