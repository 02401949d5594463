/*
 * Runs the reverb in chunks of up to 64 samples: the input is copied, the active delay network
 * renders the wet signal, and an output stage filters, measures and mixes it back in place.
 * Settings and tempo become network parameters outside the sample loop, while fade, mix and bypass
 * move by ramps. A program change swaps the two networks, and the old one is added during the
 * fade. Preparation must succeed before settings or audio are accepted. The display reads the
 * trace and relaxed atomics, so it takes no lock against the audio thread.
 */
#include "Core/C224/Reverb224Engine.h"

#include <algorithm>
#include <cmath>

#include "Core/C224/Reverb224Program.h"
#include "engine/CoreAdapter.h"
#include "engine/CoreFrame.h"
#include "engine/util/TargetClones.h"

namespace orvik::reverb224
{
namespace
{

// The square root of 2 is 1/Q for a second-order Butterworth response, which is flat up to the
// cutoff without a resonant peak.
constexpr float butterworthDamping = 1.4142135f;
constexpr double fadeSeconds = 0.05;
constexpr double mixSeconds = 0.03;
constexpr double bypassSeconds = 0.01;
constexpr double traceSeconds = 10.0;

// The tail measurement's levels: input above -100 dB counts as sound, wet
// output above -80 dB as still audible; 10 ms of silence make a reading.
constexpr double inputThreshold = 0.00001;
constexpr double audibleThreshold = 0.0001;
constexpr double silenceBeforeReadingSeconds = 0.01;

// Seconds to whole samples, at least 1 so that no ramp has zero length. At 48 kHz the 0.05 s fade
// takes 2400 samples and the 0.01 s bypass 480.
int rampLength (double seconds, double rate) noexcept
{
    return std::max (1, (int) std::lround (seconds * rate));
}

dsp::FloatLanes splat (float v) noexcept
{
    return dsp::FloatLanes { v, v, v, v };
}

} // namespace

// Works out the tail and decay from the default settings, so both can be asked for before
// preparation. The networks are not touched yet.
Engine::Engine() noexcept
{
    const auto p = programParameters (settings, tempo);
    tailSeconds = tailEstimateSeconds (p);
    effectiveDecaySeconds.store ((float) decaySecondsInForce (settings, tempo), std::memory_order_relaxed);
}

// A refused configuration returns before anything is changed, so an earlier preparation stays in
// force.
bool Engine::prepare (int channelCount, bool, double rate)
{
    if (! isSupportedConfiguration (channelCount, rate))
        return false;

    numChannels = channelCount;
    sampleRate = rate;
    // Needs the new sample rate, which is why it follows the assignment above.
    resetTrace();
    for (auto& network : networks)
        network.prepareDelayNetwork (rate);
    // A fade resting at 1 means that only the active network is heard.
    fadeRamp.reset (rampLength (fadeSeconds, rate), 1.0f);
    mixRamp.reset (rampLength (mixSeconds, rate), settings.mix);
    bypassRamp.reset (rampLength (bypassSeconds, rate), settings.bypass ? 1.0f : 0.0f);
    activeNetwork = 0;
    prepared = true;

    // The start settings on the first preparation; after that the last ones
    // applied, so that a preparation whose new values are refused keeps
    // playing what it played rather than settings nobody chose.
    applySettings (settings);
    // Comes after the settings are applied, so that the networks settle on the delay lengths just
    // set and not on earlier ones.
    clearSignalState();
    return true;
}

// Equal settings skip both the check and the update, yet an immediate call still settles whatever
// is in motion.
bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! prepared)
        return false;
    if (! (next == settings))
    {
        if (! validateSettings (next))
            return false;
        // The stored settings are replaced only afterwards, because applySettings compares the new
        // program with the stored one to detect a change.
        applySettings (next);
        settings = next;
    }
    if (immediate)
    {
        for (auto& network : networks)
            network.settleDelayNetwork();
        fadeRamp.reset (fadeRamp.length, 1.0f);
        jumpToTarget (mixRamp);
        jumpToTarget (bypassRamp);
    }
    return true;
}

void Engine::applySettings (const Settings& s) noexcept
{
    // A new program starts in the other network, from silence; the one that
    // played rings out with no new input.
    if (prepared && s.program != settings.program)
    {
        // Flips the index between 0 and 1.
        activeNetwork ^= 1;
        // Clearing removes whatever this network still held from its last turn, which would
        // otherwise sound under the new program.
        networks[activeNetwork].clearDelayNetwork();
        fadeRamp.reset (fadeRamp.length, 0.0f);
        fadeRamp.setTarget (1.0f);
    }
    const auto p = programParameters (s, tempo);
    networks[activeNetwork].updateDelayNetwork (p);
    effectiveDecaySeconds.store ((float) decaySecondsInForce (s, tempo), std::memory_order_relaxed);
    tailSeconds = tailEstimateSeconds (p);
    if (fadeRamp.current < 1.0f)
        networks[activeNetwork ^ 1].updateDelayNetwork (programParameters (settings, tempo));

    mixRamp.setTarget (s.mix);
    bypassRamp.setTarget (s.bypass ? 1.0f : 0.0f);
    updateWetFilters (s);
}

// A filter at the end of its range, 20 Hz or 20 kHz, is left out altogether. Its state is cleared
// then, so switching it on again does not release old samples.
void Engine::updateWetFilters (const Settings& s) noexcept
{
    lowCutActive = s.wetLowCut > 20.0f;
    highCutActive = s.wetHighCut < 20000.0f;
    if (lowCutActive)
        lowCut.design.design (s.wetLowCut, sampleRate, butterworthDamping);
    else
        lowCut.clear();
    // Keeps the cutoff below half the sample rate. At 44.1 kHz the limit is 19845 Hz, so a setting
    // of 19900 is designed at 19845; at 48 kHz the limit of 21600 lies above the whole range.
    if (highCutActive)
        highCut.design.design (std::min ((double) s.wetHighCut, 0.45 * sampleRate), sampleRate, butterworthDamping);
    else
        highCut.clear();
}

void Engine::setTempo (double bpm) noexcept
{
    bpm = clampModuleTempo (bpm);
    if (bpm == tempo)
        return;
    // Stored even when no time follows the tempo, so that a later preparation or settings change
    // computes with the current value.
    tempo = bpm;
    if (! prepared || ! (settings.syncPreDelay || settings.syncDecay))
        return;
    const auto p = programParameters (settings, tempo);
    networks[activeNetwork].updateDelayNetwork (p);
    effectiveDecaySeconds.store ((float) decaySecondsInForce (settings, tempo), std::memory_order_relaxed);
    tailSeconds = tailEstimateSeconds (p);
}

// Silences the networks and filters and restarts the tail measurement, but keeps the filter
// coefficients. A measured tail of -1 stands for no reading.
void Engine::clearSignalState() noexcept
{
    for (auto& network : networks)
    {
        network.clearDelayNetwork();
        network.settleDelayNetwork();
    }
    lowCut.clear();
    highCut.clear();
    inputPeak = outputPeak = 0.0f;
    heardInput = false;
    silentSamples = lastAudibleSample = 0;
    measuredTailSeconds.store (-1.0f, std::memory_order_relaxed);
}

void Engine::resetTrace() noexcept
{
    samplesPerTraceEntry = std::max (1, (int) std::lround (traceSeconds * sampleRate / PeakTraceRing::entriesPerDisplay));
    trace.clear();
    traceSampleCount = 0;
    runningPeak = 0.0f;
}

bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;
    // The peaks cover one block, so they start from zero here and grow across its chunks.
    inputPeak = outputPeak = 0.0f;
    if (numChannels == 2)
        processStereo (channels, numSamples);
    else
        processMono (channels, numSamples);

    // At 48 kHz a reading needs 480 silent samples. If the wet signal was last audible at silent
    // sample 96000, the tail reads 2 s; while it still rings, the reading grows from block to
    // block.
    const bool reading = heardInput && (double) silentSamples >= silenceBeforeReadingSeconds * sampleRate;
    measuredTailSeconds.store (reading ? (float) ((double) lastAudibleSample / sampleRate) : -1.0f,
                               std::memory_order_relaxed);
    return true;
}

// Built for AVX2 and the baseline, picked at load time; the networks are
// picked on their own.
ORVIK_CLONE_FOR_AVX2
void Engine::processStereo (float* const* channels, int numSamples) noexcept
{
    // A block of 150 samples runs as chunks of 64, 64 and 22.
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk<2> (channels, start, std::min (chunkSamples, numSamples - start));
}

ORVIK_CLONE_FOR_AVX2
void Engine::processMono (float* const* channels, int numSamples) noexcept
{
    for (int start = 0; start < numSamples; start += chunkSamples)
        processChunk<1> (channels, start, std::min (chunkSamples, numSamples - start));
}

// The channel count is a template argument, so the mono and stereo choices in the sample loop are
// settled when compiling.
template <int Channels>
[[gnu::always_inline]] inline void Engine::processChunk (float* const* channels, int start, int n) noexcept
{
    Chunk c;
    float peak = inputPeak;
    for (int ch = 0; ch < Channels; ++ch)
    {
        // The output overwrites the caller's buffer, so the mix and any second rendering need this
        // copy of the input.
        sanitiseBlock (channels[ch] + start, c.dry[ch], n, peak);
        for (int i = 0; i < n; ++i)
            c.in[ch][i] = c.dry[ch][i];
    }
    inputPeak = peak;

    // The ramps do not depend on the signal: all of the chunk's values at
    // once.
    c.fadeEnd = 0;
    if (fadeRamp.isRamping())
    {
        // Ends as the index of the first sample whose fade is 1, or n if the fade outlasts the
        // chunk. If sample 10 is the first to reach 1, samples 0 to 9 still need the other
        // network.
        c.fadeEnd = n;
        for (int i = 0; i < n; ++i)
        {
            c.fade[i] = fadeRamp.next();
            if (c.fade[i] >= 1.0f && c.fadeEnd == n)
                c.fadeEnd = i;
        }
    }
    const auto rampValues = [n] (LinearRamp& ramp, float* values) {
        if (ramp.isRamping())
            for (int i = 0; i < n; ++i)
                values[i] = ramp.next();
        else
            std::fill_n (values, n, ramp.target);
    };
    // Taken once per chunk, outside the loop below, so that rendering the rest again after a fault
    // does not advance the ramps twice.
    rampValues (mixRamp, c.mix);
    rampValues (bypassRamp, c.bypass);

    // In mono both pointers name the one channel, and only the first is written.
    float* out[2] = { channels[0] + start, channels[Channels - 1] + start };
    renderWet (c, 0, n);
    for (int from = 0;;)
    {
        const int fault = finishChunk<Channels> (c, out, from, n);
        if (fault >= n)
            break;
        // A sample that was not finite: both networks and the wet filters
        // start again from silence, and the rest of the chunk is rendered
        // from there.
        for (auto& network : networks)
            network.clearDelayNetwork();
        lowCut.clear();
        highCut.clear();
        // Samples up to the fault are already written. With a fault at 20 in a chunk of 64,
        // samples 21 to 63 are rendered again; a fault at 63 leaves nothing to render, but the
        // state is still cleared.
        from = fault + 1;
        if (from >= n)
            break;
        renderWet (c, from, n);
    }
}

void Engine::renderWet (Chunk& c, int from, int n) noexcept
{
    // In mono the network's input pair is the one channel twice.
    const double* right = numChannels == 2 ? c.in[1] : c.in[0];
    networks[activeNetwork].processDelayNetwork (c.in[0] + from, right + from, c.wet[0] + from, c.wet[1] + from, n - from);
    if (c.fadeEnd <= from)
        return;
    // The network that played before rings out on silence, unscaled, while
    // the new one fades in.
    const int m = c.fadeEnd - from;
    // These buffers serve as silent input and then as output, so they must be zeroed before each
    // rendering.
    std::fill_n (c.other[0] + from, m, 0.0);
    std::fill_n (c.other[1] + from, m, 0.0);
    networks[activeNetwork ^ 1].processDelayNetwork (c.other[0] + from, c.other[1] + from, c.other[0] + from,
                                                     c.other[1] + from, m);
    for (int i = from; i < c.fadeEnd; ++i)
    {
        const double fade = c.fade[i];
        // At a fade of 0.25 the sum is a quarter of the new network plus all of the old one.
        c.wet[0][i] = c.wet[0][i] * fade + c.other[0][i];
        c.wet[1][i] = c.wet[1][i] * fade + c.other[1][i];
    }
}

// Running values live in locals during the loop and are written back after it. A fault leaves by
// break and not by return, so the trace, peaks and tail counts still include the samples done so
// far.
template <int Channels>
[[gnu::always_inline]] inline int Engine::finishChunk (Chunk& c, float* const* out, int from, int n) noexcept
{
    using Lanes = dsp::FloatLanes;
    const auto& lo = lowCut.design;
    const auto& hi = highCut.design;
    const Lanes loK = splat (lo.k), loA1 = splat (lo.a1), loA2 = splat (lo.a2), loA3 = splat (lo.a3);
    const Lanes hiA1 = splat (hi.a1), hiA2 = splat (hi.a2), hiA3 = splat (hi.a3);
    const bool lowOn = lowCutActive, highOn = highCutActive;
    const int perEntry = samplesPerTraceEntry;
    const std::uint64_t none = 0;
    float running = runningPeak, outPeak = outputPeak;
    int traceCount = traceSampleCount;
    bool heard = heardInput;
    std::uint64_t silent = silentSamples, lastAudible = lastAudibleSample;
    int fault = n;

    for (int i = from; i < n; ++i)
    {
        Lanes wet = dsp::lanesFromPair (dsp::DoublePair { c.wet[0][i], c.wet[1][i] });
        if (lowOn)
            wet = StateVariableFilter::highPassOf (wet, lowCut.ic1, lowCut.ic2, loK, loA1, loA2, loA3);
        if (highOn)
        {
            Lanes band;
            wet = StateVariableFilter::stepOf (wet, highCut.ic1, highCut.ic2, hiA1, hiA2, hiA3, band);
        }
        const float wetLeft = wet[0], wetRight = wet[1];

        // Trace of the wet level.
        const float peak = std::max (std::fabs (wetLeft), std::fabs (wetRight));
        // A NaN peak fails this comparison, so the running peak keeps its value.
        running = peak > running ? peak : running;
        if (++traceCount >= perEntry)
        {
            trace.push (running);
            running = 0.0f;
            traceCount = 0;
        }

        // Tail: how long the wet signal stays audible after the input stops.
        const float dry0 = c.dry[0][i], dry1 = c.dry[Channels - 1][i];
        const float heardLevel = Channels == 2 ? std::max (std::fabs (dry0), std::fabs (dry1)) : std::fabs (dry0);
        if ((double) heardLevel > inputThreshold)
        {
            heard = true;
            // Any loud input sample starts the measurement over, so pauses between notes do not
            // add up.
            silent = lastAudible = none;
        }
        else if (heard)
        {
            ++silent;
            // Keeps the latest audible position and not a count: a wet signal that dips below the
            // threshold and returns moves it forward to the return.
            if ((double) peak > audibleThreshold)
                lastAudible = silent;
        }

        const float mix = c.mix[i], bypass = c.bypass[i];
        // A mono output takes the average of the network's two sides.
        const float monoWet = (wetLeft + wetRight) * 0.5f;
        bool finite = true;
        for (int ch = 0; ch < Channels; ++ch)
        {
            const float dry = c.dry[ch][i];
            const float w = Channels == 2 ? (ch == 0 ? wetLeft : wetRight) : monoWet;
            // With dry 0.5, wet 0.1 and a mix of 0.25 the result is 0.4.
            float y = dry + (w - dry) * mix;
            // Full bypass takes the dry sample itself, so no rounding from the crossfade remains.
            if (bypass > 0.0f)
                y = bypass >= 1.0f ? dry : y + (dry - y) * bypass;
            if (! std::isfinite (y)) [[unlikely]]
            {
                // The loop over the channels still finishes, so the faulty sample is written on
                // both sides before the chunk is interrupted.
                y = 0.0f;
                finite = false;
            }
            outPeak = std::max (outPeak, std::fabs (y));
            out[ch][i] = y;
        }
        if (! finite) [[unlikely]]
        {
            fault = i;
            break;
        }
    }

    runningPeak = running;
    outputPeak = outPeak;
    traceSampleCount = traceCount;
    heardInput = heard;
    silentSamples = silent;
    lastAudibleSample = lastAudible;
    return fault;
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

// Answers from the trace and the atomics alone; the values passed in are unused. A message without
// an "op" compares as an empty string and gets void.
juce::var Engine::handleCommand (const juce::var& message, const float*, std::size_t) const
{
    if (message.getProperty ("op", {}).toString() != "display")
        return {};

    auto* reply = new juce::DynamicObject();
    reply->setProperty ("trace", trace.read());
    // Without a reading the property is left out, so the display never sees the -1.
    if (const float tail = measuredTailSeconds.load (std::memory_order_relaxed); tail >= 0.0f)
        reply->setProperty ("measuredTailSeconds", tail);
    reply->setProperty ("effectiveDecaySeconds", effectiveDecaySeconds.load (std::memory_order_relaxed));
    // The returned var holds a counted reference to the object, which frees it when the last one
    // goes.
    return juce::var (reply);
}

} // namespace orvik::reverb224
