/*
 * Runs a rack at a multiple of the host rate and delays signals by whole samples. A block goes up
 * through the main oversampler, through the rack and an optional padding ring, then back down into
 * the caller's channels. Filter states and ring positions live in the RenderContext between calls,
 * so blocks have to come in playing order. The oversampled path takes one or two channels.
 */
#include "plugin/RackOversampling.h"

#include <cmath>

namespace orvik
{

std::unique_ptr<RackOversampler> createRackOversampler (int numChannels, int factor, int maximumBlock)
{
    auto oversampler = std::make_unique<RackOversampler> ((std::size_t) numChannels);
    // Removes what the constructor set up, so that the stages added below alone make the factor.
    // Each doubles the rate; a factor other than 4 gives 2x.
    oversampler->clearOversamplingStages();
    oversampler->setUsingIntegerLatency (true);
    oversampler->addOversamplingStage (RackOversampler::filterHalfBandFIREquiripple, 0.05f, -90.0f, 0.06f, -75.0f);
    // This stage runs at twice the rate, where the audio fills only the lower half of the band, so
    // its filters can have a wider transition.
    if (factor == 4)
        oversampler->addOversamplingStage (RackOversampler::filterHalfBandFIREquiripple, 0.13f, -115.0f, 0.195f, -115.0f);
    oversampler->initProcessing ((std::size_t) std::max (maximumBlock, 1));
    return oversampler;
}

int oversamplerLatency (const RackOversampler* oversampler) noexcept
{
    return oversampler != nullptr ? (int) std::lroundf (oversampler->getLatencyInSamples()) : 0;
}

bool renderRackOversampled (Rack& rack, RenderContext* context, float* const* channels, int numChannels, int n,
                            const float* const* key, int keyChannels) noexcept
{
    if (key == nullptr)
        keyChannels = 0;

    if (context == nullptr || context->mainOversampler == nullptr)
        return rack.process (channels, numChannels, n, keyChannels >= 1 ? key : nullptr, keyChannels >= 1 ? keyChannels : 0);

    auto& main = *context->mainOversampler;
    auto up = main.processSamplesUp (juce::dsp::AudioBlock<const float> (channels, (std::size_t) numChannels, (std::size_t) n));
    const int upSamples = (int) up.getNumSamples();
    float* upChannels[2] = { up.getChannelPointer (0), numChannels > 1 ? up.getChannelPointer (1) : nullptr };

    const float* upKey[2] = { nullptr, nullptr };
    int upKeyChannels = 0;
    // Without its own oversampler the key is left out, since at the host rate it would have fewer
    // samples than the rack is asked to process.
    if (keyChannels >= 1 && context->keyOversampler != nullptr)
    {
        auto keyUp = context->keyOversampler->processSamplesUp (
            juce::dsp::AudioBlock<const float> (key, (std::size_t) keyChannels, (std::size_t) n));
        upKey[0] = keyUp.getChannelPointer (0);
        upKey[1] = keyChannels > 1 ? keyUp.getChannelPointer (1) : nullptr;
        upKeyChannels = keyChannels;
    }

    // A refusal returns before channels is written, so the caller still has the input there.
    if (! rack.process (upChannels, numChannels, upSamples, upKeyChannels >= 1 ? upKey : nullptr, upKeyChannels))
        return false;

    if (const int pad = context->pad; pad > 0)
    {
        int position = context->padPosition;
        for (int i = 0; i < upSamples; ++i)
        {
            // The swap stores the new sample and takes out the one from pad steps ago. With a pad
            // of 3 the position runs 0, 1, 2, 0, so a sample stored at 0 comes out three
            // oversampled samples later.
            for (int c = 0; c < numChannels; ++c)
                std::swap (upChannels[c][i], context->padRing[(std::size_t) c][(std::size_t) position]);
            position = position + 1 == pad ? 0 : position + 1;
        }
        context->padPosition = position;
    }

    juce::dsp::AudioBlock<float> out (channels, (std::size_t) numChannels, (std::size_t) n);
    main.processSamplesDown (out);
    return true;
}

void applyCompensationDelay (RenderContext& context, float* const* channels, int numChannels, int n) noexcept
{
    const int length = context.compensation.getNumSamples();
    if (length <= 0)
        return;
    const int count = std::min (numChannels, context.compensation.getNumChannels());
    float* delay[2] = { nullptr, nullptr };
    for (int c = 0; c < count && c < 2; ++c)
        delay[c] = context.compensation.getWritePointer (c);
    int position = context.delayPosition;
    for (int i = 0; i < n; ++i)
    {
        // The same swap at the host rate: with a length of 64, input sample 100 comes out at
        // sample 164. Channels beyond those of the ring pass undelayed.
        for (int c = 0; c < count && c < 2; ++c)
            std::swap (channels[c][i], delay[c][position]);
        position = position + 1 == length ? 0 : position + 1;
    }
    context.delayPosition = position;
}

} // namespace orvik
