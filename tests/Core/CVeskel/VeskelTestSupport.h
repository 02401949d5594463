/*
 * Helpers for tests of the filter bank: they build bands and normalised parameter lists, make
 * repeatable noise, measure how far two signals differ, and run a reference bank to compare
 * against. The reference holds two complete configurations. An update builds the idle one,
 * processing crossfades into it sample by sample, and the two then swap roles. Within a sample the
 * bands run in series, so each detector and filter sees what the earlier bands left. The reference
 * needs update() with immediate set before process(), since construction designs no filters.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/BandDynamics.h"
#include "Core/CVeskel/FilterBank.h"
#include "Core/CVeskel/VeskelSettings.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::veskel::testing
{

inline Band makeBand (int shape, double frequency, double gain, double q = 1.0, double slope = 12.0, int placement = stereo)
{
    Band b;
    b.active = true;
    b.shape = shape;
    b.frequency = frequency;
    b.gain = gain;
    b.q = q;
    b.slope = slope;
    b.placement = placement;
    return b;
}

// The band is taken by value, so the caller's band stays as it was. In ReferenceBank the dynamics
// take effect only if the band is active and its shape is a gain shape.
inline Band dynamicBand (Band b, double threshold, double range)
{
    b.dynamic = true;
    b.threshold = threshold;
    b.range = range;
    return b;
}

// The module's value list, set by real values: a choice or switch by its
// index, anything else in its unit.
struct VeskelValues
{
    std::vector<float> values = registry::getDefaultParameterValues ("c-veskel");

    VeskelValues& set (const std::string& id, double real)
    {
        const auto index = registry::findParameterIndex ("c-veskel", juce::String (id));
        if (index < 0)
            throw std::runtime_error ("no parameter " + id);
        const auto& d = registry::getParameterDescriptors ("c-veskel")[(std::size_t) index];
        // A choice must lie in 0 to steps - 1: index 2 of 5 steps is stored as 2 / 4 = 0.5, and a
        // two-step switch as 0 or 1.
        values[(std::size_t) index] = d.steps >= 2 ? (float) (real / (d.steps - 1)) : d.toNormalised (real);
        return *this;
    }

    VeskelValues& band (int n, const std::string& key, double real) { return set ("band." + std::to_string (n) + "." + key, real); }
};

inline std::vector<std::vector<float>> stereoNoise (int length, double amplitude, std::uint64_t seed)
{
    std::vector<std::vector<float>> s (2, std::vector<float> ((std::size_t) length));
    // Xorshift never leaves a state of zero, so the added 1 lets seed 0 start from state 1.
    std::uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        // The top 53 bits, divided by 2^53, give a value in [0, 1), which is then stretched to
        // [-1, 1).
        return (double) (state >> 11) * (1.0 / 9007199254740992.0) * 2.0 - 1.0;
    };
    for (int i = 0; i < length; ++i)
    {
        // Left and right draw in turn from one sequence, so the channels differ, and a longer
        // signal with the same seed begins with the shorter one's samples.
        s[0][(std::size_t) i] = (float) (amplitude * next());
        s[1][(std::size_t) i] = (float) (amplitude * next());
    }
    return s;
}

// The loops follow the shape of a, so b needs at least as many channels and samples. An empty a
// gives 0.
inline float largestDifference (const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    float most = 0.0f;
    for (std::size_t c = 0; c < a.size(); ++c)
        for (std::size_t i = 0; i < a[c].size(); ++i)
            most = std::max (most, std::fabs (a[c][i] - b[c][i]));
    return most;
}

// The filter bank written plainly, sample by sample and band by band, with
// the memories laid out as the bank's description has them (channel 0 left,
// mid or side, channel 1 right), to hold the block kernel to it. A section
// computes b0 x + b1 x1 + b2 x2 - a2 y2 - a1 y1 in that order, as the
// kernel does, so the two agree to the bit.
class ReferenceBank
{
public:
    struct Copy
    {
        Settings settings;
        // The fixed design has no dynamic gain; the active one is what the audio runs through, and
        // goes back to the fixed one when the dynamic gain settles near zero.
        BandDesign active[24], fixed[24];
        DynamicsState dynamics[24];
        // Indexed by band, channel, section, then x1, x2, y1, y2.
        double memory[24][2][16][4] {};
        int audition = -1;
    };

    ReferenceBank (double rate, int channelCount) : fs (rate), channels (channelCount)
    {
        // 20 ms, so 960 samples at 48 kHz. The minimum of 1 keeps the division by the fade length
        // valid.
        fade = std::max (1, (int) std::ceil (0.02 * rate));
    }

    void build (Copy& c, const Settings& s)
    {
        c = Copy {};
        c.settings = s;
        for (int b = 0; b < 24; ++b)
        {
            const auto& band = s.bands[(std::size_t) b];
            const bool gainDynamic = band.active && band.dynamic && isGainShape (band.shape);
            designBandFilter (c.fixed[b], band, gainDynamic && band.range != 0.0, fs, 0.0);
            c.active[b] = c.fixed[b];
            // A range of 0 still sets up the detector, so such a band can be auditioned. If
            // several ask for audition, the lowest index wins.
            if (gainDynamic)
            {
                setUpBandDynamics (c.dynamics[b], band, s.attackMs, s.releaseMs, fs);
                if (band.audition && c.audition < 0)
                    c.audition = b;
            }
        }
    }

    // The bank's update rule: refused while fading; a changed configuration
    // fades in, unchanged bands keeping their memories (and, with the same
    // times, their dynamics and current design).
    bool update (const Settings& s, bool immediate)
    {
        if (! immediate && fading)
            return false;
        if (! immediate && s == current().settings)
            return true;
        if (immediate)
        {
            build (copies[0], s);
            // Both copies start alike with cleared memories, and any fade under way is dropped.
            copies[1] = copies[0];
            activeCopy = 0;
            fading = false;
            position = 0;
            return true;
        }
        auto& now = current();
        auto& next = copies[1 - activeCopy];
        // Building clears the whole copy, so it has to come before the memories are carried over.
        build (next, s);
        const bool sameTimes = now.settings.attackMs == s.attackMs && now.settings.releaseMs == s.releaseMs;
        for (int b = 0; b < 24; ++b)
            if (now.settings.bands[(std::size_t) b] == s.bands[(std::size_t) b])
            {
                std::copy (&now.memory[b][0][0][0], &now.memory[b][0][0][0] + 2 * 16 * 4, &next.memory[b][0][0][0]);
                // The dynamics hold coefficients made from the old times, so changed times need
                // the fresh set from build(). The active design moves together with them because
                // appliedGainDb describes that design.
                if (sameTimes)
                {
                    next.dynamics[b] = now.dynamics[b];
                    next.active[b] = now.active[b];
                }
            }
        fading = true;
        position = 0;
        return true;
    }

    void process (std::vector<std::vector<float>>& signal, const std::vector<std::vector<float>>* key = nullptr)
    {
        const int length = (int) signal[0].size();
        for (int i = 0; i < length; ++i)
        {
            double l = signal[0][(std::size_t) i];
            double r = channels == 2 ? (double) signal[1][(std::size_t) i] : 0.0;
            l = std::isfinite (l) ? l : 0.0;
            r = std::isfinite (r) ? r : 0.0;
            double kl = 0.0, kr = 0.0;
            if (key != nullptr)
            {
                kl = (*key)[0][(std::size_t) i];
                kr = key->size() > 1 ? (double) (*key)[1][(std::size_t) i] : kl;
            }
            // Each copy filters in place, so the old one works on duplicates and the new one still
            // gets the untouched input.
            double ol = l, or_ = r;
            sample (current(), ol, or_, kl, kr, key != nullptr);
            if (fading)
            {
                double nl = l, nr = r;
                sample (copies[1 - activeCopy], nl, nr, kl, kr, key != nullptr);
                // Counting from 1 makes the last step weigh the new copy fully: with 0.2 old, 0.6
                // new and k = 480 of 960, the output is 0.4; at k = 960 it is 0.6. The swap after
                // that therefore causes no jump.
                const int k = ++position;
                ol = ol + (nl - ol) * k / fade;
                or_ = or_ + (nr - or_) * k / fade;
                if (k == fade)
                {
                    activeCopy = 1 - activeCopy;
                    fading = false;
                }
            }
            signal[0][(std::size_t) i] = (float) ol;
            if (channels == 2)
                signal[1][(std::size_t) i] = (float) or_;
        }
    }

    Copy& current() { return copies[activeCopy]; }

    const double fs;
    const int channels;
    int fade;
    bool fading = false;

private:
    static double section (const FilterSection& s, double* m, double x)
    {
        const double y = s.b0 * x + s.b1 * m[0] + s.b2 * m[1] - s.a2 * m[3] - s.a1 * m[2];
        // A non-finite output would feed back through y1 and y2 for good, so the section clears
        // its memory and restarts from silence.
        if (! std::isfinite (y))
        {
            m[0] = m[1] = m[2] = m[3] = 0.0;
            return 0.0;
        }
        m[1] = m[0];
        m[0] = x;
        m[3] = m[2];
        // Tiny outputs are stored as zero, which keeps a decaying tail from recirculating denormal
        // numbers. The returned value is not flushed.
        m[2] = std::fabs (y) < 1e-300 ? 0.0 : y;
        return y;
    }

    static double cascade (const BandDesign& d, double (*m)[4], double x)
    {
        for (int k = 0; k < d.count; ++k)
            x = section (d.sections[(std::size_t) k], m[k], x);
        return x;
    }

    static double detector (DynamicsState& d, int channel, double x)
    {
        for (int k = 0; k < d.detectorSectionCount; ++k)
            x = runDetectorSection (d.detectorSections[k], d.detectorMemory[channel][k], x);
        return x;
    }

    // The detector and envelope advance on every sample, while the gain and the filter design are
    // reconsidered once in 16.
    void dynamics (Copy& c, int b, double l, double r, double kl, double kr, bool keyUsable)
    {
        auto& d = c.dynamics[b];
        const auto& band = c.settings.bands[(std::size_t) b];
        // Without a key, a band set to the external sidechain listens to its own input instead.
        if (band.externalSidechain && keyUsable)
        {
            l = kl;
            r = channels == 2 ? kr : 0.0;
        }
        double level = 0.0;
        switch (band.placement)
        {
            case stereo:
                d.detectorLeft = detector (d, 0, l);
                level = std::fabs (d.detectorLeft);
                d.detectorRight = d.detectorLeft;
                if (channels == 2)
                {
                    d.detectorRight = detector (d, 1, r);
                    // The louder channel drives one common envelope, so both channels get the same
                    // gain.
                    level = std::max (level, std::fabs (d.detectorRight));
                }
                break;
            case left: d.detectorLeft = d.detectorRight = detector (d, 0, l); level = std::fabs (d.detectorLeft); break;
            case right: d.detectorLeft = d.detectorRight = detector (d, 1, r); level = std::fabs (d.detectorLeft); break;
            case mid: d.detectorLeft = d.detectorRight = detector (d, 0, (l + r) / 2); level = std::fabs (d.detectorLeft); break;
            default: d.detectorLeft = d.detectorRight = detector (d, 0, (l - r) / 2); level = std::fabs (d.detectorLeft); break;
        }
        // A one-pole follower: from 0.5 towards a level of 1.0 with a coefficient of 0.1, the
        // envelope moves to 0.55.
        d.envelope += (level - d.envelope) * (level > d.envelope ? d.envelopeAttack : d.envelopeRelease);
        const int was = d.countdown;
        d.countdown = was - 1;
        // After a reset to 16, the next 15 samples leave here with counts 16 down to 2, and the
        // sixteenth goes on.
        if (was > 1)
            return;
        d.countdown = 16;
        // The small offset keeps the logarithm finite: a silent envelope reads -240 dB.
        const double levelDb = 20.0 * std::log10 (d.envelope + 1e-12);
        const double threshold = controlThresholdDb (d, band, levelDb);
        const double target = dynamicTargetDb (levelDb - threshold, band.range, band.rackCurve);
        // Magnitudes are compared so that cuts and boosts behave alike: going from -2 to -6 dB
        // uses attack, going from -6 back to 0 uses release.
        d.gainDb += (target - d.gainDb) * (std::fabs (target) > std::fabs (d.gainDb) ? d.gainAttack : d.gainRelease);
        // The comparison is with the gain last designed for, so slow changes add up until they
        // reach 0.01 dB. A redesign replaces coefficients only; the filter memory runs on.
        if (std::fabs (d.gainDb - d.appliedGainDb) >= 0.01)
        {
            d.appliedGainDb = d.gainDb;
            if (std::fabs (d.gainDb) < 0.005)
                c.active[b] = c.fixed[b];
            else
                designBandFilter (c.active[b], band, true, fs, d.gainDb);
        }
    }

    void sample (Copy& c, double& l, double& r, double kl, double kr, bool keyUsable)
    {
        // Bypass leaves the signal, the memories and the detectors untouched.
        if (c.settings.bypass != 0)
            return;
        for (int b = 0; b < 24; ++b)
        {
            // The dynamics run ahead of the band's filter, so they hear its input and a new design
            // already applies to this sample.
            if (c.dynamics[b].dynamicsOn)
                dynamics (c, b, l, r, kl, kr, keyUsable);
            const auto& d = c.active[b];
            // Skipping an empty design also avoids the mid/side round trip, whose rounding could
            // alter the samples.
            if (d.count == 0)
                continue;
            auto& m = c.memory[b];
            switch (c.settings.bands[(std::size_t) b].placement)
            {
                case stereo:
                    l = cascade (d, m[0], l);
                    if (channels == 2)
                        r = cascade (d, m[1], r);
                    break;
                case left: l = cascade (d, m[0], l); break;
                case right: r = cascade (d, m[1], r); break;
                case mid:
                {
                    // Only the mid is filtered. With l = 1 and r = 0 both parts are 0.5; a filter
                    // that doubled the mid would give l = 1.5 and r = 0.5.
                    const double mm = cascade (d, m[0], (l + r) / 2), s = (l - r) / 2;
                    l = mm + s;
                    r = mm - s;
                    break;
                }
                default:
                {
                    const double s = cascade (d, m[0], (l - r) / 2), mm = (l + r) / 2;
                    l = mm + s;
                    r = mm - s;
                    break;
                }
            }
        }
        // The detector signal replaces the output only after the loop, so all bands keep their
        // memories and envelopes moving during audition.
        if (c.audition >= 0)
        {
            l = c.dynamics[c.audition].detectorLeft;
            r = c.dynamics[c.audition].detectorRight;
        }
    }

    Copy copies[2];
    int activeCopy = 0;
    // Samples of the current fade already done; update() sets it back to 0.
    int position = 0;
};

} // namespace orvik::veskel::testing
