#pragma once

#include <algorithm>
#include <limits>

#include "Core/CCe1/Ce1Engine.h"

namespace orvik::ce1
{

// What no settings or input can do: a delay line turned non-finite, so that
// the engine's recovery from a non-finite output can be watched.
struct EngineProbe
{
    static void poisonLine (Engine& engine)
    {
        std::fill (engine.line.begin(), engine.line.end(), std::numeric_limits<float>::quiet_NaN());
    }
};

} // namespace orvik::ce1
