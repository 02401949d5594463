#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "Shared/OnePole.h"
#include "engine/dsp/Lanes.h"

// The reverberator of the grain echo, the nine-program reverb and the
// shimmer reverb: a mono input through a band limiter, a pre-delay with
// eight early taps and up to four allpass diffusers into eight
// sine-modulated delay lines mixed by an 8 x 8 Hadamard matrix, each
// feedback path with a three-band decay, damping and an optional low cut,
// plus a pitch-shifted ("shimmer") feedback path and a freeze mode. Pre-delay
// and size changes cross-fade between two sets of delay lengths over 12 ms.
namespace orvik
{

// What the owner sets; the network keeps a copy. Times in ms or s, cut-offs
// in Hz, levels as gains.
struct DelayNetworkParameters
{
    double preDelayMs = 0.0;       // 0..500 ms used
    double size = 0.0;             // line lengths scale with it, diffusers with its square root
    double decayLowSeconds = 0.0;  // -60 dB time below crossoverLowHz (at least 0.02 s used)
    double decayMidSeconds = 0.0;  // between the crossovers
    double crossoverLowHz = 0.0;   // at most 0.49 x rate
    double crossoverHighHz = 0.0;  // at most 0.45 x rate
    double decayHighSeconds = 0.0; // above crossoverHighHz
    double tapLevel = 0.0;         // fixed mid-line taps within the late output
    double earlyLevel = 0.0;       // at 0 or below the early taps are not read
    double diffuseLevel = 0.0;     // diffuser output added to both sides
    double lateLevel = 0.0;        // modulated line outputs and mid-line taps
    double dampingHz = 0.0;        // low-pass in each feedback path, at most 0.45 x rate
    double diffusion = 0.0;        // allpass coefficient is 0.75 x diffusion
    double modulationDepth = 0.0;  // line modulation amplitude is depth x 1.2 ms
    double shimmerAmount = 0.0;    // at 0 or below the shimmer path is skipped
    double shimmerRatio = 0.0;     // pitch ratio of the shimmer shifter (2 = octave up)
    double shimmerLowCutHz = 0.0;  // high-pass before the shifter, at most 0.45 x rate
    double inputLowCutHz = 0.0;    // high-pass on the input, at least 1 Hz
    double inputHighCutHz = 0.0;   // low-pass on the input, at most 0.45 x rate
    double loopLowCutHz = 0.0;     // high-pass in each feedback path; 0 or below: off
    bool freeze = false;           // input muted, feedback unattenuated
    bool freezeDamping = false;    // in freeze the damping low-pass stays in the loop
    int diffuserCount = 0;         // 1..4 used
};

// One set of delay lengths in samples: what is read (current), what fades
// in (pending) and what the last update asked for (target).
struct DelayLengthSet
{
    double preDelay = 0.0;
    double size = 1.0;
    std::array<double, 8> lines {};
    std::array<std::uint64_t, 4> diffusers {};

    bool operator== (const DelayLengthSet&) const = default;
};

class FeedbackDelayNetwork
{
public:
    static constexpr int lineCount = 8;
    static constexpr int diffuserLimit = 4;
    static constexpr int earlyTapCount = 8;

    FeedbackDelayNetwork() = default;

    // Message side (or the owner's preparing thread): sizes the fourteen
    // buffers for the rate, sets the 12 ms cross-fade and clears. The only
    // call that allocates.
    void prepareDelayNetwork (double sampleRate);

    // Releases the buffers; prepareDelayNetwork must run again before audio.
    void destroyDelayNetwork();

    // Any time between samples: silences every buffer, filter, LFO and the
    // shimmer phase, and puts the target lengths in force at once; the next
    // update then applies its lengths without a fade. Keeps the parameters
    // and coefficients. Audio-thread safe.
    void clearDelayNetwork() noexcept;

    // The owner's settings path (audio thread while playing): copies the
    // block, computes the target lengths, the decay gains and the filter
    // coefficients, and starts a length cross-fade when the pre-delay or
    // the size changed and no fade is running. Recomputes the powers and
    // tangents only for the fields that changed. No allocation.
    void updateDelayNetwork (const DelayNetworkParameters& parameters) noexcept;

    // Puts the target lengths in force at once and ends any fade; buffers,
    // states and phases stay.
    void settleDelayNetwork() noexcept;

    // Audio thread: one sample, mono sum of the inputs in, a stereo pair out.
    void processDelayNetwork (double inLeft, double inRight, double& outLeft, double& outRight) noexcept;

    // Audio thread: count samples at once, the same as that many calls of
    // the sample form. Input and output arrays may be the same.
    void processDelayNetwork (const double* inLeft, const double* inRight, double* outLeft, double* outRight,
                              int count) noexcept;

    // The readers of the current state with the cross-fade in force: a
    // pre-delay tap at a time in ms (scaled by the size, behind the
    // pre-delay), and line i at factor x its length plus an offset in
    // samples.
    double readEarlyTap (double tapMs) const noexcept;
    double readLineTap (int line, double factor, double offsetSamples) const noexcept;

    double getSampleRate() const noexcept { return sampleRate; }
    int getCrossfadeLength() const noexcept { return crossfadeLength; }
    int getCrossfadeRemaining() const noexcept { return crossfadeRemaining; }
    const DelayLengthSet& getCurrentLengths() const noexcept { return current; }
    const DelayLengthSet& getPendingLengths() const noexcept { return pending; }
    const DelayLengthSet& getTargetLengths() const noexcept { return target; }
    const DelayNetworkParameters& getParameters() const noexcept { return parameters; }

    // Buffer sizes in samples, 0 before preparation.
    std::size_t getLineBufferSize (int line) const noexcept { return lineSizes[(std::size_t) line]; }
    std::size_t getDiffuserBufferSize (int diffuser) const noexcept { return diffuserSizes[(std::size_t) diffuser]; }
    std::size_t getPreDelayBufferSize() const noexcept { return preDelaySize; }
    std::size_t getShimmerBufferSize() const noexcept { return shimmerSize; }

private:
    using Quad = dsp::DoubleQuad;
    using Index4 = std::int32_t __attribute__ ((vector_size (16)));

    // A read at a delay that stays put between length changes, taken apart
    // once: the slot offset from the write index and the fraction.
    struct FixedRead
    {
        std::int32_t offset = 0;
        double fraction = 0.0;
    };

    void computeLengths() noexcept;
    void computeDecayGains() noexcept;
    void computeCoefficients() noexcept;
    void startFadeIfNeeded() noexcept;
    void stepFade() noexcept;
    void loadLineLanes() noexcept;
    FixedRead fixedRead (double delay, std::size_t size) const noexcept;
    double readPreDelay (const DelayLengthSet& set, double tapSamples) const noexcept;
    template <bool MayFade, bool Guard>
    void processSample (double inLeft, double inRight, double& outLeft, double& outRight) noexcept;
    int samplesBeforeGuard() const noexcept;

    double sampleRate = 48000.0;
    int crossfadeLength = 1;
    int crossfadeRemaining = 0;
    bool started = false;

    DelayNetworkParameters parameters;
    DelayLengthSet current, pending, target;

    // All fourteen buffers in one block: the eight lines first, then the
    // four diffusers, the pre-delay and the shimmer buffer. The lines and
    // the pre-delay keep a copy of their first sample after their last, so
    // that an interpolated read takes its two samples side by side whatever
    // the position.
    std::vector<float> storage;
    std::array<std::size_t, lineCount> lineSizes {}, lineStarts {};
    std::array<std::size_t, diffuserLimit> diffuserSizes {}, diffuserStarts {}, diffuserWrites {};
    std::size_t preDelaySize = 0, preDelayStart = 0, preDelayWrite = 0;
    std::size_t shimmerSize = 0, shimmerStart = 0, shimmerWrite = 0;

    // Per line, lines 0..3 in the first of each pair and 4..7 in the
    // second: write indices, sizes and starts in the block (as integers,
    // and the sizes as doubles), the LFO phases and steps, the decay gains,
    // the lengths in force and fading in, and the mid-line taps of both
    // taken apart.
    alignas (32) Index4 lineWrite[2] {}, lineSizeIndex[2] {}, lineStartIndex[2] {};
    alignas (32) Quad lineSize[2] {};
    alignas (32) Quad lfoPhase[2] {}, lfoStep[2] {};
    alignas (32) Quad gainLow[2] {}, gainMid[2] {}, gainHigh[2] {};
    alignas (32) Quad lengthNow[2] {}, lengthNext[2] {};
    alignas (32) Index4 tapOffsetNow[2] {}, tapOffsetNext[2] {};
    alignas (32) Quad tapFractionNow[2] {}, tapFractionNext[2] {};
    // The four filter states of the eight lines, float lanes.
    alignas (32) dsp::FloatOctet splitLowState {}, splitHighState {}, dampingState {}, loopCutState {};

    // Early taps (left four, right four) and the pre-delayed input taken
    // apart for the lengths in force and fading in.
    alignas (32) Index4 earlyOffsetNow[2] {}, earlyOffsetNext[2] {};
    alignas (32) Quad earlyFractionNow[2] {}, earlyFractionNext[2] {};
    FixedRead inputNow, inputNext;

    // Early tap times in samples at size 1, set at preparation.
    std::array<double, earlyTapCount> earlyTapSamples {};
    double shimmerPhase = 0.0;
    double shimmerWindow = 2400.0; // 50 ms in samples
    double modulationSamples = 0.0;

    // Coefficients shared by the eight lines, and the single filters.
    float splitLowCoefficient = 0.0f, splitHighCoefficient = 0.0f, dampingCoefficient = 0.0f, loopCutCoefficient = 0.0f;
    OnePole inputLowPass, inputHighPass, shimmerHighPass;

    // What the last update computed from, so unchanged fields skip their
    // powers and tangents.
    DelayNetworkParameters computedFrom;
    bool computedOnce = false;
};

} // namespace orvik
