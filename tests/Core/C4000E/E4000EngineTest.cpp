#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <limits>
#include <string>
#include <vector>

#include "Core/C4000E/E4000Parameters.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/C4000E/E4000TestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::e4000;
using namespace orvik::e4000::testing;

namespace
{

// The input stage written plainly: y = x + 0.00252 x^2 with its two
// soft ceilings.
double inputStage (double x)
{
    double y = x + 0.00252 * x * x;
    if (y > 1.292)
    {
        const double u = (y - 1.292) / 0.228;
        y = 1.292 + 0.228 * u / std::sqrt (u * u + 1.0);
    }
    else if (y < -1.241)
    {
        const double u = (-1.241 - y) / 0.219;
        y = -(1.241 + 0.219 * u / std::sqrt (u * u + 1.0));
    }
    return y;
}

// The input that leaves the input stage at y (below its knees).
double inputFor (double y)
{
    return (-1.0 + std::sqrt (1.0 + 4.0 * 0.00252 * y)) / (2.0 * 0.00252);
}

// The default settings still saturate: at 96 kHz (no oversampling, so a
// constant input reaches the output as the stage leaves it) 1.0 becomes
// 1.00252, 2.0 becomes 1.509309 and -2.0 becomes -1.451197, also when the
// 2.0 comes from the input gain.
TEST (E4000Engine, DefaultsStillSaturate)
{
    struct Case
    {
        float input, inputDb;
        double expected;
    };
    const Case cases[] = { { 1.0f, 0.0f, 1.00252 }, { 2.0f, 0.0f, 1.509309 }, { -2.0f, 0.0f, -1.451197 },
                           { 0.5f, 0.0f, 0.50063 }, { 1.0f, 6.0206f, 1.509309 } };
    for (const auto& c : cases)
    {
        Settings s;
        s.inputDb = c.inputDb;
        Prepared p (s, 96000.0);
        const auto r = run (p.engine, constant (c.input, 256));
        // The expected values are written to seven digits.
        EXPECT_NEAR (r.out[0].back(), c.expected, 1e-6) << c.input << " at " << c.inputDb << " dB";
        EXPECT_NEAR (r.out[1].back(), c.expected, 1e-6);
    }
}

// At the defaults every section is flat: without oversampling the output
// is the input stage's to the bit, and with it a tone keeps its level to
// the half-band pair's ripple.
TEST (E4000Engine, FiltersAndEqualiserAreFlatByDefault)
{
    const auto program = orvik::testing::musicLike (96000.0, 9600, 2, 7);
    Prepared p (Settings {}, 96000.0);
    const auto r = run (p.engine, program);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < program[c].size(); ++i)
            ASSERT_EQ (r.out[c][i], (float) inputStage (program[c][i])) << "channel " << c << " sample " << i;
    for (const int meter : { 4, 5, 6 })
        EXPECT_EQ (r.last (meter), 0.0f);

    for (const double hz : { 40.0, 1000.0, 12000.0 })
    {
        Prepared q (Settings {}, 48000.0);
        const auto t = run (q.engine, Signal (2, tone (hz, 48000.0, 48000, 0.01)));
        // 0.01 of amplitude: the stage's square term is 2.5e-7 of it. What
        // is left is the half-band pair's passband ripple, measured up to
        // 4e-5 dB.
        EXPECT_NEAR (toDb (amplitudeAt (t.out[0], 24000, 24000, hz, 48000.0) / 0.01), 0.0, 1e-4) << hz;
    }
}

// 17.49 Hz is the flat high-pass; 17.5 Hz the table's first filter, read
// from a tone at its corner (11.99 Hz): -0.0527 dB of passband plus
// 20 log10 (Q) there.
TEST (E4000Engine, HighPassSwitchesOverAt17HalfHz)
{
    const double rate = 96000.0, corner = 0.685221 * 17.5;
    const int length = 4 * 96000;
    const Signal input (2, tone (corner, rate, length, 0.01));
    Settings s;
    s.highPassHz = 17.49f;
    Prepared off (s, rate), defaults (Settings {}, rate);
    EXPECT_EQ (run (off.engine, input).out, run (defaults.engine, input).out);

    s.highPassHz = 17.5f;
    Prepared on (s, rate);
    const auto out = run (on.engine, input).out;
    // Whole periods of the corner tone in the last two seconds.
    const int periods = (int) (2.0 * corner);
    const int window = (int) std::lround (periods * rate / corner);
    const double measured = toDb (amplitudeAt (out[0], length - window, window, corner, rate) / 0.01);
    // The window holds whole periods to within a sample; the leakage that
    // leaves was measured at 2e-5 dB.
    EXPECT_NEAR (measured, -0.0526542 + 20.0 * std::log10 (0.756817), 2e-4);
}

// Ratio 4 at a 0 dB threshold: T0 -6.7912, W 26.844, S 0.6993, M 1.5135, so
// a detector at 0 dBFS (6.79 dB into the knee) settles at
// S (o + W/2)^2 / (2 W) = 5.32 dB of reduction, on the meter and at the
// output with the 1.51 dB of make-up, with and without oversampling.
TEST (E4000Engine, CompressorSettlesOnItsKnee)
{
    const double o = 6.791199, w = 26.844291, slope = 0.69932, makeUp = 1.513462;
    const double expected = slope * (o + w / 2) * (o + w / 2) / (2 * w);
    EXPECT_NEAR (expected, 5.32, 0.005);
    for (const double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        Settings s;
        s.compEnable = true;
        Prepared p (s, rate);
        // A constant that leaves the input stage at exactly 1.0.
        const auto r = run (p.engine, constant ((float) inputFor (1.0), (int) (0.6 * rate)));
        // The curve's values are given to six digits, which moves the
        // expected reduction by up to 1e-5 dB (measured 8e-7).
        EXPECT_NEAR (r.last (MeterSnapshot::compressorReductionDb), expected, 2e-5);
        EXPECT_EQ (r.last (MeterSnapshot::gainReductionDb), r.last (MeterSnapshot::compressorReductionDb));
        EXPECT_EQ (r.last (MeterSnapshot::expanderReductionDb), 0.0f);
        EXPECT_NEAR (toDb (r.out[0].back()), makeUp - expected, 2e-5);
        EXPECT_NEAR (toDb (r.out[1].back()), makeUp - expected, 2e-5);
    }

    // Ratio 1 neither reduces nor adds make-up, whatever the threshold.
    Settings one;
    one.compEnable = true;
    one.compRatio = 1.0f;
    one.compThresholdDb = -20.0f;
    Prepared p (one, 96000.0);
    const auto r = run (p.engine, constant (1.0f, 9600));
    EXPECT_EQ (r.last (MeterSnapshot::compressorReductionDb), 0.0f);
    EXPECT_NEAR (r.out[0].back(), 1.00252, 1e-6);
}

// The expander/gate at a constant level: the gate modes take the fitted
// range (0, 20 and 40 dB become 0, 25.77 and 53.88 dB) below threshold
// - 16.5 dB and nothing above; "EXPAND" takes 1.111 dB per dB below
// threshold - 21.59 dB, up to the range.
TEST (E4000Engine, GateAndExpanderReductions)
{
    struct Case
    {
        int mode;
        float rangeDb, thresholdDb;
        double levelDb, expected;
    };
    const Case cases[] = {
        { gate1, 40.0f, -10.0f, -40.0, 53.88 },     { gate2, 40.0f, -10.0f, -40.0, 53.88 },
        { gate1, 20.0f, -10.0f, -40.0, 25.77 },     { gate1, 0.0f, -10.0f, -40.0, 0.0 },
        { gate1, 40.0f, -10.0f, -26.0, 0.0 },       { expand, 40.0f, -10.0f, -41.59, 11.11 },
        { expand, 40.0f, -10.0f, -31.0, 0.0 },      { expand, 10.0f, -10.0f, -51.59, 12.885 },
    };
    const double rate = 96000.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "mode " << c.mode << ", range " << c.rangeDb << ", level " << c.levelDb);
        Settings s;
        s.gateEnable = true;
        s.gateMode = c.mode;
        s.gateRangeDb = c.rangeDb;
        s.gateThresholdDb = c.thresholdDb;
        Prepared p (s, rate);
        const double level = std::pow (10.0, c.levelDb / 20.0);
        const auto r = run (p.engine, constant ((float) inputFor (level), (int) (3.0 * rate)));
        // Three seconds is 17 closing time constants (0.4 s / 2.3), which
        // leave 2e-6 of 53.88 dB to go (measured up to 3e-6).
        EXPECT_NEAR (r.last (MeterSnapshot::expanderReductionDb), c.expected, 1e-5);
        EXPECT_NEAR (r.last (MeterSnapshot::gainReductionDb), c.expected, 1e-5);
        EXPECT_EQ (r.last (MeterSnapshot::compressorReductionDb), 0.0f);
        EXPECT_NEAR (toDb (r.out[0].back() / level), -c.expected, 1e-5);
    }
}

// The first sample at which a per-sample reading reaches `share` of its
// final value, from a run in blocks of one sample.
int crossing (const Run& r, int meter, double share, double final)
{
    for (std::size_t i = 0; i < r.meters.size(); ++i)
        if (r.meters[i][meter] >= share * final)
            return (int) i;
    return -1;
}

// The compressor's timing read from its reduction: with fast attack it
// follows the static curve at once and rises with 1.2 ms; otherwise the
// release table's pre-smoothing (15.5 ms at 0.4 s) and attack (21 ms) act
// in series. After a long reduction it falls with the slow envelope's
// 0.36 x release. The gate opens in 1 ms and closes over release / 2.3.
TEST (E4000Engine, DynamicsTimeConstants)
{
    const double rate = 96000.0;
    const double reduction = 5.32196; // ratio 4, threshold 0, detector at 0 dBFS
    const float full = (float) inputFor (1.0);
    const auto stepRun = [&] (bool fast) {
        Settings s;
        s.compEnable = true;
        s.fastAttack = fast;
        Prepared p (s, rate);
        return run (p.engine, constant (full, (int) (0.3 * rate)), 1);
    };
    const double share = 1.0 - std::exp (-1.0);
    // One sample at 96 kHz is 0.0104 ms.
    EXPECT_NEAR (crossing (stepRun (true), MeterSnapshot::compressorReductionDb, share, reduction) / rate, 0.0012, 1.1 / rate);

    // Two one-poles in series, 15.5 and 21 ms: the time the step response
    // takes to 1 - 1/e, solved by bisection.
    const double tp = 0.0155, ta = 0.021;
    double lo = 0.0, hi = 0.2;
    for (int i = 0; i < 60; ++i)
    {
        const double t = 0.5 * (lo + hi);
        const double y = 1.0 - (ta * std::exp (-t / ta) - tp * std::exp (-t / tp)) / (ta - tp);
        (y < share ? lo : hi) = t;
    }
    // The slow envelope (0.5 s) stays below the fast one throughout; the
    // sampled one-poles meet the continuous ones to within a sample, 0.03 %
    // of the time (measured 0.03 %).
    EXPECT_NEAR (crossing (stepRun (false), MeterSnapshot::compressorReductionDb, share, reduction) / rate, lo, 0.001 * lo);

    {
        Settings s;
        s.compEnable = true;
        Prepared p (s, rate);
        run (p.engine, constant (full, (int) (3.0 * rate)));
        const auto fall = run (p.engine, constant (0.0f, (int) (0.6 * rate)), 960);
        // Readings 0.3 and 0.5 s into the silence, where the fast envelope
        // (50 ms) has fallen far below the slow one.
        const double r1 = fall.meters[29][MeterSnapshot::compressorReductionDb];
        const double r2 = fall.meters[49][MeterSnapshot::compressorReductionDb];
        // The float readings limit the measurement to about 1e-8 s.
        EXPECT_NEAR (0.2 / std::log (r1 / r2), 0.36 * 0.4, 1e-6);
    }

    {
        Settings s;
        s.gateEnable = true;
        s.gateMode = gate1;
        s.gateThresholdDb = -10.0f;
        Prepared p (s, rate);
        const auto close = run (p.engine, constant (0.001f, (int) (0.3 * rate)), 1);
        EXPECT_NEAR (crossing (close, MeterSnapshot::expanderReductionDb, share, 53.88) / rate, 0.4 / 2.3, 1.1 / rate);
        run (p.engine, constant (0.001f, (int) (3.0 * rate)));
        const auto open = run (p.engine, constant (0.5f, 960), 1);
        int opened = -1;
        for (std::size_t i = 0; i < open.meters.size() && opened < 0; ++i)
            if (open.meters[i][MeterSnapshot::expanderReductionDb] <= 53.88 * std::exp (-1.0))
                opened = (int) i;
        EXPECT_NEAR (opened / rate, 0.001, 1.1 / rate);
    }
}

// Switched off, the dynamics are skipped: gain exactly 1, so the output is
// the defaults' to the bit, and floats 4 to 6 are 0; switched off while
// reducing, the readings are 0 from the next sample.
TEST (E4000Engine, DynamicsOffIsExactlyUnity)
{
    const double rate = 48000.0;
    auto program = orvik::testing::musicLike (rate, 4800, 2, 2);
    for (auto& ch : program)
        for (auto& x : ch)
            x *= 0.5f; // peaks near -12 dBFS: below the gate's -6.5 dB, far above the compressor's threshold
    Settings off;
    off.compThresholdDb = -20.0f;
    off.gateMode = gate1;
    off.gateThresholdDb = 10.0f;
    Prepared a (off, rate), b (Settings {}, rate);
    const auto r = run (a.engine, program);
    EXPECT_EQ (r.out, run (b.engine, program).out);
    for (const int meter : { 4, 5, 6 })
        EXPECT_EQ (r.last (meter), 0.0f);

    auto on = off;
    on.compEnable = true;
    on.gateEnable = true;
    Prepared p (on, rate);
    const auto reducing = run (p.engine, program);
    EXPECT_GT (reducing.last (MeterSnapshot::compressorReductionDb), 1.0f);
    EXPECT_GT (reducing.last (MeterSnapshot::expanderReductionDb), 1.0f);
    ASSERT_TRUE (p.engine.setSettings (off, false));
    const auto next = run (p.engine, Signal (2, std::vector<float> (1, 0.5f)), 1);
    for (const int meter : { 4, 5, 6 })
        EXPECT_EQ (next.last (meter), 0.0f);
}

// With the filters on the detector ("Sidechain Filters"), the audio passes
// them untouched while the detector hears them: a 12 kHz tone against a
// 3 kHz low-pass, compressed at -20 dB.
TEST (E4000Engine, SidechainFiltersActOnTheDetectorOnly)
{
    const double rate = 96000.0;
    const int length = (int) (1.0 * rate);
    const Signal input (2, tone (12000.0, rate, length, 0.5));
    Settings base;
    base.routing = filtersEqDyn;
    base.lowPassHz = 3000.0f;
    base.compThresholdDb = -20.0f;

    // The dynamics off: the filters do not touch the audio at all.
    auto detector = base;
    detector.sidechainFilters = true;
    auto nowhere = base;
    nowhere.filterIn = false;
    Prepared a (detector, rate), b (nowhere, rate);
    EXPECT_EQ (run (a.engine, input).out, run (b.engine, input).out);

    const auto steady = [&] (Settings s) {
        s.compEnable = true;
        Prepared p (s, rate);
        const auto r = run (p.engine, input);
        return std::pair { (double) r.last (MeterSnapshot::compressorReductionDb),
                           amplitudeAt (r.out[0], length / 2, length / 2, 12000.0, rate) };
    };
    const auto [reductionDetector, levelDetector] = steady (detector);
    const auto [reductionNowhere, levelNowhere] = steady (nowhere);
    const auto [reductionAudio, levelAudio] = steady (base);
    // The low-pass takes about 23 dB off the detector, so it reduces far
    // less; the audio differs only by the gains the two reductions give
    // (measured to 1e-6 dB: over the tone's 8-sample period the reduction
    // hardly ripples).
    EXPECT_LT (reductionDetector, reductionNowhere - 5.0);
    EXPECT_NEAR (toDb (levelDetector / levelNowhere), reductionNowhere - reductionDetector, 1e-4);
    // In the audio path, before the dynamics, the detector hears what it
    // heard through its own copies, and the audio loses the low-pass's
    // response at 12 kHz on top.
    EXPECT_EQ (reductionAudio, reductionDetector);
    RampedBiquad lowPassAlone;
    applyDesign (lowPassAlone, designSection (lowPass, base, rate), 0, rate);
    const std::complex<double> z1 = std::polar (1.0, -2.0 * std::numbers::pi * 12000.0 / rate), z2 = z1 * z1;
    const double lowPassDb = toDb (std::abs ((lowPassAlone.b0 + lowPassAlone.b1 * z1 + lowPassAlone.b2 * z2)
                                             / (1.0 + lowPassAlone.a1 * z1 + lowPassAlone.a2 * z2)));
    EXPECT_LT (lowPassDb, -20.0);
    EXPECT_NEAR (toDb (levelAudio / levelDetector), lowPassDb, 1e-5);
}

// The four orders, each told apart by what the detector hears. A 12 kHz
// tone meets a 3 kHz low-pass (about -23 dB there) and a +15 dB HF shelf;
// with the dynamics off, the stages before the dynamics give the level the
// detector hears, and the compressor then settles on the static curve at
// that level. Whatever the order, the output is the whole chain's times the
// compressor's gain.
TEST (E4000Engine, TheFourRoutingOrders)
{
    struct Case
    {
        int routing;
        bool filtersBefore, eqBefore;
    };
    const Case cases[] = { { dynFiltersEq, false, false }, { filtersDynEq, true, false }, { eqDynFilters, false, true },
                           { filtersEqDyn, true, true } };
    const double rate = 96000.0;
    const int length = (int) (0.8 * rate);
    const Signal input (2, tone (12000.0, rate, length, 0.25));
    Settings base;
    base.lowPassHz = 3000.0f;
    base.hfGainDb = 15.0f;
    base.compThresholdDb = -20.0f;

    // The chain with the dynamics off: its level at the end, from the
    // samples the detector would see.
    const auto chainPeak = [&] (bool filters, bool eq) {
        auto s = base;
        s.routing = filtersEqDyn;
        s.filterIn = filters;
        s.eqIn = eq;
        Prepared p (s, rate);
        const auto r = run (p.engine, input);
        return (double) peakOf (r.out[0], length - 960);
    };
    const auto curve = compressorCurve (4.0, -20.0);
    const auto staticReduction = [&] (double levelDb) {
        const double o = levelDb - (-20.0 + curve.thresholdOffset);
        if (o >= curve.kneeWidth / 2)
            return curve.slope * o;
        if (o > -curve.kneeWidth / 2)
            return curve.slope * (o + curve.kneeWidth / 2) * (o + curve.kneeWidth / 2) / (2 * curve.kneeWidth);
        return 0.0;
    };
    Prepared whole (base, rate);
    const double wholeLevel = amplitudeAt (run (whole.engine, input).out[0], length / 2, length / 2, 12000.0, rate);

    std::vector<double> readings;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.routing);
        auto s = base;
        s.routing = c.routing;
        s.compEnable = true;
        Prepared p (s, rate);
        const auto r = run (p.engine, input);
        const double reading = r.last (MeterSnapshot::compressorReductionDb);
        // The detector's peak hold droops by up to 0.07 dB over the tone's
        // 8-sample period, and the smoothing takes the reduction towards its
        // mean: measured up to 0.014 dB below the curve at the peak.
        EXPECT_NEAR (reading, staticReduction (toDb (chainPeak (c.filtersBefore, c.eqBefore))), 0.03);
        const double level = amplitudeAt (r.out[0], length / 2, length / 2, 12000.0, rate);
        // Measured to 2e-6 dB.
        EXPECT_NEAR (toDb (level / wholeLevel), curve.makeUp - reading, 1e-4);
        readings.push_back (reading);
    }
    for (std::size_t i = 0; i < readings.size(); ++i)
        for (std::size_t j = i + 1; j < readings.size(); ++j)
            EXPECT_GT (std::fabs (readings[i] - readings[j]), 1.0) << i << " and " << j;
}

// A changed setting glides: the filters and equaliser over 5 ms of
// processing-rate samples, the gains over 30 ms and the bypass over 10 ms of
// host frames, each landing exactly on its target.
TEST (E4000Engine, SettingsChangesGlide)
{
    struct Case
    {
        double rate;
        int sectionRamp;
    };
    for (const auto& c : { Case { 44100.0, 441 }, Case { 48000.0, 480 }, Case { 96000.0, 480 }, Case { 192000.0, 960 } })
    {
        SCOPED_TRACE (c.rate);
        Prepared p (Settings {}, c.rate);
        Settings s;
        s.hmfGainDb = 6.0f;
        ASSERT_TRUE (p.engine.setSettings (s, false));
        EXPECT_EQ (p.engine.getSection (hmfBand).coefficients.remaining, c.sectionRamp);
        // Host samples whose frames cover the glide: all but the last leave
        // some of it.
        const int frames = (int) std::lround (p.engine.getProcessingRate() / c.rate);
        const int samples = (c.sectionRamp + frames - 1) / frames;
        run (p.engine, constant (0.1f, samples - 1));
        EXPECT_GT (p.engine.getSection (hmfBand).coefficients.remaining, 0);
        run (p.engine, constant (0.1f, 1));
        EXPECT_EQ (p.engine.getSection (hmfBand).coefficients.remaining, 0);
        RampedBiquad target;
        applyDesign (target, designSection (hmfBand, s, p.engine.getProcessingRate()), 0, p.engine.getProcessingRate());
        EXPECT_NEAR (p.engine.getSection (hmfBand).coefficients.b1, target.b1, 1e-12);
        EXPECT_NEAR (p.engine.getSection (hmfBand).coefficients.a2, target.a2, 1e-12);
    }

    // The output gain from -20 to 0 dB at 48 kHz: 1440 frames, linear,
    // exactly on target at the last.
    {
        Settings quiet;
        quiet.outputDb = -20.0f;
        Prepared p (quiet, 48000.0);
        const auto settled = run (p.engine, constant (0.5f, 4800)).out[0].back();
        ASSERT_TRUE (p.engine.setSettings (Settings {}, false));
        const auto out = run (p.engine, constant (0.5f, 2000)).out[0];
        const float full = settled / decibelsToGain (-20.0f);
        // Halfway the gain has taken 720 float steps, each rounding by up to
        // half an ulp of a gain below 1 (3e-8): 2e-5 at most.
        EXPECT_NEAR (out[719], settled + (full - settled) * 720.0f / 1440.0f, 2e-5f);
        EXPECT_LT (out[1438], full);
        EXPECT_FLOAT_EQ (out[1439], full);
        EXPECT_EQ (out[1999], out[1439]);
    }

    // The bypass at 96 kHz: 960 frames from the processed signal to the
    // dry one.
    {
        Settings loud;
        loud.inputDb = 12.0f;
        Prepared p (loud, 96000.0);
        run (p.engine, constant (0.5f, 960));
        auto bypassed = loud;
        bypassed.bypass = true;
        ASSERT_TRUE (p.engine.setSettings (bypassed, false));
        const auto out = run (p.engine, constant (0.5f, 1200)).out[0];
        EXPECT_GT (out[958], 0.5f);
        EXPECT_EQ (out[959], 0.5f);
        EXPECT_EQ (out[1199], 0.5f);
    }
}

// A non-finite or out-of-range input is sanitised (0, or held to +-64) and
// processed like that sample; it does not reset the engine, so every later
// sample is the one the clean stream gives.
TEST (E4000Engine, NonFiniteInputIsProcessedAsZero)
{
    const double rate = 48000.0;
    Settings s;
    s.lfGainDb = 9.0f;
    s.hmfGainDb = -6.0f;
    s.compEnable = true;
    auto program = orvik::testing::musicLike (rate, 4096, 2, 6);
    auto clean = program;
    program[0][100] = std::numeric_limits<float>::quiet_NaN();
    program[1][200] = std::numeric_limits<float>::infinity();
    program[0][300] = 100.0f;
    clean[0][100] = 0.0f;
    clean[1][200] = 0.0f;
    clean[0][300] = 64.0f;
    Prepared a (s, rate), b (s, rate);
    EXPECT_EQ (run (a.engine, program).out, run (b.engine, clean).out);
}

// An empty block is accepted, and leaves peaks and readings of 0.
TEST (E4000Engine, EmptyBlock)
{
    Settings s;
    s.compEnable = true;
    s.gateEnable = true;
    s.gateThresholdDb = 10.0f;
    Prepared p (s, 48000.0);
    EXPECT_GT (run (p.engine, constant (0.9f, 4800)).last (MeterSnapshot::gainReductionDb), 1.0f);
    float* none[2] = { nullptr, nullptr };
    std::vector<float> buffer (1);
    float* channels[2] = { buffer.data(), buffer.data() };
    EXPECT_FALSE (p.engine.process (none, 2, 0)) << "null channels";
    EXPECT_FALSE (p.engine.process (channels, 1, 1)) << "prepared for two";
    EXPECT_TRUE (p.engine.process (channels, 2, 0));
    MeterSnapshot m;
    p.engine.fillMeters (m);
    for (const int meter : { 0, 1, 4, 5, 6 })
        EXPECT_EQ (m[meter], 0.0f) << meter;
}

// A single key channel stands for both key samples, mono or stereo: the
// same as two equal channels, and unlike a second channel of its own. The
// adapter hands the engine at most two of three.
TEST (E4000Engine, OneKeyChannelServesBoth)
{
    const double rate = 48000.0;
    Settings s;
    s.compEnable = true;
    s.compThresholdDb = -20.0f;
    s.gateEnable = true;
    s.gateThresholdDb = -20.0f;
    s.sidechainFilters = true;
    s.highPassHz = 120.0f;
    const auto program = orvik::testing::musicLike (rate, 9600, 2, 8);
    const auto keyLeft = orvik::testing::musicLike (rate, 9600, 1, 11)[0];
    std::vector<float> loud (keyLeft.size());
    for (std::size_t i = 0; i < loud.size(); ++i)
        loud[i] = 3.0f * keyLeft[i];
    for (const int channels : { 1, 2 })
    {
        SCOPED_TRACE (channels);
        const Signal in (program.begin(), program.begin() + channels);
        const auto keyed = [&] (const Signal& key) {
            Prepared p (s, rate, channels);
            return run (p.engine, in, 64, &key);
        };
        const auto single = keyed (Signal { keyLeft });
        const auto doubled = keyed (Signal { keyLeft, keyLeft });
        EXPECT_EQ (single.out, doubled.out);
        EXPECT_NE (keyed (Signal { keyLeft, loud }).out, single.out);
        Prepared unkeyed (s, rate, channels);
        EXPECT_NE (run (unkeyed.engine, in).out, single.out);
    }

    auto adapter = createE4000Adapter (31, nullptr);
    auto values = registry::getDefaultParameterValues ("c-4000e");
    values[18] = 1.0f; // comp-enable
    ASSERT_TRUE (adapter->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
    Prepared direct (convertE4000Parameters (values.data(), values.size(), false), rate);
    auto a = program, b = program;
    const float* three[3] = { loud.data(), keyLeft.data(), keyLeft.data() };
    for (int start = 0; start < 9600; start += 64)
    {
        float* pa[2] = { a[0].data() + start, a[1].data() + start };
        float* pb[2] = { b[0].data() + start, b[1].data() + start };
        const float* keys[3] = { three[0] + start, three[1] + start, three[2] + start };
        adapter->setExternalKey (keys, 3, true);
        ASSERT_TRUE (adapter->process (pa, 2, 64, values.data(), values.size(), false));
        adapter->setExternalKey (nullptr, 0, false);
        direct.engine.setExternalKey (keys, 2);
        ASSERT_TRUE (direct.engine.process (pb, 2, 64));
        direct.engine.setExternalKey (nullptr, 0);
    }
    EXPECT_EQ (a, b);
}

// The adapter's meters: floats 0 and 1 the peaks, 5 and 6 the compressor
// and gate readings, 4 the larger of them, the rest 0.
TEST (E4000Engine, AdapterMeters)
{
    auto adapter = createE4000Adapter (31, nullptr);
    auto values = registry::getDefaultParameterValues ("c-4000e");
    const auto& d = registry::getParameterDescriptors ("c-4000e");
    values[18] = 1.0f;                                     // comp-enable
    values[19] = d[19].toNormalised (-20.0);               // comp-threshold
    values[23] = 1.0f;                                     // gate-enable
    values[24] = d[24].toNormalised (10.0);                // gate-threshold
    values[27] = 0.5f;                                     // "GATE 1": closed below -6.5 dB
    ASSERT_TRUE (adapter->prepare (64, 2, values.data(), values.size(), 48000.0, false).wasOk());
    auto signal = constant (0.25f, 9600);
    for (int start = 0; start < 9600; start += 64)
    {
        float* p[2] = { signal[0].data() + start, signal[1].data() + start };
        ASSERT_TRUE (adapter->process (p, 2, 64, values.data(), values.size(), false));
    }
    const auto m = adapter->getMeters();
    EXPECT_EQ (m[0], 0.25f);
    EXPECT_EQ (m[1], peakOf (std::vector<float> (signal[0].end() - 64, signal[0].end())));
    EXPECT_GT (m[5], 1.0f);
    EXPECT_GT (m[6], 1.0f);
    EXPECT_NE (m[5], m[6]);
    EXPECT_EQ (m[4], std::max (m[5], m[6]));
    for (const int unused : { 2, 3, 7, 8, 9, 10, 11, 12 })
        EXPECT_EQ (m[unused], 0.0f) << unused;
}

} // namespace
