/*
 * Times two registry lookups by text id, one lookup per iteration, with DoNotOptimize keeping the
 * unused result from being optimised away.
 */
#include <benchmark/benchmark.h>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"

namespace
{

void findCatalogueEntryLastRow (benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize (orvik::registry::findCatalogueEntry ("c-vt-7"));
}
BENCHMARK (findCatalogueEntryLastRow);

void findParameterIndexWarm (benchmark::State& state)
{
    const juce::String id ("input");
    // Called once untimed, so any first-call work stays outside the loop.
    orvik::registry::findParameterIndex ("c-1176", id);
    for (auto _ : state)
        benchmark::DoNotOptimize (orvik::registry::findParameterIndex ("c-1176", id));
}
BENCHMARK (findParameterIndexWarm);

} // namespace
