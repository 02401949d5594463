#pragma once

#include <limits>

#include "Core/CEqp1a/Eqp1aEngine.h"

namespace orvik::eqp1a
{

// What no settings or input can do: a state turned non-finite, so that the
// engine's recovery from a non-finite output can be watched.
struct EngineProbe
{
    static void poisonSection (Engine& engine, int section)
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        engine.sections[section].s1 = dsp::DoublePair { nan, nan };
    }
};

} // namespace orvik::eqp1a
