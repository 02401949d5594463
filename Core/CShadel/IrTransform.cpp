/*
 * Turns a loaded four-path impulse response into two buffers at the engine's rate: a forward one,
 * and a time-reversed one for the rise. prepareTransformedIr drives the work: it derives both
 * lengths, then either resamples the paths straight to them, which shifts pitch with length, or
 * stretches them with a phase vocoder, which keeps the pitch. Both results are scaled to one
 * shared energy target before the rise is reversed, and peak overviews are taken last.
 * validateRiseSpace is a separate step for the timing values; prepareTransformedIr does not call
 * it and guards only the rise and the lengths that result.
 */
#include "Core/CShadel/IrTransform.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace orvik::shadel
{
namespace
{

// Nearest integer, halves away from zero.
double nearest (double x)
{
    return std::round (x);
}

// Compares with exact zero, so a path with even the faintest sample still goes through the full
// stretch.
bool isSilent (const juce::AudioBuffer<float>& buffer, int channel)
{
    const float* x = buffer.getReadPointer (channel);
    return std::all_of (x, x + buffer.getNumSamples(), [] (float v) { return v == 0.0f; });
}

// One analysis frame's bins: magnitudes and phases of bins 0..N/2.
struct Spectrum
{
    std::vector<double> magnitude, phase;
};

// Identity phase locking: every bin takes its phase from the nearest peak,
// so the partial a peak stands for keeps its shape across bins.
void lockPhases (const std::vector<double>& magnitude, const std::vector<double>& phase, const std::vector<double>& advanced,
                 std::vector<int>& peaks, std::vector<double>& synthesis)
{
    // synthesis must already have as many elements as magnitude. At least 4 bins are needed, since
    // bin 1 is compared with bin 3; the smallest FFT here gives 1025.
    const int bins = (int) magnitude.size(); // N/2 + 1
    const int half = bins - 1;
    peaks.clear();
    for (int k = 0; k < bins; ++k)
    {
        const double m = magnitude[(std::size_t) k];
        const auto at = [&] (int j) { return magnitude[(std::size_t) j]; };
        // A peak is compared with two neighbours on each side: strictly with those below, "at
        // least equal" with those above, so of two equal bins side by side the lower one is the
        // peak. The edge bins leave out neighbours that would fall outside the array.
        bool peak;
        if (k == 0)
            peak = m >= at (1) && m >= at (2);
        else if (k == 1)
            peak = m >= at (2) && m >= at (3);
        else
            peak = m > at (k - 1) && m > at (k - 2) && (k > half - 2 || (m >= at (k + 1) && m >= at (k + 2)));
        if (peak)
            peaks.push_back (k);
    }

    // Moves only upwards as k grows, so finding the nearest peak takes one pass over the bins and
    // not a search for each.
    std::size_t next = 0; // the first peak at or above k
    for (int k = 0; k < bins; ++k)
    {
        while (next < peaks.size() && peaks[next] < k)
            ++next;
        int p = k;
        if (! peaks.empty())
        {
            const bool hasAbove = next < peaks.size();
            const bool hasBelow = next > 0;
            if (hasAbove && hasBelow)
            {
                // With peaks at 10 and 20, bin 15 is 5 from both and goes to 10, while bin 16 goes
                // to 20. A bin that is itself a peak is at distance 0 and picks itself.
                const int above = peaks[next], below = peaks[next - 1];
                p = (above - k) < (k - below) ? above : below; // a tie goes to the lower peak
            }
            else
                p = hasAbove ? peaks[next] : peaks[next - 1];
        }
        const auto sk = (std::size_t) k, sp = (std::size_t) p;
        // Keeps the phase difference between a bin and its peak as it was in the analysed frame;
        // only the peak follows its own advanced phase.
        synthesis[sk] = p == k ? advanced[sk] : advanced[sp] + phase[sk] - phase[sp];
    }
}

} // namespace

juce::Result validateRiseSpace (const ShadelTiming& timing, ShadelTiming& stored)
{
    // The finite test and the range together turn away NaN and infinities. A riseSeconds of
    // exactly 0.0 is allowed below the range because it stands for the IR's own length; the tempo
    // is left to the clamp in prepareTransformedIr.
    const auto within = [] (double v, double low, double high) { return std::isfinite (v) && v >= low && v <= high; };
    if (! within (timing.space, 0.25, 2.0) || ! (timing.riseSeconds == 0.0 || within (timing.riseSeconds, 0.001, 4.0))
        || ! within (timing.riseBeats, 0.03125, 16.0))
        return juce::Result::fail ("C-Shadel RISE/SPACE is outside the declared prototype bounds.");
    // Reached only when the values pass, so a refused timing leaves the stored one in force.
    stored = timing;
    return juce::Result::ok();
}

// Scales the frame with the rate so that it spans about 43 ms or more, rounded up to the power of
// two the FFT needs: 2048 at 44.1 and 48 kHz, 4096 at 88.2 and 96 kHz, 8192 at 192 kHz.
int stretchFftSize (double engineRate)
{
    const int least = (int) (2048.0 * std::max (1.0, engineRate / 48000.0));
    int size = 2048;
    while (size < least)
        size *= 2;
    return size;
}

// Returns the energy of the louder pair, LL with LR or RL with RR. The buffer needs all numIrPaths
// channels and at least length samples.
double pairEnergy (const juce::AudioBuffer<float>& paths, int length)
{
    double e[numIrPaths] {};
    for (int p = 0; p < numIrPaths; ++p)
    {
        const float* x = paths.getReadPointer (p);
        for (int i = 0; i < length; ++i)
            e[p] += (double) x[i] * (double) x[i];
    }
    return std::max (e[pathLL] + e[pathLR], e[pathRL] + e[pathRR]);
}

// Applies one gain to the four paths, which keeps their balance. With a target of 1.0 and a
// measured 0.25 the gain is 2. A return of 0.0 means failure, and the buffer is then unchanged.
double normaliseEnergy (juce::AudioBuffer<float>& paths, int length, double target)
{
    const double m = pairEnergy (paths, length);
    if (! std::isfinite (m) || ! (m > 1e-20))
        return 0.0;
    const double gain = std::sqrt (target / m);
    // Refuses to lift a nearly silent result by more than a factor of 32. The zero test keeps a
    // vanishing gain from being mistaken for success by the caller.
    if (! std::isfinite (gain) || gain > 32.0 || gain == 0.0)
        return 0.0;
    for (int p = 0; p < numIrPaths; ++p)
    {
        float* x = paths.getWritePointer (p);
        for (int i = 0; i < length; ++i)
            x[i] = (float) ((double) x[i] * gain);
    }
    return gain;
}

std::array<float, irOverviewPoints> irOverview (const juce::AudioBuffer<float>& paths, int length)
{
    std::array<float, irOverviewPoints> overview {};
    for (int m = 0; m < irOverviewPoints; ++m)
    {
        // The product is formed in 64 bits so it cannot overflow an int. Each range ends where the
        // next begins, so no sample is missed or counted twice; with fewer samples than points
        // some ranges are empty and stay 0.
        const auto begin = (int) ((std::int64_t) m * length / irOverviewPoints);
        const auto end = (int) ((std::int64_t) (m + 1) * length / irOverviewPoints);
        float peak = 0.0f;
        for (int p = 0; p < paths.getNumChannels(); ++p)
        {
            const float* x = paths.getReadPointer (p);
            for (int i = begin; i < end; ++i)
                peak = std::max (peak, std::abs (x[i]));
        }
        overview[(std::size_t) m] = peak;
    }
    return overview;
}

juce::AudioBuffer<float> resampleIr (const juce::AudioBuffer<float>& buffer, int newLength)
{
    if (newLength == buffer.getNumSamples())
        return buffer;
    // MemoryAudioSource takes a buffer it can write to and is told not to copy it, so this copy
    // has to outlive the resampler below.
    juce::AudioBuffer<float> source (buffer);
    juce::MemoryAudioSource memory (source, false, false);
    juce::ResamplingAudioSource resampler (&memory, false, buffer.getNumChannels());
    // Input samples per output sample: 44100 samples made into 48000 give 0.91875. When the new
    // length is more than a rate conversion, the pitch moves with it.
    resampler.setResamplingRatio ((double) buffer.getNumSamples() / (double) newLength);
    // The nominal rate plays no part: only the ratio does.
    resampler.prepareToPlay (newLength, 48000.0);
    juce::AudioBuffer<float> out (buffer.getNumChannels(), newLength);
    out.clear();
    resampler.getNextAudioBlock (juce::AudioSourceChannelInfo (out));
    resampler.releaseResources();
    return out;
}

// A phase vocoder: frames are read one analysis hop apart and written one synthesis hop apart,
// with the phases advanced to suit the new spacing. The buffer is expected at engineRate, which
// sets both the frame size and the attack times.
juce::AudioBuffer<float> stretchIr (const juce::AudioBuffer<float>& buffer, int newLength, bool keepAttack, double engineRate)
{
    const int length = buffer.getNumSamples();
    if (newLength == length)
        return buffer;

    const int channels = buffer.getNumChannels();
    const double ratio = (double) newLength / (double) length;
    const int size = stretchFftSize (engineRate);
    const int half = size / 2;
    const int synthesisHop = size / 4;
    // Twice the length with a 2048-point frame gives a synthesis hop of 512 and an analysis hop of
    // 256. The analysis hop need not be a whole number.
    const double analysisHop = synthesisHop / ratio;
    // Frames are centred on multiples of the hop, so the count runs past the end until the last
    // samples have their full overlap. For 48000 output samples and a 2048-point frame the last
    // index is 98, whose frame starts at 49152.
    const int lastFrame = (size + newLength) / synthesisHop + 1;
    constexpr double twoPi = 2.0 * std::numbers::pi;

    // A periodic Hann window. It is applied both before the forward transform and after the
    // inverse one, which is why the overlap is later divided by the sum of its squares.
    std::vector<double> window ((std::size_t) size);
    for (int k = 0; k < size; ++k)
        window[(std::size_t) k] = 0.5 - 0.5 * std::cos (twoPi * k / size);

    // The window-square sum does not depend on the samples: the same for
    // every path.
    std::vector<double> windowSquares ((std::size_t) newLength, 0.0);
    for (int i = 0; i <= lastFrame; ++i)
        for (int k = 0; k < size; ++k)
            if (const int at = i * synthesisHop - half + k; at >= 0 && at < newLength)
                windowSquares[(std::size_t) at] += window[(std::size_t) k] * window[(std::size_t) k];

    juce::dsp::FFT fft (juce::roundToInt (std::log2 (size)));
    // JUCE's real-only transforms work in place and need room for twice the frame size.
    std::vector<float> data ((std::size_t) (2 * size));
    std::vector<double> magnitude ((std::size_t) half + 1), phase ((std::size_t) half + 1), advanced ((std::size_t) half + 1),
        synthesis ((std::size_t) half + 1), previousPhase ((std::size_t) half + 1), previousSynthesis ((std::size_t) half + 1);
    std::vector<int> peaks;
    std::vector<double> sum ((std::size_t) newLength);

    juce::AudioBuffer<float> out (channels, newLength);
    out.clear();
    for (int c = 0; c < channels; ++c)
    {
        // A silent path stretches to silence; most IRs have two.
        if (isSilent (buffer, c))
            continue;
        const float* x = buffer.getReadPointer (c);
        const auto sample = [&] (std::int64_t i) { return i >= 0 && i < length ? (double) x[i] : 0.0; };
        // The accumulator is shared by the channels and must start from zero for each.
        std::fill (sum.begin(), sum.end(), 0.0);

        for (int i = 0; i <= lastFrame; ++i)
        {
            for (int k = 0; k < size; ++k)
            {
                // Computed from the frame index and not added up hop by hop, so rounding does not
                // build up over a long IR. The position is usually fractional and is interpolated
                // linearly below.
                const double position = i * synthesisHop / ratio - half + k;
                const double floorPosition = std::floor (position);
                double value = 0.0;
                // Starts at -1 so that a position just before the IR still blends into its first
                // sample: -0.25 gives 0.75 of x[0].
                if (floorPosition >= -1.0 && floorPosition < (double) length)
                {
                    const auto j = (std::int64_t) floorPosition;
                    const double t = position - floorPosition;
                    value = sample (j) * (1.0 - t) + sample (j + 1) * t;
                }
                data[(std::size_t) k] = (float) (value * window[(std::size_t) k]);
            }
            // From the second frame on, the buffer still holds what the last inverse transform
            // left there.
            std::fill (data.begin() + size, data.end(), 0.0f);
            fft.performRealOnlyForwardTransform (data.data(), true);

            for (int k = 0; k <= half; ++k)
            {
                const auto s = (std::size_t) k;
                const double re = data[2 * s], im = data[2 * s + 1];
                magnitude[s] = std::hypot (re, im);
                phase[s] = std::atan2 (im, re);
                // The first frame takes its phases as measured. It also restarts the history, so
                // phases left over from the previous channel are never read.
                if (i == 0)
                    advanced[s] = phase[s];
                else
                {
                    const double omega = twoPi * k / size;
                    // The deviation from the phase advance expected at the bin's centre frequency.
                    // Wrapping brings it to within half a turn: 7.0 becomes about 0.717. Divided
                    // by the analysis hop and added to omega, it gives the partial's actual
                    // frequency, which is then run over the synthesis hop.
                    double d = phase[s] - previousPhase[s] - omega * analysisHop;
                    d -= twoPi * nearest (d / twoPi);
                    advanced[s] = (d / analysisHop + omega) * synthesisHop + previousSynthesis[s];
                }
            }
            // Must come before the history is saved: the next frame advances from the locked
            // phases, not from the ones computed bin by bin.
            lockPhases (magnitude, phase, advanced, peaks, synthesis);
            previousPhase = phase;
            previousSynthesis = synthesis;

            for (int k = 0; k <= half; ++k)
            {
                const auto s = (std::size_t) k;
                // The magnitudes are kept and only the phases change. Bins 0 to half are enough
                // for the real-only inverse.
                data[2 * s] = (float) (magnitude[s] * std::cos (synthesis[s]));
                data[2 * s + 1] = (float) (magnitude[s] * std::sin (synthesis[s]));
            }
            fft.performRealOnlyInverseTransform (data.data());
            for (int k = 0; k < size; ++k)
                if (const int at = i * synthesisHop - half + k; at >= 0 && at < newLength)
                    sum[(std::size_t) at] += data[(std::size_t) k] * window[(std::size_t) k];
        }

        float* y = out.getWritePointer (c);
        // Undoes the gain of the overlapping windows. Where their sum is next to nothing the
        // sample is set to 0 instead of being divided by it.
        for (int j = 0; j < newLength; ++j)
            y[j] = windowSquares[(std::size_t) j] > 1e-9 ? (float) (sum[(std::size_t) j] / windowSquares[(std::size_t) j]) : 0.0f;
    }

    if (keepAttack)
    {
        // The strongest peak of the first 100 ms over all paths; up to 10 ms
        // after it the IR stays as it was, then a 10 ms cross-fade.
        const int span = std::min (length, (int) (0.1 * engineRate));
        // At 48 kHz this is 480 samples. A peak at sample 100 keeps the original up to 580 and has
        // faded into the stretched signal by 1060.
        const int tenMs = (int) (0.01 * engineRate);
        int peakAt = 0;
        float largest = 0.0f;
        for (int c = 0; c < channels; ++c)
        {
            const float* x = buffer.getReadPointer (c);
            // The strict comparison keeps the earliest of several equal peaks.
            for (int i = 0; i < span; ++i)
                if (std::abs (x[i]) > largest)
                {
                    largest = std::abs (x[i]);
                    peakAt = i;
                }
        }
        const int attackEnd = span < 1 ? tenMs : peakAt + tenMs;
        const int fade = std::max (1, tenMs);
        // A short output may end inside the fade or even before it; the loop then just stops
        // there.
        const int end = std::min (attackEnd + fade, newLength);
        for (int c = 0; c < channels; ++c)
        {
            const float* x = buffer.getReadPointer (c);
            float* y = out.getWritePointer (c);
            for (int j = 0; j < end; ++j)
            {
                // When the output is longer than the source, the original counts as silence beyond
                // its end.
                const double original = j < length ? (double) x[j] : 0.0;
                const double blend = j < attackEnd ? 0.0 : (double) (j - attackEnd) / fade;
                y[j] = (float) (original + ((double) y[j] - original) * blend);
            }
        }
    }
    return out;
}

juce::Result prepareTransformedIr (const ImpulseResponse& ir, const ShadelTiming& timing, int maxBlock, int numChannels,
                                   double engineRate, TransformedIr& result)
{
    if ((numChannels != 1 && numChannels != 2) || maxBlock < 1 || maxBlock > 8192 || ! std::isfinite (engineRate)
        || engineRate < 44100.0 || engineRate > 192000.0)
        return juce::Result::fail ("C-Shadel supports mono/stereo, 44.1..192 kHz, blocks 1..8192.");
    if (const auto valid = validateFourPathIr (ir.paths, ir.assetId.isNotEmpty(), ir.sampleRate); valid.failed())
        return valid;

    const int irLength = ir.paths.getNumSamples();
    const double irSeconds = irLength / ir.sampleRate;

    double rise = 0.0;
    if (timing.riseSync)
    {
        // Two beats at 120 BPM give 1.0 second. The negated test below also turns a NaN into
        // 0.001, and the infinity from a tempo of 0 ends at 4.0.
        rise = 60.0 / timing.tempoBpm * timing.riseBeats;
        if (! (rise >= 0.001))
            rise = 0.001;
        if (rise > 4.0)
            rise = 4.0;
    }
    else
        rise = timing.riseSeconds == 0.0 ? irSeconds : timing.riseSeconds;

    // Compared before they become integers: the bound also stops values no
    // integer holds.
    const double bound = 8.0 * engineRate;
    // The bound is 384000 samples at 48 kHz. A 4-second IR with a space of 2.0 lands exactly on it
    // and passes; NaN fails the negated comparison.
    const double forwardSamples = nearest (timing.space * irSeconds * engineRate);
    const double reverseSamples = nearest (rise * engineRate);
    if (! (forwardSamples <= bound) || ! (reverseSamples <= bound))
        return juce::Result::fail ("C-Shadel transformed IR exceeds its eight-second preparation bound.");
    // Never less than one sample, so the buffers are not empty even for a very short IR.
    const int forwardLength = forwardSamples < 2.0 ? 1 : (int) forwardSamples;
    const int reverseLength = reverseSamples < 2.0 ? 1 : (int) reverseSamples;

    juce::AudioBuffer<float> forward, reverse;
    if (timing.stretch)
    {
        // Brings the IR to the engine's rate first, so stretchIr changes nothing but duration. The
        // forward result keeps its attack; the reverse one does not, as its start becomes the end
        // of the rise.
        const auto base = resampleIr (ir.paths, std::max (1, (int) nearest (irSeconds * engineRate)));
        forward = stretchIr (base, forwardLength, true, engineRate);
        reverse = stretchIr (base, reverseLength, false, engineRate);
    }
    else
    {
        // One resampling step covers both the rate conversion and the new length.
        forward = resampleIr (ir.paths, forwardLength);
        reverse = resampleIr (ir.paths, reverseLength);
    }

    // The loaded IR's energy per second of the engine: the same loudness
    // whatever the rates, lengths and transform.
    const double target = pairEnergy (ir.paths, irLength) * (ir.sampleRate / engineRate);
    // An IR at 48 kHz with energy 1.0 gets a target of 0.5 in a 96 kHz engine. Forward and reverse
    // share the target, so their loudness stays matched when their lengths differ.
    const double forwardGain = normaliseEnergy (forward, forwardLength, target);
    const double reverseGain = normaliseEnergy (reverse, reverseLength, target);
    if (forwardGain == 0.0 || reverseGain == 0.0)
        return juce::Result::fail ("C-Shadel IR transform failed its shared-energy normalisation guard.");

    // Reversal does not change the energy, so it can follow the normalisation.
    if (reverseLength > 1)
        for (int p = 0; p < numIrPaths; ++p)
            std::reverse (reverse.getWritePointer (p), reverse.getWritePointer (p) + reverseLength);

    // Taken after the reversal, so the rise is drawn in the order it has in the result, and before
    // the buffers are moved away below. No failure return follows, so a refused call leaves the
    // earlier result untouched.
    result.forwardOverview = irOverview (forward, forwardLength);
    result.reverseOverview = irOverview (reverse, reverseLength);
    result.forward = std::move (forward);
    result.reverse = std::move (reverse);
    result.forwardLength = forwardLength;
    result.reverseLength = reverseLength;
    // After the reversal the IR's first sample sits at the last index, so a rise of 48000 samples
    // reports 47999. A single-sample rise has nothing to wait for and reports 0.
    result.anticipationLatency = timing.anticipate && reverseLength >= 2 ? reverseLength - 1 : 0;
    result.assetId = ir.assetId;
    result.sha256 = ir.sha256;
    return juce::Result::ok();
}

} // namespace orvik::shadel
