#pragma once

namespace orvik::opto
{

// The light-dependent resistor and its lamp, one per channel. Coefficients
// are per-sample smoothing factors 1 - exp(-1 / (seconds x rate)); the whole
// cell runs in double precision because its slowest followers move by a few
// parts per million per sample.
//
// Every follower keeps its pair of coefficients as [falling, rising]: the
// direction picks one by index, because the detector ripples around the
// followers at audio rate and a branch on it would be mispredicted.
struct OpticalCell
{
    double w0 = 0.0, w1 = 0.0, w2 = 0.0;
    double rate0[2] {}, rate1[2] {}, rate2[2] {}; // [release, attack] of each component
    double f0 = 0.0, f1 = 0.0, f2 = 0.0;

    // Program-dependent release of the main follower: 0.112 s after short
    // bursts, 0.54 s after longer ones, the component's own after sustained
    // program.
    double releaseShort = 0.0;  // 0.112 s
    double releaseMedium = 0.0; // 0.54 s

    // How long the program has been loud: m1 and m2 remember the cell output
    // with growing time constants.
    double memory1[2] {}; // [0.35 s, 0.035 s]
    double memory2[2] {}; // [slow release, 1.7 s]
    double m1 = 0.0, m2 = 0.0;

    // Slow follower: a floor under the cell output.
    double ws = 0.0;
    double slowRate[2] {}; // [release, attack]
    double s = 0.0;
};

} // namespace orvik::opto
