/*
 * Takes the processor into and out of the prepared state. Both methods lock the mutex, hold the
 * audio thread out and drop ready and prepared before they change what it plays from. Preparation
 * then checks the host's format and installs the document rack's own state again, while release
 * lets the playing rack go.
 */
#include "plugin/PluginProcessor.h"

#include <cmath>

namespace orvik
{

void PluginProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    const std::lock_guard lock (mutex);
    racks.holdAudio();
    racks.withdrawTransitionSnapshot();
    ready.exchange (false);
    prepared.store (false, std::memory_order_release);

    hostRate = sampleRate;
    // At 48 kHz this is 1 - exp(-1 / 3120), about 0.00032 per sample. A rate that is NaN, 0 or
    // below gives 0, which stops the mean squares.
    meters.meterCoefficient = sampleRate > 0.0 ? 1.0 - std::exp (-1.0 / (0.065 * sampleRate)) : 0.0;
    maximumBlock = maximumBlockSize;

    mainChannels = getTotalNumOutputChannels();
    const auto* sidechain = getBusCount (true) >= 2 ? getBus (true, 1) : nullptr;
    sidechainChannels = sidechain != nullptr && sidechain->isEnabled() ? sidechain->getNumberOfChannels() : 0;
    meters.sidechainChannels.store (sidechainChannels, std::memory_order_relaxed);
    resetMeters();

    const bool acceptable = maximumBlockSize > 0 && isBusesLayoutSupported (getBusesLayout()) && std::isfinite (sampleRate)
                            && sampleRate >= 44100.0 && sampleRate <= 192000.0;
    if (! acceptable)
    {
        // The literal is split because the last hex escape would otherwise take the digits of 192
        // as its own.
        statusText = juce::CharPointer_UTF8 (
            "Unsupported preparation: matching mono/stereo, 44.1\xe2\x80\x93" "192 kHz, positive block capacity.");
        reportedLatency.exchange (0);
        setLatencySamples (0);
        return;
    }

    prepared.store (true, std::memory_order_release);
    racks.dropRetiredRack();
    racks.setBlockCapacity (maximumBlockSize);

    syncHostAutomation();
    racks.documentRack().rackBypass.store (bypassValue() >= 0.5f, std::memory_order_relaxed);
    // Written after the sync and the bypass store, so the state comes from the rack as they leave
    // it.
    const auto document = racks.documentRack().writeState();

    std::unique_ptr<juce::XmlElement> noRoot;
    if (const auto installed = installDocument (*document, {}, false, false, noRoot, nullptr); installed.failed())
    {
        statusText = installed.getErrorMessage();
        // prepared was raised before the install, so a failed install has to take it back.
        prepared.store (false, std::memory_order_release);
    }
}

void PluginProcessor::releaseResources()
{
    const std::lock_guard lock (mutex);
    racks.holdAudio();
    racks.withdrawTransitionSnapshot();

    ready.exchange (false);
    prepared.store (false, std::memory_order_release);
    tail.exchange (0.0);

    // The document rack stays, so the next preparation plays it again; the
    // old playing rack goes with its engines.
    racks.releasePlayingRack();

    resetMeters();
}

} // namespace orvik
