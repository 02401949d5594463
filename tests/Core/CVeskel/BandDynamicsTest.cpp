#include <gtest/gtest.h>

#include <cmath>

#include "Core/CVeskel/BandDynamics.h"
#include "Core/CVeskel/FilterBank.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik::veskel;
using namespace orvik::veskel::testing;

namespace
{

constexpr double rate = 48000.0;

// Overshoot to target, per curve model: the Studio soft knee 10 dB wide
// then one dB per dB up to the range; Rack EQ a tanh from -2.85 dB.
TEST (BandDynamics, GainLawByCurveModel)
{
    struct Case
    {
        bool rackCurve;
        double range, overshoot, target;
    };
    const double t1 = std::tanh (1.0);
    const Case cases[] = {
        { false, -6.0, -6.0, 0.0 },   { false, -6.0, -5.0, 0.0 },   { false, -6.0, 0.0, -1.25 },
        { false, -6.0, 2.0, -2.45 },  { false, -6.0, 4.9, -4.9005 }, { false, -12.0, 5.0, -5.0 },
        { false, -6.0, 10.0, -6.0 },  { false, -30.0, 20.0, -20.0 }, { false, 6.0, 2.0, 2.45 },
        { false, 6.0, 10.0, 6.0 },    { false, 0.0, 10.0, 0.0 },
        { true, -6.0, -4.0, 0.0 },    { true, -6.0, -2.85, 0.0 },   { true, -6.0, 9.15, -6.0 * t1 },
        { true, 6.0, 9.15, 6.0 * t1 }, { true, -6.0, 0.0, -6.0 * std::tanh (2.85 / 12.0) },
        { true, -12.0, 100.0, -12.0 * std::tanh (102.85 / 12.0) },
    };
    for (const auto& c : cases)
        EXPECT_NEAR (dynamicTargetDb (c.overshoot, c.range, c.rackCurve), c.target, 1e-12)
            << (c.rackCurve ? "Rack EQ" : "Studio") << " range " << c.range << " overshoot " << c.overshoot;
}

TEST (BandDynamics, BandTimeControlsScaleTheGlobalTimes)
{
    struct Case
    {
        double percent, attack, release;
    };
    const Case cases[] = {
        { 0.0, 1.65 / 3.81, 109.0 / 271.0 },   { 25.0, 1.65 / 3.81, 154.0 / 271.0 },
        { 50.0, 1.0, 1.0 },                    { 75.0, 13.39 / 3.81, 426.0 / 271.0 },
        { 100.0, 40.97 / 3.81, 752.0 / 271.0 }, { 150.0, 40.97 / 3.81, 752.0 / 271.0 },
        { -5.0, 1.65 / 3.81, 109.0 / 271.0 },
        // Halfway between 50 and 75 %: the geometric mean of the two points.
        { 62.5, std::sqrt (3.81 * 13.39) / 3.81, std::sqrt (271.0 * 426.0) / 271.0 },
    };
    for (const auto& c : cases)
    {
        EXPECT_NEAR (bandAttackFactor (c.percent), c.attack, 1e-12) << c.percent;
        EXPECT_NEAR (bandReleaseFactor (c.percent), c.release, 1e-12) << c.percent;
    }
    EXPECT_EQ (bandAttackFactor (50.0), 1.0);
    EXPECT_EQ (bandReleaseFactor (50.0), 1.0);
    EXPECT_NEAR (bandAttackFactor (0.0), 0.433, 5e-4);
    EXPECT_NEAR (bandAttackFactor (100.0), 10.75, 5e-3);
    EXPECT_NEAR (bandReleaseFactor (0.0), 0.402, 5e-4);
    EXPECT_NEAR (bandReleaseFactor (100.0), 2.775, 5e-4);
}

// Runs a stereo signal through a bank holding one band and returns it.
std::vector<std::vector<float>> through (FilterBank& bank, std::vector<std::vector<float>> x)
{
    float* p[2] = { x[0].data(), x[1].data() };
    EXPECT_TRUE (bank.process (p, 2, (int) x[0].size(), nullptr, 0));
    return x;
}

double amplitude (const std::vector<float>& x, int from)
{
    double sum = 0.0;
    for (std::size_t i = (std::size_t) from; i < x.size(); ++i)
        sum += (double) x[i] * x[i];
    return std::sqrt (2.0 * sum / (double) (x.size() - (std::size_t) from));
}

// A steady tone above the threshold: the band settles at the gain its law
// gives for the tone's overshoot, measured at the output, for both models
// and for a cut and a boost.
TEST (BandDynamics, SteadyToneSettlesAtTheLawsGain)
{
    struct Case
    {
        bool rackCurve;
        double threshold, range, toneDb;
    };
    const Case cases[] = {
        { false, -30.0, -12.0, -20.0 }, // overshoot 10: -10 dB
        { false, -22.0, -12.0, -20.0 }, // overshoot 2: -2.45 dB in the knee
        { false, -40.0, -6.0, -20.0 },  // beyond the range: -6 dB
        { false, -30.0, 8.0, -20.0 },   // a boost: +8 dB
        { true, -30.0, -12.0, -20.0 },  // -12 tanh (12.85 / 12)
        { true, -20.0, 6.0, -20.0 },    // +6 tanh (2.85 / 12)
        { false, -10.0, -12.0, -20.0 }, // below the knee: nothing
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << (c.rackCurve ? "Rack EQ" : "Studio") << " threshold " << c.threshold << " range " << c.range);
        Settings s;
        auto band = dynamicBand (makeBand (bell, 1000.0, 0.0, 1.0), c.threshold, c.range);
        band.rackCurve = c.rackCurve;
        s.bands[0] = band;
        s.attackMs = 1.0;
        s.releaseMs = 50.0;
        FilterBank bank;
        bank.prepare (rate, 2);
        ASSERT_TRUE (bank.update (s, true));
        const double a = std::pow (10.0, c.toneDb / 20.0);
        const int length = 48000;
        const auto out = through (bank, { orvik::testing::sine (1000.0, rate, length, a), orvik::testing::sine (1000.0, rate, length, a) });

        // The envelope is a peak follower: on a steady 1 kHz sine it droops
        // by about 0.8 dB between peaks at this release, so the level it
        // reads sits up to that far below the tone's peak, and the gain
        // follows the law at that level.
        const double expected = dynamicTargetDb (c.toneDb - c.threshold, c.range, c.rackCurve);
        const double low = dynamicTargetDb (c.toneDb - 0.8 - c.threshold, c.range, c.rackCurve);
        const double measured = 20.0 * std::log10 (amplitude (out[0], length - 4800) / a);
        EXPECT_LE (measured, std::max (expected, low) + 0.05);
        EXPECT_GE (measured, std::min (expected, low) - 0.05);
        EXPECT_NEAR (amplitude (out[1], length - 4800), amplitude (out[0], length - 4800), 1e-6) << "both channels alike";
        EXPECT_NEAR (bank.gainReductionDb(), std::max (0.0, -measured), 0.1);
    }
}

TEST (BandDynamics, RangeZeroKeepsTheStaticDesign)
{
    Settings s;
    s.bands[0] = dynamicBand (makeBand (bell, 1000.0, 6.0, 1.0), -60.0, 0.0);
    FilterBank bank;
    bank.prepare (rate, 2);
    ASSERT_TRUE (bank.update (s, true));
    const auto& bank0 = bank.activeDesignBank();
    EXPECT_TRUE (bank0.dynamics[0].dynamicsOn) << "set up whatever its range";
    const auto before = bank0.activeDesigns[0].sections[0];
    through (bank, { orvik::testing::sine (1000.0, rate, 9600, 0.9), orvik::testing::sine (1000.0, rate, 9600, 0.9) });
    const auto& after = bank.activeDesignBank().activeDesigns[0].sections[0];
    EXPECT_EQ (after.b0, before.b0);
    EXPECT_EQ (after.a1, before.a1);
    EXPECT_EQ (bank.gainReductionDb(), 0.0);
    // Designed without the dynamic flag: the same as a static band.
    BandDesign plain;
    designBandFilter (plain, s.bands[0], false, rate, 0.0);
    EXPECT_EQ (plain.sections[0].b0, before.b0);
}

// The automatic threshold follows the material 6 dB above its level with a
// 2 s time constant, holds in silence and stays within -60..0 dB.
TEST (BandDynamics, AutomaticThresholdSettlesSixDecibelsAboveTheMaterial)
{
    struct Case
    {
        double firstDb, thenDb; // 1 s of the first level, then 9 s of the second
        double threshold;       // expected at the end
    };
    const Case cases[] = {
        { -10.0, -30.0, -24.0 }, // moves down within e^-4.5 of the way: 0.2 dB
        { -40.0, -25.0, -19.0 },
        { -3.0, -3.0, 0.0 },     // held to 0
        { -75.0, -75.0, -60.0 }, // held to -60
        { -20.0, -300.0, -14.0 }, // silence holds the estimate
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << c.firstDb << " then " << c.thenDb);
        DynamicsState d;
        auto band = dynamicBand (makeBand (bell, 1000.0, 0.0), -24.0, -6.0);
        band.autoThreshold = true;
        setUpBandDynamics (d, band, 3.8, 270.0, rate);
        const int steps = (int) (rate / 16.0);
        for (int i = 0; i < steps; ++i)
            controlThresholdDb (d, band, c.firstDb);
        double threshold = 0.0;
        for (int i = 0; i < 9 * steps; ++i)
            threshold = controlThresholdDb (d, band, c.thenDb);
        EXPECT_NEAR (threshold, c.threshold, 0.3); // 9 s is 4.5 time constants: 1 % of the step left
    }
    // In silence from the start nothing is measured: the estimate holds at
    // its initial -60 dB.
    DynamicsState quiet;
    auto band = dynamicBand (makeBand (bell, 1000.0, 0.0), -24.0, -6.0);
    band.autoThreshold = true;
    setUpBandDynamics (quiet, band, 3.8, 270.0, rate);
    EXPECT_EQ (controlThresholdDb (quiet, band, -240.0), -54.0);
    EXPECT_FALSE (quiet.autoThresholdStarted);
}

// A cut with the detector on its own band, a key that is not there, and
// side-chain audition.
TEST (BandDynamics, SideChainsAndAudition)
{
    auto band = dynamicBand (makeBand (bell, 1000.0, 0.0, 1.0), -40.0, -12.0);
    band.externalSidechain = true;
    Settings s;
    s.bands[0] = band;
    const int length = 24000;
    const auto tone = orvik::testing::sine (1000.0, rate, length, 0.1);

    // No key given: the band hears itself and cuts.
    {
        FilterBank bank;
        bank.prepare (rate, 2);
        ASSERT_TRUE (bank.update (s, true));
        const auto out = through (bank, { tone, tone });
        EXPECT_LT (amplitude (out[0], length / 2), 0.1 * std::pow (10.0, -8.0 / 20.0));
    }
    // A silent key: nothing to detect, no cut.
    {
        FilterBank bank;
        bank.prepare (rate, 2);
        ASSERT_TRUE (bank.update (s, true));
        std::vector<std::vector<float>> x { tone, tone };
        std::vector<float> silence ((std::size_t) length, 0.0f);
        float* p[2] = { x[0].data(), x[1].data() };
        const float* k[2] = { silence.data(), silence.data() };
        ASSERT_TRUE (bank.process (p, 2, length, k, 2));
        EXPECT_NEAR (amplitude (x[0], length / 2), 0.1, 1e-3);
    }
    // Audition: the output is the detector's band pass of the input.
    {
        auto listened = s;
        listened.bands[0].audition = true;
        listened.bands[0].externalSidechain = false;
        FilterBank bank;
        bank.prepare (rate, 2);
        ASSERT_TRUE (bank.update (listened, true));
        const auto atCentre = through (bank, { tone, tone });
        EXPECT_NEAR (amplitude (atCentre[0], length / 2), 0.1, 1e-3) << "0 dB at the band's centre";
        FilterBank other;
        other.prepare (rate, 2);
        ASSERT_TRUE (other.update (listened, true));
        const auto far = orvik::testing::sine (8000.0, rate, length, 0.1);
        const auto away = through (other, { far, far });
        EXPECT_LT (amplitude (away[0], length / 2), 0.02) << "a band pass around 1 kHz";
    }
}

} // namespace
