/*
 * Answers requests about one module, one bus or the loaded state of a rack while audio may be
 * running. Most methods lock the mutex, turn a uuid or bus id into an index, and then read or
 * clear atomics shared with the audio side. A record and its prepared module share one index, and
 * a record may have no prepared entry, so each module lookup checks both. The bus gain target and
 * the realtime parameter setter take indexes instead and never lock the mutex.
 */
#include "engine/rack/Rack.h"

#include <bit>
#include <cmath>
#include <limits>

#include "engine/rack/Scope.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "engine/util/XmlTag.h"

namespace orvik
{
namespace
{

// The low 32 bits hold a float sum and the high 32 bits a count, so one atomic exchange takes a
// matching pair. A sum of 2.0 with a count of 8 gives sqrt (0.25) = 0.5. A zero count, or a sum
// that is zero, negative or NaN, gives 0.
float meanSquareRoot (std::uint64_t word) noexcept
{
    const auto sum = std::bit_cast<float> ((std::uint32_t) (word & 0xffffffffu));
    const auto count = (std::uint32_t) (word >> 32);
    return count >= 1 && sum > 0.0f ? std::sqrt (sum / (float) count) : 0.0f;
}

} // namespace

// Peak fields are cleared as they are read, so a call reports what has gathered since the previous
// one, and two pollers would take peaks from each other. An unknown or unprepared module returns
// default meters.
ModuleMeters Rack::readModuleMeters (const juce::String& uuid)
{
    const std::lock_guard lock (mutex);
    ModuleMeters meters;
    std::size_t index = 0;
    if (findRecord (uuid, &index) == nullptr || index >= preparedModules.size() || preparedModules[index] == nullptr)
        return meters;
    auto& m = *preparedModules[index];

    // 480 samples at 48000 Hz give 10 ms.
    if (m.engine != nullptr && sampleRate > 0.0)
        meters.latencyMs = m.engine->getLatencySamples() * 1000.0 / sampleRate;
    if (m.loudnessMeter != nullptr)
    {
        // Loudness is loaded without clearing, so repeated reads see the same value until the
        // meter writes a new one.
        meters.integratedLufs = m.loudnessMeter->integratedLufs.load (std::memory_order_relaxed);
        meters.shortTermLufs = m.loudnessMeter->shortTermLufs.load (std::memory_order_relaxed);
    }

    // Reading and clearing must be one step: with a separate load and store, a peak written
    // between them would be lost.
    const auto take = [] (std::atomic<float>& field) { return field.exchange (0.0f, std::memory_order_relaxed); };
    meters.truePeak = take (m.truePeakMax);
    if ((m.meters & registry::meters::tapeRecord) != 0)
    {
        meters.tapeRecordPeak = take (m.tapeRecordPeakMax);
        meters.tapeRecordRms = m.tapeRecordRms.load (std::memory_order_relaxed);
    }
    if ((m.meters & registry::meters::punchAndLevel) != 0)
    {
        meters.punchPeak = take (m.punchPeakMax);
        meters.levelPeak = take (m.levelPeakMax);
    }
    meters.compressorDb = take (m.compressorDbMax);
    meters.gateDb = take (m.gateDbMax);
    meters.sibilance = take (m.sibilanceMax);
    meters.peakL = take (m.peakLeft);
    meters.peakR = take (m.peakRight);
    meters.outputPeak = take (m.peakMax);
    meters.gainReductionDb = take (m.gainReductionMax);
    // Exchanging in 0 clears sum and count together, so the next reading covers only the time
    // since this one.
    meters.outputRms = meanSquareRoot (m.outputEnergy.exchange (0, std::memory_order_relaxed));
    meters.inputRms = meanSquareRoot (m.inputEnergy.exchange (0, std::memory_order_relaxed));
    return meters;
}

// Changes only the atomic target; the gain that writeState saves is in the graph and is set by
// setBusGainDb.
void Rack::setBusGainTarget (int busIndex, float gainDb) noexcept
{
    // The cast turns a negative index into a huge one, so one comparison covers both ends.
    if ((unsigned) busIndex >= (unsigned) maxBuses)
        return;
    // Clamping keeps NaN; a NaN target would silence the bus and its sends.
    if (! std::isfinite (gainDb))
        return;
    // -60 dB maps to exactly 0 instead of 0.001, so the bottom of the range is true silence; 6 dB
    // gives about 1.995.
    const float d = std::clamp (gainDb, -60.0f, 6.0f);
    busGainTarget[(std::size_t) busIndex].store (d <= -60.0f ? 0.0f : std::pow (10.0f, d / 20.0f), std::memory_order_relaxed);
}

// Stores the gain in the graph only. Values outside -60..6 are refused here, not clamped, and the
// old gain stays.
bool Rack::setBusGainDb (const juce::String& busId, float gainDb)
{
    const std::lock_guard lock (mutex);
    const int index = graph::findBus (graph, busId);
    if (index < 0 || ! std::isfinite (gainDb) || gainDb < -60.0f || gainDb > 6.0f)
        return false;
    graph.buses[(std::size_t) index].gainDb = gainDb;
    return true;
}

// Makes one attempt and never waits: busy means the audio entry or the value lock was taken,
// rejected means the index or value cannot be used. Once tryEnterAudio succeeds, every path must
// reach leaveAudio, hence the single exit.
int Rack::setModuleParameterRealtime (int moduleIndex, int parameterIndex, float value) noexcept
{
    if (! tryEnterAudio())
        return busy;

    int result = rejected;
    PreparedModule* m = (moduleIndex >= 0 && (std::size_t) moduleIndex < preparedModules.size())
                            ? preparedModules[(std::size_t) moduleIndex].get()
                            : nullptr;
    if (m != nullptr && parameterIndex >= 0 && std::isfinite (value) && (std::size_t) parameterIndex < m->valueCount)
    {
        // Holds off other writers that take this lock, because the check below judges all values
        // as one set and would be worthless if another changed meanwhile.
        if (liveValueLock.exchange (true, std::memory_order_acquire))
            result = busy;
        else
        {
            const auto current = m->liveValues[(std::size_t) parameterIndex].load (std::memory_order_relaxed);
            if (value == current)
                result = applied;
            else
            {
                // A fixed array on the stack avoids allocating on this path.
                std::array<float, registry::maxParameterCount> candidate;
                for (std::size_t v = 0; v < m->valueCount; ++v)
                    candidate[v] = m->liveValues[v].load (std::memory_order_relaxed);
                candidate[(std::size_t) parameterIndex] = value;
                if (registry::areParameterValuesValid (m->typeId, candidate.data(), m->valueCount, numChannels))
                {
                    bool keeps = true;
                    if (registry::hasParameterDependentLatency (m->typeId))
                    {
                        // Putting the current value back into the candidate gives the old set. A
                        // change that would alter the latency stays rejected.
                        auto old = candidate;
                        old[(std::size_t) parameterIndex] = current;
                        keeps = registry::keepsLatency (m->typeId, old.data(), m->valueCount, candidate.data(), m->valueCount);
                    }
                    if (keeps)
                    {
                        // The counter moves once before and once after the write, for example 4,
                        // 5, 6, so a reader that finds it changed knows its copy may mix old and
                        // new values.
                        m->liveSequence.fetch_add (1, std::memory_order_acq_rel);
                        m->liveValues[(std::size_t) parameterIndex].exchange (value, std::memory_order_relaxed);
                        m->liveSequence.fetch_add (1, std::memory_order_release);
                        result = applied;
                    }
                }
            }
            liveValueLock.store (false, std::memory_order_release);
        }
    }
    leaveAudio();
    return result;
}

// Clears the peaks as it reads them. "main" goes straight to slot 0 without a graph lookup.
std::array<float, 2> Rack::readBusPeaks (const juce::String& busId)
{
    const std::lock_guard lock (mutex);
    const int index = busId == "main" ? 0 : graph::findBus (graph, busId);
    if (index < 0 || index >= maxBuses)
        return { 0.0f, 0.0f };
    auto& peaks = busPeaks[(std::size_t) index];
    return { peaks[0].exchange (0.0f, std::memory_order_relaxed), peaks[1].exchange (0.0f, std::memory_order_relaxed) };
}

float Rack::getBusDuckingDb (const juce::String& busId)
{
    const std::lock_guard lock (mutex);
    const int index = graph::findBus (graph, busId);
    return index >= 0 && index < maxBuses ? duckingDb[(std::size_t) index].load (std::memory_order_relaxed) : 0.0f;
}

// An impulse reload is handled here by replacing the engine; any other message goes to the engine
// with a local copy of the values, so overrides never reach the record or the live values.
juce::var Rack::sendModuleCommand (const juce::String& uuid, const juce::var& message, const ValueOverride* overrides,
                                   int overrideCount)
{
    const std::lock_guard lock (mutex);
    std::size_t index = 0;
    auto* record = findRecord (uuid, &index);
    if (record == nullptr || index >= preparedModules.size() || preparedModules[index] == nullptr
        || preparedModules[index]->engine == nullptr)
        return {};
    auto& m = *preparedModules[index];

    if (record->typeId == "c-shadel" && message.getProperty ("op", {}).toString() == "reload-ir")
    {
        juce::var reply (new juce::DynamicObject());
        // The replacement is built and prepared while the old engine stays in place, so audio is
        // suspended only for the swap.
        auto engine = registry::createModuleEngine (registry::toView (record->typeId), record->preserved.get());
        if (engine == nullptr)
        {
            reply.getDynamicObject()->setProperty ("error", "Registry has no matching engine factory");
            return reply;
        }
        engine->setTempo (true, tempoBpm);
        engine->setLowLatency (lowLatency);
        const auto prepared = engine->prepare (chunkSize, numChannels, record->values.data(), record->values.size(), sampleRate,
                                               m.bypass.load (std::memory_order_acquire));
        if (prepared.failed())
        {
            // The playing engine stays: an unprepared one would refuse every block.
            reply.getDynamicObject()->setProperty ("error", prepared.getErrorMessage());
            return reply;
        }
        // With 512 samples before and 1024 now, the rack's delays would no longer line up, so the
        // old engine is kept.
        if (engine->getLatencySamples() != m.engine->getLatencySamples())
        {
            reply.getDynamicObject()->setProperty ("error", "The synced IR length changed. Update RISE to rebuild the delay compensation.");
            return reply;
        }
        suspendAudio();
        std::swap (m.engine, engine);
        // Must follow the swap so that the tail is worked out from the new engine, and precede
        // resumeAudio.
        updateTailSeconds();
        resumeAudio();
        return reply; // the old engine goes with `engine`, still under the lock
    }

    // Realtime changes reach liveValues and not the record, so the live values are laid over the
    // record's copy.
    auto values = record->values;
    const auto live = std::min (m.valueCount, values.size());
    for (std::size_t v = 0; v < live; ++v)
        values[v] = m.liveValues[v].load (std::memory_order_relaxed);

    // Overrides come from the editor; the converters round what they get, so
    // only values that could be stored reach the engine.
    const auto descriptors = registry::getParameterDescriptors (registry::toView (record->typeId));
    for (int k = 0; k < overrideCount && overrides != nullptr; ++k)
    {
        // A bad override is skipped and the rest still apply; if an index comes twice, the last
        // accepted value wins.
        const auto [i, value] = overrides[k];
        if (i < 0 || (std::size_t) i >= values.size())
            continue;
        if ((std::size_t) i < descriptors.size() ? ! descriptors[(std::size_t) i].isSnapped (value)
                                                  : ! (std::isfinite (value) && value >= 0.0f && value <= 1.0f))
            continue;
        values[(std::size_t) i] = value;
    }
    return m.engine->handleCommand (message, values.data(), values.size());
}

// The mutex is held through the query, so sendModuleCommand cannot swap the engine out during it.
juce::var Rack::queryModule (const juce::String& uuid, bool reset)
{
    const std::lock_guard lock (mutex);
    std::size_t index = 0;
    if (findRecord (uuid, &index) == nullptr || index >= preparedModules.size() || preparedModules[index] == nullptr
        || preparedModules[index]->engine == nullptr)
        return {};
    return preparedModules[index]->engine->query (reset);
}

// The lock covers only the copying; the spectra and histories are computed after it is released.
juce::var Rack::getModuleScope (const juce::String& uuid, double scopeRate)
{
    auto input = std::make_unique<ScopeFrames>();
    auto output = std::make_unique<ScopeFrames>();
    {
        const std::lock_guard lock (mutex);
        std::size_t index = 0;
        if (findRecord (uuid, &index) == nullptr || index >= preparedModules.size() || preparedModules[index] == nullptr)
            return {};
        auto& m = *preparedModules[index];
        const auto start = m.waveIndex.load (std::memory_order_relaxed);
        for (int k = 0; k < scopeFrames; ++k)
        {
            // Reads scopeFrames frames in order, wrapping by mask, which needs waveFrames to be a
            // power of two. In a ring of 8192 with start at 100, it reads 4196 to 8191 and then 0
            // to 99, ending just before start.
            const auto frame = (start + (std::uint32_t) scopeFrames + (std::uint32_t) k) & (PreparedModule::waveFrames - 1);
            const auto i = (std::size_t) (2 * k);
            PreparedModule::unpackFrame (m.waveIn[frame].load (std::memory_order_relaxed), (*input)[i], (*input)[i + 1]);
            PreparedModule::unpackFrame (m.waveOut[frame].load (std::memory_order_relaxed), (*output)[i], (*output)[i + 1]);
        }
    }
    // A zero, negative or NaN rate falls back to 48000, since the band edges are divided by it.
    const double rate = scopeRate > 0.0 ? scopeRate : 48000.0;
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("rate", rate);
    reply->setProperty ("pre", computeScopeSpectrum (*input, rate));
    reply->setProperty ("post", computeScopeSpectrum (*output, rate));
    reply->setProperty ("waveIn", buildWaveformHistory (*input));
    reply->setProperty ("waveOut", buildWaveformHistory (*output));
    return juce::var (reply);
}

// Returns the text of the first UiState child, or an empty string when no state has been loaded or
// it has no such child.
juce::String Rack::getUiState() const
{
    const std::lock_guard lock (mutex);
    if (preservedRoot == nullptr)
        return {};
    for (const auto* child : preservedRoot->getChildIterator())
        if (hasTag (*child, "UiState"))
            return child->getAllSubText();
    return {};
}

bool Rack::getStateBoolAttribute (const juce::String& name) const
{
    const std::lock_guard lock (mutex);
    return preservedRoot != nullptr && preservedRoot->getBoolAttribute (name, false);
}

juce::String Rack::getStateStringAttribute (const juce::String& name, const juce::String& defaultValue) const
{
    const std::lock_guard lock (mutex);
    return preservedRoot != nullptr ? preservedRoot->getStringAttribute (name, defaultValue) : defaultValue;
}

} // namespace orvik
