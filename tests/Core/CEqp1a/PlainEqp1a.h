/*
 * Renders audio frame by frame through an input gain, the filter sections, an amplifier curve and
 * two low-frequency stages, then blends in the dry signal for bypass. process cleans the input,
 * delays a dry copy and hands the wet one to processOversampled, which runs processSample once per
 * input frame, or twice when oversampling. Filter memory is per channel, while the smoothed gains
 * are shared. prepare comes first: it fixes the rates and ramp lengths and restores default
 * settings, so setSettings has to follow it.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "Core/CEqp1a/Eqp1aSettings.h"
#include "Core/CEqp1a/PassiveNetwork.h"
#include "engine/dsp/BiquadDesign.h"
#include "engine/dsp/HalfBandFir.h"

// The passive equaliser written out plainly: one frame, one channel and one
// section at a time, each channel with its own six scalar sections designed
// one after the other, the half-band pair stepped a sample at a time, the
// library's tanh, and every gain a plain linear smoother that restarts only
// on a target that differs. Only the network's look-ups are shared with the
// engine; they have tests of their own.
namespace orvik::eqp1a::plain
{

struct Smoother
{
    float current = 0.0f, target = 0.0f, increment = 0.0f;
    int remaining = 0, length = 1;

    void start (int rampLength, float value)
    {
        length = rampLength;
        current = target = value;
        increment = 0.0f;
        remaining = 0;
    }

    // A new target during a ramp starts a full-length ramp from wherever current is. Repeating the
    // same target leaves the running ramp alone instead of stretching it.
    void setTarget (float value)
    {
        if (value == target)
            return;
        target = value;
        remaining = length;
        increment = (value - current) / (float) length;
    }

    void step()
    {
        if (remaining > 0)
        {
            current += increment;
            // The added increments can round to a value beside the target, and the test for 1 in
            // process needs the exact figure.
            if (--remaining == 0)
                current = target;
        }
    }

    void snap()
    {
        current = target;
        remaining = 0;
    }
};

class Engine
{
public:
    Engine()
    {
        designOversamplingFir (up);
        designOversamplingFir (down);
    }

    void prepare (int channels, double sampleRate)
    {
        numChannels = channels;
        oversampling = sampleRate < 88000.0;
        fsi = sampleRate * (oversampling ? 2 : 1);
        up.clear();
        down.clear();
        const int delay = oversampling ? 47 : 0;
        for (auto& ring : dryRings)
            ring.assign ((std::size_t) std::max (delay, 1), 0.0f);
        dryDelay = delay;
        dryIndex[0] = dryIndex[1] = 0;

        // Four gains count internal samples and mB counts input samples: at 48 kHz, 0.03 s is 2880
        // steps and 0.01 s is 480. The floor of 1 keeps the division in setTarget away from zero.
        const auto ramp = [] (double seconds, double rate) {
            const int n = (int) std::lround (seconds * rate);
            return n < 2 ? 1 : n;
        };
        for (auto* s : { &gIn, &gOut, &gH, &mEq })
            s->start (ramp (0.03, fsi), 1.0f);
        mB.start (ramp (0.01, sampleRate), 0.0f);

        // A one-pole low-pass coefficient for 10 Hz, then the factor that scales a
        // sample-to-sample difference to unity gain at about 10 Hz; at 96 kHz roughly 0.000654 and
        // 1528.
        c10 = 1.0 - std::exp (-2.0 * std::numbers::pi * 10.0 / fsi);
        k10 = fsi / (2.0 * std::numbers::pi * 10.0);

        current = Settings {};
        updateFilters (current, false);
        reset();
    }

    void reset()
    {
        up.clear();
        down.clear();
        for (auto& ring : dryRings)
            std::fill (ring.begin(), ring.end(), 0.0f);
        dryIndex[0] = dryIndex[1] = 0;
        clearState();
        // clearState has just replaced the sections with fresh ones, so they are designed again.
        updateFilters (current, false);
        for (auto* s : { &gIn, &gOut, &gH, &mEq, &mB })
            s->snap();
    }

    // What a non-finite output does.
    void clearState()
    {
        for (auto& channel : sections)
            for (auto& section : channel)
                section = RampedBiquad {};
        for (int ch = 0; ch < 2; ++ch)
        {
            k5[ch] = 0.0f;
            h[ch] = 0.0f;
            lp[ch] = 0.0;
            nPrev[ch] = 0.0;
        }
        up.clear();
        down.clear();
    }

    // Settings within their ranges.
    void setSettings (const Settings& s, bool immediate)
    {
        if (! (s == current))
        {
            updateFilters (s, ! immediate);
            current = s;
        }
        if (immediate)
            for (auto* smoother : { &gIn, &gOut, &gH, &mEq, &mB })
                smoother->snap();
    }

    void process (float* const* channels, int numSamples)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            double x[2] {}, dry[2] {};
            for (int ch = 0; ch < numChannels; ++ch)
            {
                float v = channels[ch][i];
                // NaN has to be caught before the clamp, whose comparisons would let it through;
                // an infinity becomes 0 here rather than 64.
                if (! std::isfinite (v))
                    v = 0.0f;
                v = std::clamp (v, -64.0f, 64.0f);
                x[ch] = v;
                dry[ch] = dryStep (ch, v);
            }
            float wet[2] {};
            processOversampled (x, wet);
            mB.step();
            for (int ch = 0; ch < numChannels; ++ch)
            {
                const float d = (float) dry[ch], w = wet[ch], m = mB.current;
                // Full bypass takes the dry sample as it is, since the blend could round it and a
                // non-finite w would spoil it.
                float out = m >= 1.0f ? d : w + (d - w) * m;
                if (! std::isfinite (out))
                {
                    clearState();
                    out = 0.0f;
                }
                channels[ch][i] = out;
            }
        }
    }

    RampedBiquad sections[2][numSections];

private:
    void updateFilters (const Settings& s, bool ramped)
    {
        const auto analog = passiveNetwork().networkSections (s);
        const int n = ramped ? (int) (0.02 * fsi) : 0;
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int k = 0; k < numSections; ++k)
                designMatchedBiquad (sections[ch][k], analog[(std::size_t) k], n, fsi);
            // The tangent prewarps the 5 Hz corner for the bilinear transform, and t / (1 + t)
            // solves the filter's feedback without an added delay.
            const double t = std::tan (std::numbers::pi * std::min (0.49 * fsi, 5.0) / fsi);
            k5[ch] = (float) (t / (1.0 + t));
        }
        // The constant is ln(10) / 20, so 6 dB gives a gain of about 1.995.
        gIn.setTarget (std::exp (s.inputTrimDb * 0.115129255f));
        gOut.setTarget (std::exp (s.outputTrimDb * 0.115129255f));
        gH.setTarget (std::exp (s.headroomDb * 0.115129255f));
        mEq.setTarget (s.eqIn ? 1.0f : 0.0f);
        mB.setTarget (s.bypass ? 1.0f : 0.0f);
    }

    float dryStep (int ch, float x)
    {
        if (dryDelay == 0)
            return x;
        auto& ring = dryRings[ch];
        // Reading the slot before overwriting it makes the delay exactly dryDelay calls.
        const float out = ring[(std::size_t) dryIndex[ch]];
        ring[(std::size_t) dryIndex[ch]] = x;
        dryIndex[ch] = (dryIndex[ch] + 1) % dryDelay;
        return out;
    }

    static double amplifier (double v)
    {
        if (std::fabs (v) <= 8.0)
            return v + 0.000224 * v * v - 0.00113 * v * v * v;
        // The cubic would turn back near 17, so beyond 8 a tanh continues it with the same value S
        // and slope D at the joint. For positive v these are about 7.436 and 0.787, and the output
        // levels off at S + 8 D, about 13.73.
        const double X = v > 0.0 ? 8.0 : -8.0;
        const double S = X + 0.000224 * X * X - 0.00113 * X * X * X;
        const double D = 1.0 + 0.000448 * X - 0.00339 * X * X;
        const double sign = v > 0.0 ? 1.0 : -1.0;
        return S + sign * 8.0 * D * std::tanh ((std::fabs (v) - 8.0) / 8.0);
    }

    void processSample (const float* x, float* out)
    {
        for (auto* s : { &gIn, &gOut, &gH, &mEq })
            s->step();
        for (int ch = 0; ch < numChannels; ++ch)
        {
            const double w = (double) x[ch] * gIn.current;
            double y = w;
            // The sections run even while mEq is 0, so their memory follows the signal and
            // switching the equaliser in fades to a settled output.
            for (auto& section : sections[ch])
                y = section.processSample (y);
            const double v = (w + (y - w) * mEq.current) * gH.current;
            const double a = amplifier (v);

            const float a1 = (float) a;
            const float q = (a1 - h[ch]) * k5[ch];
            const float l = h[ch] + q;
            h[ch] = l + q;
            const float hp = a1 - l;

            lp[ch] = lp[ch] + (hp - lp[ch]) * c10;
            const double t = 4.0 * std::tanh (lp[ch] / 4.0);
            const double n = 0.0065 * t * t - 0.04 * t * t * t;
            // Only the change in n is subtracted, so a steady lp adds nothing. Dividing by gH
            // takes back the gain applied before the amplifier, so headroom sets how hard the
            // curve is driven, not the small-signal level.
            out[ch] = (float) ((hp - (n - nPrev[ch]) * k10) / gH.current * gOut.current);
            nPrev[ch] = n;
        }
    }

    void processOversampled (const double* x, float* out)
    {
        if (! oversampling)
        {
            const float frame[2] = { (float) x[0], (float) x[1] };
            processSample (frame, out);
            return;
        }
        float first[2] {}, second[2] {}, firstOut[2] {}, secondOut[2] {};
        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto [branch, centre] = up.upStep (ch, (float) x[ch]);
            first[ch] = branch;
            second[ch] = centre;
        }
        // Both calls advance the same filters and gains, so they cannot be swapped.
        processSample (first, firstOut);
        processSample (second, secondOut);
        for (int ch = 0; ch < numChannels; ++ch)
            out[ch] = down.downStep (ch, firstOut[ch], secondOut[ch]);
    }

    int numChannels = 2;
    bool oversampling = false;
    double fsi = 48000.0;
    HalfBandFir up, down;
    std::vector<float> dryRings[2];
    int dryIndex[2] {};
    int dryDelay = 0;
    Settings current;
    float k5[2] {}, h[2] {};
    double lp[2] {}, nPrev[2] {};
    double c10 = 0.0, k10 = 0.0;
    Smoother gIn, gOut, gH, mEq, mB;
};

} // namespace orvik::eqp1a::plain
