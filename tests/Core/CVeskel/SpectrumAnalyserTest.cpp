#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "Core/CVeskel/ResponseCurves.h"
#include "Core/CVeskel/SpectrumAnalyser.h"
#include "tests/support/Signals.h"

using namespace orvik::veskel;

namespace
{

using Analyser = SpectrumAnalyser;

// Writes a mono signal into a row's ring, as the adapter does for a block.
void write (Analyser& a, AnalyserRing& ring, const std::vector<float>& x)
{
    for (std::size_t start = 0; start < x.size(); start += 64)
    {
        const float* ch[1] = { x.data() + start };
        a.append (ring, ch, 1, (int) std::min<std::size_t> (64, x.size() - start));
    }
}

std::vector<float> silence (int n) { return std::vector<float> ((std::size_t) n, 0.0f); }

// The analyser grid point that lands 1002.37 Hz (index 136) and the bin
// centre nearest it at 48 kHz in an 8192-point frame: bin 171, 1001.95 Hz.
constexpr std::size_t gridPoint = 136;
constexpr double binCentre = 171.0 * 48000.0 / 8192.0;

std::vector<double> row (Analyser& a, int which, const Analyser::DisplayOptions& o, double dt = 0.1)
{
    const auto& grid = analyserGrid();
    std::vector<double> out (grid.size());
    EXPECT_TRUE (a.spectrumRow (which, o, dt, grid, out));
    return out;
}

Analyser::DisplayOptions options (double tilt = 0.0, int speed = 2, bool freeze = false)
{
    Analyser::DisplayOptions o;
    o.tilt = tilt;
    o.speed = speed;
    o.freeze = freeze;
    return o;
}

TEST (SpectrumAnalyser, GridsAreTheEditorsFrequencies)
{
    const auto& a = analyserGrid();
    ASSERT_EQ (a.size(), 241u);
    EXPECT_DOUBLE_EQ (a.front(), 20.0);
    EXPECT_NEAR (a.back(), 20000.0, 1e-9);
    EXPECT_NEAR (a[80], 200.0, 1e-9) << "80 points per decade";
    EXPECT_EQ (&a, &analyserGrid()) << "built once";
    const auto& f = fitGrid();
    ASSERT_EQ (f.size(), 121u);
    EXPECT_EQ (f.back(), 20000.0) << "exactly";
    EXPECT_NEAR (f[40], 200.0, 1e-9);
    // Every fit point is an analyser point, so fitted curves and the
    // drawn ones can be laid over each other.
    for (std::size_t i = 0; i < f.size(); ++i)
        EXPECT_NEAR (f[i], a[2 * i], 1e-9 * f[i]);
}

// A full-scale sine on a bin centre reads 0 dB: its power and that of the
// two neighbouring bins (a quarter each) over the 1.5-bin noise bandwidth.
// The tilt turns the row about 1 kHz.
TEST (SpectrumAnalyser, FullScaleSineOnABinCentreReadsZeroDecibels)
{
    Analyser a;
    a.prepare (48000.0);
    // Right after preparation the frame is silent: -200 dB plus the tilt.
    {
        const std::vector<double> grid { 50.0, 1000.0, 20000.0 };
        std::vector<double> out (3);
        ASSERT_TRUE (a.spectrumRow (Analyser::preRow, options (4.5), 0.1, grid, out));
        EXPECT_NEAR (out[0], -219.45, 0.005);
        EXPECT_NEAR (out[1], -200.0, 1e-9);
        EXPECT_NEAR (out[2], -180.55, 0.005);
    }
    Analyser b;
    b.prepare (48000.0);
    write (b, b.pre, orvik::testing::sine (binCentre, 48000.0, 10000, 1.0));
    const auto flat = row (b, Analyser::preRow, options (0.0));
    // The input is float: its rounding moves the power by about 1e-7.
    EXPECT_NEAR (flat[gridPoint], 0.0, 1e-5);
    EXPECT_LT (flat[gridPoint - 12], -100.0) << "an octave below: nothing";
    const auto tilted = row (b, Analyser::preRow, options (4.5), 0.0);
    const auto& grid = analyserGrid();
    EXPECT_NEAR (tilted[gridPoint], 4.5 * std::log2 (grid[gridPoint] / 1000.0), 1e-5);
    EXPECT_NEAR (tilted[gridPoint] - tilted[gridPoint + 24], 4.5 * std::log2 (grid[gridPoint] / grid[gridPoint + 24]) + flat[gridPoint] - flat[gridPoint + 24], 1e-6);

    // The louder channel counts: left silent, right the sine.
    Analyser c;
    c.prepare (48000.0);
    const auto zero = silence (10000);
    const auto tone = orvik::testing::sine (binCentre, 48000.0, 10000, 0.5);
    for (int start = 0; start < 10000; start += 100)
    {
        const float* ch[2] = { zero.data() + start, tone.data() + start };
        c.append (c.pre, ch, 2, 100);
    }
    EXPECT_NEAR (row (c, Analyser::preRow, options())[gridPoint], 20.0 * std::log10 (0.5), 1e-5);
}

// The frame is the newest N samples: a sine followed by N samples of
// silence is gone, followed by 7/8 N it still shows (through the
// window's rising eighth). N by rate and resolution, the resolution held
// to 0..3.
TEST (SpectrumAnalyser, FrameSizesFollowRateAndResolution)
{
    struct Case
    {
        double rate;
        int resolution;
        int frame;
    };
    for (const auto& c : { Case { 48000.0, 2, 8192 }, Case { 48000.0, 0, 2048 }, Case { 44100.0, 3, 16384 },
                           Case { 96000.0, 2, 16384 }, Case { 192000.0, 3, 65536 }, Case { 48000.0, 9, 16384 },
                           Case { 48000.0, -4, 2048 } })
    {
        for (const int gap : { c.frame - c.frame / 8, c.frame })
        {
            Analyser a;
            a.prepare (c.rate);
            EXPECT_EQ (a.frameSize (c.resolution), c.frame);
            write (a, a.pre, orvik::testing::sine (1000.0, c.rate, c.frame, 1.0));
            write (a, a.pre, silence (gap));
            auto o = options();
            o.resolution = c.resolution;
            const auto levels = row (a, Analyser::preRow, o);
            EXPECT_EQ (a.plan.size, c.frame);
            const double peak = *std::max_element (levels.begin(), levels.end());
            if (gap == c.frame)
                EXPECT_EQ (peak, -200.0) << c.rate << " Hz, resolution " << c.resolution;
            else
                EXPECT_GT (peak, -60.0) << c.rate << " Hz, resolution " << c.resolution << ": the sine's last eighth";
        }
    }
}

// Rise at once, fall with exp(-dt / tau): from 0 dB to silence over dt the
// held level is -200 (1 - r).
TEST (SpectrumAnalyser, HeldRowsRiseAtOnceAndFallWithTheSpeed)
{
    struct Case
    {
        int speed;
        double dt, tau;
    };
    for (const auto& c : { Case { 2, 0.1, 0.75 }, Case { 0, 0.5, 3.0 }, Case { 4, 0.05, 0.15 }, Case { -2, 0.1, 3.0 },
                           Case { 7, 0.1, 0.15 }, Case { 2, 0.0, 0.75 }, Case { 2, -1.0, 0.75 } })
    {
        Analyser a;
        a.prepare (48000.0);
        write (a, a.pre, orvik::testing::sine (binCentre, 48000.0, 8192, 1.0));
        EXPECT_NEAR (row (a, Analyser::preRow, options (0.0, c.speed), c.dt)[gridPoint], 0.0, 1e-5) << "rises at once";
        write (a, a.pre, silence (8192));
        const double r = std::exp (-std::max (c.dt, 0.0) / c.tau);
        EXPECT_NEAR (row (a, Analyser::preRow, options (0.0, c.speed), c.dt)[gridPoint], -200.0 * (1.0 - r), 1e-4)
            << "speed " << c.speed << ", dt " << c.dt;
    }
}

// Freeze before any frame still takes one; afterwards the row stays as it
// was, only the tilt applied anew.
TEST (SpectrumAnalyser, FreezeKeepsTheHeldRow)
{
    Analyser a;
    a.prepare (48000.0);
    write (a, a.pre, orvik::testing::sine (binCentre, 48000.0, 8192, 1.0));
    const auto first = row (a, Analyser::preRow, options (0.0, 2, true));
    EXPECT_NEAR (first[gridPoint], 0.0, 1e-5);
    write (a, a.pre, orvik::testing::sine (5000.0, 48000.0, 8192, 1.0));
    const auto frozen = row (a, Analyser::preRow, options (0.0, 2, true), 1.0);
    EXPECT_EQ (frozen, first);
    const auto tilted = row (a, Analyser::preRow, options (3.0, 2, true), 1.0);
    EXPECT_NEAR (tilted[0] - first[0], 3.0 * std::log2 (20.0 / 1000.0), 1e-9);
    EXPECT_LT (row (a, Analyser::preRow, options (0.0), 1.0)[gridPoint], -20.0) << "thawed, it falls";
}

// A key that went missing for a block is not shown until it delivers
// again; then its row starts from -200 dB and its frame holds only what
// came after the gap.
TEST (SpectrumAnalyser, KeyRowRestartsAfterAGap)
{
    Analyser a;
    a.prepare (48000.0);
    const auto& grid = analyserGrid();
    std::vector<double> out (grid.size());
    EXPECT_FALSE (a.spectrumRow (Analyser::keyRow, options(), 0.1, grid, out)) << "no key yet";
    EXPECT_FALSE (a.learnRow (Analyser::keyRow, 2, fitGrid()));

    write (a, a.key, orvik::testing::sine (binCentre, 48000.0, 8192, 1.0));
    EXPECT_NEAR (row (a, Analyser::keyRow, options())[gridPoint], 0.0, 1e-5);
    a.keyIdleMark.store (a.key.writeCount.load()); // a block without a key
    EXPECT_FALSE (a.spectrumRow (Analyser::keyRow, options(), 0.1, grid, out));
    EXPECT_FALSE (a.learnRow (Analyser::keyRow, 2, fitGrid()));

    write (a, a.key, orvik::testing::sine (5000.0, 48000.0, 4096, 0.5));
    const auto resumed = row (a, Analyser::keyRow, options(), 0.1);
    // Without the restart the held 0 dB would only have fallen to about
    // -25 dB; without the mark the frame would still hold the old sine
    // (about -6 dB). What is left is the new burst's leakage (-59 dB).
    EXPECT_LT (resumed[gridPoint], -45.0);
    const auto at5k = (std::size_t) std::lround (240.0 * std::log10 (5000.0 / 20.0) / 3.0);
    EXPECT_GT (resumed[at5k], -40.0) << "the new key shows at once";
    EXPECT_TRUE (a.learnRow (Analyser::keyRow, 2, fitGrid()));
}

// Learning averages power, not levels: frames at -10 and -20 dB give
// 10 log10 ((0.1 + 0.01) / 2) = -12.596 dB.
TEST (SpectrumAnalyser, LearnedSpectrumAveragesPower)
{
    Analyser a;
    a.prepare (48000.0);
    const auto& grid = fitGrid();
    const std::size_t point = 68; // 1002.37 Hz, as the analyser grid's 136
    std::vector<double> out (grid.size());
    EXPECT_FALSE (a.learnedSpectrum (Analyser::preRow, out));
    EXPECT_FALSE (a.learnRow (Analyser::preRow, 2, grid)) << "nothing written";

    write (a, a.pre, orvik::testing::sine (binCentre, 48000.0, 8192, std::pow (10.0, -10.0 / 20.0)));
    ASSERT_TRUE (a.learnRow (Analyser::preRow, 2, grid));
    write (a, a.pre, orvik::testing::sine (binCentre, 48000.0, 8192, std::pow (10.0, -20.0 / 20.0)));
    ASSERT_TRUE (a.learnRow (Analyser::preRow, 2, grid));
    EXPECT_EQ (a.learnedFrames (Analyser::preRow), 2);
    ASSERT_TRUE (a.learnedSpectrum (Analyser::preRow, out));
    EXPECT_NEAR (out[point], -12.596, 0.0005);
    EXPECT_FALSE (a.learnedSpectrum (Analyser::postRow, out)) << "rows learn apart";

    // A grid of another length starts the row again.
    const std::vector<double> other { 1002.37, 2000.0 };
    ASSERT_TRUE (a.learnRow (Analyser::preRow, 2, other));
    EXPECT_EQ (a.learnedFrames (Analyser::preRow), 1);
    std::vector<double> two (2);
    ASSERT_TRUE (a.learnedSpectrum (Analyser::preRow, two));
    EXPECT_NEAR (two[0], -20.0, 1e-4);
    EXPECT_FALSE (a.learnedSpectrum (Analyser::preRow, out));

    a.clearLearned();
    EXPECT_EQ (a.learnedFrames (Analyser::preRow), 0);
    EXPECT_FALSE (a.learnedSpectrum (Analyser::preRow, two));
}

// An infinite sample reads as an infinite level while it is in the frame;
// it neither sticks in the held row afterwards nor enters the average.
TEST (SpectrumAnalyser, NonFiniteSamplesPassWithoutStaying)
{
    Analyser a;
    a.prepare (48000.0);
    auto x = orvik::testing::sine (binCentre, 48000.0, 8192, 0.5);
    x[4000] = std::numeric_limits<float>::infinity();
    write (a, a.pre, x);
    const auto bad = row (a, Analyser::preRow, options());
    EXPECT_FALSE (std::isfinite (bad[gridPoint]));
    EXPECT_FALSE (a.learnRow (Analyser::preRow, 2, fitGrid()));
    EXPECT_EQ (a.learnedFrames (Analyser::preRow), 0);

    write (a, a.pre, orvik::testing::sine (binCentre, 48000.0, 8192, 0.5));
    const auto good = row (a, Analyser::preRow, options());
    for (const double v : good)
        ASSERT_TRUE (std::isfinite (v));
    EXPECT_NEAR (good[gridPoint], 20.0 * std::log10 (0.5), 1e-5);
    EXPECT_TRUE (a.learnRow (Analyser::preRow, 2, fitGrid()));
}

} // namespace
