#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "Shared/CatmullRom.h"
#include "Shared/OnePole.h"
#include "Shared/TurnSine.h"
#include "engine/dsp/Lanes.h"
#include "tests/support/Signals.h"

namespace orvik
{
namespace
{

// Amplitude of the steady part of y at the probe frequency, by projection.
double amplitudeAt (const std::vector<float>& y, std::size_t from, double hz, double rate)
{
    double c = 0.0, s = 0.0;
    for (std::size_t i = from; i < y.size(); ++i)
    {
        c += y[i] * std::cos (2.0 * M_PI * hz * (double) i / rate);
        s += y[i] * std::sin (2.0 * M_PI * hz * (double) i / rate);
    }
    return 2.0 * std::hypot (c, s) / (double) (y.size() - from);
}

// The one-pole by its measured response against the trapezoidal
// integrator's analytic one, |H| = 1 / sqrt (1 + (tan (pi f / fs) / tan (pi
// fc / fs))^2): -3 dB exactly at the cut-off, which the tangent prewarps.
// The high-pass is the input minus the low-pass.
TEST (OnePole, ResponseAtChosenFrequencies)
{
    struct Case
    {
        double rate, cutoffHz, probeHz;
    };
    const Case cases[] = { { 48000.0, 1000.0, 1000.0 }, { 48000.0, 1000.0, 100.0 }, { 48000.0, 1000.0, 10000.0 },
                           { 44100.0, 200.0, 200.0 },   { 96000.0, 20000.0, 20000.0 } };
    for (const auto& c : cases)
    {
        OnePole low, high;
        low.setCutoff (c.cutoffHz, c.rate);
        high.setCutoff (c.cutoffHz, c.rate);
        const auto tone = testing::sine (c.probeHz, c.rate, (int) c.rate);
        std::vector<float> lows, highs;
        for (const float x : tone)
        {
            lows.push_back (low.lowPass (x));
            highs.push_back (high.highPass (x));
        }
        const double ratio = std::tan (M_PI * c.probeHz / c.rate) / std::tan (M_PI * c.cutoffHz / c.rate);
        const double expectedLow = 1.0 / std::sqrt (1.0 + ratio * ratio), expectedHigh = ratio * expectedLow;
        // 0.002 dB: the projection over half a second leaves leakage of
        // about 1e-4 of the amplitude; a cut-off 1 % off moves the -3 dB
        // point's gain by 0.04 dB.
        const auto from = tone.size() / 2;
        EXPECT_NEAR (20.0 * std::log10 (amplitudeAt (lows, from, c.probeHz, c.rate) / expectedLow), 0.0, 0.002)
            << c.cutoffHz << " Hz low-pass probed at " << c.probeHz;
        EXPECT_NEAR (20.0 * std::log10 (amplitudeAt (highs, from, c.probeHz, c.rate) / expectedHigh), 0.0, 0.002)
            << c.cutoffHz << " Hz high-pass probed at " << c.probeHz;
    }
}

TEST (OnePole, CoefficientLimits)
{
    struct Case
    {
        double cutoffHz, asHz;
    };
    const Case cases[] = { { 0.0, 0.001 }, { -5.0, 0.001 }, { std::numeric_limits<double>::quiet_NaN(), 0.001 },
                           { 30000.0, 23520.0 }, { 1e12, 23520.0 }, { 0.002, 0.002 } };
    for (const auto& c : cases)
    {
        const double t = std::tan (M_PI * c.asHz / 48000.0);
        EXPECT_EQ (onePoleCoefficient (c.cutoffHz, 48000.0), (float) (t / (1.0 + t))) << c.cutoffHz;
    }
}

// The lane form rounds each lane as the float form does.
TEST (OnePole, LanesMatchTheScalarForm)
{
    dsp::FloatOctet state {};
    float states[8] {};
    const float g = onePoleCoefficient (3000.0, 48000.0);
    const auto noise = testing::whiteNoise (800, 1.0, 8);
    for (std::size_t i = 0; i + 8 <= noise.size(); i += 8)
    {
        dsp::FloatOctet x;
        dsp::loadOctet (noise.data() + i, x);
        const dsp::FloatOctet y = onePoleHighPass (x, state, g);
        for (int k = 0; k < 8; ++k)
            ASSERT_EQ (y[k], onePoleHighPass (noise[i + (std::size_t) k], states[k], g));
    }
}

// The nested Catmull-Rom read against the expanded form of the same cubic,
// and the cubic itself: it passes through its middle points and reproduces
// any quadratic (its slopes are central differences, exact for those).
TEST (CatmullRom, NestedAndExpandedFormsAgree)
{
    testing::Rng rng (5);
    double worst = 0.0;
    for (int i = 0; i < 100000; ++i)
    {
        const double ym1 = (float) rng.uniform (-1, 1), y0 = (float) rng.uniform (-1, 1), y1 = (float) rng.uniform (-1, 1),
                     y2 = (float) rng.uniform (-1, 1), t = rng.uniform();
        const double expanded = y0 + 0.5 * t * (y1 - ym1) + t * t * (ym1 - 2.5 * y0 + 2 * y1 - 0.5 * y2)
                                + t * t * t * (1.5 * (y0 - y1) + 0.5 * (y2 - ym1));
        worst = std::max (worst, std::fabs (catmullRom (ym1, y0, y1, y2, t) - expanded));
    }
    // Both orders round a handful of operations on terms of magnitude up
    // to about 6; measured 8.9e-16, a few ulps of those.
    EXPECT_LT (worst, 4e-15);

    struct Case
    {
        double a, b, c; // y = a + b x + c x^2
    };
    const Case quadratics[] = { { 0.1, 0.2, 0.3 }, { -1.0, 0.5, -0.25 }, { 0.0, 0.0, 1.0 } };
    for (const auto& q : quadratics)
    {
        const auto y = [&] (double x) { return q.a + q.b * x + q.c * x * x; };
        for (const double t : { 0.0, 0.125, 0.5, 0.9 })
            EXPECT_NEAR (catmullRom (y (-1), y (0), y (1), y (2), t), y (t), 1e-15) << t;
    }
    EXPECT_EQ (catmullRom (0.3f, -0.7f, 0.9f, 0.2f, 0.0f), -0.7f);
}

TEST (CatmullRom, RingReadWraps)
{
    const float ring[] = { 1.0f, 2.0f, 4.0f, 8.0f, 16.0f };
    struct Case
    {
        std::size_t index;
        float ym1, y0, y1, y2;
    };
    const Case cases[] = { { 0, 16, 1, 2, 4 }, { 3, 4, 8, 16, 1 }, { 4, 8, 16, 1, 2 }, { 2, 2, 4, 8, 16 } };
    for (const auto& c : cases)
        EXPECT_EQ (readCatmullRom (ring, 5, c.index, 0.3f), catmullRom (c.ym1, c.y0, c.y1, c.y2, 0.3f)) << c.index;
}

TEST (TurnSine, CloseToTheExactSine)
{
    double worst = 0.0;
    for (int i = 0; i < 200000; ++i)
    {
        const double x = i / 200000.0;
        double s;
        sinTurns (x, s);
        const long double exact = std::sin (2.0L * 3.141592653589793238462643383279502884L * (long double) x);
        worst = std::max (worst, (double) std::fabs ((long double) s - exact));
    }
    // Against the extended-precision sine: measured 2.7e-16, about an ulp
    // of the values near 1.
    EXPECT_LT (worst, 4e-16);
    dsp::DoubleQuad q { 0.0, 0.25, 0.5, 0.75 }, r;
    sinTurns (q, r);
    EXPECT_EQ (r[0], 0.0);
    EXPECT_EQ (r[1], 1.0);
    EXPECT_EQ (r[2], 0.0);
    EXPECT_EQ (r[3], -1.0);
}

} // namespace
} // namespace orvik
