/*
 * Computes the output the two-bus engine is expected to give, sample by sample. PlainEngine
 * smooths the parameters, applies the input gain and hands each frame to one of five PlainBlocks,
 * one per oversampling factor from 1 to 16. The block raises the rate, runs a tape stage and then
 * a model stage per channel, and lowers the rate again. PlainEngine then shapes mid and side,
 * applies the output gain and mixes in the delayed dry signal for bypass. prepare has to come
 * before process, because it sizes the buffers and loads the designs. Filter, ramp and ring states
 * carry over from call to call, so a signal must be fed in order.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "Core/C2MixBus/TwoBusDesigns.h"

// The two-bus mix engine written out plainly: one channel and one sample at
// a time, each mode of each bank in turn, rings with modulo arithmetic and
// the quadrature filter as its 66-tap sum. Same data (the stored tables) and
// same number types as the engine, otherwise no shortcuts: the engine runs
// its modes four at a time, both channels side by side, stage by stage over
// stretches of frames, and must give what this gives.
namespace orvik::twobus::reference
{

using Complex = std::complex<double>;

// One pole a + jw with output weight c + je and complex state sr + j si. A nonzero w stands for a
// conjugate pair of which only one half is stored.
struct PlainMode
{
    double a, w, c, e;
    double sr = 0.0, si = 0.0;
};

struct PlainBank
{
    double g = 0.0;
    std::vector<PlainMode> modes;

    // Each mode is read before it is updated, so only the direct gain g acts on the current
    // sample. A real mode with a = 0.5 and c = 1 answers an impulse with g, 1, 0.5, 0.25 and so
    // on.
    double run (double s)
    {
        double y = g * s;
        for (auto& m : modes)
        {
            if (m.w != 0.0)
            {
                // Twice the real part of weight times state, which is the sum of the pair's two
                // conjugate halves.
                y += 2.0 * (m.c * m.sr - m.e * m.si);
                // Both new parts need the old sr and si, hence the temporaries.
                const double sr = m.a * m.sr - m.w * m.si + s;
                const double si = m.a * m.si + m.w * m.sr;
                m.sr = sr;
                m.si = si;
            }
            else
            {
                y += m.c * m.sr;
                m.sr = m.a * m.sr + s;
            }
        }
        return y;
    }
};

struct PlainDesign
{
    StoredBank banks[3];
};

inline bool within (double rate, double target)
{
    return std::fabs (rate - target) <= 0.01;
}

// Returns the index of a rate that has its own tables, or -1, which callers use to switch
// table-driven terms off.
inline int indexOfRate (double rate)
{
    const double rates[] = { 44100.0, 48000.0, 96000.0 };
    for (int i = 0; i < 3; ++i)
        if (within (rate, rates[i]))
            return i;
    return -1;
}

struct PlainStage
{
    // Bank 0 filters the input itself, bank 1 the square-like term d and bank 2 the cube-like term
    // e of process.
    PlainBank banks[3];
    double s1 = 0, s2 = 0;
    double a[6] {};
    double W[6] {}, B[6] {};
    double K = 0, D[6] {}, R[6] {};
    bool crossTerm = false, rateRange = false, plainMemory = false, memorySection = false, baseRate = false;
    int rateIndex = -1, overRateIndex = -1;
    const double* X = nullptr;
    const double* P = nullptr;
    const double* Q = nullptr;
    double envelope = 0, F = 0, previous = 0;
    double ringA[6] {}, ringB[6] {};
    double vPrev = 0, uPrev = 0, APrev = 0, BPrev = 0, lPrev = 0;
    int position = 0;

    void clear()
    {
        for (auto& bank : banks)
            for (auto& m : bank.modes)
                m.sr = m.si = 0.0;
        s1 = s2 = 0;
        for (int i = 0; i < 6; ++i)
            W[i] = B[i] = ringA[i] = ringB[i] = 0;
        envelope = previous = 0;
        vPrev = uPrev = APrev = BPrev = lPrev = 0;
        position = 0;
    }

    // Reads memorySection, rateRange, baseRate and the two rate indices, so setUp must set these
    // first. It ends with clear, so a loaded stage starts from silence.
    void load (const PlainDesign& design, int n)
    {
        // Design 0 is the tape, 1 to 11 form one family and 12 upwards the other; the shared
        // tables are indexed by family.
        const int family = n == 0 ? 0 : n <= 11 ? 1 : 2;
        for (int k = 0; k < 3; ++k)
        {
            banks[k].g = design.banks[k].directGain;
            banks[k].modes.clear();
            for (int i = 0; i < design.banks[k].numModes; ++i)
            {
                const auto& m = design.banks[k].modes[i];
                banks[k].modes.push_back ({ m.a, m.w, m.c, m.e });
            }
        }
        X = (n == 1 || n == 12 || n == 17) ? ownExtendedSets[n == 1 ? 0 : n == 12 ? 1 : 2] : familyExtendedSets[family];
        P = (n == 1 && memorySection && baseRate) ? envelopeBlendSet : nullptr;
        Q = rateIndex != -1 ? envelopeRows[rateIndex][family] : nullptr;
        // X holds 4 coefficients for the square path from 0, then K at 6, D at 7 to 12 and R at 13
        // to 18, so X + 6 has the same layout as a default cross row. P follows the same
        // numbering, which is why process pairs D[i] with P[7 + i].
        const double* cross = memorySection ? X + 6 : defaultCrossRows[family];
        F = 0;
        if (baseRate && rateIndex == 1 && (n == 0 || n == 1 || n == 12))
        {
            F = n == 0 ? 0.34418266263685704 : n == 1 ? 0.6798538335113508 : 0.46073026400176204;
            Q = baseRate48EnvelopeRows[family];
        }
        if (baseRate && rateIndex == 2 && n == 0)
        {
            F = 0.561658863795581;
            Q = tape96EnvelopeRow;
            cross = tape96CrossCoefficients;
        }
        K = cross[0];
        for (int i = 0; i < 6; ++i)
        {
            D[i] = cross[1 + i];
            R[i] = cross[7 + i];
        }
        crossTerm = rateRange;
        plainMemory = false;
        // Above 96000 the envelope row is chosen by the base rate: 48000 at factor 4 runs at
        // 192000 and takes row 1. The cross terms are off there, but the envelope needs W, so
        // plainMemory keeps those followers running.
        if (overRateIndex != -1 && (n == 0 || n == 1 || n == 12))
        {
            Q = overRateEnvelopeRows[overRateIndex][family];
            plainMemory = true;
        }
        clear();
    }

    double process (bool isTapeStage, double x)
    {
        // 1.
        const double G = std::clamp (x, -8.0, 8.0);
        // A second-order low-pass with unity gain at DC: its numerator and denominator both sum to
        // 0.99336. The smoothed l feeds only the nonlinear terms; bank 0 later gets x without
        // clamp or filter.
        const double l = 0.24834107896254046 * G + s1;
        s1 = 0.1842138030775361 * l + 0.4966821579250809 * G + s2;
        s2 = -0.17757811892769804 * l + 0.24834107896254046 * G;
        // 2.
        const double m = l * l, t = m * l;
        // The products with the followers below use l held to 2.2, which bounds the powers: l = 3
        // gives m = 9 and t = 27, but c = 4.84 and b = 10.648.
        const double o = std::clamp (l, -2.2, 2.2), c = o * o, b = c * o;
        // 3.
        double f = 0.0;
        // A smooth fade-in of the P coefficients as the envelope goes from 1 to 2; at 1.5, u is
        // 0.5 and f is 0.5. The envelope is still the one from the previous sample, since step 6
        // updates it later.
        if (P != nullptr && envelope > 1.0)
        {
            const double u = std::min (envelope - 1.0, 1.0);
            f = (3.0 - 2.0 * u) * u * u;
        }
        // 4.
        double d = m, e;
        if (crossTerm)
        {
            e = (1.0 + K) * t;
            if (f > 0.0)
                e += P[6] * f * t;
            for (int i = 0; i < 6; ++i)
            {
                // B follows the square and W the signal itself, each with one pole per corner
                // frequency. They are updated before use, so the current sample already counts in
                // the products.
                B[i] = a[i] * B[i] + (1.0 - a[i]) * m;
                W[i] = a[i] * W[i] + (1.0 - a[i]) * l;
                if (f > 0.0)
                    e += (D[i] + f * P[7 + i]) * l * B[i] + (R[i] + f * P[13 + i]) * m * W[i];
                else
                    e += D[i] * l * B[i] + R[i] * m * W[i];
            }
            if (memorySection)
                for (int i = 0; i < 4; ++i)
                {
                    const double pq = f > 0.0 ? f * P[i] : 0.0, p19 = f > 0.0 ? f * P[19 + i] : 0.0,
                                 p25 = f > 0.0 ? f * P[25 + i] : 0.0, p31 = f > 0.0 ? f * P[31 + i] : 0.0;
                    e += (X[25 + i] + p25) * o * (B[i] * B[i]) + (X[19 + i] + p19) * b * B[i] + (X[31 + i] + p31) * c * W[i] * B[i];
                    d += (X[i] + pq) * c * B[i];
                }
        }
        else if (! plainMemory)
            e = t;
        else
        {
            e = t;
            if (f > 0.0)
                e += P[6] * f * t;
            for (int i = 0; i < 6; ++i)
                W[i] = a[i] * W[i] + (1.0 - a[i]) * l;
        }
        // 5.
        double h = 0.0;
        if (memorySection)
        {
            // v and u both vanish when l does not change, so this section answers only to
            // movement. The recursion after them has no gain at DC and a gain of 1 at half the
            // sample rate: 0.05 * 2 / (1 - 0.9).
            const double v = (lPrev - l) * m;
            const double A = 0.05 * (v - vPrev) - 0.9 * APrev;
            const double u = l * (lPrev * lPrev) - t;
            const double Bn = 0.05 * (u - uPrev) - 0.9 * BPrev;
            ringA[position] = A;
            ringB[position] = Bn;
            for (int j = 0; j < 6; ++j)
            {
                // Steps back from the newest entry; adding 6 keeps the index positive. At position
                // 1, j = 3 reads slot 4.
                const int at = (position - j + 6) % 6;
                const double pa = f > 0.0 ? f * P[37 + j] : 0.0, pb = f > 0.0 ? f * P[43 + j] : 0.0;
                h += (X[37 + j] + pa) * ringA[at] + (X[43 + j] + pb) * ringB[at];
            }
            lPrev = l;
            vPrev = v;
            uPrev = u;
            APrev = A;
            BPrev = Bn;
            position = (position + 1) % 6;
        }
        // 6.
        if (Q != nullptr)
        {
            // Tracks the power of the 3000 Hz follower with the 30 Hz pole. The factor below
            // starts at zero with zero slope at an envelope of 1, so the term enters without a
            // jump; at 1.5 it is 0.25 / 2.5 = 0.1.
            envelope = a[0] * envelope + (1.0 - a[0]) * (W[4] * W[4]);
            if (envelope > 1.0)
                h += (envelope - 1.0) * (envelope - 1.0) / (envelope + 1.0)
                     * (Q[0] + Q[1] * l + Q[2] * W[0] + Q[3] * W[1] + Q[4] * W[2] + Q[5] * W[3] + Q[6] * W[4] + Q[7] * W[5]
                        + Q[8] * m + Q[9] * t);
        }
        // 7, 8.
        const auto finite = [] (double v) { return std::isfinite (v) ? v : 0.0; };
        // A bank that overflows adds nothing to the sum, so the other banks are still heard.
        double sum = h;
        sum += finite (banks[0].run (x));
        sum += finite (banks[1].run (d));
        sum += finite (banks[2].run (e));
        // 9.
        const SoftClipPoint* table = softClipTables[isTapeStage ? 0 : 1];
        double clipped;
        const double magnitude = std::fabs (sum);
        if (magnitude <= 0.45)
            clipped = sum;
        else if (magnitude >= 1.5)
            clipped = std::copysign (table[128].value, sum);
        else
        {
            // Maps 0 to 1.5 onto 128 table intervals: 0.75 lands on point 64 exactly. The index is
            // at most 127 here, so i + 1 stays within the table. The cubic uses the slopes as they
            // are, so they must be stored per interval, not per unit of input.
            const double position = magnitude * 85.33333333333333;
            const int i = (int) position;
            const double u = position - i;
            const double y = table[i].value * (1 - 3 * u * u + 2 * u * u * u) + table[i].slope * (u - 2 * u * u + u * u * u)
                             + table[i + 1].value * (3 * u * u - 2 * u * u * u) + table[i + 1].slope * (u * u * u - u * u);
            clipped = std::copysign (y, sum);
        }
        // 10.
        double y = clipped;
        // Pulls the output towards the preceding clipped sample, by F at most, once the envelope
        // passes 1. previous keeps the clipped value and not y, so the averaging spans two samples
        // and does not feed back.
        if (F > 0.0 && envelope > 1.0)
        {
            const double u = std::clamp (envelope - 1.0, 0.0, 1.0);
            y = clipped + (previous - clipped) * F * ((3.0 - 2.0 * u) * u * u);
        }
        previous = clipped;
        return y;
    }
};

struct PlainBlock
{
    int factor = 1;
    double base = 48000.0;
    std::vector<PlainDesign> designs = std::vector<PlainDesign> (numDesigns);
    PlainStage tape[2], model[2], previousModel[2];
    int current = 0, previous = 0, counter = 0;

    // Oversampler.
    std::vector<double> taps;
    std::vector<std::vector<double>> upHistory, downHistory; // [channel], newest last

    // Length of a model crossfade in steps at the raised rate: 44100 gives 529 per unit of factor,
    // so 1058 at factor 2. At least 1, because frame divides by it.
    int total() const { return std::max (1, (int) (0.012 * base) * factor); }

    void setUp (double baseRate, int u)
    {
        factor = u;
        base = baseRate;
        const double m = baseRate * u;
        const double rates[] = { 44100.0, 48000.0, 96000.0 };
        int chosen = 0;
        // Picks the stored rate nearest to the processing rate. The comparisons are strict, so a
        // tie keeps the lower one: 72000 uses the 48000 tables.
        if (std::fabs (48000.0 - m) < std::fabs (rates[chosen] - m))
            chosen = 1;
        if (std::fabs (96000.0 - m) < std::fabs (rates[chosen] - m))
            chosen = 2;
        const double o = rates[chosen];
        const double t = (o - m) / (o + m);
        for (int n = 0; n < numDesigns; ++n)
            for (int k = 0; k < 3; ++k)
            {
                StoredBank bank = storedBanks[chosen][n][k];
                if (! (std::fabs (o / m - 1.0) < 1e-9))
                    for (int i = 0; i < bank.numModes; ++i)
                    {
                        auto& mode = bank.modes[i];
                        const Complex p (mode.a, mode.w), r (mode.c, mode.e);
                        // Moves each mode from the stored rate to the running one by a bilinear
                        // substitution that keeps the gain at DC. From 96000 to 192000, t is -1/3:
                        // a pole at 0.5 goes to 0.714 and its weight r to 0.653 r. Its DC gain was
                        // r / 0.5 = 2 r; now it is 2.286 r, and the direct gain's share of -0.286
                        // r brings it back to 2 r.
                        const Complex newPole = (p - t) / (1.0 - t * p);
                        const Complex newWeight = r * (1.0 - t * t) / ((1.0 - t * p) * (1.0 - t * p));
                        bank.directGain += (r * t / (1.0 - t * p)).real() * (mode.w != 0.0 ? 2.0 : 1.0);
                        mode = { newPole.real(), mode.w != 0.0 ? newPole.imag() : 0.0, newWeight.real(),
                                 mode.w != 0.0 ? newWeight.imag() : 0.0 };
                    }
                designs[(std::size_t) n].banks[k] = bank;
            }
        // Has to come before the loads, which copy the direct gain into the stages.
        if (within (m, 48000.0))
            designs[1].banks[0].directGain -= 3e-8;

        const double hz[] = { 30, 100, 300, 1000, 3000, 10000 };
        for (int ch = 0; ch < 2; ++ch)
            for (PlainStage* st : { &tape[ch], &model[ch], &previousModel[ch] })
            {
                for (int i = 0; i < 6; ++i)
                    st->a[i] = std::exp (-2.0 * M_PI * hz[i] / m);
                st->rateRange = st->crossTerm = m >= 44100.0 && m <= 96000.0;
                st->memorySection = within (m, 48000.0);
                st->baseRate = u == 1;
                st->rateIndex = indexOfRate (m);
                st->overRateIndex = m > 96000.0 ? indexOfRate (baseRate) : -1;
                // Must follow the flags above, which load reads. The tape stages get design 0 and
                // keep it; the model stages start with design 1 until changeModel loads another.
                st->load (designs[st == &tape[ch] ? 0 : 1], st == &tape[ch] ? 0 : 1);
            }

        // Interpolator.
        const int n = 64 * u + 1;
        taps.assign ((std::size_t) n, 0.0);
        if (u == 1)
            taps[0] = 1.0;
        else
        {
            double sum = 0;
            for (int i = 0; i < n; ++i)
            {
                // Position in base-rate samples from the centre tap at 32 * u. The sinc is zero at
                // every other whole sample, and the window reaches zero at both ends.
                const double x = (double) (i - 32 * u) / u;
                const double sinc = x == 0.0 ? 1.0 : std::sin (M_PI * x) / (M_PI * x);
                taps[(std::size_t) i] = (0.5 - 0.5 * std::cos (2.0 * M_PI * i / (64.0 * u))) * sinc / u;
                sum += taps[(std::size_t) i];
            }
            // Scales the taps to a sum of 1, so a constant signal comes through the lowering
            // filter unchanged.
            for (auto& tap : taps)
                tap /= sum;
        }
        upHistory.assign (2, std::vector<double> (65, 0.0));
        downHistory.assign (2, std::vector<double> ((std::size_t) n, 0.0));
    }

    // Model 0 means no model stage, but a valid design is loaded even then, since design 0 belongs
    // to the tape. The first call after prepare switches at once; later changes crossfade.
    void changeModel (int model, bool first)
    {
        const int design = std::max (1, model);
        if (first)
        {
            current = previous = model;
            for (int ch = 0; ch < 2; ++ch)
            {
                this->model[ch].load (designs[(std::size_t) design], design);
                previousModel[ch].load (designs[(std::size_t) design], design);
            }
            return;
        }
        if (model == current)
            return;
        // Copies the filter states along with the design, so the old model plays on without a
        // break while the new one starts cleared. A change during a fade drops the older model and
        // starts a full fade from the current one.
        for (int ch = 0; ch < 2; ++ch)
            previousModel[ch] = this->model[ch];
        previous = current;
        current = model;
        for (int ch = 0; ch < 2; ++ch)
            this->model[ch].load (designs[(std::size_t) design], design);
        counter = total();
    }

    // processFrame: the frame's channels in place.
    void frame (double* x, int numChannels, double tapeAmount)
    {
        for (int ch = 0; ch < numChannels; ++ch)
        {
            // The tape stage runs even at amount 0, so its states are up to date when the blend
            // comes up.
            const double yt = tape[ch].process (true, x[ch]);
            const double p = tapeAmount > 0.0 ? x[ch] + (yt - x[ch]) * tapeAmount : x[ch];
            double y = current != 0 ? model[ch].process (false, p) : p;
            if (counter > 0)
            {
                const double old = previous != 0 ? previousModel[ch].process (false, p) : p;
                // Starts with the old model alone when counter equals total() and moves linearly
                // to the new one. The counter drops once per frame, after both channels, so they
                // fade together.
                y = y + (old - y) * counter / total();
            }
            x[ch] = std::isfinite (y) ? std::clamp (y, -1.0e6, 1.0e6) : 0.0;
        }
        if (counter > 0)
            --counter;
    }

    void oversampled (double* x, int numChannels, double tapeAmount)
    {
        if (factor == 1)
        {
            frame (x, numChannels, tapeAmount);
            return;
        }
        const int u = factor, n = (int) taps.size();
        for (int ch = 0; ch < numChannels; ++ch)
        {
            upHistory[(std::size_t) ch].erase (upHistory[(std::size_t) ch].begin());
            upHistory[(std::size_t) ch].push_back (x[ch]);
        }
        double out[2] {};
        for (int j = 0; j < u; ++j)
        {
            double sub[2] {};
            // Evaluates the interpolator only where input samples fall, every u taps, and
            // multiplies by u to make up for the zeros between them. With j = 0, m reaches 64 and
            // reads the oldest of the 65 kept samples.
            for (int ch = 0; ch < numChannels; ++ch)
                for (int m = 0; j + m * u < n; ++m)
                    sub[ch] += u * taps[(std::size_t) (j + m * u)] * upHistory[(std::size_t) ch][(std::size_t) (64 - m)];
            frame (sub, numChannels, tapeAmount);
            for (int ch = 0; ch < numChannels; ++ch)
            {
                auto& history = downHistory[(std::size_t) ch];
                history.erase (history.begin());
                history.push_back (sub[ch]);
                // Every raised-rate sample enters the history, but one output per base sample is
                // needed. Each filter delays by 32 * u steps, so both together cost exactly 64
                // base samples.
                if (j == 0)
                    for (int i = 0; i < n; ++i)
                        out[ch] += taps[(std::size_t) i] * history[(std::size_t) (n - 1 - i)];
            }
        }
        for (int ch = 0; ch < numChannels; ++ch)
            x[ch] = out[ch];
    }
};

// The quadrature filter, from its listed early side.
inline std::vector<double> quadratureTaps()
{
    const double early[32] = { 0.450000022,   0.17266023,     0.106113507,    0.075915792,    0.0584963408,  0.0470480359,
                               0.0388755352,  0.032698966,    0.027833265,    0.0238791256,   0.0205884307,  0.0177991549,
                               0.0154011768,  0.0133171596,   0.0114912536,   0.009882154,    0.0084586465,  0.00719667264,
                               0.00607733881, 0.00508553943,  0.00420897672,  0.00343744927,  0.00276233991, 0.00217623058,
                               0.00167261368, 0.00124567444,  0.000890125336, 0.000601079549, 0.00037395429, 0.00020439713,
                               8.82308584e-05, 2.14117891e-05 };
    std::vector<double> h (66, 0.0);
    // Tap 33 is the centre and stays 0, with early[0] at tap 32 and its negative at tap 34. The
    // filter therefore lags by 33 samples, which the mid, side and dry paths have to match.
    for (int k = 1; k <= 32; ++k)
        h[(std::size_t) (33 - k)] = early[k - 1];
    for (int k = 1; k <= 31; ++k)
        h[(std::size_t) (33 + k)] = -early[k - 1];
    return h;
}

class PlainEngine
{
public:
    struct Ramp
    {
        double current = 0, target = 0, step = 0;
        int remaining = 0, length = 0;
        // Advances the ramp, so it must be called once per sample. The last step assigns the
        // target itself, so rounding in the steps cannot leave a residue.
        double read()
        {
            if (remaining > 0)
            {
                --remaining;
                current = remaining == 0 ? target : current + step;
            }
            return current;
        }
    };

    void prepare (double rate)
    {
        fs = rate;
        // Room for the longest delay, 30 ms, plus a margin: at 44100 that is 1495 slots for at
        // most 1323 samples.
        delayBuffer.assign ((std::size_t) std::floor (0.031 * rate) + 128, 0.0);
        for (int k = 0; k < 5; ++k)
        {
            blocks[k] = PlainBlock {};
            blocks[k].setUp (rate, 1 << k);
        }
        for (auto& ramp : ramps)
        {
            ramp.length = (int) std::floor (0.012 * rate);
            ramp.current = ramp.target;
            ramp.remaining = 0;
        }
        first = true;
        gIn = gOut = 1.0;
    }

    // Takes params in the fifteen-entry engine order and works in place on the first two channels;
    // a mono block leaves the side path out.
    void process (float* const* channels, int numChannels, int numSamples, const float* params)
    {
        if (numSamples < 1 || numChannels < 1)
            return;
        for (int i = 0; i < 15; ++i)
        {
            const double v = params[i];
            auto& r = ramps[i];
            // The first block after prepare takes its values at once. The gains are not covered by
            // this: they glide from 1.0 even then.
            if (first)
            {
                r.current = r.target = v;
                r.remaining = 0;
                continue;
            }
            const double diff = std::fabs (v - r.target);
            // Treats values equal up to rounding as unchanged, so repeated parameters do not
            // restart a ramp.
            if (diff <= std::numeric_limits<double>::min()
                || diff <= std::max (std::fabs (v), std::fabs (r.target)) * std::numeric_limits<double>::epsilon())
                continue;
            r.target = v;
            r.remaining = r.length;
            r.step = (v - r.current) / r.length;
        }
        const int rounded = (int) std::nearbyint (4.0 * params[14]);
        const int k = std::clamp (rounded, 0, 4);
        // The two delays share no bits, so the or adds them: 33 for the quadrature filter in
        // stereo and 64 for oversampling make 97.
        const int dryDelay = (numChannels >= 2 ? 33 : 0) | (rounded > 0 ? 64 : 0);
        const int texture = (int) std::nearbyint (10.0 * (double) params[4]);
        // Texture 3 is model 4 with the mode in its lowest quarter and model 15 in its highest;
        // between them, model 0 bypasses the stage.
        const int model = params[5] < 0.25f ? texture + 1 : params[5] >= 0.75f ? texture + 12 : 0;
        blocks[k].changeModel (model, first);
        first = false;
        const double drive = 24.0 * params[12] - 12.0;
        // Drive is added before the stages and taken off after them: at 0.75 it is 6 dB in and 6
        // dB out, which changes the saturation more than the level.
        const double inTarget = std::pow (10.0, (48.0 * params[1] - 24.0 + drive) / 20.0);
        const double outTarget = std::pow (10.0, (48.0 * params[11] - 24.0 - drive) / 20.0);
        const double c = 0.9992700243548398;
        const auto h = quadratureTaps();
        float inPeak = 0, stagePeak = 0;

        for (int n = 0; n < numSamples; ++n)
        {
            gIn = c * (gIn - inTarget) + inTarget;
            gOut = c * (gOut - outTarget) + outTarget;
            const double tapeAmount = ramps[2].read() * ramps[3].read();
            const double w = ramps[0].read();
            const double widthFactor = 6.0 * ramps[7].read();
            const double threeD = 1.6 * ramps[9].read();
            const double delay = ramps[10].read() * 0.03 * fs;

            const auto sanitise = [] (float v) { return std::isfinite (v) ? std::clamp (v, -1.0e6f, 1.0e6f) : 0.0f; };
            // Cleaned before it enters the dry ring, so a non-finite input cannot reach the output
            // through the bypass either.
            const float L = sanitise (channels[0][n]);
            const float R = numChannels >= 2 ? sanitise (channels[1][n]) : 0.0f;
            dry[0][dryPosition] = L;
            dry[1][dryPosition] = R;
            double y[2] = { L * gIn, R * gIn };
            inPeak = std::max ({ inPeak, (float) std::fabs (y[0]), (float) std::fabs (y[1]) });
            blocks[k].oversampled (y, std::min (numChannels, 2), tapeAmount);
            if (numChannels < 2)
                y[1] = 0.0;
            stagePeak = std::max ({ stagePeak, (float) std::fabs (y[0]), (float) std::fabs (y[1]) });

            const double mid = (y[0] + y[1]) / 2.0;
            midHistory[midPosition] = mid;
            double q = 0.0;
            for (int t = 0; t < 66; ++t)
                q += h[(std::size_t) t] * midHistory[(midPosition - t + 66) % 66];
            midPosition = (midPosition + 1) % 66;

            const int size = (int) delayBuffer.size();
            delayBuffer[(std::size_t) delayPosition] = q;
            // Rounds the delay down to a multiple of 4 samples: 0.5 at 44100 is 661.5 and becomes
            // 660. The new sample is already written, so a delay of 0 reads it back.
            const int back = 4 * (int) (delay / 4.0);
            const double tap = delayBuffer[(std::size_t) (((delayPosition - back) % size + size) % size)];
            delayPosition = (delayPosition + 1) % size;

            midRing[msPosition] = (float) mid;
            sideRing[msPosition] = (float) ((y[0] - y[1]) / 2.0);
            double oL, oR = 0;
            if (numChannels < 2)
                oL = y[0];
            else
            {
                // Slot + 31 of 64 lies 33 samples back, in line with the centre of the quadrature
                // filter.
                double S = sideRing[(msPosition + 31) % 64];
                const double M = midRing[(msPosition + 31) % 64];
                if (params[6] >= 0.5f)
                    S *= widthFactor;
                // Goes into the side signal only, so the left and right changes cancel in the sum
                // and a mono fold-down stays at 2 * M.
                if (params[8] >= 0.5f)
                    S -= threeD * tap;
                oL = M + S;
                oR = M - S;
            }
            msPosition = (msPosition + 1) % 64;

            const int at = (dryPosition - dryDelay + 512) % 256;
            // At w = 1 only the dry sample is left, untouched by either gain and delayed like the
            // processed one.
            const double left = oL * gOut * (1.0 - w) + dry[0][at] * w;
            const auto out = [] (double v) { return std::isfinite (v) ? (float) std::clamp (v, -1.0e6, 1.0e6) : 0.0f; };
            channels[0][n] = out (left);
            if (numChannels >= 2)
                channels[1][n] = out (oR * gOut * (1.0 - w) + dry[1][at] * w);
            dryPosition = (dryPosition + 1) % 256;
        }
        // The held peaks fall by a tenth per call, not per unit of time, so they depend on the
        // block sizes used. Comparing them with the engine needs the same split into blocks.
        heldIn = std::max (heldIn * 0.9f, inPeak);
        heldStage = std::max (heldStage * 0.9f, stagePeak);
        punch = params[2] >= 0.5f ? inPeak : 0.0f;
        level = stagePeak;
    }

    float heldIn = 0, heldStage = 0, punch = 0, level = 0;

private:
    double fs = 48000.0;
    PlainBlock blocks[5];
    Ramp ramps[15];
    bool first = true;
    double gIn = 1.0, gOut = 1.0;
    float dry[2][256] {};
    int dryPosition = 0;
    float midRing[64] {}, sideRing[64] {};
    int msPosition = 0;
    double midHistory[66] {};
    int midPosition = 0;
    std::vector<double> delayBuffer;
    int delayPosition = 0;
};

} // namespace orvik::twobus::reference
