#pragma once

#include <array>
#include <cstdint>
#include <cstring>

// Inline exponentials, logarithms and powers for kernels that evaluate them
// once or more per sample. The library calls they replace are accurate to an
// ulp but pay for a call, a wrapper and special cases these kernels never
// meet; these handle the finite, positive arguments the kernels pass.
// Accuracy: exp2 and log2 are within a few ulps of the exact value in double
// precision (absolute for log2 near 1, relative otherwise); the float power
// is the exact power rounded to float or its neighbour.
namespace orvik::fastmath
{

using Float2 = float __attribute__ ((vector_size (8)));
using Int2 = std::int32_t __attribute__ ((vector_size (8)));
using Double2 = double __attribute__ ((vector_size (16)));
using Int64x2 = std::int64_t __attribute__ ((vector_size (16)));

template <typename To, typename From>
inline To bitCast (const From& from) noexcept
{
    static_assert (sizeof (To) == sizeof (From));
    To to;
    std::memcpy (&to, &from, sizeof (To));
    return to;
}

namespace detail
{

inline constexpr double ln2 = 0.69314718055994530942;
inline constexpr double log2e = 1.4426950408889634074;

// Adding this to a double of magnitude below 2^51 rounds it to an integer
// held in the low bits of the sum's representation.
inline constexpr double roundingShift = 0x1.8p52;

// exp (x) for |x| < 1 by its series, at compile time.
constexpr double seriesExp (double x) noexcept
{
    double term = 1.0, sum = 1.0;
    for (int k = 1; k < 30; ++k)
    {
        term *= x / k;
        sum += term;
    }
    return sum;
}

// ln (x) for x in [0.5, 2] by 2 atanh ((x - 1) / (x + 1)), at compile time.
constexpr double seriesLog (double x) noexcept
{
    const double z = (x - 1.0) / (x + 1.0), z2 = z * z;
    double power = z, sum = 0.0;
    for (int k = 0; k < 40; ++k)
    {
        sum += power / (2 * k + 1);
        power *= z2;
    }
    return 2.0 * sum;
}

// 2^(j / 64): exp2 splits its argument into a multiple of 1/64 and a rest
// of at most 1/128, where a short polynomial suffices.
inline constexpr int exp2TableSize = 64;
inline constexpr auto exp2Table = [] {
    std::array<double, exp2TableSize> t {};
    for (int j = 0; j < exp2TableSize; ++j)
        t[(std::size_t) j] = seriesExp (j * ln2 / exp2TableSize);
    return t;
}();

// For the 128 intervals of the mantissa in [1, 2): 1 / c at the interval's
// centre c and log2 of exactly that reciprocal's inverse, so that
// log2 (m) = log2 (1 / invC) + log2 (m invC) with m invC within 1/256 of 1.
struct Log2Entry
{
    double invC, log2C;
};
inline constexpr int log2TableBits = 7;
inline constexpr auto log2Table = [] {
    std::array<Log2Entry, 1 << log2TableBits> t {};
    for (int i = 0; i < (1 << log2TableBits); ++i)
    {
        const double c = 1.0 + (i + 0.5) / (1 << log2TableBits);
        const double invC = 1.0 / c;
        t[(std::size_t) i] = { invC, -seriesLog (invC) * log2e };
    }
    return t;
}();

} // namespace detail

// 2^x in double precision; arguments are held to +-1000, beyond which no
// kernel here goes.
inline double exp2 (double x) noexcept
{
    using namespace detail;
    x = x < -1000.0 ? -1000.0 : (x > 1000.0 ? 1000.0 : x);
    const double shifted = x * exp2TableSize + roundingShift;
    const double k = shifted - roundingShift;
    const double r = x - k * (1.0 / exp2TableSize); // exact, |r| <= 1/128
    const std::int64_t ki = bitCast<std::int64_t> (shifted) - bitCast<std::int64_t> (roundingShift);

    // 2^r = exp (r ln 2) to 6th order: the first omitted term is below 4e-17.
    constexpr double c1 = ln2, c2 = c1 * ln2 / 2, c3 = c2 * ln2 / 3, c4 = c3 * ln2 / 4, c5 = c4 * ln2 / 5;
    const double r2 = r * r;
    const double p = (1.0 + c1 * r) + r2 * ((c2 + c3 * r) + r2 * (c4 + c5 * r));

    const double scaled = exp2Table[(std::size_t) (ki & (exp2TableSize - 1))] * p;
    return bitCast<double> (bitCast<std::int64_t> (scaled) + ((ki >> 6) << 52));
}

inline double exp (double x) noexcept
{
    return exp2 (x * detail::log2e);
}

// log2 x for a positive, finite, normal x.
inline double log2 (double x) noexcept
{
    using namespace detail;
    const auto bits = bitCast<std::uint64_t> (x);
    const int exponent = (int) (bits >> 52) - 1023;
    const double m = bitCast<double> ((bits & ((std::uint64_t (1) << 52) - 1)) | (std::uint64_t (1023) << 52));
    const auto& entry = log2Table[(std::size_t) ((bits >> (52 - log2TableBits)) & ((1 << log2TableBits) - 1))];
    const double r = m * entry.invC - 1.0; // |r| <= 1/256

    // log2 (1 + r) to 6th order: the first omitted term is below 3e-18.
    constexpr double b1 = log2e, b2 = -log2e / 2, b3 = log2e / 3, b4 = -log2e / 4, b5 = log2e / 5, b6 = -log2e / 6;
    const double r2 = r * r;
    const double p = r * ((b1 + b2 * r) + r2 * ((b3 + b4 * r) + r2 * (b5 + b6 * r)));
    return ((double) exponent + entry.log2C) + p;
}

inline double log (double x) noexcept
{
    return log2 (x) * detail::ln2;
}

// x^y for a positive x and a y between 0 and about 7, in double precision.
inline double pow (double x, double y) noexcept
{
    return exp2 (y * log2 (x));
}

// x^y for a positive float x (an infinite x included) and a y between 0 and
// about 7, for results in single precision: evaluated in double precision
// to about 1e-10, so the result is the exact power rounded to float or its
// neighbour. Zero and subnormal x give some finite value (callers leave them
// out).
inline float pow (float x, float y) noexcept
{
    using namespace detail;
    const auto bits = bitCast<std::uint32_t> (x);
    const int exponent = (int) (bits >> 23) - 127;
    const auto& entry = log2Table[(bits >> (23 - log2TableBits)) & ((1 << log2TableBits) - 1)];
    const double m = bitCast<float> ((bits & 0x7FFFFF) | 0x3F800000);
    const double r = m * entry.invC - 1.0; // |r| <= 1/256

    // log2 (1 + r) to 3rd order, 2^f to 3rd order: each leaves less than 1e-10.
    constexpr double b1 = log2e, b2 = -log2e / 2, b3 = log2e / 3;
    double t = (double) y * (((double) exponent + entry.log2C) + r * (b1 + r * (b2 + r * b3)));
    t = t < -1000.0 ? -1000.0 : (t > 1000.0 ? 1000.0 : t);

    const double shifted = t * exp2TableSize + roundingShift;
    const double f = t - (shifted - roundingShift) * (1.0 / exp2TableSize); // |f| <= 1/128
    const std::int64_t ki = bitCast<std::int64_t> (shifted) - bitCast<std::int64_t> (roundingShift);
    constexpr double c1 = ln2, c2 = c1 * ln2 / 2, c3 = c2 * ln2 / 3;
    const double p = exp2Table[(std::size_t) (ki & (exp2TableSize - 1))] * (1.0 + f * (c1 + f * (c2 + f * c3)));
    return (float) bitCast<double> (bitCast<std::int64_t> (p) + ((ki >> 6) << 52));
}

using Float4 = float __attribute__ ((vector_size (16)));
using Int4 = std::int32_t __attribute__ ((vector_size (16)));
using Double4 = double __attribute__ ((vector_size (32)));
using Int64x4 = std::int64_t __attribute__ ((vector_size (32)));

namespace detail
{

// The lane-by-lane power below on any number of lanes: FloatV and IntV are
// float and int32 vectors of one width, DoubleV and Int64V double and int64
// vectors with as many lanes. (Casts between vector types of one size keep
// the bits.)
template <typename FloatV, typename IntV, typename DoubleV, typename Int64V>
inline FloatV powLanes (FloatV x, float y) noexcept
{
    // x = 2^e m with m in [sqrt (1/2), sqrt (2)).
    const auto bits = (IntV) x;
    const IntV exponent = (bits - 0x3F3504F3) >> 23;
    const auto m = __builtin_convertvector ((FloatV) (bits - (exponent << 23)), DoubleV);

    // ln m = 2 atanh z = 2 z (1 + z^2 / 3 + ...), |z| <= 0.1716; the first
    // omitted term is below 5e-13.
    const DoubleV z = (m - 1.0) / (m + 1.0);
    const DoubleV z2 = z * z;
    const DoubleV series =
        1.0 + z2 * (1.0 / 3 + z2 * (1.0 / 5 + z2 * (1.0 / 7 + z2 * (1.0 / 9 + z2 * (1.0 / 11 + z2 * (1.0 / 13))))));
    DoubleV t = (double) y * (__builtin_convertvector (exponent, DoubleV) + (2.0 * log2e) * z * series);
    t = t < -1000.0 ? -1000.0 : (t > 1000.0 ? 1000.0 : t);

    // 2^t = 2^n 2^f with n the nearest integer and |f| <= 1/2; 9th order
    // leaves less than 7e-12.
    const DoubleV shifted = t + roundingShift;
    const DoubleV f = t - (shifted - roundingShift);
    constexpr double c1 = ln2, c2 = c1 * ln2 / 2, c3 = c2 * ln2 / 3, c4 = c3 * ln2 / 4, c5 = c4 * ln2 / 5,
                     c6 = c5 * ln2 / 6, c7 = c6 * ln2 / 7, c8 = c7 * ln2 / 8, c9 = c8 * ln2 / 9;
    const DoubleV f2 = f * f, f4 = f2 * f2;
    const DoubleV p = ((1.0 + c1 * f) + f2 * (c2 + c3 * f)) + f4 * (((c4 + c5 * f) + f2 * (c6 + c7 * f)) + f4 * (c8 + c9 * f));
    const Int64V n = (Int64V) shifted - bitCast<std::int64_t> (roundingShift);
    return __builtin_convertvector ((DoubleV) ((Int64V) p + (n << 52)), FloatV);
}

} // namespace detail

// x^y lane by lane for positive floats (infinity included) and
// 0 <= y <= 7.8, computed in double precision without tables. Other lanes
// give some finite or infinite value and raise no trap, so callers may
// select them away.
inline Float2 pow (Float2 x, float y) noexcept
{
    return detail::powLanes<Float2, Int2, Double2, Int64x2> (x, y);
}

// The same on four lanes, each with the bits of the pair form.
inline Float4 pow (Float4 x, float y) noexcept
{
    return detail::powLanes<Float4, Int4, Double4, Int64x4> (x, y);
}

// |x| lane by lane, by clearing the sign bits.
inline Float2 abs (Float2 x) noexcept
{
    return bitCast<Float2> (bitCast<Int2> (x) & 0x7FFFFFFF);
}

} // namespace orvik::fastmath
