/*
 * Renders music-like signals through PlainHeat and through heat::Engine and compares the two
 * sample by sample. In PlainHeat, apply sets ramp targets and filter coefficients, and
 * processSample sends each host sample through the optional doubling of the rate, the shaping, and
 * then mix, output gain and bypass. Each case is rendered once plainly and twice by the engine,
 * with blocks of 64 and 37, so a result that depends on block borders shows as well. Filters,
 * ramps and curve memories carry state from sample to sample, so both sides must see the same
 * samples and the same settings change at the same place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <vector>

#include "Core/CHeat/HeatEngine.h"
#include "Core/CHeat/HeatShapers.h"
#include "engine/dsp/DryDelayPair.h"
#include "engine/dsp/HalfBandFir.h"
#include "tests/support/Signals.h"

// The engine runs its kernel a chunk at a time, stage by stage, with the
// curves on lanes of four and the antiderivative of each input computed
// once. Here the same saturation is written out plainly, one sample, one
// channel and one shaping call at a time with the library's exp, log1p and
// tanh, and the engine must match it to about float rounding: a rewritten
// form that strays from the plain algorithm by more than rounding fails
// here.

using namespace orvik;
namespace signals = orvik::testing;

namespace
{

using Signal = std::vector<std::vector<float>>;

// Linear ramp that ends exactly on its target. With length 4, from 0 to 1, tick returns 0.25, 0.5,
// 0.75 and 1.
struct PlainRamp
{
    float current = 0.0f, target = 0.0f, step = 0.0f;
    int remaining = 0, length = 1;

    void startTowards (float newTarget)
    {
        // An unchanged target must not start the ramp again, or each change of some other setting
        // would stretch a ramp still under way.
        if (newTarget == target)
            return;
        target = newTarget;
        // Starts from the value reached so far, so a new target in mid-ramp causes no jump but
        // takes the full length again.
        step = (target - current) / (float) length;
        remaining = length;
    }

    // Needed for the style fade, whose target is 1 every time: startTowards would see no change
    // and do nothing.
    void restart (float from, float to)
    {
        current = from;
        target = to;
        step = (to - from) / (float) length;
        remaining = length;
    }

    void jump()
    {
        current = target;
        remaining = 0;
    }

    float tick()
    {
        if (remaining > 0)
        {
            --remaining;
            // The last step takes the target itself, so rounding errors from the additions do not
            // remain.
            current = remaining == 0 ? target : current + step;
        }
        return current;
    }
};

// Two-pole state-variable filter with trapezoidal integrators, giving low-pass and high-pass from
// one step. k is the square root of 2, the Butterworth damping.
struct PlainSvf
{
    float g = 0.0f, k = 1.4142135f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, ic1 = 0.0f, ic2 = 0.0f;

    // Leaves ic1 and ic2 alone, so the filter runs on through a change of corner. The corner is
    // held to limit x r, below half the rate, where the tangent would run to infinity.
    void design (double corner, double limit, double r)
    {
        g = (float) std::tan (std::numbers::pi * std::min (corner, limit * r) / r);
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }

    // Returns the low-pass output; high receives the high-pass output.
    float step (float x, float& high)
    {
        const float y3 = x - ic2;
        const float y1 = a1 * ic1 + a2 * y3;
        const float y2 = ic2 + a2 * ic1 + a3 * y3;
        ic1 = 2.0f * y1 - ic1;
        ic2 = 2.0f * y2 - ic2;
        high = x - k * y1 - y2;
        return y2;
    }
};

// One-pole low-pass with a trapezoidal integrator. G is g / (1 + g), worked out by the caller; the
// matching high-pass is the input minus the result.
struct PlainOnePole
{
    float s = 0.0f;

    float low (float d, float G)
    {
        const float v = (d - s) * G;
        const float l = s + v;
        s = l + v;
        return l;
    }
};

// Style rows and the compensation table written again, so that a wrong
// entry in the engine's shows.
constexpr double rowK[] = { 1.0, 2.0, 1.0, 1.0 };
// Offsets of the operating point, indexed by style like rowK. The constructor's compensation table
// spells out the same 0.3, 0.12 and 0.15, so a change here has to be made there too.
constexpr double rowO[] = { 0.3, 0.12, 0.15, 0.05 };

double lnCosh (double y)
{
    const double a = std::fabs (y);
    // Equals ln (cosh (y)) without forming cosh, which overflows for large y: at y = 1000 the
    // exponential vanishes and the result is 1000 - ln 2.
    return std::log1p (std::exp (-2.0 * a)) + a - std::log (2.0);
}

// F2 from the shared table (its accuracy is checked with the table), by the
// cubic Hermite on F1's slopes, written out.
double tableF2 (double x)
{
    const auto& t = heat::buildCurveTable();
    const double a = std::fabs (x);
    double v;
    if (a < 12.0)
    {
        // The table has 128 steps per unit up to 12: entries 0 to 1536 hold F2, and 1537 to 3073
        // hold the slopes F1 at the same points. Dividing a slope by 128 scales it to one step.
        // For x = 0.5, n is 64 and u is 0, so the result is entry 64 itself.
        const double s = a * 128.0;
        const int n = (int) std::floor (s);
        const double u = s - n;
        const double u2 = u * u, u3 = u2 * u;
        v = (((2.0 * u3 - 3.0 * u2) + 1.0) * t[(std::size_t) n] + ((u3 - 2.0 * u2) + u) * (t[(std::size_t) (1537 + n)] / 128.0))
            + (3.0 * u2 - 2.0 * u3) * t[(std::size_t) n + 1] + (u3 - u2) * (t[(std::size_t) (1537 + n + 1)] / 128.0);
    }
    else
    {
        // Past 12 tanh is practically 1, so F1 grows as a straight line and F2 as the parabola
        // that continues the last entry.
        const double e = a - 12.0;
        v = t[1536] + t[3073] * e + e * e / 2.0;
    }
    // F2 is odd, being the integral from 0 of the even function ln (cosh).
    return x < 0.0 ? -v : v;
}

// Second-order antiderivative form of tanh over three successive inputs: a divided difference of
// divided differences of F2. Each branch below replaces a quotient whose denominator comes close
// to zero.
double tanhStep (double x0, double x1, double x2)
{
    // With all three inputs this far out, tanh is flat and the answer is known without subtracting
    // large, nearly equal F2 values.
    if (x0 >= 12.0 && x1 >= 12.0 && x2 >= 12.0)
        return 1.0;
    if (x0 <= -12.0 && x1 <= -12.0 && x2 <= -12.0)
        return -1.0;
    if (std::fabs (x0 - x2) > 0.001)
    {
        const auto D = [] (double a, double b) {
            // The mean slope of F2 between a and b. When they nearly meet, the slope at their
            // midpoint, ln (cosh), stands in for 0 / 0.
            return std::fabs (a - b) < 1e-4 ? lnCosh ((a + b) / 2.0) : (tableF2 (a) - tableF2 (b)) / (a - b);
        };
        return 2.0 * (D (x0, x1) - D (x1, x2)) / (x0 - x2);
    }
    // Here x0 and x2 nearly coincide, so both are taken as their mean m, and only the distance to
    // x1 matters. If that is tiny too, tanh of the average of the three is used.
    const double m = (x0 + x2) / 2.0, delta = m - x1;
    if (std::fabs (delta) < 0.001)
        return std::tanh ((x0 + x1 + x2) / 3.0);
    return 2.0 * (lnCosh (m) - (tableF2 (m) - tableF2 (x1)) / delta) / delta;
}

// Past inputs of one style's curve on one channel. While fresh is set the values are out of date,
// and shape fills them from the next input before using them.
struct Memory
{
    double previous = 0.0, beforePrevious = 0.0, residual = 0.0;
    bool fresh = true;
};

class PlainHeat
{
public:
    PlainHeat (int channelCount, double rate) : numChannels (channelCount)
    {
        designOversamplingFir (up);
        // Below 88 kHz the shaping runs at twice the host rate, and r holds the rate it really
        // runs at.
        designOversamplingFir (down);
        oversampled = rate < 88000.0;
        r = oversampled ? 2.0 * rate : rate;
        // Delays the dry signal as long as the two half-band filters delay the wet one; otherwise
        // mixing the two would comb.
        dry.prepare (oversampled ? 47 : 0);
        const auto length = [] (double seconds, double at) { return std::max (1, (int) std::lround (seconds * at)); };
        // These five advance once per frame at the running rate and so count their length in r,
        // while mix, output and bypass advance per host sample. At 48 kHz, 30 ms is 2880 steps of
        // r and 20 ms is 960 host samples.
        for (auto* ramp : { &driveRamp, &toneRamp, &asymmetryRamp, &biasRamp, &fadeRamp })
            ramp->length = length (0.03, r);
        mixRamp.length = outputRamp.length = length (0.02, rate);
        bypassRamp.length = length (0.01, rate);
        // Starts at the finished end of the fade, so no previous style is mixed in.
        fadeRamp.current = fadeRamp.target = 1.0f;
        msCoefficient = 1.0 - std::exp (-1.0 / (0.03 * r));
        lpCoefficient = 1.0 - std::exp (-2.0 * std::numbers::pi * 20.0 / r);
        // Turns the difference between two successive samples into a rate of change scaled to a 20
        // Hz corner; at r = 96000 it is about 764.
        tau = r / (2.0 * std::numbers::pi * 20.0);
        attack = 1.0 - std::exp (-1.0 / (0.005 * r));
        release = 1.0 - std::exp (-1.0 / (0.12 * r));

        // Level compensation for each whole dB of drive from 0 to 24. One period of a sine goes
        // through the static curve of each style, and the entry is input RMS over output RMS.
        for (int i = 0; i <= 24; ++i)
        {
            const double g = std::pow (10.0, i / 20.0);
            const double e = g * 0.12589254117941673 / std::sqrt (2.0);
            // CONSOLE's gain reduction in its settled state, from the driven sine's RMS. At 0 dB,
            // e is about 0.089 and q = sqrt (0.063 / 0.089), about 0.84.
            const double q = e > 0.063 ? std::sqrt (0.063 / e) : 1.0;
            double ss = 0.0, y0 = 0.0, y1 = 0.0, y2 = 0.0;
            for (int n = 0; n < 256; ++n)
            {
                const double s = 0.12589254117941673 * std::sin (2.0 * std::numbers::pi * n / 256.0);
                const double a = (std::tanh (g * s + 0.3) - std::tanh (0.3)) / (1.0 - std::tanh (0.3) * std::tanh (0.3)) / g;
                const double b = (std::tanh (2.0 * g * s + 0.12) - std::tanh (0.12)) / ((1.0 - std::tanh (0.12) * std::tanh (0.12)) * 2.0) / g;
                const double c = (std::tanh (g * s * q + 0.15) - std::tanh (0.15)) / (1.0 - std::tanh (0.15) * std::tanh (0.15)) / (q * g);
                ss += s * s;
                y0 += a * a;
                y1 += b * b;
                y2 += c * c;
            }
            table[0][i] = std::sqrt (ss / y0);
            table[1][i] = std::sqrt (ss / y1);
            table[2][i] = std::sqrt (ss / y2);
            table[3][i] = 1.0;
        }
        // Comes last, because apply designs the filters from r and the ramps divide by their
        // lengths.
        apply (settings, true);
    }

    // Takes new settings over, by ramps or, when immediate, at once. Immediate also forces the
    // work when the settings are equal, which the constructor needs for its first filter design.
    void apply (const heat::Settings& next, bool immediate)
    {
        if (! (next == settings) || immediate)
        {
            if (next.style != current)
            {
                // A change during a fade drops the older style: the new fade runs between the
                // latest two.
                previous = current;
                current = next.style;
                // The incoming style's curve has not been run since it last sounded, so its stored
                // inputs must not be used.
                memory[current][0].fresh = memory[current][1].fresh = true;
                fadeRamp.restart (0.0f, 1.0f);
            }
            // Ramped as a linear gain, so 20 dB aims at 10; tone is ramped in dB and converted in
            // shapeCall.
            driveRamp.startTowards ((float) std::pow (10.0, next.drive / 20.0));
            toneRamp.startTowards (next.tone);
            asymmetryRamp.startTowards (next.asymmetry * 0.5f);
            biasRamp.startTowards (next.bias);
            mixRamp.startTowards (next.mix);
            outputRamp.startTowards ((float) std::pow (10.0, next.output / 20.0));
            bypassRamp.startTowards (next.bypass ? 1.0f : 0.0f);
            compensationOn = next.levelCompensation;
            // Filter corners are not ramped: the coefficients switch at once and the filter state
            // carries on.
            for (auto& f : lowCut)
                f.design (next.lowCut, 0.49, r);
            for (auto& f : highCut)
                f.design (next.highCut, 0.45, r);
            toneG = (float) (std::tan (std::numbers::pi * 1000.0 / r) / (1.0 + std::tan (std::numbers::pi * 1000.0 / r)));
            dcG = (float) (std::tan (std::numbers::pi * 5.0 / r) / (1.0 + std::tan (std::numbers::pi * 5.0 / r)));
            settings = next;
        }
        if (immediate)
        {
            for (auto* ramp : { &driveRamp, &toneRamp, &asymmetryRamp, &biasRamp, &fadeRamp, &mixRamp, &outputRamp, &bypassRamp })
                ramp->jump();
            previous = current;
        }
    }

    void processSample (std::vector<float*>& channels, int i)
    {
        float x[2], dryOut[2];
        for (int c = 0; c < 2; ++c)
        {
            // In mono both shaping channels read channel 0; only the real channels are written
            // back at the end.
            const float v = channels[(std::size_t) std::min (c, numChannels - 1)][i];
            // A NaN or an infinity would stay in the recursive filters for good, so it becomes 0
            // before it reaches any state.
            x[c] = std::isfinite (v) ? std::clamp (v, -64.0f, 64.0f) : 0.0f;
        }
        for (int c = 0; c < numChannels; ++c)
            dryOut[c] = dry.step (c, x[c]);

        float shaped[2];
        if (oversampled)
        {
            float branch[2], centre[2];
            for (int c = 0; c < 2; ++c)
                std::tie (branch[c], centre[c]) = up.upStep (c, x[c]);
            // The order matters: each call advances the ramps, filters and curve memories by one
            // running-rate step, and branch is the earlier of the two.
            shapeFrame (branch);
            shapeFrame (centre);
            for (int c = 0; c < 2; ++c)
                shaped[c] = down.downStep (c, branch[c], centre[c]);
        }
        else
        {
            shaped[0] = x[0];
            shaped[1] = x[1];
            shapeFrame (shaped);
        }

        const float m = mixRamp.tick(), o = outputRamp.tick(), b = bypassRamp.tick();
        for (int c = 0; c < numChannels; ++c)
        {
            float w = ((shaped[c] - dryOut[c]) * m + dryOut[c]) * o;
            // Fully bypassed returns the delayed dry sample itself, free of rounding and of the
            // output gain.
            if (b > 0.0f)
                w = b >= 1.0f ? dryOut[c] : w + (dryOut[c] - w) * b;
            channels[(std::size_t) c][i] = w;
        }
    }

private:
    // One running-rate frame: the ramps once, then each channel's call.
    void shapeFrame (float (&frame)[2])
    {
        // Ticked once per frame and shared by both channels; ticking per channel would run the
        // ramps at double speed and give the channels different values.
        const double gD = driveRamp.tick();
        const double toneDb = toneRamp.tick();
        const double aH = asymmetryRamp.tick();
        const double bias = biasRamp.tick();
        const double xf = fadeRamp.tick();
        for (int c = 0; c < 2; ++c)
            frame[c] = shapeCall (c, frame[c], gD, toneDb, aH, bias, xf);
    }

    // One sample through one style's curve, with the drive gain divided out again so that small
    // signals come back at about their own level. Only the memory of the given style and channel
    // moves on.
    double shape (int style, int c, double h, double gD, double aH, double bias, double ironOut)
    {
        if (style == heat::iron)
            return ironOut;
        const double k = rowK[style];
        // Bias pulls the operating point down as the envelope rises. With aH = 0.25, WARM's 0.3,
        // full bias and a high envelope it approaches 0.25 + 0.3 - 0.35 = 0.2.
        const double cOp = aH + rowO[style] - 0.35 * bias * std::tanh (env[c]);
        double u = h * gD, gC = 1.0;
        if (style == heat::console && std::sqrt (ms[c]) > 0.063)
        {
            // Takes away half of the excess in dB: a driven RMS of 0.252, four times the
            // threshold, gives a gain of 0.5 and leaves 0.126.
            gC = std::sqrt (0.063 / std::sqrt (ms[c]));
            u *= gC;
        }
        // Subtracting tc puts f at 0 for silence, and den gives it slope 1 there. G is the
        // antiderivative of f, which the quotient below needs.
        const double tc = std::tanh (cOp), den = (1.0 - tc * tc) * k;
        const auto f = [&] (double v) { return (std::tanh (k * v + cOp) - tc) / den; };
        const auto G = [&] (double v) { return (lnCosh (k * v + cOp) / k - v * tc) / den; };
        auto& mem = memory[style][c];
        if (mem.fresh)
        {
            // Acts as if the first input had always been there, which avoids a jump when the style
            // comes in.
            mem.previous = mem.beforePrevious = u;
            if (style == heat::hot)
                mem.residual = f (u) - u;
            mem.fresh = false;
        }
        if (style == heat::hot)
        {
            const double u1 = mem.previous, u2 = mem.beforePrevious;
            const double T = tanhStep (2.0 * u + cOp, 2.0 * u1 + cOp, 2.0 * u2 + cOp);
            // Only the difference from the straight line is smoothed over three inputs; the line
            // itself is added back undelayed as u. The weights 1.5 and -0.5 sum to 1, so for a
            // constant input y is f (u) / gD.
            const double res = (T - tc) / (2.0 * (1.0 - tc * tc)) - (u + u1 + u2) / 3.0;
            const double y = (1.5 * res - 0.5 * mem.residual + u) / gD;
            mem.residual = res;
            mem.beforePrevious = u1;
            mem.previous = u;
            return y;
        }
        const double p = mem.previous;
        // First-order antiderivative form: the mean of f between the two inputs. For nearly equal
        // inputs the quotient would be mostly rounding error, so f at the midpoint is used.
        const double A = std::fabs (u - p) > 1e-6 ? (G (u) - G (p)) / (u - p) : f ((u + p) / 2.0);
        mem.previous = u;
        return (u + A - (u + p) / 2.0) / (gD * gC);
    }

    // One channel's running-rate sample: low cut, detectors, curve, filters on the added part,
    // then compensation. The detectors see the signal after the low cut and must be updated before
    // shape reads them.
    float shapeCall (int c, float x, double gD, double toneDb, double aH, double bias, double xf)
    {
        const double driveDb = std::clamp (20.0 * std::log10 (gD), 0.0, 24.0);
        // Holding i to 23 keeps i + 1 inside the 25 entries; at 24 dB the fraction becomes 1 and
        // entry 24 is taken in full.
        const int i = std::min ((int) driveDb, 23);
        const double frac = driveDb - i;
        // Each side takes half of the tone setting: +6 dB lowers the lows by 3 dB and raises the
        // highs by 3 dB.
        const float low = (float) std::pow (10.0, -toneDb / 40.0), high = (float) std::pow (10.0, toneDb / 40.0);

        float h;
        lowCut[c].step (x, h);

        ms[c] += ((h * gD) * (h * gD) - ms[c]) * msCoefficient;
        const double level = std::fabs (h) * gD;
        env[c] += (level - env[c]) * (level > env[c] ? attack : release);
        lp[c] += (h * gD - lp[c]) * lpCoefficient;

        const double b0 = 1.2 * (aH + 0.05 - 0.35 * bias * std::tanh (env[c]));
        const double t0 = std::tanh (b0 / 1.2), t1 = std::tanh ((b0 + lp[c]) / 1.2);
        // How far the saturated low-frequency part falls short of the linear one. The curve has
        // slope 1 at rest, so this is close to 0 for small signals and IRON then passes h nearly
        // unchanged.
        const double deficit = lp[c] - 1.2 * (t1 - t0) / (1.0 - t0 * t0);
        const double ironOut = (h * gD - (deficit - previousDeficit[c]) * tau) / gD;
        // IRON's path runs for every style, so its state is up to date when a fade brings it in.
        previousDeficit[c] = deficit;

        double y = shape (current, c, h, gD, aH, bias, ironOut);
        if (xf < 1.0)
        {
            // During a fade both styles shape the same h, each with its own memory, and the gain
            // compensation below is faded by the same xf.
            const double yPrev = shape (previous, c, h, gD, aH, bias, ironOut);
            y = yPrev + (y - yPrev) * xf;
        }

        // Only what the curve added goes through the DC filter, the tilt and the high cut, so the
        // tone controls leave the unsaturated signal alone.
        float d = (float) (y - h);
        d = d - dc[c].low (d, dcG);
        const float l = tilt[c].low (d, toneG);
        d = low * l + high * (d - l);
        float unused;
        d = highCut[c].step (d, unused);

        double comp = table[current][i] + (table[current][i + 1] - table[current][i]) * frac;
        if (xf < 1.0)
        {
            const double before = table[previous][i] + (table[previous][i + 1] - table[previous][i]) * frac;
            comp = before + (comp - before) * xf;
        }
        // With compensation, the part that the low cut removed, x - h, is put back unscaled beside
        // the saturated part. Without it, the full drive gain is left in the output.
        return (float) (compensationOn ? ((double) h + d) * comp + ((double) x - h) : ((double) x + d) * gD);
    }

    int numChannels;
    bool oversampled = false;
    double r = 0.0;
    HalfBandFir up, down;
    DryDelayPair dry;
    heat::Settings settings;
    int current = 0, previous = 0;
    bool compensationOn = true;
    PlainRamp driveRamp, toneRamp, asymmetryRamp, biasRamp, fadeRamp, mixRamp, outputRamp, bypassRamp;
    PlainSvf lowCut[2], highCut[2];
    PlainOnePole dc[2], tilt[2];
    float toneG = 0.0f, dcG = 0.0f;
    double ms[2] {}, env[2] {}, lp[2] {}, previousDeficit[2] {};
    double msCoefficient = 0.0, lpCoefficient = 0.0, tau = 0.0, attack = 0.0, release = 0.0;
    Memory memory[4][2];
    double table[4][25] {};
};

// One comparison. When later is set, both renderers switch to it at changeAt without jumping the
// ramps.
struct Case
{
    const char* name;
    double rate;
    int channels;
    heat::Settings settings {};
    float inputGainDb = 0.0f;
    std::optional<heat::Settings> later = std::nullopt;
};

// How far the two may part, relative to the larger of the input and output
// peaks. The curves' exponentials, logarithms and tanh differ from the
// library's by a few double ulps, which the output's rounding to float
// almost always absorbs (the cases here measure at most 6e-10 of the peak).
// Where a harmonic or an output sample lies on a rounding boundary, one
// float ulp flips: up to 6e-8 of the peak. A wrong coefficient, step or
// order shows far above that.
constexpr double tolerance = 1e-7;

// Starts from default settings, so a case's later settings return every field they do not name to
// its default, whatever the case began with.
heat::Settings with (void (*change) (heat::Settings&))
{
    heat::Settings s;
    change (s);
    return s;
}

// Settings change at this host sample, a multiple of both block sizes.
constexpr int changeAt = 64 * 37 * 4;

Signal renderPlain (const Case& c, const Signal& input)
{
    PlainHeat plain (c.channels, c.rate);
    plain.apply (c.settings, true);
    Signal out = input;
    std::vector<float*> pointers;
    for (auto& ch : out)
        pointers.push_back (ch.data());
    for (int i = 0; i < (int) input[0].size(); ++i)
    {
        if (c.later && i == changeAt)
            plain.apply (*c.later, false);
        // Overwrites out in place, which works because each sample is read before it is written.
        plain.processSample (pointers, i);
    }
    return out;
}

Signal renderEngine (const Case& c, const Signal& input, int block)
{
    heat::Engine engine;
    EXPECT_TRUE (engine.prepare (c.channels, true, c.rate));
    EXPECT_TRUE (engine.setSettings (c.settings, true));
    Signal out = input;
    const int length = (int) input[0].size();
    std::vector<float*> pointers ((std::size_t) c.channels);
    for (int start = 0; start < length; start += block)
    {
        if (c.later && start == changeAt)
        {
            EXPECT_TRUE (engine.setSettings (*c.later, false));
        }
        for (int ch = 0; ch < c.channels; ++ch)
            pointers[(std::size_t) ch] = out[(std::size_t) ch].data() + start;
        // The last block may be short: 23872 frames at 48 kHz leave 7 after 645 blocks of 37.
        EXPECT_TRUE (engine.process (pointers.data(), c.channels, std::min (block, length - start)));
    }
    return out;
}

TEST (HeatReference, EngineMatchesThePlainAlgorithm)
{
    const Case cases[] = {
        { .name = "48 kHz defaults", .rate = 48000.0, .channels = 2 },
        { .name = "96 kHz defaults, +12 dB", .rate = 96000.0, .channels = 2, .inputGainDb = 12.0f },
        { .name = "44.1 kHz HOT, 18 dB, asymmetry and bias, tone +5",
          .rate = 44100.0,
          .channels = 2,
          .settings = with ([] (auto& s) {
              s.style = heat::hot;
              s.drive = 18.0f;
              s.asymmetry = 0.5f;
              s.bias = 0.7f;
              s.tone = 5.0f;
              s.mix = 0.9f;
          }) },
        { .name = "48 kHz CONSOLE, 24 dB, high cut 4 kHz, +6 dB in",
          .rate = 48000.0,
          .channels = 2,
          .settings = with ([] (auto& s) {
              s.style = heat::console;
              s.drive = 24.0f;
              s.highCut = 4000.0f;
              s.tone = -6.0f;
          }),
          .inputGainDb = 6.0f },
        { .name = "192 kHz mono IRON, uncompensated, low cut 120 Hz",
          .rate = 192000.0,
          .channels = 1,
          .settings = with ([] (auto& s) {
              s.style = heat::iron;
              s.drive = 15.0f;
              s.lowCut = 120.0f;
              s.bias = 0.4f;
              s.levelCompensation = false;
              s.mix = 1.0f;
          }) },
        { .name = "48 kHz WARM to HOT with every ramp moving, then bypass",
          .rate = 48000.0,
          .channels = 2,
          .settings = with ([] (auto& s) { s.drive = 8.0f; }),
          .later = with ([] (auto& s) {
              s.style = heat::hot;
              s.drive = 20.0f;
              s.tone = -4.0f;
              s.mix = 0.7f;
              s.output = -3.0f;
              s.lowCut = 90.0f;
              s.highCut = 9000.0f;
              s.asymmetry = 0.6f;
              s.bias = 0.5f;
          }) },
        { .name = "88.2 kHz HOT to IRON to CONSOLE fade",
          .rate = 88200.0,
          .channels = 2,
          .settings = with ([] (auto& s) {
              s.style = heat::iron;
              s.drive = 10.0f;
          }),
          .later = with ([] (auto& s) {
              s.style = heat::console;
              s.drive = 16.0f;
              s.bypass = true;
          }) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Leaves 0.3 s after the change, ten times the 30 ms of the longest ramps, so the settled
        // sound is compared too.
        const int length = changeAt + (int) (0.3 * c.rate);
        auto input = signals::musicLike (c.rate, length, 2, 21);
        const float gain = std::pow (10.0f, c.inputGainDb / 20.0f);
        for (auto& ch : input)
            for (auto& x : ch)
                x *= gain;
        // Drops the second channel for mono cases once the signal has been made.
        input.resize ((std::size_t) c.channels);

        const auto plain = renderPlain (c, input);
        // Takes the larger of input and output peak, so a quiet output is not held to a bound
        // finer than the input's own rounding.
        double peak = 0.0;
        const Signal* const both[] = { &input, &plain };
        for (const auto* signal : both)
            for (const auto& ch : *signal)
                for (float x : ch)
                    peak = std::max (peak, (double) std::fabs (x));

        for (const int block : { 64, 37 })
        {
            const auto engine = renderEngine (c, input, block);
            double worst = 0.0;
            int worstAt = 0;
            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < length; ++i)
                {
                    // The largest difference is kept with its position, so a failure reports once
                    // per channel layout and block size instead of once per sample.
                    const double d = std::fabs ((double) engine[(std::size_t) ch][(std::size_t) i] - plain[(std::size_t) ch][(std::size_t) i]);
                    if (d > worst)
                    {
                        worst = d;
                        worstAt = i;
                    }
                }
            EXPECT_LE (worst, tolerance * peak) << "block " << block << ": largest difference " << worst / peak
                                                  << " of the peak " << peak << " at sample " << worstAt;
            std::printf ("%s, block %d: largest difference %.3g of the peak\n", c.name, block, worst / peak);
        }
    }
}

} // namespace
