#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <random>

#include "Core/CVeskel/FilterBank.h"
#include "Core/CVeskel/LinearPhase.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"

using namespace orvik::veskel;
using namespace orvik::veskel::testing;

namespace
{

constexpr double pi = std::numbers::pi;
using Signal = std::vector<std::vector<float>>;

std::array<Band, bandSlots> noBands()
{
    return {};
}

// A bell, a shelf, a cut and a Mid band: the last couples the channels.
std::array<Band, bandSlots> mixedBands (bool withMid)
{
    std::array<Band, bandSlots> b {};
    b[0] = makeBand (bell, 1000.0, 6.0, 1.0);
    b[2] = makeBand (highShelf, 8000.0, -4.0);
    b[5] = makeBand (lowCut, 60.0, 0.0, 0.7, 12.0);
    if (withMid)
        b[9] = makeBand (bell, 3000.0, -5.0, 1.5, 12.0, mid);
    return b;
}

// Pieces of `piece` samples, the kernel build stepped after each as the
// engine steps it.
void run (LinearPhaseConvolver& c, Signal& x, int piece = 64, std::int64_t budget = kernelBuildBudget)
{
    const int length = (int) x[0].size();
    for (int start = 0; start < length; start += piece)
    {
        const int n = std::min (piece, length - start);
        float* p[2] = { x[0].data() + start, x.size() > 1 ? x[1].data() + start : nullptr };
        c.process (p, n);
        c.buildKernelStep (budget);
    }
}

LinearPhaseConvolver built (int channels, int n, int p, double rate, const std::array<Band, bandSlots>& bands)
{
    LinearPhaseConvolver c;
    EXPECT_TRUE (c.prepare (channels, n, p, rate));
    c.startKernelBuild (bands);
    c.finishBuildNow();
    return c;
}

// The response of a real sequence at f Hz.
std::complex<double> responseAt (const std::vector<float>& h, double f, double rate)
{
    std::complex<double> sum;
    const double w = 2.0 * pi * f / rate;
    for (std::size_t n = 0; n < h.size(); ++n)
        sum += (double) h[n] * std::polar (1.0, -w * (double) n);
    return sum;
}

// The matrix the kernels are built from, by the convolver's rule: each design's
// s-domain |H| through its placement matrix.
ResponseMatrix expectedMagnitudes (const std::array<Band, bandSlots>& bands, double f, double rate)
{
    const AnalogOnlyDesignScope curvesOnly;
    auto m = identityResponse();
    for (const auto& band : bands)
    {
        BandDesign d;
        designBandFilter (d, band, false, rate, 0.0);
        if (d.count > 0)
            m = applyPlacementResponse (band.placement, std::abs (analogDesignResponse (d, f)), m);
    }
    return m;
}

TEST (SteppedTransform, MatchesTheKitTransformToTheBit)
{
    std::mt19937_64 random (7);
    std::uniform_real_distribution<double> value (-1.0, 1.0);
    for (const int order : { 1, 2, 3, 5, 8, 12 })
        for (const bool inverse : { false, true })
            for (const std::int64_t budget : { std::int64_t { 1 }, std::int64_t { 7 }, std::int64_t { 1000 }, std::int64_t { 1 } << 30 })
            {
                orvik::FftPlan plan;
                ASSERT_TRUE (orvik::fftSetup (plan, order));
                std::vector<std::complex<double>> data ((std::size_t) plan.size);
                for (auto& v : data)
                    v = { value (random), value (random) };
                auto expected = data;
                orvik::fftExecute (plan, expected.data(), inverse);

                SteppedTransform t;
                t.arm (plan, data.data(), inverse);
                std::int64_t total = 0;
                while (! t.finished())
                {
                    const auto used = t.run (budget);
                    ASSERT_LE (used, budget);
                    ASSERT_GT (used, 0);
                    total += used;
                }
                // N index visits, then N/2 butterflies per stage.
                EXPECT_EQ (total, plan.size + (std::int64_t) plan.size / 2 * order) << order;
                EXPECT_EQ (std::memcmp (data.data(), expected.data(), sizeof (data[0]) * data.size()), 0)
                    << "order " << order << (inverse ? " inverse" : " forward") << ", budget " << budget;
            }
}

// With no band every magnitude is 1 and the kernel a unit tap at N/2: the
// convolver delays by P + N/2 and changes nothing else.
TEST (LinearPhaseConvolver, WithNoBandItIsAPureDelay)
{
    struct Case
    {
        int channels, n, p;
        double rate;
    };
    for (const auto& c : { Case { 2, 4096, 1024, 48000.0 }, Case { 1, 8192, 1024, 44100.0 }, Case { 2, 16384, 2048, 96000.0 } })
    {
        auto conv = built (c.channels, c.n, c.p, c.rate, noBands());
        EXPECT_EQ (conv.latency(), c.p + c.n / 2);
        EXPECT_EQ (conv.crossTerms[conv.activeSet], 0);
        const int delay = conv.latency();
        auto input = stereoNoise (delay + 6000, 0.5, 3);
        input.resize ((std::size_t) c.channels);
        auto x = input;
        run (conv, x);
        float worst = 0.0f;
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < (int) x[0].size(); ++i)
            {
                const float expected = i < delay ? 0.0f : input[(std::size_t) ch][(std::size_t) (i - delay)];
                worst = std::max (worst, std::fabs (x[(std::size_t) ch][(std::size_t) i] - expected));
            }
        // Measured 3.0e-8 in every case: the unit tap's partition spectrum
        // and the input spectra are single precision, so the output rounds
        // at about 2^-24 of the signal (0.5).
        EXPECT_LT (worst, 6e-8f) << c.n << " taps at " << c.rate;
    }
}

// The build as the convolver defines it: the magnitude matrix is the product of the
// placement matrices of |H|, and the taps are its inverse transform,
// centred at N/2 under a Blackman window (a plain inverse DFT here).
TEST (LinearPhaseConvolver, KernelTapsAreTheWindowedZeroPhaseMagnitude)
{
    constexpr int n = 4096;
    constexpr double rate = 48000.0;
    const auto bands = mixedBands (false); // Stereo only: entry 0 is the last built
    LinearPhaseConvolver c;
    ASSERT_TRUE (c.prepare (2, n, 1024, rate));
    c.startKernelBuild (bands);
    c.finishBuildNow();
    EXPECT_EQ (c.identicalChannels[c.activeSet], 1);
    EXPECT_EQ (c.crossTerms[c.activeSet], 0);

    std::vector<double> m (n / 2 + 1);
    double worstMagnitude = 0.0;
    for (int k = 0; k <= n / 2; ++k)
    {
        const auto e = expectedMagnitudes (bands, k * rate / n, rate);
        m[(std::size_t) k] = e[0][0].real();
        worstMagnitude = std::max (worstMagnitude, std::fabs (c.magnitude[(std::size_t) k] - m[(std::size_t) k]) / m[(std::size_t) k]);
    }
    // Powers multiplied then rooted against complex products: measured
    // 7e-16, rounding.
    EXPECT_LT (worstMagnitude, 1e-14);

    double worstTap = 0.0;
    for (int t = 0; t < n; t += 7)
    {
        const int d = t - n / 2;
        double x = m[0] + m[n / 2] * (d % 2 == 0 ? 1.0 : -1.0);
        for (int k = 1; k < n / 2; ++k)
            x += 2.0 * m[(std::size_t) k] * std::cos (2.0 * pi * k * d / n);
        const double blackman = 0.42 - 0.5 * std::cos (2.0 * pi * t / n) + 0.08 * std::cos (4.0 * pi * t / n);
        worstTap = std::max (worstTap, std::fabs (c.kernelTaps[(std::size_t) t] - x / n * blackman));
    }
    // The transform against the direct sum of 4096 cosines: measured 4e-15.
    EXPECT_LT (worstTap, 1e-14);
}

// Driven through its impulse response, each matrix entry is the bands'
// |H| combination at zero phase (after the delay), for both channels and
// the cross terms of a Mid band.
TEST (LinearPhaseConvolver, MagnitudeMatchesTheBands)
{
    constexpr int n = 8192, p = 1024;
    constexpr double rate = 48000.0;
    const auto bands = mixedBands (true);
    auto conv = built (2, n, p, rate, bands);
    ASSERT_EQ (conv.crossTerms[conv.activeSet], 1);
    const int delay = conv.latency();

    Signal response[2];
    for (int in = 0; in < 2; ++in)
    {
        LinearPhaseConvolver c = built (2, n, p, rate, bands);
        Signal x (2, std::vector<float> ((std::size_t) (delay + n), 0.0f));
        x[(std::size_t) in][0] = 1.0f;
        run (c, x);
        response[in] = x;
    }
    for (const double f : { 40.0, 100.0, 500.0, 1000.0, 2000.0, 3000.0, 5000.0, 8000.0, 12000.0, 18000.0 })
    {
        const auto expected = expectedMagnitudes (bands, f, rate);
        for (int out = 0; out < 2; ++out)
            for (int in = 0; in < 2; ++in)
            {
                const auto measured = responseAt (response[in][(std::size_t) out], f, rate) * std::polar (1.0, 2.0 * pi * f * delay / rate);
                const double want = expected[(std::size_t) out][(std::size_t) in].real();
                const double error = std::abs (measured - want);
                // Measured 1.0e-3 at 100 Hz and 7.5e-4 at 40 Hz, on the low
                // cut's slope, where the 8192-tap Blackman window smooths
                // the curve over some 20 Hz; 8e-5 on the bell's peak, below
                // 3e-6 in the cross terms.
                EXPECT_LT (error, 1.5e-3) << f << " Hz, " << in << " to " << out << ": " << measured << " against " << want;
            }
    }
}

// The partitioned overlap-save convolution against the direct sum over the
// taps of every entry: left from left and right, right from both.
TEST (LinearPhaseConvolver, PartitionsEqualTheDirectConvolution)
{
    struct Case
    {
        const char* name;
        int channels, n, p;
        bool mid;
    };
    for (const auto& c : { Case { "stereo with a Mid band", 2, 4096, 1024, true }, Case { "stereo bands only", 2, 4096, 512, false },
                           Case { "mono", 1, 2048, 1024, false } })
    {
        SCOPED_TRACE (c.name);
        constexpr double rate = 48000.0;
        LinearPhaseConvolver conv;
        ASSERT_TRUE (conv.prepare (c.channels, c.n, c.p, rate));
        // Each entry's taps, as the build leaves them in kernelTaps entry
        // by entry.
        std::vector<std::vector<double>> taps (4);
        const auto bands = mixedBands (c.mid);
        conv.startKernelBuild (bands);
        int lastEntry = -1;
        while (conv.buildState != LinearPhaseConvolver::idle)
        {
            conv.buildKernelStep (1);
            if (conv.buildState == LinearPhaseConvolver::partitions && conv.buildEntry != lastEntry)
            {
                lastEntry = conv.buildEntry;
                taps[(std::size_t) lastEntry] = conv.kernelTaps;
            }
        }
        conv.finishBuildNow();
        const bool cross = conv.crossTerms[conv.activeSet] != 0;
        EXPECT_EQ (cross, c.mid);
        if (c.channels == 2 && conv.identicalChannels[conv.activeSet] != 0)
            taps[3] = taps[0];

        const int length = 3 * c.n;
        auto input = stereoNoise (length, 0.4, 9);
        input.resize ((std::size_t) c.channels);
        auto x = input;
        run (conv, x, 100);
        float worst = 0.0f;
        for (int i = c.p; i < length; i += 5)
            for (int out = 0; out < c.channels; ++out)
            {
                double y = 0.0;
                for (int t = 0; t < c.n && t <= i - c.p; ++t)
                {
                    const auto at = (std::size_t) (i - c.p - t);
                    y += taps[(std::size_t) (out == 0 ? 0 : 3)][(std::size_t) t] * input[(std::size_t) out][at];
                    if (cross)
                        y += taps[(std::size_t) (out == 0 ? 1 : 2)][(std::size_t) t] * input[(std::size_t) (1 - out)][at];
                }
                worst = std::max (worst, std::fabs (x[(std::size_t) out][(std::size_t) i] - (float) y));
            }
        // Single-precision spectra and products, double sums: measured
        // 3e-8 to 5.2e-8 on a signal of 0.4 peak through up to +6 dB.
        EXPECT_LT (worst, 1e-7f);
    }
}

// A build stepped piece by piece gives the same kernels, to the bit, as
// one run to its end, and no step spends more than its budget and the
// largest single item (one partition transform, 12P).
TEST (LinearPhaseConvolver, KernelBuildKeepsItsBudgetPerPiece)
{
    constexpr int n = 32768, p = 1024;
    const auto bands = mixedBands (true);
    auto reference = built (2, n, p, 48000.0, bands);

    LinearPhaseConvolver c;
    ASSERT_TRUE (c.prepare (2, n, p, 48000.0));
    c.startKernelBuild (bands);
    c.finishBuildNow();
    c.startKernelBuild (bands); // into the other set, stepped
    int steps = 0;
    while (c.busy() && c.buildState != LinearPhaseConvolver::idle)
    {
        const auto before = c.unitsSpent;
        c.buildKernelStep (kernelBuildBudget);
        ASSERT_LE (c.unitsSpent - before, kernelBuildBudget + 12 * p) << "step " << steps;
        ++steps;
    }
    EXPECT_GT (steps, 40) << "a build of 32768 taps with cross terms spreads over many pieces";
    ASSERT_EQ (c.newKernelsReady[0], 1);
    const int set = 1 - c.activeSet;
    for (int e = 0; e < 4; ++e)
        for (int j = 0; j < n / p; ++j)
            ASSERT_EQ (std::memcmp (c.kernelPartition (set, e, j), reference.kernelPartition (reference.activeSet, e, j),
                                    sizeof (float) * 2 * (std::size_t) (p + 1)),
                       0)
                << "entry " << e << ", partition " << j;
}

// A set that finishes while audio plays is swapped in at the next
// partition boundary over exactly one partition: before it the old
// kernels' output, then old + (j + 1)/P (new - old), then the new kernels'.
TEST (LinearPhaseConvolver, ANewKernelSetFadesInOverOnePartition)
{
    constexpr int n = 4096, p = 1024;
    constexpr double rate = 48000.0;
    const auto before = mixedBands (false);
    auto after = before;
    after[0].gain = -9.0;
    after[9] = makeBand (bell, 300.0, 7.0, 2.0, 12.0, side);

    const auto input = stereoNoise (12 * p, 0.3, 5);
    auto oldOnly = built (2, n, p, rate, before), newOnly = built (2, n, p, rate, after), switching = built (2, n, p, rate, before);
    auto a = input, b = input, x = input;
    run (oldOnly, a);
    run (newOnly, b);

    const int change = 3 * p + 320; // inside a partition
    Signal first { std::vector<float> (x[0].begin(), x[0].begin() + change), std::vector<float> (x[1].begin(), x[1].begin() + change) };
    run (switching, first);
    switching.startKernelBuild (after);
    Signal rest { std::vector<float> (x[0].begin() + change, x[0].end()), std::vector<float> (x[1].begin() + change, x[1].end()) };
    run (switching, rest);
    for (int c = 0; c < 2; ++c)
    {
        std::copy (first[(std::size_t) c].begin(), first[(std::size_t) c].end(), x[(std::size_t) c].begin());
        std::copy (rest[(std::size_t) c].begin(), rest[(std::size_t) c].end(), x[(std::size_t) c].begin() + change);
    }

    // A 4096-tap build with cross terms takes six pieces of 64, so the set
    // is ready before the partition of the change ends; the output block
    // computed at that boundary (4P) is the faded one, heard from 4P on.
    int firstDifferent = -1;
    for (int i = 0; i < 12 * p && firstDifferent < 0; ++i)
        if (x[0][(std::size_t) i] != a[0][(std::size_t) i] || x[1][(std::size_t) i] != a[1][(std::size_t) i])
            firstDifferent = i;
    ASSERT_GE (firstDifferent, 0);
    const int fadeStart = firstDifferent / p * p;
    EXPECT_EQ (fadeStart, 4 * p) << "the first boundary after the build";
    for (int j = 0; j < p; ++j)
        for (int c = 0; c < 2; ++c)
        {
            const auto i = (std::size_t) (fadeStart + j);
            const double w = (j + 1.0) / p;
            ASSERT_NEAR (x[(std::size_t) c][i], a[(std::size_t) c][i] + w * (b[(std::size_t) c][i] - a[(std::size_t) c][i]), 2e-7) << j;
        }
    for (int i = fadeStart + p; i < 12 * p; ++i)
        for (int c = 0; c < 2; ++c)
            ASSERT_EQ (x[(std::size_t) c][(std::size_t) i], b[(std::size_t) c][(std::size_t) i]) << i;
}

} // namespace
