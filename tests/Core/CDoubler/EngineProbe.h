#pragma once

#include <limits>

#include "Core/CDoubler/DoublerEngine.h"

namespace orvik::doubler
{

// The engine's inside for the tests: the drift targets drawn so far, and a
// filter state turned non-finite, which no settings or input can do.
struct EngineProbe
{
    static double nextDriftTarget (const Engine& engine, int voice) { return engine.driftNext[voice]; }

    static void poisonFilter (Engine& engine)
    {
        engine.lowCut[0][1].ic1 = std::numeric_limits<float>::quiet_NaN();
    }
};

} // namespace orvik::doubler
