#pragma once

#include "engine/dsp/Lanes.h"

namespace orvik::opto
{

// The light-dependent resistor and its lamp, one per channel. Coefficients
// are per-sample smoothing factors 1 - exp(-1 / (seconds x rate)); the whole
// cell runs in double precision because its slowest followers move by a few
// parts per million per sample.
//
// Value is double for one cell, or a pair of doubles for the two channels'
// cells side by side (lane c is channel c). Every follower picks its rising
// or falling coefficient by a select rather than a branch, because the
// detector ripples around the followers at audio rate and a branch on it
// would be mispredicted.
template <typename Value>
struct OpticalCellOf
{
    Value w0 {}, w1 {}, w2 {};
    Value attack0 {}, release0 {}, attack1 {}, release1 {}, attack2 {}, release2 {};
    Value f0 {}, f1 {}, f2 {};

    // Program-dependent release of the main follower: 0.112 s after short
    // bursts, 0.54 s after longer ones, the component's own after sustained
    // program.
    Value releaseShort {};  // 0.112 s
    Value releaseMedium {}; // 0.54 s

    // How long the program has been loud: m1 and m2 remember the cell output
    // with growing time constants.
    Value memory1Attack {}, memory1Release {}; // 0.035 s, 0.35 s
    Value memory2Attack {}, memory2Release {}; // 1.7 s, slow release
    Value m1 {}, m2 {};

    // Slow follower: a floor under the cell output. Its weight is the same
    // in every lane (it comes from the profile); 0 means no floor and no
    // program-dependent release.
    bool slowFloor = false;
    Value ws {};
    Value slowAttack {}, slowRelease {};
    Value s {};

    void clearStates() noexcept { f0 = f1 = f2 = m1 = m2 = s = Value {}; }
};

using OpticalCell = OpticalCellOf<double>;
using OpticalCellPair = OpticalCellOf<dsp::DoublePair>;

} // namespace orvik::opto
