/*
 * Computes the reverb's expected output in a plain form that the engine's output can be compared
 * with. The constructor turns one Settings value into network records, filter sections and
 * smoothing coefficients, which then stay fixed. From there process() overwrites the caller's
 * buffers, taking each sample through the networks, filters, optional reverse taps, gate and
 * ducker before the dry mix. Filter, delay and envelope state carries over between calls, so
 * blocks must come in playing order and a new run needs a new object.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/CGlimra/GlimraEngine.h"
#include "Core/CGlimra/GlimraSettings.h"
#include "Shared/FeedbackDelayNetwork.h"
#include "Shared/OnePole.h"
#include "engine/dsp/BiquadDesign.h"
#include "engine/dsp/LinearRamp.h"

// The shimmer reverb written sample by sample, straight from its
// description: one network call per sample, ten separate sections, powers
// and logarithms as written. The engine's block kernel is held to it. Fixed
// settings from the first sample on (applied at once), no key.
namespace orvik::glimra::testing
{

class ReferenceGlimra
{
public:
    ReferenceGlimra (const Settings& settings, int channels, double fs) : s (settings), numChannels (channels), rate (fs)
    {
        Engine records; // the network records and the tail are the engine's own functions of the settings
        networks[0].prepareDelayNetwork (fs);
        networks[1].prepareDelayNetwork (fs);
        networks[0].updateDelayNetwork (records.networkParameters (s, 0));
        networks[1].updateDelayNetwork (records.networkParameters (s, 1));
        for (auto& n : networks)
            n.clearDelayNetwork();
        // Length of the reverse window in samples. The default end of 2500 ms is held to 1.99 s,
        // which is 95520 samples at 48 kHz.
        window = std::clamp (records.effectiveEndMs (s) * 0.001, 0.05, 1.99) * fs;
        size = (int) (2.0 * fs) + 4;
        for (auto& b : reverse)
            b.assign ((std::size_t) size, 0.0f);

        const bool low = s.resolution <= 1;
        const double a = std::pow (10.0, s.sparkle * 10.76 / 40.0);
        const double x1 = std::pow (10.0, s.smoothing * -2.05 / 40.0);
        const double x2 = std::pow (10.0, s.smoothing * -2.483 / 40.0);
        const double x3 = std::pow (10.0, s.smoothing * -11.514 / 40.0);
        const double b = low ? 0.8861352236594998 : 1.0;
        // With sparkle or smoothing at 0 the factors are 1 and the matching rows have equal upper
        // and lower terms, so those sections pass the signal unchanged. The last row acts only at
        // the two lowest resolutions, where 0.7852 is the square of b.
        const AnalogSection designs[5] = {
            { a * a, a * std::sqrt (a) * 6443.0 / 0.382, a * 6443.0 * 6443.0, std::sqrt (a) * 6443.0 / 0.382, a * 6443.0 * 6443.0 },
            { 1.0, std::sqrt (x1) * 72.99 / 0.7071, x1 * 72.99 * 72.99, 72.99 / (std::sqrt (x1) * 0.7071), 72.99 * 72.99 / x1 },
            { 1.0, x2 * 791.8 / 0.4964, 791.8 * 791.8, 791.8 / (x2 * 0.4964), 791.8 * 791.8 },
            { 1.0, x3 * 10615.4 / 1.6661, 10615.4 * 10615.4, 10615.4 / (x3 * 1.6661), 10615.4 * 10615.4 },
            { low ? 0.7852356346100717 : 1.0, b * std::sqrt (b) * 3657.0 / 0.455, b * 3657.0 * 3657.0, std::sqrt (b) * 3657.0 / 0.455,
              b * 3657.0 * 3657.0 },
        };
        for (int ch = 0; ch < 2; ++ch)
            for (int k = 0; k < 5; ++k)
                designMatchedBiquad (sections[ch][k], designs[k], 0, fs);
        // Runs from 20 Hz at 0 through 200 Hz at 0.5 to 2000 Hz at 1.
        side.setCutoff (20.0 * std::pow (100.0, (double) s.sidesFilter), fs);
        tilt[0].setCutoff (1000.0, fs);
        tilt[1].setCutoff (1000.0, fs);
        // Share of the remaining distance covered per sample, about 63 % after t seconds. For 2 ms
        // at 48 kHz it is 1 - exp(-1 / 96), about 0.0104.
        const auto c = [fs] (double t) { return 1.0 - std::exp (-1.0 / (t * fs)); };
        fastK = c (0.002);
        slowK = c (0.12);
        attack = c (0.002);
        release = c (0.05);
        gateOpen = c (0.002);
        gateRelease = c (std::max (0.0001, s.gateReleaseMs * 0.001));
        duckAttack = c (s.duckerGentle ? 0.03 : 0.005);
        duckRelease = c (s.duckerGentle ? 0.4 : 0.15);
        wetGain = s.resolution == 3 ? 1.1220184564590454f : 0.9225714206695557f;
        crossFeed = low ? 0.07f : 0.0f;
    }

    // Works in place. The buffers must match the channel count and be equally long, since the
    // first one sets the length.
    void process (std::vector<std::vector<float>>& io)
    {
        const int n = (int) io[0].size();
        for (int i = 0; i < n; ++i)
        {
            const float left = sanitise (io[0][(std::size_t) i]);
            const float right = numChannels == 2 ? sanitise (io[1][(std::size_t) i]) : left;
            const double p = ((double) left * left + (double) right * right) * 0.5;
            fast += (p - fast) * fastK;
            slow += (p - slow) * slowK;
            double g = 1.0;
            if (s.transients != 0.0f)
            {
                // Rises from 0 to 1 as the fast power climbs from 0 to 6 dB above the slow one;
                // twice the power gives about 0.5. The tiny offsets make silence a ratio of 1
                // instead of 0 / 0.
                const double w = std::clamp (std::log10 ((fast + 1e-24) / (slow + 1e-24)) * 10.0 / 6.0, 0.0, 1.0);
                const double t = std::fabs (s.transients);
                const double db = s.transients < 0.0f ? t * (1.46 * w + 2.04) : t * (-1.02 * w - 3.18);
                g = std::pow (10.0, db / 20.0);
            }
            double aL, aR, bL, bR;
            networks[0].processDelayNetwork (left * g, right * g, aL, aR);
            if (s.resolution == 3)
            {
                networks[1].processDelayNetwork (left * g, right * g, bL, bR);
                aL = 0.70794578438 * (aL + bL);
                aR = 0.70794578438 * (aR + bR);
            }
            if (crossFeed > 0.0f)
            {
                // Both inputs are copied first, because the right output needs the left value from
                // before it is overwritten.
                const double c = crossFeed, l = aL, r = aR;
                aL = (r * c + l) / std::sqrt (c * c + 1.0);
                aR = (l * c + r) / std::sqrt (c * c + 1.0);
            }
            aL *= wetGain;
            aR *= wetGain;
            for (int k = 0; k < 5; ++k)
            {
                aL = sections[0][k].processSample (aL);
                aR = sections[1][k].processSample (aR);
            }
            const float sd = side.highPass ((float) ((aL - aR) * 0.5));
            const float mid = (float) ((aL + aR) * 0.5);
            const float t = (s.tone - 0.5f) * 12.0f;
            float x[2] = { mid + s.width * sd, mid - s.width * sd };
            for (int ch = 0; ch < 2; ++ch)
            {
                const float lp = tilt[ch].lowPass (x[ch]);
                // Tone 0.5 gives t = 0 and two gains of 1, so the halves add back to the input.
                // Tone 1 gives t = 6: highs times 1.41, lows times 0.71.
                x[ch] = (float) std::pow (10.0, t / 40.0) * (x[ch] - lp) + (float) std::pow (10.0, -t / 40.0) * lp;
            }
            for (int ch = 0; ch < 2; ++ch)
            {
                reverse[ch][(std::size_t) write] = x[ch];
                if (s.reverse)
                {
                    const double phase = std::fmod ((double) counter, window) / window;
                    const double phase2 = std::fmod (phase + 0.5, 1.0);
                    // The distance grows by two samples per sample, so each tap plays backwards at
                    // normal speed. The two squared sines add up to 1, and each is zero where its
                    // own distance jumps back.
                    const double r = std::sin (M_PI * phase) * std::sin (M_PI * phase) * tap (ch, 2.0 * phase * window)
                                     + std::sin (M_PI * phase2) * std::sin (M_PI * phase2) * tap (ch, 2.0 * phase2 * window);
                    x[ch] = (float) (x[ch] + 1.0 * (r - x[ch]));
                }
            }
            // Advances only after both channels have written and read, so distance 0 is the sample
            // just stored.
            write = (write + 1) % size;
            ++counter;

            const double k = std::fabs (left) + std::fabs (right);
            envelope += (k * 0.5 - envelope) * (envelope < k * 0.5 ? attack : release);
            // Thresholds down at -79.9 dB or below, the default -80 included, keep the gate open.
            // The small offset keeps the logarithm finite in silence.
            const double gateTarget = s.gateThresholdDb <= -79.9f || 20.0 * std::log10 (envelope + 1e-9) > s.gateThresholdDb ? 1.0 : 0.0;
            gate += (gateTarget - gate) * (gateTarget > gate ? gateOpen : gateRelease);
            const double duckTarget = 1.0 / (envelope * s.ducker * 8.0 + 1.0);
            // Falling gain uses the attack, the reverse of the gate. An envelope of 0.5 with
            // ducker 0.2 aims at 1 / 1.8, about 0.56.
            duck += (duckTarget - duck) * (duck > duckTarget ? duckAttack : duckRelease);
            const float wet[2] = { (float) (gate * duck * x[0]), (float) (gate * duck * x[1]) };
            for (int ch = 0; ch < numChannels; ++ch)
            {
                const float dry = ch == 0 ? left : right;
                const float w = numChannels == 2 ? wet[ch] : (wet[0] + wet[1]) * 0.5f;
                io[(std::size_t) ch][(std::size_t) i] = dry + (w - dry) * s.mix;
            }
        }
    }

private:
    // A single NaN would otherwise stay in the envelopes and filters for good.
    static float sanitise (float x) { return std::isfinite (x) ? std::clamp (x, -64.0f, 64.0f) : 0.0f; }

    double tap (int ch, double distance) const
    {
        // Distances can reach almost twice the window, more than the line may hold. Stopping at
        // size - 2 keeps the neighbour read below, whole + 1, inside it.
        distance = std::min (distance, (double) (size - 2));
        const int whole = (int) std::floor (distance);
        const double f = distance - whole;
        const auto at = [&] (int back) { return (double) reverse[ch][(std::size_t) ((write - back + size) % size)]; };
        return (1.0 - f) * at (whole) + f * at (whole + 1);
    }

    Settings s;
    int numChannels;
    double rate;
    FeedbackDelayNetwork networks[2];
    RampedBiquad sections[2][5];
    OnePole side, tilt[2];
    std::vector<float> reverse[2];
    int size = 0, write = 0;
    long long counter = 0;
    double window = 0.0;
    double fast = 0, slow = 0, fastK = 0, slowK = 0, envelope = 0, attack = 0, release = 0;
    // Both gains start at 1, so the first samples are not faded in.
    double gate = 1, gateOpen = 0, gateRelease = 0, duck = 1, duckAttack = 0, duckRelease = 0;
    float wetGain = 1.0f, crossFeed = 0.0f;
};

} // namespace orvik::glimra::testing
