/*
 * Connects the clip engine to the common engine interface. Preparing applies the values at once,
 * while each block applies them through ramps before the audio runs. The transfer command computes
 * its curve from the values it is given and leaves the running engine's state alone.
 */
#include "Core/CClip/ClipEngineAdapter.h"

namespace orvik::clip
{

ClipEngineAdapter::~ClipEngineAdapter() = default;

juce::Result ClipEngineAdapter::prepare (int maxBlock, int numChannels, const float* values, std::size_t count,
                                         double sampleRate, bool bypass)
{
    // The count is tested first, so the conversion, which reads four values, is not reached with
    // another count. Settings follow engine.prepare so that the jump uses the new ramp lengths.
    if (count != valueCount || ! engine.prepare (maxBlock, numChannels, oversamplingFactor, sampleRate)
        || ! engine.setSettings (Engine::convertParameters (values, bypass), true))
        return juce::Result::fail ("Invalid original C-Shearn configuration");
    return juce::Result::ok();
}

bool ClipEngineAdapter::process (float* const* channels, int numChannels, int numSamples, const float* values,
                                 std::size_t count, bool bypass)
{
    if (count != valueCount || ! engine.setSettings (Engine::convertParameters (values, bypass), false))
        return false;
    return engine.process (channels, numChannels, numSamples);
}

int ClipEngineAdapter::getLatencySamples()
{
    return engine.getLatencySamples();
}

MeterSnapshot ClipEngineAdapter::getMeters()
{
    MeterSnapshot meters;
    meters[MeterSnapshot::inputPeak] = engine.getInputPeak();
    meters[MeterSnapshot::outputPeak] = engine.getOutputPeak();
    return meters;
}

juce::var ClipEngineAdapter::handleCommand (const juce::var& message, const float* values, std::size_t count)
{
    if (count != valueCount || values == nullptr || message.getProperty ("op", {}).toString() != "transfer")
        return {};

    float levels[Engine::transferPoints];
    // transferCurve does not read bypass; the curve is the same either way.
    Engine::transferCurve (Engine::convertParameters (values, false), levels);
    juce::Array<juce::var> curve;
    for (const auto level : levels)
        curve.add (level);
    // The object is reference counted, and the returned var takes it over, so nothing here deletes
    // it.
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("transfer", curve);
    return juce::var (reply);
}

} // namespace orvik::clip
