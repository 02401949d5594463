#pragma once

#include "Core/C1176/FetSettings.h"
#include "Core/C1176/RevisionTable.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/LinearRamp.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik::fet
{

// Everything one revision's kernel needs from the settings, recomputed only
// when a setting changes.
struct Coefficients
{
    float inputGain = 1.0f;  // linear
    float outputGain = 1.0f; // linear
    double thresholdDb = 0.0;
    double ratioMinusOne = 0.0;
    double kneeOverRatio = 0.0; // the knee as the feedback detector sees it, after the ratio
    double attack = 0.0;        // one-pole coefficients per internal sample
    double release = 0.0;
    double memoryCharge = 0.0;
    double memoryRelease = 0.0;
    double memoryShare = 0.0;
    double releaseBiasDb = 0.0;
    double distortionAmount = 0.0;
    double distortionExponent = 0.0;
    double evenFloor = 0.0;
    double drive = 0.0;
    double bias = 0.0;
    double amplifierNormaliser = 1.0; // unity small-signal gain through the amplifier
    double tanhBias = 0.0;
    // 1 / (1 + c) and 1 / (1 + c R): the feedback solve's slope below and
    // above the knee, for the attack step (c = attack) and the static target
    // (c = staticTargetWeight).
    // d - (bias + d) release as d releaseKeep - releaseBiasStep: one step
    // less on the release's chain from frame to frame.
    double releaseKeep = 1.0;
    double releaseBiasStep = 0.0;
    double attackInverseSlopes[2] = { 1.0, 1.0 };
    double staticInverseSlopes[2] = { 1.0, 1.0 };
};

// Trapezoidal state-variable high-pass of the side chain.
struct SidechainHighPass
{
    double g = 0.0, k = 1.4142135, a1 = 0.0, a2 = 0.0, a3 = 0.0;
    double ic1 = 0.0, ic2 = 0.0;
};

// Trapezoidal one-pole low-pass of both channels (lane 0 left, lane 1
// right): only the state; the coefficient is shared.
struct OnePoles
{
    dsp::DoublePair s {};

    dsp::DoublePair process (dsp::DoublePair u, double G) noexcept
    {
        const dsp::DoublePair v = (u - s) * G;
        const dsp::DoublePair lp = s + v;
        s = lp + v;
        return lp;
    }

    // Frames 0 .. n - 1 in order: input (f) gives frame f, output (f, lp)
    // takes its low-pass. Two frames at a time: with a = 1 - 2G the state
    // two frames on is a^2 s + (2G a u0 + 2G u1), so the chain from one pair
    // to the next is one multiplication and one addition, and the outputs,
    // (1 - G) s + G u, hang off it. The same filter as process, up to
    // rounding.
    template <typename Input, typename Output>
    [[gnu::always_inline]] void processFrames (int n, double G, Input&& input, Output&& output) noexcept
    {
        const double a = 1.0 - 2.0 * G, b = 2.0 * G, aa = a * a, ab = a * b, keep = 1.0 - G;
        int f = 0;
        for (; f + 1 < n; f += 2)
        {
            const dsp::DoublePair u0 = input (f), u1 = input (f + 1);
            const dsp::DoublePair s1 = a * s + b * u0;
            output (f, keep * s + G * u0);
            output (f + 1, keep * s1 + G * u1);
            s = aa * s + (ab * u0 + b * u1);
        }
        if (f < n)
            output (f, process (input (f), G));
    }
};

// The running state of one revision's kernel. A revision switch copies it
// whole, so both revisions run from the same detector state.
struct RevisionState
{
    SidechainHighPass highPass[2];
    OnePoles stageCoupling;  // 2.5 Hz: AC coupling into the output stage
    OnePoles outputLows;     // 20 Hz: the lows that saturate the output transformer
    OnePoles outputCoupling; // 2.5 Hz: AC coupling after it
    double gainReduction = 0.0;   // dB
    double releaseMemory = 0.0;   // dB
    LinearRamp inputGain;
    LinearRamp outputGain;
};

// The input transformer of one revision: the lows below 20 Hz saturate.
struct InputStage
{
    OnePoles lowPass;
};

// The FET limiting amplifier, in two revisions that cross-fade when the
// model changes. Runs its kernel at twice the rate below 88 kHz.
class Engine
{
public:
    Engine();

    // Message side: allocates the dry lines, applies the settings last
    // applied (the constructor's on the first call) and resets.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false. All or nothing.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: the last block's input and output peaks and its largest
    // gain reduction.
    void fillMeters (MeterSnapshot& meters) const;

    // Audio thread. The key replaces the detector signal until cleared with
    // (null, 0); the pointers must stay valid for the next process call.
    void setExternalKey (const float* const* keyChannels, int numKeyChannels) noexcept;

    bool isOversampled() const noexcept { return path.isOversampled(); }

    // Host samples: 47 at twice the rate, else 0.
    int getLatencySamples() const noexcept { return path.getLatencySamples(); }

    const Settings& getSettings() const noexcept { return settings; }
    const Coefficients& getCoefficients (int revision) const noexcept { return coefficients[revision]; }
    double getInternalRate() const noexcept { return path.getInternalRate(); }

private:
    struct Frame
    {
        double left, right;
    };

    void updateCoefficients (const Settings& s);
    void reset() noexcept;
    void clearSignalState() noexcept;

    // Host samples per pass through the kernel, and the frames they make at
    // twice the rate.
    static constexpr int chunkSamples = 32;
    static constexpr int chunkFrames = 2 * chunkSamples;

    // The kernel is compiled per channel count so that the mono build
    // skips the right channel and the stereo one runs both side by side.
    template <int Channels> void processBlock (float* const* channels, int numSamples) noexcept;
    // Audio thread: samples start .. start + numSamples of the block, at
    // most chunkSamples.
    template <int Channels> void processChunk (float* const* channels, int start, int numSamples) noexcept;
    // Audio thread: one host sample during a revision switch.
    template <int Channels> Frame processOversampled (float left, float right) noexcept;
    template <int Channels> Frame processFrame (float left, float right) noexcept;
    // Audio thread: numFrames (at most chunkFrames) consecutive frames of
    // one revision, with each frame's key pair (read only with a key) and
    // input and output gains; gives each frame's output and gain reduction.
    template <int Channels>
    void processSample (int revision, int numFrames, const float* left, const float* right, const float (*keys)[2],
                        const double* gIn, const double* gOut, Frame* result, double* gains) noexcept;
    // Its stages, over the frames' single-precision lanes (frame f's
    // channels at 2 f and 2 f + 1, room for whole octets past the end).
    static constexpr int kernelLanes = 2 * (chunkFrames + 4);
    void inputStage (int revision, int numFrames, const float* left, const float* right, const double* gIn,
                     float* out) noexcept;
    template <int Channels>
    void detectLevels (int revision, int numFrames, const float* amplified, const float (*keys)[2], const double* gIn,
                       double* levels) noexcept;
    void fetStage (int revision, int numFrames, const double* gains, const float* in, float* out) noexcept;
    void clipStage (int revision, int numFrames, float* w) noexcept;
    template <int Channels>
    void outputStage (int revision, int numFrames, const float* w, const double* gOut, Frame* result) noexcept;
    double gainStep (int revision, double level) noexcept;
    void jumpIdleRamps() noexcept;
    // Solves the feedback step from prev; overAtPrev is the reduction curve
    // at level - prev, which the caller has already needed.
    // inverseSlopes holds 1 / (1 + c) and 1 / (1 + c ratio).
    static double solveGain (double prev, double c, double level, double ratio, double knee, double overAtPrev,
                             const double (&inverseSlopes)[2]) noexcept;

    Settings settings;
    Coefficients coefficients[numRevisions];
    RevisionState states[numRevisions];
    InputStage inputStages[numRevisions];

    double hostRate = 48000.0;
    int numChannels = 0;
    bool prepared = false;

    TwiceRatePath path;

    const float* const* keyChannels = nullptr;
    int numKeyChannels = 0;
    KeyFrame keyFrame;
    bool keyActive = false;

    LinearRamp mix;
    LinearRamp bypass;
    float headroomGain = 1.0f;
    bool sidechainFilterActive = false;
    bool attackOn = true;

    // Coefficients shared by both revisions.
    double inputStageG = 0.0;  // 20 Hz
    double couplingG = 0.0;    // 2.5 Hz
    double outputLowsG = 0.0;  // 20 Hz

    int currentRevision = 0;
    int pendingRevision = -1;
    int crossFadeCounter = 0;
    int crossFadeLength = 1;

    float inputPeak = 0.0f;
    float outputPeak = 0.0f;
    float gainReductionPeak = 0.0f;
};

} // namespace orvik::fet
