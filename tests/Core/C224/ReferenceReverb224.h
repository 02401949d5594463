/*
 * Runs the reverb one sample at a time as a yardstick for the real engine's output and meters. Two
 * delay networks take turns: one is active, and after a program change the other rings out while
 * the new one fades in. Each sample is sanitised, goes through the network, the fade and the wet
 * filters, is measured, and is then mixed with the dry signal and the bypass ramp. Call prepare
 * first, since it sizes the ring and sets ramp lengths; setSettings and setTempo then change
 * parameters between process calls.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Core/C224/Reverb224Program.h"
#include "tests/Shared/ReferenceDelayNetwork.h"

namespace orvik::testing
{

// The nine-program reverb written step by step as its description reads:
// one sample at a time, the plain delay network of the network's own tests,
// ramps, filters and measurements each on their own. Slow on purpose; it
// holds the engine's chunked kernel to the algorithm. It takes only valid
// settings.
class ReferenceReverb224
{
public:
    using Settings = reverb224::Settings;

    void prepare (int numChannels, double rate)
    {
        channels = numChannels;
        fs = rate;
        // Ten seconds are split into 1280 entries, so at 48 kHz each entry covers 480000 / 1280 =
        // 375 samples. The lower bound of 1 keeps the counter in process able to match at tiny
        // rates.
        perEntry = std::max (1, (int) std::lround (10.0 * fs / 1280.0));
        ring.assign (2048, 0.0f);
        writes = 0;
        sampleCount = 0;
        running = 0.0f;
        for (auto& n : networks)
            n.prepare (fs);
        fade.length = std::max (1, (int) std::lround (0.05 * fs));
        mix.length = std::max (1, (int) std::lround (0.03 * fs));
        bypass.length = std::max (1, (int) std::lround (0.01 * fs));
        // The ramps jump before apply runs: a finished fade keeps apply from updating the idle
        // network, and mix and bypass already at their targets make its aim calls do nothing.
        fade.jump (1.0f);
        mix.jump (stored.mix);
        bypass.jump (stored.bypass ? 1.0f : 0.0f);
        active = 0;
        prepared = true;
        apply (stored);
        // Follows apply, so that the active network has its parameters before its state is cleared
        // and settled.
        for (auto& n : networks)
        {
            n.clear();
            n.settle();
        }
        for (auto& bank : filters)
            for (auto& filter : bank)
                filter = {};
        heard = false;
        silent = last = 0;
        measuredTail = -1.0f;
    }

    // The settings step of the adapter's prepare (immediate) and process.
    void setSettings (const Settings& s, bool immediate)
    {
        if (! (s == stored))
        {
            // apply must run before stored is overwritten: it compares the new program with the
            // stored one and feeds the outgoing network from the stored settings.
            apply (s);
            stored = s;
        }
        // Runs even when the settings are unchanged, so an immediate call also ends ramps and a
        // fade still under way.
        if (immediate)
        {
            for (auto& n : networks)
                n.settle();
            fade.jump (1.0f);
            mix.jump (mix.target);
            bypass.jump (bypass.target);
        }
    }

    void setTempo (double bpm)
    {
        // Written as a positive range test so that NaN fails it too and falls back to 140.
        bpm = (bpm >= 20.0 && bpm <= 999.0) ? bpm : 140.0;
        if (bpm == tempo)
            return;
        tempo = bpm;
        // The tempo is kept in any case, but the network is only updated when a synced setting
        // depends on it. Before prepare, the later apply picks the tempo up.
        if (prepared && (stored.syncPreDelay || stored.syncDecay))
        {
            const auto p = reverb224::programParameters (stored, tempo);
            networks[active].update (p);
            effectiveDecay = (float) (stored.syncDecay ? syncedDecay (stored) : stored.decay);
            tail = 2.0 * std::max ({ p.decayLowSeconds, p.decayMidSeconds, p.decayHighSeconds }) + p.preDelayMs * 0.001 + 0.25;
        }
    }

    void process (float* const* io, int n)
    {
        inputPeak = outputPeak = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            const float dryL = sanitise (io[0][i]);
            // A mono input feeds both sides of the network, and the two wet sides are averaged
            // again at the output.
            const float dryR = channels == 2 ? sanitise (io[1][i]) : dryL;
            inputPeak = std::max (inputPeak, std::fabs (dryL));
            if (channels == 2)
                inputPeak = std::max (inputPeak, std::fabs (dryR));

            double wetL, wetR;
            networks[active].process (dryL, dryR, wetL, wetR);
            const float f = fade.advance();
            // The outgoing network gets silence and is added without gain, so its tail rings on;
            // only the new program is scaled by the fade. At f = 1 the second network is no longer
            // run.
            if (f < 1.0f)
            {
                double otherL, otherR;
                networks[1 - active].process (0.0, 0.0, otherL, otherR);
                wetL = wetL * f + otherL;
                wetR = wetR * f + otherR;
            }
            const float m = mix.advance();
            const float b = bypass.advance();

            float wet[2] = { (float) wetL, (float) wetR };
            for (int ch = 0; ch < 2; ++ch)
            {
                if (stored.wetLowCut > 20.0f)
                    wet[ch] = filters[0][ch].highPass (wet[ch], lowCoefficients);
                if (stored.wetHighCut < 20000.0f)
                    wet[ch] = filters[1][ch].lowPass (wet[ch], highCoefficients);
            }

            // Taken after the wet filters and before mix and bypass, so the display and the tail
            // measurement don't depend on either.
            const float peak = std::max (std::fabs (wet[0]), std::fabs (wet[1]));
            running = std::max (running, peak);
            if (++sampleCount == perEntry)
            {
                ring[writes % 2048] = running;
                ++writes;
                running = 0.0f;
                sampleCount = 0;
            }

            const float heardLevel = std::max (std::fabs (dryL), std::fabs (dryR));
            // Input above the threshold restarts the count. Afterwards silent counts the samples
            // since that input, and last remembers the latest of them whose wet peak was still
            // audible.
            if (heardLevel > 0.00001)
            {
                heard = true;
                silent = last = 0;
            }
            else if (heard)
            {
                ++silent;
                if (peak > 0.0001)
                    last = silent;
            }

            bool fault = false;
            for (int ch = 0; ch < channels; ++ch)
            {
                const float dry = ch == 0 ? dryL : dryR;
                const float w = channels == 2 ? wet[ch] : (wet[0] + wet[1]) * 0.5f;
                float y = dry + (w - dry) * m;
                // Full bypass returns the dry sample itself rather than a blend, so no rounding is
                // left in it. It is still the sanitised sample.
                if (b > 0.0f)
                    y = b >= 1.0f ? dry : y + (dry - y) * b;
                if (! std::isfinite (y))
                {
                    y = 0.0f;
                    fault = true;
                }
                outputPeak = std::max (outputPeak, std::fabs (y));
                io[ch][i] = y;
            }
            // Waits until both channels are written, then empties all recursive state; otherwise a
            // bad value could keep circulating in the feedback paths.
            if (fault)
            {
                for (auto& net : networks)
                    net.clear();
                for (auto& bank : filters)
                    for (auto& filter : bank)
                        filter = {};
            }
        }
        // Needs at least 10 ms of silence, 480 samples at 48 kHz, and gives -1 until then. With
        // last at 24000 the result is 0.5 s.
        measuredTail = heard && (double) silent >= 0.01 * fs ? (float) ((double) last / fs) : -1.0f;
    }

    // The display's 128 values, oldest first.
    std::vector<float> trace() const
    {
        std::vector<float> values;
        for (int j = 0; j < 128; ++j)
        {
            float largest = 0.0f;
            for (int k = 0; k < 10; ++k)
            {
                // The last pick, j = 127 and k = 9, is writes - 1, the newest finished entry.
                // Early on the index is negative, so the remainder is shifted: -1280 becomes 768,
                // a slot still holding zero.
                const long long index = (long long) writes - 1280 + 10 * j + k;
                largest = std::max (largest, ring[(std::size_t) (((index % 2048) + 2048) % 2048)]);
            }
            values.push_back (largest);
        }
        return values;
    }

    float measuredTail = -1.0f;
    float effectiveDecay = 2.2f;
    double tail = 0.0;
    float inputPeak = 0.0f, outputPeak = 0.0f;
    int active = 0;

private:
    struct Ramp
    {
        float current = 0.0f, target = 0.0f, step = 0.0f;
        int remaining = 0, length = 1;

        void jump (float value)
        {
            current = target = value;
            remaining = 0;
        }
        void aim (float value)
        {
            // Aiming again at the same target must not restart a ramp under way. A new target
            // starts from the current value and takes the full length.
            if (value == target)
                return;
            target = value;
            step = (target - current) / (float) length;
            remaining = length;
        }
        float advance()
        {
            if (remaining > 0)
            {
                --remaining;
                // The last step assigns the target, so rounding in the summed steps can't leave
                // the ramp just short; process relies on exact 0 and 1 for fade and bypass.
                current = remaining == 0 ? target : current + step;
            }
            return current;
        }
    };

    struct Coefficients
    {
        // k is the damping, the square root of 2 for a Butterworth response. design leaves it
        // alone and fills in the other three.
        float k = 1.4142135f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
    };

    // A trapezoidal state-variable filter: one step yields band and low together, and the
    // high-pass is what remains of the input after subtracting both. c1 and c2 carry the state
    // between samples.
    struct Filter
    {
        float c1 = 0.0f, c2 = 0.0f;

        float step (float x, const Coefficients& c, float& band)
        {
            const float d = x - c2;
            band = c.a1 * c1 + c.a2 * d;
            const float low = c2 + c.a2 * c1 + c.a3 * d;
            c1 = 2.0f * band - c1;
            c2 = 2.0f * low - c2;
            return low;
        }
        float lowPass (float x, const Coefficients& c)
        {
            float band;
            return step (x, c, band);
        }
        float highPass (float x, const Coefficients& c)
        {
            float band;
            const float low = step (x, c, band);
            return x - c.k * band - low;
        }
    };

    static float sanitise (float x) { return std::isfinite (x) ? std::clamp (x, -64.0f, 64.0f) : 0.0f; }

    double syncedDecay (const Settings& s) const
    {
        const double beat = 60000.0 / tempo;
        // Indexed by decayDivision, so the order matters although it isn't ascending. At 120 bpm
        // index 15 is 4 beats of 500 ms, or 2 s; one beat at 140 bpm, about 0.43 s, is raised to
        // 0.6.
        const double beats[18] = { 1.0 / 16, 1.0 / 12, 1.0 / 8, 1.0 / 6, 1.0 / 4, 3.0 / 8, 1.0 / 3, 1.0 / 2, 3.0 / 4,
                                   2.0 / 3,  1.0,      1.5,     4.0 / 3, 2.0,     3.0,     4.0,     8.0,     16.0 };
        return std::clamp (beat * beats[std::clamp (s.decayDivision, 0, 17)] * 0.001, 0.6, 70.0);
    }

    Coefficients design (double f) const
    {
        // Staying below half the sample rate keeps the tangent finite and positive.
        const double fc = f < 0.001 ? 0.001 : std::min (f, 0.49 * fs);
        const float g = (float) std::tan (M_PI * fc / fs);
        Coefficients c;
        c.a1 = 1.0f / (1.0f + g * (g + c.k));
        c.a2 = g * c.a1;
        c.a3 = g * c.a2;
        return c;
    }

    void apply (const Settings& s)
    {
        if (prepared && s.program != stored.program)
        {
            // The roles swap, and the network coming in is cleared so that nothing from its
            // earlier use is heard. A second change during a fade thus cuts off the older tail.
            active = 1 - active;
            networks[active].clear();
            fade.jump (0.0f);
            fade.aim (1.0f);
        }
        const auto p = reverb224::programParameters (s, tempo);
        networks[active].update (p);
        effectiveDecay = (float) (s.syncDecay ? syncedDecay (s) : s.decay);
        // Twice the longest band decay plus pre-delay plus a quarter second: 3 s and 20 ms give
        // 6.27 s.
        tail = 2.0 * std::max ({ p.decayLowSeconds, p.decayMidSeconds, p.decayHighSeconds }) + p.preDelayMs * 0.001 + 0.25;
        if (fade.current < 1.0f)
            networks[1 - active].update (reverb224::programParameters (stored, tempo));
        mix.aim (s.mix);
        bypass.aim (s.bypass ? 1.0f : 0.0f);
        // A filter that is switched off is not run, so its state is emptied here and can't leak
        // old signal when it is switched on again.
        if (! (s.wetLowCut > 20.0f))
            filters[0][0] = filters[0][1] = {};
        if (! (s.wetHighCut < 20000.0f))
            filters[1][0] = filters[1][1] = {};
        lowCoefficients = design (s.wetLowCut);
        highCoefficients = design (std::min ((double) s.wetHighCut, 0.45 * fs));
    }

    int channels = 2;
    double fs = 48000.0, tempo = 140.0;
    bool prepared = false;
    Settings stored;
    ReferenceDelayNetwork networks[2];
    Ramp fade, mix, bypass;
    Filter filters[2][2]; // [low cut, high cut][channel]
    Coefficients lowCoefficients, highCoefficients;
    std::vector<float> ring;
    std::uint64_t writes = 0;
    int perEntry = 375, sampleCount = 0;
    float running = 0.0f;
    bool heard = false;
    std::uint64_t silent = 0, last = 0;
};

} // namespace orvik::testing
