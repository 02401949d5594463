#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "Core/CVt7/Vt7Engine.h"
#include "tests/support/Signals.h"

using orvik::vt7::Engine;
using orvik::vt7::OversamplingChain;

namespace
{

// Up and straight down again, in blocks of `block` base samples; returns
// the base-rate output and, optionally, the oversampled stream.
std::vector<float> roundTrip (OversamplingChain& chain, const std::vector<float>& in, int block = 64,
                              std::vector<float>* oversampled = nullptr)
{
    const int factor = 1 << chain.getMode();
    std::vector<float> out (in.size()), up ((std::size_t) (64 * factor));
    for (std::size_t start = 0; start < in.size(); start += (std::size_t) block)
    {
        const int n = (int) std::min<std::size_t> ((std::size_t) block, in.size() - start);
        Engine::upsample (chain, in.data() + start, n, up.data());
        if (oversampled != nullptr)
            oversampled->insert (oversampled->end(), up.begin(), up.begin() + n * factor);
        Engine::downsample (chain, up.data(), n, out.data() + start);
    }
    return out;
}

int peakIndex (const std::vector<float>& x)
{
    return (int) (std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); })
                  - x.begin());
}

// Amplitude of the component at f (cycles per sample) over the whole signal,
// which must hold a whole number of its periods.
double amplitudeAt (const std::vector<float>& x, double f)
{
    double re = 0.0, im = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        re += x[i] * std::cos (2.0 * M_PI * f * (double) i);
        im += x[i] * std::sin (2.0 * M_PI * f * (double) i);
    }
    return 2.0 * std::hypot (re, im) / (double) x.size();
}

TEST (OversamplingChain, DelaysByTheLatencyOfTheRequestedFactor)
{
    struct Case
    {
        int effective, requested, makeUp, peak;
    };
    const Case cases[] = {
        { 0, 0, 0, 0 },   { 1, 1, 0, 49 },  { 2, 2, 0, 60 },  { 3, 3, 0, 62 },
        // A lower factor than asked (high rates) is made up to the asked one.
        { 2, 3, 2, 62 },  { 1, 2, 11, 60 }, { 1, 3, 13, 62 },
    };
    for (const auto& c : cases)
    {
        OversamplingChain chain;
        chain.configure (c.effective, c.requested);
        EXPECT_EQ (chain.getMakeUpDelay(), c.makeUp) << c.effective << "/" << c.requested;
        EXPECT_EQ (OversamplingChain::modeLatency (chain.getMode()) + chain.getMakeUpDelay(), c.peak);

        std::vector<float> impulse (256, 0.0f);
        impulse[0] = 1.0f;
        const auto out = roundTrip (chain, impulse);
        EXPECT_EQ (peakIndex (out), c.peak) << c.effective << "/" << c.requested;
        EXPECT_GT (out[(std::size_t) c.peak], 0.95f);
    }
}

TEST (OversamplingChain, EveryStageIsSymmetric)
{
    // The stages add the inputs of each tap pair before multiplying, which
    // is the FIR only for a symmetric set.
    const OversamplingChain chain;
    EXPECT_TRUE (chain.up1.branch.isSymmetric());
    EXPECT_TRUE (chain.up2.branch.isSymmetric());
    EXPECT_TRUE (chain.up3.branch.isSymmetric());
    EXPECT_TRUE (chain.down1.earlier.isSymmetric());
    EXPECT_TRUE (chain.down2.earlier.isSymmetric());
    EXPECT_TRUE (chain.down3.earlier.isSymmetric());
}

TEST (OversamplingChain, ModeLatencies)
{
    EXPECT_EQ (OversamplingChain::modeLatency (-1), 0);
    EXPECT_EQ (OversamplingChain::modeLatency (0), 0);
    EXPECT_EQ (OversamplingChain::modeLatency (1), 49);
    EXPECT_EQ (OversamplingChain::modeLatency (2), 60);
    EXPECT_EQ (OversamplingChain::modeLatency (3), 62);
}

TEST (OversamplingChain, DcSettlesToOneThroughEveryMode)
{
    for (int mode = 0; mode <= 3; ++mode)
    {
        OversamplingChain chain;
        chain.configure (mode, mode);
        std::vector<float> up;
        const auto out = roundTrip (chain, std::vector<float> (512, 1.0f), 64, &up);
        EXPECT_NEAR (out.back(), 1.0f, 1e-5f) << "mode " << mode;
        EXPECT_NEAR (up.back(), 1.0f, 1e-5f) << "mode " << mode;
    }
}

TEST (OversamplingChain, OneTimesPassesSamplesThroughUnchanged)
{
    OversamplingChain chain;
    chain.configure (0, 0);
    const auto in = orvik::testing::whiteNoise (300, 0.7, 3);
    EXPECT_EQ (roundTrip (chain, in, 37), in);
}

TEST (OversamplingChain, BlockSizeDoesNotChangeTheOutput)
{
    // The stages keep their histories across blocks of any length.
    const auto in = orvik::testing::whiteNoise (1000, 0.5, 8);
    for (int mode = 1; mode <= 3; ++mode)
    {
        OversamplingChain whole, pieces;
        whole.configure (mode, 3);
        pieces.configure (mode, 3);
        const auto a = roundTrip (whole, in, 64);
        const auto b = roundTrip (pieces, in, 7);
        for (std::size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR (a[i], b[i], 1e-6f) << "mode " << mode << " sample " << i;
    }
}

TEST (OversamplingChain, SuppressesImagesOnTheWayUp)
{
    // A sine at a tenth of the base rate: every image it leaves in the
    // oversampled stream is at least the first interpolator's stopband
    // below it (the later stages see images further from their passbands).
    struct Case
    {
        int mode;
        double floorDb;
    };
    for (const auto& c : { Case { 1, -92.6 }, Case { 2, -80.0 }, Case { 3, -80.0 } })
    {
        OversamplingChain chain;
        chain.configure (c.mode, c.mode);
        const int factor = 1 << c.mode;
        const double f0 = 0.1;
        std::vector<float> up;
        roundTrip (chain, orvik::testing::sine (f0, 1.0, 4096, 0.5), 64, &up);
        // Past the start-up transient, and a whole number of periods of every
        // component, so the measurement itself leaks nothing.
        up.erase (up.begin(), up.begin() + 1026 * factor);
        up.resize (3070 * (std::size_t) factor);
        const double fundamental = amplitudeAt (up, f0 / factor);
        EXPECT_NEAR (fundamental, 0.5, 0.001);
        for (int k = 1; k < factor; ++k)
            for (const double image : { k - f0, k + f0 })
            {
                const double db = 20.0 * std::log10 (amplitudeAt (up, image / factor) / fundamental);
                EXPECT_LE (db, c.floorDb) << "mode " << c.mode << ", image at " << image << " x the base rate";
            }
    }
}

TEST (OversamplingChain, SuppressesAliasesOnTheWayDown)
{
    // A tone above the base Nyquist frequency in the 2x stream must not fold
    // back into the base band.
    OversamplingChain chain;
    chain.configure (1, 1);
    const auto high = orvik::testing::sine (0.375, 1.0, 8192, 0.5); // 0.75 x the base rate
    std::vector<float> out (high.size() / 2);
    for (std::size_t start = 0; start < out.size(); start += 64)
        Engine::downsample (chain, high.data() + 2 * start, 64, out.data() + start);
    out.erase (out.begin(), out.begin() + 512);
    const double alias = amplitudeAt (out, 0.25);
    EXPECT_LE (20.0 * std::log10 (alias / 0.5), -74.0);
}

} // namespace
