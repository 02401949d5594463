#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "Core/CVeskel/ResponseCurves.h"
#include "Core/CVeskel/VeskelEngineAdapter.h"
#include "Core/CVeskel/VeskelParameters.h"
#include "engine/registry/ParameterRegistry.h"

using orvik::VeskelEngineAdapter;
using namespace orvik::veskel;

namespace
{

// The editor's commands run on the message thread; nothing here has a
// target, but a "spectrum" is sent several times a second while the
// editor is open, so its cost is what a user's message thread pays.

struct Module
{
    std::vector<float> values = orvik::registry::getDefaultParameterValues ("c-veskel");
    std::unique_ptr<VeskelEngineAdapter> adapter = std::make_unique<VeskelEngineAdapter>();
    std::uint64_t state = 88172645463325252ull;

    void set (const char* id, double real)
    {
        const auto i = orvik::registry::findParameterIndex ("c-veskel", id);
        const auto& d = orvik::registry::getParameterDescriptors ("c-veskel")[(std::size_t) i];
        values[(std::size_t) i] = d.steps >= 2 ? (float) (real / (d.steps - 1)) : d.toNormalised (real);
    }

    // 24 active bells of slope 24, spread from 30 Hz to 16 kHz.
    void twentyFourBands()
    {
        for (int n = 1; n <= 24; ++n)
        {
            const juce::String p = "band." + juce::String (n) + ".";
            set ((p + "enabled").toRawUTF8(), 1.0);
            set ((p + "frequency").toRawUTF8(), 30.0 * std::pow (1.31, n - 1));
            set ((p + "gain").toRawUTF8(), n % 2 ? 3.0 : -4.0);
            set ((p + "q").toRawUTF8(), 1.5);
            set ((p + "slope").toRawUTF8(), 24.0);
        }
    }

    void prepare()
    {
        adapter->prepare (64, 2, values.data(), values.size(), 48000.0, false);
        std::vector<float> l (64), r (64);
        for (int block = 0; block < 300; ++block)
        {
            for (int i = 0; i < 64; ++i)
            {
                l[(std::size_t) i] = noise();
                r[(std::size_t) i] = noise();
            }
            float* ch[2] = { l.data(), r.data() };
            adapter->process (ch, 2, 64, values.data(), values.size(), false);
        }
    }

    float noise()
    {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return (float) ((double) (state >> 11) / 9007199254740992.0 - 0.5) * 0.5f;
    }

    juce::var command (const char* json) { return adapter->handleCommand (juce::JSON::parse (json), values.data(), values.size()); }
};

// A "spectrum" whose values changed since the last one: three frames of
// 8192 points and the curves of 24 bands drawn again.
void spectrumRebuildingCurves (benchmark::State& state, int phaseMode)
{
    Module m;
    m.twentyFourBands();
    m.set ("phase.mode", phaseMode);
    m.prepare();
    const auto gain = (std::size_t) orvik::registry::findParameterIndex ("c-veskel", "band.5.gain");
    int revision = 0;
    for (auto _ : state)
    {
        m.values[gain] = m.values[gain] == 0.6f ? 0.4f : 0.6f;
        revision = (int) m.command (R"({"op": "spectrum"})")["responseRevision"];
    }
    state.counters["revisions"] = revision;
}

void spectrumZeroLatency (benchmark::State& state) { spectrumRebuildingCurves (state, 0); }
void spectrumLinearPhase (benchmark::State& state) { spectrumRebuildingCurves (state, 2); }

// The same command with unchanged values and the page's revision: the
// three frames only.
void spectrumCached (benchmark::State& state)
{
    Module m;
    m.twentyFourBands();
    m.prepare();
    const int revision = (int) m.command (R"({"op": "spectrum"})")["responseRevision"];
    auto message = juce::JSON::parse (R"({"op": "spectrum"})");
    message.getDynamicObject()->setProperty ("responseRevision", revision);
    for (auto _ : state)
        benchmark::DoNotOptimize (m.adapter->handleCommand (message, m.values.data(), m.values.size()));
}

// "match" placing and refining 12 bands: a learned programme and a
// reference that differs from it by a zig-zag no fewer bands can follow.
void match12Bands (benchmark::State& state)
{
    Module m;
    m.prepare();
    for (int i = 0; i < 4; ++i)
        m.command (R"({"op": "spectrum", "learn": true})");
    std::vector<double> programme (fitGrid().size());
    m.adapter->analyser.learnedSpectrum (SpectrumAnalyser::preRow, programme);
    m.adapter->matchReference = programme;
    for (std::size_t i = 0; i < programme.size(); ++i)
        m.adapter->matchReference[i] += 8.0 * std::sin ((double) i * 0.4);
    int bands = 0;
    for (auto _ : state)
        bands = (int) m.command (R"({"op": "match", "maxBands": 12})")["bands"];
    state.counters["bands"] = bands;
}

// The audio thread's share: one 64-frame stereo block into a ring.
void ringAppend (benchmark::State& state)
{
    SpectrumAnalyser a;
    a.prepare (48000.0);
    std::vector<float> l (64, 0.25f), r (64, -0.25f);
    const float* ch[2] = { l.data(), r.data() };
    for (auto _ : state)
    {
        a.append (a.pre, ch, 2, 64);
        benchmark::ClobberMemory();
    }
}

} // namespace

BENCHMARK (spectrumZeroLatency)->Unit (benchmark::kMillisecond);
BENCHMARK (spectrumLinearPhase)->Unit (benchmark::kMillisecond);
BENCHMARK (spectrumCached)->Unit (benchmark::kMillisecond);
BENCHMARK (match12Bands)->Unit (benchmark::kMillisecond);
BENCHMARK (ringAppend);
