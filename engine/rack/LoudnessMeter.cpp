/*
 * Turns filtered sample power into two loudness readings. The constructor derives the filter
 * coefficients for the rate, feedLoudnessMeter filters samples and adds up their squares, and
 * integrateBlock runs whenever a sub-block fills, wherever that falls in a chunk. Sub-block powers
 * go into a ring for the short-term value and, averaged four at a time, into a histogram for the
 * integrated one, so memory stays constant however long the signal runs.
 */
#include "engine/rack/LoudnessMeter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/rack/Rack.h"

namespace orvik
{
namespace
{

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Bins are 0.05 LU wide from -70 up, so -23 gives 47 * 20 = bin 940. Levels outside the range land
// in the first or last bin.
int binOf (float lufs) noexcept
{
    const auto bin = (int) std::floor ((lufs + 70.0f) * 20.0f);
    return std::clamp (bin, 0, LoudnessMeter::histogramSize - 1);
}

} // namespace

int loudnessBlockLength (double sampleRate) noexcept
{
    return (int) std::lround (sampleRate * 0.1);
}

LoudnessMeter::LoudnessMeter (double sampleRate) : integratedLufs (minusInfinity), shortTermLufs (minusInfinity)
{
    blockLength = loudnessBlockLength (sampleRate);

    {
        const double K = std::tan (5284.078578647628 / sampleRate);
        const double Q = 0.7071752369554196, Vh = 1.5848647011308556, Vb = 1.2587209302325617;
        const double a0 = 1.0 + K / Q + K * K;
        shelfB0 = (Vh + Vb * K / Q + K * K) / a0;
        shelfB1 = 2.0 * (K * K - Vh) / a0;
        shelfB2 = (Vh - Vb * K / Q + K * K) / a0;
        shelfA1 = 2.0 * (K * K - 1.0) / a0;
        shelfA2 = (1.0 - K / Q + K * K) / a0;
    }
    {
        // The numerator 1, -2, 1 is written out in feedLoudnessMeter, so just the two feedback
        // coefficients are kept.
        const double K = std::tan (119.8061151453059 / sampleRate);
        const double Q = 0.5003270373238773;
        const double d = 1.0 + K / Q + K * K;
        highPassA1 = 2.0 * (K * K - 1.0) / d;
        highPassA2 = (1.0 - K / Q + K * K) / d;
    }
}

void LoudnessMeter::integrateBlock() noexcept
{
    double p = blockSamples > 0 ? blockSum / blockSamples : 0.0;
    // The filters' decay after silence is not signal.
    if (! blockNonZero && p < 1e-16)
        p = 0.0;

    blockRing[(std::size_t) ringIndex] = p;
    blockSum = 0.0;
    blockSamples = 0;
    blockNonZero = false;
    const int newest = ringIndex;
    ringIndex = (ringIndex + 1) % ringSize;

    // The block is stored but not yet counted, so 29 here means the ring holds 30 blocks and the
    // mean covers 3 s.
    if (filled >= ringSize - 1)
    {
        double sum = 0.0;
        for (const auto v : blockRing)
            sum += v;
        const double mean = sum / ringSize;
        shortTermLufs.store (mean > 0.0 ? (float) (-0.691 + 10.0 * std::log10 (mean)) : minusInfinity, std::memory_order_relaxed);
    }
    filled = std::min (filled + 1, ringSize);

    if (filled < 4)
        return;
    // Averages the newest four sub-blocks; adding ringSize keeps the index positive, as for newest
    // 1 and k 3, which gives 28.
    double m = 0.0;
    for (int k = 0; k < 4; ++k)
        m += blockRing[(std::size_t) ((newest - k + ringSize) % ringSize)];
    m /= 4.0;
    if (! (m > 0.0))
        return;
    const auto level = (float) (-0.691 + 10.0 * std::log10 (m));
    if (! (level > -70.0f))
        return;

    auto& bin = histogram[(std::size_t) binOf (level)];
    bin.powerSum += m;
    bin.count += 1;
    gatedSum += m;
    gatedCount += 1;

    // The whole bin holding the relative threshold counts. A gated mean of -20 puts it at -30, bin
    // 800; a threshold below -70 clamps to bin 0.
    int first = 0;
    if (gatedSum / (double) gatedCount > 0.0)
    {
        const auto relative = (float) (-0.691 + 10.0 * std::log10 (gatedSum / (double) gatedCount));
        first = binOf (relative - 10.0f);
    }
    double sum = 0.0;
    std::int64_t count = 0;
    for (int b = first; b < histogramSize; ++b)
    {
        sum += histogram[(std::size_t) b].powerSum;
        count += histogram[(std::size_t) b].count;
    }
    if (count != 0)
    {
        const double mean = sum / (double) count;
        integratedLufs.store (mean > 0.0 ? (float) (-0.691 + 10.0 * std::log10 (mean)) : minusInfinity, std::memory_order_relaxed);
    }
}

void Rack::feedLoudnessMeter (LoudnessMeter& meter, const float* const* channels, int numChannels, int numSamples) noexcept
{
    const int measured = std::min (numChannels, 2);
    for (int i = 0; i < numSamples; ++i)
    {
        // s[0] and t[0] are updated first because they need the old s[1] and t[1]. Channel powers
        // add without weights, so two equal channels read about 3 dB above one.
        for (int c = 0; c < measured; ++c)
        {
            const double x = channels[c][i];
            auto& s = meter.shelfState[c];
            auto& t = meter.highPassState[c];
            const double y = meter.shelfB0 * x + s[0];
            s[0] = meter.shelfB1 * x - meter.shelfA1 * y + s[1];
            s[1] = meter.shelfB2 * x - meter.shelfA2 * y;
            const double z = y + t[0];
            t[0] = -2.0 * y - meter.highPassA1 * z + t[1];
            t[1] = y - meter.highPassA2 * z;
            meter.blockSum += z * z;
            if (x != 0.0)
                meter.blockNonZero = true;
        }
        if (++meter.blockSamples == meter.blockLength)
            meter.integrateBlock();
    }
}

} // namespace orvik
