#include "engine/dsp/FftPlan.h"
#include "engine/util/TargetClones.h"

#include <cmath>
#include <cstring>
#include <new>
#include <numbers>

namespace orvik
{

bool fftSetup (FftPlan& plan, int order)
{
    if (order < fftMinOrder || order > fftMaxOrder)
        return false;

    const int n = 1 << order;
    std::vector<std::complex<double>> twiddles;
    std::vector<int> bitReverse;

    try
    {
        twiddles.resize (static_cast<std::size_t> (n / 2));
        bitReverse.resize (static_cast<std::size_t> (n));
    }
    catch (const std::bad_alloc&)
    {
        return false; // the plan stays as it was
    }

    for (int k = 0; k < n / 2; ++k)
    {
        const double theta = k * (-2.0 * std::numbers::pi) / n;
        twiddles[static_cast<std::size_t> (k)] = { std::cos (theta), std::sin (theta) };
    }

    for (int i = 0; i < n; ++i)
    {
        int reversed = 0;
        for (int j = 0; j < order; ++j)
            if ((i >> j) & 1)
                reversed |= 1 << (order - 1 - j);
        bitReverse[static_cast<std::size_t> (i)] = reversed;
    }

    plan.twiddles = std::move (twiddles);
    plan.bitReverse = std::move (bitReverse);
    plan.order = order;
    plan.size = n;
    return true;
}

void destroyFftPlan (FftPlan& plan) noexcept
{
    std::vector<int>().swap (plan.bitReverse);
    std::vector<std::complex<double>>().swap (plan.twiddles);
    plan.order = 0;
    plan.size = 0;
}

namespace
{

// The transform is also built for AVX2 where the target allows it; the
// generic vectors below map onto what the target has. No FMA: the roundings
// stay those of separate products and sums.
#define ORVIK_FFT_CLONES ORVIK_CLONE_FOR_AVX2
#define ORVIK_FFT_INLINE [[gnu::always_inline]] inline

// The butterflies work on interleaved (re, im) doubles through the
// compiler's generic vectors: V2 is one complex value, V4 two adjacent ones.
// The complex product is written out by hand because std::complex's
// operator* carries a slow special-value path.
using V2 = double __attribute__ ((vector_size (16)));
using V4 = double __attribute__ ((vector_size (32)));

ORVIK_FFT_INLINE V2 load2 (const double* p) noexcept
{
    V2 v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

ORVIK_FFT_INLINE void store2 (double* p, V2 v) noexcept { std::memcpy (p, &v, sizeof v); }

ORVIK_FFT_INLINE V4 load4 (const double* p) noexcept
{
    V4 v;
    std::memcpy (&v, p, sizeof v);
    return v;
}

ORVIK_FFT_INLINE void store4 (double* p, V4 v) noexcept { std::memcpy (p, &v, sizeof v); }

// Twiddles of two adjacent butterflies, spread for the product below: the
// real parts duplicated, the imaginary parts duplicated with the signs of the
// cross terms folded in (and conjugated for the inverse).
struct TwiddlePair
{
    V4 re;
    V4 im;
};

// Twiddles index and index + stride of the plan.
template <bool Inverse>
ORVIK_FFT_INLINE TwiddlePair loadTwiddles (const double* tw, int index, int stride) noexcept
{
    constexpr V4 sign = Inverse ? V4 { 1.0, -1.0, 1.0, -1.0 } : V4 { -1.0, 1.0, -1.0, 1.0 };
    const V4 w = __builtin_shufflevector (load2 (tw + 2 * index), load2 (tw + 2 * (index + stride)), 0, 1, 2, 3);
    return { __builtin_shufflevector (w, w, 0, 0, 2, 2), __builtin_shufflevector (w, w, 1, 1, 3, 3) * sign };
}

// w x for two adjacent complex values. Same roundings as the plain complex
// product (wr xr - wi xi, wr xi + wi xr): each component is two products and
// one addition, and the sign changes are exact.
ORVIK_FFT_INLINE V4 twiddleProduct (V4 x, const TwiddlePair& w) noexcept
{
    const V4 swapped = __builtin_shufflevector (x, x, 1, 0, 3, 2);
    return x * w.re + swapped * w.im;
}

// The stage of span 2 on its own (used when the order is odd); its twiddle is
// entry 0 for every butterfly.
template <bool Inverse>
ORVIK_FFT_INLINE void span2Stage (double* d, int n, const double* tw) noexcept
{
    if (n == 2)
    {
        const double wr = tw[0], wi = Inverse ? -tw[1] : tw[1];
        const double tr = wr * d[2] - wi * d[3];
        const double ti = wr * d[3] + wi * d[2];
        d[2] = d[0] - tr;
        d[3] = d[1] - ti;
        d[0] = d[0] + tr;
        d[1] = d[1] + ti;
        return;
    }

    const auto w = loadTwiddles<Inverse> (tw, 0, 0);
    for (int b = 0; b < n; b += 4)
    {
        // Butterflies (b, b + 1) and (b + 2, b + 3), lower halves gathered in
        // one vector and upper halves in the other.
        const V4 v01 = load4 (d + 2 * b), v23 = load4 (d + 2 * b + 4);
        const V4 lo = __builtin_shufflevector (v01, v23, 0, 1, 4, 5);
        const V4 hi = __builtin_shufflevector (v01, v23, 2, 3, 6, 7);
        const V4 t = twiddleProduct (hi, w);
        const V4 sum = lo + t, difference = lo - t;
        store4 (d + 2 * b, __builtin_shufflevector (sum, difference, 0, 1, 4, 5));
        store4 (d + 2 * b + 4, __builtin_shufflevector (sum, difference, 2, 3, 6, 7));
    }
}

// Spans 2 and 4 in one pass over groups of four values. Span 2 uses twiddle
// 0 for both of its butterflies; span 4 uses twiddles 0 and N/4.
template <bool Inverse>
ORVIK_FFT_INLINE void span2And4Stages (double* d, int n, const double* tw) noexcept
{
    const auto wA = loadTwiddles<Inverse> (tw, 0, 0);
    const auto wB = loadTwiddles<Inverse> (tw, 0, n / 4);
    for (int b = 0; b < n; b += 4)
    {
        double* p = d + 2 * b;
        const V4 v01 = load4 (p), v23 = load4 (p + 4);

        // Span 2: (x0, x1) and (x2, x3).
        const V4 lo = __builtin_shufflevector (v01, v23, 0, 1, 4, 5); // x0, x2
        const V4 hi = __builtin_shufflevector (v01, v23, 2, 3, 6, 7); // x1, x3
        const V4 t = twiddleProduct (hi, wA);
        const V4 y02 = lo + t, y13 = lo - t;

        // Span 4: (y0, y2) with twiddle 0, (y1, y3) with twiddle N/4.
        const V4 y01 = __builtin_shufflevector (y02, y13, 0, 1, 4, 5);
        const V4 y23 = __builtin_shufflevector (y02, y13, 2, 3, 6, 7);
        const V4 u = twiddleProduct (y23, wB);
        store4 (p, y01 + u);
        store4 (p + 4, y01 - u);
    }
}

// The three twiddle pairs of butterflies k and k + 1 in two fused stages.
struct FusedTwiddles
{
    TwiddlePair a;  // span 2h: k x strideA
    TwiddlePair b0; // span 4h, lower half: k x strideB
    TwiddlePair b1; // span 4h, upper half: (k + h) x strideB
};

template <bool Inverse>
ORVIK_FFT_INLINE FusedTwiddles loadFusedTwiddles (const double* tw, int k, int h, int strideA, int strideB) noexcept
{
    return { loadTwiddles<Inverse> (tw, k * strideA, strideA),
             loadTwiddles<Inverse> (tw, k * strideB, strideB),
             loadTwiddles<Inverse> (tw, (k + h) * strideB, strideB) };
}

// Butterflies k and k + 1 of both stages on the four quarters of a block.
ORVIK_FFT_INLINE void fusedButterflies (double* p0, double* p1, double* p2, double* p3, const FusedTwiddles& w) noexcept
{
    const V4 x0 = load4 (p0), x1 = load4 (p1), x2 = load4 (p2), x3 = load4 (p3);

    V4 t = twiddleProduct (x1, w.a);
    const V4 y0 = x0 + t, y1 = x0 - t;
    t = twiddleProduct (x3, w.a);
    const V4 y2 = x2 + t, y3 = x2 - t;

    t = twiddleProduct (y2, w.b0);
    store4 (p0, y0 + t);
    store4 (p2, y0 - t);
    t = twiddleProduct (y3, w.b1);
    store4 (p1, y1 + t);
    store4 (p3, y1 - t);
}

// Two consecutive stages, spans 2h and 4h (h >= 2), in one pass: every value
// is loaded and stored once for both. Each butterfly is exactly the one the
// stage-by-stage order computes, with the same twiddle, so the results are
// identical; only the order of independent butterflies changes. The twiddles
// depend on k alone, so k runs outside the blocks: four k at a time, one
// cache line of each quarter, with their twiddles loaded once for all blocks.
template <bool Inverse>
ORVIK_FFT_INLINE void fusedStages (double* d, int n, const double* tw, int h) noexcept
{
    const int strideA = n / (2 * h);
    const int strideB = strideA / 2;
    const int quarter = 2 * h; // doubles

    if (h == 2)
    {
        const auto w = loadFusedTwiddles<Inverse> (tw, 0, h, strideA, strideB);
        for (int b = 0; b < n; b += 4 * h)
        {
            double* p = d + 2 * b;
            fusedButterflies (p, p + quarter, p + 2 * quarter, p + 3 * quarter, w);
        }
        return;
    }

    for (int k = 0; k < h; k += 4)
    {
        const auto w0 = loadFusedTwiddles<Inverse> (tw, k, h, strideA, strideB);
        const auto w1 = loadFusedTwiddles<Inverse> (tw, k + 2, h, strideA, strideB);
        for (int b = 0; b < n; b += 4 * h)
        {
            double* p = d + 2 * (b + k);
            fusedButterflies (p, p + quarter, p + 2 * quarter, p + 3 * quarter, w0);
            fusedButterflies (p + 4, p + 4 + quarter, p + 4 + 2 * quarter, p + 4 + 3 * quarter, w1);
        }
    }
}

template <bool Inverse>
ORVIK_FFT_INLINE void butterflies (double* d, int n, int order, const double* tw) noexcept
{
    int h; // half span of the next stage
    if (order % 2 == 1)
    {
        span2Stage<Inverse> (d, n, tw);
        h = 2;
    }
    else
    {
        span2And4Stages<Inverse> (d, n, tw);
        h = 4;
    }
    for (; h < n; h *= 4)
        fusedStages<Inverse> (d, n, tw, h);
}

// Exchanges data[i] and data[j] when i < j; otherwise both stores write back
// what was loaded. Which entries swap follows no pattern a branch predictor
// can learn, so the values are picked with a mask instead of a branch.
ORVIK_FFT_INLINE void swapIfBelow (double* d, int i, int j) noexcept
{
    using Mask = long long __attribute__ ((vector_size (16)));
    const Mask a = (Mask) load2 (d + 2 * i);
    const Mask b = (Mask) load2 (d + 2 * j);
    const long long m = -static_cast<long long> (i < j);
    const Mask swap = { m, m };
    store2 (d + 2 * i, (V2) ((b & swap) | (a & ~swap)));
    store2 (d + 2 * j, (V2) ((a & swap) | (b & ~swap)));
}

// Swaps data[i] and data[bitReverse[i]] for every i < bitReverse[i]. The
// swaps are disjoint exchanges, so neither their order nor which side of a
// pair names it changes the result. Walking i upwards would send
// j = bitReverse[i] jumping by N/2 entries every step, through addresses that
// share a handful of cache sets. Instead i walks tiles of 4 x 4: the two top
// bits a and the two bottom bits b vary with the middle bits m fixed. Such a
// tile touches four cache lines (one per a, four values each) and its
// partners all lie in the tile of the reversed middle bits, four more lines.
// A tile below its partner tile exchanges all 16 pairs at once and the
// partner is skipped; a tile that is its own partner swaps where i < j.
ORVIK_FFT_INLINE void bitReversePermutation (double* d, int n, int order, const int* reversed) noexcept
{
    if (order < 4)
    {
        for (int i = 0; i < n; ++i)
            swapIfBelow (d, i, reversed[i]);
        return;
    }

    const int topShift = order - 2;
    for (int tile = 0; tile < (n >> 2); tile += 4)
    {
        // tile = m << 2 and reversed[tile] = reverse(m) << 2 (a = b = 0).
        const int partner = reversed[tile];
        if (tile > partner)
            continue;

        for (int a = 0; a < 4; ++a)
        {
            const int row = (a << topShift) | tile;
            if (tile < partner)
            {
                for (int i = row; i < row + 4; ++i)
                {
                    const int j = reversed[i];
                    const V2 x = load2 (d + 2 * i);
                    store2 (d + 2 * i, load2 (d + 2 * j));
                    store2 (d + 2 * j, x);
                }
            }
            else
            {
                for (int i = row; i < row + 4; ++i)
                    swapIfBelow (d, i, reversed[i]);
            }
        }
    }
}

ORVIK_FFT_CLONES void forwardTransform (double* d, int n, int order, const int* reversed, const double* tw) noexcept
{
    bitReversePermutation (d, n, order, reversed);
    butterflies<false> (d, n, order, tw);
}

ORVIK_FFT_CLONES void inverseTransform (double* d, int n, int order, const int* reversed, const double* tw) noexcept
{
    bitReversePermutation (d, n, order, reversed);
    butterflies<true> (d, n, order, tw);
}

} // namespace

void fftExecute (const FftPlan& plan, std::complex<double>* data, bool inverse) noexcept
{
    const int n = plan.size;
    if (n == 0)
        return;

    // std::complex<double> is layout-compatible with double[2].
    auto* d = reinterpret_cast<double*> (data);
    const int* reversed = plan.bitReverse.data();
    const auto* tw = reinterpret_cast<const double*> (plan.twiddles.data());
    if (inverse)
        inverseTransform (d, n, plan.order, reversed, tw);
    else
        forwardTransform (d, n, plan.order, reversed, tw);
}

} // namespace orvik
