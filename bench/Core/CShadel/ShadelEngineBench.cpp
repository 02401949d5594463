// The convolution module playing user IRs of 2 s and 5 s (generated, stereo,
// in a temporary library named by "ORVIK_IR_LIBRARY"), 48 kHz, 64-sample
// chunks: the mean CPU share and the slowest chunk, and what a prepared
// module holds in memory at 192 kHz. RISE is the default resource's 0.5 s;
// the 5 s forward IR is a 2.5 s file with SPACE 2 (a file may last 4 s).

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <juce_audio_formats/juce_audio_formats.h>

#include "Core/CShadel/IrFile.h"
#include "Core/CShadel/ShadelEngine.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/Signals.h"

using namespace orvik;

namespace
{

// A library of its own for the process, removed at exit.
struct TemporaryLibrary
{
    juce::TemporaryFile holder;
    juce::File folder = holder.getFile();

    TemporaryLibrary()
    {
        folder.createDirectory();
        setenv ("ORVIK_IR_LIBRARY", folder.getFullPathName().toRawUTF8(), 1);
    }
    ~TemporaryLibrary() { folder.deleteRecursively(); }

    // A stereo room-like IR of this length at 48 kHz, stored by its digest.
    juce::String add (double seconds)
    {
        const int length = (int) (seconds * 48000.0);
        juce::AudioBuffer<float> ir (2, length);
        juce::Random random (11);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < length; ++i)
                ir.setSample (c, i, 0.5f * (random.nextFloat() - 0.5f) * std::exp (-6.9f * (float) i / (float) length));
        juce::MemoryBlock bytes;
        {
            auto stream = std::make_unique<juce::MemoryOutputStream> (bytes, false);
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.release(), 48000.0, 2, 32, {}, 0));
            writer->writeFromAudioSampleBuffer (ir, 0, length);
        }
        const auto digest = shadel::sha256Hex (bytes);
        folder.getChildFile (digest + ".wav").replaceWithData (bytes.getData(), bytes.getSize());
        return digest;
    }
};

TemporaryLibrary& library()
{
    static TemporaryLibrary l;
    return l;
}

std::unique_ptr<ModuleEngine> userEngine (double irSeconds, double space)
{
    const auto xml = juce::parseXML ("<Module typeId='c-shadel'><ShadelIR schemaVersion='1' assetId='CVL_IR_USER' sha256='"
                                     + library().add (irSeconds) + "' reverseMode='reversed-ir' riseSeconds='0.5' space='"
                                     + juce::String (space)
                                     + "' riseSync='0' riseBeats='1' tempoBpm='120' transform='stretch' anticipate='0'/></Module>");
    return shadel::createShadelEngine (xml.get(), {});
}

void play (benchmark::State& state, double irSeconds, double space)
{
    constexpr double rate = 48000.0;
    constexpr int chunk = 64, length = 10 * 48000;
    auto engine = userEngine (irSeconds, space);
    const auto values = registry::getDefaultParameterValues ("c-shadel");
    if (const auto r = engine->prepare (chunk, 2, values.data(), values.size(), rate, false); r.failed())
    {
        state.SkipWithError (r.getErrorMessage().toRawUTF8());
        return;
    }
    const auto source = testing::musicLike (rate, length, 2, 42);
    auto work = source;
    std::vector<double> fastest ((std::size_t) (length / chunk), std::numeric_limits<double>::infinity());
    double busy = 0.0, played = 0.0;
    for (auto _ : state)
    {
        state.PauseTiming();
        work = source;
        state.ResumeTiming();
        auto started = std::chrono::steady_clock::now();
        const auto first = started;
        for (int start = 0, k = 0; start < length; start += chunk, ++k)
        {
            float* channels[] = { work[0].data() + start, work[1].data() + start };
            engine->process (channels, 2, chunk, values.data(), values.size(), false);
            const auto now = std::chrono::steady_clock::now();
            fastest[(std::size_t) k] = std::min (fastest[(std::size_t) k], std::chrono::duration<double> (now - started).count());
            started = now;
        }
        busy += std::chrono::duration<double> (std::chrono::steady_clock::now() - first).count();
        played += length / rate;
    }
    // As the module bench counts them: each chunk position keeps its
    // fastest time over the iterations, so the slowest position is the
    // engines' burst (their 256-sample tail blocks land on one chunk in
    // four) rather than an interruption.
    state.counters["cpu_percent"] = 100.0 * busy / played;
    state.counters["slowest_chunk_percent"] = 100.0 * *std::max_element (fastest.begin(), fastest.end()) * rate / chunk;
    state.counters["forward_s"] = irSeconds * space;
}

// Heap a prepared module holds at 192 kHz, stereo.
void memoryAt192k (benchmark::State& state, double irSeconds, double space)
{
    const auto values = registry::getDefaultParameterValues ("c-shadel");
    double held = 0.0;
    for (auto _ : state)
    {
        auto engine = userEngine (irSeconds, space);
        const auto before = mallinfo2();
        if (engine->prepare (64, 2, values.data(), values.size(), 192000.0, false).failed())
            state.SkipWithError ("refused");
        const auto after = mallinfo2();
        held = (double) ((after.uordblks + after.hblkhd) - (before.uordblks + before.hblkhd));
    }
    state.counters["held_MiB"] = held / (1024.0 * 1024.0);
    state.counters["forward_s"] = irSeconds * space;
}

BENCHMARK_CAPTURE (play, ir2s, 2.0, 1.0)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK_CAPTURE (play, ir5s, 2.5, 2.0)->Unit (benchmark::kMillisecond)->Iterations (3);
BENCHMARK_CAPTURE (memoryAt192k, ir2s, 2.0, 1.0)->Unit (benchmark::kMillisecond)->Iterations (1);
BENCHMARK_CAPTURE (memoryAt192k, ir5s, 2.5, 2.0)->Unit (benchmark::kMillisecond)->Iterations (1);

} // namespace
