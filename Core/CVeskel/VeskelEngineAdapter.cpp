/*
 * Connects the equaliser's engine pair to the module interface, turning flat parameter arrays into
 * settings and audio blocks into meter and analyser data. A successful prepare records its values
 * as the accepted set. The process call compares incoming values with that set, offers the engine
 * a change only while it can take one, then measures the audio, has it processed in place and
 * measures it again. Key pointers from setExternalKey are held for later process calls, and the
 * listen band arrives through an atomic.
 */
#include "Core/CVeskel/VeskelEngineAdapter.h"

#include <algorithm>
#include <cmath>

#include "Core/CVeskel/VeskelParameters.h"
#include "Core/CVeskel/VeskelSettings.h"

namespace orvik
{
namespace
{

// Exactly equal, value by value; a NaN never equals.
bool sameValues (const float* values, const std::vector<float>& stored) noexcept
{
    // The length comes from the stored set, so callers must check their count against
    // parameterCount first.
    for (std::size_t i = 0; i < stored.size(); ++i)
        if (! (values[i] == stored[i]))
            return false;
    return true;
}

float peakOf (const float* const* ch, int channels, int n) noexcept
{
    // std::max keeps its first argument when the comparison fails, so a NaN sample leaves the peak
    // unchanged; 0.25 followed by -0.5 gives 0.5.
    float peak = 0.0f;
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < n; ++i)
            peak = std::max (peak, std::fabs (ch[c][i]));
    return peak;
}

bool framesUsable (const float* const* ch, int channels) noexcept
{
    return ch != nullptr && channels >= 1 && ch[0] != nullptr && (channels < 2 || ch[1] != nullptr);
}

} // namespace

VeskelEngineAdapter::VeskelEngineAdapter()
    : responseValues (veskel::parameterCount, 0.0f), acceptedValues (veskel::parameterCount, 0.0f), pendingValues (veskel::parameterCount, 0.0f)
{
}

VeskelEngineAdapter::~VeskelEngineAdapter() = default;

juce::Result VeskelEngineAdapter::prepare (int, int numChannels, const float* values, std::size_t count, double rate,
                                           bool bypass)
{
    const auto refused = juce::Result::fail ("Invalid C-Veskel configuration");
    if (count != veskel::parameterCount || values == nullptr)
        return refused;
    const auto settings = veskel::convertVeskelParameters (values, bypass);
    if (! engine.preparePair (numChannels, settings, rate))
        return refused;
    // Copied only after the engine has accepted, so a first block with these same values offers no
    // change.
    std::copy_n (values, count, acceptedValues.begin());
    acceptedBypass = bypass;
    hasPending = false;
    sampleRate = rate;
    analyser.prepare (rate);
    // The curves are drawn again for the new rate at the next "spectrum";
    // the revision goes on rising from where it was.
    eqChannels = juce::var();
    matchReference.clear();
    lastSpectrumTime = 0.0;
    bandListen.store (-1, std::memory_order_relaxed);
    updatesOffered = 0;
    return juce::Result::ok();
}

bool VeskelEngineAdapter::process (float* const* channels, int numChannels, int numSamples, const float* values,
                                   std::size_t count, bool bypass)
{
    if (count != veskel::parameterCount || values == nullptr)
        return false;

    const auto listen = bandListen.load (std::memory_order_relaxed);
    engine.listenBand = listen;
    engine.activeInstance().setListenBand (listen);
    // Both instances run during a switch, so the idle one needs the same listen band.
    if (engine.switchRunning())
        if (auto* idle = engine.idleInstance())
            idle->setListenBand (listen);

    const bool changed = bypass != acceptedBypass || ! sameValues (values, acceptedValues);
    // A change that arrives while the engine is busy is not lost: it still differs from the
    // accepted set and is offered at a later free block. A refused set is remembered as pending,
    // so repeating it does not convert and offer it again in every block.
    if (changed && ! engine.switchRunning() && ! engine.activeInstance().busy()
        && ! (hasPending && bypass == pendingBypass && sameValues (values, pendingValues)))
    {
        ++updatesOffered;
        if (engine.updateConfiguration (veskel::convertVeskelParameters (values, bypass), false))
        {
            std::copy_n (values, count, acceptedValues.begin());
            acceptedBypass = bypass;
            hasPending = false;
        }
        else
        {
            std::copy_n (values, count, pendingValues.begin());
            pendingBypass = bypass;
            hasPending = true;
        }
    }

    // Cleared first, so a failed block does not keep the previous block's output peak or gain
    // reduction.
    meters = MeterSnapshot {};
    const bool usable = framesUsable (channels, numChannels) && numSamples > 0;
    if (usable)
    {
        // Input must be measured here, because the engine overwrites these buffers.
        meters[MeterSnapshot::inputPeak] = peakOf (channels, numChannels, numSamples);
        analyser.append (analyser.pre, channels, numChannels, numSamples);
    }
    const bool keyUsable = keyInUse && framesUsable (keyChannels, keyChannelCount);
    if (keyUsable && numSamples > 0)
        analyser.append (analyser.key, keyChannels, keyChannelCount, numSamples);
    else
        analyser.keyIdleMark.store (analyser.key.writeCount.load (std::memory_order_relaxed), std::memory_order_release);

    if (! engine.process (channels, numChannels, numSamples, keyInUse ? keyChannels : nullptr,
                          keyInUse ? keyChannelCount : 0))
        return false;

    if (usable)
    {
        analyser.append (analyser.post, channels, numChannels, numSamples);
        meters[MeterSnapshot::outputPeak] = peakOf (channels, numChannels, numSamples);
    }
    double reduction = engine.activeInstance().gainReductionDb();
    // While two instances are sounding, the larger reduction is shown: 2 dB and 5 dB give 5 dB.
    if (engine.switchRunning())
        if (const auto* idle = engine.idleInstance())
            reduction = std::max (reduction, idle->gainReductionDb());
    meters[MeterSnapshot::gainReductionDb] = (float) reduction;
    return true;
}

int VeskelEngineAdapter::getLatencySamples()
{
    return engine.activeInstance().plan.latency;
}

MeterSnapshot VeskelEngineAdapter::getMeters()
{
    return meters;
}

double VeskelEngineAdapter::getTailSeconds()
{
    // The added quarter second means that zero latency still reports a 0.25 s tail.
    return getLatencySamples() / 44100.0 + 0.25;
}

void VeskelEngineAdapter::setExternalKey (const float* const* channels, int count, bool flag)
{
    // Only the pointer is kept, so the key buffers must stay valid through the process calls that
    // use them. A null pointer turns the key off whatever the flag says.
    keyChannels = channels;
    keyChannelCount = channels != nullptr ? count : 0;
    keyInUse = channels != nullptr && flag;
}

std::unique_ptr<ModuleEngine> createVeskelAdapter (std::size_t, const juce::XmlElement*)
{
    return std::make_unique<VeskelEngineAdapter>();
}

} // namespace orvik
