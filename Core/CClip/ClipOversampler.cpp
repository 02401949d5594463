#include "Core/CClip/ClipOversampler.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <juce_dsp/juce_dsp.h>

#include "engine/util/TargetClones.h"

namespace orvik::clip
{
namespace
{

// Eight floats in one AVX register, or two SSE registers without AVX. Only
// used inside the functions below, never passed to or returned from one
// (their calling convention differs with and without AVX).
using Float8 = float __attribute__ ((vector_size (32)));

// Outputs summed side by side in the main loop: four vectors of eight, so
// four independent chains of additions are in flight at once.
constexpr int wideOutputs = 32;

// y[i] = sum over j of (line[i + j] + line[half + i - j]) x taps[j], the sum
// started at 0 and taken in the order of j: the symmetric half-band branch
// of the framework's stages, whose history at output i is line[i] ..
// line[half + i].
ORVIK_CLONE_FOR_AVX2
void symmetricBranch (const float* line, int count, const float* taps, int numTaps, int half, float* y) noexcept
{
    int i = 0;
    for (; i + wideOutputs <= count; i += wideOutputs)
    {
        Float8 acc[4] {};
        for (int j = 0; j < numTaps; ++j)
        {
            const float t = taps[j];
            const Float8 tap { t, t, t, t, t, t, t, t };
            for (int q = 0; q < 4; ++q)
            {
                Float8 older, newer;
                std::memcpy (&older, line + i + 8 * q + j, sizeof (Float8));
                std::memcpy (&newer, line + half + i + 8 * q - j, sizeof (Float8));
                acc[q] += (older + newer) * tap;
            }
        }
        std::memcpy (y + i, acc, sizeof (acc));
    }
    for (; i + 8 <= count; i += 8)
    {
        Float8 acc {};
        for (int j = 0; j < numTaps; ++j)
        {
            const float t = taps[j];
            const Float8 tap { t, t, t, t, t, t, t, t };
            Float8 older, newer;
            std::memcpy (&older, line + i + j, sizeof (Float8));
            std::memcpy (&newer, line + half + i - j, sizeof (Float8));
            acc += (older + newer) * tap;
        }
        std::memcpy (y + i, &acc, sizeof (acc));
    }
    for (; i < count; ++i)
    {
        float acc = 0.0f;
        for (int j = 0; j < numTaps; ++j)
            acc += (line[i + j] + line[half + i - j]) * taps[j];
        y[i] = acc;
    }
}

} // namespace

// One 2x stage of the framework's equiripple FIR oversampler. A design of N
// taps (N = 3 mod 4) has its centre at half = (N - 1) / 2 and non-zero taps
// at the even indices below it and their mirror images.
struct Oversampler::Stage
{
    struct Filter
    {
        std::vector<float> taps; // the even-index taps below the centre
        float centre = 0.0f;
        int half = 0;
    };
    Filter up, down;
    int oddDelay = 0; // the later samples' delay in the decimator: half / 2 + 1

    struct Channel
    {
        std::vector<float> upLine;   // half doubled inputs, then the block's
        std::vector<float> evenLine; // half earlier samples of each pair, then the block's
        std::vector<float> oddLine;  // oddDelay later samples, then the block's
        std::vector<float> output;   // the stage's oversampled block
    };
    Channel channels[2];
    std::vector<float> branch; // the FIR branch of one block

    static Filter design (float transitionWidth, float stopbandDb)
    {
        const auto coefficients =
            juce::dsp::FilterDesign<float>::designFIRLowpassHalfBandEquirippleMethod (transitionWidth, stopbandDb);
        const float* c = coefficients->getRawCoefficients();
        Filter f;
        f.half = (int) coefficients->getFilterOrder() / 2;
        for (int k = 0; k < f.half; k += 2)
            f.taps.push_back (c[k]);
        f.centre = c[f.half];
        return f;
    }

    void allocate (int numChannels, int maxInputs)
    {
        oddDelay = down.half / 2 + 1;
        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto& c = channels[ch];
            c.upLine.assign ((std::size_t) (up.half + maxInputs), 0.0f);
            c.evenLine.assign ((std::size_t) (down.half + maxInputs), 0.0f);
            c.oddLine.assign ((std::size_t) (oddDelay + maxInputs), 0.0f);
            c.output.assign ((std::size_t) (2 * maxInputs), 0.0f);
        }
        branch.assign ((std::size_t) maxInputs, 0.0f);
    }

    void clear() noexcept
    {
        for (auto& c : channels)
            for (auto* line : { &c.upLine, &c.evenLine, &c.oddLine, &c.output })
                std::fill (line->begin(), line->end(), 0.0f);
    }

    // Each input gives the doubled FIR branch, then the doubled input
    // (half - 1) / 2 samples back times the centre tap.
    void interpolate (int ch, const float* in, int count) noexcept
    {
        auto& c = channels[ch];
        float* const line = c.upLine.data();
        const int half = up.half;
        for (int i = 0; i < count; ++i)
            line[half + i] = 2.0f * in[i];
        symmetricBranch (line, count, up.taps.data(), (int) up.taps.size(), half, branch.data());
        const int centreBack = (half - 1) / 2;
        float* const out = c.output.data();
        for (int i = 0; i < count; ++i)
        {
            out[2 * i] = branch[(std::size_t) i];
            out[2 * i + 1] = line[half + i - centreBack] * up.centre;
        }
        std::memmove (line, line + count, sizeof (float) * (std::size_t) half);
    }

    // Each pair of the stage's block, the earlier sample first, gives the
    // FIR branch on the earlier samples plus the later sample oddDelay pairs
    // back times the centre tap.
    void decimate (int ch, int count, float* out) noexcept
    {
        auto& c = channels[ch];
        float* const even = c.evenLine.data();
        float* const odd = c.oddLine.data();
        const float* in = c.output.data();
        const int half = down.half;
        for (int i = 0; i < count; ++i)
        {
            even[half + i] = in[2 * i];
            odd[oddDelay + i] = in[2 * i + 1];
        }
        symmetricBranch (even, count, down.taps.data(), (int) down.taps.size(), half, branch.data());
        for (int i = 0; i < count; ++i)
            out[i] = branch[(std::size_t) i] + odd[i] * down.centre;
        std::memmove (even, even + count, sizeof (float) * (std::size_t) half);
        std::memmove (odd, odd + count, sizeof (float) * (std::size_t) oddDelay);
    }
};

// The framework's fractional delay that rounds the latency up to whole
// samples.
struct Oversampler::FractionalDelay
{
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Thiran> line { 8 };
    float delay = 0.0f;
};

Oversampler::Oversampler() : fractionalDelay (std::make_unique<FractionalDelay>()) {}
Oversampler::~Oversampler() = default;

void Oversampler::prepare (int numChannels, int numStages, int maxBlock)
{
    channels = numChannels;
    stages.clear();
    float uncompensated = 0.0f;
    int order = 1;
    for (int n = 0; n < numStages; ++n)
    {
        // The framework's maximum-quality parameters for stage n.
        const float widthUp = 0.10f * (n == 0 ? 0.5f : 1.0f);
        const float widthDown = 0.12f * (n == 0 ? 0.5f : 1.0f);
        const float stopbandUp = -90.0f + 10.0f * (float) n;
        const float stopbandDown = -75.0f + 10.0f * (float) n;
        auto stage = std::make_unique<Stage>();
        stage->up = Stage::design (widthUp, stopbandUp);
        stage->down = Stage::design (widthDown, stopbandDown);
        stage->allocate (numChannels, maxBlock * order);
        order *= 2;
        uncompensated += (float) (2 * stage->up.half + 2 * stage->down.half) * 0.5f / (float) order;
        stages.push_back (std::move (stage));
    }
    for (auto& buffer : passThrough)
        buffer.assign (numStages == 0 ? (std::size_t) maxBlock : 0, 0.0f);

    // Whole-sample latency: the delay that tops the fraction up to a whole
    // sample, one more where it would be short.
    float fraction = 1.0f - (uncompensated - std::floor (uncompensated));
    if (fraction == 1.0f)
        fraction = 0.0f;
    else if (fraction < 0.618f)
        fraction += 1.0f;
    fractionalDelay->delay = fraction;
    latency = uncompensated + fraction;

    fractionalDelay->line.prepare ({ 0.0, (juce::uint32) maxBlock, (juce::uint32) numChannels });
    fractionalDelay->line.setDelay (fraction);
    reset();
}

void Oversampler::reset() noexcept
{
    for (auto& stage : stages)
        stage->clear();
    fractionalDelay->line.reset();
}

float* Oversampler::getOversampled (int channel) noexcept
{
    return stages.empty() ? passThrough[channel].data() : stages.back()->channels[channel].output.data();
}

void Oversampler::processUp (const float* const* io, int numSamples) noexcept
{
    for (int ch = 0; ch < channels; ++ch)
    {
        if (stages.empty())
        {
            std::copy (io[ch], io[ch] + numSamples, passThrough[ch].data());
            continue;
        }
        const float* in = io[ch];
        int count = numSamples;
        for (auto& stage : stages)
        {
            stage->interpolate (ch, in, count);
            in = stage->channels[ch].output.data();
            count *= 2;
        }
    }
}

void Oversampler::processDown (float* const* io, int numSamples) noexcept
{
    for (int ch = 0; ch < channels; ++ch)
    {
        if (stages.empty())
        {
            std::copy (passThrough[ch].data(), passThrough[ch].data() + numSamples, io[ch]);
            continue;
        }
        for (std::size_t s = stages.size(); s-- > 0;)
        {
            const int count = numSamples << s;
            float* out = s == 0 ? io[ch] : stages[s - 1]->channels[ch].output.data();
            stages[s]->decimate (ch, count, out);
        }
    }
    if (fractionalDelay->delay > 0.0f)
    {
        juce::dsp::AudioBlock<float> block (io, (std::size_t) channels, (std::size_t) numSamples);
        fractionalDelay->line.process (juce::dsp::ProcessContextReplacing<float> (block));
    }
}

} // namespace orvik::clip
