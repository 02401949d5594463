// The host's audio thread: entry through the racks' entry word, tempo and
// transport, the automation steps, the render with its cross-fade or the
// transition render, and the processor meters. Nothing here locks,
// allocates or waits.

#include "plugin/PluginProcessor.h"

namespace orvik
{

// Both float entry points share processAudio. The last argument is the host's own bypass call,
// which counts besides the bypass parameter: either one is enough to bypass the rack.
void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    processAudio (buffer, midi, false);
}

void PluginProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    processAudio (buffer, midi, true);
}

// Double-precision blocks are not rendered: audio and MIDI are cleared and the meters silenced
// without touching the rack entry.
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

// Without a switch parameter the value is 1, so the callers' "at least 0.5" test passes and a
// sidechain that is present feeds the key.
float PluginProcessor::externalKeyValue() const noexcept
{
    return externalKeySwitch != nullptr ? parameterValue (*externalKeySwitch) : 1.0f;
}

// The inputs beyond the main channels, 0 to 2, or -1 when the buffer does not match the layout.
// With two main channels and four inputs, a four-channel buffer gives 2 and a two-channel one
// gives -1. Zero is a valid layout without a sidechain, so callers must test for a negative
// result, not for zero.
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

void PluginProcessor::processAudio (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi, bool bypassedByHost) noexcept
{
    midi.clear();
    hostBypassed.store (bypassedByHost, std::memory_order_relaxed);
    const bool forcedBypass = bypassedByHost;

    std::uint32_t found = 0;
    if (! racks.tryEnter (found))
    {
        // Only a held entry can be bridged by the transition render; any other refusal gives
        // silence. The entry was not taken here, so these returns must not call leave().
        if (found != RackSwap::held)
        {
            silence (buffer);
            return;
        }
        if (renderTransition (buffer, forcedBypass))
            return;
        // The transition could not render the block, but the holder may have let go meanwhile, so
        // the entry is tried once more before falling back to silence.
        if (! racks.tryEnter (found))
        {
            silence (buffer);
            return;
        }
    }

    const int s = sidechainCount (buffer);
    // From here the entry is taken, so each way out has to call leave(), this early return
    // included.
    if (racks.isTransitionInUse() || ! ready.load (std::memory_order_acquire) || s < 0)
    {
        silence (buffer);
        racks.leave();
        return;
    }

    // 140 stands in when there is no play head, no position or a tempo outside 20 to 999;
    // tempoKnown tells that apart from a host really at 140. A host reporting 10 BPM leaves 140
    // and false, while its playing flag is still used.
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

        auto& playingRack = *racks.playingRack();
        const bool bypass = forcedBypass || bypassValue() >= 0.5f;
        playingRack.rackBypass.store (bypass, std::memory_order_relaxed);
        playingRack.tempoBpm = bpm;
        // The fading rack, when there is one, gets the same tempo, so both sides of a cross-fade
        // agree.
        if (auto* fading = racks.fadingRack())
            fading->tempoBpm = bpm;

        const int n = buffer.getNumSamples();
        const float* key[2] = { nullptr, nullptr };
        float sidechainPeak = 0.0f;
        // Sidechain channels follow the main ones in the buffer: with two main channels, key 0 is
        // channel 2 and key 1 is channel 3.
        for (int i = 0; i < s; ++i)
        {
            key[i] = buffer.getReadPointer (mainChannels + i);
            if (! buffer.hasBeenCleared())
                sidechainPeak = std::max (sidechainPeak, buffer.getMagnitude (mainChannels + i, 0, n));
        }
        meters.sidechainChannels.store (s, std::memory_order_relaxed);
        // Raised only, not lowered, so a short peak is not overwritten by a quieter block that
        // follows it.
        if (sidechainPeak > meters.sidechainPeak.load (std::memory_order_relaxed))
            meters.sidechainPeak.store (sidechainPeak, std::memory_order_relaxed);

        // Read before the render, so a block that began inside a cross-fade is metered as mixed
        // even if the fade ends within it.
        const int fadeAtStart = racks.getFadeRemaining();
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
            meters.rackInputPeak.store (playingRack.inputPeak.load (std::memory_order_relaxed), std::memory_order_relaxed);
            float outputPeak = playingRack.outputPeak.load (std::memory_order_relaxed);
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

    racks.leave();
}

// The tail length is published only after a successful render; a failed one keeps the last value.
bool PluginProcessor::renderWithCrossFade (float* const* channels, int n, const float* const* key, int keyChannels,
                                           bool bypass) noexcept
{
    if (! racks.renderWithCrossFade (channels, n, mainChannels, key, keyChannels, bypass))
        return false;
    tail.store (racks.playingRack()->tailSeconds.load (std::memory_order_relaxed), std::memory_order_relaxed);
    return true;
}

// Renders the block from the published snapshot while the entry is held elsewhere. Tempo,
// automation, macros and link states are not applied on this path; only bypass is refreshed. True
// means the whole block was rendered; false sends processAudio back to its second try at the
// entry.
bool PluginProcessor::renderTransition (juce::AudioBuffer<float>& buffer, bool forcedBypass) noexcept
{
    // Once the claim succeeds, control must reach endTransition() below, so nothing in between
    // returns early.
    if (! racks.claimTransition())
        return false;

    // The layout members are read only under a published snapshot: the
    // preparation that rewrites them withdraws it first.
    const auto* snapshot = racks.claimedTransition();
    bool result = false;
    if (snapshot != nullptr && sidechainCount (buffer) >= 0)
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
        // At least 1, so the loop always advances. A block longer than the prepared maximum is
        // split: 1000 samples with a maximum of 512 render as 512 and then 488.
        const int capacity = std::max (maximumBlock, 1);
        auto* const* channels = buffer.getArrayOfWritePointers();
        result = true;
        for (int o = 0; o < n && result; o += capacity)
        {
            const int chunk = std::min (capacity, n - o);
            // Each chunk is rendered in place at its offset; absent channels stay null rather than
            // becoming an offset from null.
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
    // Reached with or without a snapshot and after a failed render, so the claim is always given
    // back.
    racks.endTransition();
    return result;
}

} // namespace orvik
