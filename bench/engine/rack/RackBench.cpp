/*
 * Measures a whole rack built from a preset document. Each benchmark writes its document as XML
 * text and hands it to renderRack, which reads it into a rack, prepares that for stereo and
 * renders the same music in every iteration. One document is a plain chain of 64 modules, the
 * other spreads 64 modules over 16 buses joined by 128 sends.
 */
#include <benchmark/benchmark.h>

#include <chrono>

#include "engine/rack/Rack.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/Signals.h"

namespace
{

juce::String uuidFor (int i)
{
    // Unique for each index and never all zeros, since i + 1 fills both ends in hex: 9 gives
    // 0000000a-0000-4000-8000-00000000000a.
    return juce::String::formatted ("%08x-0000-4000-8000-%012x", i + 1, i + 1);
}

// The recorder fake leaves audio untouched, so what is measured is the
// framework around the engines.
juce::String passThrough (int i, const juce::String& attributes = {})
{
    return "<Module uuid='" + uuidFor (i) + "' typeId='test-recorder' " + attributes + "/>";
}

// Renders 10 s at 48 kHz stereo in 64-sample host blocks; cpu_percent is the
// share of one core real-time playback takes.
void renderRack (benchmark::State& state, const juce::String& document)
{
    orvik::Rack rack;
    auto xml = juce::parseXML (document);
    if (auto r = rack.readState (*xml); r.failed())
    {
        state.SkipWithError (r.getErrorMessage().toRawUTF8());
        return;
    }
    if (auto r = rack.prepare (2, 48000.0); r.failed())
    {
        state.SkipWithError (r.getErrorMessage().toRawUTF8());
        return;
    }
    constexpr int length = 480000;
    const auto source = orvik::testing::musicLike (48000.0, length, 2, 42);
    auto work = source;
    double busy = 0.0, audio = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        // The rack gets pointers into work and processes in place, so every pass needs a new copy
        // of the source. The copy falls in the paused stretch and before started is read, which
        // keeps it out of both time figures.
        work = source;
        state.ResumeTiming();
        const auto started = std::chrono::steady_clock::now();
        for (int start = 0; start < length; start += 64)
        {
            float* channels[2] = { work[0].data() + start, work[1].data() + start };
            rack.process (channels, 2, 64, nullptr, 0);
        }
        benchmark::ClobberMemory();
        busy += std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
        audio += 10.0;
    }
    state.counters["cpu_percent"] = 100.0 * busy / audio;
}

void serialChain (benchmark::State& state)
{
    juce::String modules;
    for (int i = 0; i < 64; ++i)
        modules << passThrough (i);
    renderRack (state, "<OrvikPreset schemaVersion='1' engine='Orvik'><Modules>" + modules + "</Modules></OrvikPreset>");
}
BENCHMARK (serialChain)->Unit (benchmark::kMillisecond);

void sixteenBusesWith128Sends (benchmark::State& state)
{
    juce::String buses, sends, modules;
    for (int b = 0; b < 16; ++b)
        buses << "<Bus id='" << (b == 0 ? juce::String ("main") : "b" + juce::String (b)) << "'/>";
    // Four modules for each bus: indices 0, 16, 32 and 48 carry no bus attribute, the others name
    // b1 to b15.
    for (int i = 0; i < 64; ++i)
        modules << passThrough (i, i % 16 == 0 ? juce::String() : "bus='b" + juce::String (i % 16) + "'");
    // 128 sends, each from a bus to a later one (or the output).
    int id = 0;
    const char* ports[] = { "bus-input", "pre-level", "post-level" };
    // Sends only run forward, so they cannot form a cycle. All pairs would make 16 + 15 + ... + 1
    // = 136; the limit on id stops at 128, after b12 has sent to b13 and b14, so b13 to b15 send
    // nothing.
    for (int from = 0; from < 16 && id < 128; ++from)
        for (int to = from + 1; to <= 16 && id < 128; ++to, ++id)
            sends << "<Route id='s" << id << "' source='bus' sourceId='" << (from == 0 ? juce::String ("main") : "b" + juce::String (from))
                  << "' port='" << ports[id % 3] << "' destination='" << (to == 16 ? juce::String ("output") : "b" + juce::String (to))
                  << "' gainDb='-24'/>";
    renderRack (state, "<OrvikPreset schemaVersion='2' engine='Orvik'><Graph>" + buses + sends + "</Graph><Modules>" + modules
                           + "</Modules></OrvikPreset>");
}
BENCHMARK (sixteenBusesWith128Sends)->Unit (benchmark::kMillisecond);

} // namespace
