/*
 * Builds what the audio side needs before a block can be rendered: one engine per integrated
 * module, the compiled routing plan, level and bypass ramps, cleared meters and the dry delay
 * ring. The stages depend on each other, since engine latencies go into the plan and the plan's
 * latency sizes the ring. Audio is held before the old engines are released, and the entry word is
 * cleared last. An early return after the hold leaves isPrepared false.
 */
#include "engine/rack/Rack.h"

#include <cmath>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterValidation.h"

namespace orvik
{
namespace
{

constexpr int latencyGuard = 262144;

float linearLevel (float gainDb) noexcept
{
    // A gain of -60 dB or lower becomes exact silence; -20 dB gives 10^-1 = 0.1.
    return gainDb <= -60.0f ? 0.0f : std::pow (10.0f, gainDb / 20.0f);
}

} // namespace

void Rack::updateTailSeconds() noexcept
{
    double tail = 0.0;
    for (const auto& prepared : preparedModules)
        if (prepared != nullptr && prepared->engine != nullptr)
            tail += prepared->engine->getTailSeconds();
    tailSeconds.store (tail, std::memory_order_relaxed);
}

juce::Result Rack::prepare (int channels, double rate)
{
    const std::lock_guard lock (mutex);
    // These checks run before audio is held, so a refused format leaves the current preparation in
    // place.
    if (! std::isfinite (rate) || (channels != 1 && channels != 2) || rate < 44100.0 || rate > 192000.0)
        return juce::Result::fail (juce::CharPointer_UTF8 ("Supported preparation: mono/stereo 44.1\xe2\x80\x93" "192kHz"));

    holdAudio();
    harvestLiveValues();
    isPrepared = false;
    releaseEngines();
    preparedModules.reserve (modules.size());

    sampleRate = rate;
    numChannels = channels;
    latencySamples = 0;
    tailSeconds.store (0.0, std::memory_order_relaxed);

    for (const auto& record : modules)
    {
        if (! registry::isIntegrated (record.typeId))
        {
            // The empty slot keeps indices equal to those of modules; processModule lets audio
            // through unchanged for it.
            preparedModules.push_back (nullptr);
            continue;
        }
        if (record.values.empty() || record.values.size() > registry::maxParameterCount)
            return juce::Result::fail ("Invalid prepared parameter capacity");

        auto prepared = std::make_unique<PreparedModule> (record);
        if ((prepared->meters & registry::meters::loudness) != 0)
            prepared->loudnessMeter = std::make_unique<LoudnessMeter> (rate);
        if (prepared->engine == nullptr)
            return juce::Result::fail ("Registry has no matching engine factory");

        const auto type = registry::toView (record.typeId);
        if (const auto valid = registry::validateParameterValues (type, record.values.data(), record.values.size(), channels);
            valid.failed())
            return valid;

        auto& engine = *prepared->engine;
        engine.setTempo (true, tempoBpm);
        engine.setLowLatency (lowLatency);
        if (const auto result = engine.prepare (chunkSize, channels, record.values.data(), record.values.size(), rate, record.bypass);
            result.failed())
            return result;

        const int latency = engine.getLatencySamples();
        // The running sum treats the modules as one series: 200000 + 70000 = 270000 exceeds 262144
        // and fails.
        if (latency < 0 || latencySamples + latency > latencyGuard)
            return juce::Result::fail ("Aggregate engine latency exceeds development guard");
        latencySamples += latency;
        preparedModules.push_back (std::move (prepared));
    }

    std::vector<int> latencies;
    latencies.reserve (preparedModules.size());
    for (const auto& prepared : preparedModules)
        latencies.push_back (prepared != nullptr ? prepared->engine->getLatencySamples() : 0);
    if (const auto compiled = graph::compile (graph, moduleRefs (modules), latencies, channels, chunkSize, rate, latencyGuard, plan);
        compiled.failed())
        return compiled;

    // 12 ms in samples, rounded down: 529 at 44.1 kHz, 576 at 48 kHz.
    const int rampLength = (int) std::floor (0.012 * rate);
    for (std::size_t b = 0; b < graph.buses.size() && b < (std::size_t) maxBuses; ++b)
    {
        const auto level = linearLevel (graph.buses[b].gainDb);
        busGainTarget[b].store (level, std::memory_order_relaxed);
        // Starting the ramp at its own target avoids a fade after each preparation.
        busRamp[b].reset (rampLength, level);
    }

    // The plan's latency replaces the serial sum, because modules on parallel buses need not add
    // up.
    latencySamples = plan.latency;
    updateTailSeconds();

    for (auto& bus : busPeaks)
        for (auto& peak : bus)
            peak.store (0.0f, std::memory_order_relaxed);
    for (auto& d : duckingDb)
        d.store (0.0f, std::memory_order_relaxed);
    busBuffers.assign (plan.buses.size(), StereoChunk {});
    // The whole ring starts silent, also when a preparation reuses it: stale
    // samples of an earlier preparation would otherwise reach the dry path.
    for (auto& ring : dryRing)
        ring.assign ((std::size_t) latencySamples + 1, 0.0f);
    dryRingPos = 0;

    bypassRamp.reset (rampLength, rackBypass.load (std::memory_order_relaxed) ? 1.0f : 0.0f);

    inputPeak.store (0.0f, std::memory_order_relaxed);
    outputPeak.store (0.0f, std::memory_order_relaxed);
    isPrepared = true;
    tempoSent = false;
    // The release store must stay last: a thread that reads this zero with acquire ordering then
    // sees the state written above.
    entryWord.store (0, std::memory_order_release);
    return juce::Result::ok();
}

} // namespace orvik
