#pragma once

// sin (2 pi x) for a phase x in turns, 0 <= x < 1, lane by lane on a
// double or a vector of doubles: the delay network's LFOs and shimmer
// windows evaluate eight to ten of these per sample, which as library calls
// would cost more than the rest of the network. Within 2e-16 of the exact
// value.
namespace orvik
{

namespace detail
{
// (-1)^k (2 pi)^(2k + 1) / (2k + 1)!, the odd Taylor coefficients of
// sin (2 pi y); up to y^21 the remainder on |y| <= 1/4 stays below 1e-18.
struct TurnSineCoefficients
{
    double c[11] {};
    constexpr TurnSineCoefficients()
    {
        constexpr double twoPi = 6.283185307179586476925;
        double term = twoPi;
        for (int k = 0; k < 11; ++k)
        {
            c[k] = term;
            term *= -(twoPi * twoPi) / ((2.0 * k + 2.0) * (2.0 * k + 3.0));
        }
    }
};
inline constexpr TurnSineCoefficients turnSine {};
} // namespace detail

template <typename V>
[[gnu::always_inline]] inline void sinTurns (const V& x, V& result) noexcept
{
    // Nearest whole turn off (exact for 0 <= x < 1), then the quarter of a
    // turn either side of zero by sin (pi - a) = sin a (exact as well).
    V y = x >= 0.5 ? x - 1.0 : x;
    y = y > 0.25 ? 0.5 - y : y;
    y = y < -0.25 ? -0.5 - y : y;
    const V z = y * y;
    const auto& c = detail::turnSine.c;
    V p = c[10] * z + c[9];
    p = p * z + c[8];
    p = p * z + c[7];
    p = p * z + c[6];
    p = p * z + c[5];
    p = p * z + c[4];
    p = p * z + c[3];
    p = p * z + c[2];
    p = p * z + c[1];
    result = y * (p * z + c[0]);
}

} // namespace orvik
