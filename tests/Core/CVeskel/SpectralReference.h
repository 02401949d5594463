/*
 * Runs samples through a four-times overlapped windowed FFT and shapes each bin's level by the
 * gain curves of a set of bands. configure() must come before the first sample() for any band to
 * act, since bands start idle. sample() fills input rings, takes finished output from an
 * overlap-add ring and starts one frame per hop. A frame passes both channels' spectra through the
 * bands in index order, each changing them in place, so a later band detects what earlier ones
 * left unless it listens to the key. Curves, smoothed gains and threshold estimates persist from
 * frame to frame.
 */
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/BandDynamics.h"
#include "Core/CVeskel/VeskelSettings.h"
#include "engine/dsp/FftPlan.h"

namespace orvik::veskel::testing
{

// The spectral processor written plainly from its description, one sample
// at a time, with complex arithmetic and the s-domain responses of
// analogDesignResponse, to hold the block processor to it.
class ReferenceSpectral
{
public:
    using C = std::complex<double>;

    // The gain applied in a bin is curveDb, which glides towards staticDb, plus shape times a
    // smoothed dynamic gain: broadband for the whole band, or binGain for one bin when perBin is
    // set. Only bins first to last are processed; last below first means none.
    struct BandState
    {
        int state = 0; // 0 idle, 1 in use, 2 fading out
        Band band {};
        bool needsCurves = false, dynamicActive = false, perBin = false;
        int first = 0, last = -1;
        bool started = false;
        double estimate = -60.0, broadband = 0.0, attack = 1.0, release = 1.0;
        std::vector<float> staticDb, curveDb, shape, weight, binGain;
    };

    // The frame must be a power of two for the plan to match it, and the partition must not exceed
    // the frame, or a frame would wrap onto itself in the output ring.
    ReferenceSpectral (int channelCount, int frame, int partition, double rate)
        : channels (channelCount), n (frame), p (partition), fs (rate)
    {
        int order = 0;
        while ((1 << order) < n)
            ++order;
        fftSetup (plan, order);
        hop = n / 4;
        bins = n / 2 + 1;
        // A frame is added starting p samples ahead of the read position, so with a partition the
        // ring needs room for p + n samples. Without one, n samples cover exactly the whole ring.
        // Input comes back n + p samples later.
        ring = p > 0 ? 2 * n : n;
        for (int i = 0; i < n; ++i)
        {
            // The square root of a Hann window, applied before and after the transform, so the
            // Hann itself acts in total. At a hop of n / 4 its overlapping copies sum to 2, which
            // the 0.5 in the output step undoes.
            w.push_back (std::sqrt (0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * (i + 0.5) / n)));
            wSum += w.back();
            wPower += w.back() * w.back();
        }
        for (auto* v : { &inL, &inR, &keyL, &keyR })
            v->assign ((std::size_t) n, 0.0);
        outL.assign ((std::size_t) ring, 0.0);
        outR.assign ((std::size_t) ring, 0.0);
        for (auto& b : bands)
        {
            for (auto* v : { &b.staticDb, &b.curveDb, &b.shape, &b.weight, &b.binGain })
                v->assign ((std::size_t) bins, 0.0f);
            b.first = bins;
        }
        // One-pole steps per hop, not per sample: 20 ms for the static curves and 2 s for the
        // threshold estimate. At 48 kHz with n = 2048 the hop is 512, so the first is 1 - exp(-512
        // / 960) = 0.413.
        curveCoefficient = 1.0 - std::exp (-hop / (0.02 * fs));
        thresholdCoefficient = 1.0 - std::exp (-hop / (2.0 * fs));
    }

    // Takes over the settings of the bands flagged in handed and lets the others fade out. Unless
    // immediate is set, new curves are left for frame() to compute and glide to.
    void configure (const Settings& s, const std::array<bool, bandSlots>& handed, bool immediate)
    {
        audition = -1;
        for (std::size_t i = 0; i < bandSlots; ++i)
        {
            auto& b = bands[i];
            const auto& band = s.bands[i];
            b.attack = 1.0 - std::exp (-hop / (s.attackMs * 0.001 * bandAttackFactor (band.attack) * fs));
            b.release = 1.0 - std::exp (-hop / (s.releaseMs * 0.001 * bandReleaseFactor (band.release) * fs));
            if (handed[i])
            {
                // The lowest such index wins; later bands asking for audition are ignored.
                if (band.active && band.dynamic && isGainShape (band.shape) && band.audition && audition < 0)
                    audition = (int) i;
                // This compares with the settings still held, so it must precede the copy below.
                // Clearing started makes the threshold estimate jump to the next usable level, as
                // the old one may describe a different signal.
                if (immediate || b.state != 1 || band.autoThreshold != b.band.autoThreshold
                    || band.externalSidechain != b.band.externalSidechain)
                    b.started = false;
                if (b.state != 1 || ! (band == b.band))
                {
                    b.band = band;
                    b.needsCurves = true;
                }
                // A band coming from idle starts at 0 dB and fades in. One caught while fading out
                // keeps its curve and glides back from there without a jump.
                if (b.state == 0)
                {
                    std::fill (b.curveDb.begin(), b.curveDb.end(), 0.0f);
                    std::fill (b.binGain.begin(), b.binGain.end(), 0.0f);
                    b.broadband = 0.0;
                }
                b.state = 1;
            }
            else if (b.state == 1)
            {
                b.state = 2;
                // Pending curves must be dropped, or frame() would compute them and overwrite the
                // zero target that lets the band fade to nothing.
                b.needsCurves = false;
                std::fill (b.staticDb.begin(), b.staticDb.end(), 0.0f);
                b.dynamicActive = false;
            }
        }
        // Jumps to the final state: all pending curves are computed at once, without the per-frame
        // limit, fading bands go idle, and the copy to curveDb leaves nothing to glide.
        if (immediate)
            for (auto& b : bands)
            {
                if (b.needsCurves)
                    curves (b);
                if (b.state == 2)
                    b.state = 0;
                b.curveDb = b.staticDb;
            }
    }

    // One sample; key null when none is given.
    void sample (double& l, double& r, const double* key)
    {
        inL[(std::size_t) write] = l;
        inR[(std::size_t) write] = channels == 2 ? r : 0.0;
        if (key != nullptr)
        {
            keyL[(std::size_t) write] = key[0];
            keyR[(std::size_t) write] = key[1];
            // The key counts as present until n samples have passed without one, which is as long
            // as the frame can still contain some of it.
            keyHold = n;
        }
        else
        {
            keyL[(std::size_t) write] = keyR[(std::size_t) write] = 0.0;
            keyHold = std::max (0, keyHold - 1);
        }
        l = outL[(std::size_t) read];
        r = outR[(std::size_t) read];
        // The slot must be cleared once read, because later frames add into it rather than
        // overwrite it.
        outL[(std::size_t) read] = outR[(std::size_t) read] = 0.0;
        write = (write + 1) % n;
        read = (read + 1) % ring;
        // Both positions have already advanced here: write points at the oldest input sample,
        // where analyse() starts, and read at the next sample to go out.
        if (++counter == hop)
        {
            counter = 0;
            frame();
        }
    }

    std::array<BandState, bandSlots> bands {};
    // Largest cut in dB made by dynamic gain in the latest frame, as a positive number; static
    // cuts do not count.
    double reduction = 0.0;

private:
    void curves (BandState& b)
    {
        b.needsCurves = false;
        const AnalogOnlyDesignScope curvesOnly;
        BandDesign fixed, moving;
        designBandFilter (fixed, b.band, false, fs, 0.0);
        if (b.band.active && b.band.dynamic && isGainShape (b.band.shape))
        {
            // A range of zero switches the dynamics off, which also keeps the division by range
            // below from dividing by zero.
            b.dynamicActive = b.band.range != 0.0;
            b.perBin = b.band.spectral;
            designBandFilter (moving, b.band, true, fs, b.band.range);
        }
        else
            b.dynamicActive = false;
        b.first = bins;
        b.last = -1;
        for (int k = 0; k < bins; ++k)
        {
            const double f = k * fs / n;
            const double s = 20.0 * std::log10 (std::max (1e-9, std::abs (analogDesignResponse (fixed, f))));
            b.staticDb[(std::size_t) k] = (float) s;
            // The share of the range that reaches this bin. With a range of -12 dB, a bin at 1 dB
            // in the fixed design and -2 dB in the moving one gets -3 / -12 = 0.25.
            b.shape[(std::size_t) k] = b.dynamicActive
                                           ? (float) ((20.0 * std::log10 (std::max (1e-9, std::abs (analogDesignResponse (moving, f)))) - s) / b.band.range)
                                           : 0.0f;
            // The weight applies to power, not amplitude. The free filter gives a half at each
            // corner when the corners lie far apart. The other is a band-pass that is 1 at the
            // band frequency; with q = sqrt(2), an octave above gives 4 / (9 + 4) = 0.31.
            double weight;
            if (b.band.freeSidechainFilter)
            {
                const double lo = std::pow (f / b.band.sidechainLow, 4.0), hi = std::pow (f / b.band.sidechainHigh, 4.0);
                weight = lo / (1.0 + lo) / (1.0 + hi);
            }
            else
            {
                const double t = f / std::min (b.band.frequency, 0.49 * fs), u = t / std::max (0.2, b.band.q / std::numbers::sqrt2);
                weight = u * u / ((1.0 - t * t) * (1.0 - t * t) + u * u);
            }
            b.weight[(std::size_t) k] = (float) weight;
            const auto i = (std::size_t) k;
            // Bins where the old curve has not yet died away stay in the range. Otherwise a band
            // moved elsewhere would leave their gain stuck instead of gliding to its new value.
            if (std::fabs (b.staticDb[i]) > 1e-4f || std::fabs (b.shape[i]) > 0.001f || std::fabs (b.curveDb[i]) > 1e-4f)
            {
                b.first = std::min (b.first, k);
                b.last = k;
            }
        }
    }

    // Transforms two real signals with one complex FFT, left as the real and right as the
    // imaginary part.
    void analyse (const std::vector<double>& l, const std::vector<double>& r, std::vector<C>& xl, std::vector<C>& xr)
    {
        std::vector<C> z ((std::size_t) n);
        for (int j = 0; j < n; ++j)
        {
            const auto at = (std::size_t) ((write + j) % n);
            z[(std::size_t) j] = w[(std::size_t) j] * C (l[at], r[at]);
        }
        fftExecute (plan, z.data(), false);
        xl.assign ((std::size_t) bins, {});
        xr.assign ((std::size_t) bins, {});
        for (int k = 0; k < bins; ++k)
        {
            // A real signal's spectrum is conjugate-symmetric, so the half sum with the mirrored
            // bin is the left channel and the half difference over i the right. The modulo maps
            // bin 0 onto itself.
            const C a = z[(std::size_t) k], b = std::conj (z[(std::size_t) ((n - k) % n)]);
            xl[(std::size_t) k] = (a + b) / 2.0;
            xr[(std::size_t) k] = (a - b) / C (0.0, 2.0);
        }
    }

    // Squared magnitude of what the placement listens to; by default the louder channel, not the
    // sum. Non-finite values become infinity, so no NaN enters the comparisons.
    double power (int placement, int k, bool fromKey) const
    {
        const auto& sl = fromKey ? kl : xl;
        const auto& sr = fromKey ? kr : xr;
        const C a = sl[(std::size_t) k], b = sr[(std::size_t) k];
        const auto finite = [] (C v) { return std::isfinite (v.real()) && std::isfinite (v.imag()); };
        C v;
        switch (placement)
        {
            case left: v = a; break;
            case right: v = b; break;
            case mid: v = (a + b) / 2.0; break;
            case side: v = (a - b) / 2.0; break;
            default:
                if (! finite (a) || (channels == 2 && ! finite (b)))
                    return std::numeric_limits<double>::infinity();
                return channels == 2 ? std::max (std::norm (a), std::norm (b)) : std::norm (a);
        }
        return finite (v) ? std::norm (v) : std::numeric_limits<double>::infinity();
    }

    // NaN arises when an infinite level meets a zero factor, as in the density blend at 0 or 100
    // percent; it is treated as infinitely loud.
    static double law (double x, double range)
    {
        return dynamicTargetDb (std::isnan (x) ? std::numeric_limits<double>::infinity() : x, range, false);
    }

    void frame()
    {
        // After four hops the input ring has been filled once, and only then is a level fit to
        // settle the threshold estimate.
        seen = std::min (4, seen + 1);
        analyse (inL, inR, xl, xr);
        bool keySpectra = false;
        if (keyHold > 0)
        {
            bool wanted = audition >= 0 && bands[(std::size_t) audition].band.externalSidechain;
            for (const auto& b : bands)
                wanted = wanted || (b.state == 1 && b.dynamicActive && b.band.externalSidechain);
            if (wanted)
            {
                analyse (keyL, keyR, kl, kr);
                keySpectra = true;
            }
        }
        std::vector<C> al ((std::size_t) bins), ar ((std::size_t) bins);
        reduction = 0.0;
        int recomputed = 0;
        for (int i = 0; i < (int) bandSlots; ++i)
        {
            auto& b = bands[(std::size_t) i];
            if (b.state == 0)
                continue;
            // At most two bands get new curves per frame; the rest keep their old ones until a
            // later frame. The auditioned band is exempt and does not use up the allowance.
            if (b.needsCurves && (i == audition || recomputed < 2))
            {
                curves (b);
                if (i != audition)
                    ++recomputed;
            }
            const bool detection = b.state == 1 && b.dynamicActive;
            // Without a usable key, a band set to the external sidechain falls back to the main
            // signal.
            const bool fromKey = keySpectra && b.band.externalSidechain;
            const double d = b.band.density / 100.0;
            double a = 0.0;
            const bool read = detection && (! b.perBin || d > 0.0 || b.band.autoThreshold);
            if (read)
            {
                double sum = 0.0;
                // Inner bins count twice for their mirrored halves. Skipping tiny weights also
                // keeps an infinite power from meeting a zero weight, which would make the sum
                // NaN.
                for (int k = 0; k < bins; ++k)
                    if (b.weight[(std::size_t) k] >= 1e-6f)
                        sum += b.weight[(std::size_t) k] * power (b.band.placement, k, fromKey) * (k == 0 || k == bins - 1 ? 1.0 : 2.0);
                // Scaled so that a full-scale sine with weight 1 reads about 0 dB: its summed
                // power is n * wPower / 2. Silence stops at -240 dB.
                a = 10.0 * std::log10 (std::max (1e-24, 2.0 * sum / (n * wPower)));
            }
            double e = b.band.threshold;
            if (b.band.autoThreshold && read)
            {
                // Quiet or non-finite frames leave the estimate alone, so pauses do not drag the
                // threshold down. A steady -30 dB settles at a threshold of -24 dB.
                if (a > -80.0 && std::isfinite (a))
                {
                    if (! b.started)
                    {
                        b.estimate = a;
                        b.started = seen >= 4;
                    }
                    else
                        b.estimate += (a - b.estimate) * thresholdCoefficient;
                }
                e = std::clamp (b.estimate + 6.0, -60.0, 0.0);
            }
            if (i == audition)
                for (int k = 0; k < bins; ++k)
                {
                    // The square root turns the power weight into an amplitude gain. The band's
                    // own gain is not applied yet, so the audition presents what its detector
                    // hears.
                    const double h = std::sqrt ((double) b.weight[(std::size_t) k]);
                    const C l = (fromKey ? kl : xl)[(std::size_t) k], r = (fromKey ? kr : xr)[(std::size_t) k];
                    C yl = h * l, yr = h * r;
                    switch (b.band.placement)
                    {
                        case left: yr = yl; break;
                        case right: yl = yr; break;
                        case mid: yl = yr = h * (l + r) / 2.0; break;
                        case side: yl = yr = h * (l - r) / 2.0; break;
                        default: break;
                    }
                    al[(std::size_t) k] = yl;
                    ar[(std::size_t) k] = yr;
                }
            if (detection && ! b.perBin)
            {
                const double t = law (a - e, b.band.range);
                // Attack applies while the gain moves away from 0 dB, release otherwise. From -4
                // towards -10 dB with a coefficient of 0.5 it reaches -7 dB.
                b.broadband += (t - b.broadband) * (std::fabs (t) > std::fabs (b.broadband) ? b.attack : b.release);
                reduction = std::max (reduction, -b.broadband);
            }
            bool settled = true;
            for (int k = std::max (b.first, 0); k <= b.last; ++k)
            {
                const auto i2 = (std::size_t) k;
                b.curveDb[i2] = (float) (b.curveDb[i2] + (b.staticDb[i2] - b.curveDb[i2]) * curveCoefficient);
                settled = settled && std::fabs (b.curveDb[i2]) <= 1e-5f;
                double g = b.curveDb[i2];
                if (detection)
                {
                    double dyn;
                    if (b.perBin)
                    {
                        double pw = power (b.band.placement, k, fromKey);
                        if (b.band.freeSidechainFilter)
                            pw *= b.weight[i2];
                        // The bin level, 0 dB for a full-scale sine on its centre, is blended with
                        // the band level by density, then the threshold is subtracted. A bin at
                        // -20 dB, band at -12, density 25 and threshold -24 give -15 - 3 + 24 = 6
                        // dB over.
                        const double x = (20.0 * std::log10 (2.0 / wSum) + 10.0 * std::log10 (std::max (pw, 1e-30))) * (1.0 - d) + a * d - e;
                        const double t = law (x, b.band.range);
                        const double now = b.binGain[i2];
                        b.binGain[i2] = (float) (now + (t - now) * (std::fabs (t) > std::fabs (now) ? b.attack : b.release));
                        dyn = b.shape[i2] * (double) b.binGain[i2];
                        reduction = std::max (reduction, -dyn);
                    }
                    else
                        dyn = b.shape[i2] * b.broadband;
                    g += dyn;
                }
                if (g == 0.0)
                    continue;
                const double v = std::pow (10.0, g / 20.0);
                C& l = xl[i2];
                C& r = xr[i2];
                // Both are taken before l or r changes, since rebuilding the channels needs the
                // original values of each.
                const C m = (l + r) / 2.0, s = (l - r) / 2.0;
                switch (b.band.placement)
                {
                    case left: l *= v; break;
                    case right: r *= v; break;
                    case mid: l = s + v * m; r = v * m - s; break;
                    case side: l = m + v * s; r = m - v * s; break;
                    default: l *= v; r *= v; break;
                }
            }
            // Idle only once every bin's curve is within 0.00001 dB of zero, so leaving the loop
            // makes no audible step.
            if (b.state == 2 && settled)
                b.state = 0;
        }
        const auto& yl = audition >= 0 ? al : xl;
        const auto& yr = audition >= 0 ? ar : xr;
        std::vector<C> z ((std::size_t) n);
        for (int k = 0; k < bins; ++k)
        {
            // The reverse of the split in analyse(): left returns in the real part and right in
            // the imaginary. Bins 0 and n / 2 have no mirror and are written once.
            z[(std::size_t) k] = yl[(std::size_t) k] + C (0.0, 1.0) * yr[(std::size_t) k];
            if (k > 0 && k < n / 2)
                z[(std::size_t) (n - k)] = std::conj (yl[(std::size_t) k]) + C (0.0, 1.0) * std::conj (yr[(std::size_t) k]);
        }
        fftExecute (plan, z.data(), true);
        for (int j = 0; j < n; ++j)
        {
            const auto at = (std::size_t) ((read + p + j) % ring);
            // The transform is used as unscaled in both directions, hence the division by n; the
            // second windowing tapers the frame edges before they overlap.
            outL[at] += z[(std::size_t) j].real() * w[(std::size_t) j] * 0.5 / n;
            if (channels == 2)
                outR[at] += z[(std::size_t) j].imag() * w[(std::size_t) j] * 0.5 / n;
        }
    }

    int channels, n, p;
    double fs;
    FftPlan plan;
    int hop = 0, bins = 0, ring = 0;
    std::vector<double> w;
    double wSum = 0.0, wPower = 0.0;
    std::vector<double> inL, inR, keyL, keyR, outL, outR;
    std::vector<C> xl, xr, kl, kr;
    double curveCoefficient = 0.0, thresholdCoefficient = 0.0;
    int write = 0, read = 0, counter = 0, keyHold = 0, seen = 0, audition = -1;
};

} // namespace orvik::veskel::testing
