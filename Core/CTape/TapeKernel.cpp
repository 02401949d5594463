#include "Core/CTape/TapeKernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "Core/CTape/TapeEngine.h"
#include "Core/CTape/TapeTables.h"
#include "engine/util/TargetClones.h"

namespace orvik::tape
{

void CoefficientSet::clearStates() noexcept
{
    for (auto* svf : { &inputHighPass, &playbackHighPass, &bumpBell, &secondBell, &thirdBell, &lowPass, &notch })
        svf->clear();
    for (auto* shelf : { &nabBoost, &nabBoostInverse, &recordShelf1, &recordShelf1Inverse, &recordShelf2,
                         &recordShelf2Inverse, &biasShelfA1, &biasShelfA2, &biasShelfB1, &biasShelfB2, &playbackShelf })
        shelf->clear();
    for (auto* pair : { &recordHfEq, &lfAlignment, &hfAlignment })
        pair->clear();
    up = biasUpA = biasUpB = Interpolator4x {};
    down = Decimator4x {};
    for (auto* h : { &history, &biasHistoryA, &biasHistoryB })
        (*h)[0] = (*h)[1] = DoublePair {};
    std::fill (std::begin (bypassDelay), std::end (bypassDelay), DoublePair {});
    bypassIndex = 0;
}

void InterpolatedShelfPair::design (const AlignmentRow* table, int rows, bool highShelves, double position,
                                    double reference, double fs, double frequencyFactor) noexcept
{
    active = std::fabs (position - reference) > 0.001;
    if (! active)
        return;
    int r = 0;
    for (int i = 1; i <= rows - 2; ++i)
        if (table[i].position <= position)
            ++r;
    fraction = std::clamp ((position - table[r].position) / (table[r + 1].position - table[r].position), 0.0, 1.0);
    for (int c = 0; c < 2; ++c)
    {
        const auto& row = table[r + c];
        chains[c][0].designDb (row.shelf1Hz * frequencyFactor, fs, row.shelf1Db, highShelves);
        chains[c][1].designDb (row.shelf2Hz * frequencyFactor, fs, row.shelf2Db, highShelves);
    }
}

void Engine::updateCoefficients (CoefficientSet& set, const Settings& s) noexcept
{
    const auto& bank = *curves;
    const int index = modelRowIndex (s);
    const int standard = eqStandard (s);
    const auto& row = modelRows[index];

    set.path = s.path;
    set.curve = &bank.curves[index];
    set.nominalCurve = &bank.curves[nominalBiasCurve];
    set.nabLowBoost = standard == 0 || standard == 2;
    set.calGain = decibelsToGain ((float) (calibrationLevelDb[s.cal] - tapeReferenceLevelDb[s.tape]));
    set.playbackGain = decibelsToGain ((float) row.playbackLevelDb);
    set.referenceLevel = decibelsToGain ((float) (row.levelOffsetDb - 3.236));

    // Input electronics and record side.
    set.inputHighPass.design (std::min (4.9, 0.49 * fs), fs, 1.6129032f); // Q 0.62
    set.recordHfEq.design (hfRecordEqRows, numHfRecordEqRows, true, s.autoCal ? hfRecordEqReference : s.hfRecordEq,
                           hfRecordEqReference, fs, 1.0);
    // +20 dB below 5 Hz, back to 0 dB by 50 Hz.
    for (auto* shelf : { &set.nabBoost, &set.nabBoostInverse })
        shelf->design (std::min (5.0, 0.49 * fs), fs, 9.0, false);
    for (auto* shelf : { &set.recordShelf1, &set.recordShelf1Inverse })
        shelf->designDb (row.recordShelf1Hz, fs, row.recordShelf1Db, true);
    for (auto* shelf : { &set.recordShelf2, &set.recordShelf2Inverse })
        shelf->designDb (row.recordShelf2Hz, fs, row.recordShelf2Db, true);

    // Bias: away from the nominal voltage the recording is the blend of the
    // two neighbouring bias rows' own recordings in place of the nominal
    // curve's.
    const float volts = s.autoCal ? biasReferenceVolts : s.bias;
    set.biasActive = std::fabs ((double) volts - (double) biasReferenceVolts) > 0.001;
    if (set.biasActive)
    {
        int a = 0;
        for (int r = 1; r <= numBiasRows - 2; ++r)
            if (biasRows[r].volts <= volts)
                a = r;
        const auto& rowA = biasRows[a];
        const auto& rowB = biasRows[a + 1];
        set.biasFraction = std::clamp ((volts - rowA.volts) / (rowB.volts - rowA.volts), 0.0, 1.0);
        set.biasGainA = decibelsToGain ((float) rowA.gainDb);
        set.biasGainB = decibelsToGain ((float) rowB.gainDb);
        set.biasCurveA = &bank.curves[firstBiasCurve + a];
        set.biasCurveB = &bank.curves[firstBiasCurve + a + 1];
        set.biasShelfA1.designDb (rowA.shelf1Hz, fs, rowA.shelf1Db, true);
        set.biasShelfA2.designDb (rowA.shelf2Hz, fs, rowA.shelf2Db, true);
        set.biasShelfB1.designDb (rowB.shelf1Hz, fs, rowB.shelf1Db, true);
        set.biasShelfB2.designDb (rowB.shelf2Hz, fs, rowB.shelf2Db, true);
    }

    // Reproduce head.
    set.playbackHighPass.designQ (row.highPassHz, fs, row.highPassQ);
    set.bumpBell.designBell (row.bumpHz, fs, (float) (1.0 / std::max (row.bumpQ, 0.001)), row.bumpDb);
    set.secondBell.designBell (row.secondBellHz, fs, 1.25f, row.secondBellDb); // Q 0.8
    set.playbackShelf.designDb (row.shelfHz, fs, row.shelfDb, true);
    set.thirdBell.designBell (row.thirdBellHz, fs, (float) (1.0 / std::max (row.thirdBellQ, 0.001)), row.thirdBellDb);
    set.lowPass.design (row.lowPassHz, fs, 1.4142135f); // Q 1 / sqrt 2
    set.notchActive = row.notchHz > 0.0;
    if (set.notchActive)
        set.notch.designQ (row.notchHz, fs, row.notchQ);

    // Alignment: the calibrated machine's controls, out of the path while
    // the machine calibrates itself.
    const bool sync = s.path == pathSync;
    if (s.autoCal)
        set.lfAlignment.active = set.hfAlignment.active = false;
    else
    {
        set.lfAlignment.design (lfAlignmentRows, numLfAlignmentRows, false, sync ? s.syncLf : s.reproLf,
                                lfAlignmentReference, fs, lfAlignmentFrequencyFactor[s.speed]);
        set.hfAlignment.design (hfAlignmentRows, numHfAlignmentRows, true, sync ? s.syncHf : s.reproHf,
                                hfAlignmentReference, fs, 1.0);
    }
}

namespace
{

using dsp::DoubleQuad;

// Two neighbouring frames of both channels as one quad, and back.
[[gnu::always_inline]] inline void loadQuad (const DoublePair* two, DoubleQuad& q) noexcept
{
    __builtin_memcpy (&q, two, sizeof q);
}

[[gnu::always_inline]] inline void storeQuad (const DoubleQuad& q, DoublePair* two) noexcept
{
    __builtin_memcpy (two, &q, sizeof q);
}

// Frames i and i + Spacing as one quad: one load where they are neighbours.
template <int Spacing>
[[gnu::always_inline]] inline void gatherQuad (const DoublePair* x, int i, DoubleQuad& q) noexcept
{
    if constexpr (Spacing == 1)
        loadQuad (x + i, q);
    else
        q = DoubleQuad { x[i][0], x[i][1], x[i + Spacing][0], x[i + Spacing][1] };
}

// Half-band sums: sum over k of taps[k] (x[newer + k Step] +
// x[older - k Step]), k from 0 up, for outputs i = 0 .. count - 1 whose
// windows are Step apart, two outputs at a time as one quad and a last one
// alone. The sums run in the same order either way, so both forms give the
// same bits.
template <int Step, int Taps>
[[gnu::always_inline]] inline void halfBandSums (const double (&taps)[Taps], const DoublePair* x, int newer, int older,
                                                  int count, DoublePair* out) noexcept
{
    int i = 0;
    for (; i + 1 < count; i += 2)
    {
        const int at = i * Step;
        DoubleQuad sum, a, b;
        gatherQuad<Step> (x, newer + at, a);
        gatherQuad<Step> (x, older + at, b);
        sum = taps[0] * (a + b);
        for (int k = 1; k < Taps; ++k)
        {
            gatherQuad<Step> (x, newer + at + k * Step, a);
            gatherQuad<Step> (x, older + at - k * Step, b);
            sum += taps[k] * (a + b);
        }
        storeQuad (sum, out + i);
    }
    for (; i < count; ++i)
    {
        const int at = i * Step;
        DoublePair sum = taps[0] * (x[newer + at] + x[older + at]);
        for (int k = 1; k < Taps; ++k)
            sum += taps[k] * (x[newer + at + k * Step] + x[older + at - k * Step]);
        out[i] = sum;
    }
}

// The 4x grid of n internal samples, 4n samples out: the 31-tap stage gives
// the sample eight back and the one half a sample after it, the 15-tap
// stage does the same on the result.
[[gnu::always_inline]] inline void upsample4x (Interpolator4x& state, const HalfBandTapSets& taps, const DoublePair* in,
                                                int n, DoublePair* out) noexcept
{
    DoublePair a[15 + maxKernelFrames], u[7 + 2 * maxKernelFrames], sums[2 * maxKernelFrames];
    std::copy_n (state.first, 15, a);
    std::copy_n (in, n, a + 15);
    std::copy_n (state.second, 7, u);
    // With the newest input of frame f at a[15 + f]: the sample eight back
    // is a[7 + f], the pairs around the half-sample point a[8 + f + k] and
    // a[7 + f - k].
    halfBandSums<1> (taps.long31, a, 8, 7, n, sums);
    for (int f = 0; f < n; ++f)
    {
        u[7 + 2 * f] = a[7 + f];
        u[8 + 2 * f] = 2.0 * sums[f];
    }
    halfBandSums<1> (taps.short15, u, 4, 3, 2 * n, sums);
    for (int j = 0; j < 2 * n; ++j)
    {
        out[2 * j] = u[3 + j];
        out[2 * j + 1] = 2.0 * sums[j];
    }
    std::copy_n (a + n, 15, state.first);
    std::copy_n (u + 2 * n, 7, state.second);
}

// 4n samples on the 4x grid back to n internal samples: the 15-tap stage is
// evaluated when the first and the third sample of each four arrive, the
// 31-tap stage when the first of its two arrives.
[[gnu::always_inline]] inline void downsample4x (Decimator4x& state, const HalfBandTapSets& taps, const DoublePair* in,
                                                  int n, DoublePair* out) noexcept
{
    DoublePair g[15 + 4 * maxKernelFrames], s[31 + 2 * maxKernelFrames], sums[2 * maxKernelFrames];
    std::copy_n (state.fine, 15, g);
    std::copy_n (in, 4 * n, g + 15);
    std::copy_n (state.coarse, 31, s);
    halfBandSums<2> (taps.short15, g, 8, 6, 2 * n, sums);
    for (int i = 0; i < 2 * n; ++i)
        s[31 + i] = 0.5 * g[7 + 2 * i] + sums[i];
    halfBandSums<2> (taps.long31, s, 16, 14, n, sums);
    for (int f = 0; f < n; ++f)
        out[f] = 0.5 * s[15 + 2 * f] + sums[f];
    std::copy_n (g + 4 * n, 15, state.fine);
    std::copy_n (s + 2 * n, 31, state.coarse);
}

// Four lookups of one curve side by side, lane by lane the same operations
// as lookupCurve: each lane's point is one load of its four doubles, the
// four points transposed into values, slopes and cubic terms.
[[gnu::always_inline]] inline void lookupQuad (const MagnetisationCurve& curve, const DoubleQuad& v, DoubleQuad& result) noexcept
{
    using Indices = std::int32_t __attribute__ ((vector_size (16)));
    dsp::BitsQuad bits;
    __builtin_memcpy (&bits, &v, sizeof bits);
    const dsp::BitsQuad sign = bits & INT64_MIN;
    bits &= INT64_MAX;
    DoubleQuad magnitude;
    __builtin_memcpy (&magnitude, &bits, sizeof magnitude);
    const DoubleQuad t = 512.0 * magnitude / (1.0 + magnitude);
    const DoubleQuad last = DoubleQuad {} + 511.0;
    const Indices j = __builtin_convertvector (t < 511.0 ? t : last, Indices); // not a number: 511
    const DoubleQuad u = t - __builtin_convertvector (j, DoubleQuad);
    // Each point straight into a register: a point assembled on the stack
    // first would be read back before its halves had left the store buffer.
    DoubleQuad p0, p1, p2, p3;
    __builtin_memcpy (&p0, &curve.points[j[0]], sizeof p0);
    __builtin_memcpy (&p1, &curve.points[j[1]], sizeof p1);
    __builtin_memcpy (&p2, &curve.points[j[2]], sizeof p2);
    __builtin_memcpy (&p3, &curve.points[j[3]], sizeof p3);
    const DoubleQuad low01 = __builtin_shufflevector (p0, p1, 0, 4, 2, 6);
    const DoubleQuad high01 = __builtin_shufflevector (p0, p1, 1, 5, 3, 7);
    const DoubleQuad low23 = __builtin_shufflevector (p2, p3, 0, 4, 2, 6);
    const DoubleQuad high23 = __builtin_shufflevector (p2, p3, 1, 5, 3, 7);
    const DoubleQuad y = __builtin_shufflevector (low01, low23, 0, 1, 4, 5);
    const DoubleQuad q2 = __builtin_shufflevector (low01, low23, 2, 3, 6, 7);
    const DoubleQuad slope = __builtin_shufflevector (high01, high23, 0, 1, 4, 5);
    const DoubleQuad q3 = __builtin_shufflevector (high01, high23, 2, 3, 6, 7);
    const DoubleQuad h = y + u * (slope + u * (q2 + u * q3));
    __builtin_memcpy (&bits, &h, sizeof bits);
    bits = (bits & INT64_MAX) | sign;
    __builtin_memcpy (&result, &bits, sizeof result);
}

// The recording of each 4x sample: the mean of the curve a quarter of the
// local slope either side of it, so that what a sample sweeps through
// between its neighbours is taken into account. y[-2] and y[-1] hold the
// path's two previous samples; count is even. Two samples of both channels
// at a time: the samples below them on one quad, above on another, so the
// two lookups' results add lane by lane. slopes (if not null) receives each
// sample's quarter slope d.
[[gnu::always_inline]] inline void magnetise (const MagnetisationCurve& curve, const DoublePair* y, int count,
                                               DoublePair* out, DoublePair* slopes) noexcept
{
    for (int i = 0; i < count; i += 2)
    {
        DoubleQuad now, newer, older;
        loadQuad (y + i, now);
        loadQuad (y + i - 1, newer);
        loadQuad (y + i - 2, older);
        const DoubleQuad d = (3.0 * now - 4.0 * newer + older) * 0.125;
        const DoubleQuad below = now - d, above = now + d;
        DoubleQuad low, high;
        lookupQuad (curve, below, low);
        lookupQuad (curve, above, high);
        const DoubleQuad recorded = 0.5 * (low + high);
        storeQuad (recorded, out + i);
        if (slopes != nullptr)
            storeQuad (d, slopes + i);
    }
}

// A path's 4x grid with its two previous samples in front, as magnetise
// reads it: samples from index 2 on.
struct FineGrid
{
    DoublePair* samples;

    FineGrid (DoublePair* buffer, const DoublePair (&history)[2]) noexcept : samples (buffer + 2)
    {
        buffer[0] = history[0];
        buffer[1] = history[1];
    }

    void keep (DoublePair (&history)[2], int count) const noexcept
    {
        history[0] = samples[count - 2];
        history[1] = samples[count - 1];
    }
};

constexpr double softLimitKnee = 1.437570324;
constexpr double softLimitRange = 0.147629676;

} // namespace

ORVIK_CLONE_FOR_AVX2
void Engine::processSample (CoefficientSet& set, int n, const DoublePair* x, const DoublePair* noise, DoublePair* y) noexcept
{
    const auto& taps = *halfBandTaps;
    auto& w = scratch;

    // Input electronics: a little second harmonic, the input coupling; on
    // THRU and INPUT, a soft limit before it towards 1.5852.
    const auto inputStage = [] (Svf& highPass, DoublePair s, bool limit) __attribute__ ((always_inline)) {
        DoublePair x1 = s + 0.004 * (s * s);
        if (limit)
            for (int ch = 0; ch < 2; ++ch)
            {
                const double magnitude = std::fabs (x1[ch]);
                if (magnitude > softLimitKnee)
                    x1[ch] = std::copysign (
                        softLimitKnee + softLimitRange * std::tanh ((magnitude - softLimitKnee) / softLimitRange), x1[ch]);
            }
        return dsp::pairFromLanes (highPass.highPass (dsp::lanesFromPair (x1)));
    };
    // Each recursive stage runs on local copies of its filters, whose states
    // then stay in registers from one sample to the next instead of going
    // through memory (the compiler cannot tell them apart from the arrays
    // written).
    const auto keepStates = [] (Svf& to, const Svf& from) __attribute__ ((always_inline)) {
        to.ic1 = from.ic1;
        to.ic2 = from.ic2;
    };

    if (set.path == pathThru || set.path == pathInput)
    {
        // The input stage as late as the tape chain's output.
        Svf highPass = set.inputHighPass;
        int index = set.bypassIndex;
        for (int f = 0; f < n; ++f)
        {
            const DoublePair x2 = inputStage (highPass, x[f], true);
            index = index == 0 ? CoefficientSet::bypassLength - 1 : index - 1;
            y[f] = set.bypassDelay[index];
            set.bypassDelay[index] = x2;
        }
        set.bypassIndex = index;
        keepStates (set.inputHighPass, highPass);
        return;
    }

    // Record amplifier: record equalisation and calibration.
    DoublePair* r = w.record;
    auto& e = w.biasRecord;
    {
        Svf highPass = set.inputHighPass;
        for (int f = 0; f < n; ++f)
            r[f] = inputStage (highPass, x[f], false);
        keepStates (set.inputHighPass, highPass);
    }
    if (set.recordHfEq.active)
    {
        InterpolatedShelfPair hfEq = set.recordHfEq;
        for (int f = 0; f < n; ++f)
            r[f] = hfEq.process (r[f]);
        set.recordHfEq = hfEq;
    }
    {
        OnePoleShelf nab = set.nabBoost, shelf1 = set.recordShelf1, shelf2 = set.recordShelf2;
        const double calGain = set.calGain;
        const bool nabLowBoost = set.nabLowBoost;
        for (int f = 0; f < n; ++f)
        {
            DoublePair v = r[f];
            if (nabLowBoost)
                v = nab.run (v);
            v = shelf2.run (shelf1.run (v));
            r[f] = v * calGain;
        }
        set.nabBoost.s = nab.s;
        set.recordShelf1.s = shelf1.s;
        set.recordShelf2.s = shelf2.s;
    }
    if (set.biasActive)
    {
        OnePoleShelf a1 = set.biasShelfA1, a2 = set.biasShelfA2, b1 = set.biasShelfB1, b2 = set.biasShelfB2;
        for (int f = 0; f < n; ++f)
        {
            const DoublePair level = r[f] / set.referenceLevel;
            e[0][f] = a2.run (a1.run (level));
            e[1][f] = b2.run (b1.run (level));
        }
        set.biasShelfA1.s = a1.s;
        set.biasShelfA2.s = a2.s;
        set.biasShelfB1.s = b1.s;
        set.biasShelfB2.s = b2.s;
    }

    // The tape, on the 4x grid.
    const int count = 4 * n;
    const FineGrid fine (w.fine, set.history);
    DoublePair *recorded = w.recorded, *slopes = w.slopes;
    upsample4x (set.up, taps, r, n, fine.samples);
    magnetise (*set.curve, fine.samples, count, recorded, set.biasActive ? slopes : nullptr);
    fine.keep (set.history, count);
    if (set.biasActive)
    {
        auto& biasRecorded = w.biasRecorded;
        const FineGrid fineA (w.biasFine, set.biasHistoryA);
        upsample4x (set.biasUpA, taps, e[0], n, fineA.samples);
        magnetise (*set.biasCurveA, fineA.samples, count, biasRecorded[0], nullptr);
        fineA.keep (set.biasHistoryA, count);
        const FineGrid fineB (w.biasFine, set.biasHistoryB);
        upsample4x (set.biasUpB, taps, e[1], n, fineB.samples);
        magnetise (*set.biasCurveB, fineB.samples, count, biasRecorded[1], nullptr);
        fineB.keep (set.biasHistoryB, count);
        const double ref = set.referenceLevel;
        for (int i = 0; i < count; i += 2)
        {
            // The nominal curve's recording of the main path, which the
            // two bias rows' recordings replace.
            DoubleQuad main, d, a, b, low, high, now;
            loadQuad (fine.samples + i, main);
            loadQuad (slopes + i, d);
            lookupQuad (*set.nominalCurve, DoubleQuad ((main - d) / ref), low);
            lookupQuad (*set.nominalCurve, DoubleQuad ((main + d) / ref), high);
            const DoubleQuad nominal = 0.5 * (low + high);
            loadQuad (biasRecorded[0] + i, a);
            loadQuad (biasRecorded[1] + i, b);
            a = a * (1.0 - set.biasFraction) * set.biasGainA;
            b = b * set.biasFraction * set.biasGainB;
            loadQuad (recorded + i, now);
            storeQuad (DoubleQuad (now + ref * (a + b - nominal)), recorded + i);
        }
    }
    DoublePair* z = w.played;
    downsample4x (set.down, taps, recorded, n, z);

    // Reproduce: the record equalisation taken off, the hiss the head picks
    // up, the head's responses and the alignment.
    {
        OnePoleShelf shelf2 = set.recordShelf2Inverse, shelf1 = set.recordShelf1Inverse, nab = set.nabBoostInverse;
        const double calGain = set.calGain, playbackGain = set.playbackGain;
        const bool nabLowBoost = set.nabLowBoost;
        for (int f = 0; f < n; ++f)
        {
            DoublePair v = shelf2.runInverse (z[f] / calGain);
            v = shelf1.runInverse (v);
            if (nabLowBoost)
                v = nab.runInverse (v);
            z[f] = (v + noise[f]) * playbackGain;
        }
        set.recordShelf2Inverse.s = shelf2.s;
        set.recordShelf1Inverse.s = shelf1.s;
        set.nabBoostInverse.s = nab.s;
    }
    {
        Svf highPass = set.playbackHighPass, bump = set.bumpBell, second = set.secondBell, third = set.thirdBell,
            lowPass = set.lowPass, notch = set.notch;
        OnePoleShelf shelf = set.playbackShelf;
        const bool notchActive = set.notchActive;
        for (int f = 0; f < n; ++f)
        {
            FloatLanes v = highPass.highPass (dsp::lanesFromPair (z[f]));
            v = dsp::lanesFromPair (bump.bell (v));
            v = dsp::lanesFromPair (second.bell (v));
            v = dsp::lanesFromPair (shelf.run (dsp::pairFromLanes (v)));
            v = dsp::lanesFromPair (third.bell (v));
            v = lowPass.lowPass (v);
            if (notchActive)
                v = notch.notch (v);
            y[f] = dsp::pairFromLanes (v);
        }
        keepStates (set.playbackHighPass, highPass);
        keepStates (set.bumpBell, bump);
        keepStates (set.secondBell, second);
        keepStates (set.thirdBell, third);
        keepStates (set.lowPass, lowPass);
        keepStates (set.notch, notch);
        set.playbackShelf.s = shelf.s;
    }
    for (auto* alignment : { &set.lfAlignment, &set.hfAlignment })
        if (alignment->active)
        {
            InterpolatedShelfPair pair = *alignment;
            for (int f = 0; f < n; ++f)
                y[f] = pair.process (y[f]);
            *alignment = pair;
        }
}

} // namespace orvik::tape
