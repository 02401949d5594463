#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "Core/CCL1B/Cl1bEngine.h"

using orvik::cl1b::Engine;

namespace
{

// Magnitude of the designed taps at one frequency, dB.
double responseDb (const Engine& engine, double hz, double rate)
{
    const auto& taps = engine.getMinimumPhaseTaps();
    std::complex<double> sum = 0.0;
    for (std::size_t n = 0; n < taps.size(); ++n)
        sum += (double) taps[n] * std::polar (1.0, -2.0 * M_PI * hz * (double) n / rate);
    return 20.0 * std::log10 (std::abs (sum));
}

TEST (Cl1bMinimumPhase, MeetsItsBoundsAt44100)
{
    constexpr double rate = 44100.0;
    Engine engine;
    ASSERT_TRUE (engine.prepare (2, true, rate));
    ASSERT_TRUE (engine.isMinimumPhaseEnabled());

    // The design computes to about -0.0017 dB at worst in the pass band.
    for (double hz = 1000.0; hz <= 18000.0; hz += 25.0)
        EXPECT_NEAR (responseDb (engine, hz, rate), 0.0, 0.01) << hz << " Hz";

    // About 1 dB down at the corner (-1.01), about 30 dB at 20 kHz (-30.5),
    // more than 70 dB at 21 kHz (-73.8).
    EXPECT_NEAR (responseDb (engine, 19320.0, rate), -1.0, 0.25);
    EXPECT_NEAR (responseDb (engine, 20000.0, rate), -30.0, 2.0);
    EXPECT_LT (responseDb (engine, 21000.0, rate), -70.0);
    EXPECT_LT (responseDb (engine, 22000.0, rate), -70.0);
}

TEST (Cl1bMinimumPhase, HasUnitGainAtDcAndItsEnergyUpFront)
{
    for (const double rate : { 44100.0, 48000.0, 88100.0 })
    {
        Engine engine;
        ASSERT_TRUE (engine.prepare (1, true, rate));
        double sum = 0.0, energy = 0.0, moment = 0.0;
        const auto& taps = engine.getMinimumPhaseTaps();
        for (std::size_t n = 0; n < taps.size(); ++n)
        {
            sum += taps[n];
            energy += (double) taps[n] * taps[n];
            moment += (double) n * taps[n] * taps[n];
        }
        EXPECT_NEAR (sum, 1.0, 1e-6) << rate;
        // A linear-phase filter of this length would centre its energy at
        // tap 95.5; the minimum-phase one keeps it within the first few.
        EXPECT_LT (moment / energy, 15.0) << rate;
    }
}

TEST (Cl1bMinimumPhase, IsDesignedOnlyBelow88200)
{
    struct Case
    {
        double rate;
        bool enabled;
    };
    const Case cases[] = { { 44100.0, true }, { 48000.0, true }, { 88100.0, true }, { 88200.0, false }, { 96000.0, false }, { 192000.0, false } };
    for (const auto& c : cases)
    {
        Engine engine;
        ASSERT_TRUE (engine.prepare (2, true, c.rate));
        EXPECT_EQ (engine.isMinimumPhaseEnabled(), c.enabled) << c.rate;
    }

    // A new preparation designs again for the new rate.
    Engine engine;
    ASSERT_TRUE (engine.prepare (2, true, 44100.0));
    ASSERT_TRUE (engine.prepare (2, true, 96000.0));
    EXPECT_FALSE (engine.isMinimumPhaseEnabled());
    ASSERT_TRUE (engine.prepare (2, true, 48000.0));
    EXPECT_TRUE (engine.isMinimumPhaseEnabled());
    EXPECT_NEAR (responseDb (engine, 19320.0, 48000.0), -1.17, 0.05) << "designed at 48 kHz, not 44.1 kHz";
}

} // namespace
