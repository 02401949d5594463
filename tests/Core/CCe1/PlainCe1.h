/*
 * Computes a reference output for a modulated delay line with gliding settings. Settings become
 * ramp targets and an oscillator rate; processing then writes each input sample to a ring,
 * advances the oscillator, reads the ring behind the write position and blends dry with wet in
 * place. Ring, phase and ramps persist between calls, so the way a stream is cut into blocks does
 * not alter the result.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "Core/CCe1/Ce1Settings.h"

namespace orvik::ce1::testing
{

// The chorus one sample at a time, as plainly as it can be written: the
// library's sine, the cubic expanded in powers of t, ramps as counters. The
// engine's kernel is held to it.
class PlainCe1
{
public:
    // In single precision, as the engines' ramps run: a 30 ms glide of a
    // delay in samples gathers float rounding of up to 0.01 samples, which
    // a double ramp would not share.
    struct Ramp
    {
        float current = 0, target = 0, increment = 0;
        int remaining = 0, length = 1;
        void set (double value)
        {
            const auto t = (float) value;
            // A repeated target leaves a running glide alone; restarting it here would stretch the
            // glide whenever the same settings are applied again.
            if (t == target)
                return;
            target = t;
            remaining = length;
            increment = (target - current) / (float) length;
        }
        void jump() { current = target, remaining = 0; }
        double next()
        {
            // The last step assigns the target itself, which drops the accumulated rounding. The
            // tests for 0 and 1 in process rely on that exact arrival.
            if (remaining > 0)
                current = --remaining == 0 ? target : current + increment;
            return current;
        }
    };

    PlainCe1 (int channelCount, double sampleRate) : channels (channelCount), fs (sampleRate)
    {
        // At 48 kHz this is about 584 samples. The longest delay at full vibrato depth is 5 + 3 =
        // 8 ms, or 384 samples, which leaves room for the interpolation's neighbours.
        ring.assign ((std::size_t) std::ceil (0.012 * fs) + 8, 0.0f);
        for (auto* r : { &amp, &mix, &vib, &gain, &route, &blend })
            r->length = std::max (1, (int) std::lround (0.03 * fs));
        bypass.length = std::max (1, (int) std::lround (0.01 * fs));
        apply (Settings {}, true);
    }

    void apply (const Settings& s, bool immediate)
    {
        // With controls from 0 to 1 the rate runs exponentially from 0.5 to 10 Hz for vibrato and
        // from 0.1 to 6 Hz for chorus. It changes at once, but the accumulated phase stays
        // continuous.
        rate = s.vibrato ? 0.5 * std::pow (20.0, (double) s.vibratoRate) : 0.1 * std::pow (60.0, (double) s.chorusIntensity);
        amp.set ((s.vibrato ? s.vibratoDepth * 0.003 : 0.0016) * fs);
        mix.set (s.mix);
        vib.set (s.vibrato ? 1 : 0);
        route.set (s.dryWetRouting ? 1 : 0);
        blend.set (s.dryWetBlend);
        gain.set (s.highInputLevel ? 0.31622776 : 1);
        bypass.set (s.bypass ? 1 : 0);
        if (immediate)
            for (auto* r : { &amp, &mix, &vib, &gain, &route, &blend, &bypass })
                r->jump();
    }

    void process (float* const* io, int numSamples)
    {
        const auto length = (int) ring.size();
        for (int n = 0; n < numSamples; ++n)
        {
            // The cleaned input is kept apart because io is overwritten below and the bypass fade
            // still needs it.
            double x[2];
            for (int c = 0; c < channels; ++c)
                x[c] = std::isfinite (io[c][n]) ? std::clamp ((double) io[c][n], -64.0, 64.0) : 0.0;
            const double d = channels == 2 ? (x[0] + x[1]) / 2 : x[0];
            const double g = gain.next();
            ring[(std::size_t) write] = (float) (d * g);
            phase += rate / fs;
            phase -= std::floor (phase);
            const double s = std::sin (2 * std::numbers::pi * phase);
            const double a = amp.next();
            // The lower bound of 2 keeps the newest neighbour, y2, no later than the sample just
            // written. The upper bound keeps ym1 from reaching round to it.
            const double delay = std::clamp (0.005 * fs + a * s, 2.0, (double) length - 4);
            double position = write - delay;
            if (position < 0)
                position += length;
            const int i = (int) std::floor (position);
            const double t = position - i;
            const auto at = [&] (int k) { return (double) ring[(std::size_t) ((i + k + length) % length)]; };
            const double ym1 = at (-1), y0 = at (0), y1 = at (1), y2 = at (2);
            const double cubic = y0 + 0.5 * t * (y1 - ym1) + t * t * (ym1 - 2.5 * y0 + 2 * y1 - 0.5 * y2)
                                 + t * t * t * (1.5 * (y0 - y1) + 0.5 * (y2 - ym1));
            // Undoes the gain applied before the ring. During a glide the divisor is the present
            // gain, not the one the delayed sample was written with. It runs between 0.316 and 1,
            // so it is not zero.
            const double w = cubic / g;
            const double m = mix.next(), v = vib.next(), r = route.next(), b = blend.next(), p = bypass.next();
            const double mono = v * w + (1 - v) * (d + m * (w - d));
            double out[2] = { mono, mono };
            if (channels == 2)
            {
                const double left = d + v * (w - d);
                out[0] = r >= 1 ? left : r <= 0 ? mono : mono + (left - mono) * r;
                // Vibrato forces the right side fully wet whatever the blend; chorus uses the
                // blend itself. Halfway between them, with b = 0.44, k is 0.56 x 0.5 + 0.44 =
                // 0.72.
                const double k = (1 - b) * v + b;
                const double right = k >= 1 ? w : d + (w - d) * k;
                out[1] = r >= 1 ? right : r <= 0 ? mono : mono + (right - mono) * r;
            }
            for (int c = 0; c < channels; ++c)
            {
                if (p > 0)
                    out[c] = p >= 1 ? x[c] : out[c] + (x[c] - out[c]) * p;
                io[c][n] = (float) out[c];
            }
            write = (write + 1) % length;
        }
    }

private:
    int channels;
    double fs;
    std::vector<float> ring;
    int write = 0;
    double rate = 0, phase = 0;
    Ramp amp, mix, vib, gain, route, blend, bypass;
};

} // namespace orvik::ce1::testing
