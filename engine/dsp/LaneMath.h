#pragma once

#include <cstdint>
#include <limits>

#include "engine/dsp/Lanes.h"

// Exponentials, logarithms and tanh of the lane types of engine/dsp/Lanes.h,
// lane by lane and evaluated inline: on pairs and quads within a few double
// ulps of the exact value (tanhPairForFloat to single-precision accuracy),
// on octets within a few float ulps. A quad lane computes the bits of the
// same lane of the pair form.
namespace orvik::dsp
{

namespace detail
{
constexpr double invLn2 = 1.4426950408889634;
// ln 2 split so that k x ln2Hi is exact for every k these functions meet.
constexpr double ln2Hi = 6.93147180369123816490e-01;
constexpr double ln2Lo = 1.90821492927058770002e-10;
// 1.5 x 2^52: adding it rounds to an integer held in the low mantissa bits.
constexpr double roundingShifter = 6755399441055744.0;

// The pair functions' steps written once for either width, V being
// DoublePair or DoubleQuad. Everything passes by reference, so that no quad
// crosses even an inlined call by value (which a build without AVX warns
// about).
template <typename V>
using LaneBits = decltype (V {} < V {});

template <typename V>
inline void splatLanes (double v, V& x) noexcept
{
    for (int i = 0; i < (int) (sizeof (V) / sizeof (double)); ++i)
        x[i] = v;
}

// a with the sign bits of b (all clear when b is null).
template <typename V>
inline void signLanes (const V& a, const V* b, V& result) noexcept
{
    LaneBits<V> bits, signs {};
    __builtin_memcpy (&bits, &a, sizeof bits);
    if (b != nullptr)
        __builtin_memcpy (&signs, b, sizeof signs);
    bits = (bits & INT64_MAX) | (signs & INT64_MIN);
    __builtin_memcpy (&result, &bits, sizeof result);
}

// exp(r) - 1 for |r| <= ln 2 / 2 by its Taylor series up to r^13 / 13!,
// whose remainder stays below a tenth of an ulp there. Evaluated in pairs
// of terms (Estrin) to keep the dependency chain short.
template <typename V>
inline void expm1ReducedLanes (const V& r, V& result) noexcept
{
    constexpr double c2 = 1.0 / 2.0, c3 = 1.0 / 6.0, c4 = 1.0 / 24.0, c5 = 1.0 / 120.0, c6 = 1.0 / 720.0,
                     c7 = 1.0 / 5040.0, c8 = 1.0 / 40320.0, c9 = 1.0 / 362880.0, c10 = 1.0 / 3628800.0,
                     c11 = 1.0 / 39916800.0, c12 = 1.0 / 479001600.0, c13 = 1.0 / 6227020800.0;
    const V r2 = r * r;
    const V r4 = r2 * r2;
    const V a0 = c2 + c3 * r, a1 = c4 + c5 * r, a2 = c6 + c7 * r, a3 = c8 + c9 * r, a4 = c10 + c11 * r,
            a5 = c12 + c13 * r;
    const V b0 = a0 + a1 * r2, b1 = a2 + a3 * r2, b2 = a4 + a5 * r2;
    const V q = b0 + r4 * (b1 + b2 * r4);
    result = r + r2 * q;
}

// x = k ln 2 + r with |r| <= ln 2 / 2 (a hair more after rounding);
// sets r and scale = 2^k. Valid while -1022 <= k <= 1023.
template <typename V>
inline void reduceLanes (const V& x, V& scale, V& r) noexcept
{
    V kd = x * invLn2 + roundingShifter;
    LaneBits<V> k;
    __builtin_memcpy (&k, &kd, sizeof k);
    kd -= roundingShifter;
    k = (k << 52) + (std::int64_t { 1023 } << 52);
    __builtin_memcpy (&scale, &k, sizeof scale);
    r = (x - kd * ln2Hi) - kd * ln2Lo;
}

template <typename V>
inline void expLanes (const V& in, V& result) noexcept
{
    V low, high;
    splatLanes (-708.0, low);
    splatLanes (709.0, high);
    V x = in < -708.0 ? low : in;
    x = x > 709.0 ? high : x;
    V scale, r, p;
    reduceLanes (x, scale, r);
    expm1ReducedLanes (r, p);
    result = scale + scale * p;
}

template <typename V>
inline void tanhLanes (const V& x, V& result) noexcept
{
    V a, far;
    signLanes (x, static_cast<const V*> (nullptr), a);
    splatLanes (20.0, far);
    a = a > 20.0 ? far : a;
    V scale, r, p;
    reduceLanes (V (-2.0 * a), scale, r);
    expm1ReducedLanes (r, p);
    const V t = scale * p + (scale - 1.0);
    signLanes (V (-t / (t + 2.0)), &x, result);
}

template <typename V>
inline void logLanes (const V& x, V& result) noexcept
{
    constexpr std::int64_t sqrtHalfBits = 0x3fe6a09e667f3bcd;
    LaneBits<V> bits;
    __builtin_memcpy (&bits, &x, sizeof bits);
    const LaneBits<V> e = (bits - sqrtHalfBits) >> 52;
    const LaneBits<V> mBits = bits - (e << 52);
    V m, shifter, ed;
    __builtin_memcpy (&m, &mBits, sizeof m);
    splatLanes (roundingShifter, shifter);
    LaneBits<V> edBits;
    __builtin_memcpy (&edBits, &shifter, sizeof edBits);
    edBits += e;
    __builtin_memcpy (&ed, &edBits, sizeof ed);
    ed -= roundingShifter;

    const V f = m - 1.0;
    const V s = f / (2.0 + f);
    const V z = s * s;
    const V z2 = z * z;
    const V z4 = z2 * z2;
    constexpr double l1 = 2.0 / 3.0, l2 = 2.0 / 5.0, l3 = 2.0 / 7.0, l4 = 2.0 / 9.0, l5 = 2.0 / 11.0,
                     l6 = 2.0 / 13.0, l7 = 2.0 / 15.0, l8 = 2.0 / 17.0, l9 = 2.0 / 19.0, l10 = 2.0 / 21.0;
    const V a0 = l1 + l2 * z, a1 = l3 + l4 * z, a2 = l5 + l6 * z, a3 = l7 + l8 * z, a4 = l9 + l10 * z;
    const V b0 = a0 + a1 * z2, b1 = a2 + a3 * z2;
    const V r = z * (b0 + z4 * (b1 + a4 * z4));
    const V halfSquare = 0.5 * f * f;
    const V value = ed * ln2Hi + (f - (halfSquare - (s * (halfSquare + r) + ed * ln2Lo)));
    V notANumber;
    splatLanes (std::numeric_limits<double>::quiet_NaN(), notANumber);
    result = x > 0.0 && x < std::numeric_limits<double>::infinity() ? value : notANumber;
}
} // namespace detail

// e^x lane by lane, within 2 ulps; arguments are held to [-708, 709] (a NaN
// stays NaN).
inline DoublePair expPair (DoublePair x) noexcept
{
    DoublePair result;
    detail::expLanes (x, result);
    return result;
}

// tanh lane by lane, within 3 ulps, as -t / (t + 2) with t = e^(-2|x|) - 1
// and the sign of x: no cancellation near 0, exactly +-1 far out, the sign
// of a zero kept, NaN stays NaN.
inline DoublePair tanhPair (DoublePair x) noexcept
{
    DoublePair result;
    detail::tanhLanes (x, result);
    return result;
}

// tanh lane by lane for results that are rounded to single precision:
// within 1e-9 of the exact value relative to it, so the float it rounds to
// is the float tanh or its neighbour; computed as tanhPair is, with the
// series of e^r - 1 cut after r^8. The sign of a zero is kept, NaN stays NaN.
inline DoublePair tanhPairForFloat (DoublePair x) noexcept
{
    DoublePair a = absPair (x);
    a = a > 20.0 ? pairOf (20.0) : a;
    DoublePair scale, r;
    detail::reduceLanes (DoublePair (-2.0 * a), scale, r);
    constexpr double c2 = 1.0 / 2.0, c3 = 1.0 / 6.0, c4 = 1.0 / 24.0, c5 = 1.0 / 120.0, c6 = 1.0 / 720.0,
                     c7 = 1.0 / 5040.0, c8 = 1.0 / 40320.0;
    const DoublePair r2 = r * r;
    const DoublePair r4 = r2 * r2;
    const DoublePair q = (c2 + c3 * r) + r2 * (c4 + c5 * r) + r4 * ((c6 + c7 * r) + r2 * c8);
    const DoublePair p = r + r2 * q;
    const DoublePair t = scale * p + (scale - 1.0);
    return copySignPair (-t / (t + 2.0), x);
}

// Natural logarithm lane by lane for positive normal numbers, within 2
// ulps: x = 2^e m with m in [sqrt 0.5, sqrt 2), then log m = 2 atanh(s),
// s = (m - 1) / (m + 1), by the series of atanh up to s^21. Anything that is
// not positive and finite gives NaN.
inline DoublePair logPair (DoublePair x) noexcept
{
    DoublePair result;
    detail::logLanes (x, result);
    return result;
}

// As expPair, tanhPair and logPair, four lanes at once; the result comes
// back through the reference.
inline void expQuad (const DoubleQuad& x, DoubleQuad& result) noexcept
{
    detail::expLanes (x, result);
}

inline void tanhQuad (const DoubleQuad& x, DoubleQuad& result) noexcept
{
    detail::tanhLanes (x, result);
}

inline void logQuad (const DoubleQuad& x, DoubleQuad& result) noexcept
{
    detail::logLanes (x, result);
}

namespace detail
{
// x = k ln 2 + r with |r| <= ln 2 / 2 (a hair more after rounding), in
// single precision; sets r and scale = 2^k. Valid while -126 <= k <= 127.
inline void reduceOctet (const FloatOctet& x, FloatOctet& scale, FloatOctet& r) noexcept
{
    constexpr float invLn2Float = 1.44269504f;
    constexpr float shifter = 12582912.0f; // 1.5 x 2^23
    // ln 2 split so that k x ln2HiFloat is exact for |k| < 256.
    constexpr float ln2HiFloat = 0.693145751953125f, ln2LoFloat = 1.42860677e-06f;
    FloatOctet kf = x * invLn2Float + shifter;
    BitsOctet k;
    __builtin_memcpy (&k, &kf, sizeof k);
    kf -= shifter;
    k = (k << 23) + (127 << 23);
    __builtin_memcpy (&scale, &k, sizeof scale);
    r = (x - kf * ln2HiFloat) - kf * ln2LoFloat;
}

// e^r - 1 for |r| <= ln 2 / 2 by its Taylor series up to r^7, whose
// remainder stays below a fifth of a float ulp there (Estrin's pairs).
inline void expm1ReducedOctet (const FloatOctet& r, FloatOctet& result) noexcept
{
    constexpr float c2 = 1.0f / 2.0f, c3 = 1.0f / 6.0f, c4 = 1.0f / 24.0f, c5 = 1.0f / 120.0f, c6 = 1.0f / 720.0f,
                    c7 = 1.0f / 5040.0f;
    const FloatOctet r2 = r * r;
    const FloatOctet q = (c2 + c3 * r) + r2 * ((c4 + c5 * r) + r2 * (c6 + c7 * r));
    result = r + r2 * q;
}
} // namespace detail

// e^x - 1 lane by lane in single precision, within a few float ulps of the
// exact value (relatively, so small arguments keep their digits; 0 gives
// 0), for -87 <= x <= 88; NaN stays NaN.
inline void expm1Octet (const FloatOctet& x, FloatOctet& result) noexcept
{
    FloatOctet scale, r, p;
    detail::reduceOctet (x, scale, r);
    detail::expm1ReducedOctet (r, p);
    result = scale * p + (scale - 1.0f);
}

// e^x lane by lane in single precision, within a few float ulps of the
// exact value; arguments are held to [-87, 88], where 2^k stays a normal
// float; NaN stays NaN.
inline void expOctet (const FloatOctet& x, FloatOctet& result) noexcept
{
    FloatOctet held = x < -87.0f ? FloatOctet {} - 87.0f : x;
    held = held > 88.0f ? FloatOctet {} + 88.0f : held;
    FloatOctet scale, r, p;
    detail::reduceOctet (held, scale, r);
    detail::expm1ReducedOctet (r, p);
    result = scale * p + scale;
}

// The natural logarithm of positive normal floats, lane by lane, within an
// ulp: x = 2^e m with m in [sqrt 0.5, sqrt 2), ln x = e ln 2 + ln (1 + f),
// f = m - 1, by a minimax polynomial of degree 8 in f beyond the square
// term and ln 2 split in two parts, so that e ln 2 adds no rounding of its
// own.
inline void logOctet (const FloatOctet& x, FloatOctet& result) noexcept
{
    BitsOctet bits;
    __builtin_memcpy (&bits, &x, sizeof bits);
    const BitsOctet e = (bits - 0x3f3504f3) >> 23;
    const BitsOctet mantissaBits = bits - (e << 23);
    FloatOctet m;
    __builtin_memcpy (&m, &mantissaBits, sizeof m);
    const FloatOctet f = m - 1.0f;
    const FloatOctet exponent = __builtin_convertvector (e, FloatOctet);
    const FloatOctet z = f * f;
    FloatOctet p = 7.0376836292e-2f * f - 1.1514610310e-1f;
    p = p * f + 1.1676998740e-1f;
    p = p * f - 1.2420140846e-1f;
    p = p * f + 1.4249322787e-1f;
    p = p * f - 1.6668057665e-1f;
    p = p * f + 2.0000714765e-1f;
    p = p * f - 2.4999993993e-1f;
    p = p * f + 3.3333331174e-1f;
    FloatOctet y = f * (z * p);
    y += exponent * -2.12194440e-4f;
    y += -0.5f * z;
    result = (f + y) + exponent * 0.693359375f;
}

// tanh lane by lane in single precision, within a few float ulps, as
// -t / (t + 2) with t = e^(-2|x|) - 1 and the sign of x: no cancellation
// near 0, the sign of a zero kept, NaN stays NaN.
inline void tanhOctet (const FloatOctet& x, FloatOctet& result) noexcept
{
    BitsOctet bits;
    __builtin_memcpy (&bits, &x, sizeof bits);
    const BitsOctet signs = bits & INT32_MIN;
    bits &= INT32_MAX;
    FloatOctet a;
    __builtin_memcpy (&a, &bits, sizeof a);
    // Beyond 9, tanh is 1 to single precision.
    a = a > 9.0f ? FloatOctet {} + 9.0f : a;
    FloatOctet t;
    expm1Octet (-2.0f * a, t);
    const FloatOctet magnitude = -t / (t + 2.0f);
    __builtin_memcpy (&bits, &magnitude, sizeof bits);
    bits = (bits & INT32_MAX) | signs;
    __builtin_memcpy (&result, &bits, sizeof result);
}

} // namespace orvik::dsp
