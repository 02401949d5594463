#pragma once

#include <array>
#include <cstdint>

#include "Core/CTune/TuneSettings.h"
#include "engine/dsp/Lanes.h"

namespace orvik::tune
{

inline constexpr int analysisRingSize = 512; // decimated samples per channel
inline constexpr int maxLagLimit = 254;
inline constexpr int estimateQueueSize = 64;

// Values a difference function reads beyond terms + maxLag, and entries it
// writes beyond maxLag: its lags run in fours.
inline constexpr int differencePadding = 4;

// Audio thread: d[tau] = sum over i = 0 .. terms - 1 of (v[i] - v[i + tau])^2
// for tau = 1 .. maxLag, each lag summed in the order of i (as a plain loop
// per lag would), several lags side by side. v holds terms + maxLag +
// differencePadding values, d maxLag + 1 + differencePadding; d[0] is not
// written.
void differenceFunction (const double* v, int terms, int maxLag, double* d) noexcept;

// What the analysis needs of the engine at a frame.
struct AnalysisContext
{
    std::int32_t mode = studio;  // the effective mode
    int latency = 0;             // F, samples
    double sampleRate = 48000.0;
    const CorrectionSettings* settings = nullptr; // for the stabiliser's note test
};

// The pitch analysis of the pitch correction: the input low-passed and
// decimated to about 12 kHz, a YIN detector per hop (a careful one over the
// older half of a 512-sample window in STUDIO, a fast one over the newest
// samples otherwise), the STUDIO note stabiliser, and the queue of
// time-stamped estimates the engine takes in step with its delayed audio.
// Fixed-size state; nothing allocates.
class Analysis
{
public:
    // Message side (or the audio thread on a mode change): the derived
    // values for a validated rate, and a reset.
    void prepare (double sampleRate) noexcept;
    void reset() noexcept;

    // Audio thread, once per sample with every channel's (finite) sample:
    // filter, decimate and analyse a frame when one is due. In mono x1 is
    // ignored.
    [[gnu::always_inline]] inline void push (double x0, double x1, int channels, std::int64_t now, const AnalysisContext& context) noexcept;

    // Audio thread: while an estimate whose time is at most limit is
    // queued, the oldest one (true), removed from the queue.
    bool takeDue (std::int64_t limit, PitchEstimate& out) noexcept
    {
        return earliestTime <= limit && takeOldest (out);
    }

    // Audio thread: stabilisation (STUDIO) and queueing.
    void queueEstimate (PitchEstimate e, std::int64_t now, const AnalysisContext& context) noexcept;

    int decimation() const noexcept { return decimationFactor; }
    double analysisRate() const noexcept { return rate; }
    int minimumLag() const noexcept { return minLag; }
    int maximumLag() const noexcept { return maxLag; }

    // The queue, oldest first.
    int queuedCount() const noexcept { return queueCount; }
    const PitchEstimate& queued (int k) const noexcept { return queue[(std::size_t) ((queueRead + k) & (estimateQueueSize - 1))]; }

private:
    void analyse (std::int64_t now, int channels, const AnalysisContext& context) noexcept;
    void analyseFrame (std::int64_t now, int channel, const AnalysisContext& context) noexcept;
    void analyseFrameFast (std::int64_t now, int channel, const AnalysisContext& context) noexcept;
    // The cumulative-mean-normalised difference of d into c; the lag found
    // by the search from minLag with the descent, or -1.
    int searchLag (double threshold) noexcept;
    double refinedFrequency (int tau) const noexcept;
    void append (const PitchEstimate& e) noexcept;
    bool takeOldest (PitchEstimate& out) noexcept;
    // The least time in the queue, after any change to its entries.
    void findEarliest() noexcept;

    // Derived at preparation.
    double sampleRate = 48000.0;
    int decimationFactor = 4;
    double rate = 12000.0;
    int minLag = 10, maxLag = 185;
    int guard = 144; // nearest (0.003 fs)
    double b0[2] {}, b1[2] {}, b2[2] {}, a1[2] {}, a2[2] {}; // the two sections

    // Both channels' sections side by side.
    dsp::DoublePair s1[2] {}, s2[2] {};

    alignas (32) double ring[2][analysisRingSize] {};
    int index = 0, fill = 0, decimationCounter = 0, hop = 0;

    alignas (32) double frame[analysisRingSize + 16] {}; // the analysed channel, in the order a frame reads it
    alignas (32) double difference[maxLagLimit + 1 + differencePadding] {};
    double normalised[maxLagLimit + 1 + differencePadding] {};

    std::array<PitchEstimate, estimateQueueSize> queue {};
    int queueRead = 0, queueCount = 0;
    std::int64_t earliestTime = INT64_MAX; // the least time queued, so the per-sample test is one comparison

    // STUDIO stabiliser.
    bool previousVoiced = false, settled = true, candidatePending = false;
    std::int64_t onset = 0, candidateStart = 0;
    PitchEstimate accepted {}, candidate {};
    int candidateCount = 0;

    // Fast analysis.
    int previousLag = 0;
    double history[3] {};
    int historyCount = 0, historyPosition = 0; // the count saturates at 3
};

inline void Analysis::push (double x0, double x1, int channels, std::int64_t now, const AnalysisContext& context) noexcept
{
    // Two fourth-order Butterworth sections in transposed direct form II,
    // the channels side by side; tiny states flush to 0 and a non-finite
    // output resets its section.
    dsp::DoublePair y { x0, x1 };
    for (int k = 0; k < 2; ++k)
    {
        const dsp::DoublePair x = y;
        y = b0[k] * x + s1[k];
        auto next1 = b1[k] * x - a1[k] * y + s2[k];
        auto next2 = b2[k] * x - a2[k] * y;
        const auto finite = dsp::absPair (y) <= 1.7976931348623157e308;
        next1 = dsp::absPair (next1) < 1e-300 ? dsp::DoublePair {} : next1;
        next2 = dsp::absPair (next2) < 1e-300 ? dsp::DoublePair {} : next2;
        s1[k] = finite ? next1 : dsp::DoublePair {};
        s2[k] = finite ? next2 : dsp::DoublePair {};
        y = finite ? y : dsp::DoublePair {};
    }

    if (++decimationCounter < decimationFactor)
        return;
    decimationCounter = 0;
    ring[0][index] = y[0];
    ring[1][index] = y[1];
    index = (index + 1) & (analysisRingSize - 1);
    fill = (fill < analysisRingSize - 1 ? fill : analysisRingSize - 1) + 1;
    if (++hop < (context.mode == studio ? 64 : 32))
        return;
    hop = 0;
    if (fill == analysisRingSize)
        analyse (now, channels, context);
}

} // namespace orvik::tune
