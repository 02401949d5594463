#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <complex>
#include <cstdint>
#include <vector>

#include "engine/dsp/FftPlan.h"

namespace orvik::veskel
{

// A ring of stereo frames with its running write count. Each slot holds one
// frame as a 64-bit word (left float in the low half, right in the high),
// stored and loaded relaxed, so the message thread may read slots the audio
// thread is writing without a data race. The audio thread writes the slots
// first and then stores the count with release order; a reader loads the
// count with acquire order and reads the slots behind it.
struct AnalyserRing
{
    std::vector<std::atomic<std::uint64_t>> slots;
    std::atomic<std::uint64_t> writeCount { 0 };

    static std::uint64_t pack (float left, float right) noexcept
    {
        return (std::uint64_t) std::bit_cast<std::uint32_t> (left)
               | ((std::uint64_t) std::bit_cast<std::uint32_t> (right) << 32);
    }

    // The frame at a running position (taken modulo the ring length).
    std::array<float, 2> frameAt (std::uint64_t position) const noexcept
    {
        const auto word = slots[(std::size_t) (position & (slots.size() - 1))].load (std::memory_order_relaxed);
        return { std::bit_cast<float> ((std::uint32_t) word), std::bit_cast<float> ((std::uint32_t) (word >> 32)) };
    }
};

// The signals behind the editor's analyser and matching: the module's input
// (pre), its output (post) and the external key, each about 0.7 s long at
// any rate. The audio thread appends; everything else here runs on the
// message thread, one command at a time.
class SpectrumAnalyser
{
public:
    enum Row
    {
        preRow = 0,
        postRow = 1,
        keyRow = 2
    };

    struct DisplayOptions
    {
        int resolution = 2; // 0..3: frames of k x 2048 .. k x 16384
        int speed = 2;      // 0..4: fall time 3 s .. 0.15 s
        double tilt = 4.5;  // dB per octave about 1 kHz
        bool freeze = false;
    };

    // Rate factor and ring length, rings allocated anew and zeroed, counts
    // cleared, the reading side emptied. Message side, with the audio
    // thread held out.
    void prepare (double sampleRate);

    // Appends the frames of a block. Audio thread.
    void append (AnalyserRing& ring, const float* const* channels, int channelCount, int sampleCount) noexcept;

    // k x 2^(11 + resolution) points, the resolution held to 0..3.
    int frameSize (int resolution) const noexcept;

    // One Hann-windowed frame of the newest samples of a row (missing
    // history reads as silence at its start), reduced to a dB level per
    // grid frequency: the larger of the power summed over the bins within
    // 1/24 octave either side over the window's noise bandwidth, and the
    // largest of those bins. Both channels go through one complex FFT;
    // the louder channel's power counts. A full-scale sine on a bin centre
    // reads 0 dB, silence -200 dB.
    void transformFrame (int row, int resolution, const std::vector<double>& grid, std::vector<double>& levels);

    // The display row in dB: a new frame raises the held levels at once and
    // lets them fall with the speed's time constant over dt seconds; freeze
    // keeps the held row (one frame is still taken while there is none).
    // The tilt turns the row about 1 kHz. False when the row cannot be
    // shown: unprepared rings, a grid of another length than out, or a key
    // that has delivered nothing since its last keyless block.
    bool spectrumRow (int row, const DisplayOptions& options, double dt, const std::vector<double>& grid,
                      std::vector<double>& out);

    // Adds one frame's power to the row's running average; a grid of a new
    // length restarts it. False (nothing added) when the row has no signal,
    // and when the frame holds a level that is not finite, which would
    // poison the average until it is cleared.
    bool learnRow (int row, int resolution, const std::vector<double>& grid);

    // The row's average power in dB; false when nothing of out's length
    // has been learned.
    bool learnedSpectrum (int row, std::vector<double>& out) const;

    // Empties the learned averages of all three rows.
    void clearLearned() noexcept;

    int learnedFrames (int row) const noexcept { return row >= 0 && row <= 2 ? learnedCounts[(std::size_t) row] : 0; }

    AnalyserRing pre, post, key;
    // The key ring's write count at the last block without a usable key.
    std::atomic<std::uint64_t> keyIdleMark { 0 };
    double sampleRate = 48000.0;
    std::int32_t rateFactor = 1;
    std::int32_t ringLength = 0; // frames, a power of two

    // Reading side: message thread only.
    std::uint64_t keySeenMark = 0;
    std::array<std::vector<double>, 3> heldRows;
    std::array<std::vector<double>, 3> learnedSums;
    std::array<std::int32_t, 3> learnedCounts {};
    std::vector<double> frameLevels;
    // The frame workspace, kept between frames; the plan and the window are
    // rebuilt only when the order changes (order 0: none yet).
    std::vector<std::complex<double>> workspace;
    std::vector<double> binPowers;
    std::vector<double> window;
    double windowSum = 0.0;
    FftPlan plan;
    int planOrder = 0;

private:
    const AnalyserRing& ring (int row) const noexcept { return row == preRow ? pre : row == postRow ? post : key; }
    bool keyHasSignal() const noexcept;
};

// The fall time constant of a speed, held to 0..4, in seconds.
double spectrumFallSeconds (int speed) noexcept;

} // namespace orvik::veskel
