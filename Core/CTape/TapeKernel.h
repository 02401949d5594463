#pragma once

#include "Core/CTape/MagnetisationCurves.h"
#include "Core/CTape/TapeFilters.h"
#include "Core/CTape/TapeSettings.h"

namespace orvik::tape
{

// The kernel's internal samples per pass: the engine hands it a run of at
// most this many consecutive samples of both channels.
inline constexpr int maxKernelFrames = 64;

// The kernel's 4x grid through its two half-band stages, for both channels
// (a kernel of the 31-tap filter from the internal rate to 2x, then of the
// 15-tap filter from 2x to 4x). Holds the newest inputs of each stage,
// oldest first.
struct Interpolator4x
{
    DoublePair first[15] {};
    DoublePair second[7] {};
};

// The way back: the 15-tap filter from 4x to 2x, then the 31-tap filter from
// 2x to the internal rate.
struct Decimator4x
{
    DoublePair fine[15] {};
    DoublePair coarse[31] {};
};

// The whole record and playback chain of one design, with the states of both
// channels: the engine cross-fades from one set to a copy it redesigned.
struct CoefficientSet
{
    int path = pathRepro;
    const MagnetisationCurve* curve = nullptr;
    const MagnetisationCurve* nominalCurve = nullptr; // bank curve 25, what the bias section replaces
    bool nabLowBoost = false;
    double calGain = 1.0;
    double playbackGain = 1.0;
    double referenceLevel = 1.0;

    Svf inputHighPass;
    InterpolatedShelfPair recordHfEq;
    OnePoleShelf nabBoost, nabBoostInverse;
    OnePoleShelf recordShelf1, recordShelf1Inverse;
    OnePoleShelf recordShelf2, recordShelf2Inverse;

    bool biasActive = false;
    double biasFraction = 0.0, biasGainA = 1.0, biasGainB = 1.0;
    const MagnetisationCurve* biasCurveA = nullptr;
    const MagnetisationCurve* biasCurveB = nullptr;
    OnePoleShelf biasShelfA1, biasShelfA2, biasShelfB1, biasShelfB2;

    Svf playbackHighPass, bumpBell, secondBell;
    OnePoleShelf playbackShelf;
    Svf thirdBell, lowPass;
    bool notchActive = false;
    Svf notch;
    InterpolatedShelfPair lfAlignment, hfAlignment;

    // The 4x grid of the main path and of the two bias paths, with the two
    // previous 4x samples each path's magnetisation slope reads.
    Interpolator4x up, biasUpA, biasUpB;
    DoublePair history[2] {}, biasHistoryA[2] {}, biasHistoryB[2] {}; // [older, newer]
    Decimator4x down;

    // THRU and INPUT: the input stage delayed as long as the tape chain.
    static constexpr int bypassLength = 20;
    DoublePair bypassDelay[bypassLength] {};
    int bypassIndex = 0;

    // Every state; the design stays.
    void clearStates() noexcept;
};

// The kernel's working buffers for one run, kept by the engine rather than
// on the audio thread's stack.
struct KernelScratch
{
    DoublePair record[maxKernelFrames];
    DoublePair biasRecord[2][maxKernelFrames];
    DoublePair fine[2 + 4 * maxKernelFrames];  // the 4x grid of the main path, after its two previous samples
    DoublePair recorded[4 * maxKernelFrames];  // and its magnetisation
    DoublePair slopes[4 * maxKernelFrames];
    DoublePair biasFine[2 + 4 * maxKernelFrames];
    DoublePair biasRecorded[2][4 * maxKernelFrames];
    DoublePair played[maxKernelFrames];
};

} // namespace orvik::tape
