/*
 * Converts parameter values between real units and the normalised 0..1 range, and tests or snaps
 * them against a step grid.
 */
#include "engine/registry/ParameterDescriptor.h"

#include <cmath>

namespace orvik
{

double ParameterDescriptor::toPlain (float v) const noexcept
{
    if (v == 0.0f)
        return minimum;
    if (v == 1.0f)
        return maximum;

    const auto x = static_cast<double> (v);
    // Equal moves of x multiply by equal ratios: from 20 to 20000, 0.5 gives about 632. Both
    // bounds must be nonzero and share a sign.
    if (law == 1)
        return minimum * std::pow (maximum / minimum, x);
    return minimum + (maximum - minimum) * x;
}

float ParameterDescriptor::toNormalised (double x) const noexcept
{
    if (law == 1)
        return static_cast<float> (std::log (x / minimum) / std::log (maximum / minimum));
    return static_cast<float> ((x - minimum) / (maximum - minimum));
}

bool ParameterDescriptor::isSnapped (float v) const noexcept
{
    if (! std::isfinite (v) || v < 0.0f || v > 1.0f)
        return false;
    if (steps < 2)
        return true;

    const auto c = static_cast<float> (steps - 1);
    // With 5 steps c is 4, so 0.3 rounds to 0.25 and is off the grid.
    return std::fabs (std::round (v * c) / c - v) < 1e-6f;
}

float snapToGrid (float v, int steps) noexcept
{
    if (steps < 2)
        return v;
    const auto c = static_cast<float> (steps - 1);
    return std::round (v * c) / c;
}

} // namespace orvik
