#include "plugin/PluginProcessor.h"

#include <cmath>

namespace orvik
{
namespace
{

// Raises an atomic maximum; the editor side takes it by exchange with 0.
inline void raiseMax (std::atomic<float>& target, float value) noexcept
{
    auto current = target.load (std::memory_order_relaxed);
    while (value > current && ! target.compare_exchange_weak (current, value, std::memory_order_relaxed))
    {
    }
}

inline float storedMeanSquare (double m) noexcept
{
    return std::isfinite (m) && m >= 1e-24 ? (float) m : 0.0f;
}

inline float finiteClamped (float v) noexcept
{
    return std::isfinite (v) ? juce::jlimit (0.0f, 1.0f, v) : 0.0f;
}

} // namespace

void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    processAudio (buffer, midi, false);
}

void PluginProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    processAudio (buffer, midi, true);
}

void PluginProcessor::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi)
{
    buffer.clear();
    midi.clear();
    silenceMeters();
}

void PluginProcessor::processBlockBypassed (juce::AudioBuffer<double>& buffer, juce::MidiBuffer& midi)
{
    processBlock (buffer, midi);
}

float PluginProcessor::bypassValue() const noexcept
{
    return parameterValue (*bypassParameter);
}

float PluginProcessor::externalKeyValue() const noexcept
{
    return externalKeySwitch != nullptr ? parameterValue (*externalKeySwitch) : 1.0f;
}

int PluginProcessor::sidechainCount (const juce::AudioBuffer<float>& buffer) const noexcept
{
    const int totalInputs = getTotalNumInputChannels();
    const int s = totalInputs - mainChannels;
    if (buffer.getNumChannels() == totalInputs && s >= 0 && s <= 2 && getTotalNumOutputChannels() == mainChannels)
        return s;
    return -1;
}

void PluginProcessor::silence (juce::AudioBuffer<float>& buffer) noexcept
{
    buffer.clear();
    silenceMeters();
}

void PluginProcessor::silenceMeters() noexcept
{
    meters.inputBlockPower.store (-1.0, std::memory_order_relaxed);
    meters.rackInputPeak.exchange (0.0f);
    meters.rackOutputPeak.exchange (0.0f);
    for (int c = 0; c < 2; ++c)
    {
        meters.inputPeak[(std::size_t) c].store (0.0f, std::memory_order_relaxed);
        meters.outputPeak[(std::size_t) c].store (0.0f, std::memory_order_relaxed);
        meters.inputMeanSquare[(std::size_t) c].store (0.0f, std::memory_order_relaxed);
        meters.outputMeanSquare[(std::size_t) c].store (0.0f, std::memory_order_relaxed);
        meters.inputCount[(std::size_t) c].store (0, std::memory_order_relaxed);
        meters.outputCount[(std::size_t) c].store (0, std::memory_order_relaxed);
    }
}

void PluginProcessor::processAudio (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassedByHost) noexcept
{
    midi.clear();
    hostBypassed.store (bypassedByHost, std::memory_order_relaxed);
    const bool forcedBypass = bypassedByHost;

    std::uint32_t expected = 0;
    if (! entryWord.compare_exchange_strong (expected, audioInside, std::memory_order_acquire, std::memory_order_relaxed))
    {
        if (expected != held)
        {
            silence (buffer);
            return;
        }
        if (renderTransition (buffer, forcedBypass))
            return;
        expected = 0;
        if (! entryWord.compare_exchange_strong (expected, audioInside, std::memory_order_acquire, std::memory_order_relaxed))
        {
            silence (buffer);
            return;
        }
    }

    const int s = sidechainCount (buffer);
    if (snapshotInUse.load() != 0 || ! ready.load (std::memory_order_acquire) || s < 0)
    {
        silence (buffer);
        entryWord.fetch_sub (audioInside, std::memory_order_release);
        return;
    }

    double bpm = 140.0;
    bool bpmKnown = false, playing = false;
    if (auto* head = getPlayHead())
        if (const auto position = head->getPosition())
        {
            if (const auto hostBpm = position->getBpm(); hostBpm.hasValue() && *hostBpm >= 20.0 && *hostBpm <= 999.0)
            {
                bpm = *hostBpm;
                bpmKnown = true;
            }
            playing = position->getIsPlaying();
        }
    tempo.store (bpm, std::memory_order_relaxed);
    tempoKnown.store (bpmKnown, std::memory_order_relaxed);
    transportPlaying.store (playing, std::memory_order_relaxed);

    {
        const juce::ScopedNoDenormals noDenormals;

        applyAutomationToRack();
        applyMacrosToRack();
        applyLinkStatesToRack();

        const bool bypass = forcedBypass || bypassValue() >= 0.5f;
        playingRack->rackBypass.store (bypass, std::memory_order_relaxed);
        playingRack->tempoBpm = bpm;
        if (fadeCounter.load (std::memory_order_relaxed) >= 1 && retiredRack != nullptr)
            retiredRack->tempoBpm = bpm;

        const int n = buffer.getNumSamples();
        const float* key[2] = { nullptr, nullptr };
        float sidechainPeak = 0.0f;
        for (int i = 0; i < s; ++i)
        {
            key[i] = buffer.getReadPointer (mainChannels + i);
            if (! buffer.hasBeenCleared())
                sidechainPeak = std::max (sidechainPeak, buffer.getMagnitude (mainChannels + i, 0, n));
        }
        meters.sidechainChannels.store (s, std::memory_order_relaxed);
        if (sidechainPeak > meters.sidechainPeak.load (std::memory_order_relaxed))
            meters.sidechainPeak.store (sidechainPeak, std::memory_order_relaxed);

        const int fadeAtStart = fadeCounter.load (std::memory_order_relaxed);
        meterInput (buffer);

        // A key only when a sidechain came with the block: in a keyed
        // single-module build while its switch is on, in the rack always.
        buffer.setNotClear();
        const int keyChannels = s > 0 && externalKeyValue() >= 0.5f ? s : 0;

        if (! renderWithCrossFade (buffer.getArrayOfWritePointers(), n, keyChannels > 0 ? key : nullptr, keyChannels, bypass))
            silence (buffer);
        else
        {
            meterOutput (buffer);
            meters.rackInputPeak.store (playingRack->inputPeak.load (std::memory_order_relaxed), std::memory_order_relaxed);
            float outputPeak = playingRack->outputPeak.load (std::memory_order_relaxed);
            if (fadeAtStart >= 1)
            {
                // The mixed output, not what the new rack alone produced.
                outputPeak = 0.0f;
                for (int c = 0; c < mainChannels; ++c)
                    outputPeak = std::max (outputPeak, buffer.getMagnitude (c, 0, n));
            }
            meters.rackOutputPeak.store (outputPeak, std::memory_order_relaxed);
        }
    }

    entryWord.fetch_sub (audioInside, std::memory_order_release);
}

void PluginProcessor::meterInput (const juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumSamples();
    const int channels = std::min ({ mainChannels, buffer.getNumChannels(), 2 });
    if (! buffer.hasBeenCleared())
        for (int c = 0; c < channels; ++c)
            raiseMax (meters.inputPeak[(std::size_t) c], buffer.getMagnitude (c, 0, n));

    const double coefficient = meters.meterCoefficient;
    if (mainChannels <= 0 || n <= 0 || coefficient <= 0.0)
        return;
    double sum = 0.0;
    for (int c = 0; c < channels; ++c)
    {
        const float* x = buffer.getReadPointer (c);
        double m = meters.inputMeanSquare[(std::size_t) c].load (std::memory_order_relaxed);
        for (int i = 0; i < n; ++i)
        {
            const double square = (double) x[i] * x[i];
            m += coefficient * (square - m);
            sum += square;
        }
        meters.inputMeanSquare[(std::size_t) c].store (storedMeanSquare (m), std::memory_order_relaxed);
        meters.inputCount[(std::size_t) c].fetch_add ((std::uint64_t) n, std::memory_order_relaxed);
    }
    if (isRack())
        meters.inputBlockPower.store (std::isfinite (sum) ? sum / ((double) n * mainChannels) : 0.0, std::memory_order_relaxed);
}

void PluginProcessor::meterOutput (const juce::AudioBuffer<float>& buffer) noexcept
{
    const int n = buffer.getNumSamples();
    const int channels = std::min ({ mainChannels, buffer.getNumChannels(), 2 });
    for (int c = 0; c < channels; ++c)
        raiseMax (meters.outputPeak[(std::size_t) c], buffer.getMagnitude (c, 0, n));

    const double coefficient = meters.meterCoefficient;
    if (n <= 0 || coefficient <= 0.0)
        return;
    for (int c = 0; c < channels; ++c)
    {
        const float* x = buffer.getReadPointer (c);
        double m = meters.outputMeanSquare[(std::size_t) c].load (std::memory_order_relaxed);
        for (int i = 0; i < n; ++i)
            m += coefficient * ((double) x[i] * x[i] - m);
        meters.outputMeanSquare[(std::size_t) c].store (storedMeanSquare (m), std::memory_order_relaxed);
        meters.outputCount[(std::size_t) c].fetch_add ((std::uint64_t) n, std::memory_order_relaxed);
    }
}

void PluginProcessor::applyAutomationToRack() noexcept
{
    const auto count = bank.changeCount.load (std::memory_order_acquire);
    if (count == bank.appliedChangeCount)
        return;
    bool busy = false;
    for (int i = 0; i < bank.slotCount; ++i)
    {
        const auto* slot = bank.slots[(std::size_t) i];
        if (slot == nullptr)
            continue;
        const auto word = slot->getValueWord();
        const auto counter = (std::int32_t) automation::wordCounter (word);
        auto& seen = bank.audioSeen[(std::size_t) i];
        if (counter == seen)
            continue;
        const auto route = bank.routes[(std::size_t) i].load (std::memory_order_acquire);
        if (! automation::isValidRoute (route))
        {
            seen = counter;
            continue;
        }
        const float v = snapToGrid (finiteClamped (automation::wordValue (word)), automation::routeSteps (route));
        if (playingRack->setModuleParameterRealtime (automation::routeModule (route), automation::routeParameter (route), v) == Rack::busy)
            busy = true;
        else
            seen = counter;
    }
    // Busy slots keep their old counter and are tried again next block.
    if (! busy)
        bank.appliedChangeCount = count;
}

void PluginProcessor::applyMacrosToRack() noexcept
{
    for (int i = 0; i < macros::macroCount; ++i)
    {
        auto* macro = macroParameters[(std::size_t) i];
        auto& state = macroStates[(std::size_t) i];
        const auto counter = macro->getChangeCounter();
        if (counter == state.audioSeen)
            continue;
        const float x = juce::jlimit (0.0f, 1.0f, macro->getValue());
        bool busy = false;
        for (int t = 0; t < state.targetCount; ++t)
        {
            const auto& target = state.targets[(std::size_t) t];
            if (target.busIndex < 0)
            {
                const float value = macros::moduleTargetValue (target, x);
                if (playingRack->setModuleParameterRealtime (target.moduleIndex, target.parameterIndex, value) == Rack::busy)
                    busy = true;
            }
            else
                playingRack->setBusGainTarget (target.busIndex, macros::busTargetDb (target, x));
        }
        if (! busy)
            state.audioSeen = counter;
    }
}

void PluginProcessor::applyLinkStatesToRack() noexcept
{
    const int count = linkCount.load (std::memory_order_acquire);
    for (int e = 0; e < count; ++e)
    {
        auto& entry = linkEntries[(std::size_t) e];
        if (entry.cell == nullptr)
            continue;
        LinkReading reading;
        if (! tryReadLinkCell (*entry.cell, reading) || reading.sequence == entry.audioSeen)
            continue;
        const auto sequence = reading.sequence;
        if (reading.owner == instanceId)
        {
            entry.audioSeen = sequence;
            continue;
        }

        const auto [a, b, c] = cellToModuleForm (entry, reading.values);

        bool busy = playingRack->setModuleParameterRealtime (entry.moduleIndex, entry.parameterIndex[0], a) == Rack::busy;
        if (entry.keySetIndex >= 0)
            busy = (playingRack->setModuleParameterRealtime (entry.moduleIndex, entry.keySetIndex, 1.0f) == Rack::busy) || busy;
        busy = (playingRack->setModuleParameterRealtime (entry.moduleIndex, entry.parameterIndex[1], b) == Rack::busy) || busy;
        if (entry.parameterIndex[2] >= 0)
            busy = (playingRack->setModuleParameterRealtime (entry.moduleIndex, entry.parameterIndex[2], c) == Rack::busy) || busy;
        if (! busy)
            entry.audioSeen = sequence;
    }
}

bool PluginProcessor::renderWithCrossFade (float* const* channels, int n, const float* const* key, int keyChannels,
                                           bool bypass) noexcept
{
    const int initial = fadeCounter.load (std::memory_order_acquire);
    Rack* retired = initial > 0 ? retiredRack.get() : nullptr;
    int r = retired != nullptr ? initial : 0;
    if (r > 0)
        retired->rackBypass.store (bypass, std::memory_order_relaxed);

    const int capacity = std::max (blockCapacity, 1);
    const bool haveKey = key != nullptr && keyChannels >= 1;
    for (int o = 0; o < n;)
    {
        const int chunk = std::min (capacity, n - o);
        float* main[2] = { channels[0] + o, mainChannels > 1 ? channels[1] + o : nullptr };
        float* old[2] = { nullptr, nullptr };
        if (r > 0)
            for (int c = 0; c < mainChannels; ++c)
            {
                old[c] = scratch.getWritePointer (c);
                std::copy_n (main[c], chunk, old[c]);
            }
        const float* keyAt[2] = { haveKey ? key[0] + o : nullptr, haveKey && keyChannels > 1 ? key[1] + o : nullptr };

        if (! renderRackOversampled (*playingRack, renderContext.get(), main, mainChannels, chunk, haveKey ? keyAt : nullptr,
                                     haveKey ? keyChannels : 0))
            return false;
        if (renderContext != nullptr)
            applyCompensationDelay (*renderContext, main, mainChannels, chunk);

        if (r > 0)
        {
            if (! renderRackOversampled (*retired, retiredRenderContext.get(), old, mainChannels, chunk, haveKey ? keyAt : nullptr,
                                         haveKey ? keyChannels : 0))
                r = 0; // the chunk keeps the new rack's output
            else if (retiredRenderContext != nullptr)
                applyCompensationDelay (*retiredRenderContext, old, mainChannels, chunk);
        }

        if (r > 0)
        {
            // The new rack is still filling its latency: the retired rack alone.
            const int h = std::max (r - fadeLength, 0);
            const int m = std::min (h, chunk);
            for (int c = 0; c < mainChannels; ++c)
                std::copy_n (old[c], m, main[c]);
            r -= m;
            if (h < chunk)
                for (int i = m; i < chunk && r >= 1; ++i, --r)
                {
                    const float w = (float) (fadeLength + 1 - r) / (float) fadeLength;
                    for (int c = 0; c < mainChannels; ++c)
                        main[c][i] = (main[c][i] - old[c][i]) * w + old[c][i];
                }
        }
        o += chunk;
    }

    if (initial > 0)
    {
        fadeCounter.store (r, std::memory_order_release);
        if (r == 0)
            fadeFinished.store (1, std::memory_order_release);
    }
    tail.store (playingRack->tailSeconds.load (std::memory_order_relaxed), std::memory_order_relaxed);
    return true;
}

bool PluginProcessor::renderTransition (juce::AudioBuffer<float>& buffer, bool forcedBypass) noexcept
{
    std::uint8_t expected = 0;
    if (! snapshotInUse.compare_exchange_strong (expected, 1))
        return false;

    // The layout members are read only under a published snapshot: the
    // preparation that rewrites them withdraws it first.
    const auto* snapshot = transitionSnapshot.load();
    bool result = false;
    if (snapshot != nullptr && snapshot->rack != nullptr && entryWord.load (std::memory_order_acquire) == held
        && sidechainCount (buffer) >= 0)
    {
        const int s = sidechainCount (buffer);
        const float* key[2] = { nullptr, nullptr };
        const int keyChannels = s > 0 && externalKeyValue() >= 0.5f ? s : 0;
        for (int i = 0; i < keyChannels; ++i)
            key[i] = buffer.getReadPointer (mainChannels + i);

        const juce::ScopedNoDenormals noDenormals;
        meterInput (buffer);
        auto& rack = *snapshot->rack;
        rack.rackBypass.store (forcedBypass || bypassValue() >= 0.5f, std::memory_order_relaxed);

        const int n = buffer.getNumSamples();
        const int capacity = std::max (maximumBlock, 1);
        auto* const* channels = buffer.getArrayOfWritePointers();
        result = true;
        for (int o = 0; o < n && result; o += capacity)
        {
            const int chunk = std::min (capacity, n - o);
            float* main[2] = { channels[0] + o, mainChannels > 1 ? channels[1] + o : nullptr };
            const float* keyAt[2] = { key[0] != nullptr ? key[0] + o : nullptr, key[1] != nullptr ? key[1] + o : nullptr };
            result = renderRackOversampled (rack, snapshot->context, main, mainChannels, chunk, keyChannels > 0 ? keyAt : nullptr,
                                            keyChannels);
            if (result && snapshot->context != nullptr)
                applyCompensationDelay (*snapshot->context, main, mainChannels, chunk);
        }
        if (result)
        {
            meterOutput (buffer);
            meters.rackInputPeak.store (rack.inputPeak.load (std::memory_order_relaxed), std::memory_order_relaxed);
            meters.rackOutputPeak.store (rack.outputPeak.load (std::memory_order_relaxed), std::memory_order_relaxed);
        }
    }
    snapshotInUse.exchange (0);
    return result;
}

} // namespace orvik
