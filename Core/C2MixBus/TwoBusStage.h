#pragma once

#include "Core/C2MixBus/TwoBusDesigns.h"
#include "engine/dsp/Lanes.h"

// The nonlinear stages of the two-bus mix engine: a fixed pre-filter,
// quadratic and cubic terms with short memories, three banks of first-order
// complex resonators driven by the linear, quadratic and cubic signals,
// level-dependent corrections and a table soft clipper. One Stage runs both
// channels side by side (lane 0 left, lane 1 right); the two channels of a
// stage always hold the same design.
namespace orvik::twobus
{

using dsp::DoublePair;
using dsp::DoubleQuad;

inline constexpr int modeGroups = (maxModes + 3) / 4; // a bank's modes, four at a time
inline constexpr int maxStageFrames = 64;             // frames a stage takes per call
inline constexpr int numBlocks = 5;                   // oversampling factors 1, 2, 4, 8, 16

// A design mapped to a running rate.
struct Design
{
    StoredBank banks[3]; // linear, quadratic, cubic
};

// A bank as a stage runs it: its modes four at a time (unused slots are
// zero), the weights of complex modes doubled (each stands for itself and
// its conjugate, whose sum is twice the real part), and each channel's
// state beside the other's.
struct Bank
{
    double directGain = 0.0;
    int numModes = 0;
    int numGroups = 0;
    DoubleQuad a[modeGroups] {}, w[modeGroups] {}, c[modeGroups] {}, e[modeGroups] {};
    DoubleQuad re[2][modeGroups] {}, im[2][modeGroups] {}; // [channel]
};

struct Stage
{
    Bank banks[3];

    // Pre-filter states.
    DoublePair s1 {}, s2 {};

    // One-pole coefficients at 30, 100, 300, 1000, 3000 and 10000 Hz and
    // their complements; memories of the pre-filtered signal (W) and of its
    // square (B).
    double a[6] {}, oneMinusA[6] {};
    DoublePair W[6] {}, B[6] {};

    // Cross coefficients.
    double K = 0.0, D[6] {}, R[6] {};

    bool crossTerms = false, rateRange = false, plainMemory = false, memorySection = false, baseRate = false;
    int rateIndex = -1;     // 0 44.1 kHz, 1 48 kHz, 2 96 kHz (within 0.01 Hz), else -1
    int overRateIndex = -1; // the base rate's index above 96 kHz, else -1

    const double* X = familyExtendedSets[0]; // extended set
    const double* P = nullptr;                // envelope-blend set, or none
    const double* Q = nullptr;                // envelope row, or none

    DoublePair envelope {};
    double F = 0.0; // output blend amount
    DoublePair previous {};

    // Memory section: its two rings, newest first, and the previous values.
    DoublePair ringA[6] {}, ringB[6] {};
    DoublePair lastL {}, lastV {}, lastU {}, lastA {}, lastB {};
};

// One oversampling index's stages: per channel pair the tape, model and
// previous-model stages, the 23 designs mapped to its running rate, and the
// model cross-fade.
struct StageBlock
{
    int factor = 1;
    double baseRateHz = 48000.0;
    double runningRate = 48000.0;
    Design designs[numDesigns];
    Stage tape, model, previous;
    int currentModel = 0, previousModel = 0, counter = 0;
    int fadeLength = 1; // max (1, trunc (0.012 x base rate) x factor)
};

// The arrays a stage works in for one call.
struct StageScratch
{
    DoublePair d[maxStageFrames], e[maxStageFrames], h[maxStageFrames], envelope[maxStageFrames];
    DoublePair sum[maxStageFrames];
    DoubleQuad accumulators[2][maxStageFrames];
    DoublePair tapeOut[maxStageFrames], preModel[maxStageFrames], old[maxStageFrames];
};

// Message side. The stored design rate (index into designRates) a running
// rate takes its designs from.
int nearestDesignRate (double runningRate) noexcept;

// Message side. Maps one stored bank to a running rate by the first-order
// all-pass substitution z^-1 -> (z^-1 + t) / (1 + t z^-1),
// t = (designRate - runningRate) / (designRate + runningRate).
void mapBank (const StoredBank& stored, double t, StoredBank& mapped) noexcept;

// Message side: the block's designs for base rate x factor, the stages'
// coefficients and flags, the tape stages loaded with design 0 and the
// model stages with design 1.
void setUpBlock (StageBlock& block, double baseRate, int factor) noexcept;

// Installs a design into a stage and clears the stage's state. Audio thread
// (at block boundaries) or message side.
void loadModel (Stage& stage, const Design& design, int designIndex) noexcept;

// Clears a stage's running state (banks, memories, envelope), keeping its
// design.
void clearStage (Stage& stage) noexcept;

// Audio thread: count (<= maxStageFrames) frames through one stage, the
// tape stage's soft-clip table (0) or the models' (1); lane 1 is ignored
// unless stereo.
void runStage (Stage& stage, bool isTapeStage, const DoublePair* in, DoublePair* out, int count, bool stereo,
               StageScratch& scratch) noexcept;

// One frame through one stage (the per-frame form of runStage).
DoublePair processSample (Stage& stage, bool isTapeStage, DoublePair x, bool stereo = true) noexcept;

// Audio thread: count frames of the block's running rate through the tape
// stage (blended in by tapeAmount[n]), the model stage and the model
// cross-fade, sanitised (non-finite to 0, clamped to +-1,000,000).
void processFrames (StageBlock& block, const DoublePair* in, const double* tapeAmount, DoublePair* out, int count,
                    bool stereo, StageScratch& scratch) noexcept;

// One frame of it.
DoublePair processFrame (StageBlock& block, DoublePair x, double tapeAmount, bool stereo = true) noexcept;

// Audio thread, at a block boundary: a new model index (0 none, 1..22).
// The previous-model stages take over the current ones with their state,
// the new design is loaded and the cross-fade starts; with first set the
// model is installed in both without a cross-fade.
void changeModel (StageBlock& block, int model, bool first) noexcept;

} // namespace orvik::twobus
