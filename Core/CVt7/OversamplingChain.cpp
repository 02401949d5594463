#include "Core/CVt7/OversamplingChain.h"

#include <algorithm>

#include "Core/CVt7/HalfbandPrototypes.h"
#include "Core/CVt7/Vt7Engine.h"

namespace orvik::vt7
{
namespace
{

template <int EvenTaps>
void storeHalfband (const double (&evenTaps)[EvenTaps], float* coefficients) noexcept
{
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
    initHalfbandStage1 (up1.coefficients.data());
    initHalfbandStage2 (down1.coefficients.data());
    initHalfbandStage3 (up2.coefficients.data());
    initHalfbandStage4 (down2.coefficients.data());
    std::copy (std::begin (up3Coefficients), std::end (up3Coefficients), up3.coefficients.begin());
    std::copy (std::begin (down3Coefficients), std::end (down3Coefficients), down3.coefficients.begin());
}

int OversamplingChain::modeLatency (int m) noexcept
{
    // Group delays in base samples: up 1 29.5, down 1 19.5, up 2 6.25,
    // down 2 4.75, up 3 1.125, down 3 0.875.
    constexpr int latencies[] = { 0, 49, 60, 62 };
    return latencies[std::clamp (m, 0, 3)];
}

void OversamplingChain::configure (int effectiveMode, int requestedMode) noexcept
{
    mode = std::clamp (effectiveMode, 0, 3);
    makeUpDelay = std::clamp (modeLatency (requestedMode) - modeLatency (mode), 0, makeUpRingSize - 1);
    clear();
}

void OversamplingChain::clear() noexcept
{
    up1.history.clear();
    down1.earlier.clear();
    down1.later.clear();
    up2.history.clear();
    down2.earlier.clear();
    down2.later.clear();
    up3.history.clear();
    down3.earlier.clear();
    down3.later.clear();
    makeUpRing.fill (0.0f);
    makeUpIndex = 0;
}

void Engine::upsample (OversamplingChain& chain, float x, float* out) noexcept
{
    if (chain.mode <= 0)
    {
        out[0] = x;
        return;
    }
    float p[2];
    interpolateHalfband (chain.up1, x, p);
    if (chain.mode == 1)
    {
        out[0] = p[0];
        out[1] = p[1];
        return;
    }
    float q[4];
    interpolateHalfband (chain.up2, p[0], q);
    interpolateHalfband (chain.up2, p[1], q + 2);
    if (chain.mode == 2)
    {
        std::copy (q, q + 4, out);
        return;
    }
    for (int i = 0; i < 4; ++i)
        interpolateHalfband (chain.up3, q[i], out + 2 * i);
}

float Engine::downsample (OversamplingChain& chain, const float* in) noexcept
{
    float y = in[0];
    if (chain.mode >= 1)
    {
        float quad[4];
        const float* fourX = in;
        if (chain.mode == 3)
        {
            for (int i = 0; i < 4; ++i)
                quad[i] = decimateHalfband (chain.down3, in[2 * i], in[2 * i + 1]);
            fourX = quad;
        }
        float pair[2] = { in[0], in[1] };
        if (chain.mode >= 2)
        {
            pair[0] = decimateHalfbandShort (chain.down2, fourX[0], fourX[1]);
            pair[1] = decimateHalfbandShort (chain.down2, fourX[2], fourX[3]);
        }
        y = decimateHalfbandLong (chain.down1, pair[0], pair[1]);
    }
    if (chain.makeUpDelay > 0)
    {
        constexpr int mask = OversamplingChain::makeUpRingSize - 1;
        chain.makeUpIndex = (chain.makeUpIndex + 1) & mask;
        chain.makeUpRing[(std::size_t) chain.makeUpIndex] = y;
        y = chain.makeUpRing[(std::size_t) ((chain.makeUpIndex - chain.makeUpDelay) & mask)];
    }
    return y;
}

} // namespace orvik::vt7
