#pragma once

#include <array>

namespace orvik::vt7
{

// Stored coefficients of the four designed stages: c[k] = 0.5 h[2k] / (sum of
// the even taps), so each set sums to 0.5 and the implicit centre tap adds
// the other 0.5. Stage 1 (up 1) has 60, stage 2 (down 1) 40, stage 3 (up 2)
// 26, stage 4 (down 2) 20.
void initHalfbandStage1 (float* coefficients) noexcept;
void initHalfbandStage2 (float* coefficients) noexcept;
void initHalfbandStage3 (float* coefficients) noexcept;
void initHalfbandStage4 (float* coefficients) noexcept;

// Dot products run over a multiple of eight taps; the padding taps are 0.
constexpr int paddedTaps (int n) { return (n + 7) & ~7; }

// A history of N samples, newest first. It is written twice, N apart, so
// every dot product reads N (padded) contiguous samples.
template <int N>
struct HalfbandHistory
{
    std::array<float, (std::size_t) (N + paddedTaps (N))> samples {};
    int index = 0;

    // Audio thread.
    void push (float x) noexcept
    {
        index = index == 0 ? N - 1 : index - 1;
        samples[(std::size_t) index] = x;
        samples[(std::size_t) (index + N)] = x;
    }
    const float* newest() const noexcept { return samples.data() + index; }
    float operator[] (int k) const noexcept { return samples[(std::size_t) (index + k)]; }
    void clear() noexcept
    {
        samples.fill (0.0f);
        index = 0;
    }
};

// One polyphase half-band interpolator: N stored coefficients, one history.
template <int N>
struct InterpolatorStage
{
    std::array<float, (std::size_t) paddedTaps (N)> coefficients {};
    HalfbandHistory<N> history;
};

// One polyphase half-band decimator: N stored coefficients, two histories
// (the earlier and the later sample of each pair).
template <int N>
struct DecimatorStage
{
    std::array<float, (std::size_t) paddedTaps (N)> coefficients {};
    HalfbandHistory<N> earlier, later;
};

template <int N>
inline float halfbandDot (const std::array<float, (std::size_t) paddedTaps (N)>& c, const float* h) noexcept
{
    // Eight independent sums keep the multiply-adds parallel.
    float acc[8] = {};
    for (int k = 0; k < paddedTaps (N); k += 8)
        for (int j = 0; j < 8; ++j)
            acc[j] += c[(std::size_t) (k + j)] * h[k + j];
    return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// Audio thread. One input sample gives two output samples in time order:
// the doubled FIR branch, then the centre-tap branch.
template <int N>
inline void interpolateHalfband (InterpolatorStage<N>& stage, float x, float* out) noexcept
{
    stage.history.push (x);
    out[0] = 2.0f * halfbandDot<N> (stage.coefficients, stage.history.newest());
    out[1] = stage.history[N / 2 - 1];
}

// Audio thread. One pair (a earlier, b later) gives one output sample.
template <int N>
inline float decimateHalfband (DecimatorStage<N>& stage, float a, float b) noexcept
{
    stage.earlier.push (a);
    stage.later.push (b);
    return halfbandDot<N> (stage.coefficients, stage.earlier.newest()) + 0.5f * stage.later[N / 2];
}

// Audio thread: the 4x-to-2x step.
inline float decimateHalfbandShort (DecimatorStage<20>& stage, float a, float b) noexcept
{
    return decimateHalfband<20> (stage, a, b);
}

// Audio thread: the 2x-to-1x step.
inline float decimateHalfbandLong (DecimatorStage<40>& stage, float a, float b) noexcept
{
    return decimateHalfband<40> (stage, a, b);
}

// The oversampling cascade of one channel of the valve compressor: up to
// three half-band interpolators on the way up, the matching decimators on
// the way down, and a make-up delay so the chain delays by the latency of
// the requested factor even when a lower one runs.
class OversamplingChain
{
public:
    OversamplingChain() noexcept;

    // Message side. Clears every history and the make-up ring.
    void configure (int effectiveMode, int requestedMode) noexcept;

    // Audio thread (after a non-finite output) or message side.
    void clear() noexcept;

    int getMode() const noexcept { return mode; }
    int getMakeUpDelay() const noexcept { return makeUpDelay; }

    // Base samples of delay of the stages a mode runs: 0, 49, 60, 62 for
    // 1x, 2x, 4x, 8x (a mode of 0 or less counts as 1x).
    static int modeLatency (int mode) noexcept;

    InterpolatorStage<60> up1;
    DecimatorStage<40> down1;
    InterpolatorStage<26> up2;
    DecimatorStage<20> down2;
    InterpolatorStage<10> up3;
    DecimatorStage<8> down3;

    static constexpr int makeUpRingSize = 16;
    std::array<float, makeUpRingSize> makeUpRing {};
    int makeUpIndex = 0;
    int makeUpDelay = 0;
    int mode = 0;
};

} // namespace orvik::vt7
