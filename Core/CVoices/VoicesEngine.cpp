/*
 * Turns settings into ramp targets for level, pan, time, pitch and formant, and runs the sample
 * loop that hands the ramped values to one PSOLA voice and blends its two sides with the delayed
 * input. Control flows from setSettings through targetsOf into the ramps; process then takes one
 * step from every ramp and drift generator per sample. Until prepare has succeeded, setSettings
 * and process return false and do nothing. The stored settings are shared: snapRamps lands on
 * them, and process reads the voice count and enable switches from them directly.
 */
#include "Core/CVoices/VoicesEngine.h"

#include <algorithm>
#include <cmath>

#include "engine/CoreFrame.h"
#include "engine/dsp/FastMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::voices
{

namespace
{

// The seeds differ so that no two generators move together, and none is zero: the shift-and-xor
// step in DriftGenerator maps 0 to 0, which would hold every later target at -1.
constexpr std::uint32_t pitchSeeds[4] = { 625341592u, 1250683177u, 1876024762u, 2501366347u };
constexpr std::uint32_t timingSeeds[4] = { 3668340022u, 2027808495u, 387276968u, 3041712737u };

} // namespace

Engine::Engine()
{
    for (int i = 0; i < 4; ++i)
    {
        pitchDrifts[(std::size_t) i].seed = pitchSeeds[i];
        timingDrifts[(std::size_t) i].seed = timingSeeds[i];
        pitchDrifts[(std::size_t) i].restart();
        timingDrifts[(std::size_t) i].restart();
    }
}

// With four voices o runs -1, -1/3, 1/3, 1, and dividing by the root of the count gives each 0 dB
// voice a gain of 0.5, so the squared gains still add up to 1. An index past the count overshoots
// (i = 3 of n = 2 gives o = 5); process marks such a voice inactive.
Engine::VoiceTargets Engine::targetsOf (const Settings& s, int i) noexcept
{
    const int n = s.voiceCount;
    const auto& v = s.voices[(std::size_t) i];
    // Voice 1 at one edge, voice n at the other, evenly between.
    const float o = n >= 2 ? 2.0f * (float) i / (float) (n - 1) - 1.0f : 0.0f;
    VoiceTargets t;
    t.gain = std::pow (10.0f, v.levelDb / 20.0f) / std::sqrt ((float) n);
    t.pan = std::clamp (v.pan + o * s.spread, -1.0f, 1.0f);
    t.timingMs = n > 1 ? v.timingMs + (float) i * s.timingMs / (float) (n - 1) : v.timingMs;
    t.detuneCents = 100.0f * v.pitchSemitones + o * s.detuneCents;
    t.formantSemitones = v.formantSemitones;
    return t;
}

bool Engine::prepare (int channelCount, bool, double rate)
{
    // A refused configuration returns before anything is written, so an earlier preparation stays
    // as it was.
    if (! isSupportedConfiguration (channelCount, rate))
        return false;
    sampleRate = rate;
    numChannels = channelCount;
    preparePsolaVoice (voice, lowLatency, rate);
    dryDelays.prepare (lowLatency ? 0 : voice.lookahead);
    for (int i = 0; i < 4; ++i)
    {
        pitchDrifts[(std::size_t) i].seed = pitchSeeds[i];
        timingDrifts[(std::size_t) i].seed = timingSeeds[i];
    }
    // At 48 kHz the glide is 1440 samples and the bypass ramp 480. The zeros are placeholders
    // until updateVoices and reset, below, land the ramps on the defaults.
    const int glide = std::max (1, (int) std::lround (0.03 * rate));
    for (int i = 0; i < 4; ++i)
        for (auto* ramps : { &gainRamps, &panRamps, &timingRamps, &detuneRamps, &formantRamps })
            (*ramps)[(std::size_t) i].reset (glide, 0.0f);
    mixRamp.reset (glide, 0.0f);
    humanizationRamp.reset (glide, 0.0f);
    bypassRamp.reset (std::max (1, (int) std::lround (0.01 * rate)), 0.0f);
    prepared = true;
    settings = Settings();
    updateVoices (settings);
    reset();
    return true;
}

bool Engine::setSettings (const Settings& next, bool immediate) noexcept
{
    if (! prepared || ! validateSettings (next))
        return false;
    // Unchanged settings leave the ramps alone, yet an immediate call still lands them, ending a
    // glide under way. The new set must be stored before snapRamps, which reads it.
    if (! (next == settings))
    {
        updateVoices (next);
        settings = next;
    }
    if (immediate)
        snapRamps();
    return true;
}

// LinearRamp ignores a new target within a float epsilon of the stored one;
// such a step is far below anything audible, and the next real change
// lands exactly.
void Engine::updateVoices (const Settings& s) noexcept
{
    for (int i = 0; i < 4; ++i)
    {
        const auto t = targetsOf (s, i);
        gainRamps[(std::size_t) i].setTarget (t.gain);
        panRamps[(std::size_t) i].setTarget (t.pan);
        timingRamps[(std::size_t) i].setTarget (t.timingMs);
        detuneRamps[(std::size_t) i].setTarget (t.detuneCents);
        formantRamps[(std::size_t) i].setTarget (t.formantSemitones);
    }
    mixRamp.setTarget (s.mix);
    humanizationRamp.setTarget (s.humanization);
    bypassRamp.setTarget (s.bypass ? 1.0f : 0.0f);
}

void Engine::snapRamps() noexcept
{
    for (int i = 0; i < 4; ++i)
    {
        const auto t = targetsOf (settings, i);
        // Each ramp's own length is passed back, so landing on a value keeps the glide time chosen
        // in prepare.
        gainRamps[(std::size_t) i].reset (gainRamps[(std::size_t) i].length, t.gain);
        panRamps[(std::size_t) i].reset (panRamps[(std::size_t) i].length, t.pan);
        timingRamps[(std::size_t) i].reset (timingRamps[(std::size_t) i].length, t.timingMs);
        detuneRamps[(std::size_t) i].reset (detuneRamps[(std::size_t) i].length, t.detuneCents);
        formantRamps[(std::size_t) i].reset (formantRamps[(std::size_t) i].length, t.formantSemitones);
    }
    mixRamp.reset (mixRamp.length, settings.mix);
    humanizationRamp.reset (humanizationRamp.length, settings.humanization);
    bypassRamp.reset (bypassRamp.length, settings.bypass ? 1.0f : 0.0f);
}

void Engine::reset() noexcept
{
    resetPsolaVoice (voice);
    dryDelays.clear();
    for (auto* drifts : { &pitchDrifts, &timingDrifts })
        for (auto& d : *drifts)
            d.restart();
    snapRamps();
    inputPeak = outputPeak = 0.0f;
}

ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples) noexcept
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;
    inputPeak = outputPeak = 0.0f;
    voice.peaks.fill (0.0f);
    const bool stereo = numChannels == 2;
    float* left = channels[0];
    float* right = stereo ? channels[1] : nullptr;
    const double driftStep = 0.3 / sampleRate;
    const double turnCos = std::cos (M_PI * driftStep), turnSin = std::sin (M_PI * driftStep);
    const double msToSamples = 0.001 * sampleRate;

    for (int n = 0; n < numSamples; ++n)
    {
        const float in0 = sanitiseInput (left[n]);
        const float in1 = stereo ? sanitiseInput (right[n]) : 0.0f;
        inputPeak = std::max ({ inputPeak, std::fabs (in0), std::fabs (in1) });
        const double h = humanizationRamp.next();
        const double mono = stereo ? ((double) in0 + (double) in1) / 2.0 : (double) in0;

        for (std::size_t i = 0; i < 4; ++i)
        {
            // Ramps and drifts advance for inactive voices too, so a voice switched on later joins
            // at the current values.
            const double dp = 12.0 * pitchDrifts[i].step (driftStep, turnCos, turnSin);
            const double dt = 8.0 * timingDrifts[i].step (driftStep, turnCos, turnSin);
            auto& c = voice.controls[i];
            c.pitchRatio = fastmath::exp2 (((double) detuneRamps[i].next() + dp * h) / 1200.0);
            c.formantRatio = fastmath::exp2 ((double) formantRamps[i].next() / 12.0);
            // The drift spans -8..8 ms times h, and the added 8 * h lifts that to 0..16 * h, so
            // drift can only delay a voice further: at 5 ms and h = 0.15 the delay moves between 5
            // and 7.4 ms.
            c.delaySamples = std::max (0.0, ((double) timingRamps[i].next() + dt * h + 8.0 * h) * msToSamples);
            c.gain = gainRamps[i].next();
            const double pan = panRamps[i].next();
            // Panning only turns the far side down: pan 0.5 gives 0.5 left and 1 right.
            c.gainLeft = std::min (1.0, 1.0 - pan);
            c.gainRight = std::min (1.0, 1.0 + pan);
            c.active = (int) i < settings.voiceCount && settings.voices[i].enabled;
        }
        double wetLeft, wetRight;
        processPsolaVoice (voice, mono, wetLeft, wetRight);
        const double mix = mixRamp.next();
        const double b = bypassRamp.next();

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const float dry = dryDelays.step (ch, ch == 0 ? in0 : in1);
            const double wet = stereo ? (ch == 0 ? wetLeft : wetRight) : (wetLeft + wetRight) / 2.0;
            float out = (float) psola::mixOutput (dry, wet, mix, b);
            // A NaN or infinity must not leave the engine: the voice is reset and this sample
            // becomes 0, while ramps, drifts and dry delay run on.
            if (! std::isfinite (out))
            {
                resetPsolaVoice (voice);
                out = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (out));
            (ch == 0 ? left : right)[n] = out;
        }
    }
    levels.publish (voice);
    return true;
}

// The peaks cover the last accepted block across its channels, with the input measured after
// sanitiseInput.
void Engine::fillMeters (MeterSnapshot& meters) const noexcept
{
    meters.values[MeterSnapshot::inputPeak] = inputPeak;
    meters.values[MeterSnapshot::outputPeak] = outputPeak;
}

} // namespace orvik::voices
