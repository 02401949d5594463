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

    // Audio thread: n frames in place, the ramp advanced before each; the
    // coefficients and states stay in registers across the block.
    void processBlock (dsp::DoublePair* x, int n) noexcept;

    // Audio thread: the ramp advanced by n frames without filtering any.
    void advanceRamp (int n) noexcept;

    // Settled on the flat form (b0 = 1, b1 = a1, b2 = a2) with both states
    // at zero: then every output equals its input exactly, and stays so.
    bool passesUnchanged() const noexcept;

    // Audio thread: pass-through, no ramp, states cleared.
    void clear() noexcept { *this = RampedBiquadPair {}; }

    // Audio thread: the states cleared, the design and its glide kept.
    void clearStates() noexcept { s1 = s2 = dsp::DoublePair {}; }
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

inline void RampedBiquadPair::processBlock (dsp::DoublePair* x, int n) noexcept
{
    auto& c = coefficients;
    double b0 = c.b0, b1 = c.b1, b2 = c.b2, a1 = c.a1, a2 = c.a2;
    dsp::DoublePair z1 = s1, z2 = s2;
    int i = 0;
    if (c.remaining > 0)
    {
        const int ramped = c.remaining < n ? c.remaining : n;
        const double db0 = c.db0, db1 = c.db1, db2 = c.db2, da1 = c.da1, da2 = c.da2;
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
        c.b0 = b0;
        c.b1 = b1;
        c.b2 = b2;
        c.a1 = a1;
        c.a2 = a2;
        c.remaining -= ramped;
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
    auto& c = coefficients;
    for (; n > 0 && c.remaining > 0; --n)
    {
        c.b0 += c.db0;
        c.b1 += c.db1;
        c.b2 += c.db2;
        c.a1 += c.da1;
        c.a2 += c.da2;
        --c.remaining;
    }
}

inline bool RampedBiquadPair::passesUnchanged() const noexcept
{
    const auto& c = coefficients;
    const auto zero = (s1 == 0.0) & (s2 == 0.0);
    return c.remaining == 0 && c.b0 == 1.0 && c.b1 == c.a1 && c.b2 == c.a2 && zero[0] != 0 && zero[1] != 0;
}

// Two sections side by side, lane 0 and lane 1 (the two sides of a stereo
// pair), each with a design of its own (where RampedBiquadPair shares one),
// each computing the bits its own RampedBiquad would. The lanes share
// one ramp count: they glide together, so both are designed with the same
// ramp length (a design of one lane sets the count of both). The designs of
// engine/dsp/BiquadDesign.h write a RampedBiquad; lane and setLane carry a
// lane to and from one.
struct RampedBiquadLanes
{
    dsp::DoublePair b0 { 1.0, 1.0 }, b1 {}, b2 {};
    dsp::DoublePair a1 {}, a2 {};
    dsp::DoublePair s1 {}, s2 {};
    dsp::DoublePair db0 {}, db1 {}, db2 {}, da1 {}, da2 {};
    int remaining = 0;

    // Audio thread: one pair of samples through both sections, the ramp
    // advanced first.
    dsp::DoublePair processSample (dsp::DoublePair x) noexcept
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
        const dsp::DoublePair y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }

    // One lane as a section of its own: coefficients, increments, states and
    // the shared count.
    RampedBiquad lane (int i) const noexcept
    {
        RampedBiquad s;
        s.b0 = b0[i];
        s.b1 = b1[i];
        s.b2 = b2[i];
        s.a1 = a1[i];
        s.a2 = a2[i];
        s.s1 = s1[i];
        s.s2 = s2[i];
        s.db0 = db0[i];
        s.db1 = db1[i];
        s.db2 = db2[i];
        s.da1 = da1[i];
        s.da2 = da2[i];
        s.remaining = remaining;
        return s;
    }

    // Writes one lane from a section, its count becoming the pair's.
    void setLane (int i, const RampedBiquad& s) noexcept
    {
        b0[i] = s.b0;
        b1[i] = s.b1;
        b2[i] = s.b2;
        a1[i] = s.a1;
        a2[i] = s.a2;
        s1[i] = s.s1;
        s2[i] = s.s2;
        db0[i] = s.db0;
        db1[i] = s.db1;
        db2[i] = s.db2;
        da1[i] = s.da1;
        da2[i] = s.da2;
        remaining = s.remaining;
    }

    void clearStates() noexcept { s1 = s2 = dsp::DoublePair {}; }
};

} // namespace orvik
