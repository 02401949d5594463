/*
 * Runs one signal through two oversamplers side by side, applies the same nonlinear step to both
 * between up and down, and requires equal floats. Latency and factor are compared first, then the
 * upsampled samples of each block, the finished output, and a short pass after a reset. Both sides
 * work in place on their own copies and carry filter history from block to block, so the pieces
 * must run in order, up before down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <juce_dsp/juce_dsp.h>

#include "Core/CClip/ClipOversampler.h"
#include "tests/support/Signals.h"

namespace
{

// The clipper's oversampler against the framework's equiripple FIR
// oversampler (maximum quality, integer latency) it stands for: the same
// latency, and the same bits up, and down after a nonlinear stage, over
// blocks of uneven sizes, for every factor and channel count.
TEST (ClipOversampler, MatchesTheFrameworkOversamplerBitForBit)
{
    constexpr int maxBlock = 96;
    // The sizes include a single sample and the full 96. They add up to 338, so the 1732 samples
    // take five rounds, then blocks of 1, 7 and a last one cut to 34.
    const int blockSizes[] = { 1, 7, 96, 33, 64, 2, 95, 40 };
    using Framework = juce::dsp::Oversampling<float>;

    // Each stage doubles the rate: factors 1, 2, 4 and 8. Zero stages covers the path without
    // filters.
    for (int stages = 0; stages <= 3; ++stages)
        for (int channels = 1; channels <= 2; ++channels)
        {
            SCOPED_TRACE (testing::Message() << "stages " << stages << ", channels " << channels);
            Framework reference ((std::size_t) channels, (std::size_t) stages, Framework::filterHalfBandFIREquiripple, true, true);
            reference.initProcessing (maxBlock);
            orvik::clip::Oversampler oversampler;
            oversampler.prepare (channels, stages, maxBlock);
            ASSERT_EQ (oversampler.getLatencyInSamples(), reference.getLatencyInSamples());
            ASSERT_EQ (oversampler.getFactor(), (int) reference.getOversamplingFactor());

            const int length = 4 * 433;
            const auto source = orvik::testing::musicLike (48000.0, length, channels, 5);
            auto expected = source, actual = source;
            // The curve adds harmonics above the original band, so the way down has content to
            // remove that the way up did not create.
            const auto shape = [] (float x) { return std::tanh (3.0f * x); };
            int start = 0;
            for (int b = 0; start < length; ++b)
            {
                const int n = std::min (blockSizes[b % 8], length - start);
                // With one channel the second pointer stays null.
                float* refChannels[2] {}, *ourChannels[2] {};
                for (int ch = 0; ch < channels; ++ch)
                {
                    refChannels[ch] = expected[(std::size_t) ch].data() + start;
                    ourChannels[ch] = actual[(std::size_t) ch].data() + start;
                }
                // The block is a view of expected, so processSamplesDown later writes its result
                // back there.
                juce::dsp::AudioBlock<float> block (refChannels, (std::size_t) channels, (std::size_t) n);
                // This is a view of the reference's own buffer: shaping it in place is what feeds
                // the way down.
                auto up = reference.processSamplesUp (block);
                oversampler.processUp (ourChannels, n);
                const int upSamples = n * oversampler.getFactor();
                ASSERT_EQ ((int) up.getNumSamples(), upSamples);
                for (int ch = 0; ch < channels; ++ch)
                {
                    float* ref = up.getChannelPointer ((std::size_t) ch);
                    float* ours = oversampler.getOversampled (ch);
                    for (int i = 0; i < upSamples; ++i)
                    {
                        // Compared before shaping, so a difference is caught where it arises, and
                        // both ways down start from equal samples.
                        ASSERT_EQ (ours[i], ref[i]) << "up, block " << b << ", sample " << i;
                        ref[i] = shape (ref[i]);
                        ours[i] = shape (ours[i]);
                    }
                }
                reference.processSamplesDown (block);
                oversampler.processDown (ourChannels, n);
                start += n;
            }
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < length; ++i)
                    ASSERT_EQ (actual[(std::size_t) ch][(std::size_t) i], expected[(std::size_t) ch][(std::size_t) i])
                        << "down, channel " << ch << ", sample " << i;

            // A reset clears every history: a second pass after it gives the
            // first pass's output again.
            reference.reset();
            oversampler.reset();
            auto again = source;
            // With one channel both entries point to channel 0, and just the first is used.
            float* first[2] { again[0].data(), again[(std::size_t) channels - 1].data() };
            // No shaping this time, just up and straight down. The 50 samples fit within the
            // prepared block size.
            oversampler.processUp (first, 50);
            oversampler.processDown (first, 50);
            auto fresh = source;
            float* freshChannels[2] { fresh[0].data(), fresh[(std::size_t) channels - 1].data() };
            juce::dsp::AudioBlock<float> freshBlock (freshChannels, (std::size_t) channels, 50);
            reference.processSamplesUp (freshBlock);
            reference.processSamplesDown (freshBlock);
            for (int i = 0; i < 50; ++i)
                ASSERT_EQ (again[0][(std::size_t) i], fresh[0][(std::size_t) i]) << "after reset, sample " << i;
        }
}

} // namespace
