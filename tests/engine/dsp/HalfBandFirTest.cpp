#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "engine/dsp/HalfBandFir.h"
#include "tests/engine/dsp/AllocationCounter.h"

using namespace orvik;

namespace
{

constexpr double pi = std::numbers::pi;

struct Designed
{
    HalfBandFir fir;
    Designed() { designOversamplingFir (fir); }
};

// Response of the full 95-tap filter the stored taps stand for, at a frequency
// given as a fraction of the doubled rate: centre 0.5 plus the odd taps.
double fullFilterResponse (const float* c, double f)
{
    double sum = 0.5;
    for (int i = 0; i < halfBandTaps; ++i)
        sum += c[i] * std::cos (2.0 * pi * f * (2 * i - 47));
    return sum;
}

// Smallest attenuation (dB) of the full filter from stopEdge to the Nyquist
// frequency of the doubled rate, on a dense grid.
double stopBandAttenuationDb (const float* c, double stopEdge)
{
    double worst = 0.0;
    constexpr int points = 20000;
    for (int i = 0; i <= points; ++i)
    {
        const double f = stopEdge + (0.5 - stopEdge) * i / points;
        worst = std::max (worst, std::abs (fullFilterResponse (c, f)));
    }
    return -20.0 * std::log10 (worst);
}

// Amplitude of the bin-aligned component `bin` of x (rectangular window;
// the test signals have a whole number of periods in x).
double binAmplitude (const std::vector<double>& x, int bin)
{
    std::complex<double> acc = 0.0;
    const double n = static_cast<double> (x.size());
    for (size_t i = 0; i < x.size(); ++i)
        acc += x[i] * std::polar (1.0, -2.0 * pi * bin * static_cast<double> (i) / n);
    return 2.0 * std::abs (acc) / n;
}

std::vector<float> upThenDown (HalfBandFir& up, HalfBandFir& down, const std::vector<float>& in, int channel = 0)
{
    std::vector<float> out;
    out.reserve (in.size());
    for (float x : in)
    {
        const auto [branch, centre] = up.upStep (channel, x);
        out.push_back (down.downStep (channel, branch, centre));
    }
    return out;
}

TEST (HalfBandFir, DesignIsSymmetricSumsToHalfAndFillsBothChannels)
{
    Designed d;
    const auto& c = d.fir.channels[0].coefficients;

    double sum = 0.0;
    for (int i = 0; i < halfBandTaps; ++i)
    {
        EXPECT_EQ (c[i], c[halfBandTaps - 1 - i]) << "tap " << i;
        sum += c[i];
    }
    EXPECT_NEAR (sum, 0.5, 48 * 0.5 * std::numeric_limits<float>::epsilon());

    // The taps nearest the centre carry the weight of an ideal half-band
    // (1 / pi at distance 1), the outermost ones are nearly windowed away.
    EXPECT_NEAR (c[23], 1.0 / pi, 0.01);
    EXPECT_LT (std::abs (c[0]), 1e-4f);
    EXPECT_LT (c[22], 0.0f); // distance 3: -1 / (3 pi)

    for (const auto& ch : d.fir.channels)
    {
        EXPECT_TRUE (std::equal (std::begin (ch.coefficients), std::end (ch.coefficients), std::begin (c)));
        EXPECT_TRUE (std::all_of (std::begin (ch.upRing), std::end (ch.upRing), [] (float v) { return v == 0.0f; }));
        EXPECT_TRUE (std::all_of (std::begin (ch.downRingBranch), std::end (ch.downRingBranch), [] (float v) { return v == 0.0f; }));
        EXPECT_TRUE (std::all_of (std::begin (ch.downRingCentre), std::end (ch.downRingCentre), [] (float v) { return v == 0.0f; }));
        EXPECT_EQ (ch.upPosition, 0);
        EXPECT_EQ (ch.downPosition, 0);
    }
}

TEST (HalfBandFir, StopBandAttenuationOfTheDesign)
{
    Designed d;
    const auto* c = d.fir.channels[0].coefficients;

    // Stop edges as fractions of the doubled rate: the Kaiser estimate of the
    // transition band (0.2804), and the image of 20 kHz at a 44.1 kHz host
    // rate (24.1 kHz of 88.2 kHz).
    const double kaiserEdge = stopBandAttenuationDb (c, 0.2804);
    const double edge20k = stopBandAttenuationDb (c, 24100.0 / 88200.0);
    RecordProperty ("stopBandDbFromKaiserEdge", std::to_string (kaiserEdge));
    RecordProperty ("stopBandDbFrom24k1Of88k2", std::to_string (edge20k));
    std::printf ("stop-band attenuation: %.2f dB from 0.2804, %.2f dB from 24.1 kHz at 88.2 kHz\n",
                 kaiserEdge, edge20k);

    // Measured: 89.8 dB and 43.9 dB. 24.1 kHz lies inside the transition
    // band, so the images of the top of the audio band are only partly
    // rejected at a 44.1 kHz host rate.
    EXPECT_GT (kaiserEdge, 88.0);
    EXPECT_GT (edge20k, 42.0);

    // The half-band symmetry: H(f) + H(1/2 - f) = 1, so the pass band is as
    // flat as the stop band is deep.
    for (double f : { 0.0, 0.05, 0.1, 0.15, 0.2 })
        EXPECT_NEAR (fullFilterResponse (c, f) + fullFilterResponse (c, 0.5 - f), 1.0, 1e-6) << f;
    EXPECT_NEAR (fullFilterResponse (c, 0.25), 0.5, 1e-6);
}

TEST (HalfBandFir, ImagesAndAliasesAreRejectedWhenRunning)
{
    // Host-rate signal at bin k of M samples: the up step's image lands at
    // bin M - k of the 2M doubled-rate samples. For the down step a
    // doubled-rate tone at bin M - k must vanish from the host-rate output.
    constexpr int m = 4096;
    constexpr int settle = 200;
    struct Case
    {
        int bin;
        double minRejectionDb;
    };
    const Case cases[] = {
        { 205, 88.0 },  // 0.05 of the host rate
        { 1229, 88.0 }, // 0.30
        { 1741, 88.0 }, // 0.425, close to the pass-band edge
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bin);
        Designed up, down;

        std::vector<double> doubled;
        for (int n = 0; n < settle + m; ++n)
        {
            const float x = static_cast<float> (std::sin (2.0 * pi * c.bin * n / m));
            const auto [branch, centre] = up.fir.upStep (1, x);
            if (n >= settle)
            {
                doubled.push_back (branch);
                doubled.push_back (centre);
            }
        }
        const double wanted = binAmplitude (doubled, c.bin);
        const double image = binAmplitude (doubled, m - c.bin);
        EXPECT_NEAR (wanted, 1.0, 1e-3);
        EXPECT_GT (20.0 * std::log10 (wanted / image), c.minRejectionDb);

        std::vector<double> host;
        for (int n = 0; n < settle + m; ++n)
        {
            // A tone at the image frequency, as a nonlinearity would make it.
            const double w = 2.0 * pi * (m - c.bin) / (2.0 * m);
            const auto branch = static_cast<float> (std::sin (w * 2 * n));
            const auto centre = static_cast<float> (std::sin (w * (2 * n + 1)));
            const float y = down.fir.downStep (1, branch, centre);
            if (n >= settle)
                host.push_back (y);
        }
        const double alias = binAmplitude (host, c.bin);
        EXPECT_GT (-20.0 * std::log10 (alias), c.minRejectionDb);
    }
}

TEST (HalfBandFir, UpThenDownIsALinearPhaseDelayOf47Samples)
{
    Designed up, down;
    std::vector<float> impulse (200, 0.0f);
    impulse[0] = 1.0f;
    const auto h = upThenDown (up.fir, down.fir, impulse);

    const auto peak = std::max_element (h.begin(), h.end()) - h.begin();
    EXPECT_EQ (peak, oversamplingLatencySamples);

    double sum = 0.0, moment = 0.0;
    for (size_t n = 0; n < h.size(); ++n)
    {
        sum += h[n];
        moment += h[n] * static_cast<double> (n);
    }
    EXPECT_NEAR (sum, 1.0, 1e-5);
    EXPECT_NEAR (moment / sum, 47.0, 1e-4);

    // Symmetric about sample 47 and nothing beyond the two filter spans.
    for (int k = 1; k <= 47; ++k)
        EXPECT_NEAR (h[47 + k], h[47 - k], 1e-7) << k;
    for (size_t n = 95; n < h.size(); ++n)
        EXPECT_EQ (h[n], 0.0f) << n;

    // A pass-band tone comes out as itself 47 samples later.
    Designed up2, down2;
    std::vector<float> tone (2000);
    const double w = 2.0 * pi * 1000.0 / 44100.0;
    for (size_t n = 0; n < tone.size(); ++n)
        tone[n] = static_cast<float> (std::sin (w * static_cast<double> (n)));
    const auto y = upThenDown (up2.fir, down2.fir, tone);
    for (size_t n = 200; n < y.size(); ++n)
        ASSERT_NEAR (y[n], tone[n - 47], 2e-4) << n;
}

TEST (HalfBandFir, ConstantPassesUnchangedOnceBothFiltersAreFull)
{
    for (const float level : { 1.0f, -0.37f, 64.0f })
    {
        SCOPED_TRACE (level);
        Designed up, down;
        const auto y = upThenDown (up.fir, down.fir, std::vector<float> (400, level));

        // The step rises symmetrically about the 47-sample delay (a linear
        // phase filter's step is odd about its centre) and has fully arrived
        // after the two 47-sample spans.
        for (int k = 0; k <= 46; ++k)
            ASSERT_NEAR (y[47 + k] + y[46 - k], level, std::abs (level) * 4e-6f) << k;
        for (size_t n = 94; n < y.size(); ++n)
            ASSERT_NEAR (y[n], level, std::abs (level) * 4e-6f) << n;
    }
}

TEST (HalfBandFir, CentreAndBranchTapsAreWhereTheyBelong)
{
    Designed d;
    std::mt19937 rng (7);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);

    std::vector<float> x (300);
    for (auto& v : x)
        v = dist (rng);

    // The up step's centre sample is its input 23 calls earlier.
    for (size_t n = 0; n < x.size(); ++n)
    {
        const auto [branch, centre] = d.fir.upStep (0, x[n]);
        ASSERT_EQ (centre, n >= 23 ? x[n - 23] : 0.0f) << n;
    }

    // With silent branch samples the down step is half its centre input,
    // 24 calls late.
    for (size_t n = 0; n < x.size(); ++n)
    {
        const float y = d.fir.downStep (1, 0.0f, x[n]);
        ASSERT_EQ (y, n >= 24 ? 0.5f * x[n - 24] : 0.0f) << n;
    }

    // The branch sample is twice the odd-tap convolution of the input.
    Designed e;
    const auto* c = e.fir.channels[0].coefficients;
    for (size_t n = 0; n < x.size(); ++n)
    {
        const auto [branch, centre] = e.fir.upStep (1, x[n]);
        double expected = 0.0;
        for (int k = 0; k < halfBandTaps; ++k)
            if (n >= static_cast<size_t> (k))
                expected += c[k] * x[n - static_cast<size_t> (k)];
        ASSERT_NEAR (branch, 2.0 * expected, 1e-5) << n;
    }
}

TEST (HalfBandFir, ChannelsAreIndependentAndClearRestoresTheDesignedState)
{
    Designed a, b;
    std::mt19937 rng (3);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);

    // Channel 1 of one record fed with noise while channel 0 runs an impulse
    // must not change channel 0's output.
    std::vector<float> withNoise, alone;
    for (int n = 0; n < 150; ++n)
    {
        const float x = n == 0 ? 1.0f : 0.0f;
        const auto [b0, c0] = a.fir.upStep (0, x);
        const auto [b1, c1] = a.fir.upStep (1, dist (rng));
        withNoise.push_back (a.fir.downStep (0, b0, c0));
        a.fir.downStep (1, b1, c1);

        const auto [bb, cb] = b.fir.upStep (0, x);
        alone.push_back (b.fir.downStep (0, bb, cb));
    }
    EXPECT_EQ (withNoise, alone);

    // A non-finite sample stays in the rings until they are cleared; after
    // clear the record behaves as freshly designed.
    a.fir.upStep (0, std::numeric_limits<float>::quiet_NaN());
    a.fir.downStep (0, std::numeric_limits<float>::infinity(), 0.0f);
    EXPECT_FALSE (std::isfinite (a.fir.upStep (0, 0.0f).first));

    a.fir.clear();
    Designed fresh;
    EXPECT_EQ (0, std::memcmp (&a.fir, &fresh.fir, sizeof (HalfBandFir)));
}

namespace
{

// The dot product as a plain loop in the order the kit sums: entries j and
// 47 - j of the 48 (counted from the oldest) added, times tap j; products
// m, m + 8, m + 16 into lane m; lanes as ((0 + 4) + (2 + 6)) + ((1 + 5) + (3 + 7)).
float referenceDot (const float* c, const float* ring, int newest)
{
    float u[halfBandTaps];
    for (int j = 0; j < halfBandTaps; ++j)
        u[j] = ring[(newest - 47 + j) & halfBandRingMask];
    float lane[8];
    for (int m = 0; m < 8; ++m)
    {
        float p[3];
        for (int r = 0; r < 3; ++r)
        {
            const int j = m + 8 * r;
            p[r] = c[j] * (u[j] + u[47 - j]);
        }
        lane[m] = (p[0] + p[1]) + p[2];
    }
    return ((lane[0] + lane[4]) + (lane[2] + lane[6])) + ((lane[1] + lane[5]) + (lane[3] + lane[7]));
}

// Every slot is stored twice, half a storage apart.
bool copiesAgree (const float* ring)
{
    return std::memcmp (ring, ring + halfBandRingSize, halfBandRingSize * sizeof (float)) == 0;
}

// The separate copy of the newest eight entries, oldest first.
bool newestAgree (const float* newest, const float* ring, int position)
{
    for (int k = 0; k < 8; ++k)
        if (std::memcmp (&newest[k], &ring[(position - 7 + k) & halfBandRingMask], sizeof (float)) != 0)
            return false;
    return true;
}

} // namespace

TEST (HalfBandFir, StepsGiveTheSameBitsAsAPlainLoopAtEveryRingPosition)
{
    Designed fir;
    const auto& ch = fir.fir.channels[0];
    std::mt19937 rng (9);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    for (int n = 0; n < 3 * halfBandRingSize; ++n)
    {
        const float x = dist (rng);
        const auto [branch, centre] = fir.fir.upStep (0, x);
        ASSERT_EQ (branch, 2.0f * referenceDot (ch.coefficients, ch.upRing, ch.upPosition)) << n;
        ASSERT_EQ (ch.upRing[ch.upPosition], x) << n;
        ASSERT_TRUE (copiesAgree (ch.upRing)) << n;
        ASSERT_TRUE (newestAgree (ch.upNewest, ch.upRing, ch.upPosition)) << n;

        const float branchIn = dist (rng), centreIn = dist (rng);
        const float out = fir.fir.downStep (0, branchIn, centreIn);
        const float expected = referenceDot (ch.coefficients, ch.downRingBranch, ch.downPosition)
                               + 0.5f * ch.downRingCentre[(ch.downPosition - 24) & halfBandRingMask];
        ASSERT_EQ (out, expected) << n;
        ASSERT_EQ (ch.downRingBranch[ch.downPosition], branchIn) << n;
        ASSERT_EQ (ch.downRingCentre[ch.downPosition], centreIn) << n;
        ASSERT_TRUE (copiesAgree (ch.downRingBranch)) << n;
        ASSERT_TRUE (copiesAgree (ch.downRingCentre)) << n;
        ASSERT_TRUE (newestAgree (ch.downNewestBranch, ch.downRingBranch, ch.downPosition)) << n;
    }
}

TEST (HalfBandFir, StepsDoNotAllocate)
{
    Designed up, down;
    float out = 0.0f;
    test::ScopedAllocationCount allocations;
    for (int n = 0; n < 1000; ++n)
    {
        for (int c = 0; c < 2; ++c)
        {
            const auto [branch, centre] = up.fir.upStep (c, static_cast<float> (n % 7));
            out += down.fir.downStep (c, branch, centre);
        }
    }
    up.fir.clear();
    designOversamplingFir (down.fir);
    EXPECT_EQ (allocations.count(), 0);
    EXPECT_TRUE (std::isfinite (out));
}

} // namespace

TEST (HalfBandFir, BlocksGiveTheSameBitsAsStepsWhateverTheBlockLengths)
{
    // Odd lengths walk the start of each block through every ring position;
    // both channels run so that one channel's block cannot touch the other.
    Designed steps, blocks;
    std::mt19937 rng (11);
    std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
    constexpr int lengths[] = { 1, 7, 64, 3, 37, 0, 128, 5, 63, 65, 2, 80, 8, 81, 9, 16, 160 };
    for (int round = 0; round < 3; ++round)
    {
        for (int n : lengths)
        {
            for (int c = 0; c < 2; ++c)
            {
                std::vector<float> in (static_cast<size_t> (n)), processed (2 * static_cast<size_t> (n));
                for (auto& x : in)
                    x = dist (rng);
                for (auto& x : processed)
                    x = dist (rng);

                std::vector<float> pairsBySteps, outBySteps;
                for (int i = 0; i < n; ++i)
                {
                    const auto [branch, centre] = steps.fir.upStep (c, in[static_cast<size_t> (i)]);
                    pairsBySteps.push_back (branch);
                    pairsBySteps.push_back (centre);
                    outBySteps.push_back (steps.fir.downStep (c, processed[2 * static_cast<size_t> (i)],
                                                              processed[2 * static_cast<size_t> (i) + 1]));
                }

                std::vector<float> pairs (2 * static_cast<size_t> (n)), out (static_cast<size_t> (n));
                blocks.fir.upBlock (c, in.data(), pairs.data(), n);
                blocks.fir.downBlock (c, processed.data(), out.data(), n);

                ASSERT_EQ (0, std::memcmp (pairs.data(), pairsBySteps.data(), pairs.size() * sizeof (float))) << n;
                ASSERT_EQ (0, std::memcmp (out.data(), outBySteps.data(), out.size() * sizeof (float))) << n;
            }
        }
        ASSERT_EQ (0, std::memcmp (&steps.fir, &blocks.fir, sizeof (HalfBandFir))) << round;
    }
}

TEST (HalfBandFir, BlocksDoNotAllocate)
{
    Designed up, down;
    float in[64], pairs[128], out[64];
    for (int i = 0; i < 64; ++i)
        in[i] = static_cast<float> (i % 7);
    test::ScopedAllocationCount allocations;
    for (int n = 0; n < 20; ++n)
        for (int c = 0; c < 2; ++c)
        {
            up.fir.upBlock (c, in, pairs, 64);
            down.fir.downBlock (c, pairs, out, 64);
        }
    EXPECT_EQ (allocations.count(), 0);
    EXPECT_TRUE (std::isfinite (out[63]));
}

TEST (HalfBandFir, OutputsAreTheConvolutionWithinFloatRounding)
{
    // Against the convolution in double: whatever order the sums run in,
    // every output of the steps and of the block forms stays within float
    // rounding of the exact filter, relative to the size of its terms.
    struct Case
    {
        const char* name;
        float amplitude;
        float offset;
    };
    const Case cases[] = {
        { "full-scale noise", 1.0f, 0.0f },
        { "quiet noise on an offset", 1e-3f, 0.25f },
        { "loud noise", 1000.0f, 0.0f },
    };
    constexpr int length = 400;
    constexpr int blockLengths[] = { 13, 64, 1, 80, 29, 100 };

    for (const auto& test : cases)
    {
        SCOPED_TRACE (test.name);
        std::mt19937 rng (21);
        std::uniform_real_distribution<float> dist (-1.0f, 1.0f);
        std::vector<float> x (length), branches (length), centres (length);
        for (int n = 0; n < length; ++n)
        {
            x[static_cast<size_t> (n)] = test.offset + test.amplitude * dist (rng);
            branches[static_cast<size_t> (n)] = test.offset + test.amplitude * dist (rng);
            centres[static_cast<size_t> (n)] = test.offset + test.amplitude * dist (rng);
        }

        Designed steps, blocks;
        std::vector<float> pairsBySteps, outBySteps;
        for (int n = 0; n < length; ++n)
        {
            const auto [branch, centre] = steps.fir.upStep (0, x[static_cast<size_t> (n)]);
            pairsBySteps.push_back (branch);
            pairsBySteps.push_back (centre);
            outBySteps.push_back (steps.fir.downStep (0, branches[static_cast<size_t> (n)], centres[static_cast<size_t> (n)]));
        }
        std::vector<float> downIn (2 * length);
        for (int n = 0; n < length; ++n)
        {
            downIn[2 * static_cast<size_t> (n)] = branches[static_cast<size_t> (n)];
            downIn[2 * static_cast<size_t> (n) + 1] = centres[static_cast<size_t> (n)];
        }
        std::vector<float> pairsByBlocks (2 * length), outByBlocks (length);
        for (int done = 0, k = 0; done < length; ++k)
        {
            const int n = std::min (blockLengths[k % std::size (blockLengths)], length - done);
            blocks.fir.upBlock (0, x.data() + done, pairsByBlocks.data() + 2 * done, n);
            blocks.fir.downBlock (0, downIn.data() + 2 * done, outByBlocks.data() + done, n);
            done += n;
        }

        const auto* c = steps.fir.channels[0].coefficients;
        const auto at = [] (const std::vector<float>& v, int n) { return n >= 0 ? static_cast<double> (v[static_cast<size_t> (n)]) : 0.0; };
        constexpr double rounding = 8.0 * std::numeric_limits<float>::epsilon();
        for (int n = 0; n < length; ++n)
        {
            double upExact = 0.0, upSize = 0.0, downExact = 0.0, downSize = 0.0;
            for (int k = 0; k < halfBandTaps; ++k)
            {
                upExact += 2.0 * c[k] * at (x, n - k);
                upSize += std::abs (2.0 * c[k] * at (x, n - k));
                downExact += c[k] * at (branches, n - k);
                downSize += std::abs (c[k] * at (branches, n - k));
            }
            downExact += 0.5 * at (centres, n - 24);
            downSize += std::abs (0.5 * at (centres, n - 24));

            for (const auto* pairs : { &pairsBySteps, &pairsByBlocks })
            {
                ASSERT_NEAR ((*pairs)[2 * static_cast<size_t> (n)], upExact, rounding * upSize) << n;
                ASSERT_EQ ((*pairs)[2 * static_cast<size_t> (n) + 1], static_cast<float> (at (x, n - 23))) << n;
            }
            for (const auto* out : { &outBySteps, &outByBlocks })
                ASSERT_NEAR ((*out)[static_cast<size_t> (n)], downExact, rounding * downSize) << n;
        }
    }
}
