/*
 * Produces chorus or vibrato by writing a mono mix of the input into a ring and reading it back at
 * a delay swept by a sine. prepare must succeed before setSettings or process will do anything.
 * setSettings moves ramp targets and the sweep speed, and process steps the ramps once per sample,
 * so switches become short fades. process also publishes level peaks and a trace of the sweep
 * through atomics, which handleCommand collects for a display.
 */
#include "Core/CCe1/Ce1Engine.h"

#include <algorithm>
#include <cmath>

#include "Shared/CatmullRom.h"
#include "Shared/TurnSine.h"
#include "engine/util/TargetClones.h"

namespace orvik::ce1
{
namespace
{

constexpr float highInputGain = 0.31622776f; // -10 dB

bool isShare (float v) noexcept
{
    return std::isfinite (v) && v >= 0.0f && v <= 1.0f;
}

// At least one step, however short the time. At 48 kHz, 0.03 s gives 1440 steps.
int rampLength (double seconds, double sampleRate) noexcept
{
    return std::max (1, (int) std::lround (seconds * sampleRate));
}

// One output side: a blend from the mono mix (at 0) to the side's own
// signal (at 1), exact at both ends.
[[gnu::always_inline]] inline float route (float mono, float own, float r) noexcept
{
    // The early returns give the exact ends, since mono + (own - mono) can round to something
    // other than own.
    if (r >= 1.0f)
        return own;
    if (r <= 0.0f)
        return mono;
    return mono + (own - mono) * r;
}

} // namespace

bool Engine::prepare (int channels, bool, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    // About 128 display entries per second at any rate: 48 kHz gives one every 375 samples.
    samplesPerEntry = std::max (1, (int) std::lround (sampleRate / 128.0));
    entriesPerTracePoint = 2;
    displayCounter = 0;
    for (auto& entry : displayRing)
        entry.store (0.0f, std::memory_order_relaxed);
    displayIndex.store (0, std::memory_order_release);

    rate = sampleRate;
    numChannels = channels;
    // At 48 kHz the line holds 584 samples, the centre delay is 240 and the widest sweep is 144
    // either way, so the delay stays between 96 and 384.
    line.assign ((std::size_t) std::ceil (0.012 * sampleRate) + 8, 0.0f);
    centreDelay = 0.005 * sampleRate;
    maximumDelay = (double) line.size() - 4.0;
    // Scales the trace so that full vibrato depth, 3 ms, reaches 1; the chorus sweep of 1.6 ms
    // reaches about 0.53.
    displayScale = 1.0 / (0.003 * sampleRate);

    const int parameterRamp = rampLength (0.03, sampleRate);
    for (auto* ramp : { &amplitude, &mixRamp, &vibratoFade, &inputGain, &routingFade, &blend })
        ramp->reset (parameterRamp, ramp->target);
    bypassFade.reset (rampLength (0.01, sampleRate), bypassFade.target);

    prepared = true;
    // Earlier settings are dropped here, so the caller has to apply its own again after prepare.
    // The reset that follows puts the ramps on their targets, so the first block does not start
    // with a fade.
    settings = Settings {};
    updateCoefficients (settings);
    reset();
    return true;
}

// All shares are checked before anything changes, so a refused call leaves the current settings in
// force. With immediate, the ramps jump even when the settings are equal, which ends a fade
// already under way.
bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! prepared)
        return false;
    for (const float share : { next.chorusIntensity, next.vibratoRate, next.vibratoDepth, next.mix, next.dryWetBlend })
        if (! isShare (share))
            return false;
    if (! (next == settings))
    {
        updateCoefficients (next);
        settings = next;
    }
    if (immediate)
        for (auto* ramp : { &amplitude, &mixRamp, &vibratoFade, &inputGain, &routingFade, &blend, &bypassFade })
            jumpToTarget (*ramp);
    return true;
}

// Needs rate to be set first. Both speed controls are exponential: vibrato covers 0.5 to 10 Hz,
// with about 2.24 Hz at half travel, and chorus covers 0.1 to 6 Hz.
void Engine::updateCoefficients (const Settings& next)
{
    // The rate changes at once and the phase runs on, so a change of speed
    // never jumps the delay.
    lfoRateHz = next.vibrato ? 0.5 * std::pow (20.0, (double) next.vibratoRate)
                             : 0.1 * std::pow (60.0, (double) next.chorusIntensity);
    phaseStep = lfoRateHz / rate;

    // Sweep depth in samples: adjustable up to 3 ms for vibrato, fixed at 1.6 ms for chorus.
    amplitude.setTarget ((float) ((next.vibrato ? (double) next.vibratoDepth * 0.003 : 0.0016) * rate));
    mixRamp.setTarget (next.mix);
    vibratoFade.setTarget (next.vibrato ? 1.0f : 0.0f);
    routingFade.setTarget (next.dryWetRouting ? 1.0f : 0.0f);
    blend.setTarget (next.dryWetBlend);
    inputGain.setTarget (next.highInputLevel ? highInputGain : 1.0f);
    bypassFade.setTarget (next.bypass ? 1.0f : 0.0f);
}

// Clears the sound and ends all fades but keeps the settings. The display ring is left alone; only
// prepare empties it.
void Engine::reset()
{
    clearLine();
    writeIndex = 0;
    phase = 0.0;
    for (auto* ramp : { &amplitude, &mixRamp, &vibratoFade, &inputGain, &routingFade, &blend, &bypassFade })
        jumpToTarget (*ramp);
    inputPeak = outputPeak = 0.0f;
    blockInputLevelPeak.store (0.0f, std::memory_order_relaxed);
    accumulatedInputLevelPeak.store (0.0f, std::memory_order_relaxed);
}

void Engine::clearLine() noexcept
{
    std::fill (line.begin(), line.end(), 0.0f);
}

ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    float* const left = channels[0];
    float* const right = numChannels > 1 ? channels[1] : nullptr;
    float inPeak = 0.0f, outPeak = 0.0f, levelPeak = 0.0f;
    float* const ring = line.data();
    const std::size_t length = line.size();
    int entry = displayIndex.load (std::memory_order_relaxed);

    for (int n = 0; n < numSamples; ++n)
    {
        const float x0 = sanitiseInput (left[n]);
        const float x1 = right != nullptr ? sanitiseInput (right[n]) : x0;
        inPeak = std::max (inPeak, std::max (std::fabs (x0), std::fabs (x1)));
        const float d = right != nullptr ? 0.5f * (x0 + x1) : x0;

        const float g = inputGain.next();
        const float fed = d * g;
        levelPeak = std::max (levelPeak, std::fabs (fed));
        ring[writeIndex] = fed;

        // The step is a tiny fraction of a turn (10 Hz at 48 kHz is about 0.0002), so one
        // subtraction is enough to wrap.
        phase += phaseStep;
        if (phase >= 1.0)
            phase -= 1.0;
        double s;
        sinTurns (phase, s);
        const double a = (double) amplitude.next();
        if (++displayCounter >= samplesPerEntry)
        {
            displayCounter = 0;
            // The entry is stored before the index is released, so a reader that acquires the
            // index also sees the entries behind it.
            displayRing[(std::size_t) entry].store ((float) (s * a * displayScale), std::memory_order_relaxed);
            entry = (entry + 1) & (displayRingSize - 1);
            displayIndex.store (entry, std::memory_order_release);
        }

        // The limits keep the interpolator's four neighbouring points within written history; at a
        // delay of 2 the newest of them is the sample just stored.
        const double delay = std::clamp (centreDelay + a * s, 2.0, maximumDelay);
        double position = (double) writeIndex - delay;
        // One addition is enough because the delay is shorter than the line: write index 10 with
        // delay 240 gives -230, which wraps to 354 in a line of 584.
        if (position < 0.0)
            position += (double) length;
        const auto index = (std::size_t) position;
        const float t = (float) (position - (double) index);
        // Dividing by the input gain restores the wet level, so with a steady gain the setting
        // changes the level inside the line and on the input level meter, not the output.
        const float w = readCatmullRom (ring, length, index, t) / g;

        const float m = mixRamp.next();
        const float v = vibratoFade.next();
        const float r = routingFade.next();
        const float b = blend.next();
        const float p = bypassFade.next();

        // At v = 0 this is the chorus mix of dry and wet set by m; at v = 1 it is the wet signal
        // alone.
        const float mono = v * w + (1.0f - v) * (d + m * (w - d));
        float out0 = mono, out1 = mono;
        if (right != nullptr)
        {
            // With separate routing in chorus, the left side is dry and the right takes the share
            // b of wet: b = 0.25 gives k = 0.25. In vibrato k reaches 1 and both sides are fully
            // wet.
            out0 = route (mono, d + v * (w - d), r);
            const float k = (1.0f - b) * v + b;
            out1 = route (mono, k >= 1.0f ? w : d + (w - d) * k, r);
        }
        // The line and the phase keep running under bypass, so leaving it fades into a live
        // effect.
        if (p > 0.0f)
        {
            out0 = p >= 1.0f ? x0 : out0 + (x0 - out0) * p;
            out1 = p >= 1.0f ? x1 : out1 + (x1 - out1) * p;
        }
        if (! std::isfinite (out0) || ! std::isfinite (out1))
        {
            // Whatever made it is in the line: empty it rather than let it
            // sound for the next 12 ms.
            clearLine();
            out0 = std::isfinite (out0) ? out0 : 0.0f;
            out1 = std::isfinite (out1) ? out1 : 0.0f;
        }
        left[n] = out0;
        outPeak = std::max (outPeak, std::fabs (out0));
        if (right != nullptr)
        {
            right[n] = out1;
            outPeak = std::max (outPeak, std::fabs (out1));
        }

        if (++writeIndex == length)
            writeIndex = 0;
    }

    inputPeak = inPeak;
    outputPeak = outPeak;
    blockInputLevelPeak.store (levelPeak, std::memory_order_relaxed);
    // If handleCommand zeroes the peak in between, the exchange fails, held is reloaded and the
    // comparison runs again, so neither the reset nor a higher peak is lost.
    auto held = accumulatedInputLevelPeak.load (std::memory_order_relaxed);
    while (levelPeak > held
           && ! accumulatedInputLevelPeak.compare_exchange_weak (held, levelPeak, std::memory_order_relaxed))
    {
    }
    return true;
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

juce::var Engine::handleCommand (const juce::var& message, const float*, std::size_t)
{
    if (message.getProperty ("op", {}).toString() != "display")
        return {};

    // The newest two seconds, oldest first, a point for every second entry.
    const int newest = displayIndex.load (std::memory_order_acquire);
    const int span = traceLength * entriesPerTracePoint;
    juce::Array<juce::var> trace;
    trace.ensureStorageAllocated (traceLength);
    for (int point = 0; point < traceLength; ++point)
    {
        // newest is the slot to be written next, so the last point reads newest - 1 and earlier
        // ones step back by two. The mask also wraps negative positions, which relies on a ring
        // size that is a power of two.
        const int at = (newest - span + point * entriesPerTracePoint + entriesPerTracePoint - 1) & (displayRingSize - 1);
        trace.add (displayRing[(std::size_t) at].load (std::memory_order_relaxed));
    }
    // Reading also clears the held peak. The last block's peak stands in when a second request
    // arrives before another block has run.
    const float accumulated = accumulatedInputLevelPeak.exchange (0.0f, std::memory_order_relaxed);
    const float lastBlock = blockInputLevelPeak.load (std::memory_order_relaxed);

    auto* reply = new juce::DynamicObject();
    reply->setProperty ("trace", trace);
    reply->setProperty ("inputLevelPeak", std::max (accumulated, lastBlock));
    return juce::var (reply);
}

} // namespace orvik::ce1
