#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "engine/dsp/StateVariableFilter.h"

using namespace orvik;

namespace
{

using Float2 = float __attribute__ ((vector_size (8)));

// Magnitude of the steady-state response to a sine: the amplitude of the
// output's component at that frequency over the second half second.
double gainAt (StateVariableFilter filter, double frequency, double rate, bool highPass)
{
    filter.clear();
    const int length = (int) rate;
    std::complex<double> sum;
    for (int n = 0; n < length; ++n)
    {
        const double phase = 2.0 * std::numbers::pi * frequency * n / rate;
        const float x = (float) std::sin (phase);
        const float y = highPass ? filter.highPass (x) : filter.lowPass (x);
        if (n >= length / 2)
            sum += (double) y * std::complex<double> (std::cos (phase), -std::sin (phase));
    }
    return 2.0 * std::abs (sum) / (length - length / 2);
}

// The analog prototype 1 / (s^2 + k s + 1) (and s^2 over the same) at the
// prewarped frequency, which the trapezoidal filter follows exactly.
double expectedGain (double frequency, double corner, double rate, double k, bool highPass)
{
    const double w = std::tan (std::numbers::pi * frequency / rate) / std::tan (std::numbers::pi * corner / rate);
    const double denominator = std::hypot (1.0 - w * w, k * w);
    return (highPass ? w * w : 1.0) / denominator;
}

// Both outputs follow the prototype's magnitude at the corner (1 / k) and
// two octaves either side of it, at 48 and 96 kHz. The frequencies make
// whole cycles in the measured half second, so the measurement leaks
// nothing; what is left is the float states' rounding, largest (2e-5 of
// the gain) for the low corner at 96 kHz, where g is small: 5e-5.
TEST (StateVariableFilter, ResponseFollowsThePrewarpedPrototype)
{
    struct Case
    {
        double corner, rate;
        float damping;
    };
    for (const auto& c : { Case { 1000.0, 48000.0, 1.4142135f }, Case { 3000.0, 48000.0, 1.0f }, Case { 200.0, 96000.0, 0.5f } })
        for (const double ratio : { 0.25, 1.0, 4.0 })
            for (const bool highPass : { false, true })
            {
                SCOPED_TRACE (::testing::Message() << c.corner << " Hz at " << c.rate << ", x" << ratio
                                                   << (highPass ? " high-pass" : " low-pass"));
                StateVariableFilter filter;
                filter.design (c.corner, c.rate, c.damping);
                const double expected = expectedGain (ratio * c.corner, c.corner, c.rate, filter.k, highPass);
                EXPECT_NEAR (gainAt (filter, ratio * c.corner, c.rate, highPass), expected, 5e-5 * expected);
            }
}

// The corner is held to [0.001 Hz, 0.49 of the rate], where the integrator
// gain is positive and finite.
TEST (StateVariableFilter, DesignHoldsTheCornerToItsRange)
{
    StateVariableFilter low, held, high, edge;
    low.design (0.0, 48000.0, 1.0f);
    held.design (0.001, 48000.0, 1.0f);
    EXPECT_EQ (low.g, held.g);
    EXPECT_GT (low.g, 0.0f);
    low.design (-50.0, 48000.0, 1.0f);
    EXPECT_EQ (low.g, held.g);

    high.design (1e6, 48000.0, 1.0f);
    edge.design (0.49 * 48000.0, 48000.0, 1.0f);
    EXPECT_EQ (high.g, edge.g);
    EXPECT_TRUE (std::isfinite (high.g));
    EXPECT_EQ (high.a1, edge.a1);
}

// The lane form steps filters side by side, each lane exactly as the scalar
// filter with its own coefficients.
TEST (StateVariableFilter, LanesStepAsTheScalarFilters)
{
    StateVariableFilter a, b;
    a.design (500.0, 48000.0, 1.4142135f);
    b.design (7000.0, 96000.0, 0.7f);
    StateVariableFilter aHigh = a, bHigh = b;

    const Float2 k { a.k, b.k }, a1 { a.a1, b.a1 }, a2 { a.a2, b.a2 }, a3 { a.a3, b.a3 };
    Float2 ic1 {}, ic2 {}, highIc1 {}, highIc2 {};
    for (int n = 0; n < 500; ++n)
    {
        const float x0 = std::sin (0.05f * (float) n), x1 = n % 7 == 0 ? 1.0f : -0.25f;
        Float2 band;
        const Float2 low = StateVariableFilter::stepOf (Float2 { x0, x1 }, ic1, ic2, a1, a2, a3, band);
        const auto outA = a.tick (x0), outB = b.tick (x1);
        ASSERT_EQ (low[0], outA.lowPass) << n;
        ASSERT_EQ (low[1], outB.lowPass) << n;
        ASSERT_EQ (band[0], outA.bandPass) << n;
        ASSERT_EQ (band[1], outB.bandPass) << n;

        const Float2 high = StateVariableFilter::highPassOf (Float2 { x0, x1 }, highIc1, highIc2, k, a1, a2, a3);
        ASSERT_EQ (high[0], aHigh.highPass (x0)) << n;
        ASSERT_EQ (high[1], bHigh.highPass (x1)) << n;
    }
}

} // namespace
