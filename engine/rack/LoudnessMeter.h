#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace orvik
{

// K-weighted loudness of a module's output: 100 ms sub-blocks, 400 ms
// gating blocks with 75 % overlap, absolute gate at -70 LUFS, relative gate
// 10 LU below the gated mean, and a 3 s short-term value. Written by the
// audio thread only; readers take the two results as whole floats.
struct LoudnessMeter
{
    static constexpr int histogramSize = 2201;
    static constexpr int ringSize = 30;

    // Message side (preparation): block length and coefficients for the rate.
    explicit LoudnessMeter (double sampleRate);

    // Closes a sub-block; audio thread.
    void integrateBlock() noexcept;

    struct Bin
    {
        double powerSum = 0.0;
        std::int64_t count = 0;
    };
    std::array<Bin, histogramSize> histogram {};
    std::array<double, ringSize> blockRing {};
    double shelfB0 = 0, shelfB1 = 0, shelfB2 = 0, shelfA1 = 0, shelfA2 = 0;
    double shelfState[2][2] {};
    double highPassA1 = 0, highPassA2 = 0;
    double highPassState[2][2] {};
    int ringIndex = 0;
    int filled = 0;
    int blockSamples = 0;
    int blockLength = 0;
    double blockSum = 0.0;
    bool blockNonZero = false;
    double gatedSum = 0.0;
    std::int64_t gatedCount = 0;
    std::atomic<float> integratedLufs;
    std::atomic<float> shortTermLufs;
};

// Samples per 100 ms sub-block at a rate.
int loudnessBlockLength (double sampleRate) noexcept;

} // namespace orvik
