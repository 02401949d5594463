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
    baseDelay = 2.5 * correlationLength + 4.0;
    buffer.assign ((std::size_t) (searchRange + grainLength * 1.6 + baseDelay + 16.0), 0.0f);
    window.resize ((std::size_t) grainLength);
    for (int i = 0; i < grainLength; ++i)
    {
        const double s = std::sin (std::numbers::pi * i / grainLength);
        window[(std::size_t) i] = (float) (s * s);
    }
    const int rows = (correlationLength + 1) / 2;
    const int padded = (searchRange + candidateBlock) / candidateBlock * candidateBlock;
    referenceSamples.assign ((std::size_t) rows, 0.0);
    rowBase.assign ((std::size_t) rows, 0);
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
    grains[0] = { baseDelay, hop, true };
    grains[1] = { baseDelay, 0, false };
}

std::size_t GrainShifter::positionOf (double delay) const noexcept
{
    const long rounded = std::lround (delay);
    const std::size_t size = buffer.size();
    const std::size_t back = rounded < 2 ? 1 : (std::size_t) rounded % size;
    return (writeIndex + size - back) % size;
}

ORVIK_CLONE_FOR_AVX2
void GrainShifter::scheduleGrain (double ratio) noexcept
{
    int slot = 0;
    if (! grains[0].active)
        slot = 0;
    else if (! grains[1].active)
        slot = 1;
    else
        slot = grains[1].windowIndex > grains[0].windowIndex ? 1 : 0;
    const Grain& reference = grains[slot ^ 1];
    Grain& next = grains[slot];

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
        const double r = (double) buffer[positionOf (reference.delay - (double) (2 * k) * ratio)];
        referenceSamples[(std::size_t) k] = r;
        energy += r * r;
    }

    // A candidate's delay start + j less u x ratio rounds to the row's first
    // whole delay plus j, unless the row's fraction lies within rounding
    // error of a half: such rows (and rows that would reach the one-sample
    // floor) take each candidate's own rounding. With the line laid out by
    // whole delay, a row is then one contiguous run of samples.
    int lowest = (int) buffer.size(), highest = 0;
    for (int k = 0; k < rows; ++k)
    {
        const double d = start - (double) (2 * k) * ratio;
        const double fraction = d - std::floor (d);
        const long base = std::lround (d);
        if (std::fabs (fraction - 0.5) > 1e-9 && base >= 2 && base + searchRange < (long) buffer.size())
        {
            rowBase[(std::size_t) k] = (int) base;
            lowest = std::min (lowest, (int) base);
            highest = std::max (highest, (int) base);
        }
        else
            rowBase[(std::size_t) k] = -1;
    }
    const int candidates = searchRange + 1;
    const int padded = (int) crossSums.size();
    if (lowest <= highest)
    {
        const std::size_t size = buffer.size();
        std::size_t index = (writeIndex + size - (std::size_t) lowest) % size;
        for (int l = lowest; l < highest + padded; ++l)
        {
            history[(std::size_t) l] = (double) buffer[index];
            index = index == 0 ? size - 1 : index - 1;
        }
    }

    for (int j0 = 0; j0 < padded; j0 += candidateBlock)
    {
        dsp::DoubleQuad cross[4] {}, self[4] {};
        for (int k = 0; k < rows; ++k)
        {
            const dsp::DoubleQuad r = dsp::DoubleQuad {} + referenceSamples[(std::size_t) k];
            dsp::DoubleQuad x[4];
            const int base = rowBase[(std::size_t) k];
            if (base >= 0)
            {
                for (int q = 0; q < 4; ++q)
                    __builtin_memcpy (&x[q], history.data() + base + j0 + 4 * q, sizeof x[q]);
            }
            else
            {
                const double shift = (double) (2 * k) * ratio;
                for (int q = 0; q < 4; ++q)
                    for (int lane = 0; lane < 4; ++lane)
                    {
                        const double c = start + (double) (j0 + 4 * q + lane);
                        x[q][lane] = (double) buffer[positionOf (c - shift)];
                    }
            }
            for (int q = 0; q < 4; ++q)
            {
                cross[q] += x[q] * r;
                self[q] += x[q] * x[q];
            }
        }
        for (int q = 0; q < 4; ++q)
        {
            __builtin_memcpy (crossSums.data() + j0 + 4 * q, &cross[q], sizeof cross[q]);
            __builtin_memcpy (energySums.data() + j0 + 4 * q, &self[q], sizeof self[q]);
        }
    }

    int best = 0;
    double bestScore = 0.0;
    for (int j = 0; j < candidates; ++j)
    {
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
        const double d = std::max (2.0, grain.delay);
        const double position = (double) writeIndex + (double) size - d;
        const double whole = std::floor (position);
        const auto index = (std::size_t) whole % size;
        sum += readCatmullRom<double> (buffer.data(), size, index, position - whole) * (double) window[(std::size_t) grain.windowIndex];
        grain.delay = std::max (2.0, grain.delay + 1.0 - ratio);
        if (++grain.windowIndex >= grainLength)
            grain.active = false;
    }
    writeIndex = writeIndex + 1 == size ? 0 : writeIndex + 1;
    return sum;
}

} // namespace orvik::vorrin
