#pragma once

#include <algorithm>

#include "engine/dsp/DryDelayPair.h"
#include "engine/dsp/HalfBandFir.h"

namespace orvik
{

// What an engine needs to run its kernel at twice the host rate: the
// half-band records for the way up and down of the signal and the way up of
// an external key, the dry delay pair that keeps the dry path aligned with
// the wet one, and the rule that decides the rate. Below 88 kHz (and when
// the framework allows it) the kernel runs at twice the rate and the path
// delays by 47 host samples; otherwise frames are host samples, the up and
// down steps copy and the dry lines pass samples straight through.
//
// The usual use: prepare from the engine's prepare, clear from its reset,
// clearFilters where a non-finite output clears the signal state (the dry
// lines keep going), then per chunk up, the kernel on the frames, down, and
// the dry samples through dry.
class TwiceRatePath
{
public:
    // Designs the three half-band records; no allocation.
    TwiceRatePath() noexcept;
    ~TwiceRatePath();

    TwiceRatePath (const TwiceRatePath&) = delete;
    TwiceRatePath& operator= (const TwiceRatePath&) = delete;

    // Message side (allocates the dry lines): runs at twice the rate when
    // allowed and the host rate is below 88 kHz, sizes the dry lines to the
    // latency and clears every ring and line.
    void prepare (bool allowOversampling, double hostRate);

    bool isOversampled() const noexcept { return oversampled; }

    // Host samples: 47 at twice the rate, else 0.
    int getLatencySamples() const noexcept { return oversampled ? oversamplingLatencySamples : 0; }

    // Kernel frames per host sample, 2 or 1.
    int framesPerSample() const noexcept { return oversampled ? 2 : 1; }

    // The kernel's rate as of the last prepare.
    double getInternalRate() const noexcept { return internalRate; }

    // Audio thread: the half-band rings and positions (what a non-finite
    // output clears); the dry lines keep their samples.
    void clearFilters() noexcept;

    // Audio thread: the rings and the dry lines (an engine's reset).
    void clear() noexcept;

    // Audio thread: n host samples of one channel in, n x framesPerSample()
    // kernel frames out. At twice the rate each sample gives the (branch,
    // centre) pair of the up step in turn; otherwise the samples are copied.
    // in and frames must not overlap.
    void up (int channel, const float* in, float* frames, int n) noexcept { upThrough (signalUp, channel, in, frames, n); }

    // The same for a key channel, through the key's own record.
    void upKey (int channel, const float* in, float* frames, int n) noexcept { upThrough (keyUp, channel, in, frames, n); }

    // Audio thread: n host samples' worth of kernel frames (as up writes
    // them) back to n host samples.
    void down (int channel, const float* frames, float* out, int n) noexcept
    {
        if (oversampled)
            signalDown.downBlock (channel, frames, out, n);
        else
            std::copy (frames, frames + n, out);
    }

    // The records and lines themselves, for engines that step them one
    // sample at a time.
    HalfBandFir signalUp, signalDown, keyUp;
    DryDelayPair dry;

private:
    void upThrough (HalfBandFir& record, int channel, const float* in, float* frames, int n) noexcept
    {
        if (oversampled)
            record.upBlock (channel, in, frames, n);
        else
            std::copy (in, in + n, frames);
    }

    bool oversampled = false;
    double internalRate = 0.0;
};

} // namespace orvik
