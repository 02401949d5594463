#pragma once

#include <array>
#include <cstdint>

// Follows the fundamental of a mono signal sample by sample: a fourth-order
// Butterworth low-pass, decimation to about 12 kHz, the last 512 decimated
// samples, and every 64 of them a YIN analysis (difference function,
// cumulative-mean normalisation, absolute threshold 0.12, local-minimum
// walk, parabolic refinement). Reports 65..1200 Hz. Each user owns its own
// tracker; everything runs on the user's audio thread and nothing allocates.
namespace orvik
{

class PitchTracker
{
public:
    static constexpr int ringSize = 512;
    static constexpr int hopSize = 64;
    static constexpr int windowSize = 256;
    static constexpr int lagLimit = 254;
    static constexpr double threshold = 0.12;
    static constexpr double lowestHz = 65.0, highestHz = 1200.0;

    // What readers use after each pushPitchSample: whether the last
    // analysis found a pitch, its frequency (0 while unvoiced) and the
    // period in samples at the full rate (kept from the last voiced frame;
    // rate / 220 after a reset).
    bool voiced = false;
    double frequencyHz = 0.0;
    double periodSamples = 48000.0 / 220.0;

    // Sets the rates, the decimation, the lag range and the pre-filter for
    // the sample rate, then resets.
    void preparePitchTracker (double sampleRate) noexcept;

    // Clears the filter, the ring and the counters; unvoiced.
    void resetPitchTracker() noexcept;

    // Audio thread: filters, decimates and stores one input sample and runs
    // the analysis when one is due; true exactly on the calls that ran it.
    bool pushPitchSample (double x) noexcept
    {
        const float low = section2.run (section1.run ((float) x));
        if (++decimationCounter < decimation)
            return false;
        decimationCounter = 0;
        analysisRing[(std::size_t) writeIndex] = (double) low;
        writeIndex = (writeIndex + 1) & (ringSize - 1);
        const int hop = hopCounter, filled = filledCount;
        filledCount = filled + 1 < ringSize ? filled + 1 : ringSize;
        hopCounter = hop + 1;
        if (hop < hopSize - 1 || filled < ringSize - 1)
            return false;
        hopCounter = 0;
        analysePitchFrame();
        return true;
    }

    // The YIN step over the ring; updates voiced, frequencyHz and
    // periodSamples.
    void analysePitchFrame() noexcept;

    double getFullRate() const noexcept { return fullRate; }
    double getDecimatedRate() const noexcept { return decimatedRate; }
    int getDecimation() const noexcept { return decimation; }
    int getMinLag() const noexcept { return minLag; }
    int getMaxLag() const noexcept { return maxLag; }
    int getWriteIndex() const noexcept { return writeIndex; }
    const std::array<double, ringSize>& getAnalysisRing() const noexcept { return analysisRing; }

private:
    // One second-order low-pass section in the state-variable (trapezoidal)
    // form; two in series, k = 2 cos (pi / 8) and 2 cos (3 pi / 8), make the
    // Butterworth.
    struct Section
    {
        float a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
        float c1 = 0.0f, c2 = 0.0f;

        void design (float g, float k) noexcept
        {
            a1 = 1.0f / ((k + g) * g + 1.0f);
            a2 = a1 * g;
            a3 = a1 * g * g;
        }

        float run (float u) noexcept
        {
            const float d = u - c2;
            const float band = a1 * c1 + a2 * d;
            const float low = c2 + a2 * c1 + a3 * d;
            c1 = 2.0f * band - c1;
            c2 = 2.0f * low - c2;
            return low;
        }
    };

    Section section1, section2;
    std::array<double, ringSize> analysisRing {};
    double fullRate = 48000.0;
    double decimatedRate = 12000.0;
    int decimation = 4;
    int minLag = 10;
    int maxLag = 185;
    int writeIndex = 0;
    int decimationCounter = 0;
    int hopCounter = 0;
    int filledCount = 0;
};

} // namespace orvik
