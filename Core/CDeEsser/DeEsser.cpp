/*
 * Weights the tonal and the sibilant part of a mono or stereo program with separate gains. Each
 * sample first updates a detector that compares band power with full power over a sliding window;
 * its yes or no is smoothed into a presence between 0 and 1, and that presence shares the delayed
 * audio between the two gains. prepare must succeed before setSettings or process accepts
 * anything. updateFilters turns settings into coefficients and ramp targets, process consumes them
 * sample by sample, and reset clears the signal memory when preparing and after a non-finite
 * output.
 */
#include "Core/CDeEsser/DeEsser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Core/CDeEsser/DeEsserParameters.h"
#include "engine/SettingsGate.h"

namespace orvik::deesser
{
namespace
{

// A power ratio of -68 dB per detector channel and window sample keeps the
// ratio finite and near 0 in silence.
constexpr double powerFloor = 1.584893192461114e-7;

// Below this part of the threshold a detected sibilant is released again.
constexpr double releaseHysteresis = 0.89;

// The lowest value of both part gains. partGain makes it true silence, where the plain conversion
// would leave a gain of about 0.000016.
constexpr float mutedDb = -96.0f;

// NaN and infinity become 0 and the rest is held within +-64, because one non-finite sample would
// stay in the recursive filters and the running sums.
float sanitise (float x) noexcept
{
    if (! std::isfinite (x))
        return 0.0f;
    return std::clamp (x, -64.0f, 64.0f);
}

// The factor is ln(10) / 20, so 6 dB gives exp(0.6908), about 1.995.
float decibelsToGain (float dB) noexcept
{
    return std::exp (dB * 0.115129255f);
}

float partGain (float dB) noexcept
{
    return dB <= mutedDb ? 0.0f : decibelsToGain (dB);
}

// tan(pi f / fs) with the corner kept clear of Nyquist.
double prewarp (double frequency, double rate) noexcept
{
    // At 44100 Hz the corner stops at 19845 Hz, so a detector top of 20 kHz stays below Nyquist,
    // where the tangent has its pole.
    return std::tan (std::numbers::pi * std::min (frequency, 0.45 * rate) / rate);
}

// The step of a one-pole smoother that covers about 63 % of the way to its target in the given
// time. A time of 0 gives 1, an immediate jump, and avoids the division by zero.
double smoothingCoefficient (double seconds, double rate) noexcept
{
    return seconds > 0.0 ? 1.0 - std::exp (-1.0 / (seconds * rate)) : 1.0;
}

int rampLength (double rate, double seconds) noexcept
{
    return std::max (1, (int) std::lround (seconds * rate));
}

// The settings' ranges, from the parameter list; built on the message side
// by the engine's first preparation. The mix is kept in percent.
const SettingsGate<Settings>& settingsGate()
{
    using Gate = SettingsGate<Settings>;
    // The solos, band mode, audition and bypass are bools without a range to check, so they are
    // not listed.
    static const Gate gate (buildDeEsserParameterDescriptors(),
                            { Gate::plain ("sensitivity", &Settings::sensitivity), Gate::plain ("smoothing", &Settings::smoothing),
                              Gate::plain ("tonal", &Settings::tonal), Gate::plain ("sibilance", &Settings::sibilance),
                              Gate::plain ("mix", &Settings::mix), Gate::plain ("output", &Settings::output),
                              Gate::plain ("frequency", &Settings::frequency), Gate::plain ("detector-low", &Settings::detectorLow),
                              Gate::plain ("detector-high", &Settings::detectorHigh),
                              Gate::plain ("detector-attack", &Settings::detectorAttack),
                              Gate::plain ("detector-release", &Settings::detectorRelease) });
    return gate;
}

} // namespace

double Engine::FirstOrderHighPass::process (double x) noexcept
{
    const double y = b0 * (x - x1) - a1 * y1;
    x1 = x;
    y1 = y;
    return y;
}

// The memory holds plain past inputs and outputs, so updateFilters can replace the coefficients
// mid-stream without converting any state.
double Engine::Biquad::process (double x) noexcept
{
    const double y = c.b0 * x + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

// A refused call returns before anything is written. A successful one goes back to the default
// settings, so the caller's own settings must be applied again afterwards.
bool Engine::prepare (int numChannels, double rate)
{
    if (numChannels < 1 || numChannels > 2 || ! std::isfinite (rate) || rate < 44100.0 || rate > 192000.0)
        return false;

    settingsGate();
    sampleRate = rate;
    channels = numChannels;

    // Room for the longest look-ahead, lround(0.025 x rate), and the sample
    // written before it is read.
    ringLength = (int) std::floor (0.025 * rate) + 2;
    // Both channels get rings even in a mono engine, because an external key always runs two
    // detectors and each writes its own ring.
    for (int ch = 0; ch < 2; ++ch)
    {
        audioRing[ch].assign ((std::size_t) ringLength, 0.0f);
        detectorRing[ch].assign ((std::size_t) ringLength, 0.0f);
    }
    windowLength = std::max (1, (int) std::lround (0.026 * rate));
    bandWindow.assign ((std::size_t) windowLength, 0.0);
    fullWindow.assign ((std::size_t) windowLength, 0.0);

    const int gainRamp = rampLength (rate, 0.02);
    const int switchRamp = rampLength (rate, 0.01);
    tonalGain.reset (gainRamp, 1.0f);
    sibilanceGain.reset (gainRamp, 1.0f);
    mix.reset (gainRamp, 1.0f);
    outputGain.reset (gainRamp, 1.0f);
    bypass.reset (switchRamp, 0.0f);
    audition.reset (switchRamp, 0.0f);

    prepared = true;
    settings = Settings {};
    lookAhead = lookAheadFor (settings);
    updateFilters (settings);
    // Comes last because it jumps the ramps to the targets updateFilters has just set; the first
    // block then starts without a fade.
    reset();
    return true;
}

int Engine::lookAheadFor (const Settings& s) const noexcept
{
    // Half of the smoothing, in milliseconds, as samples: 25 ms at 48 kHz gives 25 x 0.0005 x
    // 48000 = 600.
    return lowLatency ? 0 : (int) std::lround ((double) s.smoothing * 0.0005 * sampleRate);
}

bool Engine::setSettings (const Settings& s, bool immediate)
{
    if (! prepared || ! settingsGate().accepts (s))
        return false;

    // Worked out even when the settings are unchanged, since the low-latency flag can move the
    // look-ahead on its own. A refused change leaves settings, filters and ramps as they were.
    const int newLookAhead = lookAheadFor (s);
    if (immediate)
        lookAhead = newLookAhead;
    else if (newLookAhead != lookAhead)
        return false;

    if (! (s == settings))
    {
        updateFilters (s);
        settings = s;
    }
    if (immediate)
        jumpRamps();
    return true;
}

// Replaces coefficients at once but leaves filter memories alone; gains and switches only get new
// targets, which process approaches by ramp.
void Engine::updateFilters (const Settings& s) noexcept
{
    const double rate = sampleRate;

    // Detector high-pass: third-order Butterworth as a first-order section
    // and a Q = 1 biquad.
    {
        const double k = prewarp (s.detectorLow, rate);
        const double b0 = 1.0 / (1.0 + k);
        const double a1 = (k - 1.0) / (1.0 + k);
        const double n = 1.0 / (1.0 + k + k * k);
        const BiquadCoefficients second { n, -2.0 * n, n, 2.0 * (k * k - 1.0) * n, (1.0 - k + k * k) * n };
        for (int ch = 0; ch < 2; ++ch)
        {
            detectorHighPass1[ch].b0 = b0;
            detectorHighPass1[ch].a1 = a1;
            detectorHighPass2[ch].c = second;
        }
    }

    // The gain at 0 Hz is 1, since numerator and denominator both sum to 4 k^2 n. In split mode
    // dry minus low therefore holds no constant part.
    const auto butterworthLowPass = [rate] (double frequency) {
        const double k = prewarp (frequency, rate);
        const double n = 1.0 / (1.0 + std::numbers::sqrt2 * k + k * k);
        const double b0 = k * k * n;
        return BiquadCoefficients { b0, 2.0 * b0, b0, 2.0 * (k * k - 1.0) * n, (1.0 - std::numbers::sqrt2 * k + k * k) * n };
    };

    // At 20 kHz the detector band stays open upwards; from 19 kHz down the
    // low-pass is fully in.
    const auto detectorTop = butterworthLowPass (s.detectorHigh);
    const auto crossoverDesign = butterworthLowPass (s.frequency);
    for (int ch = 0; ch < 2; ++ch)
    {
        detectorLowPass[ch].c = detectorTop;
        crossover[ch].c = crossoverDesign;
    }
    detectorLowPassBlend = std::clamp ((20000.0 - (double) s.detectorHigh) / 1000.0, 0.0, 1.0);

    // A power ratio: 12.82 dB at 0 % down to -24.38 dB at 100 %.
    threshold = std::pow (10.0, (12.82 - 0.372 * (double) s.sensitivity) / 10.0);

    // Without a time of its own, the attack is a twelfth and the release an eighth of the
    // smoothing: 25 ms gives about 2.08 ms and 3.125 ms.
    const double attackSeconds = s.detectorAttack > 0.0f ? s.detectorAttack / 1000.0 : s.smoothing / 12000.0;
    const double releaseSeconds = s.detectorRelease > 0.0f ? s.detectorRelease / 1000.0 : s.smoothing / 8000.0;
    attackCoefficient = smoothingCoefficient (attackSeconds, rate);
    releaseCoefficient = smoothingCoefficient (releaseSeconds, rate);

    tonalGain.setTarget (partGain (s.tonal));
    sibilanceGain.setTarget (partGain (s.sibilance));
    mix.setTarget (s.mix * 0.01f);
    outputGain.setTarget (decibelsToGain (s.output));
    bypass.setTarget (s.bypass ? 1.0f : 0.0f);
    audition.setTarget (s.detectorAudition ? 1.0f : 0.0f);
}

void Engine::jumpRamps() noexcept
{
    for (auto* ramp : { &tonalGain, &sibilanceGain, &mix, &outputGain, &bypass, &audition })
        ramp->reset (ramp->length, ramp->target);
}

// Clears signal memory but keeps settings, coefficients and look-ahead. The windows and their sums
// must be cleared together, because process subtracts each old slot from the sum. Nothing is
// allocated, so process can call it.
void Engine::reset() noexcept
{
    for (int ch = 0; ch < 2; ++ch)
    {
        detectorHighPass1[ch].x1 = detectorHighPass1[ch].y1 = 0.0;
        for (auto* filter : { &detectorHighPass2[ch], &detectorLowPass[ch], &crossover[ch] })
            filter->x1 = filter->x2 = filter->y1 = filter->y2 = 0.0;
        std::fill (audioRing[ch].begin(), audioRing[ch].end(), 0.0f);
        std::fill (detectorRing[ch].begin(), detectorRing[ch].end(), 0.0f);
    }
    writeIndex = 0;
    std::fill (bandWindow.begin(), bandWindow.end(), 0.0);
    std::fill (fullWindow.begin(), fullWindow.end(), 0.0);
    windowIndex = 0;
    bandSum = fullSum = bandFresh = fullFresh = 0.0;
    previouslyDetected = false;
    sibilancePresence = 0.0;
    jumpRamps();
    inputPeak = outputPeak = gainReductionDb = 0.0f;
}

// Keeps the pointers, not the samples: they must stay valid, and hold as many samples as each
// block, until the key is cleared.
void Engine::setExternalKey (const float* const* keys, int numKeys) noexcept
{
    keyChannels = keys;
    keyCount = keys != nullptr ? std::clamp (numKeys, 0, 2) : 0;
}

bool Engine::process (float* const* io, int numChannels, int numSamples)
{
    if (io == nullptr || ! prepared || numSamples < 0 || numChannels != channels)
        return false;
    for (int ch = 0; ch < numChannels; ++ch)
        if (io[ch] == nullptr)
            return false;

    inputPeak = outputPeak = 0.0f;
    double minimumGain = 1.0;
    const bool keyed = keyChannels != nullptr && keyCount > 0;
    const int detectorChannels = keyed ? 2 : numChannels;
    const int n = ringLength;
    // Scaled like the sums it is added to: mono at 48 kHz has a window of 1248 samples, so the
    // floor is about 0.000198.
    const double floorPower = powerFloor * detectorChannels * windowLength;

    // With both solos or none both parts sound; one solo drops the other part.
    const bool keepTonal = ! (settings.sibilanceSolo && ! settings.tonalSolo);
    const bool keepSibilance = ! (settings.tonalSolo && ! settings.sibilanceSolo);

    for (int i = 0; i < numSamples; ++i)
    {
        float x[2] = { 0.0f, 0.0f };
        for (int ch = 0; ch < numChannels; ++ch)
        {
            x[ch] = sanitise (io[ch][i]);
            inputPeak = std::max (inputPeak, std::fabs (x[ch]));
        }

        double bandPower = 0.0, fullPower = 0.0;
        for (int d = 0; d < detectorChannels; ++d)
        {
            // A single key channel feeds both detectors.
            const double s = keyed ? (double) sanitise (keyChannels[d < keyCount ? d : 0][i]) : (double) x[d];
            const double h = detectorHighPass2[d].process (detectorHighPass1[d].process (s));
            const double l = detectorLowPass[d].process (h);
            // The low-pass runs even at blend 0, so its state is current when the blend rises.
            const double v = h + detectorLowPassBlend * (l - h);
            detectorRing[d][(std::size_t) writeIndex] = (float) v;
            bandPower += v * v;
            fullPower += s * s;
        }

        // Running sums drift with rounding; once per window they are replaced
        // by the exactly summed window.
        auto& oldBand = bandWindow[(std::size_t) windowIndex];
        auto& oldFull = fullWindow[(std::size_t) windowIndex];
        bandSum += bandPower - oldBand;
        fullSum += fullPower - oldFull;
        oldBand = bandPower;
        oldFull = fullPower;
        bandFresh += bandPower;
        fullFresh += fullPower;
        // At the wrap the fresh sums cover exactly the samples now in the window, so the swap
        // removes only rounding error.
        if (++windowIndex == windowLength)
        {
            windowIndex = 0;
            bandSum = bandFresh;
            fullSum = fullFresh;
            bandFresh = fullFresh = 0.0;
        }

        // Drift can push a running sum slightly below 0, hence the clamps.
        const double ratio = std::max (0.0, bandSum) / (floorPower + std::max (0.0, fullSum));
        // At 50 % sensitivity the threshold is about 0.264, and a detected sibilant holds until
        // the ratio falls to about 0.235.
        const bool detected = ratio > (previouslyDetected ? releaseHysteresis * threshold : threshold);
        previouslyDetected = detected;
        const double target = detected ? 1.0 : 0.0;
        sibilancePresence += (target - sibilancePresence) * (target > sibilancePresence ? attackCoefficient : releaseCoefficient);
        const double m = sibilancePresence;

        // Ramps advance once per frame, outside the channel loop, so both channels get the same
        // gains.
        const double t = tonalGain.next();
        const double g = sibilanceGain.next();
        const double wetMix = mix.next();
        const double o = outputGain.next();
        const double bypassAmount = bypass.next();
        const double auditionAmount = audition.next();

        // Adding n keeps the index from going negative: with n = 1202, write index 100 and
        // look-ahead 600 it reads slot 702.
        const int r = (writeIndex + n - lookAhead) % n;
        const double tonalPart = keepTonal ? (1.0 - m) * t : 0.0;
        const double sibilantPart = keepSibilance ? m * g : 0.0;
        const double wideGain = tonalPart + sibilantPart;

        for (int ch = 0; ch < numChannels; ++ch)
        {
            // Written before the read, because at look-ahead 0 both use the same slot.
            audioRing[ch][(std::size_t) writeIndex] = x[ch];
            const double dry = audioRing[ch][(std::size_t) r];
            double processed = wideGain * dry;
            if (settings.split)
            {
                const double low = crossover[ch].process (dry);
                // With both gains at 1 and both parts kept, the two parts add up to dry again,
                // whatever the crossover does to the phase.
                const double tonal = keepTonal ? ((1.0 - m) * dry + m * low) * t : 0.0;
                const double sibilant = keepSibilance ? (dry - low) * m * g : 0.0;
                processed = tonal + sibilant;
            }
            double w = (dry + (processed - dry) * wetMix) * o;
            if (auditionAmount > 0.0)
                w += ((double) detectorRing[ch][(std::size_t) r] * o - w) * auditionAmount;
            // Applied last, so bypass overrides audition and output gain. At full bypass the
            // delayed input is assigned directly, free of rounding, and the latency stays the
            // same.
            if (bypassAmount > 0.0)
                w = bypassAmount >= 1.0 ? dry : w + (dry - w) * bypassAmount;

            auto out = (float) w;
            if (! std::isfinite (out))
            {
                // The bad value may sit in any recursive state, so everything is cleared; the
                // peaks restart here too.
                reset();
                out = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (out));
            io[ch][i] = out;
        }

        minimumGain = std::min (minimumGain, std::fabs (wideGain));
        writeIndex = (writeIndex + 1) % n;
    }

    // The wide gain is tracked in both band modes; gains above unity do not
    // count as reduction.
    gainReductionDb = (float) (-20.0 * std::log10 (std::max (1e-5, minimumGain)));
    return true;
}

// Peaks and reduction cover the latest block, while sibilance is the presence after its last
// sample.
void Engine::fillMeters (MeterSnapshot& meters) const noexcept
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
    meters[MeterSnapshot::gainReductionDb] = gainReductionDb;
    meters[MeterSnapshot::sibilance] = (float) sibilancePresence;
}

} // namespace orvik::deesser
