/*
 * Corrects pitch by reading a delay line with two crossfaded taps whose delay drifts at the rate
 * the correction asks for. For each sample, processBlock stores the input, feeds the analysis,
 * applies the estimates that are due, smooths the correction and grain length, and mixes the taps
 * with the delayed dry signal. Settings arrive through setSettings and become coefficients in
 * applySettings; a change of mode also restarts the delay and the analysis. prepare must succeed
 * before process does anything. The audio thread leaves its statistics in atomics, which query
 * reads or takes.
 */
#include "Core/CTune/TuneEngine.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Shared/TurnSine.h"
#include "engine/CoreFrame.h"
#include "engine/dsp/FastMath.h"

namespace orvik::tune
{

namespace
{

// x - floor (x). The phase steps by far less than a turn, so x lies in
// [-1, 2) and one add or subtract gives the same result as the floor.
inline double fractionalPart (double x) noexcept
{
    if (x >= 0.0 && x < 1.0)
        return x;
    if (x >= -1.0 && x < 2.0)
        return x < 0.0 ? x + 1.0 : x - 1.0;
    // The cast truncates towards zero, so negatives need one more step down: -1.5 gives -1, then
    // -2, and a result of 0.5.
    double whole = (double) (std::int64_t) x;
    if (whole > x)
        whole -= 1.0;
    return x - whole;
}

// cos (2 pi phase) for 0 <= phase < 1: sin (2 pi (phase + 1/4)) by the
// odd series of Shared/TurnSine.h, its polynomial in y^2 evaluated in
// Estrin's order, whose terms do not wait on each other as Horner's do: the
// phase of each sample waits on this value.
inline double cosTurns (double phase) noexcept
{
    // Folds the angle into a quarter turn either side of 0, where the series is used. Phase 0.4
    // becomes 0.65, then -0.35, then -0.15, and sin (2 pi * -0.15) = -0.81 is cos (2 pi * 0.4).
    double y = phase + 0.25;
    y = y >= 1.0 ? y - 1.0 : y;
    y = y >= 0.5 ? y - 1.0 : y;
    y = y > 0.25 ? 0.5 - y : y;
    y = y < -0.25 ? -0.5 - y : y;
    const auto& c = detail::turnSine.c;
    const double z = y * y, z2 = z * z, z4 = z2 * z2, z8 = z4 * z4;
    const double q0 = c[0] + c[1] * z, q1 = c[2] + c[3] * z, q2 = c[4] + c[5] * z, q3 = c[6] + c[7] * z, q4 = c[8] + c[9] * z;
    const double r0 = q0 + q1 * z2, r1 = q2 + q3 * z2, r2 = q4 + c[10] * z2;
    return y * ((r0 + r1 * z4) + r2 * z8);
}

// An addition to a float the message side reads, as one read-modify-write.
inline void addTo (std::atomic<float>& value, double amount) noexcept
{
    float expected = value.load (std::memory_order_relaxed);
    // A failed exchange reloads expected, so the sum is redone on the current value. A separate
    // load and store could write back a total that query had just taken.
    while (! value.compare_exchange_weak (expected, expected + (float) amount, std::memory_order_relaxed))
    {
    }
}

// The largest magnitude among the finite samples, eight at a time where it
// can (all exponent bits set is infinite or NaN).
inline float finitePeak (const float* x, int n) noexcept
{
    float peak = 0.0f;
    int i = 0;
    if (n >= 8)
    {
        dsp::FloatOctet largest {};
        for (; i + 8 <= n; i += 8)
        {
            dsp::BitsOctet bits;
            __builtin_memcpy (&bits, x + i, sizeof bits);
            // Works on the bits so that a NaN is zeroed before it meets a floating-point
            // comparison. Twenty samples take two rounds here and leave four for the scalar loop.
            const dsp::BitsOctet finite = (bits & 0x7f800000) != 0x7f800000;
            bits = finite ? (bits & 0x7fffffff) : dsp::BitsOctet {};
            dsp::FloatOctet magnitude;
            __builtin_memcpy (&magnitude, &bits, sizeof magnitude);
            largest = largest < magnitude ? magnitude : largest;
        }
        for (int k = 0; k < 8; ++k)
            peak = std::max (peak, largest[k]);
    }
    for (; i < n; ++i)
        if (std::isfinite (x[i]))
            peak = std::max (peak, std::fabs (x[i]));
    return peak;
}

inline float takeOrRead (std::atomic<float>& value, bool reset) noexcept
{
    // The exchange reads and clears in one step, so an addition from the audio thread lands either
    // in this reply or in the next.
    return reset ? value.exchange (0.0f, std::memory_order_relaxed) : value.load (std::memory_order_relaxed);
}

} // namespace

RackEngine::RackEngine()
{
    // The correction settings of the defaults, before any preparation.
    correction = deriveCorrection (lastAccepted, false);
    analysis.prepare (sampleRate);
    computeCoefficients();
}

// On an unsupported configuration the engine stays unprepared and processBlock refuses to run. The
// rate is stored before the coefficients and the reset, which both depend on it.
bool RackEngine::prepare (int channels, bool, double fs) noexcept
{
    numChannels = channels;
    if (! isSupportedConfiguration (channels, fs))
    {
        prepared = false;
        return false;
    }
    sampleRate = fs;
    latency = latencyOfMode (correction.effectiveMode, fs);
    analysis.prepare (fs);
    computeCoefficients();
    resetProcessing();
    // Set before setSettings because applySettings adjusts the latency and restarts the analysis
    // on a mode change only when prepared.
    prepared = true;
    // The low-latency flag may have moved since these were accepted; they
    // passed the check then, so they pass it now.
    setSettings (lastAccepted, true);
    return true;
}

bool RackEngine::setSettings (const RackSettings& next, bool) noexcept
{
    if (! isValidSettings (next))
        return false;
    // The settings are kept as given, not as derived, so that prepare can derive them again under
    // another low-latency flag.
    lastAccepted = next;
    return applySettings (deriveCorrection (next, lowLatency));
}

bool RackEngine::applySettings (const CorrectionSettings& next) noexcept
{
    if (! isValidSettings (next))
        return false;
    const auto previousMode = correction.effectiveMode;
    correction = next;
    computeCoefficients();
    // The mode determines the latency and the hop, so audio and estimates gathered under the old
    // one cannot be carried over. The output is silent until the new delay fills.
    if (correction.effectiveMode != previousMode && prepared)
    {
        latency = latencyOfMode (correction.effectiveMode, sampleRate);
        analysis.prepare (sampleRate);
        resetProcessing();
    }
    // Applies a new scale to the note being held without waiting for the next estimate. After a
    // mode change voiced is false and this is skipped.
    if (voiced)
        retarget (chooseScaleNote (correction, detectedMidi));
    return true;
}

void RackEngine::computeCoefficients() noexcept
{
    const double h = correction.hardNatural;
    const double fs = sampleRate;
    // Time constant of the glide: h = 50 gives 38 ms and h = 100 gives 100 ms. At h = 0 it is
    // zero, which would divide by zero below, so the coefficients become 1 and the correction
    // jumps.
    const double retuneSeconds = (0.0047 * h + 0.53) * h * 0.001;
    // Both branches give 2.0 at h = 50, so the speed-up has no step there.
    const double g = h <= 50.0 ? 1.0 + 0.02 * h : 2.0 + 0.006 * (h - 50.0);
    if (retuneSeconds > 0.0)
    {
        const double h4 = (h / 100.0) * (h / 100.0) * (h / 100.0) * (h / 100.0);
        slow = 1.0 - std::exp (-1.0 / (fs * retuneSeconds));
        attack = 1.0 - std::exp (-(1.36 + 1.34 * h4) / (fs * retuneSeconds));
        fast = 1.0 - std::exp (-g / (fs * retuneSeconds));
    }
    else
    {
        slow = attack = fast = 1.0;
    }
    // At least 0.1 s: h = 50 would give 0.077 and is raised, h = 100 gives 0.174.
    hold = (std::int64_t) (std::max (4.0 * retuneSeconds / g, 0.1) * fs);
    periodCoefficient = 1.0 - std::exp (-1.0 / (0.02 * fs));
    // A full fade takes 5 ms, 240 samples at 48 kHz.
    wetStep = 1.0 / (0.005 * fs);
}

// Restarts the sample clock that queued estimates are dated in, so the analysis must be reset
// along with it, as both callers do.
void RackEngine::resetProcessing() noexcept
{
    std::fill (audio.begin(), audio.end(), Frame {});
    writeIndex = 0;
    now = 0;
    // Zero marks that there is no earlier grain, which skips the re-pivot on the first sample.
    previousGrain = 0.0;
    // At half a turn the window gives tap B full weight. In STUDIO that tap then sits exactly on
    // the dry delay, so a voice fades in aligned.
    phase = 0.5;
    targetPeriod = smoothedPeriod = sampleRate / 220.0;
    voiced = false;
    frequency = 0.0;
    publishedCorrection = smoothedCorrection = 0.0;
    wet = 0.0;
    retuneCounter = 0;
    noteChange = false;
    targetNote = -1;
}

// A repeated note leaves the running glide alone. noteChange tells a move between notes from an
// entry after silence, where targetNote is -1; the two use different speeds.
void RackEngine::retarget (int note) noexcept
{
    if (note == targetNote)
        return;
    retuneCounter = 0;
    noteChange = targetNote >= 0;
    targetNote = note;
}

void RackEngine::applyPitchEstimate (const PitchEstimate& e) noexcept
{
    if (! e.voiced)
    {
        // detectedMidi is kept, so the published pitch holds its last value while unvoiced.
        voiced = false;
        frequency = 0.0;
        targetNote = -1;
        return;
    }
    voiced = true;
    frequency = e.frequency;
    detectedMidi = e.midi;
    targetPeriod = sampleRate / frequency;
    retarget (chooseScaleNote (correction, e.midi));

    // Must match the hop counts in Analysis::push. At 48 kHz an estimate stands for 5.3 ms in
    // STUDIO and 2.7 ms otherwise.
    const double hopSeconds = analysis.decimation() * (correction.effectiveMode == studio ? 64.0 : 32.0) / sampleRate;
    addTo (voicedSeconds, hopSeconds);
    const long n = std::lround (e.midi);
    // Adding 12 before the second remainder keeps negative notes in range: -1 maps to class 11.
    addTo (pitchClassWeights[(std::size_t) (((n % 12) + 12) % 12)], e.confidence * hopSeconds);
    const double cents = (e.midi - (double) n) * 100.0;
    // Near the midpoint between two semitones the sign of the drift is arbitrary, so those
    // estimates are left out: 69.2 counts as 20 cents, 69.48 does not.
    if (std::fabs (cents) < 45.0)
    {
        addTo (driftSum, e.confidence * hopSeconds * cents);
        addTo (driftWeight, e.confidence * hopSeconds);
    }
}

bool RackEngine::process (float* const* channels, int channelCount, int numSamples) noexcept
{
    if (channels == nullptr || numSamples < 0 || channelCount != numChannels)
        return false;
    inputPeak = outputPeak = 0.0f;
    for (int ch = 0; ch < channelCount; ++ch)
    {
        if (channels[ch] == nullptr)
            return false;
        // Measured before processBlock, which overwrites the same buffers.
        inputPeak = std::max (inputPeak, finitePeak (channels[ch], numSamples));
    }
    return processBlock (channels, numSamples);
}

bool RackEngine::processBlock (float* const* channels, int numSamples) noexcept
{
    if (! prepared)
        return false;
    if (numSamples == 0)
        return true;
    float* left = channels[0];
    float* right = numChannels == 2 ? channels[1] : nullptr;
    // Both channels on one buffer are refused, since writing the left output would overwrite the
    // right one's.
    if (left == nullptr || (numChannels == 2 && (right == nullptr || right == left)))
        return false;

    const bool stereo = numChannels == 2;
    const auto ctx = context();
    const std::int32_t mode = correction.effectiveMode;
    const double grainScale = mode == studio ? 4.0 : 2.0;
    const double pivotBase = mode == studio ? 0.5 : 0.0;
    const double longestGrain = grainScale * sampleRate / 65.0;
    const double shortestGrain = grainScale * sampleRate / 1200.0;
    // Bypass and a zero amount mute the wet part only; the dry signal keeps its delay, so the
    // latency does not change.
    const double wetTargetWhenVoiced = correction.amount > 0.0 && ! correction.bypass ? 1.0 : 0.0;
    const double attackSamples = 0.1 * sampleRate;
    const double amount = correction.amount;
    const double dryDelay = latency;
    constexpr int ringMask = audioRingSize - 1;
    // cos (2 pi phase) of the window, which the next sample's re-pivot
    // reads again while the phase has not moved.
    double cosOfPhase = 0.0;
    bool cosValid = false;

    for (int i = 0; i < numSamples; ++i)
    {
        float in0 = left[i], in1 = stereo ? right[i] : 0.0f;
        in0 = std::isfinite (in0) ? in0 : 0.0f;
        in1 = std::isfinite (in1) ? in1 : 0.0f;
        audio[(std::size_t) writeIndex] = { { in0, in1 } };
        analysis.push (in0, stereo ? in1 : in0, numChannels, now, ctx);

        PitchEstimate e;
        // now - latency is the time of the sample leaving the delay, so a pitch takes effect
        // together with the audio it was measured on. Several estimates may fall due at once.
        while (analysis.takeDue (now - latency, e))
            applyPitchEstimate (e);
        ++now;

        // A detected 60.3 with target 60 and full amount asks for -0.3 semitones. Without a voice
        // the correction glides back to 0.
        const double target = voiced && targetNote >= 0 ? std::clamp ((targetNote - detectedMidi) * amount, -12.0, 12.0) : 0.0;
        // After a note change the fast speed lasts for hold samples; after an onset the attack
        // speed lasts 0.1 s. Both then give way to slow.
        const double coefficient = noteChange ? (retuneCounter < hold ? fast : slow) : ((double) retuneCounter < attackSamples ? attack : slow);
        smoothedCorrection += (target - smoothedCorrection) * coefficient;
        ++retuneCounter;

        smoothedPeriod += (targetPeriod - smoothedPeriod) * periodCoefficient;
        const double grain = std::max (std::min (grainScale * smoothedPeriod, longestGrain), shortestGrain);

        if (previousGrain > 0.0 && previousGrain != grain)
        {
            // Keeps the delay of the louder tap where it was.
            const double a = 0.5 + 0.5 * (cosValid ? cosOfPhase : cosTurns (phase));
            const double b = 1.0 - a;
            const double o = phase < 0.5 ? 0.5 : -0.5;
            const double a4 = (a * a) * (a * a), b4 = (b * b) * (b * b);
            // a and b are the weights of taps A and B, and the fourth powers push the pivot
            // towards the stronger. In STUDIO at phase 0.4 tap B dominates and the pivot is about
            // 0.5: a grain going from 800 to 880 moves the phase to 0.409, and the tap's offset
            // stays at -80 samples.
            const double pivot = pivotBase - o * a4 / (a4 + b4);
            phase = fractionalPart (previousGrain * (phase - pivot) / grain + pivot);
            cosValid = false;
        }
        previousGrain = grain;

        const double wetTarget = voiced ? wetTargetWhenVoiced : 0.0;
        // A linear ramp that stops exactly on its target, so the test for a wet of 0 becomes true
        // after a fade-out.
        wet = wet < wetTarget ? std::min (wet + wetStep, wetTarget) : std::max (wet - wetStep, wetTarget);
        // The ratio only moves the phase of a wet voice.
        phase = wet != 0.0 ? fractionalPart (phase + (1.0 - fastmath::exp2 (smoothedCorrection / 12.0)) / grain) : 0.5;
        cosValid = false;

        const Frame dry = audio[(std::size_t) ((writeIndex - latency) & ringMask)];
        float out[2] = { dry.x[0], dry.x[1] };
        if (wet != 0.0)
        {
            const double o = phase < 0.5 ? 0.5 : -0.5;
            const auto tap = [&] (double delay, double (&value)[2]) {
                double position = writeIndex - delay;
                // One wrap is enough while the delay stays below the ring size. In STUDIO a tap
                // can run half a grain ahead of the dry signal, up to 1477 samples at 48 kHz,
                // which the latency has to cover.
                if (position < 0.0)
                    position += audioRingSize;
                const int i0 = (int) position;
                const double t = position - i0;
                const Frame& p0 = audio[(std::size_t) (i0 & ringMask)];
                const Frame& p1 = audio[(std::size_t) ((i0 + 1) & ringMask)];
                for (int ch = 0; ch < 2; ++ch)
                    value[ch] = (double) p0.x[ch] + ((double) p1.x[ch] - (double) p0.x[ch]) * t;
            };
            // The taps are half a turn apart. The phase step changes their delay by 1 - ratio per
            // sample, so they read at the ratio's speed: an octave up shortens the delay by one
            // sample per sample.
            double tapA[2], tapB[2];
            tap (dryDelay + grain * (phase + o - pivotBase), tapA);
            tap (dryDelay + grain * (phase - pivotBase), tapB);
            cosOfPhase = cosTurns (phase);
            cosValid = true;
            // The weights sum to 1, and each tap reaches 0 where its delay jumps: tap B as the
            // phase wraps, tap A at 0.5.
            const double g = 0.5 - 0.5 * cosOfPhase;
            for (int ch = 0; ch < 2; ++ch)
            {
                const double wetSignal = (1.0 - g) * tapA[ch] + g * tapB[ch];
                const double y = dry.x[ch] + (wetSignal - dry.x[ch]) * wet;
                // NaN fails this comparison too, so it leaves as 0 like a value too large for a
                // float.
                out[ch] = std::fabs (y) <= (double) std::numeric_limits<float>::max() ? (float) y : 0.0f;
            }
        }
        left[i] = out[0];
        outputPeak = std::max (outputPeak, std::fabs (out[0]));
        if (stereo)
        {
            right[i] = out[1];
            outputPeak = std::max (outputPeak, std::fabs (out[1]));
        }

        publishedCorrection = smoothedCorrection;
        writeIndex = (writeIndex + 1) & ringMask;
    }

    publishedVoiced.store (voiced, std::memory_order_relaxed);
    publishedInputMidi.store ((float) detectedMidi, std::memory_order_relaxed);
    publishedCorrectedMidi.store ((float) (detectedMidi + publishedCorrection), std::memory_order_relaxed);
    // The release pairs with the acquire in query: a reader that sees this count also sees the
    // values stored above, or newer ones.
    blockCounter.fetch_add (1, std::memory_order_release);
    return true;
}

void RackEngine::fillMeters (MeterSnapshot& meters) const noexcept
{
    meters[MeterSnapshot::inputPeak] = inputPeak;
    meters[MeterSnapshot::outputPeak] = outputPeak;
}

juce::var RackEngine::query (bool reset)
{
    juce::Array<juce::var> classes;
    for (auto& weight : pitchClassWeights)
        classes.add (takeOrRead (weight, reset));
    const float sum = takeOrRead (driftSum, reset);
    const float weight = takeOrRead (driftWeight, reset);
    const float seconds = takeOrRead (voicedSeconds, reset);
    const auto counter = blockCounter.load (std::memory_order_acquire);
    // Reports a voice only if a block has run since the last query, so a stopped engine does not
    // keep showing its last state. A second query without a block in between reads as unvoiced.
    const bool ranSince = counter != lastSeenCounter;
    lastSeenCounter = counter;

    auto* reply = new juce::DynamicObject();
    reply->setProperty ("pitchClasses", classes);
    reply->setProperty ("driftCents", weight > 0.0f ? (double) sum / (double) weight : 0.0);
    reply->setProperty ("weight", (double) weight);
    reply->setProperty ("voicedSeconds", (double) seconds);
    reply->setProperty ("voiced", ranSince && publishedVoiced.load (std::memory_order_relaxed));
    reply->setProperty ("inputMidi", (double) publishedInputMidi.load (std::memory_order_relaxed));
    reply->setProperty ("correctedMidi", (double) publishedCorrectedMidi.load (std::memory_order_relaxed));
    // The var holds a counted reference to the object, which frees it when the last holder goes.
    return juce::var (reply);
}

} // namespace orvik::tune
