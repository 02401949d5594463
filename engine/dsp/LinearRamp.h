#pragma once

#include <cmath>
#include <limits>

namespace orvik
{

// A linear ramp toward a target over a fixed number of samples, landing
// exactly on the target: the smoothed gains and switches of the engines, the
// rack's bus levels and its bypass fade.
struct LinearRamp
{
    float current = 0.0f;
    float target = 0.0f;
    int countdown = 0;
    float step = 0.0f;
    int length = 0;

    // Resets to a length with current and target together (preparation).
    void reset (int lengthInSamples, float value) noexcept
    {
        length = lengthInSamples;
        current = target = value;
        countdown = 0;
        step = 0.0f;
    }

    // A target that is approximately the current one changes nothing.
    void setTarget (float newTarget) noexcept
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
        step = (target - current) / (float) length;
    }

    // The next value; audio thread.
    float next() noexcept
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

    static bool approximatelyEqual (float a, float b) noexcept
    {
        const auto diff = std::fabs (a - b);
        return diff <= std::numeric_limits<float>::min()
               || diff <= std::fmax (std::fabs (a), std::fabs (b)) * std::numeric_limits<float>::epsilon();
    }
};

} // namespace orvik
