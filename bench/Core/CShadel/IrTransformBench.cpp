// What a convolution module's preparation spends on its impulse response:
// reading and proving the file, then the transformation at the engine rate.
// Paid on the preparing thread, never on the audio thread.

#include <benchmark/benchmark.h>

#include "Core/CShadel/ImpulseResponse.h"
#include "Core/CShadel/IrTransform.h"
#include "Core/CShadel/ShadelResource.h"

using namespace orvik::shadel;

namespace
{

const ImpulseResponse& factoryIr (int row)
{
    static ImpulseResponse loaded[numFactoryIrs];
    auto& ir = loaded[row];
    if (ir.paths.getNumSamples() == 0)
    {
        const auto& f = kFactoryIrs[row];
        if (loadImpulseResponse (ir, factoryIrFolder ({}).getChildFile (f.fileName), f.assetId, f.sha256).failed())
            std::abort();
    }
    return ir;
}

// The longest IR the loader takes: 4 s, here at 48 kHz, four paths.
const ImpulseResponse& longestIr()
{
    static const ImpulseResponse ir = [] {
        ImpulseResponse r;
        juce::Random random (1);
        juce::AudioBuffer<float> paths (numIrPaths, 192000);
        for (int p = 0; p < numIrPaths; ++p)
            for (int i = 0; i < 192000; ++i)
                paths.setSample (p, i, (random.nextFloat() - 0.5f) * std::exp (-6.9f * (float) i / 192000.0f));
        if (identifyImpulseResponse (r, paths, "CVL_IR_USER", juce::String::repeatedString ("1", 64), 48000.0).failed())
            std::abort();
        return r;
    }();
    return ir;
}

void prepare (benchmark::State& state, const ImpulseResponse& ir, ShadelTiming timing, double rate)
{
    for (auto _ : state)
    {
        TransformedIr result;
        if (prepareTransformedIr (ir, timing, 64, 2, rate, result).failed())
            state.SkipWithError ("refused");
        benchmark::DoNotOptimize (result.forward.getReadPointer (0));
    }
}

ShadelTiming defaults (bool stretch)
{
    ShadelTiming t;
    t.stretch = stretch;
    return t;
}

void loadCourier (benchmark::State& state)
{
    const auto& f = kFactoryIrs[0];
    const auto file = factoryIrFolder ({}).getChildFile (f.fileName);
    for (auto _ : state)
    {
        ImpulseResponse ir;
        if (loadImpulseResponse (ir, file, f.assetId, f.sha256).failed())
            state.SkipWithError ("refused");
        benchmark::DoNotOptimize (ir.paths.getReadPointer (0));
    }
}

// The default resource: the courier IR (2.2 s stereo), RISE 0.5 s, SPACE 1.
void defaultStretch48k (benchmark::State& s) { prepare (s, factoryIr (0), defaults (true), 48000.0); }
void defaultStretch192k (benchmark::State& s) { prepare (s, factoryIr (0), defaults (true), 192000.0); }
void defaultVarispeed48k (benchmark::State& s) { prepare (s, factoryIr (0), defaults (false), 48000.0); }
void trueStereoHallStretch96k (benchmark::State& s) { prepare (s, factoryIr (2), defaults (true), 96000.0); }

// The most a preparation can be asked: a 4 s four-path IR stretched to 8 s
// forward and 4 s reverse at 192 kHz.
void longestStretch192k (benchmark::State& s)
{
    auto t = defaults (true);
    t.space = 2.0;
    t.riseSeconds = 4.0;
    prepare (s, longestIr(), t, 192000.0);
}

} // namespace

BENCHMARK (loadCourier)->Unit (benchmark::kMillisecond);
BENCHMARK (defaultStretch48k)->Unit (benchmark::kMillisecond);
BENCHMARK (defaultStretch192k)->Unit (benchmark::kMillisecond);
BENCHMARK (defaultVarispeed48k)->Unit (benchmark::kMillisecond);
BENCHMARK (trueStereoHallStretch96k)->Unit (benchmark::kMillisecond);
BENCHMARK (longestStretch192k)->Unit (benchmark::kMillisecond)->Iterations (2);
