/*
 * Turns the newest stereo frames of three rings into levels in dB on a caller's frequency grid.
 * append publishes samples through a ring's write count, transformFrame reads backwards from that
 * count, and spectrumRow and learnRow build on its result: one keeps a falling display row, the
 * other sums power for learnedSpectrum. Both go through the same frameLevels, workspace and FFT
 * plan, so their calls must not overlap. Until prepare has run, append drops its samples and
 * spectrumRow returns false.
 */
#include "Core/CVeskel/SpectrumAnalyser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace orvik::veskel
{

double spectrumFallSeconds (int speed) noexcept
{
    static constexpr double seconds[] = { 3.0, 1.5, 0.75, 0.35, 0.15 };
    return seconds[std::clamp (speed, 0, 4)];
}

void SpectrumAnalyser::prepare (double rate)
{
    sampleRate = rate;
    rateFactor = rate > 100000.0 ? 4 : rate > 50000.0 ? 2 : 1;
    std::int32_t length = 1;
    // Doubling from 1 gives a power of two, which the index masks in append and frameAt rely on.
    // The result is twice the longest frame of frameSize (32768 against 16384 at factor 1), so the
    // writer has half a ring to go on in before it reaches the frame being read.
    while (length < rateFactor * 32768)
        length *= 2;
    ringLength = length;
    for (auto* r : { &pre, &post, &key })
    {
        // Atomics can be neither copied nor moved, so the vector is replaced as a whole rather
        // than resized.
        r->slots = std::vector<std::atomic<std::uint64_t>> ((std::size_t) length);
        r->writeCount.exchange (0);
    }
    keyIdleMark.exchange (0);

    keySeenMark = 0;
    for (auto& h : heldRows)
        h.clear();
    clearLearned();
    frameLevels.clear();
    workspace.clear();
    binPowers.clear();
    window.clear();
    windowSum = 0.0;
    destroyFftPlan (plan);
    planOrder = 0;
}

void SpectrumAnalyser::append (AnalyserRing& r, const float* const* ch, int channelCount, int sampleCount) noexcept
{
    if (ringLength == 0 || sampleCount <= 0)
        return;
    const auto count = r.writeCount.load (std::memory_order_relaxed);
    const auto mask = (std::uint64_t) ringLength - 1;
    auto* slots = r.slots.data();
    const float* left = ch[0];
    const float* right = channelCount >= 2 ? ch[1] : ch[0];
    for (int i = 0; i < sampleCount; ++i)
        slots[(count + (std::uint64_t) i) & mask].store (AnalyserRing::pack (left[i], right[i]), std::memory_order_relaxed);
    r.writeCount.store (count + (std::uint64_t) sampleCount, std::memory_order_release);
}

int SpectrumAnalyser::frameSize (int resolution) const noexcept
{
    return rateFactor << (11 + std::clamp (resolution, 0, 3));
}

bool SpectrumAnalyser::keyHasSignal() const noexcept
{
    const auto mark = keyIdleMark.load (std::memory_order_acquire);
    return mark < key.writeCount.load (std::memory_order_acquire);
}

void SpectrumAnalyser::transformFrame (int row, int resolution, const std::vector<double>& grid, std::vector<double>& levels)
{
    const int n = frameSize (resolution);
    const int order = std::countr_zero ((unsigned) n);
    if (order != planOrder)
    {
        // Without a plan the row reads as silence at each grid point. The new order is not
        // recorded in that case, so the next call for this frame size tries the setup again.
        if (! fftSetup (plan, order))
        {
            levels.assign (grid.size(), -200.0);
            return;
        }
        planOrder = order;
        workspace.assign ((std::size_t) n, {});
        binPowers.assign ((std::size_t) n / 2 + 1, 0.0);
        window.resize ((std::size_t) n);
        windowSum = 0.0;
        for (int i = 0; i < n; ++i)
        {
            // Periodic Hann: its sidelobes vanish on bin centres.
            window[(std::size_t) i] = 0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * i / n);
            windowSum += window[(std::size_t) i];
        }
    }

    const auto& r = ring (row);
    // The idle mark first: it is a count the ring had already reached, so
    // it never lies beyond the count loaded after it.
    const std::uint64_t start = row == keyRow ? keyIdleMark.load (std::memory_order_acquire) : 0;
    const std::uint64_t count = r.writeCount.load (std::memory_order_acquire);
    const std::uint64_t available = count > start ? std::min<std::uint64_t> (count - start, (std::uint64_t) n) : 0;
    const std::uint64_t silent = (std::uint64_t) n - available;
    auto* z = workspace.data();
    for (std::uint64_t i = 0; i < silent; ++i)
        z[i] = {};
    for (std::uint64_t i = silent; i < (std::uint64_t) n; ++i)
    {
        // The first position read is count - available, the oldest frame in use. For a count below
        // n the subtraction wraps and adding i brings it back: with n = 8192 and count = 100, i
        // starts at 8092 and the position at 0.
        const auto frame = r.frameAt (count - (std::uint64_t) n + i);
        const double w = window[(std::size_t) i];
        z[i] = { frame[0] * w, frame[1] * w };
    }
    fftExecute (plan, z, false);

    // Left was the real part, right the imaginary: bin k and its mirror
    // separate them again. Each power is four times the channel's own.
    const double scale = 1.0 / (windowSum * windowSum);
    for (int k = 0; k <= n / 2; ++k)
    {
        const auto zk = z[k];
        const auto zm = z[(n - k) & (n - 1)];
        const auto a = zk + zm, b = zk - zm;
        const double powerLeft = a.real() * a.real() + b.imag() * b.imag();
        const double powerRight = b.real() * b.real() + a.imag() * a.imag();
        binPowers[(std::size_t) k] = std::max (powerLeft, powerRight) * scale;
    }

    levels.resize (grid.size());
    const double below = std::exp2 (-1.0 / 24.0) * n / sampleRate, above = std::exp2 (1.0 / 24.0) * n / sampleRate;
    const double half = n / 2;
    for (std::size_t g = 0; g < grid.size(); ++g)
    {
        // For 1000 Hz at 48 kHz and n = 8192 the centre lies at bin 170.7 and the edges at 165.8
        // and 175.7, so bins 165 to 176 are read.
        const int lo = (int) std::clamp (std::floor (grid[g] * below), 0.0, half);
        int hi = (int) std::clamp (std::ceil (grid[g] * above), 0.0, half);
        // A span of one bin is widened by the next, as far as there is one: above half the sample
        // rate both edges land on the last bin, and that bin alone is read.
        if (hi <= lo)
            hi = std::min (n / 2, lo + 1);
        double sum = 0.0, largest = 0.0;
        for (int k = lo; k <= hi; ++k)
        {
            sum += binPowers[(std::size_t) k];
            largest = std::max (largest, binPowers[(std::size_t) k]);
        }
        // 1.5 bins: the Hann window's equivalent noise bandwidth.
        levels[g] = 10.0 * std::log10 (std::max (std::max (sum / 1.5, largest), 1e-20));
    }
}

bool SpectrumAnalyser::spectrumRow (int row, const DisplayOptions& options, double dt, const std::vector<double>& grid,
                                    std::vector<double>& out)
{
    if (row < 0 || row > 2 || out.size() != grid.size() || ringLength == 0)
        return false;
    auto& held = heldRows[(std::size_t) row];
    if (row == keyRow)
    {
        const auto mark = keyIdleMark.load (std::memory_order_acquire);
        if (mark != keySeenMark)
        {
            // The key came back after a gap: its display starts again.
            held.clear();
            keySeenMark = mark;
        }
        if (! keyHasSignal())
            return false;
    }

    if (! (options.freeze && held.size() == grid.size()))
    {
        transformFrame (row, options.resolution, grid, frameLevels);
        // r is the part of the distance to the new level that is left after dt: 0.033 s at speed 2
        // gives exp (-0.044), so a level falls by about 4 % of the way.
        const double r = std::exp (-std::max (dt, 0.0) / spectrumFallSeconds (options.speed));
        if (held.size() != grid.size())
            held.assign (grid.size(), -200.0);
        for (std::size_t g = 0; g < grid.size(); ++g)
        {
            const double level = frameLevels[g];
            // A level that is not finite (a frame that held an infinite or
            // NaN sample) would stay in the held row for good; the point
            // starts again from the next frame instead.
            if (held[g] < level || ! std::isfinite (held[g]))
                held[g] = level;
            else
                held[g] += (level - held[g]) * (1.0 - r);
        }
    }

    // The tilt is added on the way out and not kept in the held row, so a new tilt acts at once
    // even on a frozen display. At 4.5 dB, 2 kHz gains 4.5 dB and 500 Hz loses as much.
    for (std::size_t g = 0; g < grid.size(); ++g)
        out[g] = held[g] + options.tilt * std::log2 (std::max (grid[g], 1.0) / 1000.0);
    return true;
}

bool SpectrumAnalyser::learnRow (int row, int resolution, const std::vector<double>& grid)
{
    if (row < 0 || row > 2)
        return false;
    if (row == keyRow ? ! keyHasSignal() : ring (row).writeCount.load (std::memory_order_acquire) == 0)
        return false;
    auto& sum = learnedSums[(std::size_t) row];
    if (sum.size() != grid.size())
    {
        sum.assign (grid.size(), 0.0);
        learnedCounts[(std::size_t) row] = 0;
    }
    transformFrame (row, resolution, grid, frameLevels);
    // Tested before the first addition, so that a refused frame leaves sum and count as they were.
    if (! std::all_of (frameLevels.begin(), frameLevels.end(), [] (double dB) { return std::isfinite (dB); }))
        return false;
    for (std::size_t g = 0; g < grid.size(); ++g)
        sum[g] += std::pow (10.0, frameLevels[g] / 10.0);
    ++learnedCounts[(std::size_t) row];
    return true;
}

// Divides the summed power by the number of frames and converts last: frames of 0 dB and -20 dB
// have a mean power of 0.505, thus about -3 dB, where a mean of the levels would give -10 dB.
bool SpectrumAnalyser::learnedSpectrum (int row, std::vector<double>& out) const
{
    if (row < 0 || row > 2)
        return false;
    const auto& sum = learnedSums[(std::size_t) row];
    const auto count = learnedCounts[(std::size_t) row];
    if (count == 0 || sum.size() != out.size())
        return false;
    // An average of power, not of levels in dB.
    for (std::size_t g = 0; g < sum.size(); ++g)
        out[g] = 10.0 * std::log10 (std::max (sum[g] / count, 1e-20));
    return true;
}

void SpectrumAnalyser::clearLearned() noexcept
{
    for (auto& s : learnedSums)
        s.clear();
    learnedCounts = {};
}

} // namespace orvik::veskel
