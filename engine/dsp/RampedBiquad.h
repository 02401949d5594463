#pragma once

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

} // namespace orvik
