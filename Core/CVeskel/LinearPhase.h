#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <vector>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/VeskelSettings.h"
#include "engine/dsp/FftPlan.h"

namespace orvik::veskel
{

// The convolver's kernel build per piece of audio of the largest size
// (256 samples). The engine spends it at that rate per sample: at a step
// every 64 samples the whole budget would put up to a millisecond of
// build into one 64-sample callback, more than the callback lasts at high
// rates.
inline constexpr std::int64_t kernelBuildBudget = 65536;
inline constexpr int kernelBuildPiece = 256;

// A transform of a kit plan run a bounded number of steps at a time: the
// plan's bit-reversal swaps, then its butterflies stage by stage, each
// index visited or butterfly computed counting one unit. Every butterfly
// rounds as the kit's transform rounds it, so the finished data equal
// fftExecute's to the bit, however the work was cut.
class SteppedTransform
{
public:
    // The data must stay in place until the transform has finished.
    void arm (const FftPlan& plan, std::complex<double>* data, bool inverse) noexcept;

    // Runs at most `units` units; returns how many it used (0 once
    // finished). Audio thread.
    std::int64_t run (std::int64_t units) noexcept;

    bool finished() const noexcept { return phase == done; }

private:
    enum Phase : std::int32_t
    {
        swaps,
        butterflies,
        done
    };
    const FftPlan* plan = nullptr;
    double* data = nullptr;
    bool inverse = false;
    std::int32_t phase = done;
    std::int32_t index = 0; // next swap index, or butterfly number within the stage
    std::int32_t half = 1;  // half span of the current stage
};

// All bands of Linear Phase as one set of zero-phase FIR kernels: per
// frequency the bands' s-domain magnitudes combine into a 2 x 2 matrix (a
// Mid or Side band couples the channels), each entry becomes an N-tap
// kernel centred at N/2, and a uniformly partitioned overlap-save
// convolution of partition P applies them: a delay of P + N/2. A new set is
// built by a state machine that does a bounded amount of work per call and
// is swapped in at a partition boundary with a one-partition cross-fade.
// Everything after preparation runs on the thread that owns the engine.
class LinearPhaseConvolver
{
public:
    // The build's states.
    enum State : std::int32_t
    {
        idle = 0,
        magnitudes = 1,
        loadEntry = 2,
        inverseTransform = 3,
        window = 4,
        partitions = 5
    };

    // Sizes everything (refused unless N and 2P are powers of two and
    // N / P >= 1); kernel set 0 starts empty (silence) until a build swaps
    // a set in. Message side.
    bool prepare (int channels, int kernelLength, int partition, double sampleRate);

    // Designs the bands the convolver realises (their s-domain sections)
    // and restarts the build from its first state. Audio thread.
    void startKernelBuild (const std::array<Band, bandSlots>& bands) noexcept;

    // Advances the build by about `budget` units. Audio thread.
    void buildKernelStep (std::int64_t budget) noexcept;

    // The engine reset: the build run to its end, its set swapped in at
    // once, and the signal state cleared.
    void finishBuildNow() noexcept;

    // Input and output blocks, delay lines and position cleared.
    void clearSignal() noexcept;

    // In place: each sample exchanged with the blocks, a partition run at
    // every P samples. Audio thread.
    void process (float* const* channels, int sampleCount) noexcept;

    // A build under way, or a finished set waiting for the next boundary.
    bool busy() const noexcept { return buildState != idle || newKernelsReady[0] != 0; }

    int latency() const noexcept { return partitionLength + kernelLength / 2; }

    // The kernel set a build has finished or is building, entry e
    // (0 left to left, 1 right to left, 2 left to right, 3 right to right),
    // partition j: P + 1 complex bins, as floats (re, im).
    const float* kernelPartition (int set, int entry, int j) const noexcept;

    // Spectra of the partitions (complex floats), per channel per slot,
    // and of the kernels; each row holds P + 1 bins padded to a multiple of
    // four.
    std::vector<float> inputSpectraLeft, inputSpectraRight;
    std::vector<float> kernels; // [set][entry][partition][bins]
    std::vector<float> previousLeft, previousRight, currentLeft, currentRight, outputLeft, outputRight;
    std::vector<double> accumulatorLeft, accumulatorRight; // (re, im) pairs
    std::vector<double> fadeOldLeft, fadeOldRight;
    std::vector<std::complex<double>> partitionBuffer; // 2P
    std::vector<std::complex<double>> kernelBuffer;    // N
    std::vector<double> kernelTaps;                    // N
    std::vector<double> magnitude;                     // 4 x (N/2 + 1)
    std::vector<double> blackman;                      // N/2 + 1: the window's first half, with 1/N folded in
    std::uint8_t crossTerms[2] {};
    std::uint8_t identicalChannels[2] {};
    std::array<BandDesign, bandSlots> designs {};
    std::array<std::int32_t, bandSlots> placements {};
    std::int32_t designCount = 0;
    std::int32_t totalSections = 0;

    FftPlan partitionTransform, kernelTransform;
    SteppedTransform stepped;

    double sampleRate = 48000.0;
    std::int32_t channels = 2;
    std::int32_t kernelLength = 4096;
    std::int32_t partitionLength = 1024;
    std::int32_t partitionCount = 4;
    std::int32_t partitionFftSize = 2048;
    std::int32_t binCount = 1025;
    std::int32_t rowStride = 1028; // complex bins per stored row
    std::int32_t entriesStored = 4;

    std::int32_t position = 0;
    std::int32_t slot = 0;
    std::int32_t activeSet = 0;
    std::int32_t buildSet = 1;
    std::int32_t buildProgress = 0;
    std::int32_t buildEntry = 0;
    std::uint8_t newKernelsReady[2] {};
    std::int32_t buildState = idle;
    // Build units spent since preparation (the measure of the budget).
    std::int64_t unitsSpent = 0;

private:
    float* kernelRow (int set, int entry, int j) noexcept;
    float* spectrumRow (std::vector<float>& line, int s) noexcept;
    void processPartition() noexcept;
    void convolveWith (int set) noexcept;
    bool entrySkipped (int entry) const noexcept;
    void nextEntry() noexcept;
};

} // namespace orvik::veskel
