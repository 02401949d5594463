/*
 * Adds two pitch-shifted, slowly drifting copies of the input to the dry signal. Each input sample
 * goes into a delay line per channel, and each voice reads it back through two taps whose delay
 * slides steadily, which shifts the pitch; crossfade weights hide the jump when a tap wraps. The
 * voices are then panned, summed, level-corrected, filtered and mixed with the dry sample.
 * Settings and audio are refused until prepare has succeeded. Settings reach the sample loop as
 * ramp targets, step sizes and filter coefficients, and voice levels reach handleCommand through
 * atomics.
 */
#include "Core/CDoubler/DoublerEngine.h"

#include <algorithm>
#include <cmath>

#include "Shared/CatmullRom.h"
#include "Shared/TurnSine.h"
#include "engine/util/TargetClones.h"

namespace orvik::doubler
{
namespace
{

using dsp::DoublePair;
using dsp::pairOf;

// The damping of the two sections of a fourth-order Butterworth response.
constexpr float firstSectionDamping = 1.847759f;
constexpr float secondSectionDamping = 0.76536685f;

bool within (float v, float lowest, float highest) noexcept
{
    return std::isfinite (v) && v >= lowest && v <= highest;
}

// At least one sample, so that a ramp cannot have zero length. 0.03 s at 48 kHz gives 1440.
int rampLength (double seconds, double sampleRate) noexcept
{
    return std::max (1, (int) std::lround (seconds * sampleRate));
}

// The crossfade window over a tap's phase x (0..1): a 10 % sine-squared rise,
// full weight to the middle, a 10 % fall, then silence while the tap jumps.
// Half a turn apart, the two taps' weights add up to 1.
[[gnu::always_inline]] inline DoublePair windowWeight (DoublePair x) noexcept
{
    // Works on both voices at once, one per lane. At x = 0.05 the rise is at 0.125 turn, where
    // sine squared is 0.5; the other tap, at 0.55, is at 0.375 turn and also gets 0.5.
    const auto rising = x < 0.1;
    const auto falling = (x >= 0.5) & (x < 0.6);
    const auto edge = rising | falling;
    const DoublePair flat = x < 0.5 ? pairOf (1.0) : pairOf (0.0);
    // Four fifths of the time neither voice is in a fade.
    if ((edge[0] | edge[1]) == 0)
        return flat;
    DoublePair turns = rising ? x * 2.5 : (x - 0.5) * 2.5 + 0.25;
    // One lane can be in a fade while the other is not. The idle lane's angle is set to 0, as its
    // sine is dropped in favour of the flat weight below.
    turns = edge ? turns : pairOf (0.0);
    DoublePair sine;
    sinTurns (turns, sine);
    return edge ? sine * sine : flat;
}

struct Tap
{
    std::size_t index;
    float fraction;
};

// Turns a delay in samples into a place in the circular line. One wrap is enough because the
// caller keeps delay below length. With writeIndex 10, delay 12.25 and length 7876, the position
// is -2.25 + 7876 = 7873.75, so index 7873 and fraction 0.75 towards the newer sample.
[[gnu::always_inline]] inline Tap tapAt (std::size_t writeIndex, double delay, std::size_t length) noexcept
{
    double position = (double) writeIndex - delay;
    if (position < 0.0)
        position += (double) length;
    const auto index = (std::size_t) position;
    return { index, (float) (position - (double) index) };
}

} // namespace

// The limits are inclusive, and one bad field rejects the whole set. Detune is a spread and so not
// negative, while the per-voice detunes are signed.
bool Engine::validateSettings (const Settings& s) noexcept
{
    return within (s.amount, 0.0f, 1.0f) && within (s.detune, 0.0f, 50.0f) && within (s.delay, 0.0f, 60.0f)
           && within (s.width, 0.0f, 1.0f) && within (s.mix, 0.0f, 1.0f) && within (s.modRate, 0.05f, 5.0f)
           && within (s.modDepth, 0.0f, 1.0f) && within (s.lowCut, 20.0f, 1000.0f)
           && within (s.highCut, 2000.0f, 20000.0f) && within (s.voice1Timing, 0.0f, 60.0f)
           && within (s.voice1Detune, -50.0f, 50.0f) && within (s.voice1Gain, -24.0f, 6.0f)
           && within (s.voice1Pan, -1.0f, 1.0f) && within (s.voice2Timing, 0.0f, 60.0f)
           && within (s.voice2Detune, -50.0f, 50.0f) && within (s.voice2Gain, -24.0f, 6.0f)
           && within (s.voice2Pan, -1.0f, 1.0f);
}

bool Engine::prepare (int channels, bool, double sampleRate)
{
    if (! isSupportedConfiguration (channels, sampleRate))
        return false;

    // Order matters from here on: designVoiceFilters converts times with rate, the ramps get their
    // lengths before new targets, and reset places the window phase from window and jumps the
    // ramps to the default targets.
    rate = sampleRate;
    numChannels = channels;
    // Both lines exist in mono too: a line per input channel, whatever plays.
    const auto length = (std::size_t) std::ceil (0.164 * sampleRate) + 4;
    for (auto& line : lines)
        line.assign (length, 0.0f);
    // The distance a tap slides before it wraps: 40 ms, or 1920 samples at 48 kHz.
    window = 0.04 * sampleRate;
    // Four samples short of the line, which leaves room for the interpolation's neighbours on the
    // old side without reaching samples just overwritten.
    maximumTap = (double) length - 4.0;
    driftSamples = 0.006 * sampleRate;

    const int parameterRamp = rampLength (0.03, sampleRate);
    for (auto* ramp : { &mixRamp, &amountRamp, &widthRamp, &lowCutEnable, &highCutEnable, &voiceGain[0],
                        &voiceGain[1], &voicePan[0], &voicePan[1] })
        ramp->reset (parameterRamp, ramp->target);
    for (auto& ramp : voiceDelay)
        ramp.reset (rampLength (0.05, sampleRate), ramp.target);
    bypassFade.reset (rampLength (0.01, sampleRate), bypassFade.target);

    prepared = true;
    settings = Settings {};
    designVoiceFilters (settings);
    reset();
    return true;
}

bool Engine::setSettings (const Settings& next, bool immediate)
{
    if (! prepared || ! validateSettings (next))
        return false;
    // Equal settings skip the redesign, but an immediate call still ends glides that an earlier
    // call left running.
    if (! (next == settings))
    {
        designVoiceFilters (next);
        settings = next;
    }
    if (immediate)
    {
        for (auto* ramp : { &mixRamp, &amountRamp, &widthRamp, &bypassFade, &lowCutEnable, &highCutEnable })
            jumpToTarget (*ramp);
        for (int v = 0; v < numVoices; ++v)
            for (auto* ramp : { &voiceDelay[v], &voiceGain[v], &voicePan[v] })
                jumpToTarget (*ramp);
    }
    return true;
}

// Turns settings into ramp targets, step sizes and filter coefficients. The ramps glide to their
// targets; pitchStep, driftStep, modDepth and the filter designs take effect at once. Needs a
// valid rate.
void Engine::designVoiceFilters (const Settings& s)
{
    mixRamp.setTarget (s.mix);
    amountRamp.setTarget (s.amount);
    widthRamp.setTarget (s.width);
    bypassFade.setTarget (s.bypass ? 1.0f : 0.0f);
    // The range ends switch the cuts off rather than leave a 20 Hz or a
    // 20 kHz corner in the path.
    lowCutEnable.setTarget (s.lowCut > 20.0f ? 1.0f : 0.0f);
    highCutEnable.setTarget (s.highCut < 20000.0f ? 1.0f : 0.0f);
    const float timing[numVoices] = { s.voice1Timing, s.voice2Timing };
    const float gain[numVoices] = { s.voice1Gain, s.voice2Gain };
    const float pan[numVoices] = { s.voice1Pan, s.voice2Pan };
    for (int v = 0; v < numVoices; ++v)
    {
        // As this delay glides, the taps move along the line, so a change of delay is heard as a
        // brief pitch bend rather than a click.
        voiceDelay[v].setTarget ((float) ((double) (s.delay + timing[v]) * 0.001 * rate));
        voiceGain[v].setTarget (decibelsToGain (gain[v]));
        voicePan[v].setTarget (pan[v]);
    }
    // The global detune moves the two voices apart, one up and one down.
    const double cents[numVoices] = { (double) (s.voice1Detune + s.detune), (double) (s.voice2Detune - s.detune) };
    // The change in delay per sample. A shrinking delay reads faster than real time and raises the
    // pitch: +10 cents gives 1 - 1.00579 = -0.00579, so at 48 kHz the 1920-sample window lasts
    // about 6.9 s. A new step alters only the speed of the phase, not its place, so it needs no
    // ramp.
    for (int v = 0; v < numVoices; ++v)
        pitchStep[v] = 1.0 - std::exp2 (cents[v] / 1200.0);
    driftStep = (double) s.modRate / rate;
    modDepth = (double) s.modDepth;

    // Both channels get the same coefficients. Each cut is two sections in series, and it is
    // designed even while its enable target is 0.
    for (int c = 0; c < 2; ++c)
    {
        highCut[c][0].design (s.highCut, rate, firstSectionDamping);
        highCut[c][1].design (s.highCut, rate, secondSectionDamping);
        lowCut[c][0].design (s.lowCut, rate, firstSectionDamping);
        lowCut[c][1].design (s.lowCut, rate, secondSectionDamping);
    }
}

void Engine::reset()
{
    for (auto& line : lines)
        std::fill (line.begin(), line.end(), 0.0f);
    // Restarting the seeds as well makes the drift repeat exactly after each reset.
    writeIndex = 0;
    for (int v = 0; v < numVoices; ++v)
        random[v] = seeds[v];
    driftPrevious = driftNext = pairOf (0.0);
    // At 1 the first sample draws a new target.
    driftPhase = pairOf (1.0);
    // A quarter of the window puts the first tap at full weight and the second, half a window on,
    // in its silent part, so playback does not begin inside a fade.
    windowPhase = pairOf (0.25 * window);
    for (int c = 0; c < 2; ++c)
        for (auto* filter : { &highCut[c][0], &highCut[c][1], &lowCut[c][0], &lowCut[c][1] })
            filter->clear();
    for (auto* ramp : { &mixRamp, &amountRamp, &widthRamp, &bypassFade, &lowCutEnable, &highCutEnable })
        jumpToTarget (*ramp);
    for (int v = 0; v < numVoices; ++v)
    {
        for (auto* ramp : { &voiceDelay[v], &voiceGain[v], &voicePan[v] })
            jumpToTarget (*ramp);
        publishedLevel[v].store (0.0f, std::memory_order_relaxed);
    }
    inputPeak = outputPeak = 0.0f;
}

// Works in place, sample by sample. Each dry sample is stored before the taps read the line and
// before the output overwrites the buffer.
ORVIK_CLONE_FOR_AVX2
bool Engine::process (float* const* channels, int channelCount, int numSamples)
{
    if (! prepared || ! isProcessableBlock (channels, channelCount, numChannels, numSamples))
        return false;

    const bool stereo = numChannels > 1;
    const std::size_t length = lines[0].size();
    const DoublePair w = pairOf (window);
    float inPeak = 0.0f, outPeak = 0.0f;
    float level[numVoices] = { 0.0f, 0.0f };

    for (int n = 0; n < numSamples; ++n)
    {
        float dry[2];
        for (int c = 0; c < numChannels; ++c)
        {
            dry[c] = sanitiseInput (channels[c][n]);
            inPeak = std::max (inPeak, std::fabs (dry[c]));
            lines[c][writeIndex] = dry[c];
        }

        const float m = mixRamp.next();
        const double a = (double) amountRamp.next();
        const double width = (double) widthRamp.next();
        const float p = bypassFade.next();

        // Drift: a raised-cosine glide between seeded random targets, a new
        // target mod-rate times per second.
        driftPhase += driftStep;
        if (driftPhase[0] >= 1.0 || driftPhase[1] >= 1.0)
            for (int v = 0; v < numVoices; ++v)
                if (driftPhase[v] >= 1.0)
                {
                    driftPhase[v] -= std::floor (driftPhase[v]);
                    driftPrevious[v] = driftNext[v];
                    auto& x = random[v];
                    // A xorshift step. A state of 0 would stay 0, so the seeds must be non-zero.
                    // Dividing by the largest 32-bit value maps the result to -1..1.
                    x ^= x << 13;
                    x ^= x >> 17;
                    x ^= x << 5;
                    driftNext[v] = (double) x / 4294967295.0 * 2.0 - 1.0;
                }
        DoublePair cosine; // cos (pi phase), a quarter turn on
        sinTurns (driftPhase * 0.5 + 0.25, cosine);
        const DoublePair drift = driftPrevious + (driftNext - driftPrevious) * ((1.0 - cosine) * 0.5);

        const DoublePair delay { (double) voiceDelay[0].next(), (double) voiceDelay[1].next() };
        const DoublePair gain { (double) voiceGain[0].next(), (double) voiceGain[1].next() };
        const DoublePair pan { (double) voicePan[0].next(), (double) voicePan[1].next() };

        // The phase counts samples in a window and wraps at either end: upwards for a lowered
        // pitch, downwards for a raised one. One correction is enough, since the detunes add up to
        // at most 100 cents, a step below 0.06. Both ends carry zero weight, so the wrap is
        // silent.
        DoublePair q = windowPhase + pitchStep;
        q = q >= w ? q - w : q;
        q = q < 0.0 ? q + w : q;
        windowPhase = q;
        const DoublePair o = q / w;
        DoublePair u = o + 0.5;
        u = u >= 1.0 ? u - 1.0 : u;
        const DoublePair weightA = windowWeight (o);
        const DoublePair weightB = windowWeight (u);

        const DoublePair amount = pairOf (a);
        // Amount scales the delay, the drift and the slide alike, so at half amount the pitch
        // shift is also about half. At 0 both taps rest on the two-sample minimum.
        const DoublePair base = amount * delay + drift * (driftSamples * modDepth) * amount;
        const DoublePair lowest = pairOf (2.0), highest = pairOf (maximumTap);
        // The lower limit keeps the interpolation's newer neighbours on samples already written.
        // The upper one can be reached at 60 + 60 ms delay, 6 ms drift and nearly 40 ms of window,
        // but a tap past 0.6 of the window has no weight, so what is heard stays within about 150
        // ms.
        const DoublePair tapA = dsp::minPair (dsp::maxPair (base + o * w * amount, lowest), highest);
        const DoublePair tapB = dsp::minPair (dsp::maxPair (base + u * w * amount, lowest), highest);

        const DoublePair spread = pan * width;
        const DoublePair one = pairOf (1.0);
        // A voice keeps full level on the side it leans to and loses level only on the other. Pan
        // 0.5 at full width gives 0.5 left and 1 right; width 0 centres both voices.
        const DoublePair panGain[2] = { stereo ? dsp::minPair (one, one - spread) : one,
                                        stereo ? dsp::minPair (one, one + spread) : one };

        float wet[2] = { 0.0f, 0.0f };
        for (int v = 0; v < numVoices; ++v)
        {
            const auto atA = tapAt (writeIndex, tapA[v], length);
            const auto atB = tapAt (writeIndex, tapB[v], length);
            for (int c = 0; c < numChannels; ++c)
            {
                const float* line = lines[c].data();
                const double sampleA = (double) readCatmullRom (line, length, atA.index, atA.fraction);
                const double sampleB = (double) readCatmullRom (line, length, atB.index, atB.fraction);
                const auto voice = (float) ((sampleA * weightA[v] + sampleB * weightB[v]) * gain[v] * panGain[c][v]);
                wet[c] += voice;
                // The level is taken after gain and pan but before the level correction, filters
                // and mix, as the peak over the block and the channels.
                level[v] = std::max (level[v], std::fabs (voice));
            }
        }

        const float h = highCutEnable.next();
        const float l = lowCutEnable.next();
        bool finite = true;
        float out[2];
        for (int c = 0; c < numChannels; ++c)
        {
            // Two centred voices give 1 + 1 = 2, so their sum is divided by about 1.41. Voices
            // panned hard apart leave one per channel and no division. The floor of 1 stops a
            // channel with little pan gain from being boosted.
            const double gainSum = panGain[c][0] * panGain[c][0] + panGain[c][1] * panGain[c][1];
            const float x = (float) ((double) wet[c] / std::sqrt (std::max (1.0, gainSum)));
            // The filters run even when their cut is faded out, so their states follow the signal
            // and a cut can fade in without a cold start.
            const float lowPassed = highCut[c][1].lowPass (highCut[c][0].lowPass (x));
            const float y = x + h * (lowPassed - x);
            const float highPassed = lowCut[c][1].highPass (lowCut[c][0].highPass (y));
            const float z = y + l * (highPassed - y);
            float o2 = dry[c] + (z - dry[c]) * m;
            if (p > 0.0f)
                o2 = p >= 1.0f ? dry[c] : o2 + (dry[c] - o2) * p;
            out[c] = o2;
            finite = finite && std::isfinite (o2);
        }
        // Checked for the whole frame before a channel is written, so a bad frame goes out as
        // silence on all channels.
        if (! finite)
        {
            // A state gone non-finite would stay so: start again from
            // silence, meters included.
            reset();
            inPeak = outPeak = 0.0f;
            level[0] = level[1] = 0.0f;
            for (int c = 0; c < numChannels; ++c)
                channels[c][n] = 0.0f;
            // Skips the index step below: reset has set writeIndex to 0, and the next sample is to
            // be stored there.
            continue;
        }
        for (int c = 0; c < numChannels; ++c)
        {
            channels[c][n] = out[c];
            outPeak = std::max (outPeak, std::fabs (out[c]));
        }

        if (++writeIndex == length)
            writeIndex = 0;
    }

    inputPeak = inPeak;
    outputPeak = outPeak;
    // Published once per block, as linear peaks. Relaxed order is enough because each level stands
    // alone and guards no other data.
    for (int v = 0; v < numVoices; ++v)
        publishedLevel[v].store (level[v], std::memory_order_relaxed);
    return true;
}

void Engine::fillMeters (MeterSnapshot& meters) const
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

// Answers only the "display" operation, with the two voices' latest block peaks; other messages
// get an empty var.
juce::var Engine::handleCommand (const juce::var& message, const float*, std::size_t)
{
    if (message.getProperty ("op", {}).toString() != "display")
        return {};
    juce::Array<juce::var> levels;
    for (const auto& level : publishedLevel)
        levels.add (level.load (std::memory_order_relaxed));
    auto* reply = new juce::DynamicObject();
    reply->setProperty ("levels", levels);
    // The var takes a counted reference to the new object, which frees it when the last holder
    // lets go.
    return juce::var (reply);
}

} // namespace orvik::doubler
