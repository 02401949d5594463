#include "engine/dsp/DryDelayPair.h"

#include <algorithm>

namespace orvik
{

void DryDelayPair::prepare (int delay)
{
    for (auto& line : lines)
    {
        line.samples.assign (static_cast<std::size_t> (delay) + 1, 0.0f);
        line.writePosition = 0;
        line.delay = delay;
    }
}

void DryDelayPair::clear() noexcept
{
    for (auto& line : lines)
    {
        std::fill (line.samples.begin(), line.samples.end(), 0.0f);
        line.writePosition = 0;
    }
}

void DryDelayPair::block (int channel, const float* in, float* out, int n) noexcept
{
    auto& line = lines[channel];
    const int delay = line.delay;
    if (delay == 0)
    {
        std::copy (in, in + n, out);
        return;
    }
    // The first `delay` outputs were written before the block (a step reads
    // the entry after the one it writes, which the next `delay` - 1 steps
    // leave alone); every later one is the input `delay` samples back. The
    // line then keeps the newest delay + 1 inputs, the last at the write
    // position's new place minus one.
    const int size = delay + 1, w = line.writePosition;
    float* samples = line.samples.data();
    const int fromLine = std::min (n, delay);
    const int readStart = w + 1 == size ? 0 : w + 1;
    const int readRun = std::min (fromLine, size - readStart);
    std::copy (samples + readStart, samples + readStart + readRun, out);
    std::copy (samples, samples + (fromLine - readRun), out + readRun);
    std::copy (in, in + (n - fromLine), out + fromLine);

    const int kept = std::min (n, size);
    const int writeStart = (w + n - kept) % size;
    const int writeRun = std::min (kept, size - writeStart);
    std::copy (in + (n - kept), in + (n - kept) + writeRun, samples + writeStart);
    std::copy (in + (n - kept) + writeRun, in + n, samples);
    line.writePosition = (w + n) % size;
}

void destroyOversamplingFir (DryDelayPair& pair) noexcept
{
    for (int c = 1; c >= 0; --c)
    {
        auto& line = pair.lines[c];
        std::vector<float>().swap (line.samples);
        line.writePosition = 0;
        line.delay = 0;
    }
}

} // namespace orvik
