#pragma once

#include <limits>

#include "Core/C1073/DunmoreEngine.h"

namespace orvik::dunmore
{

// What the output alone cannot show: which bank plays, whether a
// cross-fade runs, where the band gains stand; and a state turned
// non-finite, which no settings or input can do, so that the recovery from
// a non-finite output can be watched.
struct EngineProbe
{
    static const FilterBank& activeBank (const Engine& e) { return e.k.banks[e.k.active]; }
    static bool crossfading (const Engine& e) { return e.k.crossfading; }
    // 0 high, 1 mid, 2 low: the first smoothing stage and the value designed.
    static double bandFirst (const Engine& e, int band) { return e.k.bands[band].first; }
    static double bandCurrent (const Engine& e, int band) { return e.k.bands[band].current; }

    static void poisonSection (Engine& engine, int stage)
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        engine.k.banks[engine.k.active].stages[stage].s1 = dsp::DoublePair { nan, nan };
    }
};

} // namespace orvik::dunmore
