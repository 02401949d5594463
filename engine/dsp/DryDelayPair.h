#pragma once

#include <cstddef>
#include <vector>

namespace orvik
{

// Keeps an engine's dry path aligned with its wet path: a delay of D samples
// (the engine latency, 47 while oversampled, else 0) in a line of D + 1 entries.
struct DryDelayLine
{
    std::vector<float> samples;
    int writePosition = 0;
    int delay = 0;
};

// One line per channel, channel 0 first.
struct DryDelayPair
{
    DryDelayLine lines[2];

    // Message thread, from the engine's prepare (allocates): both lines get
    // delay + 1 zeroed entries and write position 0.
    void prepare (int delay);

    // Audio thread: zeroes both lines and their write positions.
    void clear() noexcept;

    // Audio thread: x in, the sample written `delay` steps earlier out.
    float step (int channel, float x) noexcept;

    // Audio thread: n samples through one line, as n steps would take them,
    // in a few runs of copies. in and out must not overlap.
    void block (int channel, const float* in, float* out, int n) noexcept;
};

// Releases channel 1's line, then channel 0's; both are left with delay 0,
// which passes samples unchanged without touching a line.
void destroyOversamplingFir (DryDelayPair& pair) noexcept;

inline float DryDelayPair::step (int channel, float x) noexcept
{
    auto& line = lines[channel];
    if (line.delay == 0)
        return x;

    line.samples[static_cast<std::size_t> (line.writePosition)] = x;
    line.writePosition = line.writePosition == line.delay ? 0 : line.writePosition + 1;
    return line.samples[static_cast<std::size_t> (line.writePosition)];
}

} // namespace orvik
