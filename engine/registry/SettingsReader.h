#pragma once

#include <cmath>
#include <cstddef>

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::registry
{

// How every core converter turns a normalised value list into settings
// fields, by parameter position: numeric parameters as their real values,
// "%" parameters as shares, choices as indices, OFF/ON choices as flags.
// Nothing is clamped, so an engine can refuse a value out of range. Audio
// thread safe: no allocation, no lock.
class SettingsReader
{
public:
    // descriptors: the type's list, from its builder; values: as many
    // values as the list has.
    SettingsReader (ParameterSpan descriptors, const float* values) noexcept : d (descriptors), v (values) {}

    float plain (std::size_t i) const noexcept { return (float) d[i].toPlain (v[i]); }

    // 0..100 % becomes 0..1, in single precision.
    float percent (std::size_t i) const noexcept { return plain (i) * 0.01f; }

    // lroundf ((steps - 1) x v). NaN, and values too large to round into an
    // int, give -1 instead of wrapping into the range, so the engine
    // refuses them.
    int choice (std::size_t i) const noexcept
    {
        const float x = (float) (d[i].steps - 1) * v[i];
        return std::fabs (x) < 1e9f ? (int) std::lround (x) : -1;
    }

    // A choice of OFF and ON: on exactly at index 1.
    bool on (std::size_t i) const noexcept { return choice (i) == 1; }

private:
    ParameterSpan d;
    const float* v;
};

} // namespace orvik::registry
