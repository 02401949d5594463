/*
 * Shifts pitch by writing each input sample into a ring buffer and reading it back through up to
 * two overlapping windowed grains, whose delays move as the ratio asks. The driver is process: it
 * writes, starts a grain through scheduleGrain once every hop, sums the grains and moves them on.
 * To place a grain, scheduleGrain gathers what the playing grain is about to read, lays the line
 * out by delay so that searchBlocks can sum many start delays together, and keeps the best match.
 * A call to prepare must come first, since it sizes the buffer, window and search space.
 */
#include "Core/CVorrin/GrainShifter.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "Shared/CatmullRom.h"
#include "engine/dsp/Lanes.h"
#include "engine/util/TargetClones.h"

namespace orvik::vorrin
{
namespace
{

// Candidates are summed sixteen at a time in registers: four quads of
// cross sums and four of energies.
constexpr int candidateBlock = 16;
// Rows whose roundings do not run on, copied out per search before the
// whole search falls back to reading each candidate by its own rounding.
constexpr int scratchRowCount = 8;

int roundHalfAway (double x) noexcept
{
    return (int) std::lround (x);
}

} // namespace

void GrainShifter::prepare (double sampleRate)
{
    hop = roundHalfAway (0.011 * sampleRate);
    grainLength = 2 * hop;
    correlationLength = roundHalfAway (0.005 * sampleRate);
    searchRange = roundHalfAway (0.01 * sampleRate);
    // At 48 kHz this gives hop 528, correlation 240, search 480, base delay 604 and a buffer of
    // 2789 samples. The 1.6 grain lengths leave room for the furthest start delay up to a ratio of
    // 2.6.
    baseDelay = 2.5 * correlationLength + 4.0;
    buffer.assign ((std::size_t) (searchRange + grainLength * 1.6 + baseDelay + 16.0), 0.0f);
    window.resize ((std::size_t) grainLength);
    // Two such windows half a grain apart add up to 1 (sine squared plus cosine squared), so
    // overlapping grains keep an even level.
    for (int i = 0; i < grainLength; ++i)
    {
        const double s = std::sin (std::numbers::pi * i / grainLength);
        window[(std::size_t) i] = (float) (s * s);
    }
    const int rows = (correlationLength + 1) / 2;
    // Rounds the searchRange + 1 candidates up to a multiple of sixteen, 481 to 496, so
    // searchBlocks can write full blocks.
    const int padded = (searchRange + candidateBlock) / candidateBlock * candidateBlock;
    referenceSamples.assign ((std::size_t) rows, 0.0);
    rowStart.assign ((std::size_t) rows, 0);
    rowPointer.assign ((std::size_t) rows, nullptr);
    scratch.assign ((std::size_t) scratchRowCount * (std::size_t) padded, 0.0);
    history.assign (buffer.size() + (std::size_t) padded + 8, 0.0);
    crossSums.assign ((std::size_t) padded, 0.0);
    energySums.assign ((std::size_t) padded, 0.0);
    reset();
}

void GrainShifter::reset() noexcept
{
    std::fill (buffer.begin(), buffer.end(), 0.0f);
    writeIndex = 0;
    counter = 0;
    // With the counter at 0 the first process call starts the second grain at once, so the windows
    // add up to 1 from the first sample.
    grains[0] = { baseDelay, hop, true };
    grains[1] = { baseDelay, 0, false };
}

// During a search writeIndex holds the newest sample, so a delay counts back from there round the
// ring: with writeIndex 2 and size 10, delay 5 is index 7.
std::size_t GrainShifter::positionOf (double delay) const noexcept
{
    const long rounded = std::lround (delay);
    const std::size_t size = buffer.size();
    const std::size_t back = rounded < 2 ? 1 : (std::size_t) rounded % size;
    return (writeIndex + size - back) % size;
}

// The cross sums and energies of every candidate, sixteen candidates at a
// time in registers, each candidate's terms added in row order.
ORVIK_CLONE_FOR_AVX2
void GrainShifter::searchBlocks (int rows, int padded) noexcept
{
    using Quad = dsp::DoubleQuad;
    const double* const* pointers = rowPointer.data();
    const double* reference = referenceSamples.data();
    for (int j0 = 0; j0 < padded; j0 += candidateBlock)
    {
        Quad c0 {}, c1 {}, c2 {}, c3 {}, s0 {}, s1 {}, s2 {}, s3 {};
        for (int k = 0; k < rows; ++k)
        {
            const double* p = pointers[k] + j0;
            const Quad r = Quad {} + reference[k];
            Quad x0, x1, x2, x3;
            __builtin_memcpy (&x0, p, sizeof x0);
            __builtin_memcpy (&x1, p + 4, sizeof x1);
            __builtin_memcpy (&x2, p + 8, sizeof x2);
            __builtin_memcpy (&x3, p + 12, sizeof x3);
            c0 += x0 * r;
            c1 += x1 * r;
            c2 += x2 * r;
            c3 += x3 * r;
            s0 += x0 * x0;
            s1 += x1 * x1;
            s2 += x2 * x2;
            s3 += x3 * x3;
        }
        double* cross = crossSums.data() + j0;
        double* self = energySums.data() + j0;
        __builtin_memcpy (cross, &c0, sizeof c0);
        __builtin_memcpy (cross + 4, &c1, sizeof c1);
        __builtin_memcpy (cross + 8, &c2, sizeof c2);
        __builtin_memcpy (cross + 12, &c3, sizeof c3);
        __builtin_memcpy (self, &s0, sizeof s0);
        __builtin_memcpy (self + 4, &s1, sizeof s1);
        __builtin_memcpy (self + 8, &s2, sizeof s2);
        __builtin_memcpy (self + 12, &s3, sizeof s3);
    }
}

void GrainShifter::scheduleGrain (double ratio) noexcept
{
    int slot = 0;
    // A grain lasts two hops and one starts each hop, so a slot is normally free; with both busy,
    // the one further through its window gives way.
    if (! grains[0].active)
        slot = 0;
    else if (! grains[1].active)
        slot = 1;
    else
        slot = grains[1].windowIndex > grains[0].windowIndex ? 1 : 0;
    const Grain& reference = grains[slot ^ 1];
    Grain& next = grains[slot];

    // Above ratio 1 the delay shrinks by ratio - 1 a sample, so the grain starts further back by
    // its whole loss: at 48 kHz and ratio 1.5, 604 + 528 = 1132, falling to 604 by its end.
    const double start = baseDelay + grainLength * std::max (ratio - 1.0, 0.0);
    if (! reference.active)
    {
        next = { start, 0, true };
        return;
    }

    const int rows = (int) referenceSamples.size();
    double energy = 0.0;
    for (int k = 0; k < rows; ++k)
    {
        // Seen from the present write position, a grain with delay D will be reading at D - u *
        // ratio after u samples. Row k takes u = 2k, so the search compares what both grains are
        // about to play, at every second sample.
        const double r = (double) buffer[positionOf (reference.delay - (double) (2 * k) * ratio)];
        referenceSamples[(std::size_t) k] = r;
        energy += r * r;
    }

    // A candidate's delay start + j less u x ratio rounds to the row's first
    // whole delay plus j, unless the row's fraction lies within rounding
    // error of a half: such rows are checked candidate by candidate, and the
    // few whose roundings do not run on (and rows that would reach the
    // one-sample floor) are copied out sample by sample. With the line laid
    // out by whole delay, every row is then one contiguous run, read by a
    // loop that keeps sixteen candidates' sums in registers.
    const int candidates = searchRange + 1;
    const int padded = (int) crossSums.size();
    const int scratchRows = (int) (scratch.size() / (std::size_t) padded);
    int copied = 0;
    int lowest = (int) buffer.size(), highest = -1;
    bool fallback = false;
    for (int k = 0; k < rows && ! fallback; ++k)
    {
        const double shift = (double) (2 * k) * ratio;
        const double d = start - shift;
        const double fraction = d - std::floor (d);
        const long base = std::lround (d);
        bool runsOn = base >= 2 && base + padded < (long) buffer.size() + padded;
        // A fraction near a half may still pass: start 604 less shift 2.5 is 601.5, which rounds
        // to 602, and the next candidate to 603, so that row runs on.
        if (runsOn && ! (std::fabs (fraction - 0.5) > 1e-9))
            for (int j = 1; j < padded && runsOn; ++j)
                runsOn = std::lround ((start + (double) j) - shift) == base + j;
        if (runsOn)
        {
            rowStart[(std::size_t) k] = (int) base;
            lowest = std::min (lowest, (int) base);
            highest = std::max (highest, (int) base);
        }
        else if (copied < scratchRows)
        {
            double* row = scratch.data() + (std::size_t) copied * (std::size_t) padded;
            for (int j = 0; j < padded; ++j)
                row[j] = (double) buffer[positionOf ((start + (double) j) - shift)];
            // A negative entry marks a scratch row: row 2 is stored as -3 and read back as -1 -
            // (-3) = 2.
            rowStart[(std::size_t) k] = -1 - copied;
            ++copied;
        }
        else
            fallback = true;
    }

    if (fallback)
    {
        // Never met in practice: every candidate read by its own rounding.
        for (int j = 0; j < candidates; ++j)
        {
            const double c = start + (double) j;
            double cross = 0.0, self = 0.0;
            for (int k = 0; k < rows; ++k)
            {
                const double x = (double) buffer[positionOf (c - (double) (2 * k) * ratio)];
                cross += x * referenceSamples[(std::size_t) k];
                self += x * x;
            }
            crossSums[(std::size_t) j] = cross;
            energySums[(std::size_t) j] = self;
        }
    }
    else
    {
        if (lowest <= highest)
        {
            const std::size_t size = buffer.size();
            // Entry l of history is the sample l places back, and older samples lie at lower ring
            // indices, so the ring is walked backwards.
            std::size_t index = (writeIndex + size - (std::size_t) lowest % size) % size;
            for (int l = lowest; l < highest + padded; ++l)
            {
                history[(std::size_t) l] = (double) buffer[index];
                index = index == 0 ? size - 1 : index - 1;
            }
        }
        for (int k = 0; k < rows; ++k)
        {
            const int at = rowStart[(std::size_t) k];
            rowPointer[(std::size_t) k] = at >= 0 ? history.data() + at : scratch.data() + (std::size_t) (-1 - at) * (std::size_t) padded;
        }
        searchBlocks (rows, padded);
    }

    int best = 0;
    double bestScore = 0.0;
    for (int j = 0; j < candidates; ++j)
    {
        // Dividing by both energies keeps loud stretches from winning by level alone, and 1e-18
        // keeps silence from dividing by zero. A later candidate must win by more than 1e-9, so
        // ties go to the shorter delay.
        const double score = crossSums[(std::size_t) j] / std::sqrt (energy * energySums[(std::size_t) j] + 1e-18);
        if (j == 0 || score > bestScore + 1e-9)
        {
            best = j;
            bestScore = score;
        }
    }
    next = { start + (double) best, 0, true };
}

double GrainShifter::process (float x, double ratio) noexcept
{
    const std::size_t size = buffer.size();
    buffer[writeIndex] = x;
    if (counter == 0)
        scheduleGrain (ratio);
    counter = counter + 1 == hop ? 0 : counter + 1;

    double sum = 0.0;
    for (auto& grain : grains)
    {
        if (! grain.active)
            continue;
        // A Catmull-Rom read also takes the two samples after the whole position, so a delay under
        // 2 would reach past the newest one.
        const double d = std::max (2.0, grain.delay);
        // Adding size keeps the position from going below zero: writeIndex 10, size 2789 and delay
        // 604.25 give 2194.75, so index 2194 and fraction 0.75.
        const double position = (double) writeIndex + (double) size - d;
        const double whole = std::floor (position);
        const auto index = (std::size_t) whole % size;
        sum += readCatmullRom<double> (buffer.data(), size, index, position - whole) * (double) window[(std::size_t) grain.windowIndex];
        // The current ratio applies to grains already playing, so a pitch change is heard without
        // waiting for the next hop.
        grain.delay = std::max (2.0, grain.delay + 1.0 - ratio);
        if (++grain.windowIndex >= grainLength)
            grain.active = false;
    }
    writeIndex = writeIndex + 1 == size ? 0 : writeIndex + 1;
    return sum;
}

} // namespace orvik::vorrin
