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

// Two channels through sections designed alike: one set of coefficients
// and one ramp (`design`, which the designs write like any section; its own
// states stay unused), and a state pair per channel, lane 0 and lane 1. Each
// lane computes the bits a RampedBiquad with the same design computes.
struct RampedBiquadPair
{
    RampedBiquad design;
    dsp::DoublePair s1 {}, s2 {};

    // Audio thread: n frames in place, the ramp advanced before each.
    void processBlock (dsp::DoublePair* x, int n) noexcept;

    // Audio thread: the ramp advanced by n frames without filtering any.
    void advanceRamp (int n) noexcept;

    // Settled on the flat form (b0 = 1, b1 = a1, b2 = a2) with both states
    // at zero: then every output equals its input exactly, and stays so.
    bool passesUnchanged() const noexcept;

    void clear() noexcept { s1 = s2 = dsp::DoublePair {}; }
};

inline void RampedBiquadPair::processBlock (dsp::DoublePair* x, int n) noexcept
{
    // Locals, so that the coefficients and states stay in registers.
    double b0 = design.b0, b1 = design.b1, b2 = design.b2, a1 = design.a1, a2 = design.a2;
    dsp::DoublePair z1 = s1, z2 = s2;
    int i = 0;
    if (design.remaining > 0)
    {
        const int ramped = design.remaining < n ? design.remaining : n;
        const double db0 = design.db0, db1 = design.db1, db2 = design.db2, da1 = design.da1, da2 = design.da2;
        for (; i < ramped; ++i)
        {
            b0 += db0;
            b1 += db1;
            b2 += db2;
            a1 += da1;
            a2 += da2;
            const dsp::DoublePair in = x[i];
            const dsp::DoublePair y = b0 * in + z1;
            z1 = b1 * in - a1 * y + z2;
            z2 = b2 * in - a2 * y;
            x[i] = y;
        }
        design.b0 = b0;
        design.b1 = b1;
        design.b2 = b2;
        design.a1 = a1;
        design.a2 = a2;
        design.remaining -= ramped;
    }
    for (; i < n; ++i)
    {
        const dsp::DoublePair in = x[i];
        const dsp::DoublePair y = b0 * in + z1;
        z1 = b1 * in - a1 * y + z2;
        z2 = b2 * in - a2 * y;
        x[i] = y;
    }
    s1 = z1;
    s2 = z2;
}

inline void RampedBiquadPair::advanceRamp (int n) noexcept
{
    for (; n > 0 && design.remaining > 0; --n)
    {
        design.b0 += design.db0;
        design.b1 += design.db1;
        design.b2 += design.db2;
        design.a1 += design.da1;
        design.a2 += design.da2;
        --design.remaining;
    }
}

inline bool RampedBiquadPair::passesUnchanged() const noexcept
{
    const auto zero = (s1 == 0.0) & (s2 == 0.0);
    return design.remaining == 0 && design.b0 == 1.0 && design.b1 == design.a1 && design.b2 == design.a2 && zero[0] != 0
           && zero[1] != 0;
}

} // namespace orvik
