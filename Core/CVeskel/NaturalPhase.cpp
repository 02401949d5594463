/*
 * Designs and runs a short FIR that brings the filter bank's digital response to the bands'
 * s-domain response. buildCorrection copies the bank's designs and arms a state machine;
 * designStep takes it from bands designed again, through the correction of each frequency bin, to
 * the time-domain kernels, with designProgress as the place to resume. The result goes into the
 * kernel set that is not in use, and finishDesign then switches to it or starts a cross-fade.
 * process flips activeSet when a fade ends. A successful prepare has to come first, since it sizes
 * the buffers and the transform the other methods index.
 */
#include "Core/CVeskel/NaturalPhase.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "Core/CVeskel/FilterBank.h"
#include "engine/dsp/Lanes.h"
#include "engine/util/TargetClones.h"

namespace orvik::veskel
{

using dsp::DoubleQuad;

namespace
{

constexpr double pi = std::numbers::pi;

// Design units the audio thread may spend per second of audio: a quarter
// of real time at the speed the design runs on this project's reference
// machine (bench/Core/CVeskel: about 4 ns a unit on a quiet core), counted
// at 5 ns so that a step of a 64-sample callback stays within a quarter of
// the callback's time on a busy machine too.
constexpr double unitsPerAudioSecond = 0.25 / 5e-9;

// A complex value as its parts, multiplied without the library's checks
// for special values (a non-finite result is dealt with by the caller).
struct Value
{
    double re = 1.0, im = 0.0;

    void times (double r, double i) noexcept
    {
        // The new real part waits in t because the imaginary part still needs the old one: 1 + 2j
        // times 3 + 4j gives -5 and 10.
        const double t = re * r - im * i;
        im = re * i + im * r;
        re = t;
    }

    std::complex<double> over (const Value& d) const noexcept
    {
        // Multiplies by the conjugate over the squared size. A zero divisor ends in 0 times
        // infinity, a NaN, which analogCascade tests for.
        const double inv = 1.0 / (d.re * d.re + d.im * d.im);
        return { (re * d.re + im * d.im) * inv, (im * d.re - re * d.im) * inv };
    }
};

// x = j f / f0 in every section's own normalisation; the numerators and
// the denominators multiplied apart, one division at the end (section by
// section where a product would overflow).
std::complex<double> analogCascade (const BandDesign& d, double f) noexcept
{
    // The gain seeds the numerator here and the product in the fallback below, so either path
    // applies it exactly once.
    Value num { d.gain, 0.0 }, den;
    for (int i = 0; i < d.count; ++i)
    {
        const auto& s = d.sections[(std::size_t) i];
        const double x = f / s.f0;
        const double x2 = x * x;
        num.times (s.N0 - s.N2 * x2, s.N1 * x);
        den.times (s.D0 - s.D2 * x2, s.D1 * x);
    }
    const auto h = num.over (den);
    if (std::isfinite (h.real()) && std::isfinite (h.imag()))
        return h;
    // Two sections of 1e100 over 1e100 multiply to 1e200 each way, and the square of that in
    // over() leaves the range of a double. Divided one at a time, each gives 1.
    Value product { d.gain, 0.0 };
    for (int i = 0; i < d.count; ++i)
    {
        const auto& s = d.sections[(std::size_t) i];
        const double x = f / s.f0;
        const double x2 = x * x;
        const Value n { s.N0 - s.N2 * x2, s.N1 * x };
        const auto q = n.over ({ s.D0 - s.D2 * x2, s.D1 * x });
        product.times (q.real(), q.imag());
    }
    return { product.re, product.im };
}

// The digital sections at z^-1 = (c1, -s1), z^-2 = (c2, -s2); their
// polynomials stay small, so the products never overflow.
std::complex<double> digitalCascade (const BandDesign& d, double c1, double s1, double c2, double s2) noexcept
{
    Value num, den;
    for (int i = 0; i < d.count; ++i)
    {
        const auto& s = d.sections[(std::size_t) i];
        num.times (s.b0 + s.b1 * c1 + s.b2 * c2, -(s.b1 * s1 + s.b2 * s2));
        den.times (1.0 + s.a1 * c1 + s.a2 * c2, -(s.a1 * s1 + s.a2 * s2));
    }
    return num.over (den);
}

void scale (ResponseMatrix& m, std::complex<double> h) noexcept
{
    for (auto& row : m)
        for (auto& e : row)
            e *= h;
}

bool isFinite (std::complex<double> v) noexcept
{
    return std::isfinite (v.real()) && std::isfinite (v.imag());
}

// The dot product of L doubles (L a multiple of 16), in four quads.
[[gnu::always_inline]] inline double dot (const double* k, const double* x, int n) noexcept
{
    // The history window starts at any index, so the quads are loaded through memcpy, which needs
    // no alignment. Four separate sums let the additions of one round go ahead without waiting for
    // each other.
    DoubleQuad s0 {}, s1 {}, s2 {}, s3 {};
    for (int i = 0; i < n; i += 16)
    {
        DoubleQuad a0, a1, a2, a3, b0, b1, b2, b3;
        std::memcpy (&a0, k + i, sizeof a0);
        std::memcpy (&a1, k + i + 4, sizeof a1);
        std::memcpy (&a2, k + i + 8, sizeof a2);
        std::memcpy (&a3, k + i + 12, sizeof a3);
        std::memcpy (&b0, x + i, sizeof b0);
        std::memcpy (&b1, x + i + 4, sizeof b1);
        std::memcpy (&b2, x + i + 8, sizeof b2);
        std::memcpy (&b3, x + i + 12, sizeof b3);
        s0 += a0 * b0;
        s1 += a1 * b1;
        s2 += a2 * b2;
        s3 += a3 * b3;
    }
    const DoubleQuad s = (s0 + s1) + (s2 + s3);
    return (s[0] + s[1]) + (s[2] + s[3]);
}

// Borrowed pointers into the corrector's kernels, valid until prepare sizes that vector again.
// When cross is false, entries 1 and 2 are left out of the sums, which halves the dot products for
// stereo.
struct KernelSet
{
    const double* entry[4];
    bool cross;
};

// One block through the correction: each sample written twice into its
// history, then the dot products of the last L inputs with the active set
// and, while fading, the new one. Stops after the sample that ends a fade
// (the rest plays the new set alone); returns the samples it ran.
ORVIK_CLONE_FOR_AVX2
int correctBlock (const KernelSet& active, const KernelSet& next, bool fading, int fadeLength, int& fadePosition,
                  bool stereo, double* historyLeft, double* historyRight, int length, int& position, float* left,
                  float* right, int n) noexcept
{
    int p = position;
    int i = 0;
    while (i < n)
    {
        const double l = left[i];
        // The second copy makes the last L inputs one unbroken run, so dot never has to wrap. With
        // L = 128 and p = 5 the sample goes to 5 and 133, and the window from 6 to 133 runs from
        // oldest to newest. The newest input therefore meets the last kernel element, which is tap
        // 0.
        historyLeft[p] = historyLeft[p + length] = l;
        const double* hl = historyLeft + p + 1;
        const double* hr = historyRight + p + 1;
        double yl = dot (active.entry[0], hl, length);
        double yr = 0.0;
        if (stereo)
        {
            const double r = right[i];
            historyRight[p] = historyRight[p + length] = r;
            yr = dot (active.entry[3], hr, length);
            if (active.cross)
            {
                yl += dot (active.entry[1], hr, length);
                yr += dot (active.entry[2], hl, length);
            }
        }
        bool ended = false;
        if (fading)
        {
            // The new set reads the same history, so it starts with a full window of past input
            // and needs no warm-up.
            double nl = dot (next.entry[0], hl, length);
            double nr = 0.0;
            if (stereo)
            {
                nr = dot (next.entry[3], hr, length);
                if (next.cross)
                {
                    nl += dot (next.entry[1], hr, length);
                    nr += dot (next.entry[2], hl, length);
                }
            }
            // Counting up before use gives the first faded sample a weight of 1 / fadeLength and
            // the last a weight of 1, so the switch to the new set that follows makes no step.
            const int k = ++fadePosition;
            yl = yl + (nl - yl) * k / fadeLength;
            yr = yr + (nr - yr) * k / fadeLength;
            ended = k >= fadeLength;
        }
        left[i] = (float) yl;
        if (stereo)
            right[i] = (float) yr;
        // Position and sample count move on before the fade's end is tested, so the sample that
        // ends the fade is counted and the caller resumes at the one after it.
        if (++p == length)
            p = 0;
        ++i;
        if (ended)
            break;
    }
    position = p;
    return i;
}

} // namespace

bool NaturalPhaseCorrector::prepare (int channelCount, double rate)
{
    // The length grows with the rate so that the filter spans a similar time: 128 taps at 48 kHz,
    // 256 at 96 kHz and 512 at 192 kHz all last about 2.7 ms.
    const int l = rate > 100000.0 ? 512 : rate > 50000.0 ? 256 : 128;
    int order = 0;
    while ((1 << order) < 4 * l)
        ++order;
    // The plan is set up in a local first, so a refusal returns before any member has changed. For
    // L = 128 the transform has 512 points, order 9.
    FftPlan plan;
    if (! fftSetup (plan, order))
        return false;
    transform = std::move (plan);
    sampleRate = rate;
    channels = channelCount;
    length = l;
    transformSize = 4 * l;
    kernels.assign (2 * 4 * (std::size_t) l, 0.0);
    historyLeft.assign (2 * (std::size_t) l, 0.0);
    historyRight.assign (2 * (std::size_t) l, 0.0);
    transformBuffer.assign ((std::size_t) transformSize, {});
    correction.assign (4 * ((std::size_t) transformSize / 2 + 1), {});
    // The window is 0 at t = 0 and 1 at t = L / 2, the tap where the correction is centred.
    blackman.resize ((std::size_t) l);
    for (int t = 0; t < l; ++t)
        blackman[(std::size_t) t] = 0.42 - 0.5 * std::cos (2.0 * pi * t / l) + 0.08 * std::cos (4.0 * pi * t / l);
    fadeLength = std::max (1, (int) std::ceil (0.02 * rate));
    fadePosition = 0;
    fading = false;
    position = 0;
    activeSet = 0;
    crossTerms[0] = crossTerms[1] = 0;
    // A pure delay of L / 2: tap L / 2, stored time-reversed.
    kernels[(std::size_t) (l / 2 - 1)] = 1.0;
    // The same delay for right to right, entry 3 of set 0. Set 1 stays all zeros until a design
    // fills it.
    kernels[3 * (std::size_t) l + (std::size_t) (l / 2 - 1)] = 1.0;
    designState = idle;
    unitsSpent = 0;
    initialiseBandDesigns (designs);
    return true;
}

std::int64_t NaturalPhaseCorrector::stepBudget (int samples) const noexcept
{
    // At least one unit, so that each step makes progress however few samples it is given. 64
    // samples at 48 kHz give 66666 units.
    return std::max<std::int64_t> (1, (std::int64_t) (samples * unitsPerAudioSecond / sampleRate));
}

void NaturalPhaseCorrector::buildCorrection (const Settings& bankSettings, const std::array<BandDesign, bandSlots>& bankDesigns,
                                             Arrival how) noexcept
{
    arrival = how;
    totalSections = 0;
    for (std::size_t i = 0; i < bandSlots; ++i)
    {
        const auto& band = bankSettings.bands[i];
        // Bands and placements are copied because the design may go on in later calls, after the
        // caller's settings have changed.
        bands[i] = band;
        placements[i] = band.placement;
        // The bank designs a dynamic band with the cheaper fit; the
        // correction takes every band at its static design.
        const bool bankDynamic = band.active && band.dynamic && isGainShape (band.shape) && band.range != 0.0;
        redesign[i] = bankDynamic ? 1 : 0;
        if (bankDynamic)
            resetSectionCascade (designs[i]);
        else
            designs[i] = bankDesigns[i];
    }
    // A design already under way is abandoned; a fade running ends on the
    // set it was fading to.
    if (fading)
    {
        // During a fade both sets are being played, so neither may be overwritten. Ending the fade
        // on the newer one frees the older, and this has to happen before targetSet is chosen.
        activeSet = 1 - activeSet;
        fading = false;
    }
    targetSet = 1 - activeSet;
    designProgress = 0;
    designState = redesigning;
    // The budget is far larger than a design can use, so it runs to its end inside this call.
    if (how == Arrival::now)
        while (designing())
            designStep (std::numeric_limits<std::int64_t>::max() / 2);
}

void NaturalPhaseCorrector::designStep (std::int64_t budget) noexcept
{
    const std::int64_t given = budget;
    const int w = transformSize;
    const int half = w / 2;
    const auto stride = (std::size_t) half + 1;
    // One call can pass through several states. The budget is tested before each band, bin or
    // entry, not during it, so a call may overrun by at most one such item.
    while (budget > 0 && designState != idle)
    {
        switch (designState)
        {
            case redesigning:
            {
                while (budget > 0 && designProgress < (int) bandSlots)
                {
                    // Progress moves on before the skip, so a band that keeps the bank's design
                    // costs nothing. With 66666 units, eleven redesigns of 6144 fit in one call,
                    // the last one taking the budget below zero.
                    const auto i = (std::size_t) designProgress++;
                    if (redesign[i] == 0)
                        continue;
                    designBandFilter (designs[i], bands[i], false, sampleRate, 0.0);
                    budget -= redesignUnits;
                }
                if (designProgress < (int) bandSlots)
                    break;
                // Sections are counted only now, because designing a band again can change its
                // count, and the cost of a bin depends on the total.
                totalSections = 0;
                for (const auto& d : designs)
                    totalSections += d.count;
                designProgress = 0;
                designCrossTerms = false;
                designState = bins;
                break;
            }
            case bins:
            {
                // Each section is evaluated twice, once analog and once digital. With 12 sections
                // a bin costs 25 units, and the 257 bins of a 512-point transform cost 6425.
                const std::int64_t cost = 1 + 2 * (std::int64_t) totalSections;
                while (budget > 0 && designProgress <= half)
                {
                    const int k = designProgress++;
                    // Bins 0 to W / 2 run from DC to half the sample rate; the upper half of the
                    // spectrum is mirrored later.
                    const double f = sampleRate * k / w;
                    const double omega = 2.0 * pi * f / sampleRate;
                    const double c1 = std::cos (omega), s1 = std::sin (omega);
                    const double c2 = std::cos (2.0 * omega), s2 = std::sin (2.0 * omega);
                    ResponseMatrix a = identityResponse(), d = identityResponse();
                    // Stereo bands scale the whole matrix: a run of them
                    // multiplies into one value first.
                    Value runA, runD;
                    bool run = false;
                    for (std::size_t b = 0; b < bandSlots; ++b)
                    {
                        const auto& design = designs[b];
                        if (design.count == 0)
                            continue;
                        const auto ha = analogCascade (design, f);
                        const auto hd = digitalCascade (design, c1, s1, c2, s2);
                        if (placements[b] == stereo)
                        {
                            runA.times (ha.real(), ha.imag());
                            runD.times (hd.real(), hd.imag());
                            run = true;
                            continue;
                        }
                        // Any other placement acts on the matrix itself, so the pending run is
                        // folded in first and the run values go back to 1.
                        if (run)
                        {
                            scale (a, { runA.re, runA.im });
                            scale (d, { runD.re, runD.im });
                            runA = runD = Value {};
                            run = false;
                        }
                        a = applyPlacementResponse (placements[b], ha, a);
                        d = applyPlacementResponse (placements[b], hd, d);
                    }
                    if (run)
                    {
                        scale (a, { runA.re, runA.im });
                        scale (d, { runD.re, runD.im });
                    }
                    // The determinant of D is a divisor below. Where the bank's response comes
                    // close to zero it is raised to a size of 1e-6 with its phase kept, or set to
                    // 1e-6 if it is exactly zero, so the inverse stays bounded.
                    auto det = d[0][0] * d[1][1] - d[0][1] * d[1][0];
                    const double size = std::abs (det);
                    if (size < 1e-6)
                        det = size > 0.0 ? det * (1e-6 / size) : std::complex<double> (1e-6, 0.0);
                    const auto inv = 1.0 / det;
                    std::complex<double> c[4] = {
                        (a[0][0] * d[1][1] - a[0][1] * d[1][0]) * inv,  // left to left
                        (a[0][1] * d[0][0] - a[0][0] * d[0][1]) * inv,  // right to left
                        (a[1][0] * d[1][1] - a[1][1] * d[1][0]) * inv,  // left to right
                        (a[1][1] * d[0][0] - a[1][0] * d[0][1]) * inv,  // right to right
                    };
                    // Delays the correction by L / 2 samples so that taps before and after its
                    // centre both fit. As W is 4L, each bin turns the phase back by a further 45
                    // degrees.
                    const auto delay = std::polar (1.0, -2.0 * pi * k * (length / 2) / w);
                    for (int e = 0; e < 4; ++e)
                    {
                        auto& v = c[e];
                        // A bin that could not be computed falls back to no correction: 1 on the
                        // diagonal, 0 across the channels.
                        if (! isFinite (v))
                            v = (e == 0 || e == 3) ? 1.0 : 0.0;
                        const double m = std::abs (v);
                        // Caps the boost at about 30 dB with the phase kept. The division by the
                        // determinant can ask for far more where the bank's response is nearly
                        // zero.
                        if (m > 31.62)
                            v *= 31.62 / m;
                        // One bin with real coupling is enough to set the flag for the whole
                        // design. The threshold keeps rounding residue from doubling the work in
                        // correctBlock.
                        if ((e == 1 || e == 2) && m > 1e-9)
                            designCrossTerms = true;
                        correction[(std::size_t) e * stride + (std::size_t) k] = v * delay;
                    }
                    budget -= cost;
                }
                if (designProgress <= half)
                    break;
                designProgress = 0;
                designState = entries;
                break;
            }
            case entries:
            {
                // One entry per turn. A transform is not split between calls, so this is the
                // largest single piece of work in the state.
                const int e = designProgress++;
                double* target = kernels.data() + ((std::size_t) targetSet * 4 + (std::size_t) e) * (std::size_t) length;
                const bool diagonal = e == 0 || e == 3;
                // Mono plays entry 0 alone, and without coupling the cross entries are zero. They
                // are still cleared, since the set may hold taps from an earlier design, and they
                // use no budget.
                if ((channels == 1 && e != 0) || (! diagonal && ! designCrossTerms))
                    std::fill (target, target + length, 0.0);
                else
                {
                    const auto* spectrum = correction.data() + (std::size_t) e * stride;
                    auto* x = transformBuffer.data();
                    for (int k = 0; k <= half; ++k)
                        x[k] = spectrum[k];
                    // The upper bins are the conjugates of the lower ones, which makes the result
                    // real. Bins 0 and W / 2 have no partner and are left out of the loop.
                    for (int k = 1; k < half; ++k)
                        x[w - k] = std::conj (spectrum[k]);
                    fftExecute (transform, x, true);
                    // Only the first L of the W points are kept, tapered by the window so that the
                    // cut leaves no hard edge. Dividing by w scales the inverse transform, and tap
                    // t goes to index L - 1 - t to match the order of the history.
                    for (int t = 0; t < length; ++t)
                        target[length - 1 - t] = x[t].real() / w * blackman[(std::size_t) t];
                    int order = 0;
                    while ((1 << order) < w)
                        ++order;
                    // Counts the butterflies plus two passes over the buffer: 256 x 9 + 1024 =
                    // 3328 units at W = 512.
                    budget -= (std::int64_t) half * order + 2 * w;
                }
                if (designProgress == 4)
                    finishDesign();
                break;
            }
            default: designState = idle; break;
        }
    }
    unitsSpent += given - budget;
}

void NaturalPhaseCorrector::finishDesign() noexcept
{
    // Stored per set, as during a fade one set may couple the channels and the other not.
    crossTerms[targetSet] = designCrossTerms ? 1 : 0;
    designState = idle;
    if (arrival == Arrival::fading)
    {
        // activeSet stays on the old set here; process flips it once the fade has run.
        fading = true;
        fadePosition = 0;
    }
    else
        activeSet = targetSet;
}

void NaturalPhaseCorrector::clearSignal() noexcept
{
    std::fill (historyLeft.begin(), historyLeft.end(), 0.0);
    std::fill (historyRight.begin(), historyRight.end(), 0.0);
    position = 0;
    // A fade cut short counts as finished, so the set it was heading for becomes the active one
    // and the newest correction is not lost.
    if (fading)
        activeSet = 1 - activeSet;
    fading = false;
    fadePosition = 0;
}

void NaturalPhaseCorrector::process (float* const* ch, int sampleCount) noexcept
{
    const bool stereo = channels == 2;
    int done = 0;
    while (done < sampleCount)
    {
        // The sets are looked up again on each pass because a fade may end inside the block. With
        // 10 samples of fade left in a block of 64, the first pass runs 10 and the second plays
        // the remaining 54 on the new set alone.
        const int s = activeSet;
        const KernelSet active { { kernel (s, 0), kernel (s, 1), kernel (s, 2), kernel (s, 3) }, crossTerms[s] != 0 };
        const KernelSet next { { kernel (1 - s, 0), kernel (1 - s, 1), kernel (1 - s, 2), kernel (1 - s, 3) },
                               crossTerms[1 - s] != 0 };
        done += correctBlock (active, next, fading, fadeLength, fadePosition, stereo, historyLeft.data(),
                              historyRight.data(), length, position, ch[0] + done, stereo ? ch[1] + done : nullptr,
                              sampleCount - done);
        if (fading && fadePosition >= fadeLength)
        {
            activeSet = 1 - activeSet;
            fading = false;
            fadePosition = 0;
        }
    }
}

} // namespace orvik::veskel
