/*
 * Turns a buffer into a sample peak in dBFS over all channels and an integrated loudness in LUFS
 * over the first two at most, with minus infinity standing for silence and, in the loudness, for
 * unusable input or a failed library call.
 */
#include "tools/main-job/Measure.h"

#include <ebur128.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace orvik::tools
{

// Full scale is 1.0, so a peak of 0.5 gives about -6.02; zero is kept away from the logarithm.
double peakDbfs (const juce::AudioBuffer<float>& audio)
{
    const auto peak = audio.getNumSamples() > 0 ? audio.getMagnitude (0, audio.getNumSamples()) : 0.0f;
    return peak > 0.0f ? 20.0 * std::log10 ((double) peak) : -std::numeric_limits<double>::infinity();
}

double integratedLufs (const juce::AudioBuffer<float>& audio, double sampleRate)
{
    constexpr auto silent = -std::numeric_limits<double>::infinity();
    const auto channels = std::min (2, audio.getNumChannels());
    const auto samples = audio.getNumSamples();
    // A rate below 1 would also make chunk 0, and the loop below would never advance.
    if (channels < 1 || samples < 1 || sampleRate < 1.0)
        return silent;

    const std::unique_ptr<ebur128_state, void (*) (ebur128_state*)> state (
        ebur128_init ((unsigned int) channels, (unsigned long) std::lround (sampleRate), EBUR128_MODE_I),
        [] (ebur128_state* s) { ebur128_destroy (&s); });
    if (state == nullptr)
        return silent;

    // libebur128 takes interleaved frames; a second of them at a time.
    const auto chunk = std::min (samples, (int) sampleRate);
    std::vector<float> frames ((size_t) chunk * (size_t) channels);
    // At 48000 Hz, 432000 samples take nine passes; a shorter last one adds only its n frames.
    for (int position = 0; position < samples; position += chunk)
    {
        const auto n = std::min (chunk, samples - position);
        for (int i = 0; i < n; ++i)
            for (int c = 0; c < channels; ++c)
                frames[(size_t) i * (size_t) channels + (size_t) c] = audio.getSample (c, position + i);
        if (ebur128_add_frames_float (state.get(), frames.data(), (size_t) n) != EBUR128_SUCCESS)
            return silent;
    }

    double loudness = silent;
    if (ebur128_loudness_global (state.get(), &loudness) != EBUR128_SUCCESS || ! std::isfinite (loudness))
        return silent;
    return loudness;
}

} // namespace orvik::tools
