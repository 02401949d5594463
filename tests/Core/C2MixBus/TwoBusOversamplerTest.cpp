#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "Core/C2MixBus/TwoBusEngine.h"
#include "Core/C2MixBus/TwoBusOversampler.h"
#include "tests/support/Signals.h"

// The module's adapter always selects no oversampling, so the oversampler is
// reached here through the engine's own "OS Ratio" entry and directly.
using namespace orvik::twobus;

namespace
{

TEST (TwoBusOversampler, InterpolatorIsAWindowedSincSplitIntoPhases)
{
    for (const int factor : { 1, 2, 4, 8, 16 })
    {
        Oversampler os;
        os.allocate (factor);
        designInterpolator (os, factor);
        ASSERT_EQ (os.factor, factor);
        if (factor == 1)
        {
            EXPECT_EQ (os.numTaps, 1);
            EXPECT_EQ (os.taps[0], 1.0);
            continue;
        }
        const int n = 64 * factor + 1;
        ASSERT_EQ (os.numTaps, n);
        double sum = 0.0;
        for (int i = 0; i < n; ++i)
        {
            sum += os.taps[(std::size_t) i];
            EXPECT_NEAR (os.taps[(std::size_t) i], os.taps[(std::size_t) (n - 1 - i)], 1e-17) << "symmetric";
        }
        EXPECT_NEAR (sum, 1.0, 1e-14);
        EXPECT_EQ (os.taps[0], 0.0) << "the window's ends";
        // Zeros of the sinc at whole base-rate samples from the centre.
        EXPECT_NEAR (os.taps[(std::size_t) (32 * factor + factor)], 0.0, 1e-16);
        for (int j = 0; j < factor; ++j)
        {
            EXPECT_EQ (os.phaseLengths[(std::size_t) j], j == 0 ? 65 : 64) << factor << "x phase " << j;
            double phaseSum = 0.0;
            for (int m = 0; m < os.phaseLengths[(std::size_t) j]; ++m)
            {
                EXPECT_EQ (os.phaseTaps[(std::size_t) (j * Oversampler::historyLength + m)], factor * os.taps[(std::size_t) (j + m * factor)]);
                phaseSum += os.phaseTaps[(std::size_t) (j * Oversampler::historyLength + m)];
            }
            // Each phase passes DC at about unity (the window's ripple).
            EXPECT_NEAR (phaseSum, 1.0, 1e-3) << factor << "x phase " << j;
        }
    }
}

// Stages bypassed within the stage section (tape off, no model): what is
// left of the oversampled path is the interpolator and the decimator.
std::vector<std::vector<float>> renderClean (double rate, int channels, float osRatio, bool bypass,
                                             const std::vector<std::vector<float>>& input)
{
    auto engine = std::make_unique<Engine>();
    engine->prepare (rate);
    float values[numEngineParameters];
    for (int i = 0; i < numEngineParameters; ++i)
        values[i] = engineParameters[i].defaultNormalised;
    values[entry::tapeEnable] = 0.0f;
    values[entry::mode] = 0.5f;
    values[entry::osRatio] = osRatio;
    values[entry::masterBypass] = bypass ? 1.0f : 0.0f;
    auto signal = input;
    const int length = (int) signal[0].size();
    for (int start = 0; start < length; start += 64)
    {
        float* block[] = { signal[0].data() + start, channels > 1 ? signal[1].data() + start : nullptr };
        engine->process (block, channels, std::min (64, length - start), values, false);
    }
    return signal;
}

TEST (TwoBusOversampler, OversampledPathIsSixtyFourSamplesLateAndTheDryPathMatches)
{
    struct Case
    {
        float osRatio;
        int factor;
    };
    const double rate = 48000.0;
    for (const auto c : { Case { 0.25f, 2 }, Case { 0.5f, 4 }, Case { 0.75f, 8 }, Case { 1.0f, 16 } })
        for (const int channels : { 1, 2 })
        {
            const int delay = (channels == 2 ? 33 : 0) + 64, length = 4096;
            const auto tone = orvik::testing::sine (1000.0, rate, length, 0.5);
            const std::vector<std::vector<float>> input ((std::size_t) channels, tone);
            const auto out = renderClean (rate, channels, c.osRatio, false, input);
            double worst = 0.0;
            for (int ch = 0; ch < channels; ++ch)
                for (int i = delay + 200; i < length; ++i)
                    worst = std::max (worst, std::fabs ((double) out[(std::size_t) ch][(std::size_t) i] - tone[(std::size_t) (i - delay)]));
            // A 1 kHz tone is deep in the passband of the Hann-windowed
            // sinc pair; what is left is its ripple on a 0.5 tone (measured
            // 4.5e-6 to 4.7e-6).
            EXPECT_LT (worst, 1e-5) << c.factor << "x, " << channels << " ch";

            // Bypassed: the input itself, as late as the oversampled path.
            const auto noise = orvik::testing::whiteNoise (length, 0.5, 3);
            const std::vector<std::vector<float>> noisy ((std::size_t) channels, noise);
            const auto dry = renderClean (rate, channels, c.osRatio, true, noisy);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < length; ++i)
                    ASSERT_EQ (dry[(std::size_t) ch][(std::size_t) i], i < delay ? 0.0f : noise[(std::size_t) (i - delay)])
                        << c.factor << "x, " << channels << " ch, sample " << i;
        }
}

} // namespace
