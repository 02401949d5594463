#pragma once

#include <algorithm>
#include <cmath>

#include <type_traits>

namespace orvik::cl1b
{

// The gain computer works on eight sub-steps per internal sample so that the
// slew-limited envelopes move smoothly at every rate.
inline constexpr int subSteps = 8;

// Per-sub-step coefficients of the two timing systems.
struct EnvelopeCoefficients
{
    double attackFixed = 0.0, releaseFixed = 0.0;
    double attackManual = 0.0, releaseManual = 0.0;
};

// The FIXED and MANUAL envelopes of one channel, dB of gain reduction.
struct EnvelopePair
{
    double fixed = 0.0;
    double manual = 0.0;
};

// Sums over the eight sub-steps of the FIXED envelope, the MANUAL envelope and
// the larger of the two (FIX-MAN).
struct SubStepSums
{
    double fixed = 0.0;
    double manual = 0.0;
    double slower = 0.0;
};

// One sub-step of a slew-limited envelope towards tj: it moves by
// (diff > 0 ? attack : -release) x min(|diff|, 1), that is exponentially
// within 1 dB of its goal and at a constant rate farther away.
inline double slewEnvelope (double envelope, double tj, double attack, double release) noexcept
{
    const double diff = tj - envelope;
    return envelope + (diff > 0.0 ? attack : -release) * std::min (std::fabs (diff), 1.0);
}

// Audio thread. Both envelopes follow the target ramped linearly from the
// previous sample's target over the sub-steps.
inline SubStepSums runSubStepsScalar (EnvelopePair& env, double previous, double target, const EnvelopeCoefficients& k) noexcept
{
    SubStepSums sums;
    const double delta = target - previous;
    for (int j = 1; j <= subSteps; ++j)
    {
        const double tj = previous + ((double) j / subSteps) * delta;
        env.fixed = slewEnvelope (env.fixed, tj, k.attackFixed, k.releaseFixed);
        env.manual = slewEnvelope (env.manual, tj, k.attackManual, k.releaseManual);
        sums.fixed += env.fixed;
        sums.manual += env.manual;
        sums.slower += std::max (env.fixed, env.manual);
    }
    return sums;
}

using EnvelopeLanes2 = double __attribute__ ((vector_size (16)));
using EnvelopeLanes4 = double __attribute__ ((vector_size (32)));

// The envelopes of one or two channels in vector lanes: FIXED then MANUAL
// of channel 0, then those of channel 1. The envelope chains are long and
// serial, so the channels' chains run together and each lane computes
// exactly the scalar step. The step is chosen by masks instead of branches
// (the detector follows the waveform, so the direction changes too often for
// a branch to be predicted) among attack, attack x diff, -release and
// release x diff: each is the scalar form's product exactly (for diff <= 0,
// release x diff is -(release x |diff|)). The chain takes its state in and
// gives it back, and runs over frames in as many pieces as its caller likes,
// so that other work can be placed between them.
template <int numChannels>
struct SubStepChain
{
    static_assert (numChannels == 1 || numChannels == 2);
    using Lanes = std::conditional_t<numChannels == 2, EnvelopeLanes4, EnvelopeLanes2>;
    static constexpr int width = 2 * numChannels;

    Lanes attack, release, fallingFar, lower, upper, zero;
    Lanes e;     // the envelopes
    Lanes start; // each channel's previous target, in both of its lanes

    [[gnu::always_inline]] SubStepChain (const EnvelopePair* env, const double* previous,
                                         const EnvelopeCoefficients& k) noexcept
    {
        // Lanes are filled through references: a 256-bit vector passed by
        // value would change the baseline build's calling convention.
        const auto fill = [] (Lanes& lanes, double fixed0, double manual0, double fixed1, double manual1) {
            const double values[4] = { fixed0, manual0, fixed1, manual1 };
            __builtin_memcpy (&lanes, values, sizeof lanes);
        };
        fill (attack, k.attackFixed, k.attackManual, k.attackFixed, k.attackManual);
        fill (release, k.releaseFixed, k.releaseManual, k.releaseFixed, k.releaseManual);
        fallingFar = -release;
        fill (lower, -1.0, -1.0, -1.0, -1.0);
        fill (upper, 1.0, 1.0, 1.0, 1.0);
        zero = lower - lower;
        fill (e, env[0].fixed, env[0].manual, env[numChannels - 1].fixed, env[numChannels - 1].manual);
        fill (start, previous[0], previous[0], previous[numChannels - 1], previous[numChannels - 1]);
    }

    // Audio thread. targets holds frame f's target of channel c at
    // [2 f + c]. After each frame, sink (f, sum, slower) receives the sums
    // over its sub-steps: sum per lane, and the larger of FIXED and MANUAL
    // per channel in the channel's FIXED lane of slower (a sink that reads
    // neither leaves their additions to the compiler to drop).
    template <typename Sink>
    [[gnu::always_inline]] void run (const double* targets, int frames, Sink&& sink) noexcept
    {
        for (int f = 0; f < frames; ++f)
        {
            // Each channel's target in both of its lanes.
            EnvelopeLanes2 pair;
            __builtin_memcpy (&pair, targets + 2 * f, sizeof pair);
            Lanes target;
            if constexpr (numChannels == 2)
                target = __builtin_shufflevector (pair, pair, 0, 0, 1, 1);
            else
                target = __builtin_shufflevector (pair, pair, 0, 0);
            const Lanes delta = target - start;
            Lanes sum {}, slower {};
#pragma GCC unroll 8
            for (int j = 1; j <= subSteps; ++j)
            {
                // The products and the comparisons all wait only for diff,
                // so the chain from one sub-step to the next is a
                // subtraction, a multiplication, two selections and an
                // addition.
                const Lanes diff = (start + ((double) j / subSteps) * delta) - e;
                const Lanes rising = diff > upper ? attack : attack * diff;
                const Lanes falling = diff < lower ? fallingFar : release * diff;
                e += diff > zero ? rising : falling;
                sum += e;
                // Each lane against its partner: the larger of FIXED and MANUAL.
                Lanes partner;
                if constexpr (numChannels == 2)
                    partner = __builtin_shufflevector (e, e, 1, 0, 3, 2);
                else
                    partner = __builtin_shufflevector (e, e, 1, 0);
                slower += e > partner ? e : partner;
            }
            sink (f, sum, slower);
            start = target;
        }
    }

    [[gnu::always_inline]] void finish (EnvelopePair* env, double* previous) const noexcept
    {
        for (int c = 0; c < numChannels; ++c)
        {
            env[c] = { e[2 * c], e[2 * c + 1] };
            previous[c] = start[2 * c];
        }
    }
};

// Audio thread. The envelopes over a run of frames in one piece; previous is
// the target of the frame before the run and becomes the last one.
template <int numChannels, typename Sink>
[[gnu::always_inline]] inline void runSubStepFrames (EnvelopePair* env, double* previous, const double* targets,
                                                     int frames, const EnvelopeCoefficients& k, Sink&& sink) noexcept
{
    SubStepChain<numChannels> chain (env, previous, k);
    chain.run (targets, frames, sink);
    chain.finish (env, previous);
}

// Audio thread. One channel, one frame.
inline SubStepSums runSubSteps (EnvelopePair& env, double previous, double target, const EnvelopeCoefficients& k) noexcept
{
    const double targets[2] = { target, 0.0 };
    SubStepSums sums;
    runSubStepFrames<1> (&env, &previous, targets, 1, k, [&] (int, EnvelopeLanes2 sum, EnvelopeLanes2 slower) {
        sums = { sum[0], sum[1], slower[0] };
    });
    return sums;
}

// Audio thread. Two channels side by side, one frame.
inline void runSubSteps (EnvelopePair (&env)[2], const double (&previous)[2], const double (&target)[2],
                         const EnvelopeCoefficients& k, SubStepSums (&sums)[2]) noexcept
{
    double last[2] = { previous[0], previous[1] };
    runSubStepFrames<2> (env, last, target, 1, k, [&] (int, const EnvelopeLanes4& sum, const EnvelopeLanes4& slower) {
        sums[0] = { sum[0], sum[1], slower[0] };
        sums[1] = { sum[2], sum[3], slower[2] };
    });
}

} // namespace orvik::cl1b
