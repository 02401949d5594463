/*
 * Turns accepted settings into ramp targets and renders both voice models in place. setSettings
 * and setTempo lead to applyPreset, which sets the targets and the tail length; process then steps
 * the ramps sample by sample. The preset path runs in vorrinPath, while the two harmoniser voices
 * are computed in process itself, and both meet as a mid and a side signal before mix and bypass.
 * updateEffects is the shortcut that lands the ramps and the reverb at once, used by reset and by
 * immediate settings. prepare must succeed before settings or audio are accepted.
 */
#include "Core/CVorrin/VorrinEngine.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Core/CVorrin/VorrinParameters.h"
#include "Shared/CatmullRom.h"
#include "Shared/TurnSine.h"
#include "engine/CoreFrame.h"
#include "engine/SettingsGate.h"
#include "engine/util/TargetClones.h"

namespace orvik::vorrin
{
namespace
{

// The settings' ranges, from the parameter list; built on the message side
// by the engine's constructor. The mix's lower bound 0 takes a negative
// zero too, as a zero of either sign is no mix.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    static const Gate gate (buildVorrinParameterDescriptors(),
                            { Gate::choice ("preset", &Settings::preset), Gate::percent ("c-xs", &Settings::xsAmount),
                              Gate::percent ("mix", &Settings::mix), Gate::plain ("lower-pitch", &Settings::lowerPitch),
                              Gate::plain ("upper-pitch", &Settings::upperPitch),
                              Gate::percent ("lower-level", &Settings::lowerLevel),
                              Gate::percent ("upper-level", &Settings::upperLevel),
                              Gate::percent ("voice-width", &Settings::voiceWidth) });
    return gate;
}

// At least one step, however short the time; 0.02 s at 48000 Hz gives 960.
int rampLength (double seconds, double sampleRate) noexcept
{
    return std::max (1, (int) std::lround (seconds * sampleRate));
}

// The reverb amount's breakpoints, with the decay and the send level there.
constexpr double amountPoints[] = { 0.0, 0.04615384615384615, 0.1, 0.15384615384615385, 0.25384615384615383, 0.5,
                                    0.7538461538461539, 1.0 };
// Both value tables run parallel to amountPoints and must have as many entries, as
// interpolateAmount takes its count from there.
constexpr double decayPoints[] = { 1.6, 1.7, 1.77, 1.84, 1.91, 2.54, 3.9, 7.71 };
constexpr double sendPointsDb[] = { -40.0, -20.6, -13.7, -9.5, -4.0, -3.2, -3.3, -3.4 };

double interpolateAmount (double a, const double* values) noexcept
{
    constexpr int count = (int) std::size (amountPoints);
    // Written as a negation so that NaN, like zero and below, takes the first value instead of
    // falling through to the last.
    if (! (a > amountPoints[0]))
        return values[0];
    // Linear between the two points around a. An amount of 0.3 lies 0.1875 of the way from the
    // fifth point to the sixth, which gives a decay of 2.03 s and a send of -3.85 dB.
    for (int i = 1; i < count; ++i)
        if (amountPoints[i] >= a)
            return values[i - 1]
                   + (values[i] - values[i - 1]) * (a - amountPoints[i - 1]) / (amountPoints[i] - amountPoints[i - 1]);
    return values[count - 1];
}

double reverbSendFor (double amount) noexcept
{
    // Zero cuts the send entirely, where the table alone would leave -40 dB. At amount 1 the
    // result is 0.55 times 0.676, about 0.372.
    return amount > 0.0 ? 0.55 * std::pow (10.0, Engine::reverbSendDb (amount) / 20.0) : 0.0;
}

// 3.2 s (the envelope's fall) times ln (10^6): the noise layer's 120 dB.
constexpr double noiseTailSeconds = 44.20963378548568;

} // namespace

double Engine::reverbDecaySeconds (double amount) noexcept
{
    return interpolateAmount (amount, decayPoints);
}

double Engine::reverbSendDb (double amount) noexcept
{
    return interpolateAmount (amount, sendPointsDb);
}

DelayNetworkParameters Engine::networkParameters (double amount) noexcept
{
    // Only the three decay times depend on the amount: 0.5 gives 2.54 s in the middle band, 2.667
    // s in the low and 1.778 s in the high one. The tail in applyPreset counts with the low band's
    // factor 1.05, so the two must change together.
    const double decay = reverbDecaySeconds (amount);
    DelayNetworkParameters p;
    p.preDelayMs = 0.0;
    p.size = 1.4;
    p.decayLowSeconds = 1.05 * decay;
    p.decayMidSeconds = decay;
    p.decayHighSeconds = 0.7 * decay;
    p.crossoverLowHz = 500.0;
    p.crossoverHighHz = 3000.0;
    p.tapLevel = 0.5;
    p.earlyLevel = 0.0;
    p.diffuseLevel = 0.3;
    p.lateLevel = 1.0;
    p.dampingHz = 14000.0;
    p.diffusion = 0.8;
    p.modulationDepth = 0.3;
    p.shimmerAmount = 0.0;
    p.shimmerRatio = 2.0;
    p.shimmerLowCutHz = 20.0;
    p.inputLowCutHz = 20.0;
    p.inputHighCutHz = 20000.0;
    p.loopLowCutHz = 0.0;
    p.freeze = false;
    p.diffuserCount = 4;
    return p;
}

Engine::Engine()
{
    settingsGate();
}

bool Engine::prepare (int channels, bool, double sampleRate)
{
    // A refused configuration returns before anything is changed, so an earlier preparation stays
    // usable.
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;
    rate = sampleRate;
    numChannels = channels;

    for (auto& shifter : shifters)
        shifter.prepare (sampleRate);
    howl.prepare (sampleRate);

    // These calls matter for the ramp lengths. The starting values don't last, because the reset
    // at the end lands every ramp on the targets of the default settings.
    const int voiceLength = rampLength (0.02, sampleRate);
    for (auto* ramp : { &modelRamp, &formantRamp, &lowerRatio, &upperRatio, &lowerGain, &upperGain, &widthRamp })
        ramp->reset (voiceLength, ramp->target);
    const int presetLength = rampLength (0.1, sampleRate);
    for (auto* ramp : { &pitchRamp, &wobbleRamp, &feedbackRamp, &reverbRamp, &noiseRamp, &gainRamp })
        ramp->reset (presetLength, ramp->target);
    echoTimeRamp.reset (rampLength (0.25, sampleRate), 300.0f);
    mixRamp.reset (rampLength (0.03, sampleRate), mixRamp.target);
    bypassRamp.reset (rampLength (0.01, sampleRate), bypassRamp.target);

    // At 48000 Hz this is about 64328 samples, while the longest echo of 1333 ms needs 63984. The
    // rest leaves room for the interpolation and for the limits vorrinPath puts on the delay.
    echo.assign ((std::size_t) (1.34 * sampleRate) + 8, 0.0f);
    network.prepareDelayNetwork (sampleRate);
    // One-pole coefficients with time constants of 0.85 s up and 3.2 s down; the constant
    // noiseTailSeconds is derived from the second and has to follow it.
    envelopeRise = 1.0 - std::exp (-1.0 / (0.85 * sampleRate));
    envelopeFall = 1.0 - std::exp (-1.0 / (3.2 * sampleRate));

    prepared = true;
    settings = Settings {};
    // Needed for tailSeconds, which neither reset nor updateEffects computes.
    applyPreset (settings);
    reset();
    return true;
}

PresetValues Engine::presetValues (const Settings& s) const noexcept
{
    auto p = readPreset (s.preset, s.xsAmount);
    // Only the echo time follows the tempo; the rest of the row is used as read.
    if (s.tempoSync)
        p.echoMs = syncEchoTime (p.echoMs, tempo);
    return p;
}

void Engine::setVoiceTargets (const Settings& s)
{
    formantRamp.setTarget (s.preserveFormants ? 1.0f : 0.0f);
    modelRamp.setTarget (s.wyvelModel ? 1.0f : 0.0f);
    // Semitones to a frequency ratio: -12 gives 0.5, 0 gives 1 and 12 gives 2.
    lowerRatio.setTarget (std::exp2 (s.lowerPitch / 12.0f));
    upperRatio.setTarget (std::exp2 (s.upperPitch / 12.0f));
    // XS moves the weight from the lower voice (at 0) to the upper (at 1);
    // both play at their own levels in the middle.
    lowerGain.setTarget (std::min (2.0f * (1.0f - s.xsAmount), 1.0f) * s.lowerLevel);
    // At an XS of 0.25 the upper voice has weight 0.5 and the lower still 1.
    upperGain.setTarget (std::min (2.0f * s.xsAmount, 1.0f) * s.upperLevel);
    widthRamp.setTarget (s.voiceWidth);
}

void Engine::setPresetTargets (const Settings& s, const PresetValues& p)
{
    pitchRamp.setTarget ((float) p.pitchSemitones);
    wobbleRamp.setTarget ((float) p.pitchWobble);
    feedbackRamp.setTarget ((float) p.echoFeedback);
    reverbRamp.setTarget ((float) p.reverbAmount);
    noiseRamp.setTarget ((float) p.noiseAmount);
    gainRamp.setTarget (std::exp ((float) p.outputGainDb * decibelsToLogGain));
    echoTimeRamp.setTarget ((float) p.echoMs);
    mixRamp.setTarget (s.mix);
    bypassRamp.setTarget (s.bypass ? 1.0f : 0.0f);
}

void Engine::applyPreset (const Settings& s)
{
    setVoiceTargets (s);
    const auto p = presetValues (s);

    // The long tail applies only where the preset path can be heard; the harmoniser, bypass and a
    // mix of zero report 0.25 s.
    if (! s.wyvelModel && ! s.bypass && s.mix > 0.0f)
    {
        // The same 0.955 as in vorrinPath's feedback. XS scaling ends at 1, so the loop gain stays
        // below 1 and its logarithm below 0. With feedback 0.5 the loop is 0.4775 and needs 19
        // repeats, which at 666 ms makes 12.65 s plus 0.25 s.
        const double loop = 0.955 * p.echoFeedback;
        // The echo repeats until it is 120 dB down.
        const double echoTail = loop > 0.0 ? p.echoMs * 0.001 * std::ceil (std::log (0.000001) / std::log (loop)) + 0.25 : 0.25;
        const double reverbTail = p.reverbAmount > 0.0 ? 2.0 * 1.05 * reverbDecaySeconds (p.reverbAmount) : 0.0;
        const double noiseTail = p.noiseAmount > 0.0 ? noiseTailSeconds : 0.0;
        // The network and the noise envelope are both fed by the echo and fade side by side, so
        // only the longer of the two is added to the echo's own tail.
        tailSeconds = echoTail + std::max (reverbTail, noiseTail);
    }
    else
        tailSeconds = 0.25;

    setPresetTargets (s, p);
}

void Engine::updateEffects()
{
    setVoiceTargets (settings);
    const auto p = presetValues (settings);
    setPresetTargets (settings, p);
    // The targets must be set before this jump. A ramp added to the class has to join the list, or
    // it would still glide after a reset.
    for (auto* ramp : { &modelRamp, &formantRamp, &lowerRatio, &upperRatio, &lowerGain, &upperGain, &widthRamp,
                        &pitchRamp, &wobbleRamp, &feedbackRamp, &reverbRamp, &noiseRamp, &gainRamp, &echoTimeRamp,
                        &mixRamp, &bypassRamp })
        jumpToTarget (*ramp);
    // The network and send are set for the amount the ramp has just landed on. Otherwise they
    // would keep the old amount until the next check in vorrinPath.
    appliedReverbAmount = p.reverbAmount;
    network.updateDelayNetwork (networkParameters (p.reverbAmount));
    reverbSend = reverbSendFor (p.reverbAmount);
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! settingsGate().apply (prepared, next, settings, [this] (const Settings& s) { applyPreset (s); }))
        return false;
    // updateEffects reads the settings member, so it comes after the gate has accepted the new
    // values.
    if (immediate)
        updateEffects();
    return true;
}

void Engine::setTempo (bool force, double bpm)
{
    // A tempo out of range is replaced, not clamped: 15 BPM becomes 140, and so does NaN, which
    // fails both comparisons.
    const double next = (bpm >= 20.0 && bpm <= 999.0) ? bpm : 140.0;
    if (next != tempo)
    {
        tempo = next;
        if (prepared && settings.tempoSync)
            applyPreset (settings);
    }
    if (force && prepared)
    {
        // Lands the echo time alone, with or without tempo sync, so the first block doesn't begin
        // with a glide; the other ramps go on as they were.
        echoTimeRamp.setTarget ((float) presetValues (settings).echoMs);
        jumpToTarget (echoTimeRamp);
    }
}

void Engine::reset()
{
    for (auto& shifter : shifters)
        shifter.reset();
    howl.reset();
    std::fill (echo.begin(), echo.end(), 0.0f);
    network.clearDelayNetwork();
    noiseFilter.c1 = noiseFilter.c2 = 0.0f;
    echoWrite = 0;
    // From zero, the first sample passes the 64-sample check in vorrinPath straight away.
    sampleCounter = 0;
    wobblePhaseSlow = wobblePhaseFast = filterPhase = 0.0;
    noiseEnvelope = 0.0;
    // The seed must not be zero, as the shift and exclusive-or steps in vorrinPath would then
    // yield zero for ever.
    noiseState = 2654435769u;
    updateEffects();
    inputPeak = outputPeak = 0.0f;
}

// Every call moves the phases, ramps, echo and noise on by one sample, so it may run just once per
// frame. process skips it while the harmoniser is fully in, and the path then stands still and
// later resumes from the state it had.
double Engine::vorrinPath (float x) noexcept
{
    const double r = (double) wobbleRamp.next();
    // Both phases count in turns and are wrapped into 0..1, so they don't lose precision over a
    // long run.
    wobblePhaseSlow += 0.48 / rate;
    wobblePhaseSlow -= std::floor (wobblePhaseSlow);
    wobblePhaseFast += 7.0 / rate;
    wobblePhaseFast -= std::floor (wobblePhaseFast);
    const double p = (double) pitchRamp.next();
    double slow, fast;
    sinTurns (wobblePhaseSlow, slow);
    sinTurns (wobblePhaseFast, fast);
    // At full wobble the two sines together swing the pitch by up to 3.12 semitones either way
    // around the preset's pitch.
    const double ratio = std::exp2 ((r * (2.7 * slow + 0.42 * fast) + p) / 12.0);
    const double s = shifters[mainShifter].process (x, ratio);

    const std::size_t size = echo.size();
    // Keeps the four points of the cubic on samples already written, clear of the slot this call
    // is about to fill.
    const double delay = std::clamp ((double) echoTimeRamp.next() * 0.001 * rate, 4.0, (double) size - 4.0);
    const double f = (double) feedbackRamp.next();
    // Adding size keeps the position positive for the modulo: write index 100, delay 480 and size
    // 64328 give 63948.
    const double position = (double) echoWrite - delay + (double) size;
    const double whole = std::floor (position);
    const double read = readCatmullRom<double> (echo.data(), size, (std::size_t) whole % size, position - whole);
    // The sum is both heard and written back. The factor 0.955 makes the repeats die away even at
    // feedback 1.
    const double e = s + 0.955 * f * read;
    echo[echoWrite] = (float) e;
    echoWrite = echoWrite + 1 == size ? 0 : echoWrite + 1;

    const double a = (double) reverbRamp.next();
    const std::uint64_t n = ++sampleCounter;
    if ((n - 1) % 64 == 0)
    {
        // The network's coefficients follow the ramped amount every 64
        // samples, and only when it moved.
        if (std::fabs (a - appliedReverbAmount) > 0.0001)
        {
            appliedReverbAmount = a;
            network.updateDelayNetwork (networkParameters (a));
        }
        // Set at every check, even when the change is too small to recompute the network. A 0.1 s
        // ramp at 48000 Hz thus reaches the send in 75 steps.
        reverbSend = reverbSendFor (a);
    }
    double nl, nr;
    network.processDelayNetwork (e, e, nl, nr);

    const double magnitude = std::fabs (e);
    noiseEnvelope += (magnitude - noiseEnvelope) * (magnitude > noiseEnvelope ? envelopeRise : envelopeFall);

    auto& state = noiseState;
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // The state runs from 1 to 2^32 - 1, so the noise lies between -1 and 1.
    const auto noise = (float) ((double) state * (1.0 / 2147483648.0) - 1.0);

    // The band's centre drifts by 5 % at 0.13 Hz.
    filterPhase += 0.8168140899333463 / rate;
    if (filterPhase > 2.0 * std::numbers::pi)
        filterPhase -= 2.0 * std::numbers::pi;
    auto& nf = noiseFilter;
    if (n % 32 == 0)
    {
        // The centre moves between 788.5 and 871.5 Hz. The upper limit holds it under half the
        // sample rate, where the tangent below would run off.
        const double fc = std::clamp (830.0 * (1.0 + 0.05 * std::sin (filterPhase)), 0.001, 0.49 * rate);
        nf.g = (float) std::tan (std::numbers::pi * fc / rate);
        nf.a1 = 1.0f / ((nf.k + nf.g) * nf.g + 1.0f);
        nf.a2 = nf.a1 * nf.g;
        nf.a3 = nf.g * nf.a2;
    }
    // A state-variable filter step. c1 and c2 are its two memories and are renewed only after band
    // and low have both been taken from the old values.
    const float d = noise - nf.c2;
    const float band = nf.a1 * nf.c1 + nf.a2 * d;
    const float low = nf.c2 + nf.a2 * nf.c1 + nf.a3 * d;
    nf.c1 = 2.0f * band - nf.c1;
    nf.c2 = 2.0f * low - nf.c2;

    const double q = (double) noiseRamp.next();
    const double g = (double) gainRamp.next();
    return g * (e + 0.5 * reverbSend * (nl + nr) + (double) band * noiseEnvelope * 1.64 * q);
}

bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    const bool stereo = numChannels > 1;
    float inPeak = 0.0f, outPeak = 0.0f;

    for (int i = 0; i < numSamples; ++i)
    {
        const float left = sanitiseInput (channels[0][i]);
        const float right = stereo ? sanitiseInput (channels[1][i]) : left;
        inPeak = std::max (inPeak, std::fabs (left));
        if (stereo)
            inPeak = std::max (inPeak, std::fabs (right));
        const auto m = (float) (((double) left + (double) right) * 0.5);

        // A path runs only while its weight is above zero, so both cost time only during the
        // cross-fade. The ramps stepped inside a path stand still along with it.
        const double model = (double) modelRamp.next();
        double mid = 0.0, side = 0.0;
        if (model < 1.0)
            mid = vorrinPath (m) * (1.0 - model);
        if (model > 0.0)
        {
            // Stepped once here and shared by both harmoniser methods, so that they stay on the
            // same pitch and level while one fades into the other.
            const float lr = lowerRatio.next(), ur = upperRatio.next();
            const float lg = lowerGain.next(), ug = upperGain.next();
            const double formant = (double) formantRamp.next();
            const double width = (double) widthRamp.next();
            if (formant < 1.0)
            {
                const double a = shifters[lowerShifter].process (m, (double) lr) * (double) lg;
                const double b = shifters[upperShifter].process (m, (double) ur) * (double) ug;
                const double w = (1.0 - formant) * 0.7 * model;
                mid += (a + b) * w;
                // The lower voice leans left. At width 0 both sides get 0.7 (a + b), at 1 the left
                // gets 1.05 a + 0.35 b, and at 2 it gets 1.4 a alone.
                side += (a - b) * w * 0.5 * width;
            }
            if (formant > 0.0)
            {
                float hl, hr;
                howl.process (left, right, lr, ur, lg, ug, hl, hr);
                const double w = model * 0.5 * formant;
                mid += ((double) hl + (double) hr) * w;
                // At width 1 mid and side add up to the layer's own left and right again.
                side += ((double) hl - (double) hr) * w * width;
            }
        }

        const float k = mixRamp.next();
        const float b = bypassRamp.next();
        const float dry[2] = { left, right };
        // Mono output takes the mid alone, so the width has no effect there.
        const double v[2] = { stereo ? mid + side : mid, mid - side };
        for (int c = 0; c < numChannels; ++c)
        {
            float y = dry[c] + ((float) v[c] - dry[c]) * k;
            // Full bypass passes the input sample itself, not a blend that could round it or carry
            // over a non-finite wet value.
            if (b > 0.0f)
                y = b >= 1.0f ? dry[c] : y + (dry[c] - y) * b;
            if (! std::isfinite (y))
            {
                // A state gone non-finite would stay so: start again from
                // silence, meters included.
                reset();
                inPeak = outPeak = 0.0f;
                y = 0.0f;
            }
            channels[c][i] = y;
            outPeak = std::max (outPeak, std::fabs (y));
        }
    }

    // Peaks of this block only, the input's taken after sanitising and the output's after mix and
    // bypass.
    inputPeak = inPeak;
    outputPeak = outPeak;
    return true;
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

} // namespace orvik::vorrin
