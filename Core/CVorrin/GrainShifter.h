#pragma once

#include <cstddef>
#include <vector>

// A grain pitch shifter: two sine-squared windowed grains read a delay line
// at delays that move by (1 - ratio) per sample, a new grain every 11 ms,
// started where its first 5 ms correlate best with the grain still playing
// (a search over 10 ms of start delays), so the two overlap without a
// comb of cancelling phases.
namespace orvik::vorrin
{

class GrainShifter
{
public:
    struct Grain
    {
        double delay = 0.0;
        int windowIndex = 0;
        bool active = false;
    };

    // Message side: sizes for the rate and resets. The only call that
    // allocates.
    void prepare (double sampleRate);

    // Zeroed buffer, grain A at the base delay half-way through its window,
    // grain B waiting. Audio-thread safe.
    void reset() noexcept;

    // Audio thread: one input sample in, the shifted sample out.
    double process (float x, double ratio) noexcept;

    int getHop() const noexcept { return hop; }
    int getGrainLength() const noexcept { return grainLength; }
    int getCorrelationLength() const noexcept { return correlationLength; }
    int getSearchRange() const noexcept { return searchRange; }
    double getBaseDelay() const noexcept { return baseDelay; }
    std::size_t getBufferSize() const noexcept { return buffer.size(); }
    const Grain& getGrain (int i) const noexcept { return grains[i]; }
    int getCounter() const noexcept { return counter; }

private:
    void scheduleGrain (double ratio) noexcept;
    void searchBlocks (int rows, int padded) noexcept;
    // The buffer index of a delay as the search rounds it: at least one
    // sample back.
    std::size_t positionOf (double delay) const noexcept;

    int hop = 0, grainLength = 0, correlationLength = 0, searchRange = 0;
    double baseDelay = 0.0;
    std::vector<float> buffer, window;
    std::size_t writeIndex = 0;
    int counter = 0;
    Grain grains[2];

    // The search's working space, sized at preparation: the reference
    // grain's samples, the line as doubles by whole delay, and each
    // candidate's two sums.
    std::vector<double> referenceSamples, history, crossSums, energySums, scratch;
    std::vector<int> rowStart; // whole delay of a row's first candidate, or -1 - its scratch row
    std::vector<const double*> rowPointer;
};

} // namespace orvik::vorrin
