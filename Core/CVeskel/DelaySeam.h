#pragma once

#include <cstdint>
#include <vector>

namespace orvik::veskel
{

// Where the natural-phase corrector, the linear-phase convolver and the
// spectral processor join the signal path, until they exist: each seam
// delays its piece by that path's share of the plan's latency, so the
// latency the engine reports is the delay it has in every mode. Sized at
// preparation; processing allocates nothing.
class DelaySeam
{
public:
    // Message side.
    void prepare (int channels, int delaySamples);

    // Zeroes the line, keeping its length. Audio thread.
    void clear() noexcept;

    // In place: each sample comes out delaySamples later. Audio thread.
    void process (float* const* channels, int channelCount, int sampleCount) noexcept;

    int delay() const noexcept { return length; }

private:
    std::vector<float> line[2];
    std::int32_t length = 0;
    std::int32_t position = 0;
};

} // namespace orvik::veskel
