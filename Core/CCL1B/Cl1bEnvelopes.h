#pragma once

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
namespace detail
{
// Both envelopes of a channel in one register. The direction is chosen by a
// mask instead of a branch (the detector follows the waveform, so the
// direction changes too often for a branch to be predicted), and the step is
// coefficient x clamp(diff, -1, 1), which equals the scalar form exactly.
struct VectorEnvelopes
{
    __m128d attack, release;

    explicit VectorEnvelopes (const EnvelopeCoefficients& k) noexcept
        : attack (_mm_set_pd (k.attackManual, k.attackFixed)), release (_mm_set_pd (k.releaseManual, k.releaseFixed))
    {
    }

    __m128d step (__m128d envelopes, double tj) const noexcept
    {
        const __m128d diff = _mm_sub_pd (_mm_set1_pd (tj), envelopes);
        const __m128d rising = _mm_cmpgt_pd (diff, _mm_setzero_pd());
        const __m128d coefficient = _mm_or_pd (_mm_and_pd (rising, attack), _mm_andnot_pd (rising, release));
        const __m128d limited = _mm_min_pd (_mm_max_pd (diff, _mm_set1_pd (-1.0)), _mm_set1_pd (1.0));
        return _mm_add_pd (envelopes, _mm_mul_pd (coefficient, limited));
    }

    static void accumulate (__m128d envelopes, __m128d& sum, __m128d& slower) noexcept
    {
        sum = _mm_add_pd (sum, envelopes);
        slower = _mm_add_sd (slower, _mm_max_sd (envelopes, _mm_unpackhi_pd (envelopes, envelopes)));
    }

    static __m128d load (const EnvelopePair& env) noexcept { return _mm_set_pd (env.manual, env.fixed); }

    static SubStepSums finish (__m128d envelopes, __m128d sum, __m128d slower, EnvelopePair& env) noexcept
    {
        env.fixed = _mm_cvtsd_f64 (envelopes);
        env.manual = _mm_cvtsd_f64 (_mm_unpackhi_pd (envelopes, envelopes));
        return { _mm_cvtsd_f64 (sum), _mm_cvtsd_f64 (_mm_unpackhi_pd (sum, sum)), _mm_cvtsd_f64 (slower) };
    }
};
} // namespace detail
#endif

// Audio thread. One channel.
inline SubStepSums runSubSteps (EnvelopePair& env, double previous, double target, const EnvelopeCoefficients& k) noexcept
{
#if defined(__SSE2__)
    const detail::VectorEnvelopes v (k);
    __m128d e = v.load (env), sum = _mm_setzero_pd(), slower = _mm_setzero_pd();
    const double delta = target - previous;
#pragma GCC unroll 8
    for (int j = 1; j <= subSteps; ++j)
    {
        e = v.step (e, previous + ((double) j / subSteps) * delta);
        v.accumulate (e, sum, slower);
    }
    return v.finish (e, sum, slower, env);
#else
    return runSubStepsScalar (env, previous, target, k);
#endif
}

// Audio thread. Two channels side by side: the envelope chains are long
// and serial, so running the channels' chains together lets one wait while
// the other computes. All four envelopes share one vector of four lanes
// (channel 0 FIXED and MANUAL, then channel 1), one instruction each where
// the build has 256-bit vectors; each lane runs exactly the scalar step.
inline void runSubSteps (EnvelopePair (&env)[2], const double (&previous)[2], const double (&target)[2],
                         const EnvelopeCoefficients& k, SubStepSums (&sums)[2]) noexcept
{
    using Double4 = double __attribute__ ((vector_size (32)));
    const Double4 attack { k.attackFixed, k.attackManual, k.attackFixed, k.attackManual };
    const Double4 release { k.releaseFixed, k.releaseManual, k.releaseFixed, k.releaseManual };
    const Double4 start { previous[0], previous[0], previous[1], previous[1] };
    const double delta0 = target[0] - previous[0];
    const double delta1 = target[1] - previous[1];
    const Double4 delta { delta0, delta0, delta1, delta1 };
    const Double4 lower { -1.0, -1.0, -1.0, -1.0 }, upper { 1.0, 1.0, 1.0, 1.0 }, zero {};
    Double4 e { env[0].fixed, env[0].manual, env[1].fixed, env[1].manual };
    Double4 sum {}, slower {};
#pragma GCC unroll 8
    for (int j = 1; j <= subSteps; ++j)
    {
        const Double4 diff = (start + ((double) j / subSteps) * delta) - e;
        const Double4 coefficient = diff > zero ? attack : release;
        const Double4 raised = diff > lower ? diff : lower;
        const Double4 limited = raised < upper ? raised : upper;
        e += coefficient * limited;
        sum += e;
        // Each lane against its partner: the larger of FIXED and MANUAL.
        const Double4 partner = __builtin_shufflevector (e, e, 1, 0, 3, 2);
        slower += e > partner ? e : partner;
    }
    env[0] = { e[0], e[1] };
    env[1] = { e[2], e[3] };
    sums[0] = { sum[0], sum[1], slower[0] };
    sums[1] = { sum[2], sum[3], slower[2] };
}

} // namespace orvik::cl1b
