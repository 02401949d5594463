/*
 * Runs an input through a tape loop with up to three playback heads and, in some head modes, a
 * spring reverb, then mixes both with the dry signal. prepare() comes first because it sizes the
 * buffers and jumps every smoothed value to its goal; change(), setTempo() and splice() then alter
 * the running state between blocks. For each sample process() calls tape(), which reads the heads,
 * feeds the result back onto the loop and calls springReverb(), and afterwards advances the eight
 * gain ramps. Tape speed and spring pre-delay glide separately, by exponential smoothing.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "Shared/TapeEcho/TapeEchoSettings.h"

// The tape echo written out plainly, one sample at a time, in the order the
// algorithm states it: library sines and tanh, scalar all-passes line after
// line, the ramps, the reads and the writes where each sample needs them.
// The unit's kernel is held to this. Same data types where the output
// depends on them (float samples, filters and ramps; double speed, phases,
// drift and all-passes).
namespace orvik::testing
{

class ReferenceTapeEcho
{
public:
    using Settings = tapeecho::Settings;

    void prepare (int channelCount, double sampleRate, const Settings& initial)
    {
        channels = channelCount;
        fs = sampleRate;
        meterCoefficient = 1.0 - std::exp (-1.0 / (0.05 * fs));
        // About 0.83 s, room for the farthest head at 489 ms with margin for speed wobble; tape()
        // clamps the delay to the buffer in any case.
        loop.assign ((std::size_t) (fs * 0.52 * 1.6) + 8, 0.0f);
        pre.assign ((std::size_t) (fs * 0.26) + 4, 0.0f);
        for (auto& line : lines)
            line.assign ((std::size_t) (fs * 0.06) + 4, 0.0f);
        speedCoefficient = 1.0 - std::exp (-1.0 / (0.35 * fs));
        predelayCoefficient = 1.0 - std::exp (-1.0 / (0.05 * fs));
        clearState();
        const auto length = [&] (double seconds) {
            const auto n = (int) std::lround (seconds * fs);
            return n < 2 ? 1 : n;
        };
        // Lengths are set before update(), because Ramp::to() divides by them. The bypass ramp,
        // number 7, takes 10 ms and the others 30 ms.
        for (int r = 0; r < 7; ++r)
            ramps[r].length = length (0.03);
        ramps[7].length = length (0.01);
        // update() gets its argument, but speedTarget() and predelayTarget() read the member, so
        // the member has to be assigned first here and in change().
        settings = initial;
        update (settings, true);
        for (auto& ramp : ramps)
            ramp.jump();
    }

    // Ramped, as a block's settings change.
    void change (const Settings& next)
    {
        if (next == settings)
            return;
        settings = next;
        update (settings, false);
    }

    void setTempo (bool force, double bpm)
    {
        if (bpm != tempo)
        {
            tempo = bpm;
            if (settings.sync)
                targetRatio = speedTarget();
            targetPredelay = predelayTarget();
        }
        // Forcing skips the glide and puts speed and pre-delay straight on their targets.
        if (force)
        {
            ratio = targetRatio;
            predelay = targetPredelay;
        }
    }

    void splice()
    {
        spliceLength = (int) (0.012 * fs);
        // At least two samples, since tape() divides by spliceLength - 1.
        if (spliceLength < 3)
            spliceLength = 2;
        spliceCountdown = spliceLength;
    }

    // One block, in place.
    void process (float* const* data, int numSamples)
    {
        inputPeak = outputPeak = recordPeak = 0.0f;
        for (int i = 0; i < numSamples; ++i)
        {
            float x[2] {};
            for (int ch = 0; ch < channels; ++ch)
            {
                const float v = data[ch][i];
                // Non-finite input becomes silence before it can enter the feedback loop. The
                // arrays here hold two channels, so the channel count has to be 1 or 2.
                x[ch] = std::isfinite (v) ? std::clamp (v, -64.0f, 64.0f) : 0.0f;
                inputPeak = std::max (inputPeak, std::fabs (x[ch]));
            }
            const float left = x[0], right = channels == 2 ? x[1] : x[0];
            const float mono = (left + right) * 0.5f;

            float echoSignal, springSignal, k;
            tape (mono, echoSignal, springSignal, k);
            recordPeak = std::max (recordPeak, std::fabs (k));
            // Running mean of the squared record signal with a 50 ms time constant. Unlike the
            // three peaks it carries over from block to block.
            meanSquare += ((double) k * (double) k - meanSquare) * meterCoefficient;

            float g[8];
            for (int r = 0; r < 8; ++r)
                g[r] = ramps[r].tick();
            const float echo = g[0] * echoSignal, spring = g[1] * springSignal;
            // Balance-style pan: the centre leaves both sides at 1, and p = 0.5 gives left 0.5 and
            // right 1. A mono output takes the average of the two.
            const auto leftGain = [] (float p) { return std::min (1.0f, 1.0f - p); };
            const auto rightGain = [] (float p) { return std::min (1.0f, 1.0f + p); };
            float wet[2] = { echo * leftGain (g[4]) + spring * leftGain (g[5]),
                             echo * rightGain (g[4]) + spring * rightGain (g[5]) };
            if (channels == 1)
                wet[0] = (wet[0] + wet[1]) * 0.5f;

            for (int ch = 0; ch < channels; ++ch)
            {
                const float in = x[ch];
                float y = (g[2] * in + wet[ch]) * g[3];
                // At the ends of the mix and bypass ramps the input is copied rather than blended,
                // so it comes out without rounding error.
                if (g[6] < 1.0f)
                    y = g[6] <= 0.0f ? in : in + (y - in) * g[6];
                if (g[7] >= 1.0f)
                    y = in;
                else if (g[7] > 0.0f)
                    y = y + (in - y) * g[7];
                if (! std::isfinite (y))
                {
                    // Clearing the whole state stops a bad value from circulating in the loop.
                    // Ramps, speed and pre-delay keep their values, so gains do not jump.
                    clearState();
                    y = 0.0f;
                }
                outputPeak = std::max (outputPeak, std::fabs (y));
                data[ch][i] = y;
            }
        }
        // Stops the decaying mean from sinking into denormal numbers during silence.
        if (meanSquare < 1e-30)
            meanSquare = 0.0;
    }

    // Uses the gliding ratio without wow, flutter or drift, so the figure moves with a speed
    // change but does not wobble. A head outside the current mode gives 0.
    double headDisplayMs (int head) const
    {
        const unsigned mask = tapeecho::kTapeHeadMasks[(std::size_t) settings.headMode];
        return (mask & (1u << head)) != 0 ? tapeecho::kTapeHeadTimesMs[(std::size_t) head] / ratio : 0.0;
    }

    std::vector<float> loop, pre, lines[3];
    float inputPeak = 0.0f, outputPeak = 0.0f, recordPeak = 0.0f;
    double meanSquare = 0.0;

private:
    struct Pole
    {
        float g = 0.0f, s = 0.0f;
        void set (double fc, double rate)
        {
            // Kept below half the sample rate, where tan() would grow without bound.
            fc = std::min (std::max (fc, 0.001), 0.49 * rate);
            const double t = std::tan (M_PI * fc / rate);
            g = (float) (t / (1.0 + t));
        }
        float low (float x)
        {
            const float v = (x - s) * g;
            const float y = s + v;
            s = y + v;
            return y;
        }
    };

    struct Ramp
    {
        float current = 0.0f, target = 0.0f, step = 0.0f;
        int remaining = 0, length = 1;
        void to (float t)
        {
            // Repeating the same target leaves a running ramp undisturbed. A new target starts
            // from the current value, so there is no step.
            if (t == target)
                return;
            target = t;
            remaining = length;
            step = (target - current) / (float) length;
        }
        void jump()
        {
            current = target;
            remaining = 0;
        }
        float tick()
        {
            if (remaining > 0)
            {
                --remaining;
                // The last step lands on the target itself, so rounding errors from adding do not
                // remain. From 0 to 1 with length 4 the values are 0.25, 0.5, 0.75, 1.
                current = remaining == 0 ? target : current + step;
            }
            return current;
        }
    };

    static double divisionMs (int index, double bpm)
    {
        const double beats[] = { 1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 3.0 / 8, 1.0 / 3, 1.0 / 2, 3.0 / 4,
                                 2.0 / 3,  1.0,      3.0 / 2, 4.0 / 3, 2.0,     3.0,     4.0,     8.0,     16.0 };
        // Written as a negated range test so that NaN also falls back to 140. Index 10 is one
        // beat, which at 120 bpm is 60000 / 120 = 500 ms.
        if (! (bpm >= 20.0 && bpm <= 999.0))
            bpm = 140.0;
        return beats[std::clamp (index, 0, 17)] * 60000.0 / bpm;
    }

    double speedTarget() const
    {
        const double maxRatio = 2.5652173913043477;
        // The free rate is exponential: 0 gives ratio 1, 1 gives maxRatio, and equal steps
        // multiply the speed equally.
        if (! settings.sync)
            return std::pow (maxRatio, (double) settings.repeatRate);
        const unsigned mask = tapeecho::kTapeHeadMasks[(std::size_t) settings.headMode];
        // Sync aims the first active head at the division. For the 177 ms head and a quarter beat
        // at 120 bpm, 177 / 125 gives 1.416; a division longer than the head time clamps to 1.
        const double headMs = (mask & 1u) != 0 ? 177.0 : (mask & 2u) != 0 ? 337.0 : 489.0;
        return std::clamp (headMs / divisionMs (settings.syncDivision, tempo), 1.0, maxRatio);
    }

    double predelayTarget() const
    {
        const double ms = settings.springSync ? std::min (250.0, divisionMs (settings.springDivision, tempo))
                                              : (double) settings.springPredelayMs;
        // Leaves room for the read at n + 1 in springReverb().
        return std::clamp (ms * 0.001 * fs, 0.0, (double) pre.size() - 3.0);
    }

    void update (const Settings& s, bool immediate)
    {
        const unsigned mask = tapeecho::kTapeHeadMasks[(std::size_t) s.headMode];
        const unsigned heads = (mask & 1u) + ((mask >> 1) & 1u) + ((mask >> 2) & 1u);
        // Feedback is shared among the active heads, since tape() adds their outputs. A mode with
        // no heads divides by 1 instead of 0.
        headGain = (float) ((double) s.feedback * 1.55 / (double) (heads == 0 ? 1 : heads));
        inputGain = (float) std::pow (10.0, (double) s.inputDb / 20.0);
        // Stored as gain minus one, because the band is added on top of the full signal: 0 dB
        // stores 0 and adds nothing.
        bass = (float) (std::pow (10.0, (double) s.bassDb / 20.0) - 1.0);
        treble = (float) (std::pow (10.0, (double) s.trebleDb / 20.0) - 1.0);
        targetRatio = speedTarget();
        targetPredelay = predelayTarget();
        if (immediate)
        {
            ratio = targetRatio;
            predelay = targetPredelay;
        }
        tapeLow.set (9000.0 - 5000.0 * s.tapeWear, fs);
        tapeHigh.set (60.0 + 60.0 * s.tapeWear, fs);
        bassBand.set (150.0, fs);
        trebleBand.set (2500.0, fs);
        tone.set (2000.0 + 5000.0 * s.springTone, fs);
        lowCut.set (120.0, fs);

        ramps[0].to (s.echoLevel * 1.5f);
        ramps[1].to (s.reverbLevel * 1.5f);
        ramps[2].to (s.wetSolo ? 0.0f : 1.0f);
        // Decibels to gain through exp(): 20 dB gives exp(2.3026), which is 10.
        ramps[3].to (std::exp (s.outputDb * 0.115129255f));
        ramps[4].to (s.echoPan);
        ramps[5].to (s.reverbPan);
        ramps[6].to (s.mix);
        ramps[7].to (s.bypass ? 1.0f : 0.0f);
    }

    void clearState()
    {
        std::fill (loop.begin(), loop.end(), 0.0f);
        std::fill (pre.begin(), pre.end(), 0.0f);
        for (auto& line : lines)
            std::fill (line.begin(), line.end(), 0.0f);
        for (auto* p : { &tapeLow, &tapeHigh, &bassBand, &trebleBand, &tone, &lowCut })
            p->s = 0.0f;
        for (auto& line : allpass)
            for (auto& s : line)
                s = 0.0;
        loopWrite = preWrite = 0;
        for (auto& w : lineWrite)
            w = 0;
        spliceCountdown = 0;
        wow = flutter = drift = 0.0;
        // The generator in tape() needs a non-zero seed, as xor and shifts leave zero at zero. A
        // fixed one makes the drift repeat after each clear.
        noise = 12345;
    }

    void tape (float x, float& echoSignal, float& springSignal, float& k)
    {
        const auto& s = settings;
        const unsigned mask = tapeecho::kTapeHeadMasks[(std::size_t) s.headMode];

        ratio += (targetRatio - ratio) * speedCoefficient;
        wow += 0.7 / fs;
        wow -= std::floor (wow);
        flutter += 7.3 / fs;
        flutter -= std::floor (flutter);
        noise ^= noise << 13;
        noise ^= noise >> 17;
        noise ^= noise << 5;
        // Noise between -0.5 and 0.5, smoothed very slowly, so the speed wanders rather than
        // jitters.
        drift += (2.0 / fs) * ((double) noise / 4294967295.0 - 0.5 - drift);
        const double wowDepth = (0.004 * s.tapeWear + 0.002) * s.tapeMovement;
        const double flutterDepth = (0.0012 * s.tapeWear + 0.0006) * s.tapeMovement;
        const double speed = ratio
                             * (1.0 + wowDepth * std::sin (2.0 * M_PI * wow) + flutterDepth * std::sin (2.0 * M_PI * flutter)
                                + 2.0 * wowDepth * drift);

        const double times[] = { 0.177, 0.337, 0.489 };
        const std::size_t size = loop.size();
        double sum = 0.0;
        for (int h = 0; h < 3; ++h)
        {
            if ((mask & (1u << h)) == 0)
                continue;
            // Faster tape shortens the delay: speed 2 halves it. The minimum of 2 keeps the
            // four-point read from drawing on the slot at loopWrite, which has not been written
            // yet for this sample.
            const double delay = std::clamp (times[h] * fs / speed, 2.0, (double) size - 4.0);
            double position = (double) loopWrite - delay;
            if (position < 0.0)
                position += (double) size;
            auto i = (std::size_t) position;
            const double f = position - (double) i;
            // Adding size to a tiny negative position can round up to size itself, which this
            // brings back to 0.
            i %= size;
            const double ym1 = loop[(i + size - 1) % size], y0 = loop[i], y1 = loop[(i + 1) % size],
                         y2 = loop[(i + 2) % size];
            // Cubic through four neighbours (Catmull-Rom); at f = 0 it returns y0 exactly.
            sum += y0 + f * (0.5 * (y1 - ym1) + f * ((ym1 - 2.5 * y0 + 2.0 * y1 - 0.5 * y2) + f * (1.5 * (y0 - y1) + 0.5 * (y2 - ym1))));
        }

        const float a = tapeLow.low ((float) sum);
        const float v = a - tapeHigh.low (a);
        float h = v + bass * bassBand.low (v) + treble * (v - trebleBand.low (v));
        if (std::fabs (h) > 1.0f)
        {
            // Up to 1 the signal is unchanged; above, the curve continues with slope 1 and levels
            // off at 1 + c, about 1.826. An h of 2 becomes about 1.69.
            const float c = 0.8257418583505538f;
            h = (h < 0.0f ? -1.0f : 1.0f) * (1.0f + c * std::tanh ((std::fabs (h) - 1.0f) / c));
        }

        // Slope 1 for quiet input, limited to 1 / 1.2. With the send off, existing echoes keep
        // circulating, and the spring still gets the input through its own call below.
        const float input = s.inputSend ? std::tanh (inputGain * x * 1.2f) / 1.2f : 0.0f;
        k = headGain * h + input;
        float m = 1.0f;
        if (spliceCountdown >= 1)
        {
            // Runs from 0 to pi over the splice, so the recorded level dips from 1 to about 0.05
            // and returns.
            const double angle = M_PI * (double) (spliceLength - spliceCountdown) / (double) (spliceLength - 1);
            m = (float) (1.0 - 0.95 * std::sin (angle) * std::sin (angle));
            --spliceCountdown;
        }
        // The stored level stays within 1 / sqrt(0.3), about 1.826, however large k gets, so
        // feedback above unity stays bounded. The meters see k before this curve and before the
        // splice dip.
        loop[loopWrite] = k / std::sqrt (0.3f * k * k + 1.0f) * m;
        loopWrite = (loopWrite + 1) % size;

        echoSignal = mask != 0 ? h : 0.0f;
        // In other modes the spring is not run at all, so its buffers stand still and resume where
        // they stopped.
        springSignal = tapeecho::kTapeSpringModes[(std::size_t) s.headMode] == 1
                           ? springReverb (std::tanh (x * inputGain * 1.2f) / 1.2f)
                           : 0.0f;
    }

    float springReverb (float u)
    {
        const std::size_t preSize = pre.size();
        pre[preWrite] = u;
        predelay += (targetPredelay - predelay) * predelayCoefficient;
        const auto n = (std::size_t) predelay;
        const double f = predelay - (double) n;
        // The new sample is already written, so a pre-delay of 0 returns it. Adding the buffer
        // size before subtracting keeps the unsigned index from wrapping below zero.
        const double p0 = pre[(preWrite + preSize - n) % preSize], p1 = pre[(preWrite + 2 * preSize - n - 1) % preSize];
        const double delayed = p0 + f * (p1 - p0);
        preWrite = (preWrite + 1) % preSize;

        const double lineMs[] = { 33.7, 41.3, 47.9 };
        double sum = 0.0;
        for (int line = 0; line < 3; ++line)
        {
            auto& buffer = lines[line];
            const std::size_t size = buffer.size();
            const auto d = (std::size_t) (lineMs[line] * 0.001 * fs);
            double x = buffer[(lineWrite[line] + size - d) % size] * 0.78 + delayed;
            // 24 first-order all-passes sit inside each loop. They delay frequencies by different
            // amounts, which smears every pass into a chirp, but keep the level, so the 0.78
            // feedback sets the decay.
            for (auto& s : allpass[line])
            {
                const double y = s - 0.62 * x;
                s = x + 0.62 * y;
                x = y;
            }
            buffer[lineWrite[line]] = (float) x;
            lineWrite[line] = (lineWrite[line] + 1) % size;
            sum += x;
        }
        const float b = tone.low ((float) sum);
        return (b - lowCut.low (b)) * 0.25f;
    }

    Settings settings;
    int channels = 2;
    double fs = 48000.0, tempo = 140.0;
    double meterCoefficient = 0.0, speedCoefficient = 0.0, predelayCoefficient = 0.0;
    Pole tapeLow, tapeHigh, bassBand, trebleBand, tone, lowCut;
    // In order: echo level, spring level, dry level, output gain, echo pan, spring pan, mix,
    // bypass. process() and update() rely on these positions.
    Ramp ramps[8];
    float headGain = 0.0f, inputGain = 1.0f, bass = 0.0f, treble = 0.0f;
    std::size_t loopWrite = 0, preWrite = 0, lineWrite[3] {};
    double allpass[3][24] {};
    int spliceCountdown = 0, spliceLength = 0;
    std::uint32_t noise = 12345;
    double wow = 0.0, flutter = 0.0, drift = 0.0;
    double ratio = 1.0, targetRatio = 1.0, predelay = 0.0, targetPredelay = 0.0;
};

} // namespace orvik::testing
