#pragma once

#include "Core/CVeskel/BandDesign.h"

namespace orvik::veskel
{

// The "Rack EQ" curve model: cookbook-style second-order sections,
// digitised by the bilinear transform prewarped at each section's
// frequency. gainDb is already held to +-30 dB and fc to 0.49 fs; the cut
// slope is the band's own, not clamped beforehand.
void designRackEqBand (BandDesign& design, const Band& band, double gainDb, double fc, double sampleRate) noexcept;

// One cookbook shelf of amplitude a (10^(gain/40)) and section Q qs at f0:
// low: (a^2 + (a^1.5/qs) s + a s^2) / (1 + (sqrt a/qs) s + a s^2),
// high: (1 + (sqrt a/qs) s + a s^2) / (1 + s/(qs sqrt a) + s^2/a).
void designRackEqShelf (BandDesign& design, bool high, double a, double qs, double f0, double sampleRate) noexcept;

} // namespace orvik::veskel
