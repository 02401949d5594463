#include <benchmark/benchmark.h>

#include "Core/CVeskel/BandDesign.h"

using namespace orvik::veskel;

namespace
{

// A dynamic band is redesigned every 16 samples while audio plays: at
// 48 kHz that is 3000 designs a second per band, so a design's time x 3000
// is its share of one core (10 us is 3 %).

Band dynamicBand (int shape, double slope)
{
    Band b;
    b.active = true;
    b.dynamic = true;
    b.shape = shape;
    b.frequency = 1800.0;
    b.gain = -4.0;
    b.q = 1.4;
    b.slope = slope;
    b.range = -9.0;
    return b;
}

// The gain offset moves as a dynamic band's would, so no two designs in a
// row are alike; the fits keep their grid as an engine's do.
void designRepeatedly (benchmark::State& state, const Band& band, bool dynamic)
{
    FitGridCache grids;
    const FitGridScope scope (grids);
    BandDesign design;
    double offset = 0.0;
    for (auto _ : state)
    {
        offset = offset < -8.0 ? -0.1 : offset - 0.37;
        designBandFilter (design, band, dynamic, 48000.0, offset);
        benchmark::DoNotOptimize (design.sections[0].b0);
        benchmark::ClobberMemory();
    }
    state.counters["sections"] = design.count;
}

void dynamicBell12 (benchmark::State& state)
{
    designRepeatedly (state, dynamicBand (bell, 12.0), true);
}

void dynamicBell96 (benchmark::State& state)
{
    designRepeatedly (state, dynamicBand (bell, 96.0), true);
}

void staticBell96 (benchmark::State& state)
{
    designRepeatedly (state, dynamicBand (bell, 96.0), false);
}

void dynamicShelf96 (benchmark::State& state)
{
    designRepeatedly (state, dynamicBand (lowShelf, 96.0), true);
}

void brickwallCut (benchmark::State& state)
{
    auto b = dynamicBand (highCut, 48.0);
    b.dynamic = false;
    b.brickwall = true;
    designRepeatedly (state, b, false);
}

} // namespace

BENCHMARK (dynamicBell12);
BENCHMARK (dynamicBell96);
BENCHMARK (staticBell96);
BENCHMARK (dynamicShelf96);
BENCHMARK (brickwallCut);
