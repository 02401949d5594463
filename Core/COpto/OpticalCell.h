#pragma once

namespace orvik::opto
{

// The light-dependent resistor and its lamp, one per channel. Coefficients
// are per-sample smoothing factors 1 - exp(-1 / (seconds x rate)); the whole
// cell runs in double precision because its slowest followers move by a few
// parts per million per sample.
struct OpticalCell
{
    double w0 = 0.0, w1 = 0.0, w2 = 0.0;
    double attack0 = 0.0, release0 = 0.0;
    double attack1 = 0.0, release1 = 0.0;
    double attack2 = 0.0, release2 = 0.0;
    double f0 = 0.0, f1 = 0.0, f2 = 0.0;

    // Program-dependent release of the main follower: 0.112 s after short
    // bursts, 0.54 s after longer ones, the component's own after sustained
    // program.
    double releaseShort = 0.0; // 0.112 s
    double releaseMedium = 0.0; // 0.54 s

    // How long the program has been loud: m1 and m2 remember the cell output
    // with growing time constants.
    double memoryAttack1 = 0.0;  // 0.035 s
    double memoryRelease1 = 0.0; // 0.35 s
    double memoryAttack2 = 0.0;  // 1.7 s
    double m1 = 0.0, m2 = 0.0;

    // Slow follower: a floor under the cell output.
    double ws = 0.0;
    double slowAttack = 0.0, slowRelease = 0.0;
    double s = 0.0;
};

} // namespace orvik::opto
