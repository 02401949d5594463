/*
 * Runs the half-band resampling around the engine's kernel: upsample raises a block of base
 * samples to 2x, 4x or 8x, and downsample brings the result back to the base rate. The constructor
 * loads the coefficients once; configure then picks the mode, and clear empties the histories but
 * leaves coefficients and mode alone. Both directions use the chain's scratch buffers twice and
 * fourTimes, so calls on one chain must not overlap. A call takes at most maxChainBlock base
 * samples, the size those buffers are built for.
 */
#include "Core/CVt7/OversamplingChain.h"

#include <algorithm>

#include "Core/CVt7/HalfbandPrototypes.h"
#include "Core/CVt7/Vt7Engine.h"
#include "engine/util/TargetClones.h"

namespace orvik::vt7
{
namespace
{

template <int EvenTaps>
void storeHalfband (const double (&evenTaps)[EvenTaps], float* coefficients) noexcept
{
    // Summed in double so that each tap is rounded once, at the cast to float. Dividing by the sum
    // makes the prototype's own scale irrelevant: taps that sum to 2 are each multiplied by 0.25.
    double sum = 0.0;
    for (const auto h : evenTaps)
        sum += h;
    for (int k = 0; k < EvenTaps; ++k)
        coefficients[k] = (float) (0.5 * evenTaps[k] / sum);
}

// The fixed stages of the 4x-to-8x step, given directly as stored
// coefficients.
constexpr float up3Coefficients[10] = {
    0.0007938422f, -0.005851227f, 0.02380934f, -0.07537616f, 0.3066242f,
    0.3066242f, -0.07537616f, 0.02380934f, -0.005851227f, 0.0007938422f,
};
// Both fixed sets already sum to 0.5 within rounding, so they skip storeHalfband. Each must stay a
// mirror image, because setCoefficients broadcasts only the first half and sumAt uses each value
// for both taps of a pair.
constexpr float down3Coefficients[8] = {
    -0.002592917f, 0.01732748f, -0.06816755f, 0.303433f, 0.303433f, -0.06816755f, 0.01732748f, -0.002592917f,
};

} // namespace

void initHalfbandStage1 (float* coefficients) noexcept { storeHalfband (halfbandPrototype119Taps, coefficients); }
void initHalfbandStage2 (float* coefficients) noexcept { storeHalfband (halfbandPrototype79Taps, coefficients); }
void initHalfbandStage3 (float* coefficients) noexcept { storeHalfband (halfbandPrototype51Taps, coefficients); }
void initHalfbandStage4 (float* coefficients) noexcept { storeHalfband (halfbandPrototype39Taps, coefficients); }

OversamplingChain::OversamplingChain() noexcept
{
    // One scratch array, sized for the longest set, serves all four: setCoefficients copies just
    // its stage's N values, so the tail left by a longer set is not read.
    float c[60];
    initHalfbandStage1 (c);
    up1.branch.setCoefficients (c);
    initHalfbandStage2 (c);
    down1.earlier.setCoefficients (c);
    initHalfbandStage3 (c);
    up2.branch.setCoefficients (c);
    initHalfbandStage4 (c);
    down2.earlier.setCoefficients (c);
    up3.branch.setCoefficients (up3Coefficients);
    down3.earlier.setCoefficients (down3Coefficients);
}

int OversamplingChain::modeLatency (int m) noexcept
{
    // Group delays in base samples: up 1 29.5, down 1 19.5, up 2 6.25,
    // down 2 4.75, up 3 1.125, down 3 0.875.
    constexpr int latencies[] = { 0, 49, 60, 62 };
    // A stage of N coefficients delays by (N - 1) / 2 samples of its lower rate: 59 / 2 = 29.5 for
    // up 1, and 25 / 2 = 12.5 samples at 2x, or 6.25 base samples, for up 2. The total is whole in
    // each mode, so integer delay lines can match it.
    return latencies[std::clamp (m, 0, 3)];
}

void OversamplingChain::configure (int effectiveMode, int requestedMode) noexcept
{
    mode = std::clamp (effectiveMode, 0, 3);
    // Requesting 8x while 2x runs gives 62 - 49 = 13 samples. The delay must stay below the ring
    // size, since a delay of 16 would wrap onto the slot just written.
    makeUpDelay = std::clamp (modeLatency (requestedMode) - modeLatency (mode), 0, makeUpRingSize - 1);
    clear();
}

void OversamplingChain::clear() noexcept
{
    up1.branch.clear();
    down1.clear();
    up2.branch.clear();
    down2.clear();
    up3.branch.clear();
    down3.clear();
    makeUpRing.fill (0.0f);
    makeUpIndex = 0;
}

// Both built for AVX2 with FMA and for the baseline, picked at load time;
// the fused build takes each tap's product and sum in one rounding, so the
// two builds differ by rounding.
ORVIK_CLONE_FOR_AVX2_FMA
void Engine::upsample (OversamplingChain& chain, const float* in, int count, float* out) noexcept
{
    switch (chain.mode)
    {
        case 1:
            interpolateHalfband (chain.up1, in, count, out);
            break;
        case 2:
            interpolateHalfband (chain.up1, in, count, chain.twice.data());
            interpolateHalfband (chain.up2, chain.twice.data(), 2 * count, out);
            break;
        case 3:
            interpolateHalfband (chain.up1, in, count, chain.twice.data());
            interpolateHalfband (chain.up2, chain.twice.data(), 2 * count, chain.fourTimes.data());
            interpolateHalfband (chain.up3, chain.fourTimes.data(), 4 * count, out);
            break;
        default:
            std::copy (in, in + count, out);
            break;
    }
}

ORVIK_CLONE_FOR_AVX2_FMA
void Engine::downsample (OversamplingChain& chain, const float* in, int count, float* out) noexcept
{
    switch (chain.mode)
    {
        case 1:
            decimateHalfbandLong (chain.down1, in, count, out);
            break;
        case 2:
            decimateHalfbandShort (chain.down2, in, 2 * count, chain.twice.data());
            decimateHalfbandLong (chain.down1, chain.twice.data(), count, out);
            break;
        case 3:
            // The count passed to a decimator is in pairs, which is also its number of outputs: 4
            // * count pairs here consume 8 * count inputs.
            decimateHalfband (chain.down3, in, 4 * count, chain.fourTimes.data());
            decimateHalfbandShort (chain.down2, chain.fourTimes.data(), 2 * count, chain.twice.data());
            decimateHalfbandLong (chain.down1, chain.twice.data(), count, out);
            break;
        default:
            std::copy (in, in + count, out);
            break;
    }
    if (chain.makeUpDelay > 0)
    {
        // The mask works as a modulo because the ring size is a power of two, also below zero:
        // index 1 with delay 2 reads slot 15. Writing before reading makes the delay exactly
        // makeUpDelay samples.
        constexpr int mask = OversamplingChain::makeUpRingSize - 1;
        for (int i = 0; i < count; ++i)
        {
            chain.makeUpIndex = (chain.makeUpIndex + 1) & mask;
            chain.makeUpRing[(std::size_t) chain.makeUpIndex] = out[i];
            out[i] = chain.makeUpRing[(std::size_t) ((chain.makeUpIndex - chain.makeUpDelay) & mask)];
        }
    }
}

} // namespace orvik::vt7
