#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

// The vector types a kernel runs its channels and frames on, side by side,
// with their element-wise operations, loads and stores. Addition,
// multiplication, division and square root round each lane exactly as the
// scalar operation would, so a kernel written on lanes computes the same
// bits as its scalar form. The exponentials, logarithms and tanh of the
// lanes are in engine/dsp/LaneMath.h.
//
//   DoublePair  2 doubles: the two channels of a frame (or two values of one
//               sample that go through the same function)
//   DoubleQuad  4 doubles: two frames of two channels
//   FloatLanes  4 floats: the two channels of a frame, repeated
//   FloatOctet  8 floats: four frames of two channels (lanes 2i, 2i + 1)
//
// Quads and octets pass by reference only: a 256-bit vector crossing a call
// by value would change the baseline build's calling convention.
namespace orvik::dsp
{

using DoublePair = double __attribute__ ((vector_size (16)));
using BitsPair = std::int64_t __attribute__ ((vector_size (16)));

inline DoublePair pairOf (double v) noexcept
{
    return DoublePair { v, v };
}

inline BitsPair bitsOf (DoublePair x) noexcept
{
    BitsPair b;
    __builtin_memcpy (&b, &x, sizeof b);
    return b;
}

inline DoublePair fromBits (BitsPair b) noexcept
{
    DoublePair x;
    __builtin_memcpy (&x, &b, sizeof x);
    return x;
}

// The same choices as std::max and std::min, lane by lane.
inline DoublePair maxPair (DoublePair a, DoublePair b) noexcept
{
    return a < b ? b : a;
}

inline DoublePair minPair (DoublePair a, DoublePair b) noexcept
{
    return b < a ? b : a;
}

inline DoublePair absPair (DoublePair x) noexcept
{
    return fromBits (bitsOf (x) & BitsPair { INT64_MAX, INT64_MAX });
}

// The magnitude of a with the sign of b.
inline DoublePair copySignPair (DoublePair a, DoublePair b) noexcept
{
    const BitsPair sign { INT64_MIN, INT64_MIN };
    return fromBits ((bitsOf (a) & ~sign) | (bitsOf (b) & sign));
}

inline DoublePair sqrtPair (DoublePair x) noexcept
{
#if defined(__SSE2__)
    return (DoublePair) _mm_sqrt_pd ((__m128d) x);
#else
    return DoublePair { std::sqrt (x[0]), std::sqrt (x[1]) };
#endif
}

// The single-precision values of two channels side by side, for the float
// stages of a kernel whose double stages run on pairs: lanes 0 and 1 are the
// channels, lanes 2 and 3 repeat them. Arithmetic rounds each lane as the
// scalar operation would.
using FloatLanes = float __attribute__ ((vector_size (16)));

inline FloatLanes lanesOf (float channel0, float channel1) noexcept
{
    return FloatLanes { channel0, channel1, channel0, channel1 };
}

// The two channels widened to double (exactly) and rounded back to float.
inline DoublePair pairFromLanes (FloatLanes x) noexcept
{
    return __builtin_convertvector (__builtin_shufflevector (x, x, 0, 1), DoublePair);
}

inline FloatLanes lanesFromPair (DoublePair x) noexcept
{
    using Float2 = float __attribute__ ((vector_size (8)));
    const auto narrow = __builtin_convertvector (x, Float2);
    return __builtin_shufflevector (narrow, narrow, 0, 1, 0, 1);
}

inline FloatLanes sqrtLanes (FloatLanes x) noexcept
{
#if defined(__SSE__)
    return (FloatLanes) _mm_sqrt_ps ((__m128) x);
#else
    return FloatLanes { std::sqrt (x[0]), std::sqrt (x[1]), std::sqrt (x[2]), std::sqrt (x[3]) };
#endif
}

inline FloatLanes absLanes (FloatLanes x) noexcept
{
    using Bits = std::int32_t __attribute__ ((vector_size (16)));
    Bits bits;
    __builtin_memcpy (&bits, &x, sizeof bits);
    bits &= INT32_MAX;
    __builtin_memcpy (&x, &bits, sizeof x);
    return x;
}

// Four doubles side by side: two frames of a stereo kernel at once (lanes
// 0, 1 the first frame's channels, lanes 2, 3 the second's). A build for
// 256-bit registers runs each operation once; others split it in two pairs.
// Lane by lane, every function on quads computes the bits its pair form
// does.
using DoubleQuad = double __attribute__ ((vector_size (32)));
using BitsQuad = std::int64_t __attribute__ ((vector_size (32)));

// Two consecutive pairs as one quad, and back.
inline void quadOfPairs (const DoublePair* two, DoubleQuad& q) noexcept
{
    __builtin_memcpy (&q, two, sizeof q);
}

inline void pairsOfQuad (const DoubleQuad& q, DoublePair* two) noexcept
{
    __builtin_memcpy (two, &q, sizeof q);
}

// Square roots a pair at a time, which is where the instruction is.
inline void sqrtQuad (const DoubleQuad& x, DoubleQuad& result) noexcept
{
    const DoublePair first = sqrtPair (DoublePair { x[0], x[1] }), second = sqrtPair (DoublePair { x[2], x[3] });
    result = DoubleQuad { first[0], first[1], second[0], second[1] };
}

// Eight floats side by side, for the single-precision stages of a kernel
// whose double stages run on pairs: four frames of a stereo kernel (lanes
// 2i and 2i + 1 are frame i's channels). Arithmetic rounds each lane as the
// scalar operation would, and the functions below keep every lane to
// itself.
using FloatOctet = float __attribute__ ((vector_size (32)));
using BitsOctet = std::int32_t __attribute__ ((vector_size (32)));

// Square roots four lanes at a time, which is where the instruction is.
inline void sqrtOctet (const FloatOctet& x, FloatOctet& result) noexcept
{
    FloatLanes halves[2];
    __builtin_memcpy (halves, &x, sizeof halves);
    halves[0] = sqrtLanes (halves[0]);
    halves[1] = sqrtLanes (halves[1]);
    __builtin_memcpy (&result, halves, sizeof result);
}

// Eight consecutive floats as one octet, and back.
inline void loadOctet (const float* eight, FloatOctet& x) noexcept
{
    __builtin_memcpy (&x, eight, sizeof x);
}

inline void storeOctet (const FloatOctet& x, float* eight) noexcept
{
    __builtin_memcpy (eight, &x, sizeof x);
}

// A stage written once for an octet of floats and for a single float:
// inLanes runs it eight samples at a time while eight remain, then one at a
// time, with the same operations either way. The body takes the index and a
// tag that names the type, float or FloatOctet (the tag rather than a value
// passes, so no octet crosses a call by value); the overloads below read,
// write and test either type, and their double forms take a double or a
// DoubleQuad.
template <typename V>
struct LaneTag
{
    using type = V;
};

template <typename Body>
[[gnu::always_inline]] inline void inLanes (int n, Body&& body) noexcept
{
    int i = 0;
    for (; i + 8 <= n; i += 8)
        body (i, LaneTag<FloatOctet> {});
    for (; i < n; ++i)
        body (i, LaneTag<float> {});
}

inline void load (const float* from, float& x) noexcept
{
    x = *from;
}

inline void load (const float* from, FloatOctet& x) noexcept
{
    loadOctet (from, x);
}

inline void store (float x, float* to) noexcept
{
    *to = x;
}

inline void store (const FloatOctet& x, float* to) noexcept
{
    storeOctet (x, to);
}

inline void bitsOf (const FloatOctet& x, BitsOctet& bits) noexcept
{
    __builtin_memcpy (&bits, &x, sizeof bits);
}

inline bool allFinite (float x) noexcept
{
    return std::isfinite (x);
}

inline bool allFinite (const FloatOctet& x) noexcept
{
    BitsOctet bits;
    bitsOf (x, bits);
    const BitsOctet nonFinite = (bits & 0x7f800000) == 0x7f800000;
    BitsOctet none {};
    return __builtin_memcmp (&nonFinite, &none, sizeof none) == 0;
}

inline void magnitude (float& x) noexcept
{
    x = std::fabs (x);
}

inline void magnitude (FloatOctet& x) noexcept
{
    BitsOctet bits;
    bitsOf (x, bits);
    bits &= INT32_MAX;
    __builtin_memcpy (&x, &bits, sizeof x);
}

inline void loadDoubles (const double* from, double& x) noexcept
{
    x = *from;
}

inline void loadDoubles (const double* from, DoubleQuad& x) noexcept
{
    __builtin_memcpy (&x, from, sizeof x);
}

inline void storeDoubles (double x, double* to) noexcept
{
    *to = x;
}

inline void storeDoubles (const DoubleQuad& x, double* to) noexcept
{
    __builtin_memcpy (to, &x, sizeof x);
}

// Floats widened to doubles (exactly), stored from to on.
inline void widen (float x, double* to) noexcept
{
    *to = x;
}

inline void widen (const FloatOctet& x, double* to) noexcept
{
    FloatLanes halves[2];
    __builtin_memcpy (halves, &x, sizeof halves);
    const DoubleQuad low = __builtin_convertvector (halves[0], DoubleQuad);
    const DoubleQuad high = __builtin_convertvector (halves[1], DoubleQuad);
    __builtin_memcpy (to, &low, sizeof low);
    __builtin_memcpy (to + 4, &high, sizeof high);
}

// The largest magnitude of the samples it takes, kept lane by lane while
// octets arrive; 0 before any. (Magnitudes are not NaN where it is used, so
// the order of the maxima does not matter.)
struct PeakLanes
{
    FloatOctet lanes {};
    float single = 0.0f;

    void take (float x) noexcept { single = std::max (single, std::fabs (x)); }

    void take (const FloatOctet& value) noexcept
    {
        FloatOctet x = value;
        magnitude (x);
        lanes = lanes < x ? x : lanes;
    }

    float largest() const noexcept
    {
        float result = single;
        for (int i = 0; i < 8; ++i)
            result = std::max (result, lanes[i]);
        return result;
    }
};

// The largest of n values, 0 for none; a NaN among them is passed over, as
// std::max from 0 would.
inline double largestOf (const double* values, int n) noexcept
{
    DoubleQuad lanes {};
    int i = 0;
    for (; i + 4 <= n; i += 4)
    {
        DoubleQuad x;
        __builtin_memcpy (&x, values + i, sizeof x);
        lanes = lanes < x ? x : lanes;
    }
    double result = 0.0;
    for (int k = 0; k < 4; ++k)
        result = std::max (result, lanes[k]);
    for (; i < n; ++i)
        result = std::max (result, values[i]);
    return result;
}

} // namespace orvik::dsp
