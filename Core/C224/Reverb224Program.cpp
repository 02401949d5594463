/*
 * Turns the control settings and the tempo into the parameter block for the delay network. The
 * program table supplies scales and levels, the decay in force is settled first, and both are then
 * combined within fixed limits. The tail estimate works from the finished block, so it already
 * includes the program's scaling.
 */
#include "Core/C224/Reverb224Program.h"

#include <algorithm>

#include "Core/SyncDivisions.h"

namespace orvik::reverb224
{

double decaySecondsInForce (const Settings& s, double bpm) noexcept
{
    if (! s.syncDecay)
        return s.decay;
    // A division lasting 90 s at the given tempo is held to 70 s.
    return std::clamp (syncDivisionMs (s.decayDivision, bpm) * 0.001, (double) minimumDecaySeconds,
                       (double) maximumDecaySeconds);
}

DelayNetworkParameters programParameters (const Settings& s, double bpm) noexcept
{
    const auto& program = reverb224Programs[(std::size_t) std::clamp (s.program, 0, programCount - 1)];

    DelayNetworkParameters p;
    p.crossoverLowHz = s.crossover;
    p.crossoverHighHz = s.trebleDecay;
    p.dampingHz = 24000.0;
    p.shimmerAmount = 0.0;
    p.shimmerRatio = 2.0;
    p.shimmerLowCutHz = 20.0;
    p.inputLowCutHz = 20.0;
    p.inputHighCutHz = 20000.0;
    p.loopLowCutHz = 0.0;
    p.freeze = false;
    p.freezeDamping = false;
    p.diffuserCount = 4;

    // A synced decay keeps the ratio of the two controls for the bass.
    const double decay = decaySecondsInForce (s, bpm);
    // With decay 2.2 s and bass 3 s, a synced decay of 4.4 s gives a bass of 6 s. The division
    // needs a non-zero Decay control even while synced.
    const double bassDecay = s.syncDecay ? (double) s.bass * decay / (double) s.decay : (double) s.bass;

    // At position 23 the bracket is 1, leaving sizeScale itself; at 71 "Large Hall B" gives (48 *
    // 0.8 / 71 + 1) * 1.6, about 2.47.
    p.size = std::clamp ((((double) s.size - 23.0) * program.sizeSpan / 71.0 + 1.0) * program.sizeScale, 0.3, 3.0);
    p.decayLowSeconds = program.decayScale * bassDecay;
    p.decayMidSeconds = program.decayScale * decay;
    p.decayHighSeconds = 0.5 * program.decayScale * decay;

    p.tapLevel = program.tapLevel;
    p.earlyLevel = program.earlyLevel;
    p.diffuseLevel = program.diffuseLevel;
    p.lateLevel = program.lateLevel;

    p.diffusion = std::clamp (program.diffusionScale * ((double) s.diffusion - 1.0) / 62.0, 0.0, 1.0);
    p.modulationDepth = std::clamp (program.modulationBase + 0.5 * (double) s.modulation, 0.0, 1.0);

    // The 300 ms cap comes before the program's offset, so the sum may exceed 300.
    const double preDelay = s.syncPreDelay ? std::min (syncDivisionMs (s.preDelayDivision, bpm), 300.0) : (double) s.preDelay;
    p.preDelayMs = program.preDelayOffsetMs + preDelay;
    return p;
}

double tailEstimateSeconds (const DelayNetworkParameters& p) noexcept
{
    return 2.0 * std::max ({ p.decayLowSeconds, p.decayMidSeconds, p.decayHighSeconds }) + p.preDelayMs * 0.001 + 0.25;
}

} // namespace orvik::reverb224
