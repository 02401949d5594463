#pragma once

#include <cmath>
#include <limits>

namespace orvik
{

// A linear ramp toward a target over a fixed number of samples, landing
// exactly on the target: the smoothed gains and switches of the engines, the
// rack's bus levels and its bypass fade. The double form glides filter
// coefficients, whose small differences a float would lose.
template <typename Sample>
struct BasicLinearRamp
{
    Sample current = 0;
    Sample target = 0;
    int countdown = 0;
    Sample step = 0;
    int length = 0;

    // Resets to a length with current and target together (preparation).
    void reset (int lengthInSamples, Sample value) noexcept
    {
        length = lengthInSamples;
        current = target = value;
        countdown = 0;
        step = 0;
    }

    // A target that is approximately the current one changes nothing.
    void setTarget (Sample newTarget) noexcept
    {
        if (approximatelyEqual (newTarget, target))
            return;
        target = newTarget;
        if (length <= 0)
        {
            current = target;
            countdown = 0;
            return;
        }
        countdown = length;
        step = (target - current) / (Sample) length;
    }

    // The next value; audio thread.
    Sample next() noexcept
    {
        if (countdown <= 0)
            return target;
        if (--countdown == 0)
            current = target;
        else
            current += step;
        return current;
    }

    bool isRamping() const noexcept { return countdown > 0; }

    static bool approximatelyEqual (Sample a, Sample b) noexcept
    {
        const auto diff = std::fabs (a - b);
        return diff <= std::numeric_limits<Sample>::min()
               || diff <= std::fmax (std::fabs (a), std::fabs (b)) * std::numeric_limits<Sample>::epsilon();
    }
};

using LinearRamp = BasicLinearRamp<float>;
using LinearRampDouble = BasicLinearRamp<double>;

} // namespace orvik
