/*
 * Turns one stereo sample at a time into reverb: the input is folded to mono, filtered,
 * pre-delayed and diffused, then fed to eight modulated delay lines that recirculate through an
 * orthogonal matrix, band-wise decay gains and an optional pitch-shifted feedback. prepare() must
 * come first, because update() derives lengths and coefficients from the sample rate and the
 * buffer sizes, and process() needs those results. Delay lengths live in three sets; process()
 * fades from current to pending after a size or pre-delay change, while gains and coefficients
 * switch at once.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Shared/FeedbackDelayNetwork.h"

namespace orvik::testing
{

// The delay network written step by step as its description reads: one
// sample at a time, each buffer its own vector, library sines, the Hadamard
// matrix as a plain sum of signed terms, every filter and every line on its
// own. Slow on purpose; it holds the network's lane kernel to the algorithm.
class ReferenceDelayNetwork
{
public:
    void prepare (double rate)
    {
        fs = rate;
        crossfadeLength = std::max (1, (int) (0.012 * fs));
        // Each span is three times the matching base length in update(), for example 3 * 29.7 ms =
        // 0.0891 s, so sizes up to 3 fit before the clamp there shortens a line.
        const double spans[8] = { 0.0891, 0.1113, 0.1233, 0.1311, 0.1437, 0.1599, 0.1797, 0.2031 };
        for (int i = 0; i < 8; ++i)
            lines[i].assign ((std::size_t) std::ceil (fs * spans[i] + fs * 0.0012) + 8, 0.0f);
        const double diffuserSpans[4] = { 0.0141, 0.0108, 0.0381, 0.0279 };
        for (int k = 0; k < 4; ++k)
            diffusers[k].assign ((std::size_t) std::ceil (fs * diffuserSpans[k]) + 4, 0.0f);
        // Holds the longest early tap: 0.5 s of pre-delay plus 37.9 ms * 3 at size 3 is about
        // 0.614 s.
        preDelay.assign ((std::size_t) std::trunc (fs * 0.62) + 4, 0.0f);
        shimmer.assign ((std::size_t) std::trunc (fs * 0.1) + 8, 0.0f);
        clear();
    }

    void clear()
    {
        for (auto* b : { &preDelay, &shimmer })
            std::fill (b->begin(), b->end(), 0.0f);
        for (auto& b : lines)
            std::fill (b.begin(), b.end(), 0.0f);
        for (auto& b : diffusers)
            std::fill (b.begin(), b.end(), 0.0f);
        for (auto& w : lineWrite)
            w = 0;
        for (auto& w : diffuserWrite)
            w = 0;
        preWrite = shimmerWrite = 0;
        for (auto& s : lineStates)
            s = {};
        inLowState = inHighState = shimmerState = 0.0f;
        for (auto& ph : phase)
            ph = 0.0;
        shimmerPhase = 0.0;
        // The last target survives a clear, and with started false the next update() snaps to its
        // lengths instead of fading.
        current = pending = target;
        remaining = 0;
        started = false;
    }

    void update (const DelayNetworkParameters& p)
    {
        par = p;
        target.size = p.size;
        const double base[8] = { 29.7, 37.1, 41.1, 43.7, 47.9, 53.3, 59.9, 67.7 };
        for (int i = 0; i < 8; ++i)
        {
            // Milliseconds at size 1, scaled to samples. The upper limit keeps 1.2 ms and four
            // samples of the buffer beyond the nominal length.
            double L = base[i] * p.size * 0.001 * fs;
            if (L < 8)
                L = 8;
            else
                L = std::min (L, (double) lines[i].size() - 0.0012 * fs - 4);
            target.lines[(std::size_t) i] = L;
            if (p.freeze)
                gLow[i] = gMid[i] = gHigh[i] = 1.0;
            else
            {
                const double t = L / fs;
                // A line of t seconds is passed 1/t times per second, so this per-pass gain adds
                // up to -60 dB after the decay time. With t = 0.0297 and a decay of 2.97 s it is
                // 10^-0.03, about 0.933. The 0.02 s floor keeps the divisor above zero.
                gLow[i] = std::pow (10.0, -3 * t / std::max (p.decayLowSeconds, 0.02));
                gMid[i] = std::pow (10.0, -3 * t / std::max (p.decayMidSeconds, 0.02));
                gHigh[i] = std::pow (10.0, -3 * t / std::max (p.decayHighSeconds, 0.02));
            }
        }
        cLow = coefficient (p.crossoverLowHz);
        cHigh = coefficient (std::min (p.crossoverHighHz, 0.45 * fs));
        cDamp = coefficient (std::min (p.dampingHz, 0.45 * fs));
        cLoop = coefficient (std::max (p.loopLowCutHz, 1.0));
        const double diffuserBase[4] = { 4.7, 3.6, 12.7, 9.3 };
        for (int k = 0; k < 4; ++k)
        {
            double d = diffuserBase[k] * std::sqrt (p.size) * 0.001 * fs;
            if (d < 2)
                d = 2;
            else
                d = std::min (d, (double) diffusers[k].size() - 2);
            // The cast drops the fraction, so diffusers have whole-sample delays: 4.7 ms at 48 kHz
            // and size 1 is 225.6, stored as 225.
            target.diffusers[(std::size_t) k] = (std::uint64_t) d;
        }
        double pd = p.preDelayMs * 0.001 * fs;
        if (pd < 0)
            pd = 0;
        target.preDelay = std::min (pd, 0.5 * fs);
        // Before the first processed sample there is nothing to fade from, so the new lengths
        // apply directly.
        if (! started)
        {
            current = pending = target;
            remaining = 0;
        }
        else if (remaining == 0 && (current.preDelay != target.preDelay || current.size != target.size))
        {
            pending = target;
            remaining = crossfadeLength;
        }
        cInHigh = coefficient (std::max (p.inputLowCutHz, 1.0));
        cInLow = coefficient (std::min (p.inputHighCutHz, 0.45 * fs));
        cShimmer = coefficient (std::min (p.shimmerLowCutHz, 0.45 * fs));
    }

    // Drops any running fade and jumps to the newest lengths.
    void settle()
    {
        current = pending = target;
        remaining = 0;
    }

    void process (double inL, double inR, double& outL, double& outR)
    {
        started = true;
        // Weight of the current set: 1 on the first sample of a fade, falling by 1 /
        // crossfadeLength per sample. The taps ignore it when remaining is 0.
        W = (double) remaining / crossfadeLength;

        // Freeze cuts new input here, yet what the pre-delay and diffusers already hold still
        // drains into the lines.
        float x = par.freeze ? 0.0f : (float) ((inL + inR) * 0.5);
        x = lowPass (x, inLowState, cInLow);
        x = x - lowPass (x, inHighState, cInHigh);
        // Written before the taps read, so a delay of zero returns this very sample.
        preDelay[preWrite] = x;

        const double d0 = earlyTap (0.0);
        double eL = 0, eR = 0;
        if (par.earlyLevel > 0)
        {
            eL = 0.9 * earlyTap (0) + 0.8 * earlyTap (8.9) + 0.55 * earlyTap (17.8) + 0.4 * earlyTap (31.1);
            eR = 0.75 * earlyTap (4.3) + 0.6 * earlyTap (13.1) + 0.5 * earlyTap (23.3) + 0.35 * earlyTap (37.9);
        }
        preWrite = (preWrite + 1) % preDelay.size();

        // Each stage is an all-pass: with v the delayed store, y = v - g * x and the store takes x
        // + g * y. The read has to precede the write, and each output feeds the next stage.
        const double g = 0.75 * par.diffusion;
        double xd = d0, y = d0;
        const int n = std::clamp (par.diffuserCount, 1, 4);
        for (int k = 0; k < n; ++k)
        {
            auto& b = diffusers[k];
            auto read = [&] (const DelayLengthSet& s) {
                return interpolate (b, diffuserWrite[k], (double) s.diffusers[(std::size_t) k]);
            };
            double v = read (current);
            if (remaining > 0)
                v = W * v + (1 - W) * read (pending);
            y = v - g * xd;
            b[diffuserWrite[k]] = (float) (g * y + xd);
            diffuserWrite[k] = (diffuserWrite[k] + 1) % b.size();
            xd = y;
        }
        const double dd = y;

        const double A = par.modulationDepth * 1.2 * 0.001 * fs;
        const double rates[8] = { 0.31, 0.43, 0.57, 0.67, 0.79, 0.91, 1.07, 1.23 };
        double r[8];
        for (int i = 0; i < 8; ++i)
        {
            const double advanced = phase[i] + rates[i] / fs;
            phase[i] = advanced - std::floor (advanced);
            // The +1 keeps the offset between 0 and 2 * A, so modulation lengthens a line and does
            // not shorten it. At 48 kHz and depth 1, A is 57.6 samples.
            const double offset = (std::sin (2 * M_PI * phase[i]) + 1) * A;
            r[i] = lineTap (i, 1.0, offset);
        }

        double m[8];
        for (int k = 0; k < 8; ++k)
        {
            double sum = 0;
            // The sign is the parity of the bits k and j share: k = 3, j = 5 share one bit, giving
            // minus. The factor 1 / sqrt(8) makes the matrix orthonormal, so mixing keeps the
            // energy and decay comes from the later gains.
            for (int j = 0; j < 8; ++j)
                sum += (__builtin_popcount ((unsigned) (k & j)) % 2 == 0 ? 1.0 : -1.0) * r[j];
            m[k] = sum * 0.35355339059327373;
        }

        double sh = 0;
        if (par.shimmerAmount > 0)
        {
            double sum = 0;
            for (int i = 0; i < 8; ++i)
                sum += r[i];
            float s = (float) (sum * 0.125);
            s = s - lowPass (s, shimmerState, cShimmer);
            shimmer[shimmerWrite] = s;
            const double P = 0.05 * fs;
            // The read lag changes by 1 - ratio per sample, which makes the read point move at the
            // ratio's speed. At ratio 2 the lag shrinks by one each sample, an octave up, and
            // wraps within the 50 ms window P.
            double q = shimmerPhase + 1 - par.shimmerRatio;
            q = q - std::floor (q / P) * P;
            shimmerPhase = q;
            const double a = q / P;
            const double b = (a + 0.5) - std::floor (a + 0.5);
            const double NS = (double) shimmer.size();
            const double read1 = interpolateAt (shimmer, shimmerWrite + NS - a * P - 2);
            const double read2 = interpolateAt (shimmer, shimmerWrite + NS - b * P - 2);
            // The two reads sit half a window apart, so their squared sines add up to 1, and each
            // weight is zero where its own read jumps.
            const double sa = std::sin (M_PI * a), sb = std::sin (M_PI * b);
            sh = par.shimmerAmount * (sa * sa * read1 + sb * sb * read2);
            shimmerWrite = (shimmerWrite + 1) % shimmer.size();
        }

        for (int i = 0; i < 8; ++i)
        {
            auto& st = lineStates[i];
            // The split is by subtraction, so low + mid + high gives back m[i] apart from
            // rounding. Both filters also run during freeze, which keeps their states following
            // the signal.
            const double low = lowPass ((float) m[i], st.low, cLow);
            const double rest = m[i] - low;
            const double mid = lowPass ((float) rest, st.high, cHigh);
            const double high = rest - mid;
            double v;
            if (! par.freeze)
            {
                v = low * gLow[i] + mid * gMid[i] + high * gHigh[i];
                float f = lowPass ((float) v, st.damp, cDamp);
                if (par.loopLowCutHz > 0)
                    f = f - lowPass (f, st.loop, cLoop);
                v = f;
            }
            else if (par.freezeDamping)
                v = lowPass ((float) m[i], st.damp, cDamp);
            else
                v = m[i];
            // Stored after all eight lines were read and mixed. Shimmer lowers the recirculated
            // part, by 15 percent at amount 1, as it adds its own feedback.
            lines[i][lineWrite[i]] = (float) (v * (1 - 0.15 * par.shimmerAmount) + sh + dd);
            lineWrite[i] = (lineWrite[i] + 1) % lines[i].size();
        }

        // These taps come after the write indices advanced, so a delay of 1 is the sample just
        // stored. Moving them above the writes would shift them by one sample.
        double t[8];
        for (int i = 0; i < 8; ++i)
            t[i] = lineTap (i, i % 2 == 0 ? 0.3 : 0.62, 0.0);

        // The two sign patterns are orthogonal rows of the mixing matrix, and the taps use
        // separate lines for left and right, so the channels differ.
        outL = 0.35 * par.lateLevel * (r[0] - r[1] + r[2] - r[3] + r[4] - r[5] + r[6] - r[7])
               + 0.5 * par.tapLevel * par.lateLevel * (t[0] + t[2] - t[5] + t[7]) + par.earlyLevel * eL
               + par.diffuseLevel * dd;
        outR = 0.35 * par.lateLevel * (r[0] + r[1] - r[2] - r[3] + r[4] + r[5] - r[6] - r[7])
               + 0.5 * par.tapLevel * par.lateLevel * (t[1] - t[3] + t[4] + t[6]) + par.earlyLevel * eR
               + par.diffuseLevel * dd;

        // Counted down after the sample is finished, so the first faded sample has full weight on
        // the old lengths. If target moved meanwhile, the next fade starts at once from the
        // lengths just reached.
        if (remaining > 0)
        {
            --remaining;
            if (remaining == 0)
            {
                current = pending;
                if (current.preDelay != target.preDelay || current.size != target.size)
                {
                    pending = target;
                    remaining = crossfadeLength;
                }
            }
        }
    }

    // current is what the taps read, pending is where a running fade leads, and target is the
    // latest request from update().
    DelayLengthSet current, pending, target;
    int remaining = 0;

private:
    float coefficient (double f) const
    {
        // tan() grows without bound towards half the sample rate, so the cutoff stops at 0.49 *
        // fs.
        const double fc = f < 0.001 ? 0.001 : std::min (f, 0.49 * fs);
        const double t = std::tan (M_PI * fc / fs);
        return (float) (t / (1 + t));
    }

    // Trapezoidal one-pole step. The state s ends at y + v, not at the output y; callers get a
    // high-pass by subtracting the result from the input.
    static float lowPass (float x, float& s, float G)
    {
        const float v = (x - s) * G;
        const float y = s + v;
        s = y + v;
        return y;
    }

    static double interpolateAt (const std::vector<float>& b, double p)
    {
        const double N = (double) b.size();
        const double fl = std::floor (p);
        // fmod keeps the sign of its argument, so a negative position needs one more buffer length
        // added. The neighbour index wraps from the last slot to 0.
        double i = std::fmod (fl, N);
        if (i < 0)
            i += N;
        const auto i0 = (std::size_t) i;
        const std::size_t i1 = i0 + 1 == b.size() ? 0 : i0 + 1;
        const double f = p - fl;
        return (1 - f) * b[i0] + f * b[i1];
    }

    static double interpolate (const std::vector<float>& b, std::size_t w, double D)
    {
        return interpolateAt (b, (double) w - D + (double) b.size());
    }

    double earlyTap (double T) const
    {
        auto read = [&] (const DelayLengthSet& s) {
            return interpolate (preDelay, preWrite, s.size * (T * 0.001 * fs) + s.preDelay);
        };
        const double v = read (current);
        return remaining > 0 ? W * v + (1 - W) * read (pending) : v;
    }

    double lineTap (int i, double F, double O) const
    {
        auto read = [&] (const DelayLengthSet& s) {
            return interpolate (lines[i], lineWrite[i], s.lines[(std::size_t) i] * F + O);
        };
        const double v = read (current);
        return remaining > 0 ? W * v + (1 - W) * read (pending) : v;
    }

    struct LineState
    {
        float low = 0, high = 0, damp = 0, loop = 0;
    };

    double fs = 48000;
    int crossfadeLength = 1;
    bool started = false;
    double W = 0;
    DelayNetworkParameters par;
    std::vector<float> lines[8], diffusers[4], preDelay, shimmer;
    std::size_t lineWrite[8] {}, diffuserWrite[4] {}, preWrite = 0, shimmerWrite = 0;
    LineState lineStates[8];
    float inLowState = 0, inHighState = 0, shimmerState = 0;
    float cLow = 0, cHigh = 0, cDamp = 0, cLoop = 0, cInHigh = 0, cInLow = 0, cShimmer = 0;
    double gLow[8] {}, gMid[8] {}, gHigh[8] {};
    double phase[8] {};
    double shimmerPhase = 0;
};

} // namespace orvik::testing
