#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <complex>
#include <numbers>
#include <string>

#include "engine/dsp/BiquadDesign.h"
#include "tests/engine/dsp/AllocationCounter.h"

using namespace orvik;

namespace
{

using Complex = std::complex<double>;
constexpr double pi = std::numbers::pi;

Complex analogResponse (const AnalogSection& s, double f)
{
    const Complex x (0.0, f);
    return (s.num2 * x * x + s.num1 * x + s.num0) / (x * x + s.den1 * x + s.den0);
}

Complex digitalResponse (const RampedBiquad& b, double f, double fs)
{
    const Complex z1 = std::polar (1.0, -2.0 * pi * f / fs);
    return (b.b0 + b.b1 * z1 + b.b2 * z1 * z1) / (1.0 + b.a1 * z1 + b.a2 * z1 * z1);
}

// Sections by natural frequency f0 (Hz) and quality q.
AnalogSection lowPass (double f0, double q) { return { 0.0, 0.0, f0 * f0, f0 / q, f0 * f0 }; }
AnalogSection highPass (double f0, double q) { return { 1.0, 0.0, 0.0, f0 / q, f0 * f0 }; }
AnalogSection bandPass (double f0, double q) { return { 0.0, f0 / q, 0.0, f0 / q, f0 * f0 }; }
AnalogSection bell (double f0, double q, double gain) { return { 1.0, gain * f0 / q, f0 * f0, f0 / q, f0 * f0 }; }
AnalogSection highShelf (double f0, double gain) { return { gain, std::sqrt (gain) * f0 * std::numbers::sqrt2, f0 * f0, f0 * std::numbers::sqrt2, f0 * f0 }; }

struct Case
{
    std::string name;
    AnalogSection section;
    double fs;
};

const Case sections[] = {
    { "low-pass 1 kHz", lowPass (1000.0, 0.707), 48000.0 },
    { "low-pass 15 kHz resonant", lowPass (15000.0, 4.0), 44100.0 },
    { "high-pass 80 Hz", highPass (80.0, 0.5), 96000.0 },
    { "band-pass 3 kHz", bandPass (3000.0, 2.0), 48000.0 },
    { "bell +9 dB 2 kHz", bell (2000.0, 1.5, 2.818), 88200.0 },
    { "bell -12 dB 200 Hz", bell (200.0, 0.8, 0.251), 44100.0 },
    { "high shelf +6 dB 8 kHz", highShelf (8000.0, 2.0), 48000.0 },
    { "overdamped 500 Hz", lowPass (500.0, 0.3), 48000.0 },
    { "critically damped 2 kHz", lowPass (2000.0, 0.5), 48000.0 },
};

TEST (BilinearBiquad, MatchesTheAnalogResponseAtDcAndThePrewarpFrequency)
{
    for (const auto& c : sections)
    {
        for (const double prewarp : { 0.0, 1000.0, 12000.0 })
        {
            SCOPED_TRACE (c.name + ", prewarp " + std::to_string (prewarp));
            RampedBiquad b;
            designBilinearBiquad (b, c.section, 0, c.fs, prewarp);
            const double f = prewarp > 0.0 ? prewarp : std::sqrt (c.section.den0);

            // Complex equality: magnitude and phase.
            for (const double at : { 0.0, f })
            {
                const Complex want = analogResponse (c.section, at);
                EXPECT_NEAR (std::abs (digitalResponse (b, at, c.fs) - want), 0.0, 1e-9 * std::max (1.0, std::abs (want))) << at;
            }
            // The transform maps the whole analog axis onto the unit circle,
            // so the Nyquist response is the analog one at infinity.
            EXPECT_NEAR (std::abs (digitalResponse (b, c.fs / 2.0, c.fs)), std::abs (c.section.num2), 1e-7);
        }
    }
}

TEST (BilinearBiquad, PrewarpFrequencyIsHeldTo1HzAnd045Fs)
{
    const double fs = 48000.0;
    const auto coefficients = [&] (const AnalogSection& s, double prewarp) {
        RampedBiquad b;
        designBilinearBiquad (b, s, 0, fs, prewarp);
        return std::array<double, 5> { b.b0, b.b1, b.b2, b.a1, b.a2 };
    };

    // A natural frequency of 0.3 Hz (prewarp 0) prewarps at 1 Hz.
    const auto slow = lowPass (0.3, 0.707);
    EXPECT_EQ (coefficients (slow, 0.0), coefficients (slow, 1.0));
    EXPECT_EQ (coefficients (slow, 0.5), coefficients (slow, 1.0));
    EXPECT_NE (coefficients (slow, 2.0), coefficients (slow, 1.0));

    // A natural frequency above 0.45 fs prewarps at 0.45 fs, as does any
    // prewarp frequency above it.
    const auto fast = lowPass (0.48 * fs, 0.707);
    EXPECT_EQ (coefficients (fast, 0.0), coefficients (fast, 0.45 * fs));
    EXPECT_EQ (coefficients (fast, 0.49 * fs), coefficients (fast, 0.45 * fs));
    EXPECT_NE (coefficients (fast, 0.44 * fs), coefficients (fast, 0.45 * fs));

    // Prewarp 0 means the section's natural frequency.
    const auto mid = bell (1500.0, 1.0, 2.0);
    EXPECT_EQ (coefficients (mid, 0.0), coefficients (mid, 1500.0));
    EXPECT_EQ (coefficients (mid, -5.0), coefficients (mid, 1500.0));

    RampedBiquad b;
    designBilinearBiquad (b, fast, 0, fs, 0.0);
    EXPECT_NEAR (std::abs (digitalResponse (b, 0.45 * fs, fs) - analogResponse (fast, 0.45 * fs)), 0.0, 1e-9);
}

double power (const Complex& h) { return std::norm (h); }

TEST (MatchedBiquad, MatchesTheAnalogMagnitudeAtDcNyquistAndTheNaturalFrequency)
{
    for (const auto& c : sections)
    {
        SCOPED_TRACE (c.name);
        RampedBiquad b;
        designMatchedBiquad (b, c.section, 0, c.fs);
        const double f0 = std::clamp (std::sqrt (c.section.den0), 10.0, 0.4 * c.fs);
        // The squared magnitude of the digital denominator at f0 is a sum of
        // order-one terms that nearly cancel when f0 is far below the
        // sample rate, so the match at f0 holds to a few parts per million
        // there (80 Hz at 96 kHz) rather than to the last digits.
        for (const double at : { 0.0, c.fs / 2.0, f0 })
        {
            const double want = power (analogResponse (c.section, at));
            EXPECT_NEAR (power (digitalResponse (b, at, c.fs)), want, 1e-5 * std::max (1.0, want)) << at;
        }
    }
}

TEST (MatchedBiquad, PolesAreTheAnalogPolesMappedByTheExponential)
{
    for (const auto& c : sections)
    {
        SCOPED_TRACE (c.name);
        RampedBiquad b;
        designMatchedBiquad (b, c.section, 0, c.fs);

        // Analog poles (in hertz) and the roots of z^2 + a1 z + a2.
        const Complex root = std::sqrt (Complex (c.section.den1 * c.section.den1 - 4.0 * c.section.den0, 0.0));
        const Complex s1 = (-c.section.den1 + root) / 2.0, s2 = (-c.section.den1 - root) / 2.0;
        const Complex zr = std::sqrt (Complex (b.a1 * b.a1 - 4.0 * b.a2, 0.0));
        const Complex z1 = (-b.a1 + zr) / 2.0, z2 = (-b.a1 - zr) / 2.0;

        const Complex e1 = std::exp (2.0 * pi * s1 / c.fs), e2 = std::exp (2.0 * pi * s2 / c.fs);
        const double direct = std::abs (z1 - e1) + std::abs (z2 - e2);
        const double crossed = std::abs (z1 - e2) + std::abs (z2 - e1);
        EXPECT_LT (std::min (direct, crossed), 1e-7);
    }
}

TEST (MatchedBiquad, MatchFrequencyIsHeldTo10HzAnd04Fs)
{
    const double fs = 48000.0;
    struct Clamp
    {
        AnalogSection section;
        double matchHz;
        double relativeTolerance; // see the conditioning note above
    };
    const Clamp cases[] = {
        { bell (5.0, 0.7, 3.0), 10.0, 1e-3 },           // natural 5 Hz: matched at 10 Hz
        { bell (0.45 * fs, 0.7, 3.0), 0.4 * fs, 1e-9 }, // above 0.4 fs: matched at 0.4 fs
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.matchHz);
        RampedBiquad b;
        designMatchedBiquad (b, c.section, 0, fs);
        const double want = power (analogResponse (c.section, c.matchHz));
        EXPECT_NEAR (power (digitalResponse (b, c.matchHz, fs)), want, c.relativeTolerance * want);
        // At the unclamped natural frequency the match does not hold.
        const double natural = std::sqrt (c.section.den0);
        EXPECT_GT (std::abs (power (digitalResponse (b, natural, fs)) - power (analogResponse (c.section, natural))), 1e-4);
    }
}

TEST (RampedBiquad, NewSectionPassesTheSignalUnchanged)
{
    RampedBiquad b;
    for (const double x : { 1.0, -0.5, 3.25, 0.0, 1e-30 })
        EXPECT_EQ (b.processSample (x), x);
}

TEST (RampedBiquad, FiltersAsItsDesignSays)
{
    // A tone through the running section has the gain of its response.
    for (const auto& c : sections)
    {
        SCOPED_TRACE (c.name);
        RampedBiquad b;
        designBilinearBiquad (b, c.section, 0, c.fs, 0.0);
        const double f = std::sqrt (c.section.den0);
        const double w = 2.0 * pi * f / c.fs;
        const Complex h = digitalResponse (b, f, c.fs);

        double maxError = 0.0;
        for (int n = 0; n < 40000; ++n)
        {
            const double y = b.processSample (std::sin (w * n));
            if (n >= 30000) // settled
                maxError = std::max (maxError, std::abs (y - std::abs (h) * std::sin (w * n + std::arg (h))));
        }
        EXPECT_LT (maxError, 1e-6 * std::max (1.0, std::abs (h)));
    }
}

TEST (RampedBiquad, RampLandsOnTheNewDesignAfterExactlyItsLength)
{
    const double fs = 48000.0;
    for (const int ramp : { 1, 4, 1000, 48000 })
    {
        SCOPED_TRACE (ramp);
        RampedBiquad b, target;
        designBilinearBiquad (b, lowPass (500.0, 0.7), 0, fs, 0.0);
        designBilinearBiquad (target, bell (4000.0, 2.0, 4.0), 0, fs, 0.0);

        designBilinearBiquad (b, bell (4000.0, 2.0, 4.0), ramp, fs, 0.0);
        EXPECT_EQ (b.remaining, ramp);
        // Not yet there: the coefficients move only as samples pass.
        EXPECT_NE (b.b0, target.b0);

        for (int n = 0; n < ramp; ++n)
            b.processSample (0.0);
        EXPECT_EQ (b.remaining, 0);

        // Added, not snapped: within the rounding of ramp additions.
        const double tolerance = 4.0 * ramp * std::numeric_limits<double>::epsilon();
        EXPECT_NEAR (b.b0, target.b0, tolerance * 4.0);
        EXPECT_NEAR (b.b1, target.b1, tolerance * 4.0);
        EXPECT_NEAR (b.b2, target.b2, tolerance * 4.0);
        EXPECT_NEAR (b.a1, target.a1, tolerance * 4.0);
        EXPECT_NEAR (b.a2, target.a2, tolerance * 4.0);

        // Settled: further samples leave the coefficients alone.
        const RampedBiquad settled = b;
        b.processSample (1.0);
        EXPECT_EQ (b.b0, settled.b0);
        EXPECT_EQ (b.a2, settled.a2);
    }
}

TEST (RampedBiquad, ImmediateDesignAndRestartedGlide)
{
    const double fs = 44100.0;
    RampedBiquad b, first, second;
    designMatchedBiquad (first, highPass (100.0, 0.7), 0, fs);
    designMatchedBiquad (second, lowPass (8000.0, 0.7), 0, fs);

    // Ramp 0 (and below) jumps and cancels a running glide.
    designMatchedBiquad (b, highPass (100.0, 0.7), 100, fs);
    b.processSample (0.0);
    designMatchedBiquad (b, lowPass (8000.0, 0.7), 0, fs);
    EXPECT_EQ (b.remaining, 0);
    EXPECT_EQ (b.b0, second.b0);
    EXPECT_EQ (b.a1, second.a1);
    b.processSample (1.0);
    EXPECT_EQ (b.b0, second.b0);

    designMatchedBiquad (b, highPass (100.0, 0.7), -3, fs);
    EXPECT_EQ (b.remaining, 0);
    EXPECT_EQ (b.a1, first.a1);

    // A new design halfway through a glide starts from where the glide got.
    designMatchedBiquad (b, lowPass (8000.0, 0.7), 10, fs);
    for (int n = 0; n < 5; ++n)
        b.processSample (0.0);
    const double halfway = b.a1;
    EXPECT_NEAR (halfway, (first.a1 + second.a1) / 2.0, 1e-12);
    designMatchedBiquad (b, highPass (100.0, 0.7), 2, fs);
    EXPECT_NEAR (b.da1, (first.a1 - halfway) / 2.0, 1e-15);
    b.processSample (0.0);
    b.processSample (0.0);
    EXPECT_NEAR (b.a1, first.a1, 1e-14);
}

TEST (RampedBiquad, DesignsKeepTheStates)
{
    RampedBiquad b;
    designBilinearBiquad (b, lowPass (1000.0, 0.7), 0, 48000.0, 0.0);
    for (int n = 0; n < 10; ++n)
        b.processSample (1.0);
    const double s1 = b.s1, s2 = b.s2;
    ASSERT_NE (s1, 0.0);
    designBilinearBiquad (b, highPass (200.0, 0.7), 0, 48000.0, 0.0);
    designMatchedBiquad (b, bell (3000.0, 1.0, 2.0), 64, 48000.0);
    EXPECT_EQ (b.s1, s1);
    EXPECT_EQ (b.s2, s2);
}

TEST (RampedBiquad, DesignsAndStepsDoNotAllocate)
{
    RampedBiquad b;
    double sum = 0.0;
    test::ScopedAllocationCount allocations;
    for (int block = 0; block < 20; ++block)
    {
        designBilinearBiquad (b, bell (1000.0 + 100.0 * block, 1.0, 2.0), 32, 48000.0, 0.0);
        designMatchedBiquad (b, lowPass (5000.0, 0.7), 32, 48000.0);
        for (int n = 0; n < 64; ++n)
            sum += b.processSample (n == 0 ? 1.0 : 0.0);
    }
    EXPECT_EQ (allocations.count(), 0);
    EXPECT_TRUE (std::isfinite (sum));
}

// Two channels on one design give, lane by lane, the bits of two scalar
// sections designed alike: settled, gliding, and with a glide restarted
// halfway, on different signals in each lane.
TEST (RampedBiquadPair, EachLaneIsAScalarSection)
{
    for (const auto& c : sections)
    {
        SCOPED_TRACE (c.name);
        RampedBiquadPair pair;
        RampedBiquad left, right;
        const auto design = [&] (const AnalogSection& section, int ramp) {
            designMatchedBiquad (pair.coefficients, section, ramp, c.fs);
            designMatchedBiquad (left, section, ramp, c.fs);
            designMatchedBiquad (right, section, ramp, c.fs);
        };
        design (c.section, 0);
        double x = 0.3, y = -0.7; // a pair of chaotic signals, different per lane
        for (int n = 0; n < 3000; ++n)
        {
            if (n == 1000)
                design (bell (1200.0, 0.9, 3.0), 700);
            if (n == 1350)
                design (c.section, 400);
            x = 3.9 * x * (1.0 - x);
            y = std::sin (11.0 * y + 0.5);
            const auto out = pair.processPair (dsp::DoublePair { x, y });
            ASSERT_EQ (out[0], left.processSample (x)) << n;
            ASSERT_EQ (out[1], right.processSample (y)) << n;
        }
        EXPECT_EQ (pair.coefficients.remaining, 0);
        EXPECT_EQ (pair.coefficients.b0, left.b0);

        // Cleared: pass-through, no glide, no memory.
        pair.clear();
        const auto through = pair.processPair (dsp::DoublePair { 0.25, -2.0 });
        EXPECT_EQ (through[0], 0.25);
        EXPECT_EQ (through[1], -2.0);
    }
}

// The two-channel section: each lane gives the bits of a scalar section
// with the same designs, whatever the block lengths, with glides that start
// in one block and end in another.
TEST (RampedBiquadPair, EachLaneGivesTheBitsOfAScalarSection)
{
    RampedBiquadPair pair;
    RampedBiquad left, right;
    const auto design = [&] (const AnalogSection& section, int ramp) {
        designMatchedBiquad (pair.coefficients, section, ramp, 96000.0);
        designMatchedBiquad (left, section, ramp, 96000.0);
        designMatchedBiquad (right, section, ramp, 96000.0);
    };
    design (bell (1000.0, 1.0, 2.0), 0);
    int n = 0;
    for (const int block : { 64, 7, 1, 128, 33, 100, 5 })
    {
        if (block == 1)
            design (lowPass (3000.0, 0.7), 150); // the glide runs over the next blocks
        if (block == 100)
            design (highPass (80.0, 0.8), 40);
        dsp::DoublePair x[128];
        double expectedLeft[128], expectedRight[128];
        for (int i = 0; i < block; ++i, ++n)
        {
            const double l = std::sin (0.05 * n), r = 0.5 * std::cos (0.013 * n) + (n % 17 == 0 ? 0.9 : 0.0);
            x[i] = dsp::DoublePair { l, r };
            expectedLeft[i] = left.processSample (l);
            expectedRight[i] = right.processSample (r);
        }
        pair.processBlock (x, block);
        for (int i = 0; i < block; ++i)
        {
            ASSERT_EQ (x[i][0], expectedLeft[i]) << "block of " << block << ", frame " << i;
            ASSERT_EQ (x[i][1], expectedRight[i]) << "block of " << block << ", frame " << i;
        }
        EXPECT_EQ (pair.coefficients.remaining, left.remaining);
        EXPECT_EQ (pair.coefficients.b1, left.b1);
        EXPECT_EQ (pair.s1[0], left.s1);
        EXPECT_EQ (pair.s2[1], right.s2);
    }

    // advanceRamp moves the coefficients as that many frames would.
    design (bell (500.0, 2.0, 1.5), 30);
    RampedBiquadPair stepped = pair;
    dsp::DoublePair zeros[12] {};
    stepped.processBlock (zeros, 12);
    pair.advanceRamp (12);
    EXPECT_EQ (pair.coefficients.remaining, 18);
    EXPECT_EQ (pair.coefficients.b0, stepped.coefficients.b0);
    EXPECT_EQ (pair.coefficients.a2, stepped.coefficients.a2);
    pair.advanceRamp (100);
    EXPECT_EQ (pair.coefficients.remaining, 0);
}

// A settled section in the flat form with both states at zero passes its
// input exactly, which is when it may be left out; a glide, a state or
// another design rules that out.
TEST (RampedBiquadPair, PassesUnchangedOnlyWhenFlatAndAtRest)
{
    RampedBiquadPair pair;
    EXPECT_TRUE (pair.passesUnchanged()) << "a new section";
    // The flat form: numerator and denominator the same section.
    designBilinearBiquad (pair.coefficients, { 1.0, 1.0, 1.0, 1.0, 1.0 }, 0, 48000.0, 1.0);
    EXPECT_TRUE (pair.passesUnchanged());
    dsp::DoublePair x[3] = { { 0.5, -0.25 }, { 1.0, 0.0 }, { -0.75, 0.125 } };
    const auto before = x[0];
    pair.processBlock (x, 3);
    EXPECT_EQ (x[0][0], before[0]);
    EXPECT_EQ (x[2][1], 0.125);
    EXPECT_TRUE (pair.passesUnchanged()) << "the states stay at zero";

    designBilinearBiquad (pair.coefficients, bell (1000.0, 1.0, 2.0), 0, 48000.0, 0.0);
    EXPECT_FALSE (pair.passesUnchanged());
    pair.processBlock (x, 3);
    designBilinearBiquad (pair.coefficients, { 1.0, 1.0, 1.0, 1.0, 1.0 }, 0, 48000.0, 1.0);
    EXPECT_FALSE (pair.passesUnchanged()) << "states left by the bell";
    pair.clearStates();
    EXPECT_TRUE (pair.passesUnchanged()) << "states cleared, the flat design kept";
    designBilinearBiquad (pair.coefficients, { 1.0, 1.0, 1.0, 1.0, 1.0 }, 4, 96000.0, 1.0);
    EXPECT_FALSE (pair.passesUnchanged()) << "gliding";

    // Clearing the states keeps a design and its glide.
    designBilinearBiquad (pair.coefficients, bell (1000.0, 1.0, 2.0), 8, 48000.0, 0.0);
    pair.processBlock (x, 3);
    const RampedBiquad kept = pair.coefficients;
    pair.clearStates();
    EXPECT_EQ (pair.coefficients.b1, kept.b1);
    EXPECT_EQ (pair.coefficients.da2, kept.da2);
    EXPECT_EQ (pair.coefficients.remaining, 5);
    EXPECT_EQ (pair.s1[0], 0.0);
    EXPECT_EQ (pair.s2[1], 0.0);
}

// The pair computes what two sections of its own would, lane by lane:
// through designs carried in and out of a lane, a glide that both lanes run
// together, a redesign halfway through it, settled coefficients and a
// cleared state.
TEST (RampedBiquadLanes, EachLaneIsTheSectionItWasDesignedAs)
{
    const double fs = 96000.0;
    RampedBiquadLanes pair;
    RampedBiquad scalar[2];
    const auto design = [&] (int lane, const AnalogSection& section, int ramp, double prewarpHz) {
        RampedBiquad s = pair.lane (lane);
        designBilinearBiquad (s, section, ramp, fs, prewarpHz);
        pair.setLane (lane, s);
        designBilinearBiquad (scalar[lane], section, ramp, fs, prewarpHz);
    };
    design (0, highPass (20.0, 0.5), 0, 0.0);
    design (1, lowPass (30000.0, 0.7), 0, 20000.0);

    double phase = 0.1;
    const auto run = [&] (int samples) {
        for (int n = 0; n < samples; ++n)
        {
            phase = std::fmod (phase * 3.7 + 0.31, 1.0); // a busy, bounded signal
            const dsp::DoublePair x { phase - 0.5, 0.25 - phase };
            const dsp::DoublePair y = pair.processSample (x);
            ASSERT_EQ (y[0], scalar[0].processSample (x[0])) << n;
            ASSERT_EQ (y[1], scalar[1].processSample (x[1])) << n;
        }
    };
    run (50);
    design (0, bell (2000.0, 1.2, 3.0), 40, 0.0);
    design (1, highShelf (5000.0, 0.5), 40, 0.0);
    EXPECT_EQ (pair.remaining, 40);
    run (15);
    design (0, lowPass (9000.0, 0.9), 40, 0.0);
    design (1, highPass (120.0, 0.7), 40, 0.0);
    run (100);
    EXPECT_EQ (pair.remaining, 0);
    for (int lane = 0; lane < 2; ++lane)
    {
        const RampedBiquad carried = pair.lane (lane);
        EXPECT_EQ (carried.b0, scalar[lane].b0);
        EXPECT_EQ (carried.a2, scalar[lane].a2);
        EXPECT_EQ (carried.s1, scalar[lane].s1);
    }

    pair.clearStates();
    scalar[0].s1 = scalar[0].s2 = scalar[1].s1 = scalar[1].s2 = 0.0;
    run (20);
}

} // namespace
