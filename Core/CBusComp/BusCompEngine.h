#pragma once

#include "Core/CBusComp/BusCompSettings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/StateVariableFilter.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik::buscomp
{

// A feedback bus compressor. Its detector sees the input after the gain the
// compressor is applying, so every envelope step depends on its own result;
// the attack step is solved implicitly (backward Euler) by a bracketed
// search. Below 88 kHz the kernel runs at twice the host rate through the
// shared half-band pair. An external key replaces the detector signal and
// turns the loop feed-forward.
class Engine
{
public:
    Engine();

    // Message side (allocates the dry delay lines). 1 or 2 channels, finite
    // 44100..192000 Hz; a refusal changes nothing.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. A settings set with any field
    // out of range is refused whole.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place; false leaves the buffers untouched.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: block input and output peaks, largest gain reduction.
    void fillMeters (MeterSnapshot& meters) const;

    bool isOversampled() const noexcept { return path.isOversampled(); }

    // Host samples: 47 at twice the rate, else 0.
    int getLatencySamples() const noexcept { return path.getLatencySamples(); }

    // Audio thread: up to two key channels that stay valid for the blocks
    // processed until the next call; null or 0 returns to self-keying.
    void setExternalKey (const float* const* keyChannels, int numKeyChannels) noexcept;

private:
    static constexpr int chunkSamples = 64;
    static constexpr int chunkFrames = 2 * chunkSamples;

    void updateCoefficients (const Settings& next);
    void reset() noexcept;
    void clearSignalState() noexcept;
    // Audio thread: the block in chunks of at most chunkSamples host samples;
    // each chunk up-sampled, through the detector and the gain computer, and
    // down-sampled a stretch at a time.
    [[gnu::always_inline]] inline void processChunk (float* const* channels, int start, int numSamples) noexcept;
    [[gnu::always_inline]] inline void processOversampled (const float* const* in, int from, int numSamples,
                                                           int keyStart, const float* const* ramps, float* const* wet,
                                                           double* reductions) noexcept;
    // Its stages: the detector peaks of the frames, the gain computer (its
    // sub-steps' envelopes into rows), the frames' reductions, and the gains
    // applied with the makeup gain, in place.
    struct SubStepRows;
    [[gnu::always_inline]] inline void detectPeaks (const float* left, const float* right, int count, int keyStart,
                                                    const float* highPass, double* peaks) noexcept;
    [[gnu::always_inline]] inline void computeGains (const double* peaks, const float* scales, const float* offsets,
                                                     int numFrames, SubStepRows& rows) noexcept;
    [[gnu::always_inline]] inline void frameReductions (const SubStepRows& rows, int numFrames,
                                                        double* reductions) const noexcept;
    [[gnu::always_inline]] inline void applyReductions (const double* reductions, const float* makeupGains, int numFrames,
                                                        float* left, float* right) const noexcept;
    // The gain computer's state while it runs over a stretch of frames: the
    // envelopes and previous peak, and the detector gain at the envelopes
    // carried from sub-step to sub-step, with the correction that holds it
    // to the exact gain.
    struct GainState
    {
        double envelope, slow, previousPeak, gain, correction;
    };
    // What each sub-step leaves, row j for sub-step j and one column per
    // frame: the envelopes. The frames' gain reductions and gains are formed
    // from them after the loop, four frames at a time.
    static constexpr int numSubSteps = 4;
    struct SubStepRows
    {
        double envelope[numSubSteps][chunkFrames];
        double slow[numSubSteps][chunkFrames];
    };
    // The per-settings values the gain computer's loop reads, copied out of
    // the engine for a stretch: in a local the stores of the loop's results
    // cannot alias them, so they need not be read again every frame. The
    // logs are 0 when keyed.
    struct GainCoefficients
    {
        double attack, attackTake, releaseKeep, releaseTake, slow, fastWeight, slowWeight;
        double fastLog, slowLog, releaseLog, slowStepLog;
        bool shortSeries;
        // The attack's series in the step, with k the fast log: 1 + cA and
        // cA k^n / n! for n = 1..4, and k / 2, k^2 / 8, k / 6 and k / 8 for
        // its last factor in twice the step.
        struct AttackSeries
        {
            double onePlus, log1, log2, log3, log4;
            double halfLog, eighthLogSquared, sixthLog, eighthLog;
        } attackSeries;
    };
    // Audio thread: internal-rate frame f of the gain computer into column f
    // of rows, correcting the carried gain when asked.
    [[gnu::always_inline]] inline void processSample (GainState& state, const GainCoefficients& k, double peak,
                                                      double scale, double offset, bool feedForward, bool correct,
                                                      SubStepRows& rows, int f) noexcept;
    // A sub-step's result: the envelopes, and the new detector gain as
    // gainBase x lastFactor.
    struct SubStep
    {
        double envelope, slow, gainBase, lastFactor;
    };
    // Audio thread: unkeyed with the short series, a stretch's frames as one
    // run of sub-steps, which gives what processSample frame by frame gives
    // but for rounding.
    [[gnu::always_inline]] inline void processSubSteps (GainState& state, const GainCoefficients& k, const double* peaks,
                                                        const float* scales, const float* offsets, int numFrames,
                                                        SubStepRows& rows) noexcept;
    // Audio thread: one sub-step from the state and the level L it starts
    // from.
    [[gnu::always_inline]] inline SubStep subStep (const GainState& state, const GainCoefficients& k, double level,
                                                   double scaledOffset, bool series, bool feedForward) const noexcept;
    // Audio thread: the attack sub-step with short series, where they hold
    // (false otherwise).
    [[gnu::always_inline]] inline bool seriesAttack (const GainState& state, const GainCoefficients& k, double level,
                                                     double scaledOffset, SubStep& step) const noexcept;
    // Audio thread: one sub-step evaluated in full, inline and out of line.
    [[gnu::always_inline]] inline SubStep fullSubStep (double start, double slowStart, double startGain, double level,
                                                       double scaledOffset, double fLog, double fastReleaseLog,
                                                       double slowLogStep) const noexcept;
    [[gnu::noinline]] SubStep fullSubStepOutOfLine (double start, double slowStart, double startGain, double level,
                                                    double scaledOffset, double fLog, double fastReleaseLog,
                                                    double slowLogStep) const noexcept;
    bool keyed() const noexcept { return keyChannels != nullptr && numKeyChannels > 0; }

    Settings settings;
    double hostRate = 48000.0;
    int numChannels = 0;
    bool prepared = false;

    TwiceRatePath path;
    const float* const* keyChannels = nullptr;
    int numKeyChannels = 0;
    KeyFrame keyFrame;

    StateVariableFilter sidechain[2];
    bool highPassOn = false;
    bool sidechainDesigned = false; // the filters have had coefficients since construction

    // cA, and the implicit one-pole step (env + c x) / (1 + c) written as
    // env x keep + x x take for attack and release.
    double attackCoefficient = 0.0, attackKeep = 1.0, attackTake = 0.0;
    double releaseKeep = 1.0, releaseTake = 0.0;
    double slowCoefficient = 0.0;
    double fastWeight = 1.0, slowWeight = 0.0;
    // Per dB of envelope and of slow path, the log of the gain the detector
    // sees; the log step of a release towards a target; the log step of the
    // slow path. Unkeyed only.
    double fastLog = 0.0, slowLog = 0.0, releaseLog = 0.0, slowStepLog = 0.0;
    // Whether the short series of the unclamped sub-steps are exact to
    // double precision at these coefficients.
    bool shortSeries = false;
    bool autoRelease = true;

    // Gain-reduction state, dB.
    double envelope = 0.0, slowEnvelope = 0.0, lastGainReduction = 0.0, previousPeak = 0.0;

    LinearRamp detectorScale, detectorOffset, makeupGain, highPassAmount; // internal rate
    LinearRamp mixAmount, outAmount;                                      // host rate
    // The ramps' values for a chunk (the four internal-rate ones per frame,
    // mix and out per host sample); a row at rest holds its ramp's target
    // throughout.
    static constexpr int numRampRows = 6;
    float rampValues[numRampRows][chunkFrames] {};
    bool restingRows[numRampRows] {};

    float inputPeak = 0.0f, outputPeak = 0.0f;
    double largestGainReduction = 0.0;
};

} // namespace orvik::buscomp
