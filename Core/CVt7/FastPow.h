#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace orvik::vt7
{

// x^p for positive, normal x, in single precision: exp2 (p log2 x) worked
// out in double with short polynomials, so it inlines into the kernel's
// loops instead of costing a library call per sub-sample. Agrees with
// std::pow to within a float rounding step; anything but a positive
// normal x goes to std::pow.
inline float powPositive (float x, float p) noexcept
{
    if (! (x >= 1.17549435e-38f && x <= 3.40282347e38f))
        return std::pow (x, p);

    // x = m 2^e with m in [sqrt 0.5, sqrt 2), without a branch: offsetting
    // the bits by those of sqrt 0.5 moves the exponent boundary there.
    std::uint32_t bits;
    std::memcpy (&bits, &x, sizeof (bits));
    const std::int32_t e = (std::int32_t) (bits - 0x3f3504f3u) >> 23;
    const std::uint32_t mantissaBits = bits - ((std::uint32_t) e << 23);
    float mf;
    std::memcpy (&mf, &mantissaBits, sizeof (mf));
    const double m = mf;
    // log2 m = (2 / ln 2) atanh s, s = (m - 1) / (m + 1), |s| <= 0.1716.
    const double s = (m - 1.0) / (m + 1.0), s2 = s * s;
    const double series = 1.0 + s2 * ((1.0 / 3.0) + s2 * ((1.0 / 5.0) + s2 * ((1.0 / 7.0) + s2 * (1.0 / 9.0))));
    const double log2x = (double) e + 2.8853900817779268 * s * series;

    // 2^y = 2^n 2^f with n the nearest integer and |f| <= 0.5.
    const double y = (double) p * log2x;
    if (! (y > -126.0 && y < 128.0))
        return std::pow (x, p);
    constexpr double roundingShift = 6755399441055744.0; // 1.5 x 2^52: adding it rounds to an integer
    const double n = (y + roundingShift) - roundingShift;
    const double f = (y - n) * 0.69314718055994531; // in natural-log units
    const double poly = 1.0 + f * (1.0 + f * (0.5 + f * ((1.0 / 6.0) + f * ((1.0 / 24.0) + f * ((1.0 / 120.0)
                                         + f * ((1.0 / 720.0) + f * (1.0 / 5040.0)))))));
    const std::uint64_t scaleBits = (std::uint64_t) ((std::int64_t) n + 1023) << 52;
    double scale;
    std::memcpy (&scale, &scaleBits, sizeof (scale));
    return (float) (poly * scale);
}

} // namespace orvik::vt7
