/*
 * Runs one or two channels through a long linear-phase FIR whose kernels come from the bands'
 * magnitude responses, by uniformly partitioned overlap-save convolution. After prepare has sized
 * the buffers, startKernelBuild designs the bands and buildKernelStep turns them, within a work
 * budget, into spectra in the kernel set that is not sounding. Meanwhile process gathers input,
 * and each full partition is transformed, multiplied by the active set and returned one partition
 * later. When both ready flags are up, the next partition fades from the old set to the new one.
 * Build and audio share the partition buffer and the flags without locks, so their calls must not
 * overlap.
 */
#include "Core/CVeskel/LinearPhase.h"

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
using dsp::FloatOctet;

namespace
{

constexpr double pi = std::numbers::pi;

// Subtracting 1 flips the lowest set bit and the zeros below it, so the AND is zero only for a
// single set bit: 8 & 7 = 0, but 12 & 11 = 8. Zero would pass the AND, hence n > 0.
bool isPowerOfTwo (int n) noexcept
{
    return n > 0 && (n & (n - 1)) == 0;
}

// Smallest order with 2^order >= n, so 1024 gives 10 and 1 gives 0. prepare passes only powers of
// two, for which the result is exact and the shift stays within int.
int orderOf (int n) noexcept
{
    int order = 0;
    while ((1 << order) < n)
        ++order;
    return order;
}

// One partition's products added into the accumulators: the complex
// product of an input spectrum and a kernel in single precision, its sum
// in double. floats is a multiple of 8 (four complex values).
ORVIK_CLONE_FOR_AVX2
void accumulateProducts (double* accumulator, const float* x, const float* k, int floats) noexcept
{
    // Negates the real lanes of the crossed product, which turns the lane-wise addition into the
    // subtraction that a complex product needs.
    const FloatOctet sign { -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f, -1.0f, 1.0f };
    for (int i = 0; i < floats; i += 8)
    {
        FloatOctet a, b;
        dsp::loadOctet (x + i, a);
        dsp::loadOctet (k + i, b);
        // With a = 1 + 2j and b = 3 + 4j: re = (3, 3), im = (4, 4) and swapped = (2, 1), so the
        // product is (3, 6) + (-8, 4) = (-5, 10), which is -5 + 10j.
        const FloatOctet re = __builtin_shufflevector (b, b, 0, 0, 2, 2, 4, 4, 6, 6);
        const FloatOctet im = __builtin_shufflevector (b, b, 1, 1, 3, 3, 5, 5, 7, 7);
        const FloatOctet swapped = __builtin_shufflevector (a, a, 1, 0, 3, 2, 5, 4, 7, 6);
        // (ar br - ai bi, ai br + ar bi), each product and sum rounded once.
        const FloatOctet product = a * re + (swapped * im) * sign;
        const DoubleQuad low = __builtin_convertvector (__builtin_shufflevector (product, product, 0, 1, 2, 3), DoubleQuad);
        const DoubleQuad high = __builtin_convertvector (__builtin_shufflevector (product, product, 4, 5, 6, 7), DoubleQuad);
        DoubleQuad s0, s1;
        // memcpy makes these unaligned loads and stores, so the accumulator needs no particular
        // alignment.
        std::memcpy (&s0, accumulator + i, sizeof s0);
        std::memcpy (&s1, accumulator + i + 4, sizeof s1);
        s0 += low;
        s1 += high;
        std::memcpy (accumulator + i, &s0, sizeof s0);
        std::memcpy (accumulator + i + 4, &s1, sizeof s1);
    }
}

// The partitions' products for one output channel, a tile of bins at a
// time so that its accumulators stay in the first-level cache.
void accumulateChannel (double* accumulator, const float* const* inputs, const float* const* kernelRows, int partitions,
                        int floats) noexcept
{
    // Counted in floats, that is 256 bins, or 4 KiB of double accumulators. It must stay a
    // multiple of 8, as accumulateProducts steps by eight: 1032 floats run as 512, 512 and 8.
    constexpr int tile = 512;
    for (int from = 0; from < floats; from += tile)
    {
        const int n = std::min (tile, floats - from);
        for (int j = 0; j < partitions; ++j)
            accumulateProducts (accumulator + from, inputs[j] + from, kernelRows[j] + from, n);
    }
}

// |H| of one design at f Hz: |gain| times the root of the product of its
// sections' s-domain powers.
double designMagnitude (const BandDesign& d, double f) noexcept
{
    // At s = jx the even powers are real and the odd one imaginary, so each power is a ratio of
    // two sums of squares and one root at the end serves all sections. A pole exactly at f divides
    // by zero; buildKernelStep replaces the non-finite result.
    double power = 1.0;
    for (int i = 0; i < d.count; ++i)
    {
        const auto& s = d.sections[(std::size_t) i];
        const double x = f / s.f0;
        const double x2 = x * x;
        const double nr = s.N0 - s.N2 * x2, ni = s.N1 * x;
        const double dr = s.D0 - s.D2 * x2, di = s.D1 * x;
        power *= (nr * nr + ni * ni) / (dr * dr + di * di);
    }
    return std::fabs (d.gain) * std::sqrt (power);
}

// P x M for the real placement matrix P of magnitude h.
void placeMagnitude (std::int32_t placement, double h, double (&m)[2][2]) noexcept
{
    // Mid scales the sum of the channels and leaves their difference alone, side the reverse. For
    // h = 2 mid gives rows (1.5, 0.5) and (0.5, 1.5): input (1, 1) becomes (2, 2) while (1, -1) is
    // unchanged. Side has -0.5 off the diagonal and swaps the two outcomes.
    double p[2][2] = { { h, 0.0 }, { 0.0, h } };
    switch (placement)
    {
        case left: p[1][1] = 1.0; break;
        case right: p[0][0] = 1.0; break;
        case mid:
            p[0][0] = p[1][1] = (1.0 + h) / 2.0;
            p[0][1] = p[1][0] = (h - 1.0) / 2.0;
            break;
        case side:
            p[0][0] = p[1][1] = (1.0 + h) / 2.0;
            p[0][1] = p[1][0] = (1.0 - h) / 2.0;
            break;
        default: break;
    }
    // A separate result is needed because both output rows read both old rows of m. Multiplying
    // from the left makes a later band act on the output of the earlier ones.
    double out[2][2];
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c)
            out[r][c] = p[r][0] * m[0][c] + p[r][1] * m[1][c];
    std::memcpy (m, out, sizeof out);
}

} // namespace

// Keeps only pointers, so the plan and the buffer must stay in place, and the buffer untouched by
// others, until the transform has finished. A plan of size zero counts as finished at once.
void SteppedTransform::arm (const FftPlan& p, std::complex<double>* d, bool inv) noexcept
{
    plan = &p;
    data = reinterpret_cast<double*> (d);
    inverse = inv;
    phase = p.size > 0 ? swaps : done;
    index = 0;
    half = 1;
}

// Advances the transform by at most the given units and returns those used; phase, index and half
// hold the place for the next call. One unit is one index of the reordering or one butterfly, so N
// = 8 takes 8 + 3 x 4 = 20. The result is not scaled, even for the inverse.
std::int64_t SteppedTransform::run (std::int64_t units) noexcept
{
    if (phase == done || units <= 0)
        return 0;
    const int n = plan->size;
    const int* reversed = plan->bitReverse.data();
    const double* tw = reinterpret_cast<const double*> (plan->twiddles.data());
    std::int64_t used = 0;

    if (phase == swaps)
    {
        const int end = (int) std::min<std::int64_t> (n, index + units);
        for (int i = index; i < end; ++i)
        {
            const int j = reversed[i];
            // Each pair comes up twice, as (i, j) and (j, i); swapping both times would undo the
            // reordering.
            if (i < j)
            {
                std::swap (data[2 * i], data[2 * j]);
                std::swap (data[2 * i + 1], data[2 * j + 1]);
            }
        }
        used += end - index;
        index = end;
        if (index < n)
            return used;
        phase = butterflies;
        index = 0;
        half = 1;
    }

    // Butterfly t of a stage of half span h: block t / h, offset t % h, its
    // twiddle (t % h) x N / 2h. The product (wr xr - wi xi, wr xi + wi xr)
    // with the twiddle conjugated for the inverse, then the sum and the
    // difference: the kit's roundings.
    const int butterfliesPerStage = n / 2;
    while (used < units)
    {
        const int stride = n / (2 * half);
        // A stage may stop at any butterfly. Resuming at t = 5 with half = 2 gives block 2 and
        // offset 1, which is the pair of elements 9 and 11.
        const int end = (int) std::min<std::int64_t> (butterfliesPerStage, index + (units - used));
        int t = index;
        int block = t / half;
        int k0 = t - block * half;
        while (t < end)
        {
            // Goes to the end of the block or of the allowance, whichever comes first; later
            // blocks of the same call start at offset 0.
            const int k1 = std::min (half, k0 + (end - t));
            double* lo = data + 2 * (block * 2 * half);
            double* hi = lo + 2 * half;
            for (int k = k0; k < k1; ++k)
            {
                const double wr = tw[2 * k * stride];
                const double wi = inverse ? -tw[2 * k * stride + 1] : tw[2 * k * stride + 1];
                const double xr = hi[2 * k], xi = hi[2 * k + 1];
                const double tr = xr * wr - xi * wi;
                const double ti = xi * wr + xr * wi;
                const double ar = lo[2 * k], ai = lo[2 * k + 1];
                hi[2 * k] = ar - tr;
                hi[2 * k + 1] = ai - ti;
                lo[2 * k] = ar + tr;
                lo[2 * k + 1] = ai + ti;
            }
            t += k1 - k0;
            ++block;
            k0 = 0;
        }
        used += end - index;
        index = end;
        // Short of a full stage only when the units ran out, so index must survive for the next
        // call.
        if (index < butterfliesPerStage)
            break;
        index = 0;
        half *= 2;
        // The last stage has half = N/2, so doubling to N means that every stage has run.
        if (half >= n)
        {
            phase = done;
            break;
        }
    }
    return used;
}

// Sizes and plans are checked before any member changes, so a refused call leaves the previous
// setup usable. Both lengths being powers of two makes the kernel a whole number of partitions.
// The vectors get their sizes here and the later methods only overwrite them, so this must not run
// alongside process or a build.
bool LinearPhaseConvolver::prepare (int channelCount, int kernel, int partition, double rate)
{
    if (partition <= 0 || kernel / partition <= 0 || ! isPowerOfTwo (2 * partition) || ! isPowerOfTwo (kernel))
        return false;
    FftPlan small, large;
    if (! fftSetup (small, orderOf (2 * partition)) || ! fftSetup (large, orderOf (kernel)))
        return false;
    partitionTransform = std::move (small);
    kernelTransform = std::move (large);

    sampleRate = rate;
    channels = channelCount;
    kernelLength = kernel;
    partitionLength = partition;
    partitionCount = kernel / partition;
    partitionFftSize = 2 * partition;
    binCount = partition + 1;
    // Rounded up to four bins so that the eight-float steps end exactly at the row's end: a
    // partition of 256 has 257 bins, stored as 260. The padding bins stay zero and add nothing.
    rowStride = (binCount + 3) / 4 * 4;
    // Stereo stores a 2 x 2 matrix, row by row: left from left, left from right, right from left,
    // right from right. Mono needs only the first.
    entriesStored = channelCount == 2 ? 4 : 1;

    const auto row = (std::size_t) rowStride * 2;
    const auto k = (std::size_t) partitionCount;
    const auto p = (std::size_t) partition;
    inputSpectraLeft.assign (k * row, 0.0f);
    inputSpectraRight.assign (channelCount == 2 ? k * row : 0u, 0.0f);
    // The factor 2 is for the two sets: one sounds while the other is being built.
    kernels.assign (2 * (std::size_t) entriesStored * k * row, 0.0f);
    for (auto* v : { &previousLeft, &previousRight, &currentLeft, &currentRight, &outputLeft, &outputRight })
        v->assign (p, 0.0f);
    accumulatorLeft.assign (row, 0.0);
    accumulatorRight.assign (row, 0.0);
    fadeOldLeft.assign (p, 0.0);
    fadeOldRight.assign (p, 0.0);
    partitionBuffer.assign (2 * p, {});
    kernelBuffer.assign ((std::size_t) kernel, {});
    kernelTaps.assign ((std::size_t) kernel, 0.0);
    magnitude.assign (4 * ((std::size_t) kernel / 2 + 1), 0.0);
    // Half the window is enough because it is symmetric about N/2. It rises from about 0 at t = 0
    // (0.42 - 0.5 + 0.08) to 1 at t = N/2 (0.42 + 0.5 + 0.08).
    blackman.resize ((std::size_t) kernel / 2 + 1);
    for (int t = 0; t <= kernel / 2; ++t)
        blackman[(std::size_t) t] = 0.42 - 0.5 * std::cos (2.0 * pi * t / kernel) + 0.08 * std::cos (4.0 * pi * t / kernel);

    crossTerms[0] = crossTerms[1] = 0;
    identicalChannels[0] = identicalChannels[1] = 0;
    initialiseBandDesigns (designs);
    designCount = totalSections = 0;
    // The active set is all zeros at this point, so the output is silent until a first build has
    // been taken over.
    position = slot = activeSet = 0;
    buildSet = 1;
    buildProgress = buildEntry = 0;
    newKernelsReady[0] = newKernelsReady[1] = 0;
    buildState = idle;
    unitsSpent = 0;
    return true;
}

// Rows are ordered by set, then entry, then partition. In stereo with 8 partitions, set 1, entry
// 3, partition 2 is row (1 x 4 + 3) x 8 + 2 = 58 of 64.
float* LinearPhaseConvolver::kernelRow (int set, int entry, int j) noexcept
{
    const auto row = (std::size_t) rowStride * 2;
    return kernels.data() + (((std::size_t) set * (std::size_t) entriesStored + (std::size_t) entry) * (std::size_t) partitionCount + (std::size_t) j) * row;
}

// The cast is harmless because kernelRow only computes an address and changes no member.
const float* LinearPhaseConvolver::kernelPartition (int set, int entry, int j) const noexcept
{
    return const_cast<LinearPhaseConvolver*> (this)->kernelRow (set, entry, j);
}

float* LinearPhaseConvolver::spectrumRow (std::vector<float>& line, int s) noexcept
{
    return line.data() + (std::size_t) s * (std::size_t) rowStride * 2;
}

// Restarts the build from the given bands, dropping one that is unfinished or finished but not yet
// taken over. The active set is left alone, so the sound goes on unchanged until the new kernels
// are complete.
void LinearPhaseConvolver::startKernelBuild (const std::array<Band, bandSlots>& bands) noexcept
{
    // Only the s-domain sections shape the kernels.
    const AnalogOnlyDesignScope curvesOnly;
    designCount = totalSections = 0;
    for (const auto& band : bands)
    {
        auto& d = designs[(std::size_t) designCount];
        designBandFilter (d, band, false, sampleRate, 0.0);
        // designCount has not advanced, so the next band reuses this slot and the designs stay
        // packed, in step with their placements.
        if (d.count == 0)
            continue;
        placements[(std::size_t) designCount] = band.placement;
        totalSections += d.count;
        ++designCount;
    }
    buildState = magnitudes;
    buildProgress = 0;
    buildEntry = 0;
    buildSet = 1 - activeSet;
    newKernelsReady[0] = newKernelsReady[1] = 0;
}

// Valid only once the magnitudes state has set the flags for buildSet. A skipped entry keeps
// whatever an earlier build left in its rows, so convolveWith has to make the same choices from
// the same flags.
bool LinearPhaseConvolver::entrySkipped (int entry) const noexcept
{
    if (channels == 1)
        return entry != 0;
    if ((entry == 1 || entry == 2) && crossTerms[buildSet] == 0)
        return true;
    return entry == 3 && identicalChannels[buildSet] != 0;
}

void LinearPhaseConvolver::nextEntry() noexcept
{
    ++buildEntry;
    buildState = loadEntry;
    buildProgress = 0;
}

// Works through the states until the budget is used up or the build is idle: magnitudes once, then
// load, inverse transform, window and partition transforms for each entry that is needed. A
// magnitude bin or a partition is not split, so the last one can overrun the budget; unitsSpent
// then records the true cost, not the amount given.
void LinearPhaseConvolver::buildKernelStep (std::int64_t budget) noexcept
{
    const std::int64_t given = budget;
    const int n = kernelLength;
    const int half = n / 2;
    const auto bins = (std::size_t) half + 1;
    while (budget > 0 && buildState != idle)
    {
        switch (buildState)
        {
            case magnitudes:
            {
                // One unit for the bin itself and one for each section evaluated in it.
                const std::int64_t cost = 1 + totalSections;
                while (budget > 0 && buildProgress <= half)
                {
                    const int i = buildProgress++;
                    // Bins run from DC to Nyquist inclusive: at 48 kHz with N = 4096 they are
                    // about 11.7 Hz apart and bin 2048 is 24 kHz.
                    const double f = (double) i * sampleRate / n;
                    double m[2][2] = { { 1.0, 0.0 }, { 0.0, 1.0 } };
                    for (int d = 0; d < designCount; ++d)
                    {
                        double h = designMagnitude (designs[(std::size_t) d], f);
                        // One infinite or NaN bin would spread over every tap in the inverse
                        // transform.
                        if (! std::isfinite (h))
                            h = 0.0;
                        placeMagnitude (placements[(std::size_t) d], h, m);
                    }
                    magnitude[(std::size_t) i] = m[0][0];
                    magnitude[bins + (std::size_t) i] = m[0][1];
                    magnitude[2 * bins + (std::size_t) i] = m[1][0];
                    magnitude[3 * bins + (std::size_t) i] = m[1][1];
                    budget -= cost;
                }
                if (buildProgress <= half)
                    break;
                // Decides how much of the matrix has to be built. Without mid or side filtering
                // the off-diagonal entries are zero and two of four kernels drop out; if the
                // diagonal entries also agree, one kernel serves both channels. The tolerance
                // absorbs rounding.
                bool cross = false, identical = true;
                for (std::size_t i = 0; i < bins; ++i)
                {
                    cross = cross || std::fabs (magnitude[bins + i]) > 1e-12 || std::fabs (magnitude[2 * bins + i]) > 1e-12;
                    identical = identical && std::fabs (magnitude[i] - magnitude[3 * bins + i]) <= 1e-12;
                }
                crossTerms[buildSet] = cross ? 1 : 0;
                identicalChannels[buildSet] = (identical && ! cross) ? 1 : 0;
                buildEntry = 0;
                buildProgress = 0;
                buildState = loadEntry;
                break;
            }
            case loadEntry:
            {
                // Skipping costs no budget. Entry 3 is where the build ends when it is skipped, as
                // in mono: entry 0 is built, 1 and 2 are passed over and 3 raises the flags.
                if (buildEntry > 3 || entrySkipped (buildEntry))
                {
                    if (buildEntry >= 3)
                    {
                        buildState = idle;
                        newKernelsReady[0] = newKernelsReady[1] = 1;
                    }
                    else
                        ++buildEntry;
                    break;
                }
                // The entry's magnitudes as a real, even spectrum of N bins;
                // two bins written cost one unit of the N/4 this state costs.
                const double* m = magnitude.data() + (std::size_t) buildEntry * bins;
                while (budget > 0 && buildProgress <= half)
                {
                    const int end = std::min (half + 1, buildProgress + 512);
                    for (int k = buildProgress; k < end; ++k)
                    {
                        kernelBuffer[(std::size_t) k] = { m[k], 0.0 };
                        // Bins 0 and N/2 are their own mirror images. The others are copied to N -
                        // k, which makes the inverse transform real.
                        if (k > 0 && k < half)
                            kernelBuffer[(std::size_t) (n - k)] = { m[k], 0.0 };
                    }
                    budget -= (end - buildProgress + 1) / 2;
                    buildProgress = end;
                }
                if (buildProgress <= half)
                    break;
                stepped.arm (kernelTransform, kernelBuffer.data(), true);
                buildState = inverseTransform;
                break;
            }
            case inverseTransform:
                budget -= stepped.run (std::min<std::int64_t> (budget, std::int64_t { 1 } << 30));
                if (stepped.finished())
                {
                    buildState = window;
                    buildProgress = 0;
                }
                break;
            case window:
            {
                // The zero-phase response centred at N/2 under a Blackman
                // window over the N taps.
                const int end = (int) std::min<std::int64_t> (n, buildProgress + budget);
                for (int t = buildProgress; t < end; ++t)
                {
                    // The response comes out centred on index 0, wrapping round the end. For N =
                    // 8, tap 0 reads index 4 and tap 4 reads index 0, so the peak lands in the
                    // middle; the mask works because N is a power of two.
                    const double x = kernelBuffer[(std::size_t) ((t + half) & (n - 1))].real();
                    // The division by N is the scaling that the stepped inverse leaves out. Past
                    // the middle the window table is read backwards: for N = 8, tap 5 uses entry
                    // 3.
                    kernelTaps[(std::size_t) t] = x / n * blackman[(std::size_t) (t <= half ? t : n - t)];
                }
                budget -= end - buildProgress;
                buildProgress = end;
                if (buildProgress == n)
                {
                    buildProgress = 0;
                    buildState = partitions;
                }
                break;
            }
            case partitions:
            {
                const int p = partitionLength;
                while (budget > 0 && buildProgress < partitionCount)
                {
                    const int b = buildProgress++;
                    const double* taps = kernelTaps.data() + (std::size_t) b * (std::size_t) p;
                    // The taps fill the first half and zeros the second, so that in the circular
                    // convolution of length 2p the wrapped part falls into the first half, which
                    // processPartition discards.
                    for (int i = 0; i < p; ++i)
                    {
                        partitionBuffer[(std::size_t) i] = { taps[i], 0.0 };
                        partitionBuffer[(std::size_t) (i + p)] = {};
                    }
                    // Uses the same buffer as the audio path. That works because each side fills
                    // it completely and finishes with it before returning.
                    fftExecute (partitionTransform, partitionBuffer.data(), false);
                    float* row = kernelRow (buildSet, buildEntry, b);
                    // The taps are real, so bins above p are conjugates of those below and need
                    // not be stored.
                    for (int k = 0; k <= p; ++k)
                    {
                        row[2 * k] = (float) partitionBuffer[(std::size_t) k].real();
                        row[2 * k + 1] = (float) partitionBuffer[(std::size_t) k].imag();
                    }
                    budget -= 12 * (std::int64_t) p;
                }
                if (buildProgress < partitionCount)
                    break;
                // The flags go up only after the last entry, so the audio path cannot switch to a
                // half-built set.
                if (buildEntry >= 3)
                {
                    buildState = idle;
                    newKernelsReady[0] = newKernelsReady[1] = 1;
                }
                else
                    nextEntry();
                break;
            }
            default: buildState = idle; break;
        }
    }
    unitsSpent += given - budget;
}

// Completes a pending build and switches to it without a fade. It also wipes the signal history,
// so it suits a start or a reset, not running audio.
void LinearPhaseConvolver::finishBuildNow() noexcept
{
    // Half the largest value leaves room for the window state to add its progress to the budget
    // without overflow.
    while (buildState != idle)
        buildKernelStep (std::numeric_limits<std::int64_t>::max() / 2);
    if (newKernelsReady[0] != 0 && newKernelsReady[1] != 0)
    {
        activeSet = 1 - activeSet;
        newKernelsReady[0] = newKernelsReady[1] = 0;
    }
    clearSignal();
}

// Silences the signal path but keeps the kernels and any build in progress. slot need not be
// reset: with every stored spectrum zero, the ring can start anywhere.
void LinearPhaseConvolver::clearSignal() noexcept
{
    std::fill (inputSpectraLeft.begin(), inputSpectraLeft.end(), 0.0f);
    std::fill (inputSpectraRight.begin(), inputSpectraRight.end(), 0.0f);
    for (auto* v : { &previousLeft, &previousRight, &currentLeft, &currentRight, &outputLeft, &outputRight })
        std::fill (v->begin(), v->end(), 0.0f);
    std::fill (accumulatorLeft.begin(), accumulatorLeft.end(), 0.0);
    std::fill (accumulatorRight.begin(), accumulatorRight.end(), 0.0);
    position = 0;
}

// Works in place for any sample count, swapping each input sample for the output computed from
// earlier partitions. This delays the signal by exactly one partition, on top of the kernel's own
// N/2 samples. With partitions of 256, a call of 400 samples from an empty buffer handles 256,
// runs processPartition, then leaves 144 waiting.
void LinearPhaseConvolver::process (float* const* ch, int sampleCount) noexcept
{
    const bool stereo = channels == 2;
    int done = 0;
    while (done < sampleCount)
    {
        const int n = std::min (sampleCount - done, partitionLength - position);
        float* l = ch[0] + done;
        float* outL = outputLeft.data() + position;
        float* inL = currentLeft.data() + position;
        for (int i = 0; i < n; ++i)
        {
            // Input and output share the buffer, so the sample must be read before it is
            // overwritten.
            const float x = l[i];
            l[i] = outL[i];
            inL[i] = x;
        }
        if (stereo)
        {
            float* r = ch[1] + done;
            float* outR = outputRight.data() + position;
            float* inR = currentRight.data() + position;
            for (int i = 0; i < n; ++i)
            {
                const float x = r[i];
                r[i] = outR[i];
                inR[i] = x;
            }
        }
        position += n;
        done += n;
        if (position == partitionLength)
        {
            processPartition();
            position = 0;
        }
    }
}

// Transforms the previous and current partitions together, files the spectra in the ring and
// writes the next partition of output. Left travels as the real part and right as the imaginary
// part, so a single transform each way serves both channels.
void LinearPhaseConvolver::processPartition() noexcept
{
    const int p = partitionLength;
    const bool stereo = channels == 2;
    auto* z = partitionBuffer.data();
    for (int i = 0; i < p; ++i)
    {
        z[i] = { previousLeft[(std::size_t) i], stereo ? (double) previousRight[(std::size_t) i] : 0.0 };
        z[i + p] = { currentLeft[(std::size_t) i], stereo ? (double) currentRight[(std::size_t) i] : 0.0 };
    }
    fftExecute (partitionTransform, z, false);
    // The block just read becomes the history of the next one. What lands in the current buffers
    // is stale, and process overwrites it before the next transform.
    std::swap (previousLeft, currentLeft);
    std::swap (previousRight, currentRight);

    // The two real spectra out of the one complex transform.
    slot = (slot + 1) % partitionCount;
    // The slot just moved to held the oldest spectrum, which no kernel partition reaches any more,
    // so it can be overwritten.
    float* xl = spectrumRow (inputSpectraLeft, slot);
    float* xr = stereo ? spectrumRow (inputSpectraRight, slot) : nullptr;
    const int size = 2 * p;
    for (int k = 0; k <= p; ++k)
    {
        const auto a = z[k];
        // The mask maps k = 0 back to bin 0. There z = 3 + 5j gives a sum of 6 and a difference of
        // 10j, hence 3 for left and 5 for right.
        const auto b = std::conj (z[(size - k) & (size - 1)]);
        const auto sum = a + b, difference = a - b;
        xl[2 * k] = (float) (0.5 * sum.real());
        xl[2 * k + 1] = (float) (0.5 * sum.imag());
        if (stereo)
        {
            // (a - b) / 2j
            xr[2 * k] = (float) (0.5 * difference.imag());
            xr[2 * k + 1] = (float) (-0.5 * difference.real());
        }
    }

    const double scale = 1.0 / size;
    const auto finiteOr0 = [] (double v) { return std::isfinite (v) ? (float) v : 0.0f; };
    // Both sets are run over the same input history, so the fade is between two complete outputs
    // and no history is lost. This partition costs two convolutions instead of one.
    if (newKernelsReady[0] != 0 && newKernelsReady[1] != 0)
    {
        convolveWith (activeSet);
        // The old output must be copied out now, because the next convolveWith overwrites the
        // buffer.
        for (int j = 0; j < p; ++j)
        {
            fadeOldLeft[(std::size_t) j] = z[j + p].real() * scale;
            fadeOldRight[(std::size_t) j] = z[j + p].imag() * scale;
        }
        convolveWith (1 - activeSet);
        for (int j = 0; j < p; ++j)
        {
            // The weight ends at exactly 1, so the next partition carries on with the new set
            // alone without a step: for p = 4 it is 0.25, 0.5, 0.75, 1.
            const double w = (double) (j + 1) / p;
            const double oldL = fadeOldLeft[(std::size_t) j], oldR = fadeOldRight[(std::size_t) j];
            outputLeft[(std::size_t) j] = finiteOr0 (oldL + w * (z[j + p].real() * scale - oldL));
            outputRight[(std::size_t) j] = finiteOr0 (oldR + w * (z[j + p].imag() * scale - oldR));
        }
        activeSet = 1 - activeSet;
        newKernelsReady[0] = newKernelsReady[1] = 0;
        return;
    }
    convolveWith (activeSet);
    // Only the second half is valid output; the first contains the wrapped part of the circular
    // convolution.
    for (int j = 0; j < p; ++j)
    {
        outputLeft[(std::size_t) j] = finiteOr0 (z[j + p].real() * scale);
        outputRight[(std::size_t) j] = finiteOr0 (z[j + p].imag() * scale);
    }
}

// Convolves the stored input spectra with one kernel set and leaves the time signal, unscaled, in
// partitionBuffer: left in the real part, right in the imaginary part. It changes neither the ring
// nor the kernels, so processPartition can call it twice for a fade.
void LinearPhaseConvolver::convolveWith (int set) noexcept
{
    const int p = partitionLength;
    const int k = partitionCount;
    const bool stereo = channels == 2;
    const int floats = rowStride * 2;
    std::fill (accumulatorLeft.begin(), accumulatorLeft.end(), 0.0);
    std::fill (accumulatorRight.begin(), accumulatorRight.end(), 0.0);

    // Input spectra from the newest slot back, each with its partition of
    // the kernel. At most 512 partitions per pass through the lists below.
    constexpr int most = 512;
    const float* inputs[most];
    const float* rows[most];
    const auto run = [&] (double* accumulator, std::vector<float>& line, int entry) {
        for (int from = 0; from < k; from += most)
        {
            const int count = std::min (most, k - from);
            for (int j = 0; j < count; ++j)
            {
                // In C++ the remainder of a negative number is negative, hence the added k. With
                // slot 1, k = 8 and three partitions back, -2 becomes 6.
                const int s = ((slot - (from + j)) % k + k) % k;
                inputs[j] = spectrumRow (line, s);
                rows[j] = kernelRow (set, entry, from + j);
            }
            accumulateChannel (accumulator, inputs, rows, count, floats);
        }
    };
    run (accumulatorLeft.data(), inputSpectraLeft, 0);
    if (stereo)
    {
        // With identical channels entry 3 was not built for this set, so the right channel must
        // use entry 0.
        run (accumulatorRight.data(), inputSpectraRight, identicalChannels[set] != 0 ? 0 : 3);
        // Entries 1 and 2 may hold rows of an earlier build when the flag is 0, so they must not
        // be read then.
        if (crossTerms[set] != 0)
        {
            run (accumulatorLeft.data(), inputSpectraRight, 1);
            run (accumulatorRight.data(), inputSpectraLeft, 2);
        }
    }

    // Y_L + j Y_R back to one complex spectrum, then the second half of the
    // inverse transform (overlap-save).
    auto* z = partitionBuffer.data();
    const double* yl = accumulatorLeft.data();
    const double* yr = accumulatorRight.data();
    const int size = 2 * p;
    for (int b = 0; b <= p; ++b)
    {
        // Multiplying right by j turns rr + j ri into -ri + j rr. The mirror bin gets conj(Y_L) +
        // j conj(Y_R), which keeps the two channels separate after the inverse.
        const double lr = yl[2 * b], li = yl[2 * b + 1];
        const double rr = stereo ? yr[2 * b] : 0.0, ri = stereo ? yr[2 * b + 1] : 0.0;
        z[b] = { lr - ri, li + rr };
        if (b > 0 && b < p)
            z[size - b] = { lr + ri, rr - li };
    }
    fftExecute (partitionTransform, z, true);
}

} // namespace orvik::veskel
