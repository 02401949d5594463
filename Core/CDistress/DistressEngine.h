#pragma once

#include "Core/CDistress/DistressSettings.h"
#include "engine/CoreFrame.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/Lanes.h"
#include "engine/dsp/TwiceRatePath.h"

namespace orvik::distress
{

// The eight-curve compressor: knob positions turned into gains and times by
// tables, a gain computer reading one of seven tabulated curves, a
// three-stage program-dependent envelope, three distortion voicings and a
// soft limit that keeps the kernel's output within +-1.1. Runs 2x oversampled
// below 88 kHz.
class Engine
{
public:
    Engine();

    Engine (const Engine&) = delete;
    Engine& operator= (const Engine&) = delete;

    // Message side (allocates the dry lines). 1 or 2 channels, finite
    // 44100..192000 Hz; a refusal changes nothing. Resets all state and
    // applies the default settings at once.
    bool prepare (int numChannels, bool allowOversampling, double sampleRate);

    // Audio thread when immediate is false (ramps), message side when true
    // (everything jumps). Refuses out-of-range or non-finite fields as a
    // whole; equal settings recompute nothing.
    bool setSettings (const Settings& settings, bool immediate);

    // Audio thread. In place.
    bool process (float* const* channels, int numChannels, int numSamples);

    // Audio thread: the last block's input peak, output peak and largest
    // gain reduction (dB).
    void fillMeters (MeterSnapshot& meters) const noexcept;

    bool isOversampled() const noexcept { return path.isOversampled(); }

    // Host samples: 47 at twice the rate, else 0.
    int getLatencySamples() const noexcept { return path.getLatencySamples(); }

    // Audio thread. The channels replace the program in the detector until
    // the next call; null or 0 goes back to the program.
    void setExternalKey (const float* const* keyChannels, int numKeyChannels) noexcept;

    const Settings& getSettings() const noexcept { return settings; }

private:
    // Linear glide that lands exactly on its target.
    struct Ramp
    {
        double current = 0.0, target = 0.0, step = 0.0;
        int remaining = 0, length = 1;

        void startTo (double newTarget) noexcept;
        void jump() noexcept;
        double tick() noexcept;
    };

    // Every filter and envelope below runs both channels side by side, lane
    // 0 left and lane 1 right; the coefficients are the same for both.

    // Trapezoidal one-pole low-pass; G = tan(pi f / fs) / (1 + tan(pi f / fs)).
    struct OnePole
    {
        double G = 0.0;
        dsp::DoublePair state {};

        dsp::DoublePair lowPass (dsp::DoublePair x) noexcept
        {
            const dsp::DoublePair v = G * (x - state);
            const dsp::DoublePair y = v + state;
            state = y + v;
            return y;
        }
    };

    // Trapezoidal state-variable filter; tick leaves the band-pass in f1 and
    // the low-pass in f2.
    struct Svf
    {
        double g = 0.0, k = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
        dsp::DoublePair ic1 {}, ic2 {};

        void design (double frequency, double damping, double fs) noexcept;

        void tick (dsp::DoublePair x, dsp::DoublePair& f1, dsp::DoublePair& f2) noexcept
        {
            const dsp::DoublePair e = x - ic2;
            f1 = a1 * ic1 + a2 * e;
            f2 = ic2 + a2 * ic1 + a3 * e;
            ic1 = 2.0 * f1 - ic1;
            ic2 = 2.0 * f2 - ic2;
        }
    };

    struct ChannelStates
    {
        OnePole detectorHp;   // 107 Hz
        Svf emphasis;         // 6.5 kHz band-pass of the detector
        OnePole audioHp;      // 62 Hz
        Svf audioHpSvf;       // 38 Hz
        OnePole dcBlock;      // 2 Hz
        dsp::DoublePair e1 {}, e2 {}, e3 {};
        dsp::DoublePair gainReductionDb {};

        void clearFilters() noexcept;
    };

    void updateCoefficients (const Settings& newSettings) noexcept;
    void reset() noexcept;
    void clearAfterNonFinite() noexcept;
    void jumpAllRamps() noexcept;

    // The kernel's ramped controls at one frame.
    struct Controls
    {
        double gIn, gOut, A, B, C, hA, hD, hF, k;
    };

    // Host samples per pass through the kernel, and the frames they make
    // at twice the rate.
    static constexpr int chunkSamples = 32;
    static constexpr int chunkFrames = 2 * chunkSamples;
    // Room for frames past the end of a chunk, so that stages taking four
    // frames at a time read and write whole groups.
    static constexpr int paddedFrames = chunkFrames + 3;

    // Audio thread: samples start .. start + numSamples of the block,
    // numSamples <= chunkSamples.
    void processChunk (float* const* channels, int start, int numSamples) noexcept;
    // Audio thread: with the mix and bypass ramps at rest, the outputs of
    // samples from .. numSamples of the chunk, written only when all are
    // finite.
    bool mixSettledChunk (float* const* channels, int start, int from, int numSamples, const float (&dryIn)[2][chunkSamples],
                          const float (&wet)[2][chunkSamples]) noexcept;

    // How a pass through the kernel reads its controls: one set per frame
    // while a glide runs, else one set for the chunk; with that set's
    // switches all off (detector high-pass, emphasis, link, audio
    // high-pass) their blends are left out, since a blend with amount 0
    // gives its first input.
    enum class ControlForm
    {
        perFrame,
        settled,
        switchesOff
    };

    // Audio thread: samples from .. numSamples of the chunk through the
    // kernel (up and down around it when oversampled), with the chunk's
    // controls.
    template <ControlForm form>
    [[gnu::always_inline]] inline void runKernel (int start, int from, int numSamples, const float (&in)[2][chunkSamples],
                                                  const Controls* controls, dsp::DoublePair (&reduction)[paddedFrames],
                                                  float (&wet)[2][chunkSamples]) noexcept;

    // The controls of frame f in a pass of that form.
    template <ControlForm form>
    static const Controls& controlAt (const Controls* controls, int f) noexcept
    {
        return controls[form == ControlForm::perFrame ? f : 0];
    }

    // The frames of one pass: [first, end), and where the stages that take
    // two or four frames at a time stop.
    struct Frames
    {
        int first, end, endOfPairs, endOfGroups;
    };

    // The kernel's stages, in the order a pass runs them, over the frames'
    // channel pairs (room for a group past the end).
    template <ControlForm form>
    void detect (const Frames& frames, const Controls* controls, const dsp::DoublePair* s, const float* keyLeft,
                 const float* keyRight, dsp::DoublePair* det) noexcept;
    void curveTargets (const Frames& frames, dsp::DoublePair* det, dsp::DoublePair* target) noexcept;
    void followEnvelopes (const Frames& frames, const dsp::DoublePair* target, dsp::DoublePair* reduction) noexcept;
    template <ControlForm form>
    void distort (const Frames& frames, const Controls* controls, const dsp::DoublePair* s,
                  const dsp::DoublePair* reduction, dsp::DoublePair* y) noexcept;
    template <ControlForm form>
    void outputStage (const Frames& frames, const Controls* controls, const dsp::DoublePair* y, float* outLeft,
                      float* outRight) noexcept;

    Settings settings;
    double hostRate = 0.0;
    int numChannels = 0;
    bool prepared = false;
    int ratioInUse = 4;

    TwiceRatePath path;

    const float* const* keyChannels = nullptr;
    int numKeyChannels = 0;
    KeyFrame keyFrame;

    ChannelStates channelStates;

    double cA = 0.0, cB = 0.0, cR = 0.0, cMr = 0.0, cMf = 0.0, wM = 0.0;
    float inputGainTarget = 1.0f, outputGainTarget = 1.0f;

    // At the internal rate.
    Ramp inputGain, outputGain, evenTerm, softClip, gainTerm, audioHpAmount, detectorHpAmount, emphasisAmount,
        linkAmount;
    bool kernelRampsRunning = false;
    // At the host rate.
    Ramp mixRamp, bypassRamp;

    float inputPeak = 0.0f, outputPeak = 0.0f, largestReductionDb = 0.0f;
};

} // namespace orvik::distress
