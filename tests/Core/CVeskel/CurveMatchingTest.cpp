#include <gtest/gtest.h>

#include <cmath>

#include "Core/CVeskel/BandDesign.h"
#include "Core/CVeskel/CurveMatching.h"
#include "Core/CVeskel/ResponseCurves.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"

using namespace orvik::veskel;
using namespace orvik::veskel::testing;

namespace
{

constexpr double rate = 48000.0;

double worstDifference (const std::vector<double>& a, const std::vector<double>& b)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i)
        worst = std::max (worst, std::fabs (a[i] - b[i]));
    return worst;
}

// One point at 1 set among zeros shows how far the average reaches: 1/12
// octave per grid step of 1/40 decade (0.083 octave), so +-1 octave takes
// 12 steps either side (25 points), +-1/6 octave two (5 points).
TEST (CurveMatching, SmoothingAveragesOverTheWidth)
{
    const auto& grid = fitGrid();
    std::vector<double> spike (grid.size(), 0.0);
    spike[60] = 1.0;
    EXPECT_EQ (smoothCurveOctaves (grid, spike, 0.0), spike);
    EXPECT_EQ (smoothCurveOctaves (grid, spike, -1.0), spike);
    const auto wide = smoothCurveOctaves (grid, spike, 2.0);
    EXPECT_DOUBLE_EQ (wide[60], 1.0 / 25.0);
    EXPECT_DOUBLE_EQ (wide[72], 1.0 / 25.0);
    EXPECT_EQ (wide[73], 0.0);
    EXPECT_EQ (wide[47], 0.0);
    const auto third = smoothCurveOctaves (grid, spike, 1.0 / 3.0);
    EXPECT_DOUBLE_EQ (third[62], 1.0 / 5.0);
    EXPECT_EQ (third[63], 0.0);
    std::vector<double> low (grid.size(), 0.0);
    low[0] = 1.0;
    EXPECT_DOUBLE_EQ (smoothCurveOctaves (grid, low, 2.0)[0], 1.0 / 13.0) << "fewer neighbours at the ends";
}

// The match target is the difference's shape: its mean over 100 Hz..10 kHz
// taken away, then scaled by the amount and held to the limit.
TEST (CurveMatching, MatchTargetIsTheShapeOfTheDifference)
{
    const auto& grid = fitGrid();
    std::vector<double> programme (grid.size()), louder (grid.size()), tilted (grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i)
    {
        programme[i] = -30.0 - 3.0 * std::log2 (grid[i] / 1000.0);
        louder[i] = programme[i] + 7.0;
        tilted[i] = programme[i] + 2.0 * std::log2 (grid[i] / 1000.0);
    }
    FitOptions o;
    o.smoothingOctaves = 0.0;
    EXPECT_LT (worstDifference (fitMatchCurve (grid, programme, louder, o), std::vector<double> (grid.size(), 0.0)), 1e-12)
        << "a level difference is not matched";

    double mean = 0.0;
    int count = 0;
    for (const double f : grid)
        if (f >= 100.0 && f <= 10000.0)
        {
            mean += 2.0 * std::log2 (f / 1000.0);
            ++count;
        }
    mean /= count;
    struct Case
    {
        double amount, limit;
    };
    for (const auto& c : { Case { 100.0, 24.0 }, Case { 50.0, 24.0 }, Case { 200.0, 30.0 }, Case { 100.0, 1.0 }, Case { 0.0, 24.0 } })
    {
        o.amountPercent = c.amount;
        o.limitDb = c.limit;
        const auto target = fitMatchCurve (grid, programme, tilted, o);
        for (std::size_t i = 0; i < grid.size(); ++i)
            ASSERT_NEAR (target[i], std::clamp ((2.0 * std::log2 (grid[i] / 1000.0) - mean) * c.amount / 100.0, -c.limit, c.limit), 1e-9)
                << "amount " << c.amount << ", limit " << c.limit << ", point " << i;
    }
}

// Straight lines in dB over log frequency, flat outside the points.
TEST (CurveMatching, SketchesInterpolateOverLogFrequency)
{
    const auto& grid = fitGrid();
    const auto flat = sketchTargetCurve (grid, { { 1000.0, 6.0 }, { 2000.0, 6.0 } });
    EXPECT_EQ (flat, std::vector<double> (grid.size(), 6.0));

    const auto line = sketchTargetCurve (grid, { { 500.0, -3.0 }, { 2000.0, 30.0 } });
    for (std::size_t i = 0; i < grid.size(); ++i)
    {
        const double f = grid[i];
        const double expected = f <= 500.0 ? -3.0 : f >= 2000.0 ? 30.0 : -3.0 + 33.0 * std::log (f / 500.0) / std::log (4.0);
        ASSERT_NEAR (line[i], expected, 1e-9) << f;
    }
    // Below 10 Hz and above 30 kHz the grid has no points: every point
    // lies between the two.
    const auto wide = sketchTargetCurve (grid, { { 10.0, 0.0 }, { 30000.0, 12.0 } });
    EXPECT_NEAR (wide.front(), 12.0 * std::log (2.0) / std::log (3000.0), 1e-9);
    EXPECT_NEAR (wide.back(), 12.0 * std::log (2000.0) / std::log (3000.0), 1e-9);
    // Two points at one frequency: a step, and no division by zero.
    const auto step = sketchTargetCurve (grid, { { 100.0, 0.0 }, { 1000.0, 5.0 }, { 1000.0, 10.0 }, { 2000.0, 10.0 } });
    for (std::size_t i = 0; i < grid.size(); ++i)
    {
        ASSERT_TRUE (std::isfinite (step[i]));
        if (grid[i] > 1000.0)
        {
            ASSERT_EQ (step[i], 10.0);
        }
        else if (grid[i] > 100.0)
        {
            ASSERT_LE (step[i], 5.0);
        }
    }
}

// Bands placed where the error is: nothing for a target within the
// tolerance, a Low Shelf for a flat lift (the peak at the first point, the
// region over the whole grid) and for a lift at the low end, Bell and shelf
// q within their limits whatever the target asks.
TEST (CurveMatching, BandsArePlacedWhereTheErrorIs)
{
    const auto& grid = fitGrid();
    FitOptions o;
    std::vector<double> small (grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i)
        small[i] = 0.45 * std::sin ((double) i);
    const auto none = fitFreeBands (grid, small, o, rate);
    EXPECT_TRUE (none.bands.empty());
    EXPECT_EQ (none.fitted, std::vector<double> (grid.size(), 0.0));
    EXPECT_NEAR (none.worstErrorDb, 0.45, 0.01);

    o.maxBands = 1;
    const auto lift = fitFreeBands (grid, std::vector<double> (grid.size(), 6.0), o, rate);
    ASSERT_EQ (lift.bands.size(), 1u);
    EXPECT_EQ (lift.bands[0].shape, lowShelf);
    EXPECT_EQ (lift.bands[0].slope, 12.0);
    EXPECT_EQ (lift.bands[0].placement, stereo);

    std::vector<double> bass (grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i)
        bass[i] = grid[i] <= 60.0 ? 10.0 : grid[i] >= 200.0 ? 0.0 : 10.0 * std::log (200.0 / grid[i]) / std::log (200.0 / 60.0);
    o.maxBands = 12;
    const auto low = fitFreeBands (grid, bass, o, rate);
    ASSERT_FALSE (low.bands.empty());
    EXPECT_EQ (low.bands[0].shape, lowShelf);
    EXPECT_LT (low.worstErrorDb, 1.0);

    // A one-point spike wants a q beyond 20; a cliff a shelf steeper than
    // q 2 gives.
    std::vector<double> spike (grid.size(), 0.0), cliff (grid.size());
    spike[50] = 20.0;
    for (std::size_t i = 0; i < grid.size(); ++i)
        cliff[i] = i < 100 ? 0.0 : -20.0;
    for (const auto* target : { &spike, &cliff })
    {
        const auto fit = fitFreeBands (grid, *target, o, rate);
        ASSERT_FALSE (fit.bands.empty());
        for (const auto& b : fit.bands)
        {
            EXPECT_GE (b.frequency, 10.0);
            EXPECT_LE (b.frequency, 22000.0);
            EXPECT_LE (std::fabs (b.gain), 30.0);
            if (b.shape == bell)
            {
                EXPECT_GE (b.q, 0.1);
                EXPECT_LE (b.q, 20.0);
            }
            else
            {
                EXPECT_GE (b.q, 0.3);
                EXPECT_LE (b.q, 2.0);
            }
        }
        EXPECT_EQ (fit.fitted, fittedResponse (grid, fit.bands, rate));
    }
}

// A target made from known bands is recovered by the fit: one band of
// each kind by one fitted band, whose parameters the refinement finds
// again, and four bands to within the fit's tolerance.
TEST (CurveMatching, KnownBandsAreRecovered)
{
    const auto& grid = fitGrid();
    FitOptions one;
    one.maxBands = 1;
    for (const auto& band : { makeFittedBand (bell, 1234.0, 7.0, 2.3), makeFittedBand (bell, 90.0, -9.0, 0.6),
                              makeFittedBand (lowShelf, 150.0, 5.0, 0.8), makeFittedBand (highShelf, 6000.0, -4.0, 0.6) })
    {
        const auto fit = fitFreeBands (grid, bandResponseDb (grid, band, rate), one, rate);
        ASSERT_EQ (fit.bands.size(), 1u);
        const auto& b = fit.bands[0];
        EXPECT_EQ (b.shape, band.shape);
        // A target the band can realise: the damped least squares lands
        // on it to rounding (1e-15 measured); 1e-6 leaves room for other
        // summation orders.
        EXPECT_NEAR (b.frequency / band.frequency, 1.0, 1e-6) << band.shape << " at " << band.frequency;
        EXPECT_NEAR (b.gain, band.gain, 1e-6);
        EXPECT_NEAR (b.q / band.q, 1.0, 1e-6);
        EXPECT_LT (fit.worstErrorDb, 1e-6);
    }

    const std::vector<Band> known { makeFittedBand (lowShelf, 120.0, 4.0, 0.7), makeFittedBand (bell, 400.0, -3.0, 1.2),
                                    makeFittedBand (bell, 2500.0, 5.0, 2.0), makeFittedBand (highShelf, 9000.0, -4.0, 0.8) };
    const auto target = fittedResponse (grid, known, rate);
    const auto fit = fitFreeBands (grid, target, FitOptions {}, rate);
    std::cout << "four known bands: " << fit.bands.size() << " fitted, worst error " << fit.worstErrorDb << " dB\n";
    EXPECT_LE (fit.bands.size(), 12u);
    EXPECT_DOUBLE_EQ (fit.worstErrorDb, worstDifference (fit.fitted, target));
    // The fit stops placing bands once the error is below its 0.5 dB
    // tolerance everywhere, and the final refinement of all bands only
    // lowers the squared error: 0.40 dB measured.
    EXPECT_LT (fit.worstErrorDb, 0.5);
}

} // namespace
