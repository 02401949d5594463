#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "Core/CAir/AirParameters.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ParameterValidation.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

using namespace orvik;
using orvik::testing::ModuleRunner;
namespace signals = orvik::testing;

namespace
{

using Signal = std::vector<std::vector<float>>;

// The fitted band constants, mid band first.
constexpr double cornerHz[] = { 3033.8919, 9824.0051 };
constexpr double quality[] = { 0.63317961, 0.76757567 };
constexpr double thresholdLevel[] = { 0.031576202, 0.0093818291 };
constexpr double ratio[] = { 3.9300691, 7.3458682 };
constexpr double amountAt[2][4] = { { 0.76623403, 1.4681427, 2.3081605, 3.3717637 },
                                    { 1.9243703, 3.9589093, 6.5335529, 9.833184 } };
constexpr double gainDbAt[2][4] = { { 0.83538232, 1.0655577, 1.0626373, 0.84859917 },
                                    { 1.1034421, 1.5581985, 1.8065086, 1.9448566 } };
const char* const bandParameter[] = { "mid-air", "high-air" };

double dbToGain (double dB)
{
    return std::pow (10.0, dB / 20.0);
}

// Runs `signal` through c-air with the given band percentages and returns it.
Signal processed (Signal signal, double rate, double midPercent, double highPercent, double trimDb = 0.0)
{
    ModuleRunner runner ("c-air");
    runner.set ("mid-air", midPercent).set ("high-air", highPercent).set ("trim", trimDb);
    EXPECT_TRUE (runner.prepare ((int) signal.size(), rate).wasOk());
    EXPECT_TRUE (runner.run (signal));
    return signal;
}

// +a, -a, +a, ...: the high-passes pass the Nyquist frequency with gain 1
// and its mean square is a^2 with no ripple, so the steady output is exact.
Signal nyquist (int length, float amplitude)
{
    std::vector<float> x ((std::size_t) length);
    for (int i = 0; i < length; ++i)
        x[(std::size_t) i] = (i % 2 == 0) ? amplitude : -amplitude;
    return { x };
}

// Output over input at the last even sample of a Nyquist signal.
double steadyLift (const Signal& out, float amplitude)
{
    const auto last = (out[0].size() - 1) & ~std::size_t { 1 };
    return out[0][last] / amplitude;
}

TEST (AirParameters, ListAndDefaultsAreExactlyTheTable)
{
    struct Row
    {
        const char* id;
        const char* name;
        const char* label;
        const char* unit;
        double minimum, maximum;
        const char* defaultText;
        float defaultNormalised;
        int steps;
        juce::StringArray choices;
    };
    const Row rows[] = {
        { "mid-air", "Mid Air", "MID AIR", "%", 0.0, 100.0, "0", 0.0f, 0, {} },
        { "high-air", "High Air", "HIGH AIR", "%", 0.0, 100.0, "0", 0.0f, 0, {} },
        { "link", "Link", "LINK", "enum", 0.0, 1.0, "OFF", 0.0f, 2, { "OFF", "ON" } },
        { "trim", "Trim", "TRIM", "dB", -12.0, 0.0, "0", 1.0f, 0, {} },
    };
    const auto list = registry::getParameterDescriptors ("c-air");
    ASSERT_EQ (list.size(), std::size (rows));
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const auto& d = list[i];
        const auto& r = rows[i];
        SCOPED_TRACE (r.id);
        EXPECT_EQ (d.id, r.id);
        EXPECT_EQ (d.name, r.name);
        EXPECT_EQ (d.label, r.label);
        EXPECT_EQ (d.unit, r.unit);
        EXPECT_EQ (d.minimum, r.minimum);
        EXPECT_EQ (d.maximum, r.maximum);
        EXPECT_EQ (d.defaultText, r.defaultText);
        EXPECT_EQ (d.defaultNormalised, r.defaultNormalised);
        EXPECT_EQ (d.steps, r.steps);
        EXPECT_EQ (d.law, 0);
        EXPECT_EQ (d.choices, r.choices);
        EXPECT_EQ (registry::findParameterIndex ("c-air", r.id), (int) i);
    }
    EXPECT_EQ (registry::getDefaultParameterValues ("c-air"), (std::vector<float> { 0.0f, 0.0f, 0.0f, 1.0f }));

    const std::vector<float> defaults { 0.0f, 0.0f, 0.0f, 1.0f }, ones (4, 1.0f), quarter { 0.25f, 0.5f, 0.0f, 0.5f };
    EXPECT_EQ (air::convertAirParameters (defaults.data(), 4, false), (air::Settings { 0.0f, 0.0f, false, 0.0f, false }));
    EXPECT_EQ (air::convertAirParameters (ones.data(), 4, true), (air::Settings { 1.0f, 1.0f, true, 0.0f, true }));
    EXPECT_EQ (air::convertAirParameters (quarter.data(), 4, false), (air::Settings { 0.25f, 0.5f, false, -6.0f, false }));
}

TEST (AirParameters, ValidationOfValueLists)
{
    struct Case
    {
        std::vector<float> values;
        const char* message; // empty: valid
    };
    const Case cases[] = {
        { { 0.0f, 0.0f, 0.0f, 0.0f }, "" },
        { { 0.3f, 1.0f, 1.0f, 0.77f }, "" },
        { { 0.0f, 0.0f, 0.0f, 0.0f, 0.0f }, "Module parameter count does not match its descriptor" },
        { { 0.0f, 0.0f, 0.0f }, "Module parameter count does not match its descriptor" },
        { { 0.0f, 0.0f, 0.5f, 0.0f }, "Invalid value for link" },
        { { 1.01f, 0.0f, 0.0f, 0.0f }, "Invalid value for mid-air" },
        { { 0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f, 0.0f }, "Invalid value for high-air" },
        { { 0.0f, 0.0f, 0.0f, -0.001f }, "Invalid value for trim" },
    };
    for (const auto& c : cases)
    {
        const auto result = registry::validateParameterValues ("c-air", c.values.data(), c.values.size(), 2);
        EXPECT_EQ (result.getErrorMessage(), juce::String (c.message)) << c.values.size() << " values";
        EXPECT_EQ (registry::areParameterValuesValid ("c-air", c.values.data(), c.values.size(), 2), *c.message == 0);
    }
}

// At DC the high-passed copies vanish and only the output gain of the G
// tables is left; at the Nyquist frequency the copies equal the input, so
// the output is the input times (1 + A) times that gain. Together they read
// back both tables at their points, at 0 % and at the midpoint of 37.5 %.
TEST (AirEngine, TablePointsAtDcAndNyquist)
{
    struct Point
    {
        double percent;
        double amount, gainDb; // expected, from the tables
    };
    const double rate = 48000.0;
    const int length = 9600;
    for (int band = 0; band < 2; ++band)
    {
        const auto& a = amountAt[band];
        const auto& g = gainDbAt[band];
        const Point points[] = {
            { 0.0, 0.0, 0.0 },          { 25.0, a[0], g[0] }, { 50.0, a[1], g[1] }, { 75.0, a[2], g[2] },
            { 100.0, a[3], g[3] },      { 37.5, 0.5 * (a[0] + a[1]), 0.5 * (g[0] + g[1]) },
            { 12.5, 0.5 * a[0], 0.5 * g[0] },
        };
        for (const auto& p : points)
        {
            SCOPED_TRACE (::testing::Message() << bandParameter[band] << " " << p.percent << " %");
            const double mid = band == 0 ? p.percent : 0.0, high = band == 1 ? p.percent : 0.0;

            const auto dc = processed (Signal { std::vector<float> (length, 0.01f) }, rate, mid, high);
            EXPECT_NEAR (dc[0].back() / 0.01, dbToGain (p.gainDb), 2e-6);

            // 0.001 is below both thresholds: the compressors leave the copies alone.
            const auto top = processed (nyquist (length, 0.001f), rate, mid, high);
            EXPECT_NEAR (steadyLift (top, 0.001f), (1.0 + p.amount) * dbToGain (p.gainDb), 2e-5);
        }
    }
    // Both bands together add both copies and both gains.
    const auto both = processed (nyquist (length, 0.001f), rate, 50.0, 75.0);
    EXPECT_NEAR (steadyLift (both, 0.001f), (1.0 + amountAt[0][1] + amountAt[1][2]) * dbToGain (gainDbAt[0][1] + gainDbAt[1][2]),
                 1e-4);
}

TEST (AirEngine, TrimScalesTheOutput)
{
    struct Case
    {
        double trimDb;
        double factor;
    };
    for (const auto& c : { Case { -12.0, 0.2512 }, Case { -6.0, 0.5012 }, Case { 0.0, 1.0 } })
    {
        auto input = signals::musicLike (48000.0, 4800, 2, 3);
        const auto output = processed (input, 48000.0, 0.0, 0.0, c.trimDb);
        for (int ch = 0; ch < 2; ++ch)
            for (std::size_t i = 0; i < input[0].size(); ++i)
                ASSERT_NEAR (output[(std::size_t) ch][i], input[(std::size_t) ch][i] * c.factor, 1e-4 * std::fabs (input[(std::size_t) ch][i]) + 1e-7)
                    << "trim " << c.trimDb << " dB, sample " << i;
    }
}

// At each band's corner its high-pass gives j Q (the prewarped design is
// exact there), so a quiet sine comes out |1 + j A Q| x gain louder.
TEST (AirEngine, BandsCentreOnTheirCornersWithTheirQ)
{
    for (const double rate : { 44100.0, 96000.0, 192000.0 })
        for (int band = 0; band < 2; ++band)
        {
            const double frequency = cornerHz[band];
            const int length = (int) (0.2 * rate);
            const double amplitude = 0.001; // hp level below either threshold
            const auto input = signals::sine (frequency, rate, length, amplitude);
            const auto output = processed (Signal { input }, rate, band == 0 ? 100.0 : 0.0, band == 1 ? 100.0 : 0.0);

            // Amplitude of the steady tail by projection on sine and cosine.
            double s = 0.0, c = 0.0;
            const int from = length / 2;
            for (int i = from; i < length; ++i)
            {
                const double phase = 2.0 * std::numbers::pi * frequency * i / rate;
                s += output[0][(std::size_t) i] * std::sin (phase);
                c += output[0][(std::size_t) i] * std::cos (phase);
            }
            const double measured = 2.0 * std::hypot (s, c) / (length - from) / amplitude;
            const double expected = std::abs (std::complex<double> (1.0, amountAt[band][3] * quality[band])) * dbToGain (gainDbAt[band][3]);
            EXPECT_NEAR (measured, expected, 2e-3 * expected) << bandParameter[band] << " at " << rate << " Hz";
        }
}

// Loud air is lifted less: above its threshold a band's copy is scaled by
// (level / threshold)^-(1 - 1/ratio), where the level is the RMS of the
// high-passed signal times sqrt 2 (a sine's peak).
TEST (AirEngine, CompressorsFollowTheirStaticCurve)
{
    const double rate = 48000.0;
    for (int band = 0; band < 2; ++band)
        for (const float amplitude : { 0.02f, 0.1f, 0.5f })
        {
            const auto out = processed (nyquist (24000, amplitude), rate, band == 0 ? 100.0 : 0.0, band == 1 ? 100.0 : 0.0);
            const double level = std::sqrt (2.0) * amplitude;
            const double gain = level <= thresholdLevel[band] ? 1.0 : std::pow (level / thresholdLevel[band], -(1.0 - 1.0 / ratio[band]));
            const double expected = (1.0 + amountAt[band][3] * gain) * dbToGain (gainDbAt[band][3]);
            EXPECT_NEAR (steadyLift (out, amplitude), expected, 1e-4 * expected) << bandParameter[band] << " at " << amplitude;
        }
}

// Once the loud passage is over and the detector has fallen below the
// threshold, a band's compressor gain returns to 0 dB as a one-pole with the
// band's release time (144 and 166 ms): one release time later 1/e of the
// reduction is left.
TEST (AirEngine, CompressorsReleaseAtTheirOwnPace)
{
    const double rate = 48000.0;
    const double releaseSeconds[] = { 0.144, 0.166 };
    for (int band = 0; band < 2; ++band)
    {
        const int loud = (int) (0.2 * rate), quiet = (int) (0.6 * rate);
        auto signal = nyquist (loud + quiet, 0.5f);
        for (int i = loud; i < loud + quiet; ++i)
            signal[0][(std::size_t) i] *= 0.002f; // 0.001, below the threshold
        const auto out = processed (signal, rate, band == 0 ? 100.0 : 0.0, band == 1 ? 100.0 : 0.0);

        // Gain in dB of the band's copy, read back from the output.
        const double makeup = dbToGain (gainDbAt[band][3]);
        const auto copyGainDb = [&] (int i) {
            const double lift = out[0][(std::size_t) i] / signal[0][(std::size_t) i] / makeup;
            return 20.0 * std::log10 ((lift - 1.0) / amountAt[band][3]);
        };
        const int settled = loud + (int) (0.02 * rate); // 20 detector time constants on
        const double start = copyGainDb (settled);
        const double afterRelease = copyGainDb (settled + (int) std::lround (releaseSeconds[band] * rate));
        ASSERT_LT (start, -10.0) << bandParameter[band];
        EXPECT_NEAR (afterRelease / start, std::exp (-1.0), 2e-3) << bandParameter[band];
    }
}

TEST (AirEngine, InputIsSanitisedAndLatencyIsZero)
{
    struct Case
    {
        float in, expected;
    };
    const Case cases[] = { { std::numeric_limits<float>::quiet_NaN(), 0.0f }, { std::numeric_limits<float>::infinity(), 0.0f },
                           { 100.0f, 64.0f }, { -100.0f, -64.0f }, { 0.25f, 0.25f } };
    for (const auto& c : cases)
    {
        ModuleRunner runner ("c-air");
        ASSERT_TRUE (runner.prepare (1, 48000.0).wasOk());
        EXPECT_EQ (runner.engine->getLatencySamples(), 0);
        Signal signal { std::vector<float> (8, c.in) };
        std::vector<MeterSnapshot> meters;
        ASSERT_TRUE (runner.run (signal, 64, &meters));
        EXPECT_EQ (signal[0][0], c.expected) << c.in;
        EXPECT_EQ (meters[0][MeterSnapshot::inputPeak], std::fabs (c.expected)) << c.in;
        EXPECT_EQ (meters[0][MeterSnapshot::outputPeak], std::fabs (c.expected)) << c.in;
        EXPECT_EQ (meters[0][MeterSnapshot::gainReductionDb], 0.0f);
    }

    // With the bands in, the first output sample already answers an
    // impulse, at every rate.
    for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
    {
        ModuleRunner runner ("c-air");
        runner.set ("mid-air", 100.0).set ("high-air", 100.0);
        ASSERT_TRUE (runner.prepare (2, rate).wasOk());
        EXPECT_EQ (runner.engine->getLatencySamples(), 0) << rate;
        Signal impulse { std::vector<float> (64, 0.0f), std::vector<float> (64, 0.0f) };
        impulse[0][0] = impulse[1][0] = 0.001f;
        ASSERT_TRUE (runner.run (impulse));
        EXPECT_GT (impulse[0][0], 0.001f) << rate;
    }
}

TEST (AirAdapter, RefusesBadRatesChannelsAndSettings)
{
    struct Case
    {
        int channels;
        double rate;
        std::vector<float> values;
        bool accepted;
    };
    const std::vector<float> good { 0.0f, 0.0f, 0.0f, 1.0f };
    const float trimPlusHalf = (0.5f + 12.0f) / 12.0f; // +0.5 dB
    const Case cases[] = {
        { 2, 44100.0, good, true },
        { 1, 192000.0, good, true },
        { 2, 44099.0, good, false },
        { 2, 192001.0, good, false },
        { 3, 48000.0, good, false },
        { 2, std::numeric_limits<double>::infinity(), good, false },
        { 2, 48000.0, { 0.0f, 0.0f, 0.0f, trimPlusHalf }, false },
        { 2, 48000.0, { 1.01f, 0.0f, 0.0f, 1.0f }, false },
        { 2, 48000.0, { 0.0f, 0.0f, 0.0f }, false },
    };
    for (const auto& c : cases)
    {
        ModuleRunner runner ("c-air");
        runner.values = c.values;
        const auto result = runner.prepare (c.channels, c.rate);
        EXPECT_EQ (result.wasOk(), c.accepted) << c.channels << " ch at " << c.rate;
        if (! c.accepted)
        {
            EXPECT_EQ (result.getErrorMessage(), "Invalid C-Sirrel configuration");
        }
    }

    // While processing the same settings are refused without touching the block.
    ModuleRunner runner ("c-air");
    ASSERT_TRUE (runner.prepare (1, 48000.0).wasOk());
    for (const auto& bad : { std::vector<float> { 0.0f, 0.0f, 0.0f, trimPlusHalf }, std::vector<float> { 1.01f, 0.0f, 0.0f, 1.0f } })
    {
        runner.values = bad;
        Signal block { std::vector<float> (64, 0.3f) };
        EXPECT_FALSE (runner.run (block));
        EXPECT_EQ (block[0], std::vector<float> (64, 0.3f));
    }
    EXPECT_FALSE (runner.engine->hasKeyDetector());
}

// Bypass switched on while playing fades to the dry, sanitised input over
// lround(0.01 x rate) samples and lands on it exactly.
TEST (AirEngine, BypassFadesToTheDryInput)
{
    for (const double rate : { 44100.0, 96000.0 })
    {
        ModuleRunner runner ("c-air");
        runner.set ("mid-air", 80.0).set ("high-air", 60.0).set ("trim", -3.0);
        ASSERT_TRUE (runner.prepare (2, rate).wasOk());
        const auto input = signals::musicLike (rate, (int) (0.2 * rate), 2, 8);
        const int switchAt = (int) (0.1 * rate);
        Signal first { { input[0].begin(), input[0].begin() + switchAt }, { input[1].begin(), input[1].begin() + switchAt } };
        Signal second { { input[0].begin() + switchAt, input[0].end() }, { input[1].begin() + switchAt, input[1].end() } };
        ASSERT_TRUE (runner.run (first));
        runner.bypass = true;
        ASSERT_TRUE (runner.run (second));

        const int ramp = (int) std::lround (0.01 * rate);
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& out = second[(std::size_t) ch];
            const auto& in = input[(std::size_t) ch];
            int mismatches = 0;
            double during = 0.0;
            for (int i = 0; i < (int) out.size(); ++i)
            {
                const double difference = std::fabs (out[(std::size_t) i] - in[(std::size_t) (switchAt + i)]);
                if (i >= ramp - 1)
                    mismatches += difference != 0.0;
                else
                    during = std::max (during, difference);
            }
            EXPECT_EQ (mismatches, 0) << rate << " Hz, channel " << ch;
            EXPECT_GT (during, 1e-3) << rate << " Hz, channel " << ch;
        }
    }
}

} // namespace
