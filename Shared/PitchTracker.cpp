#include "Shared/PitchTracker.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/dsp/Lanes.h"
#include "engine/util/TargetClones.h"

namespace orvik
{

void PitchTracker::preparePitchTracker (double sampleRate) noexcept
{
    fullRate = sampleRate;
    decimation = std::max (1, (int) std::lround (sampleRate / 12000.0));
    decimatedRate = sampleRate / decimation;
    minLag = std::max (2, (int) std::floor (decimatedRate / highestHz));
    maxLag = std::min (lagLimit, (int) std::ceil (decimatedRate / lowestHz));

    double cutoff = 0.35 * decimatedRate;
    cutoff = cutoff < 0.001 ? 0.001 : std::min (cutoff, 0.49 * sampleRate);
    const auto g = (float) std::tan (M_PI * cutoff / sampleRate);
    section1.design (g, 1.847759f);
    section2.design (g, 0.76536685f);
    resetPitchTracker();
}

void PitchTracker::resetPitchTracker() noexcept
{
    section1.c1 = section1.c2 = section2.c1 = section2.c2 = 0.0f;
    analysisRing.fill (0.0);
    writeIndex = decimationCounter = hopCounter = filledCount = 0;
    voiced = false;
    periodSamples = fullRate / 220.0;
    frequencyHz = 0.0;
}

namespace
{

using Quad = dsp::DoubleQuad;

// d(t) = sum over j = 0..255 of (x[j] - x[j + t])^2 for t = first ..
// first + 15, sixteen lags side by side in four quads. Every lag still sums
// its squares in order of j, as a lag-by-lag loop would, so the result has
// the same bits; the four chains overlap instead of waiting on each other.
[[gnu::always_inline]] inline void differenceBlock (const double* x, int first, double* d) noexcept
{
    Quad acc[4] {};
    for (int j = 0; j < PitchTracker::windowSize; ++j)
    {
        const double xj = x[j];
        const Quad here { xj, xj, xj, xj };
        for (int q = 0; q < 4; ++q)
        {
            Quad later;
            std::memcpy (&later, x + j + first + 4 * q, sizeof later);
            const Quad diff = here - later;
            acc[q] += diff * diff;
        }
    }
    std::memcpy (d + first, acc, sizeof acc);
}

} // namespace

// Built for AVX2 and the baseline, picked at load time; neither fuses the
// squares into the sums, so both give the same bits.
ORVIK_CLONE_FOR_AVX2
void PitchTracker::analysePitchFrame() noexcept
{
    const auto unvoiced = [this] {
        voiced = false;
        frequencyHz = 0.0;
    };

    double energy = 0.0;
    for (const double v : analysisRing)
        energy += v * v;
    if (energy / ringSize < 1e-8)
        return unvoiced();

    // The ring from its oldest sample on, with room for the last block of
    // lags to read past the window (those lags are never used).
    constexpr int blockLags = 16;
    constexpr int paddedLags = (lagLimit + blockLags) / blockLags * blockLags;
    alignas (32) double line[windowSize + paddedLags + 1];
    const int oldest = writeIndex;
    std::memcpy (line, analysisRing.data() + oldest, sizeof (double) * (std::size_t) (ringSize - oldest));
    std::memcpy (line + (ringSize - oldest), analysisRing.data(), sizeof (double) * (std::size_t) oldest);
    std::fill (line + ringSize, line + windowSize + paddedLags + 1, 0.0);

    alignas (32) double difference[paddedLags + 1];
    for (int first = 1; first <= maxLag; first += blockLags)
        differenceBlock (line, first, difference);

    // Cumulative-mean normalisation.
    double normalised[lagLimit + 1];
    normalised[0] = 1.0;
    double sum = 0.0;
    for (int t = 1; t <= maxLag; ++t)
    {
        sum += difference[t];
        normalised[t] = sum > 1e-30 ? difference[t] * t / sum : 1.0;
    }

    // The first dip below the threshold, walked down to its local minimum.
    int t = minLag;
    while (t < maxLag && ! (normalised[t] < threshold))
        ++t;
    if (t >= maxLag)
        return unvoiced();
    while (t + 1 < maxLag && normalised[t + 1] < normalised[t])
        ++t;
    if (t <= 0)
        return unvoiced();

    const double a = normalised[t - 1], b = normalised[t], c = normalised[t + 1];
    const double den = a - 2.0 * b + c;
    const double shift = std::fabs (den) <= 1e-15 ? 0.0 : std::clamp ((a - c) * 0.5 / den, -0.5, 0.5);
    const double frequency = decimatedRate / (t + shift);
    if (! (std::isfinite (frequency) && frequency >= lowestHz && frequency <= highestHz))
        return unvoiced();
    voiced = true;
    frequencyHz = frequency;
    periodSamples = fullRate / frequency;
}

} // namespace orvik
