#pragma once

#include <array>
#include <cstring>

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

// Base samples the engine hands the chains at a time.
inline constexpr int maxChainBlock = 64;

// Four floats in one vector register (SSE on x86, NEON on ARM).
using Float4 = float __attribute__ ((vector_size (16)));

inline Float4 loadFloat4 (const float* p) noexcept
{
    Float4 v;
    std::memcpy (&v, p, sizeof (v));
    return v;
}

// Eight floats: one AVX register, or two of the above without AVX. (Passed
// by value only inside inlined code: their calling convention differs with
// and without AVX.)
using Float8 = float __attribute__ ((vector_size (32)));

// The FIR branch of one half-band stage over a block: N stored coefficients
// applied to a line that holds the N - 1 previous inputs and then the block.
// Four outputs at a time, each tap broadcast across them, so no dot product
// has to be summed across a vector and no load waits on the store of the
// sample just written.
template <int N, int MaxInputs>
struct HalfbandBranch
{
    static constexpr int paddedTaps = (N + 3) & ~3;

    std::array<float, N> coefficients {};       // c[k], k = 0 .. N - 1
    std::array<Float4, paddedTaps> reversed {}; // c[N - 1 - k], broadcast, zero padded
    std::array<Float8, paddedTaps> reversed8 {}; // the same across eight lanes
    // The N - 1 older inputs, the block, and room for the padded taps' reads.
    std::array<float, N - 1 + MaxInputs + paddedTaps> line {};

    void setCoefficients (const float* c) noexcept
    {
        for (int k = 0; k < N; ++k)
        {
            coefficients[(std::size_t) k] = c[k];
            const float r = c[N - 1 - k];
            reversed[(std::size_t) k] = Float4 { r, r, r, r };
            reversed8[(std::size_t) k] = Float8 { r, r, r, r, r, r, r, r };
        }
    }

    void clear() noexcept { line.fill (0.0f); }

    // Audio thread. Appends count inputs (count <= MaxInputs) and writes
    // y[j] = sum over k of c[k] x[j - k] for each of them. Eight outputs at
    // a time where they fill a block, then four: each output sums the same
    // products in the same order either way.
    [[gnu::always_inline]] void run (const float* in, int count, float* y) noexcept
    {
        float* const l = line.data();
        std::memcpy (l + N - 1, in, sizeof (float) * (std::size_t) count);
        std::memset (l + N - 1 + count, 0, sizeof (float) * (std::size_t) (paddedTaps - N + 3));
        int j = 0;
        for (; j + 8 <= count; j += 8)
        {
            Float8 a0 {}, a1 {}, a2 {}, a3 {};
            for (int k = 0; k < paddedTaps; k += 4)
            {
                Float8 x0, x1, x2, x3;
                std::memcpy (&x0, l + j + k, sizeof (Float8));
                std::memcpy (&x1, l + j + k + 1, sizeof (Float8));
                std::memcpy (&x2, l + j + k + 2, sizeof (Float8));
                std::memcpy (&x3, l + j + k + 3, sizeof (Float8));
                a0 += reversed8[(std::size_t) k] * x0;
                a1 += reversed8[(std::size_t) k + 1] * x1;
                a2 += reversed8[(std::size_t) k + 2] * x2;
                a3 += reversed8[(std::size_t) k + 3] * x3;
            }
            const Float8 sum = (a0 + a1) + (a2 + a3);
            std::memcpy (y + j, &sum, sizeof (sum));
        }
        for (; j + 4 <= count; j += 4)
        {
            Float4 a0 {}, a1 {}, a2 {}, a3 {};
            for (int k = 0; k < paddedTaps; k += 4)
            {
                a0 += reversed[(std::size_t) k] * loadFloat4 (l + j + k);
                a1 += reversed[(std::size_t) k + 1] * loadFloat4 (l + j + k + 1);
                a2 += reversed[(std::size_t) k + 2] * loadFloat4 (l + j + k + 2);
                a3 += reversed[(std::size_t) k + 3] * loadFloat4 (l + j + k + 3);
            }
            const Float4 sum = (a0 + a1) + (a2 + a3);
            std::memcpy (y + j, &sum, sizeof (sum));
        }
        for (; j < count; ++j)
        {
            float sum = 0.0f;
            for (int k = 0; k < N; ++k)
                sum += coefficients[(std::size_t) k] * l[j + N - 1 - k];
            y[j] = sum;
        }
    }

    // Keeps the newest N - 1 inputs for the next block.
    void retire (int count) noexcept { std::memmove (line.data(), line.data() + count, sizeof (float) * (N - 1)); }

    // The input `back` samples before input j of the current block.
    float input (int j, int back) const noexcept { return line[(std::size_t) (N - 1 + j - back)]; }
};

// One polyphase half-band interpolator: N stored coefficients, one history.
template <int N, int MaxInputs>
struct InterpolatorStage
{
    HalfbandBranch<N, MaxInputs> branch;
    std::array<float, MaxInputs> fir {};
};

// One polyphase half-band decimator: N stored coefficients, a history of
// the earlier sample of each pair and one of the later.
template <int N, int MaxPairs>
struct DecimatorStage
{
    HalfbandBranch<N, MaxPairs> earlier;
    std::array<float, N / 2 + MaxPairs> later {}; // N / 2 older later-samples, then the block's
    std::array<float, MaxPairs> evens {}, fir {};

    void clear() noexcept
    {
        earlier.clear();
        later.fill (0.0f);
    }
};

// Audio thread. Each input sample gives two output samples in time order:
// the doubled FIR branch, then the centre-tap branch (the input N/2 - 1
// samples back).
template <int N, int MaxInputs>
[[gnu::always_inline]] inline void interpolateHalfband (InterpolatorStage<N, MaxInputs>& stage, const float* in, int count, float* out) noexcept
{
    stage.branch.run (in, count, stage.fir.data());
    for (int j = 0; j < count; ++j)
    {
        out[2 * j] = 2.0f * stage.fir[(std::size_t) j];
        out[2 * j + 1] = stage.branch.input (j, N / 2 - 1);
    }
    stage.branch.retire (count);
}

// Audio thread. Each pair (a, b) of consecutive inputs, a the earlier,
// gives the FIR branch on the a's plus half the b N/2 pairs back.
template <int N, int MaxPairs>
[[gnu::always_inline]] inline void decimateHalfband (DecimatorStage<N, MaxPairs>& stage, const float* in, int pairs, float* out) noexcept
{
    constexpr int laterHistory = N / 2;
    for (int j = 0; j < pairs; ++j)
    {
        stage.evens[(std::size_t) j] = in[2 * j];
        stage.later[(std::size_t) (laterHistory + j)] = in[2 * j + 1];
    }
    stage.earlier.run (stage.evens.data(), pairs, stage.fir.data());
    for (int j = 0; j < pairs; ++j)
        out[j] = stage.fir[(std::size_t) j] + 0.5f * stage.later[(std::size_t) j];
    stage.earlier.retire (pairs);
    std::memmove (stage.later.data(), stage.later.data() + pairs, sizeof (float) * laterHistory);
}

using Up1Stage = InterpolatorStage<60, maxChainBlock>;
using Down1Stage = DecimatorStage<40, maxChainBlock>;
using Up2Stage = InterpolatorStage<26, 2 * maxChainBlock>;
using Down2Stage = DecimatorStage<20, 2 * maxChainBlock>;
using Up3Stage = InterpolatorStage<10, 4 * maxChainBlock>;
using Down3Stage = DecimatorStage<8, 4 * maxChainBlock>;

// Audio thread: the 4x-to-2x step.
[[gnu::always_inline]] inline void decimateHalfbandShort (Down2Stage& stage, const float* in, int pairs, float* out) noexcept
{
    decimateHalfband (stage, in, pairs, out);
}

// Audio thread: the 2x-to-1x step.
[[gnu::always_inline]] inline void decimateHalfbandLong (Down1Stage& stage, const float* in, int pairs, float* out) noexcept
{
    decimateHalfband (stage, in, pairs, out);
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

    Up1Stage up1;
    Down1Stage down1;
    Up2Stage up2;
    Down2Stage down2;
    Up3Stage up3;
    Down3Stage down3;

    static constexpr int makeUpRingSize = 16;
    std::array<float, makeUpRingSize> makeUpRing {};
    int makeUpIndex = 0;
    int makeUpDelay = 0;
    int mode = 0;

    // Intermediate rates of one block.
    std::array<float, 2 * maxChainBlock> twice {};
    std::array<float, 4 * maxChainBlock> fourTimes {};
};

} // namespace orvik::vt7
