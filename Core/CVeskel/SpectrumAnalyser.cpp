#include "Core/CVeskel/SpectrumAnalyser.h"

namespace orvik::veskel
{

void SpectrumAnalyser::prepare (double rate)
{
    sampleRate = rate;
    rateFactor = rate > 100000.0 ? 4 : rate > 50000.0 ? 2 : 1;
    std::int32_t length = 1;
    while (length < rateFactor * 32768)
        length *= 2;
    ringLength = length;
    for (auto* ring : { &pre, &post, &key })
    {
        ring->frames.assign ((std::size_t) length * 2, 0.0f);
        ring->writeCount.exchange (0);
    }
    keyIdleMark.exchange (0);
}

void SpectrumAnalyser::append (AnalyserRing& ring, const float* const* ch, int channelCount, int sampleCount) noexcept
{
    if (ringLength == 0 || sampleCount <= 0)
        return;
    const auto count = ring.writeCount.load (std::memory_order_relaxed);
    const auto mask = (std::uint64_t) ringLength - 1;
    float* frames = ring.frames.data();
    const float* l = ch[0];
    const float* r = channelCount >= 2 ? ch[1] : ch[0];
    for (int i = 0; i < sampleCount; ++i)
    {
        const auto at = ((count + (std::uint64_t) i) & mask) * 2;
        frames[at] = l[i];
        frames[at + 1] = r[i];
    }
    ring.writeCount.store (count + (std::uint64_t) sampleCount, std::memory_order_release);
}

} // namespace orvik::veskel
