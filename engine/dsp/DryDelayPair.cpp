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
