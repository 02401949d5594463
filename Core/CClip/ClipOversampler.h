#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace orvik::clip
{

// The framework's 2^k half-band equiripple FIR oversampler at its maximum
// quality with integer latency, computed block-wise: each stage's filters
// are the framework's own designs with the framework's parameters, and each
// output sample is the framework's sum of the same products in the same
// order, so the signal is the framework oversampler's to the bit. The
// framework's form shifts every history by two samples per sample and runs
// one output at a time; here the histories sit in lines that move once per
// block and many outputs are summed side by side.
class Oversampler
{
public:
    Oversampler();
    ~Oversampler();

    Oversampler (const Oversampler&) = delete;
    Oversampler& operator= (const Oversampler&) = delete;

    // Message side: 1..2 channels, stages 0..3 (factor 2^stages), blocks of
    // at most maxBlock base samples. Allocates; then resets.
    void prepare (int numChannels, int stages, int maxBlock);

    // Audio thread: clears every history and the fractional delay.
    void reset() noexcept;

    int getFactor() const noexcept { return 1 << (int) stages.size(); }

    // The framework's latency in base samples: the stages' group delays and
    // the fractional delay that makes them whole.
    float getLatencyInSamples() const noexcept { return latency; }

    // Audio thread. Upsamples numSamples (<= maxBlock) base samples of each
    // channel into the oversampled buffers.
    void processUp (const float* const* channels, int numSamples) noexcept;

    // The oversampled samples of a channel, numSamples x factor of them.
    float* getOversampled (int channel) noexcept;

    // Audio thread. Downsamples the oversampled buffers into the channels.
    void processDown (float* const* channels, int numSamples) noexcept;

private:
    struct Stage;
    struct FractionalDelay;

    std::vector<std::unique_ptr<Stage>> stages;
    std::unique_ptr<FractionalDelay> fractionalDelay;
    std::vector<float> passThrough[2];
    int channels = 0;
    float latency = 0.0f;
};

} // namespace orvik::clip
