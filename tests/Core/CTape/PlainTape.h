/*
 * Serves as a reference model of a tape recorder, computed sample by sample. Engine sanitises the
 * host samples, keeps a delayed dry copy, doubles the rate below 88 kHz and hands internal samples
 * to frame(). There the gain ramps advance, noise and hum are generated, and one Set per channel
 * call carries the signal through record filters, a 4x magnetisation stage and playback filters. A
 * design change is held as pending until the running cross-fade ends, then the two Sets swap
 * roles. prepare() has to come before process(), because it fixes the rate, ramp lengths and delay
 * lines.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "Core/CTape/TapeSettings.h"
#include "Core/CTape/TapeTables.h"
#include "engine/dsp/HalfBandFir.h"
#include "engine/dsp/StateVariableFilter.h"

// The tape recorder written out plainly, one internal sample and one channel
// at a time, as the machine is described: rings stored twice with the write
// index moving down, the cross-fade and the pending design checked on every
// internal sample, each filter on a scalar. The same types where the output
// depends on them (float state-variable filters and ramps, decibels through
// expf, double everywhere else), the same tables, and nothing else shared
// with the engine: its curves and half-band taps are built here again. The
// engine's block kernel must give the same bits.
namespace orvik::tape::plain
{

// The factor is ln(10) / 20 in single precision, so 6 dB gives about 1.995. The product and the
// exponential stay in float and widen only on return; doing either in double would change the low
// bits of the gains built on it.
inline double gainOfDb (double dB)
{
    return (double) std::exp ((float) dB * 0.115129255f);
}

// I0 by its power series up to the twentieth term.
inline double besselI0 (double x)
{
    double sum = 0.0, term = 1.0;
    for (int m = 0; m < 20; ++m)
    {
        // Each term is the one before times (x / 2m)^2. Term 0 is the initial 1 and must skip the
        // update, which would divide by zero.
        if (m > 0)
            term *= (x / 2.0 / m) * (x / 2.0 / m);
        sum += term;
    }
    return sum;
}

// One side of the odd-offset taps of two half-band filters, 31 and 15 taps long. The other side
// mirrors them, the remaining even offsets are zero and the centre tap of 0.5 is written into the
// code that uses them.
struct Taps
{
    double h31[8], h15[4];

    Taps()
    {
        double s31 = 0.0, s15 = 0.0;
        for (int k = 0; k < 8; ++k)
        {
            const double r = (2.0 * k + 1.0) / 16.0;
            // The ideal half-band response at offset 2k + 1, with alternating sign, under a Kaiser
            // window. The largest r is 15/16, so the square root stays real.
            h31[k] = std::pow (-1.0, k) / (M_PI * (2 * k + 1)) * besselI0 (8.96 * std::sqrt (1.0 - r * r)) / besselI0 (8.96);
            s31 += h31[k];
        }
        for (int k = 0; k < 4; ++k)
        {
            const double r = (2.0 * k + 1.0) / 8.0;
            h15[k] = std::pow (-1.0, k) / (M_PI * (2 * k + 1)) * besselI0 (8.96 * std::sqrt (1.0 - r * r)) / besselI0 (8.96);
            s15 += h15[k];
        }
        // Scaling one side to a sum of 0.25 gives 0.5 for both sides, and with the 0.5 centre tap
        // a gain of exactly one at DC, up to rounding.
        for (auto& h : h31)
            h = h * (0.25 / s31);
        for (auto& h : h15)
            h = h * (0.25 / s15);
    }
};

inline const Taps& taps()
{
    static const Taps t;
    return t;
}

// 513 points of (y, s, q2, q3) and the saturation level.
struct Curve
{
    double y[513], s[513], q2[513], q3[513], c;

    // Tabulates the curve at x = j / (512 - j), which squeezes zero to infinity into 512 equal
    // steps: j = 256 is x = 1 and j = 384 is x = 3. Point 512 stands for infinity and is set by
    // hand to the saturation level with zero slope, since the formula would divide by zero there.
    void build (double b, double a, double cc, double p)
    {
        for (int j = 0; j < 512; ++j)
        {
            const double x = (double) j / (double) (512 - j);
            // The floor on a keeps the first point at 0 / 1e-4 instead of 0 / 0 when a is zero.
            const double e = x / (std::max (a, 1e-4) + x);
            const double f = (1.0 + b * e) * x;
            const double g = std::pow (f / cc, p);
            const double h = std::pow (1.0 + g, -1.0 / p);
            y[j] = f * h;
            // The slope is taken per table step, not per unit of x: the last factor, (1 + x)^2 /
            // 512, is dx/dj. The cubic coefficients below rely on that unit.
            s[j] = (1.0 + b * e * (2.0 - e)) * h / (1.0 + g) * ((1.0 + x) * (1.0 + x)) / 512.0;
        }
        y[512] = cc;
        s[512] = 0.0;
        q2[512] = q3[512] = 0.0;
        for (int j = 0; j < 512; ++j)
        {
            const double d = y[j + 1] - y[j];
            // With these two coefficients the cubic reaches y[j + 1] with slope s[j + 1] at u = 1,
            // so value and slope are continuous across segments. The loop needs point 512 to be
            // filled in already.
            q2[j] = 3.0 * d - 2.0 * s[j] - s[j + 1];
            q3[j] = s[j] + s[j + 1] - 2.0 * d;
        }
        c = cc;
    }

    // Maps |v| to a table position, evaluates the segment's cubic and puts the sign of v back,
    // which makes the curve exactly odd. For v = 1, t is 256 and u is 0, so the result is y[256].
    double operator() (double v) const
    {
        const double t = 512.0 * std::fabs (v) / (1.0 + std::fabs (v));
        int j = 511;
        // A position that is not a number must not be converted to int. It keeps segment 511 and
        // passes through u into the result. The cap at 511 covers a huge v whose t rounds to 512:
        // u is then 1 and the cubic ends on the saturation level.
        if (t == t)
            j = std::min ((int) std::floor (t), 511);
        const double u = t - j;
        const double H = y[j] + u * (s[j] + u * (q2[j] + u * q3[j]));
        return std::copysign (std::fabs (H), v);
    }
};

// Entries 0 to 19 follow the model rows and 20 to 29 the bias rows; Set computes its curve indices
// from this layout.
struct Curves
{
    Curve curve[30];

    Curves()
    {
        for (int k = 0; k < 20; ++k)
        {
            const auto& r = modelRows[k];
            curve[k].build (r.curveB, r.curveA, r.curveC, r.curveP);
        }
        for (int k = 0; k < 10; ++k)
        {
            const auto& r = biasRows[k];
            curve[20 + k].build (r.curveB, r.curveA, r.curveC, r.curveP);
        }
    }
};

inline const Curves& curves()
{
    static const auto* bank = new Curves(); // large: kept off the stack
    return *bank;
}

// A first-order shelf with one state per channel. G is the integrator coefficient and k the shelf
// gain minus one, so k = 0 passes the input unchanged.
struct Shelf
{
    double G = 0.0, k = 0.0;
    bool high = false;
    double s[2] {};

    // Takes the gain minus one directly: 9.0 means a factor of ten, or 20 dB. The frequency is
    // held between 0.001 Hz and 0.49 fs, which keeps the tangent short of its pole at fs / 2.
    void designGain (double f, double fs, double gainTerm, bool highShelf)
    {
        const double w = f < 0.001 ? M_PI * 0.001 / fs : M_PI * std::min (f, 0.49 * fs) / fs;
        const double g = std::tan (w);
        G = g / (1.0 + g);
        k = gainTerm;
        high = highShelf;
    }

    void design (double f, double fs, double dB, bool highShelf) { designGain (f, fs, gainOfDb (dB) - 1.0, highShelf); }

    double run (int c, double x)
    {
        const double v = (x - s[c]) * G;
        const double lp = s[c] + v;
        s[c] = lp + v;
        return high ? x + k * (x - lp) : x + k * lp;
    }

    // Solves run() for its input, given the same coefficients and state, and then moves the state
    // as run() would. With G = 0.5, k = 1, a high shelf and zero state, run() turns 1 into 1.5 and
    // this turns 1.5 back into 1; both leave a state of 1. It needs a Shelf of its own, designed
    // with the same values as its partner.
    double inverse (int c, double y)
    {
        const double x = high ? (y + k * (1.0 - G) * s[c]) / (1.0 + k * (1.0 - G)) : (y - k * (1.0 - G) * s[c]) / (1.0 + k * G);
        s[c] = s[c] + 2.0 * G * (x - s[c]);
        return x;
    }
};

// Per-channel float filters sharing one design. The output methods step the filter of channel c,
// so a stage calls one of them once per sample; a second call would move the state twice.
struct Svf
{
    StateVariableFilter f[2];
    double A = 1.0;

    void design (double freq, double fs, float damping)
    {
        for (auto& x : f)
            x.design (freq, fs, damping);
    }
    // Damping is 1 / Q; the floor on Q avoids a division by zero.
    void designQ (double freq, double fs, double q) { design (freq, fs, (float) (1.0 / std::max (q, 0.001))); }

    float highPass (int c, float x) { return f[c].highPass (x); }
    float lowPass (int c, float x) { return f[c].lowPass (x); }
    float notch (int c, float x) { return x - f[c].k * f[c].tick (x).bandPass; }
    // Adds A - 1 times the same band-pass term that notch() subtracts. A = 1 therefore leaves the
    // input as it is, and a larger A raises the band around the centre. The sum is formed in
    // double and narrowed by the caller.
    double bell (int c, float x)
    {
        const float t1 = f[c].tick (x).bandPass;
        return (double) x + (A - 1.0) * (double) f[c].k * (double) t1;
    }
};

// Plays a control position that falls between two table rows by running both rows' shelf chains
// side by side and blending their outputs, rather than interpolating the coefficients.
struct ShelfPair
{
    bool active = false;
    double fraction = 0.0;
    Shelf chain[2][2];

    void design (const AlignmentRow* rows, int n, bool high, double position, double reference, double fs, double factor)
    {
        // Close to the reference position the pair is switched off, and process() returns its
        // input without touching the shelves.
        active = std::fabs (position - reference) > 0.001;
        if (! active)
            return;
        // Counts the interior rows at or below the position, which needs the rows in ascending
        // order. With n = 7 the result is 0 to 5, so r + 1 is at most the last row. Positions
        // beyond either end clamp to that end's row.
        int r = 0;
        for (int i = 1; i <= n - 2; ++i)
            if (rows[i].position <= position)
                ++r;
        fraction = std::clamp ((position - rows[r].position) / (rows[r + 1].position - rows[r].position), 0.0, 1.0);
        for (int i = 0; i < 2; ++i)
        {
            chain[i][0].design (rows[r + i].shelf1Hz * factor, fs, rows[r + i].shelf1Db, high);
            chain[i][1].design (rows[r + i].shelf2Hz * factor, fs, rows[r + i].shelf2Db, high);
        }
    }

    double process (int c, double x)
    {
        if (! active)
            return x;
        const double z0 = chain[0][1].run (c, chain[0][0].run (c, x));
        const double z1 = chain[1][1].run (c, chain[1][0].run (c, x));
        return z0 + fraction * (z1 - z0);
    }
};

// N entries stored twice; the write index moves down, the k-th newest entry
// is at index + k.
template <int N>
struct Ring
{
    double v[2 * N] {};
    int index = 0;

    void push (double x)
    {
        index = (index - 1 + N) % N;
        v[index] = x;
        v[index + N] = x;
    }
    // k must lie in 0 to N - 1. Thanks to the second copy no wrap is needed: with N = 16, index 15
    // and k = 15 this reads v[30], the copy of v[14].
    double operator[] (int k) const { return v[index + k]; }
};

// Raises the rate by four in two half-band steps of two, the long filter first and the short one
// on its output.
struct Interpolator
{
    Ring<16> first;
    Ring<8> second;

    // r in, four 4x samples out.
    void run (double r, double (&y)[4])
    {
        const auto& h = taps().h31;
        first.push (r);
        // Of the two phases, one meets only the centre tap and is a plain delay of 8 samples; the
        // other meets the odd taps. The factor of 2 makes up for the zeros that upsampling
        // inserts, so both phases have unit gain at DC.
        const double o1 = first[8];
        double sum = h[0] * (first[7] + first[8]);
        for (int k = 1; k < 8; ++k)
            sum += h[k] * (first[7 - k] + first[8 + k]);
        const double o2 = 2.0 * sum;
        half (o1, y[0], y[1]);
        half (o2, y[2], y[3]);
    }

    void half (double x, double& a, double& b)
    {
        const auto& h = taps().h15;
        second.push (x);
        a = second[4];
        double sum = h[0] * (second[3] + second[4]);
        for (int k = 1; k < 4; ++k)
            sum += h[k] * (second[3 - k] + second[4 + k]);
        b = 2.0 * sum;
    }
};

// The way back from 4x to 1x. The short filter is evaluated after the first and third sample only,
// as the outputs in between would be dropped.
struct Decimator
{
    Ring<16> fine;
    Ring<32> coarse;

    double fineOutput() const
    {
        const auto& h = taps().h15;
        double sum = h[0] * (fine[7] + fine[9]);
        for (int k = 1; k < 4; ++k)
            sum += h[k] * (fine[7 - 2 * k] + fine[9 + 2 * k]);
        return 0.5 * fine[8] + sum;
    }

    double run (const double (&g)[4])
    {
        fine.push (g[0]);
        const double s0 = fineOutput();
        fine.push (g[1]);
        fine.push (g[2]);
        const double s1 = fineOutput();
        fine.push (g[3]);
        coarse.push (s0);
        const auto& h = taps().h31;
        double sum = h[0] * (coarse[15] + coarse[17]);
        for (int k = 1; k < 8; ++k)
            sum += h[k] * (coarse[15 - 2 * k] + coarse[17 + 2 * k]);
        // The output is taken after s0 but before s1 enters. This fixes the delay: 8 samples at 4x
        // plus 16 at 2x make 10 here, and the Interpolator adds 8 plus 4 at 2x, another 10, for 20
        // in total.
        const double result = 0.5 * coarse[16] + sum;
        coarse.push (s1);
        return result;
    }
};

// One full machine: coefficients for a given Settings plus the filter states of both channels.
// Because the states live here, copying a Set also copies the sound in flight.
struct Set
{
    int path = 3, curve = 0;
    bool nab = false;
    double calGain = 1, playbackGain = 1, referenceLevel = 1;
    Svf inputHighPass;
    ShelfPair recordHfEq;
    Shelf nabBoost, nabBoostInverse, rec1, rec1Inverse, rec2, rec2Inverse;
    bool biasActive = false;
    double biasFraction = 0, biasGainA = 1, biasGainB = 1;
    int biasCurveA = 20, biasCurveB = 21;
    Shelf biasA1, biasA2, biasB1, biasB2;
    Svf playbackHighPass, bump, second;
    Shelf playbackShelf;
    Svf third, lowPass;
    bool notchActive = false;
    Svf notch;
    ShelfPair lf, hf;

    // Per channel.
    Interpolator up[2], upA[2], upB[2];
    double hist[2][2] {}, histA[2][2] {}, histB[2][2] {}; // [channel][y(i-1), y(i-2)]
    Decimator down[2];
    double bypass[2][20] {};
    int bypassPosition[2] {};

    // Zeroes signal memory and keeps the coefficients, so no new design() is needed afterwards. A
    // filter added to Set must be added here too, or it would keep a non-finite state.
    void clearStates()
    {
        for (auto* svf : { &inputHighPass, &playbackHighPass, &bump, &second, &third, &lowPass, &notch })
            for (auto& f : svf->f)
                f.clear();
        for (auto* shelf : { &nabBoost, &nabBoostInverse, &rec1, &rec1Inverse, &rec2, &rec2Inverse, &biasA1, &biasA2,
                             &biasB1, &biasB2, &playbackShelf })
            shelf->s[0] = shelf->s[1] = 0.0;
        for (auto* pair : { &recordHfEq, &lf, &hf })
            for (auto& chain : pair->chain)
                for (auto& shelf : chain)
                    shelf.s[0] = shelf.s[1] = 0.0;
        for (int c = 0; c < 2; ++c)
        {
            up[c] = upA[c] = upB[c] = Interpolator {};
            down[c] = Decimator {};
            hist[c][0] = hist[c][1] = histA[c][0] = histA[c][1] = histB[c][0] = histB[c][1] = 0.0;
            std::fill (std::begin (bypass[c]), std::end (bypass[c]), 0.0);
            bypassPosition[c] = 0;
        }
    }

    // Recomputes coefficients and leaves the states alone, so a running Set can be redesigned
    // without a restart from silence.
    void design (const Settings& s, double fs)
    {
        // The top speed has a single row per tape, whatever the emphasis. Tape 1 at speed 1 with
        // emphasis 0 gives 1 * 5 + 2 = row 7.
        const int eq = s.speed == 2 ? 4 : s.speed * 2 + s.emphasis;
        const int rowIndex = s.tape * 5 + eq;
        const auto& row = modelRows[rowIndex];
        path = s.path;
        curve = rowIndex;
        nab = eq == 0 || eq == 2;
        const double calLevels[] = { 3, 6, 7.5, 9 }, tapeLevels[] = { 3, 6, 9, 9 };
        // The difference of the two levels decides how hard the curve is driven: cal 3 on tape 1
        // gives 9 - 6 = 3 dB. processSample() divides the gain out again after the curve.
        calGain = gainOfDb (calLevels[s.cal] - tapeLevels[s.tape]);
        playbackGain = gainOfDb (row.playbackLevelDb);
        referenceLevel = gainOfDb (row.levelOffsetDb - 3.236);
        inputHighPass.design (std::min (4.9, 0.49 * fs), fs, 1.6129032f);
        // With auto calibration on, position and reference are the same float, so their difference
        // is exactly zero and the pair stays off.
        recordHfEq.design (hfRecordEqRows, 7, true, s.autoCal ? 1.8f : s.hfRecordEq, 1.8f, fs, 1.0);
        nabBoost.designGain (std::min (5.0, 0.49 * fs), fs, 9.0, false);
        nabBoostInverse.designGain (std::min (5.0, 0.49 * fs), fs, 9.0, false);
        rec1.design (row.recordShelf1Hz, fs, row.recordShelf1Db, true);
        rec1Inverse.design (row.recordShelf1Hz, fs, row.recordShelf1Db, true);
        rec2.design (row.recordShelf2Hz, fs, row.recordShelf2Db, true);
        rec2Inverse.design (row.recordShelf2Hz, fs, row.recordShelf2Db, true);

        const double b = s.autoCal ? 10.18f : s.bias;
        biasActive = std::fabs (b - (double) 10.18f) > 0.001;
        if (biasActive)
        {
            // Picks the lower of the two bias rows to blend; 8 is the last value that leaves a row
            // a + 1. At 12.0 the first larger limit is 12.4, so a = 6 and the curves are 26 and
            // 27.
            int a = 8;
            const double below[] = { 4.65, 6.2, 7.75, 9.3, 10.176, 10.85, 12.4, 13.95 };
            for (int i = 0; i < 8; ++i)
                if (b < below[i])
                {
                    a = i;
                    break;
                }
            biasFraction = std::clamp ((b - biasRows[a].volts) / (biasRows[a + 1].volts - biasRows[a].volts), 0.0, 1.0);
            biasGainA = gainOfDb (biasRows[a].gainDb);
            biasGainB = gainOfDb (biasRows[a + 1].gainDb);
            biasCurveA = 20 + a;
            biasCurveB = 21 + a;
            biasA1.design (biasRows[a].shelf1Hz, fs, biasRows[a].shelf1Db, true);
            biasA2.design (biasRows[a].shelf2Hz, fs, biasRows[a].shelf2Db, true);
            biasB1.design (biasRows[a + 1].shelf1Hz, fs, biasRows[a + 1].shelf1Db, true);
            biasB2.design (biasRows[a + 1].shelf2Hz, fs, biasRows[a + 1].shelf2Db, true);
        }

        playbackHighPass.designQ (row.highPassHz, fs, row.highPassQ);
        bump.designQ (row.bumpHz, fs, row.bumpQ);
        bump.A = gainOfDb (row.bumpDb);
        second.design (row.secondBellHz, fs, 1.25f);
        second.A = gainOfDb (row.secondBellDb);
        playbackShelf.design (row.shelfHz, fs, row.shelfDb, true);
        third.designQ (row.thirdBellHz, fs, row.thirdBellQ);
        third.A = gainOfDb (row.thirdBellDb);
        lowPass.design (row.lowPassHz, fs, 1.4142135f);
        notchActive = row.notchHz > 0.0;
        if (notchActive)
            notch.designQ (row.notchHz, fs, row.notchQ);
        const double factors[] = { 0.5, 1.0, 2.0 };
        if (s.autoCal)
            lf.active = hf.active = false;
        else
        {
            // The low-frequency corners scale with the speed, by 0.5, 1 or 2; the high-frequency
            // ones do not.
            lf.design (lfAlignmentRows, 6, false, s.path == 2 ? s.syncLf : s.reproLf, 8.8f, fs, factors[s.speed]);
            hf.design (hfAlignmentRows, 6, true, s.path == 2 ? s.syncHf : s.reproHf, 3.5f, fs, 1.0);
        }
    }

    // M(y) with the path's two previous samples, which it then moves on.
    static double magnetise (const Curve& F, double (&h)[2], double y, double* dOut)
    {
        // A quarter of the three-point backward slope. For samples 0, 1, 2 it is (6 - 4 + 0) / 8 =
        // 0.25; for a constant signal it is 0 and the result is simply F(y). The value must be
        // taken before the history moves on.
        const double d = (3.0 * y - 4.0 * h[0] + h[1]) / 8.0;
        h[1] = h[0];
        h[0] = y;
        if (dOut != nullptr)
            *dOut = d;
        return 0.5 * (F (y - d) + F (y + d));
    }

    // Steps one channel through the whole chain. Paths 0 and 1 leave early through the delay line;
    // the others go on to the tape stage. Call it once per internal sample and channel, since each
    // call moves the states.
    double processSample (int c, double x, double noise)
    {
        const auto& bank = curves().curve;
        // The square adds a second harmonic and a DC offset; the high-pass further down removes
        // the offset.
        double x1 = x + 0.004 * (x * x);
        if ((path == 0 || path == 1) && std::fabs (x1) > 1.437570324)
        {
            // Above the knee the level bends smoothly towards 1.437570324 + 0.147629676 = 1.5852,
            // meeting the straight part with equal value and slope.
            const double m = 1.437570324 + 0.147629676 * std::tanh ((std::fabs (x1) - 1.437570324) / 0.147629676);
            x1 = x1 < 0.0 ? -m : m;
        }
        const double x2 = inputHighPass.highPass (c, (float) x1);
        if (path == 0 || path == 1)
        {
            // Reading the slot before overwriting it gives a delay of exactly 20 samples, matching
            // the interpolator and decimator of the tape paths.
            const double old = bypass[c][bypassPosition[c]];
            bypass[c][bypassPosition[c]] = x2;
            bypassPosition[c] = (bypassPosition[c] + 1) % 20;
            return old;
        }
        double r = recordHfEq.process (c, x2);
        if (nab)
            r = nabBoost.run (c, r);
        r = rec2.run (c, rec1.run (c, r));
        r = r * calGain;

        double y[4], G[4], d[4];
        up[c].run (r, y);
        for (int i = 0; i < 4; ++i)
            G[i] = magnetise (bank[curve], hist[c], y[i], &d[i]);
        if (biasActive)
        {
            const double e = r / referenceLevel;
            double a[4], b[4];
            upA[c].run (biasA2.run (c, biasA1.run (c, e)), a);
            upB[c].run (biasB2.run (c, biasB1.run (c, e)), b);
            for (int i = 0; i < 4; ++i)
            {
                const double Ai = magnetise (bank[biasCurveA], histA[c], a[i], nullptr) * (1.0 - biasFraction) * biasGainA;
                const double Bi = magnetise (bank[biasCurveB], histB[c], b[i], nullptr) * biasFraction * biasGainB;
                // Curve 25 evaluated on the main path's own samples and slopes. Scaling y and d
                // alike keeps the slope right, so this term needs no history. It is subtracted so
                // that the blended neighbours replace that curve's share rather than add to it.
                const double Ri = 0.5 * (bank[25] ((y[i] - d[i]) / referenceLevel) + bank[25] ((y[i] + d[i]) / referenceLevel));
                G[i] = G[i] + referenceLevel * (Ai + Bi - Ri);
            }
        }
        double z = down[c].run (G);
        // The record shelves are undone in reverse order, and the calibration gain first, because
        // it was applied last.
        z = rec2Inverse.inverse (c, z / calGain);
        z = rec1Inverse.inverse (c, z);
        if (nab)
            z = nabBoostInverse.inverse (c, z);
        z = (z + noise) * playbackGain;
        // The playback stages narrow to float between each other. These casts are part of the
        // result to the bit and cannot be merged or moved.
        float w = playbackHighPass.highPass (c, (float) z);
        w = (float) bump.bell (c, w);
        w = (float) second.bell (c, w);
        w = (float) playbackShelf.run (c, (double) w);
        w = (float) third.bell (c, w);
        w = lowPass.lowPass (c, w);
        if (notchActive)
            w = notch.notch (c, w);
        return hf.process (c, lf.process (c, (double) w));
    }
};

struct Ramp
{
    float current = 0, target = 0, step = 0;
    int remaining = 0, length = 1;

    void set (float t)
    {
        // Setting the current target again does not restart a ramp. A new target during a ramp
        // starts a full-length one from the present value.
        if (t != target)
        {
            target = t;
            remaining = length;
            step = (target - current) / (float) length;
        }
    }
    void advance()
    {
        if (remaining > 0)
        {
            current += step;
            remaining -= 1;
            // Landing on the target discards the rounding of the summed steps, so tests such as B
            // < 1.0 do become false at the end.
            if (remaining == 0)
                current = target;
        }
    }
    void jump()
    {
        current = target;
        remaining = 0;
        step = 0;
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

    void prepare (int channels, double rate)
    {
        numChannels = channels;
        oversampled = rate < 88000.0;
        fs = oversampled ? 2.0 * rate : rate;
        // The 20 internal samples are only 10 host samples when oversampled; the remaining 47 fall
        // to the 2x filter pair.
        latency = oversampled ? 57 : 20;
        for (auto& line : dryLines)
            line.assign ((std::size_t) latency + 1, 0.0f);
        for (auto* r : { &inputGain, &outputGain, &humGain, &tapePathOn, &noiseOn, &crossfade })
            r->length = std::max (1, (int) std::lround (0.03 * fs));
        // mix advances once per host sample, unlike the other ramps, so its length uses the host
        // rate: 480 steps at 48 kHz.
        mix.length = std::max (1, (int) std::lround (0.01 * rate));
        const double pinkHz[] = { 20, 200, 2000 };
        for (int i = 0; i < 3; ++i)
            pink[i].designGain (pinkHz[i], fs, 2.1622776601683795, false);
        settings = Settings {};
        sets[0].design (settings, fs);
        activeSet = 0;
        pending = false;
        // Sets the ramp targets, which reset() then jumps to, so playback starts without a fade.
        // It needs fs and the ramp lengths from above.
        levels (settings);
        reset();
    }

    void setSettings (const Settings& s, bool immediate)
    {
        if (! (s == settings))
        {
            // The settings that alter coefficients or curves. The rest, such as gains, noise, hum
            // and bypass, are covered by levels() and need no cross-fade.
            const bool design = s.speed != settings.speed || s.tape != settings.tape || s.cal != settings.cal
                                || s.path != settings.path || s.emphasis != settings.emphasis || s.autoCal != settings.autoCal
                                || s.bias != settings.bias || s.hfRecordEq != settings.hfRecordEq || s.syncLf != settings.syncLf
                                || s.syncHf != settings.syncHf || s.reproLf != settings.reproLf || s.reproHf != settings.reproHf;
            if (design)
            {
                if (immediate)
                {
                    sets[activeSet].design (s, fs);
                    crossfade.current = crossfade.target = 1;
                    crossfade.remaining = 0;
                    pending = false;
                }
                else
                {
                    // A later change replaces one still waiting, so only the newest settings get
                    // designed.
                    pendingSettings = s;
                    pending = true;
                }
            }
            levels (s);
            settings = s;
        }
        if (immediate)
        {
            // Reached when the design change came in an earlier, non-immediate call and has not
            // started yet.
            if (pending)
            {
                sets[activeSet].design (pendingSettings, fs);
                pending = false;
            }
            crossfade.current = crossfade.target = 1;
            crossfade.remaining = 0;
            for (auto* r : { &inputGain, &outputGain, &humGain, &tapePathOn, &noiseOn, &mix })
                r->jump();
        }
    }

    void process (float* const* channels, int numSamples)
    {
        for (int i = 0; i < numSamples; ++i)
        {
            float x[2];
            for (int c = 0; c < 2; ++c)
            {
                const float v = channels[c < numChannels ? c : 0][i];
                x[c] = std::isfinite (v) ? std::clamp (v, -64.0f, 64.0f) : 0.0f;
            }
            float dryOut[2] {};
            for (int c = 0; c < numChannels; ++c)
            {
                auto& line = dryLines[c];
                // The line holds latency + 1 entries. Writing, stepping on and then reading finds
                // the oldest one, latency samples back.
                line[(std::size_t) dryPosition[c]] = x[c];
                dryPosition[c] = (dryPosition[c] + 1) % (latency + 1);
                dryOut[c] = line[(std::size_t) dryPosition[c]];
            }
            float wet[2];
            if (! oversampled)
                frame (x[0], x[1], wet[0], wet[1]);
            else
            {
                std::pair<float, float> u[2];
                u[0] = up.upStep (0, x[0]);
                u[1] = numChannels == 2 ? up.upStep (1, x[1]) : u[0];
                float a[2], b[2];
                frame (u[0].first, u[1].first, a[0], a[1]);
                frame (u[0].second, u[1].second, b[0], b[1]);
                for (int c = 0; c < numChannels; ++c)
                    wet[c] = down.downStep (c, a[c], b[c]);
            }
            mix.advance();
            const float m = mix.current;
            for (int c = 0; c < numChannels; ++c)
            {
                // Fully dry returns the delayed input to the bit, and keeps a non-finite wet value
                // out of it.
                float out = m >= 1.0f ? dryOut[c] : wet[c] + (dryOut[c] - wet[c]) * m;
                if (! std::isfinite (out))
                {
                    clearState();
                    out = 0.0f;
                }
                channels[c][i] = out;
            }
        }
    }

    // The filter states; ramps, generators, hum phase and dry lines go on.
    void clearState()
    {
        up.clear();
        down.clear();
        for (auto& s : sets)
            s.clearStates();
        for (auto& p : pink)
            p.s[0] = p.s[1] = 0.0;
        hissShelf.s[0] = hissShelf.s[1] = 0.0;
    }

    Settings settings;

private:
    void levels (const Settings& s)
    {
        inputGain.set ((float) gainOfDb (s.inputDb));
        outputGain.set ((float) gainOfDb (s.outputDb));
        humGain.set ((float) gainOfDb (s.humDb));
        noiseOn.set (s.noise ? 1.0f : 0.0f);
        tapePathOn.set (s.path >= 2 ? 1.0f : 0.0f);
        mix.set (s.bypass || s.path == 0 ? 1.0f : 0.0f);
        const int eq = s.speed == 2 ? 4 : s.speed * 2 + s.emphasis;
        const double calLevels[] = { 3, 6, 7.5, 9 };
        const double hissOffsets[] = { 0.5, 0, 0, 0 }, lowOffsets[] = { -10, 0, -7, -7 };
        // A higher calibration level lowers the noise: cal 3 gives 9 - 6 = 3 dB less.
        const double m = s.hissDb - (calLevels[s.cal] - 6.0);
        // White noise of fixed level thins out as the rate rises, and the root of fs / 96000
        // restores its density. The root of 3 brings uniform noise between -1 and 1, whose RMS is
        // 1 / sqrt(3), to unit RMS.
        hissLevel = gainOfDb (noiseRows[eq].hissBaseDb + hissOffsets[s.tape] + 18.3 + m) * std::sqrt (fs / 96000.0) * std::sqrt (3.0);
        lowLevel = gainOfDb (noiseRows[eq].lowNoiseBaseDb + lowOffsets[s.tape] + 10.4 + m) * std::sqrt (fs / 96000.0) * std::sqrt (3.0);
        hissShelf.design (noiseRows[eq].hissShelfHz, fs, noiseRows[eq].hissShelfDb, true);
        humIncrement = (s.humFrequency == 0 ? 314.1592653589793 : 376.99111843077515) / fs;
    }

    void reset()
    {
        clearState();
        for (auto& line : dryLines)
            std::fill (line.begin(), line.end(), 0.0f);
        dryPosition[0] = dryPosition[1] = 0;
        crossfade.current = crossfade.target = 1;
        crossfade.remaining = 0;
        humPhase = 0.0;
        // Fixed seeds make each preparation repeat the same noise. They must not be zero, as the
        // shift generator would then stay at zero.
        seed[0] = 0x01234567u;
        seed[1] = 0x089ABCDEu;
        for (auto* r : { &inputGain, &outputGain, &humGain, &tapePathOn, &noiseOn, &mix })
            r->jump();
    }

    // Call once per channel and internal sample. The generator and the pink shelves run even with
    // the noise off, so switching it on meets settled filters; the three 10 dB low shelves a
    // decade apart approximate a pink slope.
    double noise (int c)
    {
        auto& s = seed[c];
        s = s ^ (s << 13);
        s = s ^ (s >> 17);
        s = s ^ (s << 5);
        const double q = (double) (std::int32_t) s * std::ldexp (1.0, -31);
        const double p1 = pink[0].run (c, q);
        const double p2 = pink[1].run (c, p1);
        const double p3 = pink[2].run (c, p2);
        const double b = (double) noiseOn.current * (double) tapePathOn.current;
        if (b > 0.0)
            return b * (hissShelf.run (c, q) * hissLevel + p3 * lowLevel);
        return 0.0;
    }

    void frame (float x0, float x1, float& out0, float& out1)
    {
        if (pending && crossfade.remaining == 0)
        {
            // The new set starts as a copy of the playing one, so its filters continue from the
            // same states. The old set keeps running as the fading side.
            sets[1 - activeSet] = sets[activeSet];
            sets[1 - activeSet].design (pendingSettings, fs);
            activeSet = 1 - activeSet;
            pending = false;
            // Written out by hand because the target is already 1, and Ramp::set(1) would do
            // nothing.
            crossfade.current = 0;
            crossfade.target = 1;
            crossfade.remaining = crossfade.length;
            crossfade.step = 1.0f / (float) crossfade.length;
        }
        for (auto* r : { &inputGain, &outputGain, &noiseOn, &humGain, &tapePathOn, &crossfade })
            r->advance();
        const double B = crossfade.current;
        humPhase = humPhase + humIncrement;
        // The increment is far below one turn, so a single subtraction is enough. The phase runs
        // on while the hum is silent.
        if (humPhase > 6.283185307179586)
            humPhase = humPhase - 6.283185307179586;
        const double a = (double) humGain.current * (double) noiseOn.current;
        const double hum = a > 0.0 ? a * (8.912509381337459e-05 * std::sin (humPhase) + 8.91250938133746e-06 * std::sin (3.0 * humPhase)) : 0.0;
        const double s[2] = { (double) inputGain.current * (double) x0,
                              (double) inputGain.current * (double) (numChannels == 1 ? x0 : x1) };
        double out[2] {};
        for (int c = 0; c < numChannels; ++c)
        {
            const double n = noise (c);
            double y = sets[activeSet].processSample (c, s[c], n);
            // Both sets get the same input and the same noise value, so the fade blends two
            // versions of one signal. Once B reaches 1 the old set is no longer run.
            if (B < 1.0)
                y = B * y + (1.0 - B) * sets[1 - activeSet].processSample (c, s[c], n);
            // The hum joins after the tape chain but before the output gain, so it does not depend
            // on the path and is alike on both channels.
            out[c] = (y + hum) * (double) outputGain.current;
        }
        out0 = (float) out[0];
        out1 = numChannels == 1 ? out0 : (float) out[1];
    }

    int numChannels = 2, latency = 20;
    bool oversampled = false;
    double fs = 48000;
    HalfBandFir up, down;
    std::vector<float> dryLines[2];
    int dryPosition[2] {};
    Set sets[2];
    int activeSet = 0;
    Settings pendingSettings;
    bool pending = false;
    Ramp inputGain, outputGain, humGain, tapePathOn, noiseOn, crossfade, mix;
    Shelf pink[3], hissShelf;
    double hissLevel = 0, lowLevel = 0, humPhase = 0, humIncrement = 0;
    std::uint32_t seed[2] {};
};

} // namespace orvik::tape::plain
