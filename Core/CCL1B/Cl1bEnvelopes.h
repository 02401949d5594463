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
// The same sub-steps with both envelopes in one register, and the direction
// chosen by a mask instead of a branch: the detector follows the waveform, so
// the direction changes too often for a branch to be predicted. The step is
// coefficient x clamp(diff, -1, 1), which equals the scalar form exactly.
inline SubStepSums runSubStepsVector (EnvelopePair& env, double previous, double target, const EnvelopeCoefficients& k) noexcept
{
    const __m128d attack = _mm_set_pd (k.attackManual, k.attackFixed);
    const __m128d release = _mm_set_pd (k.releaseManual, k.releaseFixed);
    const __m128d one = _mm_set1_pd (1.0);
    const __m128d minusOne = _mm_set1_pd (-1.0);
    const __m128d zero = _mm_setzero_pd();

    __m128d e = _mm_set_pd (env.manual, env.fixed);
    __m128d sum = zero;
    __m128d slower = zero;
    const double delta = target - previous;
#pragma GCC unroll 8
    for (int j = 1; j <= subSteps; ++j)
    {
        const __m128d tj = _mm_set1_pd (previous + ((double) j / subSteps) * delta);
        const __m128d diff = _mm_sub_pd (tj, e);
        const __m128d rising = _mm_cmpgt_pd (diff, zero);
        const __m128d coefficient = _mm_or_pd (_mm_and_pd (rising, attack), _mm_andnot_pd (rising, release));
        const __m128d limited = _mm_min_pd (_mm_max_pd (diff, minusOne), one);
        e = _mm_add_pd (e, _mm_mul_pd (coefficient, limited));
        sum = _mm_add_pd (sum, e);
        slower = _mm_add_sd (slower, _mm_max_sd (e, _mm_unpackhi_pd (e, e)));
    }

    env.fixed = _mm_cvtsd_f64 (e);
    env.manual = _mm_cvtsd_f64 (_mm_unpackhi_pd (e, e));
    return { _mm_cvtsd_f64 (sum), _mm_cvtsd_f64 (_mm_unpackhi_pd (sum, sum)), _mm_cvtsd_f64 (slower) };
}
#endif

// Audio thread.
inline SubStepSums runSubSteps (EnvelopePair& env, double previous, double target, const EnvelopeCoefficients& k) noexcept
{
#if defined(__SSE2__)
    return runSubStepsVector (env, previous, target, k);
#else
    return runSubStepsScalar (env, previous, target, k);
#endif
}

} // namespace orvik::cl1b
