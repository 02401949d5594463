#pragma once

#include "engine/dsp/Lanes.h"

namespace orvik
{

// One second-order section in transposed direct form II whose coefficients
// can glide to a new design: while a ramp runs, every sample first adds one
// increment to each coefficient. A new section passes the signal unchanged.
struct RampedBiquad
{
    double b0 = 1.0, b1 = 0.0, b2 = 0.0; // numerator
    double a1 = 0.0, a2 = 0.0;           // denominator; leading coefficient 1, subtracted
    double s1 = 0.0, s2 = 0.0;           // states
    double db0 = 0.0, db1 = 0.0, db2 = 0.0, da1 = 0.0, da2 = 0.0; // per-sample increments
    int remaining = 0;                   // samples left in the ramp; 0: settled

    // Audio thread: one sample through the section, the ramp advanced first.
    double processSample (double x) noexcept;
};

inline double RampedBiquad::processSample (double x) noexcept
{
    if (remaining > 0)
    {
        b0 += db0;
        b1 += db1;
        b2 += db2;
        a1 += da1;
        a2 += da2;
        --remaining;
    }

    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
}

// Two channels through one design: the coefficients, their glide and the
// ramp count are shared (held in `coefficients`, whose own states stay 0,
// so the designs of engine/dsp/BiquadDesign.h write it as they write any
// section), the states are per channel, lanes 0 and 1. Each lane computes
// the bits a RampedBiquad with the same designs would.
struct RampedBiquadPair
{
    RampedBiquad coefficients;
    dsp::DoublePair s1 {}, s2 {};

    // Audio thread: one frame of both channels, the ramp advanced first.
    dsp::DoublePair processPair (dsp::DoublePair x) noexcept;

    // Audio thread: pass-through, no ramp, states cleared.
    void clear() noexcept { *this = RampedBiquadPair {}; }
};

inline dsp::DoublePair RampedBiquadPair::processPair (dsp::DoublePair x) noexcept
{
    auto& c = coefficients;
    if (c.remaining > 0)
    {
        c.b0 += c.db0;
        c.b1 += c.db1;
        c.b2 += c.db2;
        c.a1 += c.da1;
        c.a2 += c.da2;
        --c.remaining;
    }

    const dsp::DoublePair y = c.b0 * x + s1;
    s1 = c.b1 * x - c.a1 * y + s2;
    s2 = c.b2 * x - c.a2 * y;
    return y;
}

} // namespace orvik
