/*
 * Connects the host's block calls to the two-bus engine. Preparation fixes the channel count and
 * latency, and each block is checked against that count before its values are expanded and the
 * engine runs in place on the caller's buffers.
 */
#include "Core/C2MixBus/C2EngineAdapter.h"

namespace orvik::twobus
{

C2EngineAdapter::~C2EngineAdapter() = default;

juce::Result C2EngineAdapter::prepare (int, int numChannels, const float*, std::size_t, double sampleRate, bool)
{
    engine.prepare (sampleRate);
    preparedChannels = numChannels;
    // Matches the engine's dry delay: expandValues keeps oversampling at 0, so only the 33 stereo
    // samples remain.
    latency = numChannels == 2 ? Engine::quadratureDelay : 0;
    return juce::Result::ok();
}

void C2EngineAdapter::expandValues (const float* h, bool bypass, float* v) noexcept
{
    v[entry::driveGain] = 0.5f;
    v[entry::abBlend] = 0.0f;
    v[entry::osRatio] = 0.0f;
    for (int i = 0; i < 8; ++i)
        v[entry::tapeEnable + i] = h[i]; // "2" .. "9"
    v[entry::delay] = h[8];
    v[entry::inGain] = h[9];
    v[entry::outGain] = h[10];
    // h[11] has no engine entry of its own; it acts only here, so this must follow the copy of
    // h[8].
    if (h[11] < 0.5f)
        v[entry::delay] = 0.0f;
    v[entry::masterBypass] = bypass ? 1.0f : 0.0f;
}

bool C2EngineAdapter::process (float* const* channels, int numChannels, int numSamples, const float* values,
                               std::size_t count, bool bypass)
{
    // All checks precede the engine call, so a refused block changes neither the samples nor the
    // engine's state.
    if (numChannels != preparedChannels || count != (std::size_t) numHostParameters || values == nullptr)
        return false;
    if (numChannels > 0 && channels == nullptr)
        return false;
    for (int ch = 0; ch < numChannels; ++ch)
        if (channels[ch] == nullptr)
            return false;
    float engineValues[numEngineParameters];
    expandValues (values, bypass, engineValues);
    // The bypass travels as the masterBypass value, which the engine ramps; passing true here
    // would switch at once.
    engine.process (channels, numChannels, numSamples, engineValues, false);
    return true;
}

int C2EngineAdapter::getLatencySamples()
{
    return latency;
}

MeterSnapshot C2EngineAdapter::getMeters()
{
    MeterSnapshot meters;
    meters[0] = meters[2] = engine.getHeldInputPeak();
    meters[1] = meters[3] = engine.getHeldStagePeak();
    meters[MeterSnapshot::punchPeak] = engine.getPunchPeak();
    meters[MeterSnapshot::levelPeak] = engine.getLevelPeak();
    return meters;
}

juce::var C2EngineAdapter::handleCommand (const juce::var&, const float*, std::size_t)
{
    return {};
}

} // namespace orvik::twobus
