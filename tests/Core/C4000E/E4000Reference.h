/*
 * Renders audio through a channel strip in plain scalar steps, to be compared with the engine's
 * output. The calls run prepare, then setSettings, then setExternalKey if there is a key, then
 * process block by block, with fillMeters reading the block just played. For each host sample
 * processSample applies the input gain, raises the rate if needed, runs processFrame once or
 * twice, comes back down and adds output gain and bypass. Filter histories, ramps and dynamics
 * envelopes carry over between blocks, so the order of calls shapes the output.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>

#include "Core/C4000E/E4000Design.h"
#include "Core/C4000E/E4000Engine.h"
#include "engine/dsp/DryDelayPair.h"
#include "engine/dsp/HalfBandFir.h"
#include "engine/dsp/RampedBiquad.h"

namespace orvik::e4000::testing
{

// The channel strip written out plainly, one frame, one channel and one
// section at a time: scalar sections, the half-band steps one sample at a
// time, the library's log10 and pow in the dynamics. The designs (grids,
// prototypes, curve and timing tables) are the engine's own, which the
// design tests hold to the tables. The engine, which runs chunks stage by stage with both channels
// side by side, must match this to rounding.
class Reference
{
public:
    Reference()
    {
        designOversamplingFir (up);
        designOversamplingFir (down);
        designOversamplingFir (keyUp);
    }
    ~Reference() { destroyOversamplingFir (dry); }

    bool prepare (int channels, double sampleRate)
    {
        numChannels = channels;
        // 44.1 and 48 kHz run inside at 88.2 and 96 kHz, while 96 kHz runs as it is. The three
        // ramps are counted in host samples, since they step once per host sample: at 48 kHz the
        // gains take 1440 and the bypass 480.
        oversampled = sampleRate < 88000.0;
        rate = oversampled ? 2.0 * sampleRate : sampleRate;
        dry.prepare (oversampled ? 47 : 0);
        inputGain.length = outputGain.length = std::max (1, (int) std::lround (0.03 * sampleRate));
        bypassMix.length = std::max (1, (int) std::lround (0.01 * sampleRate));
        inputGain.current = outputGain.current = 1.0f;
        bypassMix.current = 0.0f;
        settings = Settings {};
        // Must come before reset(), which lands the ramps on the targets set here.
        updateCoefficients (settings, 0);
        reset();
        return true;
    }

    // As the adapter applies settings: refused as a whole, designed when
    // they changed, and at preparation designed once more and landed.
    bool setSettings (const Settings& s, bool immediate)
    {
        if (! Engine::validate (s))
            return false;
        if (! Engine::equals (s, settings))
        {
            settings = s;
            // The glide lasts 5 ms counted at the inner rate, because the sections step at that
            // rate: 480 steps for a 48 kHz host.
            updateCoefficients (s, immediate ? 0 : (int) (0.005 * rate));
        }
        if (immediate)
        {
            // Runs even when the settings are unchanged, so a glide still under way is replaced by
            // a design with no ramp. The gains and the bypass have ramp lengths of their own,
            // hence the three jumps.
            updateCoefficients (settings, 0);
            inputGain.jump();
            outputGain.jump();
            bypassMix.jump();
        }
        return true;
    }

    // Keeps the pointer, not the samples: the key arrays must outlive the process calls that
    // follow and hold as many samples as each block. A count of zero or a null pointer returns the
    // detector to the program, and channels past the second are ignored.
    void setExternalKey (const float* const* keys, int count)
    {
        keyChannels = count > 0 ? keys : nullptr;
        numKeys = keyChannels != nullptr ? std::min (count, 2) : 0;
    }

    bool process (float* const* channels, int, int numSamples)
    {
        // Peaks and reductions start afresh for each block, but the envelopes behind them do not.
        // An empty block therefore reads zero without disturbing the sound.
        inputPeak = outputPeak = 0.0f;
        compressorMax = gateMax = 0.0;
        for (int i = 0; i < numSamples; ++i)
            processSample (channels, i);
        compressorPublished = numSamples > 0 ? (float) compressorMax : 0.0f;
        gatePublished = numSamples > 0 ? (float) gateMax : 0.0f;
        return true;
    }

    void fillMeters (MeterSnapshot& m) const
    {
        m[MeterSnapshot::inputPeak] = inputPeak;
        m[MeterSnapshot::outputPeak] = outputPeak;
        // The larger of the two, not their sum: 6 dB from the compressor and 10 dB from the gate
        // read as 10.
        m[MeterSnapshot::gainReductionDb] = std::max (compressorPublished, gatePublished);
        m[MeterSnapshot::compressorReductionDb] = compressorPublished;
        m[MeterSnapshot::expanderReductionDb] = gatePublished;
    }

private:
    // A linear ramp that restarts only when its target changes and lands
    // exactly on it.
    struct Ramp
    {
        float current = 0.0f, target = 0.0f, step = 0.0f;
        int remaining = 0, length = 1;

        void towards (float t)
        {
            if (t == target)
                return;
            target = t;
            // A new target in mid-ramp starts from the current value and takes the full length
            // again.
            remaining = length;
            step = (target - current) / (float) length;
        }
        void jump()
        {
            current = target;
            remaining = 0;
        }
        float next()
        {
            // The last step assigns the target instead of adding, so no rounding error is left
            // over. The exact tests for 0 and 1 on the bypass mix rely on this.
            if (remaining > 0)
                current = --remaining == 0 ? target : current + step;
            return current;
        }
    };

    static float sanitise (float x) { return std::isfinite (x) ? std::clamp (x, -64.0f, 64.0f) : 0.0f; }

    void updateCoefficients (const Settings& s, int ramp)
    {
        // The factor is ln(10)/20, so 6 dB gives exp(0.691), about 1.995.
        inputGain.towards (std::exp (s.inputDb * 0.115129255f));
        outputGain.towards (std::exp (s.outputDb * 0.115129255f));
        bypassMix.towards (s.bypass ? 1.0f : 0.0f);
        dyn = dynamicsCoefficients (s, rate);
        // Both blocks are designed even for a mono strip, since an external key runs its second
        // sample through block 1. The detector's filters share the audio filters' designs but need
        // their own histories, as they hear another signal.
        for (auto& block : sections)
        {
            for (const Section band : { hfBand, hmfBand, lmfBand, lfBand, highPass, lowPass })
                applyDesign (block[band], designSection (band, s, rate), ramp, rate);
            applyDesign (block[detectorHighPass], designSection (highPass, s, rate), ramp, rate);
            applyDesign (block[detectorLowPass], designSection (lowPass, s, rate), ramp, rate);
        }
    }

    void reset()
    {
        up.clear();
        down.clear();
        keyUp.clear();
        dry.clear();
        for (auto& block : sections)
            for (auto& section : block)
                section.s1 = section.s2 = 0.0;
        p = f = e1 = e2 = r = 0.0;
        inputGain.jump();
        outputGain.jump();
        bypassMix.jump();
        inputPeak = outputPeak = 0.0f;
        compressorMax = gateMax = 0.0;
    }

    void processSample (float* const* channels, int i)
    {
        float x[2], drySample[2];
        for (int c = 0; c < numChannels; ++c)
        {
            // The input peak and the dry sample are taken before the input gain, so bypass gives
            // back the host's level.
            x[c] = sanitise (channels[c][i]);
            inputPeak = std::max (inputPeak, std::fabs (x[c]));
            drySample[c] = dry.step (c, x[c]);
        }
        const float g = inputGain.next();
        for (int c = 0; c < numChannels; ++c)
            x[c] *= g;

        keyed = keyChannels != nullptr;
        if (keyed)
        {
            const float k0 = sanitise (keyChannels[0][i]);
            // A single key channel feeds both key samples. The key skips the input gain.
            const float k1 = numKeys == 2 ? sanitise (keyChannels[1][i]) : k0;
            if (oversampled)
            {
                std::tie (key[0][0], key[0][1]) = keyUp.upStep (0, k0);
                std::tie (key[1][0], key[1][1]) = keyUp.upStep (1, k1);
            }
            else
            {
                key[0][0] = k0;
                key[1][0] = k1;
            }
            phase = 0;
        }

        double out[2];
        if (! oversampled)
        {
            double v[2] = { x[0], numChannels == 2 ? x[1] : 0.0 };
            processFrame (v);
            out[0] = (float) v[0];
            out[1] = (float) v[1];
        }
        else
        {
            double first[2] {}, second[2] {};
            for (int c = 0; c < numChannels; ++c)
                std::tie (first[c], second[c]) = std::pair<double, double> (up.upStep (c, x[c]));
            // The two frames must run in time order: filters and envelopes carry from the first to
            // the second, and the key's phase moves on between them.
            processFrame (first);
            processFrame (second);
            for (int c = 0; c < numChannels; ++c)
                out[c] = down.downStep (c, (float) first[c], (float) second[c]);
        }

        const float og = outputGain.next();
        const float m = bypassMix.next();
        for (int c = 0; c < numChannels; ++c)
        {
            float y = (float) out[c] * og;
            // At a full mix the dry sample is taken as it is, since the blend could round
            // differently. The strip has still run, so its state is current when bypass ends.
            if (m > 0.0f)
                y = m >= 1.0f ? drySample[c] : y + (drySample[c] - y) * m;
            if (! std::isfinite (y))
            {
                // A non-finite value would circulate in the recursive filters for good, so the
                // histories of both channels are cleared, along with the block's meter maxima so
                // far.
                reset();
                y = 0.0f;
            }
            outputPeak = std::max (outputPeak, std::fabs (y));
            channels[c][i] = y;
        }
    }

    double filters (int c, double x)
    {
        if (! settings.filterIn || settings.sidechainFilters)
            return x;
        return sections[c][lowPass].processSample (sections[c][highPass].processSample (x));
    }

    double eq (int c, double x)
    {
        if (! settings.eqIn)
            return x;
        for (const Section band : { hfBand, hmfBand, lmfBand, lfBand })
            x = sections[c][band].processSample (x);
        return x;
    }

    void processFrame (double* v)
    {
        for (int c = 0; c < numChannels; ++c)
        {
            // The small square term makes the curve uneven; above 1.292 and below -1.241 it bends
            // smoothly towards limits of 1.52 and -1.46. An input of 2 becomes 2.010, u is 3.149,
            // and the result is about 1.509.
            double y = v[c] + 0.00252 * v[c] * v[c];
            if (y > 1.292)
            {
                const double u = (y - 1.292) / 0.228;
                y = 1.292 + 0.228 * u / std::sqrt (u * u + 1.0);
            }
            else if (y < -1.241)
            {
                const double u = (-1.241 - y) / 0.219;
                y = -(1.241 + 0.219 * u / std::sqrt (u * u + 1.0));
            }
            v[c] = y;
        }
        const int routing = settings.routing;
        // These stages come before the detector, so without a key they also shape the level it
        // reads. For dynFiltersEq nothing happens here; the loop after the gain does the rest.
        for (int c = 0; c < numChannels; ++c)
        {
            if (routing == filtersDynEq)
                v[c] = filters (c, v[c]);
            else if (routing == eqDynFilters)
                v[c] = eq (c, v[c]);
            else if (routing == filtersEqDyn)
                v[c] = eq (c, filters (c, v[c]));
        }

        const bool detectorFilters = settings.filterIn && settings.sidechainFilters;
        const auto detect = [&] (int block, double d) {
            return detectorFilters ? sections[block][detectorLowPass].processSample (sections[block][detectorHighPass].processSample (d))
                                   : d;
        };
        double level = 0.0;
        if (keyed)
        {
            // The louder channel sets one gain for both, which keeps the stereo image still. Both
            // key samples are read even when the strip is mono.
            level = std::max (std::fabs (detect (0, key[0][phase])), std::fabs (detect (1, key[1][phase])));
            if (oversampled)
                phase ^= 1;
        }
        else
            for (int c = 0; c < numChannels; ++c)
                level = std::max (level, std::fabs (detect (c, v[c])));

        double gain = 1.0;
        compressorNow = gateNow = 0.0;
        if (dyn.compressor || dyn.gate)
            gain = dynamics (level);
        compressorMax = std::max (compressorMax, compressorNow);
        gateMax = std::max (gateMax, gateNow);

        for (int c = 0; c < numChannels; ++c)
        {
            v[c] *= gain;
            if (routing == dynFiltersEq)
                v[c] = eq (c, filters (c, v[c]));
            else if (routing == filtersDynEq)
                v[c] = eq (c, v[c]);
            else if (routing == eqDynFilters)
                v[c] = filters (c, v[c]);
        }
    }

    double dynamics (double level)
    {
        // The peak rises at once and falls by a fixed factor per frame. The floor of 1e-9 below
        // holds silence at -180 dB, where log10 of zero would be infinite.
        p = std::max (p * dyn.detectorDecay, level);
        const double L = 20.0 * std::log10 (std::max (1e-9, p));
        compressorNow = gateNow = 0.0;
        double gainDb = 0.0;
        if (dyn.compressor)
        {
            const auto& k = dyn.curve;
            const double o = L - (dyn.compThresholdDb + k.thresholdOffset);
            double g = 0.0;
            // The knee meets the straight line without a step: for a width of 8 and a slope of
            // 0.75, both give 3 dB at o = 4, and o = 0 gives 0.75 dB. A width of zero never
            // reaches the division.
            if (o >= k.kneeWidth / 2.0)
                g = k.slope * o;
            else if (o > -k.kneeWidth / 2.0)
                g = k.slope * (o + k.kneeWidth / 2.0) * (o + k.kneeWidth / 2.0) / (2.0 * k.kneeWidth);
            // Reductions are positive dB. e1 releases towards the raw target g but attacks towards
            // the smoothed f, and holds while f has not yet passed it. e2 follows g at its own
            // slower pair of rates, and the larger envelope wins.
            f = dyn.fastAttack ? g : f + (g - f) * dyn.preSmoothing;
            if (g < e1)
                e1 = e1 + (g - e1) * dyn.fastRelease;
            else if (f > e1)
                e1 = e1 + (f - e1) * dyn.attack;
            e2 = e2 + (g - e2) * (g > e2 ? dyn.slowAttack : dyn.slowRelease);
            compressorNow = std::max (e1, e2);
            gainDb = k.makeUp - compressorNow;
        }
        if (dyn.gate)
        {
            double d;
            if (dyn.gateMode == expand)
            {
                // With a threshold of -10 dB expansion starts at -31.59 dB; a level of -41.59 dB
                // asks for 11.11 dB, capped at the range.
                d = (dyn.gateThresholdDb - 21.59 - L) * 1.111;
                d = d < 0.0 ? 0.0 : std::min (d, dyn.gateRange);
            }
            else
                d = L < dyn.gateThresholdDb - 16.5 ? dyn.gateRange : 0.0;
            r = r + (d - r) * (d < r ? dyn.gateOpening : dyn.gateClosing);
            gateNow = r;
            gainDb -= r;
        }
        return std::pow (10.0, gainDb / 20.0);
    }

    Settings settings;
    int numChannels = 2;
    bool oversampled = false;
    double rate = 48000.0;
    HalfBandFir up, down, keyUp;
    DryDelayPair dry;
    RampedBiquad sections[2][sectionCount];
    DynamicsCoefficients dyn;
    // One set for the whole strip, not one per channel, as both channels share a gain.
    double p = 0.0, f = 0.0, e1 = 0.0, e2 = 0.0, r = 0.0, compressorNow = 0.0, gateNow = 0.0;
    Ramp inputGain, outputGain, bypassMix;
    const float* const* keyChannels = nullptr;
    int numKeys = 0;
    bool keyed = false;
    // Indexed by key sample, then by phase within the host sample; without oversampling phase 0
    // alone is used.
    float key[2][2] {};
    int phase = 0;
    float inputPeak = 0.0f, outputPeak = 0.0f;
    double compressorMax = 0.0, gateMax = 0.0;
    float compressorPublished = 0.0f, gatePublished = 0.0f;
};

} // namespace orvik::e4000::testing
