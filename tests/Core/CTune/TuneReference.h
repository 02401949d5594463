/*
 * Corrects pitch one sample at a time, in place. Each input sample goes into a long audio ring and
 * through a low-pass and decimator into a 512-sample analysis ring, from which a frame is analysed
 * at every hop. Frames yield dated pitch estimates that wait in a queue until the delayed output
 * reaches their time; they then set the target note and period. Two crossfaded delay taps on the
 * audio ring produce the shifted sound. All state carries over between process calls, so block
 * sizes do not matter, but each run needs a new object.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <vector>

#include "Core/CTune/TuneSettings.h"
#include "engine/dsp/RampedBiquad.h"

namespace orvik::testing
{

// The pitch correction written the plain way, sample by sample and lag by
// lag, with the library's cos and exp2 and a queue that is a list: what the
// engine's kernels (side-by-side filters and lags, linearised frames, fast
// cosine and exponential) must reproduce. Settings are fixed for the run.
class ReferenceTune
{
public:
    // numChannels must be 1 or 2, as the filters, the analysis ring and the audio ring hold two
    // channels.
    ReferenceTune (int numChannels, double fs, const tune::RackSettings& settings, bool lowLatency)
        : channels (numChannels), rate (fs), s (tune::deriveCorrection (settings, lowLatency))
    {
        const int mode = s.effectiveMode;
        latency = tune::latencyOfMode (mode, fs);
        // Decimation to about 12 kHz: 48000 gives D = 4 and R = 12000, 44100 gives 4 and 11025.
        // The floor of 1 avoids dividing by zero at very low rates.
        D = std::max (1, (int) std::lround (fs / 12000.0));
        R = fs / D;
        minLag = (int) std::floor (R / 1200.0);
        // refine reads the lag below the one found, so the search must not begin at the very
        // bottom of the table.
        if (minLag < 3)
            minLag = 2;
        // At R = 12000 this is 185. The cap of 254 keeps the studio frame's furthest read, 255 +
        // 254, inside the 512 samples.
        maxLag = std::min ((int) std::ceil (R / 65.0), 254);
        const double w = 2.0 * M_PI * 0.35 * R / fs;
        // These are 2Q for the two sections of a fourth-order Butterworth low-pass. Its corner at
        // 0.35 R, 4200 Hz at 48000, lies below the 6000 Hz limit of the decimated signal.
        const double k[2] = { 1.082392200292394, 2.613125929752754 };
        for (auto& channelSections : sections)
            for (int n = 0; n < 2; ++n)
            {
                const double alpha = std::sin (w) / k[n];
                auto& b = channelSections[n];
                b.b0 = b.b2 = (1.0 - std::cos (w)) / (2.0 * (1.0 + alpha));
                b.b1 = (1.0 - std::cos (w)) / (1.0 + alpha);
                b.a1 = -2.0 * std::cos (w) / (1.0 + alpha);
                b.a2 = (1.0 - alpha) / (1.0 + alpha);
            }

        const double h = s.hardNatural;
        // Time constant in seconds: 0 at h = 0, 0.038 at 50 and 0.1 at 100. At zero the
        // coefficients below become 1 and the correction jumps straight to its target.
        const double T = (0.0047 * h + 0.53) * h * 0.001;
        // Both branches give 2 at h = 50, so the speed-up has no step there; it ends at 2.3 for h
        // = 100.
        const double G = h <= 50.0 ? 1.0 + 0.02 * h : 2.0 + 0.006 * (h - 50.0);
        slow = T > 0.0 ? 1.0 - std::exp (-1.0 / (fs * T)) : 1.0;
        attack = T > 0.0 ? 1.0 - std::exp (-(1.36 + 1.34 * std::pow (h / 100.0, 4.0)) / (fs * T)) : 1.0;
        fast = T > 0.0 ? 1.0 - std::exp (-G / (fs * T)) : 1.0;
        hold = (std::int64_t) (std::max (4.0 * T / G, 0.1) * fs);
        periodCoefficient = 1.0 - std::exp (-1.0 / (0.02 * fs));
        wetStep = 1.0 / (0.005 * fs);
        // Both start equal, at 220 Hz, so the window length is usable and does not glide before
        // the first estimate.
        targetPeriod = smoothedPeriod = fs / 220.0;
        audio.assign (2, std::vector<float> (32768, 0.0f));
    }

    void process (float* const* io, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            double x[2] {};
            for (int ch = 0; ch < channels; ++ch)
            {
                // A non-finite sample would otherwise stay in the ring and poison the filters.
                x[ch] = std::isfinite (io[ch][i]) ? io[ch][i] : 0.0f;
                audio[(std::size_t) ch][(std::size_t) writeIndex] = (float) x[ch];
            }
            analysisInput (x);
            // Times in the queue need not rise: an unvoiced estimate is dated 256 D back, a voiced
            // studio one further. So the whole list is searched, and entries leave from the front
            // until none is due.
            while (std::any_of (queue.begin(), queue.end(), [&] (const tune::PitchEstimate& e) { return e.time <= now - latency; }))
            {
                applyEstimate (queue.front());
                queue.pop_front();
            }
            ++now;
            resynthesise (io, i);
        }
    }

    int latency = 0;
    bool voiced = false;
    // Keeps its last value while unvoiced; read it together with voiced.
    double detectedMidi = 0.0;
    int targetNote = -1;

private:
    void analysisInput (const double* x)
    {
        double y[2] {};
        for (int ch = 0; ch < channels; ++ch)
        {
            y[ch] = x[ch];
            for (auto& b : sections[ch])
            {
                y[ch] = b.processSample (y[ch]);
                if (! std::isfinite (y[ch]))
                {
                    // A non-finite state would feed back for ever, so the section restarts from
                    // silence.
                    b.s1 = b.s2 = 0.0;
                    y[ch] = 0.0;
                }
                // Stops a decaying state before it reaches denormal numbers.
                if (std::fabs (b.s1) < 1e-300)
                    b.s1 = 0.0;
                if (std::fabs (b.s2) < 1e-300)
                    b.s2 = 0.0;
            }
        }
        if (++decimationCounter < D)
            return;
        decimationCounter = 0;
        for (int ch = 0; ch < channels; ++ch)
            ring[ch][index] = y[ch];
        // Now index is the oldest sample, so (index + i) % 512 runs from oldest to newest.
        index = (index + 1) % 512;
        fill = std::min (fill, 511) + 1;
        if (++hop < (s.effectiveMode == tune::studio ? 64 : 32))
            return;
        hop = 0;
        // No estimate exists until 512 decimated samples are in, 2048 input samples at 48000.
        if (fill == 512)
            frameAnalysis();
    }

    void frameAnalysis()
    {
        double energy[2] {};
        for (int ch = 0; ch < channels; ++ch)
            for (int i = 0; i < 512; ++i)
                energy[ch] += ring[ch][(index + i) % 512] * ring[ch][(index + i) % 512];
        // The louder channel is analysed alone; a tie keeps the first.
        const int c = channels == 2 && energy[1] > energy[0] ? 1 : 0;
        // Mean square 1e-8 is an RMS of 0.0001, or -80 dB; anything quieter counts as unvoiced.
        if (energy[c] / 512 < 1e-8)
        {
            historyCount = 0;
            queueEstimate ({ now - 256 * D, false, 0, 0, 0 });
            return;
        }
        if (s.effectiveMode != tune::studio)
        {
            fastFrame (c);
            return;
        }
        const auto x = [&] (int i) { return ring[c][(index + i) % 512]; };
        std::vector<double> d ((std::size_t) maxLag + 1, 0.0);
        for (int tau = 1; tau <= maxLag; ++tau)
            for (int i = 0; i < 256; ++i)
                d[(std::size_t) tau] += (x (i) - x (i + tau)) * (x (i) - x (i + tau));
        const int tau = search (d, 0.12);
        const double f = tau > 0 ? refine (tau) : 0.0;
        if (tau < 0 || ! std::isfinite (f) || f > 1200.0 || f < 65.0)
            queueEstimate ({ now - 256 * D, false, 0, 0, 0 });
        else
            queueEstimate ({ now - (std::int64_t) D * (384 - tau / 2) - std::lround (0.003 * rate), true, f,
                             12.0 * std::log2 (f / 440.0) + 69.0, std::clamp (1.0 - cmnd[(std::size_t) tau], 0.0, 1.0) });
    }

    void fastFrame (int c)
    {
        // The window follows the last lag, about two periods, and is longest when there is none. A
        // lag of 27 gives 62; no lag gives 370, cut to 326 when maxLag is 185. That cut also keeps
        // the index m - k - tau from going negative.
        int W = previousLag > 0 ? 2 * previousLag + 8 : 2 * maxLag;
        W = std::min (std::max (W, 48), 511 - maxLag);
        const int m = index + 511; // the newest, modulo 512
        const auto x = [&] (int i) { return ring[c][i % 512]; };
        std::vector<double> d ((std::size_t) maxLag + 1, 0.0);
        for (int tau = 1; tau <= maxLag; ++tau)
            for (int k = 0; k < W; ++k)
                d[(std::size_t) tau] += (x (m - k) - x (m - k - tau)) * (x (m - k) - x (m - k - tau));
        const int tau = search (d, 0.15);
        const double f = tau > 0 ? refine (tau) : 0.0;
        if (tau < 0 || ! std::isfinite (f) || f > 1200.0 || f < 65.0)
        {
            // The next frame starts again with the longest window, and no slope is taken across
            // the gap.
            previousLag = 0;
            historyCount = 0;
            queueEstimate ({ now, false, 0, 0, 0 });
            return;
        }
        previousLag = tau;
        // Age of the window's centre in input samples: W = 62 and tau = 27 at 48000 give 144 + 44
        // * 4 = 320.
        const std::int64_t a = std::lround (0.003 * rate) + (std::int64_t) ((W + tau) / 2) * D;
        double midi = 12.0 * std::log2 (f / 440.0) + 69.0;
        history[historyCount % 3] = midi;
        ++historyCount;
        if (s.effectiveMode == tune::zeroMs && historyCount >= 3)
        {
            // Compares with the estimate two hops, or 64 decimated samples, earlier. A delta of
            // 0.08 at 48000 is 15 semitones per second; with a = 320 the pitch is moved on by 320
            // * 0.7 * 15 / 48000 = 0.07. Larger jumps are taken as note changes and not extended.
            const double delta = midi - history[(historyCount - 3) % 3];
            if (std::fabs (delta) < 0.3)
            {
                const double slope = delta / (64.0 * D / rate);
                if (std::fabs (slope) < 30.0)
                    midi += a * 0.7 * slope / rate;
            }
        }
        // Never dated before the output position. The frequency is computed again because midi may
        // have been moved on.
        queueEstimate ({ now - std::min (a, (std::int64_t) latency), true, 440.0 * std::exp2 ((midi - 69.0) / 12.0), midi,
                         std::clamp (1.0 - cmnd[(std::size_t) tau], 0.0, 1.0) });
    }

    int search (const std::vector<double>& d, double threshold)
    {
        cmnd.assign ((std::size_t) maxLag + 1, 1.0);
        double S = 0.0;
        for (int tau = 1; tau <= maxLag; ++tau)
        {
            // Divides each difference by the mean of those up to its lag; a constant signal leaves
            // the sum at zero and gets 1, no match.
            S += d[(std::size_t) tau];
            cmnd[(std::size_t) tau] = S > 1e-30 ? d[(std::size_t) tau] * tau / S : 1.0;
        }
        for (int tau = minLag; tau <= maxLag - 1; ++tau)
            if (cmnd[(std::size_t) tau] < threshold)
            {
                // Takes the first dip below the threshold and walks to its bottom, so a deeper dip
                // at a multiple of the period does not win.
                while (tau + 1 < maxLag && cmnd[(std::size_t) tau] > cmnd[(std::size_t) tau + 1])
                    ++tau;
                // Still falling at the end of the range means the minimum is not enclosed, and
                // refine could not place it.
                return cmnd[(std::size_t) tau] > cmnd[(std::size_t) tau + 1] ? -1 : tau;
            }
        return -1;
    }

    double refine (int tau) const
    {
        const double p0 = cmnd[(std::size_t) tau - 1], p1 = cmnd[(std::size_t) tau], p2 = cmnd[(std::size_t) tau + 1];
        // Bottom of the parabola through three points: 0.10, 0.02 and 0.06 give a shift of 0.17,
        // so lag 100 at R = 12000 reads 119.8 Hz.
        const double den = p0 - 2.0 * p1 + p2;
        const double shift = std::fabs (den) <= 1e-15 ? 0.0 : std::clamp ((p0 - p2) * 0.5 / den, -0.5, 0.5);
        return R / (tau + shift);
    }

    // Replaces the pitch but leaves the time, so a queued estimate keeps its place.
    static void carry (tune::PitchEstimate& to, const tune::PitchEstimate& from)
    {
        to.frequency = from.frequency;
        to.midi = from.midi;
        to.confidence = from.confidence;
    }

    // In studio mode the latency leaves time to revise estimates still in the queue. After an
    // onset, pitches are provisional until a full frame has passed; later, a jump is held at the
    // accepted pitch until confirmed, then written back to where it began. Other modes queue
    // estimates unchanged.
    void queueEstimate (tune::PitchEstimate e)
    {
        const auto rewrite = [&] (std::int64_t from, const tune::PitchEstimate& with) {
            for (auto& q : queue)
                if (q.voiced && q.time >= from)
                    carry (q, with);
        };
        if (e.voiced && s.effectiveMode == tune::studio)
        {
            bool settleCheck = ! settled;
            if (! previousVoiced)
            {
                onset = std::min (e.time, now - 512 * D + std::lround (0.003 * rate));
                e.time = onset;
                // Unvoiced estimates dated after the onset would mute the start of the voice.
                while (! queue.empty() && ! queue.back().voiced && queue.back().time >= onset)
                    queue.pop_back();
                settled = false;
                settleCheck = true;
            }
            if (settleCheck)
            {
                if (now - onset >= 512 * D)
                {
                    settled = true;
                    rewrite (onset, e);
                    accepted = e;
                    pending = false;
                }
            }
            else if (! pending)
            {
                // Smaller drift within the same note, such as vibrato, is followed at once.
                if (std::fabs (e.midi - accepted.midi) > 0.25 || tune::chooseScaleNote (s, e.midi) != tune::chooseScaleNote (s, accepted.midi))
                {
                    candidate = e;
                    count = 0;
                    candidateStart = e.time;
                    pending = true;
                    carry (e, accepted);
                }
                else
                    accepted = e;
            }
            else
            {
                ++count;
                if (count == 1)
                {
                    candidate = e;
                    carry (e, accepted);
                }
                else
                {
                    // The second estimate never confirms. With 69.0 accepted, 70.0, 70.9 and 70.95
                    // confirm at the third, 0.05 from the one before; a pitch that keeps moving is
                    // accepted at count 8.
                    const bool confirmed = count >= 8 || std::fabs (e.midi - candidate.midi) < 0.06;
                    candidate = e;
                    if (confirmed)
                    {
                        pending = false;
                        accepted = e;
                        rewrite (candidateStart, e);
                    }
                    else
                        carry (e, accepted);
                }
            }
        }
        else if (! e.voiced)
            pending = false;
        previousVoiced = e.voiced;
        if (queue.size() == 64)
            queue.pop_front();
        queue.push_back (e);
    }

    void applyEstimate (const tune::PitchEstimate& e)
    {
        if (! e.voiced)
        {
            voiced = false;
            targetNote = -1;
            return;
        }
        voiced = true;
        detectedMidi = e.midi;
        targetPeriod = rate / e.frequency;
        const int note = tune::chooseScaleNote (s, e.midi);
        if (note != targetNote)
        {
            retuneCounter = 0;
            // Entering from silence uses the attack speed; only a move between notes uses the fast
            // one, for hold samples.
            noteChange = targetNote >= 0;
            targetNote = note;
        }
    }

    void resynthesise (float* const* io, int i)
    {
        const bool studio = s.effectiveMode == tune::studio;
        const double c = voiced && targetNote >= 0 ? std::clamp ((targetNote - detectedMidi) * s.amount, -12.0, 12.0) : 0.0;
        const double coefficient = noteChange ? (retuneCounter < hold ? fast : slow) : (retuneCounter < 0.1 * rate ? attack : slow);
        smoothed += (c - smoothed) * coefficient;
        ++retuneCounter;
        smoothedPeriod += (targetPeriod - smoothedPeriod) * periodCoefficient;
        const double k = studio ? 4.0 : 2.0;
        const double P = std::max (std::min (k * smoothedPeriod, k * rate / 65.0), k * rate / 1200.0);
        // Studio delays swing half a window either side of the latency; the other modes only add
        // delay to it.
        const double K = studio ? 0.5 : 0.0;
        if (previousP > 0.0 && previousP != P)
        {
            const double a = 0.5 + 0.5 * std::cos (2.0 * M_PI * phase), b = 1.0 - a;
            const double o = phase < 0.5 ? 0.5 : -0.5;
            // When P changes, the phase is remapped so the louder tap keeps its delay. At phase 0
            // only tap A sounds and the pivot is K - o; at 0.5 only tap B sounds and it is K.
            const double pivot = K - o * std::pow (a, 4.0) / (std::pow (a, 4.0) + std::pow (b, 4.0));
            phase = previousP * (phase - pivot) / P + pivot;
            phase -= std::floor (phase);
        }
        previousP = P;
        const double r = std::exp2 (smoothed / 12.0);
        const double wetTarget = voiced && s.amount > 0.0 && ! s.bypass ? 1.0 : 0.0;
        wet = wet < wetTarget ? std::min (wet + wetStep, wetTarget) : std::max (wet - wetStep, wetTarget);
        // Exact comparison works because the ramp is clamped to its target. While fully dry, the
        // phase rests at 0.5, where tap B sounds alone.
        if (wet != 0.0)
        {
            // The delay grows by 1 - r per sample, so the taps read at speed r.
            phase += (1.0 - r) / P;
            phase -= std::floor (phase);
        }
        else
            phase = 0.5;

        for (int ch = 0; ch < channels; ++ch)
        {
            const auto& ringOf = audio[(std::size_t) ch];
            const double dry = ringOf[(std::size_t) ((writeIndex - latency + 32768) % 32768)];
            double out = dry;
            if (wet != 0.0)
            {
                const double o = phase < 0.5 ? 0.5 : -0.5;
                const auto read = [&] (double position) {
                    // One wrap is enough as long as latency plus window stays below the ring's
                    // 32768 samples.
                    if (position < 0.0)
                        position += 32768.0;
                    const double below = std::floor (position);
                    const double t = position - below;
                    const double y0 = ringOf[(std::size_t) below % 32768], y1 = ringOf[((std::size_t) below + 1) % 32768];
                    return y0 + (y1 - y0) * t;
                };
                const double tapA = read (writeIndex - (latency + P * (phase + o - K)));
                const double tapB = read (writeIndex - (latency + P * (phase - K)));
                // Tap B jumps at phase 0 and tap A at 0.5, each where its own weight is zero, so
                // the jumps are not heard.
                const double g = 0.5 - 0.5 * std::cos (2.0 * M_PI * phase);
                out = dry + ((1.0 - g) * tapA + g * tapB - dry) * wet;
            }
            // Casting a double beyond the float range is undefined, so such values become silence.
            io[ch][i] = std::isfinite (out) && std::fabs (out) <= 3.4028234663852886e38 ? (float) out : 0.0f;
        }
        writeIndex = (writeIndex + 1) % 32768;
    }

    const int channels;
    const double rate;
    const tune::CorrectionSettings s;
    int D = 4, minLag = 10, maxLag = 185;
    double R = 12000.0;
    RampedBiquad sections[2][2];
    double ring[2][512] {};
    int index = 0, fill = 0, decimationCounter = 0, hop = 0;
    std::vector<double> cmnd;
    std::deque<tune::PitchEstimate> queue;
    bool previousVoiced = false, settled = true, pending = false;
    std::int64_t onset = 0, candidateStart = 0;
    tune::PitchEstimate accepted {}, candidate {};
    int count = 0;
    int previousLag = 0;
    double history[3] {};
    int historyCount = 0;

    std::vector<std::vector<float>> audio;
    int writeIndex = 0;
    std::int64_t now = 0, retuneCounter = 0, hold = 0;
    bool noteChange = false;
    double slow = 1, attack = 1, fast = 1, periodCoefficient = 0, wetStep = 0;
    double smoothed = 0, targetPeriod = 0, smoothedPeriod = 0, phase = 0.5, previousP = 0, wet = 0;
};

} // namespace orvik::testing
