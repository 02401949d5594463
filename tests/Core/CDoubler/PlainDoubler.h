/*
 * A second, slower form of the doubler that the engine's output is compared with. apply turns
 * Settings into ramp targets, sweep steps and filter coefficients; process then takes each sample
 * through the delay line, two voices of two crossfaded taps, panning, the two cuts, the mix and
 * the bypass. The constructor applies the default settings at once, and later calls of apply with
 * false glide from there. Ramps, sweep, drift and filter states live on between calls, so a signal
 * may be cut into process calls of any length.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "Core/CDoubler/DoublerSettings.h"

namespace orvik::doubler::testing
{

// The doubler one sample at a time, as plainly as it can be written: the
// library's sine and cosine, the cubic expanded in powers of t, a voice at a
// time. Ramps and filter states run in single precision as the engine's do
// (a 50 ms glide of a delay in samples gathers float rounding a double ramp
// would not share). The engine's kernel is held to it.
class PlainDoubler
{
public:
    // A linear glide of length steps. Setting the target it already has changes nothing, so
    // repeated settings do not restart a running glide; a new target starts a full-length glide
    // from wherever current stands.
    struct Ramp
    {
        float current = 0, target = 0, increment = 0;
        int remaining = 0, length = 1;
        void set (double value)
        {
            const auto t = (float) value;
            if (t == target)
                return;
            target = t;
            remaining = length;
            increment = (target - current) / (float) length;
        }
        void jump() { current = target, remaining = 0; }
        // The last step takes the target itself, not the sum of the increments. Without that a
        // ramp could stop a rounding error short of 1, and the exact test for full bypass in
        // process would fail.
        double next()
        {
            if (remaining > 0)
                current = --remaining == 0 ? target : current + increment;
            return current;
        }
    };

    // A second-order state-variable filter integrated by the trapezoidal rule, which amounts to
    // the bilinear transform prewarped at fc. design changes the coefficients and leaves ic1 and
    // ic2 alone, so a moved cut carries on from the running signal.
    struct Section
    {
        float a1 = 0, a2 = 0, a3 = 0, k = 0, ic1 = 0, ic2 = 0;
        void design (double fc, double fs, float damping)
        {
            // The tangent grows without bound towards half the sample rate, hence the upper limit.
            // At 44100 Hz it is 21609 Hz, above the highest cut of 20000 Hz.
            fc = std::min (fc < 0.001 ? 0.001 : fc, 0.49 * fs);
            const auto g = (float) std::tan (std::numbers::pi * fc / fs);
            k = damping;
            a1 = 1.0f / (1.0f + g * (g + k));
            a2 = g * a1;
            a3 = g * a2;
        }
        // Solves the feedback loop for this sample, giving the band and low outputs together, then
        // moves both states to twice the output minus the old state. It must run once per sample,
        // because it advances the filter.
        float low (float x, float& band)
        {
            const float e = x - ic2;
            band = a1 * ic1 + a2 * e;
            const float lowOut = ic2 + a2 * ic1 + a3 * e;
            ic1 = 2 * band - ic1;
            ic2 = 2 * lowOut - ic2;
            return lowOut;
        }
        float lowPass (float x)
        {
            float band;
            return low (x, band);
        }
        float highPass (float x)
        {
            float band;
            const float l = low (x, band);
            return x - k * band - l;
        }
    };

    PlainDoubler (int channelCount, double sampleRate) : channels (channelCount), fs (sampleRate)
    {
        for (auto& line : lines)
            line.assign ((std::size_t) std::ceil (0.164 * fs) + 4, 0.0f);
        W = 0.04 * fs;
        for (auto* r : { &mix, &amount, &width, &lowOn, &highOn, &gain[0], &gain[1], &pan[0], &pan[1] })
            r->length = std::max (1, (int) std::lround (0.03 * fs));
        for (auto& r : delay)
            r.length = std::max (1, (int) std::lround (0.05 * fs));
        bypass.length = std::max (1, (int) std::lround (0.01 * fs));
        apply (Settings {}, true);
        const std::uint32_t seeds[] = { 0x9e37a9f2u, 0x3c6f23abu };
        for (int v = 0; v < 2; ++v)
        {
            // A phase of 1 makes the first sample draw the first drift target, gliding there from
            // 0. The sweep starts at a quarter, where the first tap has full weight and the second
            // none.
            voice[v].state = seeds[v];
            voice[v].phase = 1.0;
            voice[v].q = 0.25 * W;
        }
    }

    void apply (const Settings& s, bool immediate)
    {
        mix.set (s.mix);
        amount.set (s.amount);
        width.set (s.width);
        bypass.set (s.bypass ? 1 : 0);
        lowOn.set (s.lowCut > 20 ? 1 : 0);
        highOn.set (s.highCut < 20000 ? 1 : 0);
        const float timing[] = { s.voice1Timing, s.voice2Timing }, dB[] = { s.voice1Gain, s.voice2Gain },
                    p[] = { s.voice1Pan, s.voice2Pan };
        // The common detune raises voice 1 and lowers voice 2; each voice's own detune is added to
        // that.
        const double cents[] = { s.voice1Detune + s.detune, s.voice2Detune - s.detune };
        for (int v = 0; v < 2; ++v)
        {
            delay[v].set ((s.delay + timing[v]) * 0.001 * fs);
            gain[v].set (std::exp (dB[v] * 0.115129255f));
            pan[v].set (p[v]);
            // The delay changes by this much per sample, so the read point advances by 1 - step:
            // at 20 cents up the step is -0.01162 and the line is read 1.01162 times as fast.
            voice[v].step = 1 - std::pow (2.0, cents[v] / 1200);
        }
        modRate = s.modRate;
        modDepth = s.modDepth;
        for (int c = 0; c < 2; ++c)
        {
            // The two dampings make the pair a Butterworth filter. At the corner a section has the
            // gain 1 / damping, and 1 / (1.847759 * 0.76536685) = 0.7071, which is -3.01 dB.
            lp[c][0].design (s.highCut, fs, 1.847759f);
            lp[c][1].design (s.highCut, fs, 0.76536685f);
            hp[c][0].design (s.lowCut, fs, 1.847759f);
            hp[c][1].design (s.lowCut, fs, 0.76536685f);
        }
        if (immediate)
            for (auto* r : { &mix, &amount, &width, &bypass, &lowOn, &highOn, &gain[0], &gain[1], &pan[0], &pan[1], &delay[0], &delay[1] })
                r->jump();
    }

    // Weight of a tap at x, its place in the sweep from 0 to 1. Two taps half a sweep apart always
    // add up to 1: at 0.05 and 0.55 both have 0.5, at 0.3 and 0.8 they have 1 and 0. The weight is
    // 0 from 0.6 to the end and starts from 0 again, so the jump of the delay at the wrap is not
    // heard.
    static double weight (double x)
    {
        const double quarter = std::numbers::pi / 2 / 0.1;
        if (x < 0.1)
            return std::pow (std::sin (x * quarter), 2);
        if (x < 0.5)
            return 1;
        if (x < 0.6)
            return std::pow (std::cos ((x - 0.5) * quarter), 2);
        return 0;
    }

    void process (float* const* io, int numSamples)
    {
        const auto length = (int) lines[0].size();
        for (int n = 0; n < numSamples; ++n)
        {
            float dry[2];
            for (int c = 0; c < channels; ++c)
            {
                // The input is stored before the taps are read. A tap of two samples needs this,
                // as the cubic's last point is then the sample just written.
                dry[c] = std::isfinite (io[c][n]) ? std::clamp (io[c][n], -64.0f, 64.0f) : 0.0f;
                lines[c][(std::size_t) write] = dry[c];
            }
            const double m = mix.next(), a = amount.next(), w = width.next(), p = bypass.next();
            float wet[2] = { 0, 0 };
            double gainSum[2] = { 0, 0 };
            for (int v = 0; v < 2; ++v)
            {
                auto& vs = voice[v];
                vs.phase += modRate / fs;
                // An xorshift generator turns the state into the next target, scaled to -1..1. The
                // state must not be 0, which it would never leave, and has to stay 32 bits wide.
                if (vs.phase >= 1)
                {
                    vs.phase -= std::floor (vs.phase);
                    vs.previous = vs.next;
                    vs.state ^= vs.state << 13;
                    vs.state ^= vs.state >> 17;
                    vs.state ^= vs.state << 5;
                    vs.next = vs.state / 4294967295.0 * 2 - 1;
                }
                const double r = vs.previous + (vs.next - vs.previous) * (1 - std::cos (std::numbers::pi * vs.phase)) / 2;
                const double d = delay[v].next(), G = gain[v].next(), P = pan[v].next();
                // fmod keeps the sign of its first argument, so a voice tuned up, whose step is
                // negative, has to be lifted back into 0..W.
                vs.q = std::fmod (vs.q + vs.step, W);
                if (vs.q < 0)
                    vs.q += W;
                const double o = vs.q / W;
                const double u = std::fmod (o + 0.5, 1.0);
                const double base = a * d + r * 0.006 * fs * modDepth * a;
                // The lower limit keeps the four points of the cubic at or behind the newest
                // sample, the upper one keeps them within the line. The upper one is reached: 60 +
                // 60 ms of delay, 6 ms of drift and the 40 ms sweep pass the line's 164 ms.
                const double tapA = std::clamp (base + o * W * a, 2.0, (double) length - 4);
                const double tapB = std::clamp (base + u * W * a, 2.0, (double) length - 4);
                const double s = P * w;
                const double panGain[2] = { channels == 2 ? std::min (1.0, 1 - s) : 1.0, channels == 2 ? std::min (1.0, 1 + s) : 1.0 };
                for (int c = 0; c < channels; ++c)
                {
                    const double out = (read (c, tapA) * weight (o) + read (c, tapB) * weight (u)) * G * panGain[c];
                    wet[c] += (float) out;
                    gainSum[c] += panGain[c] * panGain[c];
                }
            }
            // The filters run even while faded out, so their states follow the signal and a cut
            // that is switched on starts from a settled filter.
            const double h = highOn.next(), l = lowOn.next();
            for (int c = 0; c < channels; ++c)
            {
                const auto x = (float) (wet[c] / std::sqrt (std::max (1.0, gainSum[c])));
                const float lowPassed = lp[c][1].lowPass (lp[c][0].lowPass (x));
                const auto y = (float) (x + h * (lowPassed - x));
                const float highPassed = hp[c][1].highPass (hp[c][0].highPass (y));
                const auto z = (float) (y + l * (highPassed - y));
                double out = dry[c] + (z - dry[c]) * m;
                // Full bypass takes the dry sample itself, free of the rounding of the blend. The
                // voices keep running underneath, so leaving bypass returns to a sound that has
                // moved on.
                if (p > 0)
                    out = p >= 1 ? dry[c] : out + (dry[c] - out) * p;
                io[c][n] = (float) out;
            }
            write = (write + 1) % length;
        }
    }

private:
    double read (int c, double tap) const
    {
        const auto length = (int) lines[0].size();
        // write is the newest sample, so a tap counts back from it. With write 3, a tap of 10.5
        // and a line of 7237 the position is 7229.5: i is 7229 and t is 0.5.
        double position = write - tap;
        if (position < 0)
            position += length;
        const int i = (int) std::floor (position);
        const double t = position - i;
        const auto at = [&] (int k) { return (double) lines[c][(std::size_t) ((i + k + length) % length)]; };
        const double ym1 = at (-1), y0 = at (0), y1 = at (1), y2 = at (2);
        // A cubic through y0 at t = 0 and y1 at t = 1, with ym1 and y2 shaping the slopes. A
        // whole-sample delay returns the stored sample unchanged.
        return y0 + 0.5 * t * (y1 - ym1) + t * t * (ym1 - 2.5 * y0 + 2 * y1 - 0.5 * y2)
               + t * t * t * (1.5 * (y0 - y1) + 0.5 * (y2 - ym1));
    }

    struct Voice
    {
        std::uint32_t state = 0;
        double previous = 0, next = 0, phase = 1, q = 0, step = 0;
    };

    int channels;
    double fs, W = 0, modRate = 0, modDepth = 0;
    std::vector<float> lines[2];
    int write = 0;
    Voice voice[2];
    Ramp mix, amount, width, bypass, lowOn, highOn, gain[2], pan[2], delay[2];
    // The first index is the channel and the second the section of the pair, so the channels share
    // no filter state.
    Section lp[2][2], hp[2][2];
};

} // namespace orvik::doubler::testing
