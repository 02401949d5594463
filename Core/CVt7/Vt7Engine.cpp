/*
 * Processes mono or stereo audio in place through trims, band filters and an oversampled kernel,
 * and gathers level and reduction meters. Each chunk of up to maxChainBlock samples passes through
 * readInputs, upsample, processSubSamples, downsample and writeOutputs, with the shared chunk
 * buffers carrying the signal between them. prepare must succeed before setSettings or process
 * does any work; settings then reach the audio through ramps and filter coefficients. When an
 * output sample is not finite, writeOutputs clears the signal state and process redoes the rest of
 * the chunk from the next sample. Display meters collect in atomics until handleCommand takes and
 * zeroes them.
 */
#include "Core/CVt7/Vt7Engine.h"

#include <algorithm>
#include <cmath>

#include "Core/CVt7/Vt7Parameters.h"
#include "engine/SettingsGate.h"
#include "engine/util/TargetClones.h"

namespace orvik::vt7
{
namespace
{

// The finite test has to come first, because std::clamp passes a NaN through. A single NaN or
// infinity let into the recursive filters would stay in their state and spoil the samples after
// it.
float sanitise (float x) noexcept
{
    if (! std::isfinite (x))
        return 0.0f;
    return std::clamp (x, -64.0f, 64.0f);
}

// Blend from a to b by a ramp's value, exact at both ends.
float crossfade (float a, float b, float amount) noexcept
{
    // The early returns do more than save work: at either end the unheard signal is not touched,
    // so a NaN in it cannot leak through as (b - a) * 0 would let it.
    if (amount >= 1.0f)
        return b;
    if (amount <= 0.0f)
        return a;
    return a + (b - a) * amount;
}

// Lifts the stored value to candidate unless it is already as high. A failed exchange reloads
// current, so the loop tests again against what another thread just wrote; if handleCommand zeroed
// the value meanwhile, the candidate goes into the new period. A NaN candidate fails the
// comparison and changes nothing.
void raiseAtomicMax (std::atomic<float>& value, float candidate) noexcept
{
    float current = value.load (std::memory_order_relaxed);
    while (candidate > current && ! value.compare_exchange_weak (current, candidate, std::memory_order_release,
                                                                  std::memory_order_relaxed))
    {
    }
}

float reductionDb (double reduction) noexcept
{
    // A reduction r stands for a gain of 1 - r, so 0.5 gives about 6.02 dB. The cap keeps the
    // logarithm away from zero and limits the result to 120 dB.
    return (float) (-20.0 * std::log10 (1.0 - std::min (reduction, 0.999999)));
}

using fastmath::Float2;

// Blend lane by lane, by one ramp value for both, as crossfade does.
[[gnu::always_inline]] inline Float2 crossfadePair (Float2 a, Float2 b, float amount) noexcept
{
    if (amount >= 1.0f)
        return b;
    if (amount <= 0.0f)
        return a;
    return a + (b - a) * amount;
}

// The band filters of one end for both channels, one in each lane, held in
// registers over a chunk; each lane takes the steps of BandFilters::run.
struct BandFilterPair
{
    Float2 onePoleG, onePoleS;
    Float2 highK, highA1, highA2, highA3, highIc1, highIc2;
    Float2 lowA1, lowA2, lowA3, lowIc1, lowIc2;

    // Takes a snapshot of coefficients and state. Until store is called the engine's own filters
    // are out of date, so nothing else may run or clear them in between. The low-pass k is not
    // loaded, because stepOf takes no k.
    template <typename Filters>
    explicit BandFilterPair (const Filters (&f)[2]) noexcept
        : onePoleG { f[0].highPassOnePole.g, f[1].highPassOnePole.g },
          onePoleS { f[0].highPassOnePole.s, f[1].highPassOnePole.s },
          highK { f[0].highPass.k, f[1].highPass.k },
          highA1 { f[0].highPass.a1, f[1].highPass.a1 },
          highA2 { f[0].highPass.a2, f[1].highPass.a2 },
          highA3 { f[0].highPass.a3, f[1].highPass.a3 },
          highIc1 { f[0].highPass.ic1, f[1].highPass.ic1 },
          highIc2 { f[0].highPass.ic2, f[1].highPass.ic2 },
          lowA1 { f[0].lowPass.a1, f[1].lowPass.a1 },
          lowA2 { f[0].lowPass.a2, f[1].lowPass.a2 },
          lowA3 { f[0].lowPass.a3, f[1].lowPass.a3 },
          lowIc1 { f[0].lowPass.ic1, f[1].lowPass.ic1 },
          lowIc2 { f[0].lowPass.ic2, f[1].lowPass.ic2 }
    {
    }

    // Writes back only the five state values; the coefficients do not change while a chunk runs.
    template <typename Filters>
    void store (Filters (&f)[2]) const noexcept
    {
        for (int ch = 0; ch < 2; ++ch)
        {
            f[ch].highPassOnePole.s = onePoleS[ch];
            f[ch].highPass.ic1 = highIc1[ch];
            f[ch].highPass.ic2 = highIc2[ch];
            f[ch].lowPass.ic1 = lowIc1[ch];
            f[ch].lowPass.ic2 = lowIc2[ch];
        }
    }

    [[gnu::always_inline]] Float2 run (Float2 x, float amount) noexcept
    {
        // Subtracting the one-pole low-pass from its input leaves the first-order high-pass. The
        // blend at the end starts from the unfiltered x, so an amount of 0 returns the input
        // unchanged while the filter states still follow the signal.
        Float2 h = x - OnePole::lowPassStep (x, onePoleS, onePoleG);
        h = StateVariableFilter::highPassOf (h, highIc1, highIc2, highK, highA1, highA2, highA3);
        Float2 band;
        const Float2 l = StateVariableFilter::stepOf (h, lowIc1, lowIc2, lowA1, lowA2, lowA3, band);
        return crossfadePair (x, l, amount);
    }
};

// The settings' ranges, from the parameter list; built on the message side
// by the first engine's constructor. The knobs are kept in percent.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    // A function-local static is built on the first call, and later calls only return the
    // reference. Mix is the one entry registered as a percentage: updateParameters hands the
    // setting straight to a ramp that serves as a 0..1 blend amount.
    static const Gate gate (
        buildVt7ParameterDescriptors(),
        { Gate::plain ("threshold-l", &Settings::thresholdL), Gate::plain ("attack-l", &Settings::attackL),
          Gate::plain ("release-l", &Settings::releaseL), Gate::plain ("knee-l", &Settings::kneeL),
          Gate::plain ("output-l", &Settings::outputL), Gate::plain ("threshold-r", &Settings::thresholdR),
          Gate::plain ("attack-r", &Settings::attackR), Gate::plain ("release-r", &Settings::releaseR),
          Gate::plain ("knee-r", &Settings::kneeR), Gate::plain ("output-r", &Settings::outputR),
          Gate::choice ("detector-link", &Settings::detectorLink), Gate::plain ("input-trim", &Settings::inputTrim),
          Gate::plain ("output-trim", &Settings::outputTrim), Gate::plain ("in-hp", &Settings::inHp),
          Gate::plain ("in-lp", &Settings::inLp), Gate::plain ("out-hp", &Settings::outHp),
          Gate::plain ("out-lp", &Settings::outLp), Gate::choice ("oversampling", &Settings::oversampling),
          Gate::percent ("mix", &Settings::mix) });
    return gate;
}

} // namespace

// Scalar twin of BandFilterPair::run, used by writeOutputs to redo the right channel after a
// reset. A change to the steps of one must be made in the other, or the two paths will give
// different output.
[[gnu::always_inline]] inline float Engine::BandFilters::run (float x, float amount) noexcept
{
    // A high-pass corner is third order (one-pole, then the k = 1 filter), a
    // low-pass corner second order. The filters run whether or not they are
    // heard, so switching them in is click-free.
    float h = x - highPassOnePole.lowPass (x);
    h = highPass.highPass (h);
    const float l = lowPass.lowPass (h);
    return crossfade (x, l, amount);
}

void Engine::BandFilters::clear() noexcept
{
    highPassOnePole.s = 0.0f;
    highPass.clear();
    lowPass.clear();
}

Engine::Engine() noexcept
{
    // Called for its side effect: the table is built here, so that validate finds it ready.
    settingsGate();
    setModelConstants();
    for (int side = 0; side < 2; ++side)
    {
        display.reductionDb[side].store (0.0f);
        display.inputPeak[side].store (0.0f);
        display.outputPeak[side].store (0.0f);
        display.sumOfSquares[side].store (0.0);
        display.count[side].store (0);
    }
    // process adds to these two on the audio thread, where a hidden lock could stall it, so a
    // platform without lock-free versions fails to build.
    static_assert (std::atomic<double>::is_always_lock_free && std::atomic<std::int64_t>::is_always_lock_free);
}

// Returns false and leaves the engine as it was when an argument is out of range. The order
// matters: setOversampling needs the new sampleRate, and it resets the ramps that updateParameters
// then aims at the default settings. finishRamps lets the first block start on those values
// instead of gliding to them.
bool Engine::prepare (int numChannels, bool, double rate)
{
    // The finite test is needed for NaN, which would pass both range comparisons. The upper limit
    // also means 2x always fits the kernel's 400 kHz: 2 x 192000 = 384000.
    if (numChannels < 1 || numChannels > 2 || ! std::isfinite (rate) || rate < 22050.0 || rate > 192000.0)
        return false;
    sampleRate = rate;
    channelCount = numChannels;
    prepared = true;
    settings = Settings {};
    setOversampling (1);
    updateParameters (settings);
    finishRamps();
    return true;
}

// Rejects settings before prepare or outside their ranges, and then changes nothing. Without
// immediate, the new values are reached by ramps.
bool Engine::setSettings (const Settings& s, bool immediate) noexcept
{
    if (! prepared || ! validate (s))
        return false;
    // Only an immediate call may change the factor, because setOversampling clears the histories,
    // delay lines and ramps. It has to run before updateParameters, whose ramp targets it would
    // otherwise wipe out.
    if (immediate && s.oversampling != requestedMode)
        setOversampling (s.oversampling);
    if (! equals (s, settings))
    {
        updateParameters (s);
        settings = s;
    }
    if (immediate)
        finishRamps();
    return true;
}

bool Engine::validate (const Settings& s) noexcept
{
    return settingsGate().accepts (s);
}

void Engine::setOversampling (int index) noexcept
{
    requestedMode = index;
    // Mode m means a factor of 2^m. At 96 kHz a request for mode 3 would run at 768 kHz, so it
    // drops to mode 2 at 384 kHz, and the chain adds 62 - 60 = 2 samples to keep the requested
    // latency. At 48 kHz mode 3 gives 384 kHz and stays.
    int m = std::clamp (index, 0, 3);
    // The kernel runs at no more than 400 kHz.
    if (index > 0)
        while (m > 0 && (double) (1 << m) * sampleRate > 400000.0)
            --m;
    effectiveMode = m;
    for (auto& chain : chains)
        chain.configure (effectiveMode, std::clamp (requestedMode, 0, 3));
    internalRate = (double) (1 << effectiveMode) * sampleRate;

    // The dry and pre-valve signals are delayed by the full latency of the wet path, so that the
    // crossfades in writeOutputs blend samples of the same moment; a mismatch would be heard as
    // comb filtering.
    const int delay = std::max (0, OversamplingChain::modeLatency (chains[0].getMode()) + chains[0].getMakeUpDelay());
    for (int side = 0; side < 2; ++side)
    {
        dryLines[side].reset (delay);
        preValveLines[side].reset (delay);
    }

    setModelCoefficients();
    // Both lengths are 20 ms, counted at the rate at which the ramps advance: 960 steps at 48 kHz
    // for the base ramps, 1920 for the kernel's at 2x. The resets below give fixed starting
    // values; the settings' values come only from updateParameters.
    const int length = std::max (1, (int) std::lround (0.02 * sampleRate));
    for (auto* ramp : baseRamps())
        ramp->reset (0.0f, length);
    const int modelLength = std::max (1, (int) std::lround (0.02 * internalRate));
    for (auto& side : kernel)
    {
        side.outputGain.reset (1.0f, modelLength);
        side.threshold.reset (0.0f, modelLength);
        side.knee.reset (0.5f, modelLength);
        side.active.reset (0.0f, modelLength);
    }
    resetState();
}

void Engine::updateParameters (const Settings& s) noexcept
{
    inputTrimGain.retarget (decibelsToGain (s.inputTrim));
    outputTrimGain.retarget (decibelsToGain (s.outputTrim));
    mixRamp.retarget (s.mix);
    inRamp.retarget (s.in ? 1.0f : 0.0f);
    bypassRamp.retarget (s.bypass ? 1.0f : 0.0f);
    inputFilterRamp.retarget (s.inFilter ? 1.0f : 0.0f);
    outputFilterRamp.retarget (s.outFilter ? 1.0f : 0.0f);

    // With k as the middle term of s^2 + k s + 1, k = 1 together with the one-pole gives a
    // third-order Butterworth high-pass, and k = sqrt 2 a second-order Butterworth low-pass. The
    // filters are redesigned at once, without a ramp; only their switching in and out is faded.
    constexpr float highPassDamping = 1.0f, lowPassDamping = 1.4142135f;
    const auto setEnd = [this] (BandFilters (&filters)[2], float highPassHz, float lowPassHz) {
        const float onePole = onePoleCoefficient (highPassHz, sampleRate);
        for (auto& f : filters)
        {
            f.highPassOnePole.g = onePole;
            f.highPass.design (highPassHz, sampleRate, highPassDamping);
            f.lowPass.design (lowPassHz, sampleRate, lowPassDamping);
        }
    };
    setEnd (inputFilters, s.inHp, s.inLp);
    setEnd (outputFilters, s.outHp, s.outLp);

    // Either link makes the right side use the left side's five knobs, while the right's own
    // values stay in the settings for when the link is released. linkMode follows detectorLink
    // alone, so monoLink shares the knobs without changing it.
    const bool followLeft = s.detectorLink != 0 || s.monoLink;
    applySide (kernel[0], s.thresholdL, s.attackL, s.releaseL, s.kneeL, s.outputL);
    if (followLeft)
        applySide (kernel[1], s.thresholdL, s.attackL, s.releaseL, s.kneeL, s.outputL);
    else
        applySide (kernel[1], s.thresholdR, s.attackR, s.releaseR, s.kneeR, s.outputR);
    linkMode = s.detectorLink;
}

void Engine::finishRamps() noexcept
{
    for (auto* ramp : baseRamps())
        ramp->finish();
    for (auto& side : kernel)
        for (auto* ramp : modelRamps (side))
            ramp->finish();
}

// Clears the signal memory of both sides but keeps coefficients, ramps, delay lengths and the
// chunk buffers. writeOutputs relies on this: after a reset it still reads the current sample from
// the chunk, and process resumes without setting parameters again. The shunt rests at 1, not 0.
void Engine::resetState() noexcept
{
    for (int side = 0; side < 2; ++side)
    {
        chains[side].clear();
        dryLines[side].reset (dryLines[side].length);
        preValveLines[side].reset (preValveLines[side].length);
        inputFilters[side].clear();
        outputFilters[side].clear();
        auto& k = kernel[side];
        for (auto* f : { &k.firstOutputHighPass, &k.secondOutputHighPass, &k.lowShelf, &k.highShelf, &k.slowLevel,
                         &k.middleLevel, &k.linkHighPass, &k.highSplit, &k.highEnvelope1, &k.highEnvelope2,
                         &k.squaredLevel })
            f->s = 0.0f;
        k.asymmetry = k.lastReduction = 0.0f;
        k.envelope = k.smoothed = k.held = 0.0;
        k.shunt = 1.0f;
    }
}

// Copies the ramps by value, since processSubSamples advances the originals through the whole
// pass, including samples that may be thrown away.
void Engine::saveModelRamps (Ramp (&saved)[2][4]) noexcept
{
    for (int side = 0; side < 2; ++side)
    {
        const auto ramps = modelRamps (kernel[side]);
        for (int r = 0; r < 4; ++r)
            saved[side][r] = *ramps[(std::size_t) r];
    }
}

// Replays the saved ramps for the sub-samples that were kept: 10 kept samples at 4x are 40 steps.
// The loop ends early once a ramp has settled.
void Engine::restoreModelRamps (const Ramp (&saved)[2][4], int steps) noexcept
{
    for (int side = 0; side < 2; ++side)
    {
        const auto ramps = modelRamps (kernel[side]);
        for (int r = 0; r < 4; ++r)
        {
            auto& ramp = *ramps[(std::size_t) r];
            ramp = saved[side][r];
            for (int i = 0; i < steps && ramp.remaining > 0; ++i)
                ramp.advance();
        }
    }
}

// The sum equals the latency of the requested factor, for example 60 + 2 = 62 for 8x held down to
// 4x, so the reported figure does not depend on the sample rate.
int Engine::getLatencySamples() const noexcept
{
    return OversamplingChain::modeLatency (chains[0].getMode()) + chains[0].getMakeUpDelay();
}

bool Engine::process (float* const* channels, int numChannels, int numSamples) noexcept
{
    // A block of zero samples is accepted, but its channel pointers must still be valid.
    if (channels == nullptr || ! prepared || numSamples < 0 || numChannels != channelCount)
        return false;
    for (int ch = 0; ch < numChannels; ++ch)
        if (channels[ch] == nullptr)
            return false;

    const int n = 1 << effectiveMode;
    float inputPeak[2] = {}, outputPeak[2] = {};
    double reductionMax[2] = {}, sumsOfSquares[2] = {};

    for (int offset = 0; offset < numSamples; offset += maxChainBlock)
    {
        const int length = std::min (maxChainBlock, numSamples - offset);
        // In mono both entries point to the same channel; writeOutputs then writes through the
        // first only.
        float* const block[2] = { channels[0] + offset, channels[numChannels - 1] + offset };

        // The base-rate ramps advance once per sample whether or not the
        // chunk has to be resumed after a reset.
        auto& c = chunk;
        for (int i = 0; i < length; ++i)
        {
            c.gIn[(std::size_t) i] = inputTrimGain.advance();
            c.gOut[(std::size_t) i] = outputTrimGain.advance();
            c.mix[(std::size_t) i] = mixRamp.advance();
            c.in[(std::size_t) i] = inRamp.advance();
            c.bypass[(std::size_t) i] = bypassRamp.advance();
            c.fIn[(std::size_t) i] = inputFilterRamp.advance();
            c.fOut[(std::size_t) i] = outputFilterRamp.advance();
        }

        // Normally runs once. writeOutputs returns an index above start, so each further pass
        // after a reset has fewer samples left and the loop ends.
        for (int start = 0; start < length;)
        {
            c.inputPeak[0] = c.inputPeak[1] = c.outputPeak[0] = c.outputPeak[1] = 0.0f;
            readInputs (block, numChannels, start, length);
            const int count = length - start;
            for (int side = 0; side < 2; ++side)
                upsample (chains[side], c.valveIn[side].data() + start, count, c.sub[side].data());
            Ramp savedRamps[2][4];
            saveModelRamps (savedRamps);
            // The sub-sample buffer, reduction and sumsOfSquares are indexed from start, while
            // valveIn, wet, pre and dry are indexed from the beginning of the chunk.
            processSubSamples (c.sub[0].data(), c.sub[1].data(), count, n, c.reduction, c.sumsOfSquares);
            for (int side = 0; side < 2; ++side)
                downsample (chains[side], c.sub[side].data(), count, c.wet[side].data() + start);

            const int resumeAt = writeOutputs (block, numChannels, start, length);
            for (int side = 0; side < 2; ++side)
            {
                inputPeak[side] = std::max (inputPeak[side], c.inputPeak[side]);
                outputPeak[side] = std::max (outputPeak[side], c.outputPeak[side]);
                // Only the kernel's work for the samples that were kept counts.
                for (int i = 0; i < resumeAt - start; ++i)
                {
                    reductionMax[side] = std::max (reductionMax[side], c.reduction[side][(std::size_t) i]);
                    sumsOfSquares[side] += c.sumsOfSquares[side][(std::size_t) i];
                }
            }
            // The discarded inputs can be read again, because writeOutputs has overwritten the
            // block only up to resumeAt. A failure on the last sample gives resumeAt == length;
            // all sub-samples were then kept, and the ramps already stand where they should.
            if (resumeAt < length)
            {
                // The chunk goes on from the reset state; the kernel's ramps
                // stand where they stood after the kept samples.
                restoreModelRamps (savedRamps, (resumeAt - start) * n);
            }
            start = resumeAt;
        }
    }

    const bool stereo = numChannels == 2;
    const float sideReductionDb[2] = { reductionDb (reductionMax[0]), reductionDb (reductionMax[1]) };
    meterInputPeak = std::max (inputPeak[0], inputPeak[1]);
    // In mono only side 0 counts: writeOutputs leaves the right output peak at zero, and the
    // second kernel side may be running on the right channel's knobs.
    meterOutputPeak = stereo ? std::max (outputPeak[0], outputPeak[1]) : outputPeak[0];
    meterReductionDb = stereo ? std::max (sideReductionDb[0], sideReductionDb[1]) : sideReductionDb[0];
    if (numSamples == 0)
        meterInputPeak = meterOutputPeak = meterReductionDb = 0.0f;

    for (int side = 0; side < 2; ++side)
    {
        // A mono engine shows its one side twice.
        const int from = stereo ? side : 0;
        raiseAtomicMax (display.reductionDb[side], sideReductionDb[from]);
        raiseAtomicMax (display.inputPeak[side], inputPeak[from]);
        raiseAtomicMax (display.outputPeak[side], outputPeak[from]);
        // The kernel's sums cover n sub-samples for each base sample, so dividing by n matches
        // them to a count in base samples: 64 samples at 4x give 256 terms, a quarter of their sum
        // and a count of 64.
        display.sumOfSquares[side].fetch_add (sumsOfSquares[from] / n, std::memory_order_relaxed);
        // Added after the sum, with release order. handleCommand takes the count first, so the sum
        // it takes next already holds every block counted.
        display.count[side].fetch_add (numSamples, std::memory_order_release);
    }
    return true;
}

// The base-rate stages, built for AVX2 as well and picked at load time;
// both builds compute the same bits. Both channels run side by side, each
// in one lane, through the arithmetic of the channel-by-channel order.
ORVIK_CLONE_FOR_AVX2
void Engine::readInputs (float* const* block, int numChannels, int start, int end) noexcept
{
    auto& c = chunk;
    // The right side reads the one channel again in a mono engine.
    const float* const in[2] = { block[0], block[numChannels > 1 ? 1 : 0] };
    BandFilterPair filters (inputFilters);
    Float2 peak {};
    for (int i = start; i < end; ++i)
    {
        const auto s = (std::size_t) i;
        const Float2 x { sanitise (in[0][i]), sanitise (in[1][i]) };
        // The dry signal is stored before the input trim, since bypass needs it untouched. The
        // pre-valve signal below is taken after trim and filters, so that switching the valve out
        // leaves those in the path.
        c.dry[0][s] = dryLines[0].push (x[0]);
        c.dry[1][s] = dryLines[1].push (x[1]);
        const Float2 xt = x * c.gIn[s];
        const Float2 level = fastmath::abs (xt);
        // Picks the larger value lane by lane, so each channel keeps its own peak, measured after
        // the trim and before the filters.
        peak = peak < level ? level : peak;
        const Float2 v = filters.run (xt, c.fIn[s]);
        c.valveIn[0][s] = v[0];
        c.valveIn[1][s] = v[1];
        c.pre[0][s] = preValveLines[0].push (v[0]);
        c.pre[1][s] = preValveLines[1].push (v[1]);
    }
    filters.store (inputFilters);
    c.inputPeak[0] = peak[0];
    c.inputPeak[1] = peak[1];
}

// Blends, filters and writes the samples from start, and returns the index after the last one
// written. That is end, or the sample after the first non-finite output.
ORVIK_CLONE_FOR_AVX2
int Engine::writeOutputs (float* const* block, int numChannels, int start, int end) noexcept
{
    auto& c = chunk;
    const bool stereo = numChannels > 1;
    BandFilterPair filters (outputFilters);
    Float2 peak { c.outputPeak[0], c.outputPeak[1] };
    for (int i = start; i < end; ++i)
    {
        const auto s = (std::size_t) i;
        const Float2 pre { c.pre[0][s], c.pre[1][s] }, wet { c.wet[0][s], c.wet[1][s] },
            dry { c.dry[0][s], c.dry[1][s] };
        const Float2 u = crossfadePair (pre, wet, c.in[s]);
        const Float2 w = filters.run (u, c.fOut[s]);
        // The dry side of the mix gets the input trim here, so mix compares equally trimmed
        // signals. Bypass fades to the untrimmed dry signal, still delayed, so toggling it does
        // not shift the timing.
        const Float2 t = c.gIn[s] * dry;
        const Float2 m = crossfadePair (t, w, c.mix[s]) * c.gOut[s];
        const Float2 y = crossfadePair (m, dry, c.bypass[s]);
        // In mono the right lane is never written out, so a bad value there is ignored.
        if (! std::isfinite (y[0]) || (stereo && ! std::isfinite (y[1]))) [[unlikely]]
        {
            // Channel by channel from here: a reset on the left channel
            // clears the right channel's filters before it runs.
            filters.store (outputFilters);
            c.outputPeak[0] = peak[0];
            if (stereo)
                c.outputPeak[1] = peak[1];
            float out[2] = { y[0], y[1] };
            bool reset = false;
            for (int ch = 0; ch < numChannels; ++ch)
            {
                if (reset)
                {
                    // Recomputes the right channel's sample from the chunk buffers, since the
                    // value in y came from filter state that the left channel's reset has just
                    // cleared.
                    const float uc = crossfade (c.pre[ch][s], c.wet[ch][s], c.in[s]);
                    const float wc = outputFilters[ch].run (uc, c.fOut[s]);
                    const float tc = c.gIn[s] * c.dry[ch][s];
                    const float mc = crossfade (tc, wc, c.mix[s]) * c.gOut[s];
                    out[ch] = crossfade (mc, c.dry[ch][s], c.bypass[s]);
                }
                if (! std::isfinite (out[ch]))
                {
                    // The failed sample goes out as silence, and both sides are cleared even if
                    // only one failed. If only the right fails, the left sample has already been
                    // written and stands.
                    resetState();
                    out[ch] = 0.0f;
                    reset = true;
                }
                c.outputPeak[ch] = std::max (c.outputPeak[ch], std::fabs (out[ch]));
                block[ch][i] = out[ch];
            }
            // What follows in the chunk was computed from the state that failed.
            return i + 1;
        }
        const Float2 level = fastmath::abs (y);
        peak = peak < level ? level : peak;
        block[0][i] = y[0];
        if (stereo)
            block[1][i] = y[1];
    }
    filters.store (outputFilters);
    c.outputPeak[0] = peak[0];
    if (stereo)
        c.outputPeak[1] = peak[1];
    return end;
}

// These are the values of the latest process call alone, unlike the display atomics, which build
// up between requests.
void Engine::fillMeters (MeterSnapshot& meters) const noexcept
{
    meters[MeterSnapshot::inputPeak] = meterInputPeak;
    meters[MeterSnapshot::outputPeak] = meterOutputPeak;
    meters[MeterSnapshot::gainReductionDb] = meterReductionDb;
}

// Answers only the "display" request and returns an empty var for others. The reply lists eight
// numbers, left before right: reduction, RMS, input peak, output peak.
juce::var Engine::handleCommand (const juce::var& message, const float*, std::size_t)
{
    if (message.getProperty ("op", {}).toString() != "display")
        return {};

    juce::Array<juce::var> heads;
    float reduction[2], rms[2], input[2], output[2];
    for (int side = 0; side < 2; ++side)
    {
        // Reading and zeroing in one exchange means a peak raised at the same moment lands in this
        // reply or the next and is not lost. Each reply therefore covers the time since the
        // previous one, and a second reader would take a share of the values.
        reduction[side] = display.reductionDb[side].exchange (0.0f, std::memory_order_acq_rel);
        const auto count = display.count[side].exchange (0, std::memory_order_acq_rel);
        const auto sum = display.sumOfSquares[side].exchange (0.0, std::memory_order_acq_rel);
        rms[side] = count > 0 ? (float) std::sqrt (sum / (double) count) : 0.0f;
        input[side] = display.inputPeak[side].exchange (0.0f, std::memory_order_acq_rel);
        output[side] = display.outputPeak[side].exchange (0.0f, std::memory_order_acq_rel);
    }
    for (const auto* pair : { reduction, rms, input, output })
    {
        heads.add (pair[0]);
        heads.add (pair[1]);
    }
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("heads", heads);
    // The var takes a counted reference to the object, which frees it with the last holder.
    return juce::var (reply);
}

} // namespace orvik::vt7
