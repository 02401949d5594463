#pragma once

#include <limits>

#include "Core/CVorrin/VorrinEngine.h"

namespace orvik::vorrin
{

// The engine's inside for the tests: an echo line turned non-finite, which
// no settings or input can do, and the noise layer's envelope.
struct EngineProbe
{
    static void poisonEcho (Engine& engine)
    {
        for (auto& x : engine.echo)
            x = std::numeric_limits<float>::quiet_NaN();
    }

    static double noiseEnvelope (const Engine& engine) { return engine.noiseEnvelope; }
};

} // namespace orvik::vorrin
