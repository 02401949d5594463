#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <vector>

#include "Core/C2MixBus/TwoBusEngine.h"
#include "engine/rack/Rack.h"
#include "tests/Core/C2MixBus/TwoBusReference.h"
#include "tests/engine/rack/RackTestSupport.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

using namespace orvik;
using orvik::testing::ModuleRunner;

namespace
{

using Signal = std::vector<std::vector<float>>;

// The module through its adapter, set by host ids and real values.
struct Duosum : ModuleRunner
{
    Duosum() : ModuleRunner ("c-2mixbus") {}

    // Tape blend and character model off: the stages pass the signal
    // unchanged, which leaves the gains and the stereo section to measure.
    Duosum& clean()
    {
        set ("2", 0.0);
        set ("5", 1.0);
        return *this;
    }
};

Signal stereoNoise (int length, std::uint64_t seed, double amplitude = 0.4)
{
    return { orvik::testing::whiteNoise (length, amplitude, seed), orvik::testing::whiteNoise (length, amplitude, seed + 1) };
}

// Least-squares factor b in out ~ b x in, over the samples from `from`.
double factorOf (const std::vector<double>& in, const std::vector<double>& out, int from)
{
    double cross = 0.0, energy = 0.0;
    for (std::size_t i = (std::size_t) from; i < in.size(); ++i)
    {
        cross += in[i] * out[i];
        energy += in[i] * in[i];
    }
    return cross / energy;
}

double rms (const std::vector<double>& x, int from)
{
    double sum = 0.0;
    for (std::size_t i = (std::size_t) from; i < x.size(); ++i)
        sum += x[i] * x[i];
    return std::sqrt (sum / (double) (x.size() - (std::size_t) from));
}

// Mid and side of a stereo signal, delayed by `delay` samples.
void midSide (const Signal& s, int delay, std::vector<double>& mid, std::vector<double>& side)
{
    const int length = (int) s[0].size();
    mid.assign ((std::size_t) length, 0.0);
    side.assign ((std::size_t) length, 0.0);
    for (int i = delay; i < length; ++i)
    {
        mid[(std::size_t) i] = 0.5 * ((double) s[0][(std::size_t) (i - delay)] + s[1][(std::size_t) (i - delay)]);
        side[(std::size_t) i] = 0.5 * ((double) s[0][(std::size_t) (i - delay)] - s[1][(std::size_t) (i - delay)]);
    }
}

TEST (TwoBusEngine, LatencyIsTheMidSideDelayInStereoAndNoneInMono)
{
    struct Case
    {
        int channels;
        double rate;
        int latency;
    };
    for (const auto c : { Case { 2, 44100.0, 33 }, Case { 2, 96000.0, 33 }, Case { 2, 192000.0, 33 },
                          Case { 1, 48000.0, 0 }, Case { 1, 176400.0, 0 } })
    {
        Duosum module;
        module.clean();
        ASSERT_TRUE (module.prepare (c.channels, c.rate).wasOk());
        EXPECT_EQ (module.engine->getLatencySamples(), c.latency);
        Signal signal ((std::size_t) c.channels, std::vector<float> (256, 0.0f));
        for (auto& ch : signal)
            ch[5] = 0.5f;
        ASSERT_TRUE (module.run (signal));
        for (auto& ch : signal)
            for (int i = 0; i < 256; ++i)
                EXPECT_EQ (ch[(std::size_t) i], i == 5 + c.latency ? 0.5f : 0.0f) << c.rate << " Hz, " << c.channels << " ch, sample " << i;
    }
}

TEST (TwoBusEngine, CleanStereoIsTheInputThroughTheSmoothedGainsThirtyThreeSamplesLate)
{
    // Both gains glide from 1 towards their targets by the same coefficient
    // per sample at every rate; the input gain acts where the sample enters,
    // the output gain where it leaves.
    constexpr double c = 0.9992700243548398;
    for (const double rate : { 44100.0, 48000.0, 192000.0 })
    {
        Duosum module;
        module.clean().set ("1", 6.0).set ("11", -9.0);
        ASSERT_TRUE (module.prepare (2, rate).wasOk());
        const int length = 6000;
        auto signal = stereoNoise (length, 3);
        const auto input = signal;
        ASSERT_TRUE (module.run (signal));

        const double inTarget = std::pow (10.0, 6.0 / 20.0), outTarget = std::pow (10.0, -9.0 / 20.0);
        std::vector<double> gIn ((std::size_t) length), gOut ((std::size_t) length);
        double a = 1.0, b = 1.0;
        for (int n = 0; n < length; ++n)
        {
            a = c * (a - inTarget) + inTarget;
            b = c * (b - outTarget) + outTarget;
            gIn[(std::size_t) n] = a;
            gOut[(std::size_t) n] = b;
        }
        double largest = 0.0;
        for (int ch = 0; ch < 2; ++ch)
            for (int n = 0; n < length; ++n)
            {
                const double expected = n < 33 ? 0.0 : input[(std::size_t) ch][(std::size_t) (n - 33)] * gIn[(std::size_t) (n - 33)] * gOut[(std::size_t) n];
                largest = std::max (largest, std::fabs (signal[(std::size_t) ch][(std::size_t) n] - expected));
            }
        // Mid and side are kept as floats for the 33 samples and the output
        // is a float below 1: measured 3.1e-8, half an ulp there.
        EXPECT_LT (largest, 6e-8) << rate << " Hz";
    }
}

TEST (TwoBusEngine, WidthScalesTheSideAndLeavesTheMid)
{
    struct Case
    {
        bool enabled;
        double widthPercent;
        double sideFactor;
    };
    const Case cases[] = { { false, 600.0, 1.0 }, { true, 0.0, 0.0 }, { true, 50.0, 0.5 }, { true, 100.0, 1.0 },
                           { true, 250.0, 2.5 }, { true, 600.0, 6.0 } };
    for (const auto& c : cases)
    {
        Duosum module;
        module.clean().set ("6", c.enabled ? 1.0 : 0.0).set ("7", c.widthPercent);
        ASSERT_TRUE (module.prepare (2, 48000.0).wasOk());
        auto signal = stereoNoise (4096, 9, 0.1);
        std::vector<double> inMid, inSide, outMid, outSide;
        midSide (signal, 33, inMid, inSide);
        ASSERT_TRUE (module.run (signal));
        midSide (signal, 0, outMid, outSide);
        double midError = 0.0, sideError = 0.0;
        for (std::size_t i = 33; i < inMid.size(); ++i)
        {
            midError = std::max (midError, std::fabs (outMid[i] - inMid[i]));
            sideError = std::max (sideError, std::fabs (outSide[i] - c.sideFactor * inSide[i]));
        }
        // Mid and side pass float rings and the outputs are floats below 1:
        // measured up to 3.7e-8, about half an ulp.
        EXPECT_LT (midError, 6e-8) << c.widthPercent << " %";
        EXPECT_LT (sideError, 6e-8) << c.widthPercent << " % " << (c.enabled ? "on" : "off");
        EXPECT_NEAR (factorOf (inSide, outSide, 33), c.sideFactor, 1e-6);
    }
}

TEST (TwoBusEngine, ThreeDDelayIsQuantisedDownToFourSamples)
{
    // A mid impulse: the side then carries minus the 3D amount times the
    // quadrature filter's impulse response, as many samples late as the
    // delay, in steps of four. With 3D at 100 % the amount is 1.
    struct Case
    {
        double delayMs;
        bool phaseIn;
        int samples; // at 48 kHz, 48 per ms
    };
    const Case cases[] = { { 0.0, true, 0 },    { 0.07, true, 0 },     { 0.1, true, 4 },   { 0.18, true, 8 },
                           { 0.3, true, 12 },   { 2.05, true, 96 },    { 29.9, true, 1432 }, { 2.05, false, 0 } };
    // The filter as listed, not the engine's copy of it.
    const auto h = twobus::reference::quadratureTaps();
    for (const auto& c : cases)
    {
        Duosum module;
        module.clean().set ("8", 1.0).set ("9", 100.0).set ("10", c.delayMs).set ("phase-enable", c.phaseIn ? 1.0 : 0.0);
        ASSERT_TRUE (module.prepare (2, 48000.0).wasOk());
        const int length = 1600;
        Signal signal (2, std::vector<float> ((std::size_t) length, 0.0f));
        signal[0][0] = signal[1][0] = 0.5f;
        ASSERT_TRUE (module.run (signal));
        double largest = 0.0;
        for (int n = 0; n < length; ++n)
        {
            const int k = n - c.samples;
            const double expected = k >= 0 && k < 66 ? -0.5 * h[(std::size_t) k] : 0.0;
            largest = std::max (largest, std::fabs (0.5 * ((double) signal[0][(std::size_t) n] - signal[1][(std::size_t) n]) - expected));
        }
        // Float outputs of values up to 0.5 (an ulp is 3e-8); measured 1.1e-8.
        EXPECT_LT (largest, 3e-8) << c.delayMs << " ms";
    }
}

TEST (TwoBusEngine, QuadratureFilterIsFlatWithinOneAndAHalfDecibelsFromOneToTenKilohertz)
{
    // A mid sine with 3D at 100 % and no delay: the side is the quadrature
    // filter's output, 90 degrees from the mid.
    const double rate = 48000.0;
    double lowest = 0.0, highest = -100.0;
    for (const double f : { 1000.0, 1500.0, 2000.0, 3000.0, 5000.0, 7000.0, 8500.0, 10000.0 })
    {
        Duosum module;
        module.clean().set ("8", 1.0).set ("9", 100.0);
        ASSERT_TRUE (module.prepare (2, rate).wasOk());
        const auto tone = orvik::testing::sine (f, rate, 9600, 0.25);
        Signal signal { tone, tone };
        ASSERT_TRUE (module.run (signal));
        std::vector<double> mid, side;
        midSide (signal, 0, mid, side);
        const double db = 20.0 * std::log10 (rms (side, 4800) / rms (mid, 4800));
        lowest = std::min (lowest, db);
        highest = std::max (highest, db);
        EXPECT_LE (std::fabs (db), 1.5) << f << " Hz";
        // In quadrature: no correlation left between the two.
        double cross = 0.0;
        for (std::size_t i = 4800; i < mid.size(); ++i)
            cross += mid[i] * side[i];
        EXPECT_LT (std::fabs (cross / (double) (mid.size() - 4800)) / (rms (mid, 4800) * rms (side, 4800)), 0.01) << f << " Hz";
    }
    RecordProperty ("quadratureDbRange", (std::to_string (lowest) + " .. " + std::to_string (highest)).c_str());

    // And it falls away towards DC and Nyquist.
    for (const double f : { 100.0, 22000.0 })
    {
        Duosum module;
        module.clean().set ("8", 1.0).set ("9", 100.0);
        ASSERT_TRUE (module.prepare (2, rate).wasOk());
        const auto tone = orvik::testing::sine (f, rate, 19200, 0.25);
        Signal signal { tone, tone };
        ASSERT_TRUE (module.run (signal));
        std::vector<double> mid, side;
        midSide (signal, 0, mid, side);
        EXPECT_LT (20.0 * std::log10 (rms (side, 9600) / rms (mid, 9600)), -3.0) << f << " Hz";
    }
}

TEST (TwoBusEngine, BlendRampsOverTwelveMilliseconds)
{
    // Mono with the model off: out = x + (tape - x) x amount, and the tape
    // stage runs whatever its amount, so against two modules held at 30 %
    // and 80 % a module moved from one to the other shows its ramp.
    for (const double rate : { 44100.0, 96000.0 })
    {
        const int length = 8192, change = 64 * 20, ramp = (int) std::floor (0.012 * rate);
        const auto input = orvik::testing::musicLike (rate, length, 1, 5);
        Signal out[3] = { input, input, input };
        Duosum held30, held80, moved;
        for (auto* m : { &held30, &held80, &moved })
        {
            m->set ("5", 1.0).set ("1", 12.0);
            m->set ("3", m == &held80 ? 80.0 : 30.0);
            ASSERT_TRUE (m->prepare (1, rate).wasOk());
        }
        ASSERT_TRUE (held30.run (out[0]));
        ASSERT_TRUE (held80.run (out[1]));
        Signal first { std::vector<float> (out[2][0].begin(), out[2][0].begin() + change) };
        Signal second { std::vector<float> (out[2][0].begin() + change, out[2][0].end()) };
        ASSERT_TRUE (moved.run (first));
        moved.set ("3", 80.0);
        ASSERT_TRUE (moved.run (second));

        int checked = 0;
        double worst = 0.0;
        for (int n = change; n < length; ++n)
        {
            const double a = out[0][0][(std::size_t) n], b = out[1][0][(std::size_t) n];
            const double m = n < change ? first[0][(std::size_t) n] : second[0][(std::size_t) (n - change)];
            if (std::fabs (b - a) < 0.01)
                continue;
            const int step = n - change + 1;
            const double expected = step < ramp ? (double) step / ramp : 1.0;
            worst = std::max (worst, std::fabs ((m - a) / (b - a) - expected));
            ++checked;
        }
        EXPECT_GT (checked, 1000);
        // Float outputs near 1 over differences of 0.01 and more: measured
        // 3.6e-6.
        EXPECT_LT (worst, 1e-5) << rate << " Hz";
    }
}

TEST (TwoBusEngine, ModelChangesCrossFadeOverTwelveMillisecondsWithoutAClick)
{
    // Tape off, mono, unit gains: the stage section is the model alone. The
    // new model starts cleared, as in a module prepared at the change, and
    // the old one runs on, so against those two the switching module shows
    // its cross-fade weight, and the old model stays audible to its end.
    struct Case
    {
        const char* name;
        double fromMode, fromTexture, toMode, toTexture;
    };
    const Case cases[] = { { "A0 to A10", 2, 0, 2, 10 }, { "Off to A3", 1, 3, 2, 3 }, { "B5 to Off", 0, 5, 1, 5 },
                           { "B8 to A2", 0, 8, 2, 2 } };
    const double rate = 48000.0;
    const int change = 64 * 40, length = change + 2048, fade = 576;
    const auto tone = orvik::testing::sine (110.0, rate, length, 0.6);
    for (const auto& c : cases)
    {
        Duosum old, switching, fresh;
        for (auto* m : { &old, &switching, &fresh })
        {
            const bool after = m == &fresh;
            m->set ("2", 0.0).set ("5", after ? c.toMode : c.fromMode).set ("4", after ? c.toTexture : c.fromTexture);
            ASSERT_TRUE (m->prepare (1, rate).wasOk());
        }
        Signal o { tone }, s1 { std::vector<float> (tone.begin(), tone.begin() + change) },
            s2 { std::vector<float> (tone.begin() + change, tone.end()) }, f { s2[0] };
        ASSERT_TRUE (old.run (o));
        ASSERT_TRUE (switching.run (s1));
        switching.set ("5", c.toMode).set ("4", c.toTexture);
        ASSERT_TRUE (switching.run (s2));
        ASSERT_TRUE (fresh.run (f));

        double worstWeight = 0.0, largestStep = 0.0, oldStep = 0.0;
        for (int j = 0; j < 2048; ++j)
        {
            const double y = s2[0][(std::size_t) j], a = o[0][(std::size_t) (change + j)], b = f[0][(std::size_t) j];
            if (j >= fade)
                EXPECT_EQ (y, b) << c.name << ": sample " << j << " after the fade";
            else if (std::fabs (a - b) > 0.02)
                worstWeight = std::max (worstWeight, std::fabs ((y - b) / (a - b) - (double) (fade - j) / fade));
            if (j < fade + 64)
            {
                const double previous = j == 0 ? s1[0].back() : s2[0][(std::size_t) (j - 1)];
                largestStep = std::max (largestStep, std::fabs (y - previous));
                oldStep = std::max (oldStep, std::fabs (a - o[0][(std::size_t) (change + j - 1)]));
            }
        }
        const double abruptStep = std::fabs ((double) f[0][0] - o[0][(std::size_t) (change - 1)]);
        // Float samples over differences of 0.02 and more (measured: 2.2e-6).
        EXPECT_LT (worstWeight, 5e-6) << c.name;
        // The new model starts from cleared banks, far from its settled
        // output: cut in at once, it would jump by several steps of the
        // tone. Faded, no step is larger than the old model's own (measured:
        // within 2 %, the fade's slope and the models' different gains at
        // 110 Hz).
        EXPECT_LT (largestStep, 1.05 * oldStep) << c.name;
        EXPECT_GT (abruptStep, 4.0 * oldStep) << c.name;
        RecordProperty (std::string ("steps ") + c.name,
                        (std::to_string (largestStep) + " faded, " + std::to_string (oldStep) + " old, "
                         + std::to_string (abruptStep) + " abrupt").c_str());
    }
}

TEST (TwoBusEngine, NonFiniteInputPlaysAsSilenceAndLeavesNoTrace)
{
    const auto music = orvik::testing::musicLike (48000.0, 4096, 2, 3);
    Signal withNaN = music, withZero = music;
    for (auto* s : { &withNaN, &withZero })
        for (auto& ch : *s)
        {
            ch[1000] = s == &withNaN ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
            ch[2000] = s == &withNaN ? std::numeric_limits<float>::infinity() : 0.0f;
        }
    Duosum a, b;
    ASSERT_TRUE (a.prepare (2, 48000.0).wasOk());
    ASSERT_TRUE (b.prepare (2, 48000.0).wasOk());
    ASSERT_TRUE (a.run (withNaN));
    ASSERT_TRUE (b.run (withZero));
    EXPECT_EQ (withNaN, withZero);
}

TEST (TwoBusEngine, SamplesAreHeldToAMillion)
{
    // The input is held before anything sees it (the bypass plays the held
    // sample), the stage section's output before the output gain, and the
    // output after it.
    struct Case
    {
        const char* name;
        float input;
        bool bypass;
        double inGainDb, outGainDb;
        double expected;
    };
    const Case cases[] = {
        { "bypassed input", 5.0e6f, true, 0.0, 0.0, 1.0e6 },
        { "bypassed negative input", -1.0e30f, true, 0.0, 0.0, -1.0e6 },
        { "stage section", 2.0e5f, false, 24.0, -24.0, 1.0e6 * std::pow (10.0, -24.0 / 20.0) },
        { "output", -2.0e5f, false, 0.0, 24.0, -1.0e6 },
    };
    for (const auto& c : cases)
    {
        Duosum module;
        module.clean().set ("1", c.inGainDb).set ("11", c.outGainDb);
        module.bypass = c.bypass;
        ASSERT_TRUE (module.prepare (1, 48000.0).wasOk());
        // Long enough for the gains to settle (0.99927^48000 is e^-35).
        Signal signal { std::vector<float> (48000, c.input) };
        ASSERT_TRUE (module.run (signal));
        EXPECT_NEAR (signal[0].back(), c.expected, 1e-7 * std::fabs (c.expected)) << c.name;
        for (const float x : signal[0])
            ASSERT_LE (std::fabs (x), 1.0e6f) << c.name;
    }
}

TEST (TwoBusEngine, CleanMonoPassesTheInputUnchanged)
{
    // Mode "Off" and tape amount 0: the tape stage runs, but nothing of it
    // reaches the output.
    for (const double rate : { 44100.0, 96000.0 })
    {
        for (const bool tapeSwitchedOff : { true, false })
        {
            Duosum module;
            module.set ("5", 1.0);
            if (tapeSwitchedOff)
                module.set ("2", 0.0);
            else
                module.set ("3", 0.0);
            ASSERT_TRUE (module.prepare (1, rate).wasOk());
            auto signal = orvik::testing::musicLike (rate, 4096, 1, 8);
            const auto input = signal;
            ASSERT_TRUE (module.run (signal));
            EXPECT_EQ (signal, input) << rate << (tapeSwitchedOff ? " tape off" : " blend 0");
        }
    }
}

TEST (TwoBusEngine, BlockLengthDoesNotShowInTheOutput)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const int channels : { 1, 2 })
        {
            const auto music = orvik::testing::musicLike (rate, 9000, channels, 12);
            Signal reference = music;
            Duosum a;
            a.set ("6", 1.0).set ("7", 180.0).set ("8", 1.0).set ("9", 60.0).set ("10", 3.0).set ("1", 9.0);
            ASSERT_TRUE (a.prepare (channels, rate).wasOk());
            ASSERT_TRUE (a.run (reference, 64));
            for (const int block : { 1, 7, 33, 500 })
            {
                Duosum b;
                b.values = a.values;
                ASSERT_TRUE (b.prepare (channels, rate).wasOk());
                Signal signal = music;
                ASSERT_TRUE (b.run (signal, block));
                EXPECT_EQ (signal, reference) << rate << " Hz, " << channels << " ch, blocks of " << block;
            }
        }
}

TEST (TwoBusEngine, MetersHoldThePeaksAndPunchFollowsTheTapeSwitch)
{
    // Unit input gain, so a block's input level is its largest sample.
    for (const bool tapeOn : { true, false })
    {
        Duosum module;
        module.set ("2", tapeOn ? 1.0 : 0.0);
        ASSERT_TRUE (module.prepare (2, 48000.0).wasOk());
        // Ten blocks of music, then silence.
        Signal signal (2, std::vector<float> (64 * 20, 0.0f));
        const auto music = orvik::testing::musicLike (48000.0, 640, 2, 4);
        for (int ch = 0; ch < 2; ++ch)
            std::copy (music[(std::size_t) ch].begin(), music[(std::size_t) ch].end(), signal[(std::size_t) ch].begin());
        const auto input = signal;
        std::vector<MeterSnapshot> meters;
        ASSERT_TRUE (module.run (signal, 64, &meters));
        float held = 0.0f, heldStage = 0.0f;
        for (std::size_t k = 0; k < meters.size(); ++k)
        {
            const auto& m = meters[k];
            float blockPeak = 0.0f;
            for (const auto& ch : input)
                for (std::size_t i = 64 * k; i < 64 * (k + 1); ++i)
                    blockPeak = std::max (blockPeak, std::fabs (ch[i]));
            EXPECT_EQ (m[0], std::max (held * 0.9f, blockPeak)) << "block " << k;
            EXPECT_EQ (m[1], std::max (heldStage * 0.9f, m[MeterSnapshot::levelPeak])) << "block " << k;
            EXPECT_EQ (m[2], m[0]);
            EXPECT_EQ (m[3], m[1]);
            EXPECT_EQ (m[MeterSnapshot::punchPeak], tapeOn ? blockPeak : 0.0f) << "block " << k;
            for (const int other : { 4, 5, 6, 7, 8, 9, 10 })
                EXPECT_EQ (m[other], 0.0f);
            if (k < 10)
            {
                EXPECT_GT (m[MeterSnapshot::levelPeak], 0.1f) << "block " << k;
            }
            held = m[0];
            heldStage = m[1];
        }
        EXPECT_LT (held, 0.5f * meters[9][0]) << "the held input level falls once the music stops";
    }
}

TEST (TwoBusEngine, RackKeepsThePunchAndLevelPeaks)
{
    // What the rack reads back are the largest floats 11 and 12 since the
    // last read: the same as the module run on its own gives.
    for (const bool tapeOn : { true, false })
    {
        Rack rack;
        juce::String uuid;
        ASSERT_TRUE (rack.addModule ("c-2mixbus", &uuid).wasOk());
        ASSERT_TRUE (rack.setModuleParameter (uuid, "2", tapeOn ? 1.0f : 0.0f).wasOk());
        ASSERT_TRUE (rack.prepare (2, 48000.0).wasOk());
        auto signal = orvik::testing::musicLike (48000.0, 48000, 2, 6);
        auto alone = signal;
        ASSERT_TRUE (orvik::testing::render (rack, signal, 512));
        const auto meters = rack.readModuleMeters (uuid);

        Duosum module;
        module.set ("2", tapeOn ? 1.0 : 0.0);
        ASSERT_TRUE (module.prepare (2, 48000.0).wasOk());
        std::vector<MeterSnapshot> chunks;
        ASSERT_TRUE (module.run (alone, 64, &chunks));
        float punch = 0.0f, level = 0.0f;
        for (const auto& m : chunks)
        {
            punch = std::max (punch, m[MeterSnapshot::punchPeak]);
            level = std::max (level, m[MeterSnapshot::levelPeak]);
        }
        EXPECT_EQ (meters.punchPeak, punch) << (tapeOn ? "tape on" : "tape off");
        EXPECT_EQ (meters.levelPeak, level);
        EXPECT_GT (level, 0.3f);
        if (tapeOn)
        {
            EXPECT_GT (punch, 0.3f);
        }
        else
        {
            EXPECT_EQ (punch, 0.0f);
        }
        EXPECT_EQ (rack.readModuleMeters (uuid).levelPeak, 0.0f) << "a read takes the maxima";
    }
}

TEST (TwoBusEngine, WholeNumberIndicesRoundHalvesToEven)
{
    // Texture 2.5 plays texture 2 and 7.5 texture 8; an oversampling value
    // of 0.125 (4 x 0.125 = 0.5) plays none and 0.375 (1.5) plays "4x".
    const double rate = 48000.0;
    const auto render = [rate] (float texture, float osRatio) {
        twobus::Engine engine;
        engine.prepare (rate);
        float values[twobus::numEngineParameters];
        for (int i = 0; i < twobus::numEngineParameters; ++i)
            values[i] = twobus::engineParameters[i].defaultNormalised;
        values[twobus::entry::texture] = texture;
        values[twobus::entry::osRatio] = osRatio;
        auto signal = orvik::testing::musicLike (rate, 2048, 2, 2);
        float* channels[] = { signal[0].data(), signal[1].data() };
        for (int start = 0; start < 2048; start += 64)
        {
            float* block[] = { channels[0] + start, channels[1] + start };
            engine.process (block, 2, 64, values, false);
        }
        return signal;
    };
    EXPECT_EQ (render (0.25f, 0.0f), render (0.2f, 0.0f));
    EXPECT_NE (render (0.25f, 0.0f), render (0.3f, 0.0f));
    EXPECT_EQ (render (0.75f, 0.0f), render (0.8f, 0.0f));
    EXPECT_NE (render (0.75f, 0.0f), render (0.7f, 0.0f));
    EXPECT_EQ (render (0.3f, 0.125f), render (0.3f, 0.0f));
    EXPECT_EQ (render (0.3f, 0.375f), render (0.3f, 0.5f));
    EXPECT_NE (render (0.3f, 0.375f), render (0.3f, 0.25f));
}

} // namespace
