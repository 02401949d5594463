/*
 * Works out the pitch, level and place of four PSOLA voices from one tracked note and lays them
 * over the delayed dry signal, sample by sample. Until prepare has succeeded, setSettings and
 * process return false. setSettings turns accepted settings into ramp targets, an interval table
 * and per-voice constants; process reads these while gains, mix and pitch ratios glide towards
 * them. The note is chosen before processPsolaVoice runs, so it rests on the tracker's state from
 * one sample earlier. query reads only an atomic copy of the note, stored at the end of a block.
 */
#include "Core/CHarmony/HarmonyEngine.h"

#include <algorithm>
#include <cmath>

#include "Core/ScaleMasks.h"
#include "engine/CoreFrame.h"
#include "engine/dsp/FastMath.h"
#include "engine/util/TargetClones.h"

namespace orvik::harmony
{

// A muted voice, or any voice while the key is not set, gets gain 0. Otherwise the voice's own
// level and the common one add in dB: -6 and 0 give 10^(-0.3), about 0.5.
float Engine::gainOf (const Settings& s, int i) noexcept
{
    const auto& v = s.voices[(std::size_t) i];
    return s.keySet && ! v.muted ? std::pow (10.0f, (v.gainDb + s.levelDb) / 20.0f) : 0.0f;
}

bool Engine::prepare (int channelCount, bool, double rate)
{
    if (! isSupportedConfiguration (channelCount, rate))
        return false;
    sampleRate = rate;
    numChannels = channelCount;
    preparePsolaVoice (voice, lowLatency, rate);
    // The voice has to be prepared first, because its look-ahead is the delay that lines the dry
    // signal up with it.
    dryDelays.prepare (lowLatency ? 0 : voice.lookahead);
    const int glide = std::max (1, (int) std::lround (0.03 * rate));
    for (auto& ramp : gainRamps)
        ramp.reset (glide, 0.0f);
    mixRamp.reset (glide, 0.0f);
    bypassRamp.reset (std::max (1, (int) std::lround (0.01 * rate)), 0.0f);
    // Share of the remaining distance covered per sample for a 20 ms time constant, about 0.00104
    // at 48 kHz.
    glideCoefficient = 1.0 - std::exp (-1.0 / (0.02 * rate));
    prepared = true;
    settings = Settings();
    updateTargets (settings);
    refreshVoiceConstants();
    reset();
    return true;
}

bool Engine::setSettings (const Settings& next, bool immediate) noexcept
{
    if (! prepared || ! validateSettings (next))
        return false;
    if (! (next == settings))
    {
        updateTargets (next);
        // refreshVoiceConstants and snapRamps read the stored settings, so this assignment has to
        // come before both.
        settings = next;
        refreshVoiceConstants();
    }
    if (immediate)
        snapRamps();
    return true;
}

// LinearRamp ignores a new target within a float epsilon of the stored one;
// such a step is far below anything audible, and the next real change
// lands exactly.
void Engine::updateTargets (const Settings& s) noexcept
{
    buildIntervalTable (intervals, s.key, s.linkedNotes != 0 ? s.linkedNotes : scaleMaskOfChoice (s.scale));
    // The voices' intervals and directions are read only when the ratios are worked out, so this
    // also brings a change of those into effect on a held note.
    targetsNote = -2; // the table may have moved: work the ratios out again
    for (int i = 0; i < 4; ++i)
        gainRamps[(std::size_t) i].setTarget (gainOf (s, i));
    mixRamp.setTarget (s.mix);
    bypassRamp.setTarget (s.bypass ? 1.0f : 0.0f);
}

void Engine::refreshVoiceConstants() noexcept
{
    for (std::size_t i = 0; i < 4; ++i)
    {
        const auto& v = settings.voices[i];
        auto& c = constants[i];
        c.formantRatio = std::exp2 ((double) v.formantSemitones / 12.0);
        c.delaySamples = (double) v.timingMs * 0.001 * sampleRate;
        // Pan only turns down the far side: -0.5 gives left 1.0 and right 0.5, and the centre
        // leaves both at 1.0.
        c.gainLeft = std::min (1.0, 1.0 - (double) v.pan);
        c.gainRight = std::min (1.0, 1.0 + (double) v.pan);
        c.active = (int) i < settings.voiceCount && v.enabled;
    }
}

void Engine::snapRamps() noexcept
{
    for (int i = 0; i < 4; ++i)
        gainRamps[(std::size_t) i].reset (gainRamps[(std::size_t) i].length, gainOf (settings, i));
    mixRamp.reset (mixRamp.length, settings.mix);
    bypassRamp.reset (bypassRamp.length, settings.bypass ? 1.0f : 0.0f);
}

void Engine::reset() noexcept
{
    resetPsolaVoice (voice);
    dryDelays.clear();
    pitchRatios.fill (1.0);
    snapRamps();
    inputPeak = outputPeak = 0.0f;
    currentNote = -1;
    // -2 differs from the -1 of "no note", so the first sample works the target ratios out afresh.
    targetsNote = -2;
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
    const bool roundOnly = intervals.mask == 4095;

    for (int n = 0; n < numSamples; ++n)
    {
        const float in0 = sanitiseInput (left[n]);
        const float in1 = stereo ? sanitiseInput (right[n]) : 0.0f;
        inputPeak = std::max ({ inputPeak, std::fabs (in0), std::fabs (in1) });

        // The tracker as the previous sample left it; unvoiced, the voices
        // keep the last note.
        if (voice.tracker.voiced)
        {
            // Fractional MIDI note: 440 Hz gives 69, 220 Hz gives 57.
            const double m = 12.0 * fastmath::log2 (voice.tracker.frequencyHz / 440.0) + 69.0;
            currentNote = roundOnly ? (int) std::lround (m) : nearestScaleNote (intervals, m);
        }
        if (currentNote != targetsNote)
        {
            targetsNote = currentNote;
            // Without a note yet, the ratios aim at 1.0. A fifth of 7 semitones gives 2^(7/12),
            // about 1.498.
            for (std::size_t i = 0; i < 4; ++i)
                targetRatios[i] = currentNote < 0 ? 1.0
                                                  : std::exp2 (intervalSemitones (intervals, currentNote, settings.voices[i].interval,
                                                                                  settings.voices[i].below)
                                                               / 12.0);
        }
        const double mono = stereo ? ((double) in0 + (double) in1) / 2.0 : (double) in0;

        for (std::size_t i = 0; i < 4; ++i)
        {
            pitchRatios[i] += (targetRatios[i] - pitchRatios[i]) * glideCoefficient;
            auto& c = voice.controls[i];
            // The whole control is copied first; pitch ratio and gain, which move per sample, are
            // then written over the copy.
            c = constants[i];
            c.pitchRatio = pitchRatios[i];
            c.gain = gainRamps[i].next();
        }
        double wetLeft, wetRight;
        processPsolaVoice (voice, mono, wetLeft, wetRight);
        // Taken once per sample, outside the channel loop, so that stereo does not run the ramps
        // at double speed.
        const double mix = mixRamp.next();
        const double b = bypassRamp.next();

        for (int ch = 0; ch < numChannels; ++ch)
        {
            const float dry = dryDelays.step (ch, ch == 0 ? in0 : in1);
            const double wet = stereo ? (ch == 0 ? wetLeft : wetRight) : (wetLeft + wetRight) / 2.0;
            float out = (float) psola::mixOutput (dry, wet, mix, b);
            if (! std::isfinite (out))
            {
                resetPsolaVoice (voice);
                out = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (out));
            (ch == 0 ? left : right)[n] = out;
        }
    }
    // currentNote outlasts the voiced stretch for the voices' sake, but readers get -1 as soon as
    // a block ends unvoiced.
    reportedNote.store (voice.tracker.voiced ? currentNote : -1, std::memory_order_relaxed);
    levels.publish (voice);
    return true;
}

void Engine::fillMeters (MeterSnapshot& meters) const noexcept
{
    meters.values[MeterSnapshot::inputPeak] = inputPeak;
    meters.values[MeterSnapshot::outputPeak] = outputPeak;
}

juce::var Engine::query (bool) const
{
    const int note = reportedNote.load (std::memory_order_relaxed);
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("voiced", note >= 0);
    reply->setProperty ("inputMidi", note);
    reply->setProperty ("correctedMidi", note);
    return juce::var (reply);
}

} // namespace orvik::harmony
