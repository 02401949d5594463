#pragma once

#include <cstddef>

// The four-point Catmull-Rom read of the time and pitch modules' delay
// lines. Written out two ways elsewhere, expanded in powers of t and nested;
// both are the same cubic and differ only in rounding. This is the nested
// form: three multiplications by t instead of five, and the shortest chain.
namespace orvik
{

// The cubic through ym1, y0, y1, y2 (samples at positions -1, 0, 1, 2)
// evaluated at 0 <= t < 1: y0 + t (0.5 (y1 - ym1) + t ((ym1 - 2.5 y0 + 2 y1
// - 0.5 y2) + t (1.5 (y0 - y1) + 0.5 (y2 - ym1)))). T is float or double.
template <typename T>
inline T catmullRom (T ym1, T y0, T y1, T y2, T t) noexcept
{
    const T c1 = T (0.5) * (y1 - ym1);
    const T c2 = ym1 - T (2.5) * y0 + T (2) * y1 - T (0.5) * y2;
    const T c3 = T (1.5) * (y0 - y1) + T (0.5) * (y2 - ym1);
    return y0 + t * (c1 + t * (c2 + t * c3));
}

// The read of a ring of size samples at index + fraction, the four points
// taken at index - 1 .. index + 2 with wrapping; index lies in 0..size-1 and
// size is at least 4.
template <typename T>
inline T readCatmullRom (const float* ring, std::size_t size, std::size_t index, T fraction) noexcept
{
    const std::size_t before = index == 0 ? size - 1 : index - 1;
    const std::size_t next = index + 1 == size ? 0 : index + 1;
    const std::size_t after = next + 1 == size ? 0 : next + 1;
    return catmullRom<T> ((T) ring[before], (T) ring[index], (T) ring[next], (T) ring[after], fraction);
}

} // namespace orvik
