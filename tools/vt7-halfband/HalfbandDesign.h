#pragma once

#include <vector>

namespace orvik::tools
{

// What one half-band prototype must keep and meet. The prototype has its
// centre tap at 0.5 and zeros at every other odd index, so it is fully
// described by its even-index taps h[0], h[2], ..., h[taps - 1].
struct HalfbandTarget
{
    int taps;                 // 4K - 1
    double fixedTaps[4];      // h[0], h[2], h[4], h[6]
    double nearCentre;        // h[c - 1] = h[c + 1]
    double evenSum;           // sum of the even-index taps
    double stopStart;         // stopband edge, fraction of the doubled rate
    // An optional band below stopStart where a looser attenuation will do,
    // given as its lower edge and the allowed level over the stopband's.
    double looseStart = 0.0;
    double looseRatio = 0.0;
};

// Designs the remaining taps so that the filter the oversampler runs (the
// even taps rescaled to sum to 0.5) has the smallest possible peak
// stopband level, by Lawson's iteratively reweighted least squares on a
// dense grid. With the even-tap sum held, that filter is exactly 1 at DC and
// 0 at the doubled rate's Nyquist frequency. Returns the even-index taps.
std::vector<double> designHalfbandPrototype (const HalfbandTarget& target);

// The four prototypes of the valve compressor's cascade.
const HalfbandTarget* valveCascadeTargets (int& count);

} // namespace orvik::tools
