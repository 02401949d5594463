#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "Core/CLimiter/LimiterSettings.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/LinearRamp.h"

namespace orvik::limiter
{

// A look-ahead brick-wall limiter for mastering. The detector reconstructs
// the signal at seven points between every pair of samples, so peaks that
// only a converter would show are held under the ceiling too. The latency
// depends on the rate and the low-latency flag only, never on a parameter:
// the look-ahead window moves inside a fixed delay line.
class Engine
{
public:
    static constexpr int phases = 8;
    static constexpr int taps = 32;
    // The delay line is the look-ahead capacity plus this: the detector
    // judges the sample in the middle of its 32-sample history.
    static constexpr int detectorDelay = 15;

    // Message side. 1 or 2 channels, finite 44100..192000 Hz; a refusal
    // changes nothing. Sizes every ring for the rate, recomputes the applied
    // settings' coefficients (the defaults for a new engine) and resets.
    // Never oversamples; the flag is ignored.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false (drive, ceiling and compensation
    // ramp over 30 ms, bypass over 10 ms; a new look-ahead moves the window
    // at once), message side when true (everything lands). Refuses
    // non-finite or out-of-range fields as a whole; equal settings
    // recompute nothing.
    bool setSettings (const Settings& next, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread. Back to the state right after preparation with the
    // applied settings: silent rings, unit gains, landed ramps, zero meters.
    void reset() noexcept;

    // Audio thread: the last block's input peak, output peak, largest gain
    // reduction (dB) and output true peak.
    void fillMeters (MeterSnapshot& meters) const noexcept;

    // Look-ahead capacity plus the detector's delay: 255 at 48 kHz.
    int getLatencySamples() const noexcept { return capacity + detectorDelay; }

    // Message side: takes effect at the next preparation.
    void setLowLatency (bool enabled) noexcept { lowLatency = enabled; }

    const Settings& getSettings() const noexcept { return settings; }
    bool isPrepared() const noexcept { return prepared; }

private:
    // A fixed delay of `length` samples in a buffer of length + 1.
    struct DelayRing
    {
        std::vector<float> buffer;
        int position = 0;
        int length = 0;

        // Audio thread: stores x and returns the sample stored `length`
        // calls earlier.
        float push (float x) noexcept
        {
            const int next = position + 1 == (int) buffer.size() ? 0 : position + 1;
            const float delayed = buffer[(std::size_t) next];
            buffer[(std::size_t) position] = x;
            position = next;
            return delayed;
        }
    };

    // The last 32 samples of a signal, readable newest first and oldest
    // first as contiguous runs: every sample is written twice into each of
    // two rings, 32 apart.
    struct History
    {
        double newest[2 * taps] {};
        double oldest[2 * taps] {};
        int newestPosition = 0;
        int oldestPosition = 0;
        double latest = 0.0; // h[0] once more, for reading it on its own

        void push (double x) noexcept
        {
            latest = x;
            newestPosition = newestPosition == 0 ? taps - 1 : newestPosition - 1;
            newest[newestPosition] = x;
            newest[newestPosition + taps] = x;
            oldest[oldestPosition] = x;
            oldest[oldestPosition + taps] = x;
            oldestPosition = oldestPosition == taps - 1 ? 0 : oldestPosition + 1;
        }

        // h[0..31], the newest sample first.
        const double* newestFirst() const noexcept { return newest + newestPosition; }
        // h[31..0]: element j is h[31 - j].
        const double* oldestFirst() const noexcept { return oldest + oldestPosition; }
    };

    struct QueueEntry
    {
        std::uint64_t position = 0;
        double gain = 1.0;
    };

    // The sliding minimum of one channel's required gain: positions rise
    // from head to tail and gains strictly rise with them.
    struct MinimumQueue
    {
        std::vector<QueueEntry> entries;
        std::int64_t head = 0, tail = 0; // wrapped into the entries; equal when empty

        void clear() noexcept { head = tail = 0; }
        void push (std::uint64_t position, double gain) noexcept;
        // Drops what lies W or more positions before p.
        void dropExpired (std::uint64_t p, int window) noexcept;
        double front() const noexcept { return entries[(std::size_t) head].gain; }
    };

    // Audio thread: the kernel for one channel count.
    template <int numChannelsInUse>
    void processFrames (float* const* channels, int numSamples) noexcept;

    void designTruePeakFilters() noexcept;
    void updateCoefficients (const Settings& next) noexcept;
    void resizePeakWindow (bool floor) noexcept;
    void recomputeRunningSums() noexcept;
    // Audio thread: the largest reconstructed magnitude between the
    // history's centre sample and its newer neighbour, and the centre's own.
    std::pair<double, double> measureTruePeak (const History& history) const noexcept;

    std::int64_t ringIndex (std::uint64_t position) const noexcept { return (std::int64_t) (position % (std::uint64_t) gainRingSize); }

    Settings settings;

    // Four doubles side by side (two SSE registers where AVX is missing).
    using Double4 = double __attribute__ ((vector_size (32)));

    // The interpolation bank, folded. Phase 8 - p is phase p mirrored (tap j
    // becomes tap 31 - j), so with s[j] = h[j] + h[31 - j] and
    // d[j] = h[j] - h[31 - j] over j < 16, phases p and 8 - p are A + B and
    // A - B, where A sums the pair's mean taps times s and B its half
    // differences times d. Phase 4 mirrors itself (B = 0) and phase 0 is the
    // centre sample. Rows: A of phases 1 to 4, then B of phases 1 to 3; each
    // row holds j = 0..15 as four quads.
    static constexpr int halfTaps = taps / 2;
    static constexpr int foldedRows = 7;
    Double4 foldedBank[foldedRows][halfTaps / 4] {};

    DelayRing mainRing[2], dryRing[2];
    std::vector<double> requiredGain[2], firstStage[2], secondStage[2];
    MinimumQueue queue[2];
    History detection[2], output[2];

    double previousInterpolated[2] {};
    double fastReleaseDb[2] {}, slowReleaseDb[2] {};
    double firstSum[2] {}, secondSum[2] {};

    LinearRamp driveRamp, ceilingRamp, compensationRamp, bypassRamp;

    double sampleRate = 48000.0;
    double ceilingGain = 1.0;
    double releaseCoefficient = 0.0, slowReleaseCoefficient = 0.0, slowAttackCoefficient = 0.0;
    double stereoLink = 1.0;
    std::uint64_t counter = 0;
    std::int64_t gainRingSize = 1;
    int numChannels = 0;
    int capacity = 240;     // C: the longest look-ahead, samples
    int window = 48;        // W: the look-ahead in use, samples
    int windowOffset = 192; // C - W
    int firstLength = 24;   // D1
    int secondLength = 25;  // D2; D1 + D2 - 1 = W
    double firstScale = 1.0 / 24.0, secondScale = 1.0 / 25.0; // 1 / D1, 1 / D2
    bool lowLatency = false;
    float inputPeak = 0.0f, outputPeak = 0.0f, outputTruePeak = 0.0f;
    double smallestGain = 1.0; // of the block: the gain-reduction meter before its conversion to dB
    float driveGain = 1.0f, compensationGain = 1.0f;
    bool prepared = false;
    bool truePeakOn = true;
    bool autoReleaseOn = true;
};

} // namespace orvik::limiter
