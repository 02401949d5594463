#pragma once

#include <array>
#include <cstring>
#include <type_traits>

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

template <typename V>
[[gnu::always_inline]] inline void loadLanes (const float* p, V& v) noexcept
{
    std::memcpy (&v, p, sizeof (v));
}

// The FIR branch of one half-band stage over a block: N stored coefficients
// applied to a line that holds the N - 1 previous inputs and then the block.
// The coefficients are symmetric (c[k] = c[N - 1 - k]), so each output
// adds the two inputs of a tap pair before it multiplies: half the products.
// Eight outputs at a time (then four, then one), each coefficient broadcast
// across them, so no dot product has to be summed across a vector and no
// load waits on the store of the sample just written; every output sums the
// same terms in the same order whichever of the three forms computes it.
template <int N, int MaxInputs>
struct HalfbandBranch
{
    static_assert (N % 2 == 0, "half-band branches have an even number of taps");
    static constexpr int half = N / 2;

    std::array<float, N> coefficients {}; // c[k], k = 0 .. N - 1
    std::array<Float8, half> broadcast8 {}; // c[k], k < N / 2, across eight lanes
    std::array<Float4, half> broadcast4 {}; // the same across four
    // The N - 1 older inputs, then the block.
    std::array<float, N - 1 + MaxInputs> line {};

    void setCoefficients (const float* c) noexcept
    {
        for (int k = 0; k < N; ++k)
            coefficients[(std::size_t) k] = c[k];
        for (int k = 0; k < half; ++k)
        {
            const float r = c[k];
            broadcast8[(std::size_t) k] = Float8 { r, r, r, r, r, r, r, r };
            broadcast4[(std::size_t) k] = Float4 { r, r, r, r };
        }
    }

    // True when the stored coefficients are the symmetric set the folded
    // sums assume.
    bool isSymmetric() const noexcept
    {
        for (int k = 0; k < half; ++k)
            if (coefficients[(std::size_t) k] != coefficients[(std::size_t) (N - 1 - k)])
                return false;
        return true;
    }

    void clear() noexcept { line.fill (0.0f); }

    // Where the block's inputs go before run.
    float* block() noexcept { return line.data() + N - 1; }

    // Audio thread. y = sum over k of c[k] x[j - k] for the outputs
    // j .. j + lanes - 1, lanes being the width of V (or 1 for a float):
    // the products of the pairs k, N - 1 - k, summed in four interleaved
    // partial sums.
    template <typename V>
    [[gnu::always_inline]] void sumAt (int j, V& sum) const noexcept
    {
        const float* const l = line.data() + j;
        V acc[4] {};
#pragma GCC unroll 32
        for (int k = 0; k < half; ++k)
        {
            V c, newer, older;
            if constexpr (sizeof (V) == sizeof (float))
            {
                c = coefficients[(std::size_t) k];
                newer = l[N - 1 - k];
                older = l[k];
            }
            else
            {
                if constexpr (sizeof (V) == sizeof (Float8))
                    c = broadcast8[(std::size_t) k];
                else
                    c = broadcast4[(std::size_t) k];
                std::memcpy (&newer, l + N - 1 - k, sizeof (V));
                std::memcpy (&older, l + k, sizeof (V));
            }
            acc[k & 3] += c * (newer + older);
        }
        sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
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
};

// One polyphase half-band decimator: N stored coefficients, a history of
// the earlier sample of each pair and one of the later.
template <int N, int MaxPairs>
struct DecimatorStage
{
    HalfbandBranch<N, MaxPairs> earlier;
    std::array<float, N / 2 + MaxPairs> later {}; // N / 2 older later-samples, then the block's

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
    auto& b = stage.branch;
    std::memcpy (b.block(), in, sizeof (float) * (std::size_t) count);
    // The centre branch of output j is line[j + N / 2].
    const float* const centre = b.line.data() + N / 2;
    int j = 0;
    for (; j + 8 <= count; j += 8)
    {
        Float8 f, c;
        b.sumAt (j, f);
        f *= 2.0f;
        loadLanes (centre + j, c);
        const Float8 first = __builtin_shufflevector (f, c, 0, 8, 1, 9, 2, 10, 3, 11);
        const Float8 second = __builtin_shufflevector (f, c, 4, 12, 5, 13, 6, 14, 7, 15);
        std::memcpy (out + 2 * j, &first, sizeof (first));
        std::memcpy (out + 2 * j + 8, &second, sizeof (second));
    }
    for (; j + 4 <= count; j += 4)
    {
        Float4 f, c;
        b.sumAt (j, f);
        f *= 2.0f;
        loadLanes (centre + j, c);
        const Float4 first = __builtin_shufflevector (f, c, 0, 4, 1, 5);
        const Float4 second = __builtin_shufflevector (f, c, 2, 6, 3, 7);
        std::memcpy (out + 2 * j, &first, sizeof (first));
        std::memcpy (out + 2 * j + 4, &second, sizeof (second));
    }
    for (; j < count; ++j)
    {
        float f;
        b.sumAt (j, f);
        out[2 * j] = 2.0f * f;
        out[2 * j + 1] = centre[j];
    }
    b.retire (count);
}

// Audio thread. Each pair (a, b) of consecutive inputs, a the earlier,
// gives the FIR branch on the a's plus half the b N/2 pairs back.
template <int N, int MaxPairs>
[[gnu::always_inline]] inline void decimateHalfband (DecimatorStage<N, MaxPairs>& stage, const float* in, int pairs, float* out) noexcept
{
    constexpr int laterHistory = N / 2;
    auto& b = stage.earlier;
    float* const evens = b.block();
    float* const odds = stage.later.data() + laterHistory;
    int j = 0;
    for (; j + 8 <= pairs; j += 8)
    {
        Float8 x0, x1;
        loadLanes (in + 2 * j, x0);
        loadLanes (in + 2 * j + 8, x1);
        const Float8 a = __builtin_shufflevector (x0, x1, 0, 2, 4, 6, 8, 10, 12, 14);
        const Float8 c = __builtin_shufflevector (x0, x1, 1, 3, 5, 7, 9, 11, 13, 15);
        std::memcpy (evens + j, &a, sizeof (a));
        std::memcpy (odds + j, &c, sizeof (c));
    }
    for (; j < pairs; ++j)
    {
        evens[j] = in[2 * j];
        odds[j] = in[2 * j + 1];
    }

    const float* const later = stage.later.data();
    // The outputs j onwards, as many as the lanes of the tag's type.
    const auto outputs = [&] (auto tag, int from) __attribute__ ((always_inline)) {
        typename decltype (tag)::type y, l;
        b.sumAt (from, y);
        loadLanes (later + from, l);
        y += 0.5f * l;
        std::memcpy (out + from, &y, sizeof (y));
    };
    j = 0;
    for (; j + 8 <= pairs; j += 8)
        outputs (std::type_identity<Float8> {}, j);
    for (; j + 4 <= pairs; j += 4)
        outputs (std::type_identity<Float4> {}, j);
    for (; j < pairs; ++j)
    {
        float y;
        b.sumAt (j, y);
        out[j] = y + 0.5f * later[j];
    }
    b.retire (pairs);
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
