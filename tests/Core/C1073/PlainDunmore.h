/*
 * Runs a preamp model over one or two channels: input gain, a biquad bank, output gain, two small
 * nonlinear corrections and polarity. prepare() must come first, since it sets the rates and ramp
 * lengths and returns to default settings, which setSettings() then replaces. process() takes each
 * host sample through one or two internal frames and blends the result with an equally delayed dry
 * sample. The channels share the smoothers, so processFrame() steps these once and then runs the
 * channels. It also calls updatePendingFilters() at every sixteenth frame, where a changed request
 * starts a cross-fade to the other bank.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "Core/C1073/DunmoreSettings.h"
#include "Core/C1073/FilterBank.h"
#include "engine/dsp/HalfBandFir.h"

// The preamp written out plainly: one frame, one channel and one section
// at a time, each channel with banks of its own whose sections run as
// scalar sections (their coefficient ramps stepped per channel), the
// feedback of the low band solved per channel, the half-band pair stepped a
// sample at a time, the library's tanh, every smoother restarting only on a
// target that differs. Only the bank designs (their tables and the bilinear
// map) are shared with the engine; they have tests of their own.
namespace orvik::dunmore::plain
{

// A linear ramp: with length 4, going from 0 to 1 gives 0.25, 0.5, 0.75, 1. The last step copies
// the target, so rounding in the sums cannot leave the value beside it.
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

inline void stepRamp (RampedBiquad& s)
{
    if (s.remaining > 0)
    {
        s.b0 += s.db0;
        s.b1 += s.db1;
        s.b2 += s.db2;
        s.a1 += s.da1;
        s.a2 += s.da2;
        --s.remaining;
    }
}

// Transposed direct form II. The new s1 takes in the old s2, so s1 has to be written before s2.
inline double filter (RampedBiquad& s, double x)
{
    const double y = s.b0 * x + s.s1;
    s.s1 = s.b1 * x - s.a1 * y + s.s2;
    s.s2 = s.b2 * x - s.a2 * y;
    return y;
}

// Advances the stage's coefficient ramp as well as its state, so a stage may pass through here
// once per sample at most.
inline double section (FilterBank& bank, int stage, double x)
{
    auto& s = bank.stages[stage].coefficients;
    stepRamp (s);
    return filter (s, x);
}

// Linear up to 2.4, then a tanh bend that meets the line with slope 1 and levels off at 4.0. An
// input of 4.0 gives 2.4 + 1.6 * tanh (1), about 3.62.
inline double clip (double y)
{
    if (std::fabs (y) > 2.4)
        return (y > 0.0 ? 1.0 : -1.0) * (2.4 + 1.6 * std::tanh ((std::fabs (y) - 2.4) / 1.6));
    return y;
}

// One channel's chain, on that channel's own bank.
inline double processSample (FilterBank& bank, double x)
{
    double y = section (bank, 0, x);
    y = section (bank, 1, y);
    y = clip (y);
    if (! bank.header.eq)
        return y;
    if (bank.header.highPass > 0)
    {
        y = section (bank, 2, y);
        y = section (bank, 3, y);
    }
    const double c = bank.mix;
    double out;
    if (c >= 0.0)
        out = y + c * section (bank, 5, section (bank, 4, y));
    else
    {
        // With a negative mix the two sections sit in a feedback loop, out = y + c * H (out). Each
        // section's output is b0 * input + s1, so the loop is linear in out and solves without a
        // delay. With y = 1, c = -0.5, both b0 at 0.5 and empty states, out = 1 / 1.125, about
        // 0.889.
        auto& s4 = bank.stages[4].coefficients;
        auto& s5 = bank.stages[5].coefficients;
        stepRamp (s4);
        stepRamp (s5);
        out = (y + c * (s5.b0 * s4.s1 + s5.s1)) / (1.0 - c * s4.b0 * s5.b0);
        // Running the sections on the solved output updates their states. This calls filter()
        // rather than section(), as the ramps have already been stepped for this sample.
        filter (s5, filter (s4, out));
    }
    y = out;
    for (int stage = 6; stage <= 10; ++stage)
        y = section (bank, stage, y);
    return clip (y);
}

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
        // The half-band pair delays the wet path by 47 host samples, so the dry path waits as
        // long. Unequal delays would comb-filter the sound during a bypass blend.
        const int delay = oversampling ? 47 : 0;
        for (auto& ring : dryRings)
            ring.assign ((std::size_t) std::max (delay, 1), 0.0f);
        dryDelay = delay;
        dryIndex[0] = dryIndex[1] = 0;

        const auto ramp = [] (double seconds, double rate) {
            const int n = (int) std::lround (seconds * rate);
            return n < 2 ? 1 : n;
        };
        r30 = ramp (0.03, fsi);
        for (auto* s : { &gIn, &gOut, &gH, &pol })
            s->start (r30, 1.0f);
        xf.start (r30, 0.0f);
        // The bypass blend is stepped once per host sample in process(), so its length comes from
        // the host rate. The other ramps count internal frames.
        mB.start (ramp (0.01, sampleRate), 0.0f);
        // The band gains move once in 16 frames with a 15 ms time constant. At 96 kHz this is 1 -
        // exp (-16 / 1440), about 0.011 per move.
        k16 = 1.0 - std::exp (-16.0 / (0.015 * fsi));
        c10 = 1.0 - std::exp (-2.0 * std::numbers::pi * 10.0 / fsi);
        k10 = fsi / (2.0 * std::numbers::pi * 10.0);

        current = Settings {};
        // Has to run before updateFilters(), which snaps the smoothers to these targets and
        // designs the bank from this request.
        updateGainStaging (current);
        up.clear();
        down.clear();
        frame = 0;
        updateFilters();
    }

    // Settings within their ranges.
    void setSettings (const Settings& s, bool immediate)
    {
        if (! (s == current))
        {
            updateGainStaging (s);
            current = s;
        }
        // An immediate call resets the filters and ends the ramps even when the settings are equal
        // to the current ones.
        if (immediate)
            updateFilters();
    }

    void process (float* const* channels, int numSamples)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            float x[2] {}, dry[2] {};
            for (int ch = 0; ch < numChannels; ++ch)
            {
                float v = channels[ch][i];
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
                const float d = dry[ch], w = wet[ch], m = mB.current;
                float out = m >= 1.0f ? d : w + (d - w) * m;
                // A NaN left in a filter state would feed back for good, so the resamplers, banks
                // and low-band states are all cleared and the sample becomes silence.
                if (! std::isfinite (out))
                {
                    up.clear();
                    down.clear();
                    for (auto& bank : banks)
                        for (auto& channel : bank)
                            channel.clearStates();
                    for (int c = 0; c < 2; ++c)
                        lp[c] = hPrev[c] = 0.0;
                    out = 0.0f;
                }
                channels[ch][i] = out;
            }
        }
    }

    FilterBank banks[2][2]; // [bank][channel]
    int active = 0;

private:
    void updateGainStaging (const Settings& s)
    {
        request = { s.input, s.midFrequency, s.lowFrequency, s.highPass, s.eq };
        const bool mic = s.input == 1;
        const int index = mic ? std::clamp (s.inputGain, 6, 18) : std::clamp (s.inputGain, 0, 6);
        const double p = mic && s.pad ? -20.0 : 0.0;
        const double z = mic && s.micImpedanceLo ? 0.75 : 1.0;
        // Five dB a step, less 10 dB. On the mic input, step 6 with the pad gives 30 - 20 - 10 = 0
        // dB, a gain of 1, or 0.75 with the low impedance.
        gIn.setTarget ((float) (z * std::pow (10.0, (5 * index + p - 10.0) / 20.0)));
        // The factor is ln (10) / 20, which turns decibels into the exponent of a linear gain.
        gOut.setTarget (std::exp (s.outputDb * 0.115129255f));
        gH.setTarget (std::exp (s.headroomDb * 0.115129255f));
        pol.setTarget (s.phaseInverted ? -1.0f : 1.0f);
        mB.setTarget (s.bypass ? 1.0f : 0.0f);
        target[0] = s.highGainDb;
        target[1] = s.midGainDb;
        target[2] = s.lowGainDb;
    }

    BandGains gains() const { return { value[0], value[1], value[2] }; }

    void designAll (int b, bool ramped)
    {
        for (auto& channel : banks[b])
            designSteppedEq (channel, gains(), fsi, ramped);
    }

    void updateFilters()
    {
        for (auto* s : { &gIn, &gOut, &gH, &pol, &mB })
            s->snap();
        xf.start (r30, 0.0f);
        for (int i = 0; i < 3; ++i)
            first[i] = value[i] = target[i];
        active = 0;
        crossfading = false;
        for (auto& bank : banks)
            for (auto& channel : bank)
                channel.clearStates();
        for (auto& channel : banks[0])
            designInductorEq (channel, request, fsi);
        designAll (0, false);
        for (int c = 0; c < 2; ++c)
            lp[c] = hPrev[c] = 0.0;
    }

    void updatePendingFilters()
    {
        bool waiting = false;
        if (crossfading)
        {
            if (xf.remaining > 0)
                waiting = true;
            else
            {
                active = 1 - active;
                crossfading = false;
                xf.start (r30, 0.0f);
            }
        }
        // A request that arrives during a fade waits for its end, then starts a fade of its own in
        // the same call. The idle bank is cleared and designed at the present gains before it is
        // heard.
        if (! waiting && ! (request == banks[active][0].header))
        {
            for (auto& channel : banks[1 - active])
            {
                channel.clearStates();
                designInductorEq (channel, request, fsi);
            }
            designAll (1 - active, false);
            crossfading = true;
            xf.current = 0.0f;
            xf.target = 1.0f;
            xf.remaining = r30;
            xf.increment = 1.0f / (float) r30;
        }
        bool moved = false;
        for (int i = 0; i < 3; ++i)
        {
            if (first[i] == target[i] && value[i] == target[i])
                continue;
            // Two one-pole steps in a row, so a gain change sets off gently. Once both are within
            // 0.001 of the target they land on it and the redesigning stops.
            first[i] += (target[i] - first[i]) * k16;
            value[i] += (first[i] - value[i]) * k16;
            if (std::fabs (first[i] - target[i]) <= 0.001 && std::fabs (value[i] - target[i]) <= 0.001)
                first[i] = value[i] = target[i];
            moved = true;
        }
        if (moved)
        {
            designAll (active, true);
            // During a fade both banks are heard, so both must follow the gains.
            if (crossfading)
                designAll (1 - active, true);
        }
    }

    void processFrame (const float* x, float* out)
    {
        if (frame % 16 == 0)
            updatePendingFilters();
        ++frame;
        for (auto* s : { &gIn, &gOut, &gH, &pol, &xf })
            s->step();
        for (auto& bank : banks)
            for (auto& channel : bank)
                channel.stepMix();
        for (int ch = 0; ch < numChannels; ++ch)
        {
            const double e = (double) x[ch] * gIn.current * gH.current;
            double F = processSample (banks[active][ch], e);
            if (crossfading)
            {
                const double G = processSample (banks[1 - active][ch], e);
                F = F + (G - F) * xf.current;
            }
            lp[ch] = lp[ch] + (F * gOut.current - lp[ch]) * c10;
            // h is how far the 10 Hz low-passed signal exceeds its tanh-limited copy: next to
            // nothing when small, about 0.40 at 1.667. Its scaled difference is taken off below,
            // so strong lows are bent and the rest is hardly touched.
            const double h = lp[ch] - 1.667 * std::tanh (lp[ch] / 1.667);
            const double y = F * gOut.current - (h - hPrev[ch]) * k10;
            hPrev[ch] = h;
            // The tanh term takes up to 0.000184 off, which lowers the gain for very small signals
            // by 0.92 percent. Dividing by gH undoes the headroom gain from the input, so headroom
            // changes just how hard the stages are driven.
            out[ch] = (float) ((y - 0.000184 * std::tanh (y / 0.02)) * pol.current * 1.0046157902783952 / gH.current);
        }
    }

    void processOversampled (const float* x, float* out)
    {
        if (! oversampling)
        {
            processFrame (x, out);
            return;
        }
        float firstIn[2] {}, secondIn[2] {}, firstOut[2] {}, secondOut[2] {};
        for (int ch = 0; ch < numChannels; ++ch)
        {
            const auto [branch, centre] = up.upStep (ch, x[ch]);
            firstIn[ch] = branch;
            secondIn[ch] = centre;
        }
        // Both channels go through the first frame before either sees the second, because each
        // call steps the shared smoothers and the frame count.
        processFrame (firstIn, firstOut);
        processFrame (secondIn, secondOut);
        for (int ch = 0; ch < numChannels; ++ch)
            out[ch] = down.downStep (ch, firstOut[ch], secondOut[ch]);
    }

    float dryStep (int ch, float x)
    {
        if (dryDelay == 0)
            return x;
        auto& ring = dryRings[ch];
        // Reading the slot before overwriting it gives a delay of exactly dryDelay samples. The
        // early return for zero also keeps the modulo from dividing by zero.
        const float out = ring[(std::size_t) dryIndex[ch]];
        ring[(std::size_t) dryIndex[ch]] = x;
        dryIndex[ch] = (dryIndex[ch] + 1) % dryDelay;
        return out;
    }

    int numChannels = 2;
    bool oversampling = false;
    double fsi = 48000.0;
    int r30 = 1;
    HalfBandFir up, down;
    std::vector<float> dryRings[2];
    int dryIndex[2] {};
    int dryDelay = 0;
    Settings current;
    FilterRequest request;
    bool crossfading = false;
    // Band gains in dB, in the order high, mid, low: the setting, the first smoothing stage, and
    // the second stage from which the banks are designed.
    double target[3] {}, first[3] {}, value[3] {};
    double lp[2] {}, hPrev[2] {};
    double k16 = 0.0, c10 = 0.0, k10 = 0.0;
    long frame = 0;
    Smoother gIn, gOut, gH, pol, xf, mB;
};

} // namespace orvik::dunmore::plain
