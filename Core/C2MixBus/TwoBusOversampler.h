#pragma once

#include <vector>

#include "Core/C2MixBus/TwoBusStage.h"

// The optional windowed-sinc oversampler around the stages (factors 2 to
// 16). The module's adapter always selects factor 1, so through the module
// this path is never taken; it adds 64 base-rate samples of delay, which the
// engine's dry path then matches.
namespace orvik::twobus
{

struct Oversampler
{
    // Message side: storage for a factor (1 to 16), made once.
    void allocate (int factor);

    int factor = 1;
    int numTaps = 1; // 64 x factor + 1
    std::vector<double> taps;
    // Phase j's taps, j, j + factor, ... times the factor, in rows of
    // historyLength (zero past the phase's own length).
    static constexpr int historyLength = 65;
    std::vector<double> phaseTaps;
    std::vector<int> phaseLengths;

    // Base-rate inputs and processed sub-samples, newest at the position.
    DoublePair upHistory[historyLength] {};
    int upPosition = 0;
    std::vector<DoublePair> downHistory;
    int downPosition = 0;
};

// Message side: the interpolator of factor U (1 to 16; storage allocated
// for it): N = 64 U + 1 Hann-windowed sinc taps normalised to sum 1, split
// into U phases; U = 1 is the single tap 1.
void designInterpolator (Oversampler& oversampler, int factor) noexcept;

// Sets both histories to one value (0 at reset).
void fillState (Oversampler& oversampler, double value) noexcept;

// Audio thread: count base-rate frames through the block's stages at its
// factor: directly at factor 1, else up-sampled, processFrames per
// sub-sample, and down-sampled.
void processOversampled (StageBlock& block, Oversampler& oversampler, const DoublePair* in, const double* tapeAmount,
                         DoublePair* out, int count, bool stereo, StageScratch& scratch) noexcept;

} // namespace orvik::twobus
