#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <vector>

#include "Core/CTape/TapeEngine.h"
#include "engine/dsp/FftPlan.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

using namespace orvik;
using orvik::testing::ModuleRunner;
namespace signals = orvik::testing;

namespace
{

using Signal = std::vector<std::vector<float>>;

Signal silence (int channels, int length)
{
    return Signal ((std::size_t) channels, std::vector<float> ((std::size_t) length, 0.0f));
}

// A c-tape module with its parameters set by real value, prepared.
struct Tape
{
    ModuleRunner runner { "c-tape" };

    Tape& set (const char* id, double real)
    {
        runner.set (id, real);
        return *this;
    }

    Signal run (Signal signal, double rate, int chunk = 64)
    {
        EXPECT_TRUE (runner.prepare ((int) signal.size(), rate).wasOk());
        EXPECT_TRUE (runner.run (signal, chunk));
        return signal;
    }
};

// Amplitude of the component at `frequency` over whole periods from `from`.
double amplitudeAt (const std::vector<float>& x, int from, int length, double frequency, double rate)
{
    std::complex<double> sum;
    for (int i = 0; i < length; ++i)
        sum += (double) x[(std::size_t) (from + i)] * std::polar (1.0, -2.0 * std::numbers::pi * frequency * i / rate);
    return 2.0 * std::abs (sum) / length;
}

double toDb (double x)
{
    return 20.0 * std::log10 (x);
}

double rms (const std::vector<float>& x, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += (double) x[(std::size_t) i] * x[(std::size_t) i];
    return std::sqrt (sum / (to - from));
}

std::vector<float> difference (const std::vector<float>& a, const std::vector<float>& b)
{
    std::vector<float> d (a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        d[i] = a[i] - b[i];
    return d;
}

float largestDifference (const Signal& a, const Signal& b, int from = 0, int to = -1)
{
    float largest = 0.0f;
    for (std::size_t ch = 0; ch < a.size(); ++ch)
        for (int i = from; i < (to < 0 ? (int) a[ch].size() : to); ++i)
            largest = std::max (largest, std::fabs (a[ch][(std::size_t) i] - b[ch][(std::size_t) i]));
    return largest;
}

TEST (TapeLatency, FiftySevenBelow88kHzAndTwentyAbove)
{
    const struct
    {
        double rate;
        int latency;
    } cases[] = { { 44100.0, 57 }, { 48000.0, 57 }, { 88200.0, 20 }, { 96000.0, 20 }, { 176400.0, 20 }, { 192000.0, 20 } };
    for (const auto& c : cases)
    {
        ModuleRunner runner ("c-tape");
        ASSERT_TRUE (runner.prepare (2, c.rate).wasOk());
        EXPECT_EQ (runner.engine->getLatencySamples(), c.latency) << c.rate;
    }
}

// The kernel delays every path by 20 internal samples: INPUT and THRU
// through a 20-sample line, SYNC and REPRO through the interpolators and
// decimators of the 4x grid. Without oversampling an impulse on INPUT peaks
// exactly there, and the tape paths line up with INPUT: the cross-
// correlation of their outputs for a quiet noise peaks at lag 0. The head's
// own low-pass adds its group delay, sqrt 2 / (2 pi fc) at low frequencies:
// under half a sample where it sits at 0.49 fs (47 kHz at 96 kHz) or near
// 90 kHz (15 ips at 192 kHz), which are the cases tried; 0.8 to 1.6 samples
// for the 26.8 kHz low-pass of 7.5 ips, which would round to a lag of 1.
TEST (TapeChainDelay, TwentyInternalSamplesOnEveryPath)
{
    for (const double rate : { 96000.0, 192000.0 })
    {
        auto impulse = silence (1, 2048);
        impulse[0][100] = 0.01f;
        const auto out = Tape().set ("path", tape::pathInput).run (impulse, rate);
        const auto peak = std::max_element (out[0].begin(), out[0].end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); });
        EXPECT_EQ (peak - out[0].begin(), 120) << rate;

        const Signal noise { signals::whiteNoise (16384, 0.01, 3) };
        const auto input = Tape().set ("path", tape::pathInput).run (noise, rate);
        for (const int path : { tape::pathSync, tape::pathRepro })
            for (const int speed : { 1, 2 })
            {
                if (rate > 100000.0 && speed == 2)
                    continue;
                const auto tapeOut = Tape().set ("path", path).set ("ips", speed).run (noise, rate);
                int bestLag = 0;
                double best = -1.0;
                for (int lag = -6; lag <= 6; ++lag)
                {
                    double sum = 0.0;
                    for (int i = 1000; i < 15000; ++i)
                        sum += (double) input[0][(std::size_t) i] * tapeOut[0][(std::size_t) (i + lag)];
                    if (sum > best)
                    {
                        best = sum;
                        bestLag = lag;
                    }
                }
                EXPECT_EQ (bestLag, 0) << rate << " Hz, path " << path << ", speed " << speed;
            }
    }
}

// A constant input dies away on every tape path: the input coupling takes
// it out together with the offset its second harmonic adds. After 3 s the
// INPUT path, whose single-precision input high-pass is all that stands
// between, holds at most two float steps of the 0.25 input (2^-25 each); the
// tape paths, through the head's high-pass as well, far less.
TEST (TapeDc, DecaysToZeroOnEveryPath)
{
    const int length = 3 * 48000;
    for (const int path : { tape::pathInput, tape::pathSync, tape::pathRepro })
        for (const int speed : { 0, 1, 2 })
        {
            const Signal dc { std::vector<float> ((std::size_t) length, 0.25f) };
            const auto out = Tape().set ("path", path).set ("ips", speed).run (dc, 48000.0);
            float tail = 0.0f;
            for (int i = length - 4800; i < length; ++i)
                tail = std::max (tail, std::fabs (out[0][(std::size_t) i]));
            EXPECT_LE (tail, path == tape::pathInput ? 6e-8f : 1e-9f) << "path " << path << ", speed " << speed;
        }
}

// Every curve and filter maps 0 to 0, so with the noise off silence stays
// exactly silent, whatever the hum and hiss controls say.
TEST (TapeSilence, SilenceInGivesSilenceOut)
{
    struct Case
    {
        const char* name;
        std::vector<std::pair<const char*, double>> values;
    };
    const Case cases[] = {
        { "defaults", {} },
        { "hum and hiss up, noise off", { { "hum", 25.0 }, { "hiss", 25.0 } } },
        { "7.5 ips CCIR with the gap notch", { { "ips", 0 }, { "emphasis", 1 } } },
        { "bias and alignment off their references",
          { { "auto-cal-enable", 0 }, { "bias", 4.0 }, { "hf-record-eq", 7.0 }, { "repro-lf", 2.0 }, { "repro-hf", 9.0 } } },
        { "sync, 30 ips, top bias", { { "path", tape::pathSync }, { "ips", 2 }, { "auto-cal-enable", 0 }, { "bias", 15.5 } } },
        { "input path at +24 dB", { { "path", tape::pathInput }, { "input", 24.0 } } },
    };
    for (const auto& c : cases)
        for (const double rate : { 48000.0, 96000.0 })
        {
            Tape tape;
            for (const auto& [id, value] : c.values)
                tape.set (id, value);
            const auto out = tape.run (silence (2, 9600), rate);
            EXPECT_EQ (largestDifference (out, silence (2, 9600)), 0.0f) << c.name << " at " << rate;
        }
}

// The hum is added after the kernel: a fundamental at -81 dBFS and its third
// harmonic at -101 dBFS for a hum offset of 0 dB, on both channels alike,
// after the 2x filter pair's passband (flat to far below 1e-4 dB there).
// The INPUT path hears it and no hiss: nothing else is left.
TEST (TapeHum, FundamentalAndThirdHarmonicAtTheirLevels)
{
    struct Case
    {
        int frequencyChoice;
        double humDb, fundamentalHz;
    };
    for (const Case c : { Case { 1, 0.0, 60.0 }, Case { 0, 0.0, 50.0 }, Case { 1, 10.0, 60.0 }, Case { 0, -25.0, 50.0 } })
    {
        const double rate = 48000.0;
        const auto out = Tape()
                             .set ("path", tape::pathInput)
                             .set ("noise", 1)
                             .set ("hum", c.humDb)
                             .set ("hum-frequency", c.frequencyChoice)
                             .run (silence (2, 96000), rate);
        for (int ch = 0; ch < 2; ++ch)
        {
            const auto& x = out[(std::size_t) ch];
            EXPECT_NEAR (toDb (amplitudeAt (x, 48000, 48000, c.fundamentalHz, rate)), -81.0 + c.humDb, 1e-4);
            EXPECT_NEAR (toDb (amplitudeAt (x, 48000, 48000, 3.0 * c.fundamentalHz, rate)), -101.0 + c.humDb, 1e-4);
        }
        EXPECT_EQ (out[0], out[1]);

        // What is left after the two components: rounding only, where the
        // hiss would be near -86 dBFS.
        const double a1 = amplitudeAt (out[0], 48000, 48000, c.fundamentalHz, rate);
        std::vector<float> rest (out[0].begin() + 48000, out[0].end());
        std::complex<double> s1, s3;
        for (int i = 0; i < 48000; ++i)
        {
            s1 += (double) rest[(std::size_t) i] * std::polar (1.0, -2.0 * std::numbers::pi * c.fundamentalHz * i / rate);
            s3 += (double) rest[(std::size_t) i] * std::polar (1.0, -6.0 * std::numbers::pi * c.fundamentalHz * i / rate);
        }
        double residual = 0.0;
        for (int i = 0; i < 48000; ++i)
        {
            const double fitted = 2.0 / 48000 * std::real (s1 * std::polar (1.0, 2.0 * std::numbers::pi * c.fundamentalHz * i / rate))
                                  + 2.0 / 48000 * std::real (s3 * std::polar (1.0, 6.0 * std::numbers::pi * c.fundamentalHz * i / rate));
            residual = std::max (residual, std::fabs (rest[(std::size_t) i] - fitted));
        }
        EXPECT_LT (residual, 1e-3 * a1) << c.fundamentalHz << " Hz at " << c.humDb << " dB";
    }
}

// Noise on while the module plays: the hum fades in over 30 ms from a phase
// that kept running while it was silent, so the faded output is the always-
// on one times the ramp. Without oversampling the ramp is per host sample.
TEST (TapeHum, SwitchingTheNoiseOnFadesTheHumInOver30ms)
{
    const double rate = 96000.0;
    const int start = 64 * 100, fade = 2880;
    auto always = Tape().set ("path", tape::pathInput).set ("noise", 1).run (silence (1, 16000), rate);

    Tape switched;
    switched.set ("path", tape::pathInput);
    auto out = silence (1, 16000);
    ASSERT_TRUE (switched.runner.prepare (1, rate).wasOk());
    for (int i = 0; i < 16000; i += 64)
    {
        if (i == start)
            switched.set ("noise", 1);
        float* channels[] = { out[0].data() + i };
        ASSERT_TRUE (switched.runner.engine->process (channels, 1, 64, switched.runner.values.data(), switched.runner.values.size(), false));
    }
    for (int i = 0; i < start; ++i)
        ASSERT_EQ (out[0][(std::size_t) i], 0.0f) << i;
    // The ramp's value after k + 1 steps is (k + 1) / 2880 to float
    // rounding; the hum itself is the same to a float step.
    for (int k = 0; k < fade + 1000; ++k)
    {
        const double ramp = std::min (1.0, (k + 1.0) / fade);
        const double expected = always[0][(std::size_t) (start + k)] * ramp;
        EXPECT_NEAR (out[0][(std::size_t) (start + k)], expected, 2e-4 * 1e-4) << k;
    }
}

// Tape hiss enters the playback chain where the head signal does, so only
// the tape paths have it. It is taken apart from the hum by the INPUT path,
// which plays the same hum (same phase, same ramps) and nothing else.
struct Hiss
{
    double rate = 48000.0;
    int length = 96000;

    std::vector<std::vector<float>> of (std::vector<std::pair<const char*, double>> values, int path = tape::pathRepro)
    {
        Tape withHiss, humOnly;
        withHiss.set ("noise", 1).set ("path", path);
        humOnly.set ("noise", 1).set ("path", tape::pathInput);
        for (const auto& [id, value] : values)
        {
            withHiss.set (id, value);
            humOnly.set (id, value);
        }
        const auto a = withHiss.run (silence (2, length), rate);
        const auto b = humOnly.run (silence (2, length), rate);
        return { difference (a[0], b[0]), difference (a[1], b[1]) };
    }

    double levelDb (const std::vector<std::vector<float>>& hiss) const { return toDb (rms (hiss[0], length / 2, length)); }
};

TEST (TapeHiss, OnlyTheTapePathsHiss)
{
    Hiss hiss;
    EXPECT_GT (hiss.levelDb (hiss.of ({})), -100.0);
    EXPECT_GT (hiss.levelDb (hiss.of ({}, tape::pathSync)), -100.0);
    // THRU plays the dry input only: neither hiss nor hum.
    const auto thru = Tape().set ("path", tape::pathThru).set ("noise", 1).set ("hum", 25.0).run (silence (2, 9600), 48000.0);
    EXPECT_EQ (largestDifference (thru, silence (2, 9600)), 0.0f);
}

// Recording hotter by 3 dB brings the tape noise back 3 dB lower, hiss and
// low-frequency noise alike, and the hiss offset moves it by its own amount;
// both are gains on the same noise, so the ratio is exact but for float
// rounding.
TEST (TapeHiss, CalibrationAndHissOffsetMoveTheNoiseLevel)
{
    Hiss hiss;
    const double reference = hiss.levelDb (hiss.of ({}));
    EXPECT_NEAR (hiss.levelDb (hiss.of ({ { "cal", 3 } })) - reference, -3.0, 1e-4);   // +9 against +6 dB
    EXPECT_NEAR (hiss.levelDb (hiss.of ({ { "cal", 0 } })) - reference, 3.0, 1e-4);    // +3 dB
    EXPECT_NEAR (hiss.levelDb (hiss.of ({ { "hiss", 10.0 } })) - reference, 10.0, 1e-4);
    EXPECT_NEAR (hiss.levelDb (hiss.of ({ { "hiss", -25.0 } })) - reference, -25.0, 1e-4);
}

// Two generators with their own seeds: the channels' hiss is uncorrelated.
// Over a second at 48 kHz of this coloured noise the correlation measures
// -0.011; a shared generator would give 1.
TEST (TapeHiss, TheChannelsHissIndependently)
{
    Hiss hiss;
    const auto h = hiss.of ({});
    double ab = 0.0, aa = 0.0, bb = 0.0;
    for (int i = hiss.length / 2; i < hiss.length; ++i)
    {
        ab += (double) h[0][(std::size_t) i] * h[1][(std::size_t) i];
        aa += (double) h[0][(std::size_t) i] * h[0][(std::size_t) i];
        bb += (double) h[1][(std::size_t) i] * h[1][(std::size_t) i];
    }
    EXPECT_LT (std::fabs (ab / std::sqrt (aa * bb)), 0.05);
}

// The generators are seeded at every preparation: two modules, or one
// prepared twice, play the same noise to the bit.
TEST (TapeHiss, SeededNoiseIsDeterministic)
{
    const auto first = Tape().set ("noise", 1).set ("hiss", 20.0).run (silence (2, 9600), 48000.0);
    const auto second = Tape().set ("noise", 1).set ("hiss", 20.0).run (silence (2, 9600), 48000.0);
    EXPECT_EQ (first, second);
    EXPECT_GT (rms (first[0], 4800, 9600), 1e-5);

    Tape again;
    again.set ("noise", 1).set ("hiss", 20.0);
    again.run (silence (2, 5000), 48000.0);
    EXPECT_EQ (again.run (silence (2, 9600), 48000.0), first);
}

// The noise density does not follow the rate: the hiss in a band well inside
// the head's response is as loud at 96 kHz as at 192 kHz. The band power
// from 1 to 5 kHz is estimated from one transform of 2^17 samples (5461 and
// 2730 bins), to about 0.1 dB, and measures 0.12 dB apart (the head's
// filters, designed for either rate, differ a little too); without the
// rate's share of the level the two would be 3 dB apart.
TEST (TapeHiss, TheNoiseDensityIsTheSameAtEveryRate)
{
    double bandDb[2];
    int k = 0;
    for (const double rate : { 96000.0, 192000.0 })
    {
        Hiss hiss;
        hiss.rate = rate;
        hiss.length = (int) rate + (1 << 17);
        const auto h = hiss.of ({});
        FftPlan plan;
        ASSERT_TRUE (fftSetup (plan, 17));
        std::vector<std::complex<double>> bins ((std::size_t) plan.size);
        for (int i = 0; i < plan.size; ++i)
        {
            const double window = 0.5 - 0.5 * std::cos (2.0 * std::numbers::pi * i / plan.size);
            bins[(std::size_t) i] = h[0][(std::size_t) ((int) rate + i)] * window;
        }
        fftExecute (plan, bins.data(), false);
        double power = 0.0;
        for (int b = 0; b < plan.size / 2; ++b)
        {
            const double f = b * rate / plan.size;
            if (f >= 1000.0 && f < 5000.0)
                power += std::norm (bins[(std::size_t) b]);
        }
        // The band's power (Parseval, the same transform length at both
        // rates; the Hann window's share cancels).
        bandDb[k++] = 10.0 * std::log10 (power / ((double) plan.size * plan.size));
    }
    EXPECT_NEAR (bandDb[0], bandDb[1], 0.3);
}

// An engine driven directly, with settings changes at chosen host samples.
struct Render
{
    double rate = 96000.0;
    int length = 16000;
    tape::Settings start;
    std::vector<std::pair<int, tape::Settings>> changes; // at multiples of 64

    Signal operator() (const Signal& input) const
    {
        tape::Engine engine;
        EXPECT_TRUE (engine.prepare ((int) input.size(), true, rate));
        EXPECT_TRUE (engine.setSettings (start, true));
        auto out = input;
        std::size_t next = 0;
        for (int i = 0; i < length; i += 64)
        {
            while (next < changes.size() && changes[next].first == i)
                EXPECT_TRUE (engine.setSettings (changes[next++].second, false));
            float* channels[] = { out[0].data() + i, out[out.size() - 1].data() + i };
            EXPECT_TRUE (engine.process (channels, (int) input.size(), std::min (64, length - i)));
        }
        return out;
    }
};

// A design change cross-fades over 30 ms (2880 samples at 96 kHz); a second
// one made 10 ms into it waits until it has ended and then starts its own.
// So the second change made at 10 ms plays exactly as if it had been made at
// 30 ms, and until then exactly as if it had never been made.
TEST (TapeDesignChanges, ASecondChangeWithin30msWaitsForTheFirst)
{
    const auto music = signals::musicLike (96000.0, 16000, 2, 5);
    tape::Settings first, second;
    first.tape = 2;   // "900"
    second = first;
    second.speed = 0; // 7.5 ips
    const int t0 = 64 * 50, fade = 2880;

    Render firstOnly, early, late;
    firstOnly.changes = { { t0, first } };
    early.changes = { { t0, first }, { t0 + 960, second } };
    late.changes = { { t0, first }, { t0 + fade, second } };
    const auto a = firstOnly (music), b = early (music), c = late (music);

    EXPECT_EQ (b, c);
    EXPECT_EQ (largestDifference (b, a, 0, t0 + fade), 0.0f);
    EXPECT_GT (largestDifference (b, a, t0 + fade, t0 + 2 * fade), 0.01f);
}

// A change of the output level alone ramps the gain and leaves the
// coefficient sets alone: a design change 10 ms later starts its cross-fade
// at once instead of waiting for one the level change would have started.
// The output is then the one without the level change times the ramp, to a
// float step (no oversampling: the ramp runs per host sample).
TEST (TapeDesignChanges, OutputOnlyChangesDoNotCrossFade)
{
    const auto music = signals::musicLike (96000.0, 16000, 2, 6);
    const int t0 = 64 * 50, fade = 2880;
    tape::Settings quieter, quieterOther, other;
    quieter.outputDb = -6.0f;
    quieterOther = quieter;
    quieterOther.tape = 0;
    other.tape = 0;

    Render levelAndDesign, designOnly;
    levelAndDesign.changes = { { t0, quieter }, { t0 + 960, quieterOther } };
    designOnly.changes = { { t0 + 960, other } };
    const auto a = levelAndDesign (music), b = designOnly (music);

    // The ramp as the engine steps it: (target - current) / length per
    // sample in single precision.
    const float target = std::exp (-6.0f * 0.115129255f);
    float gain = 1.0f;
    const float step = (target - 1.0f) / (float) fade;
    for (int i = 0; i < 16000; ++i)
    {
        if (i >= t0 && i < t0 + fade)
            gain = i == t0 + fade - 1 ? target : gain + step;
        for (int ch = 0; ch < 2; ++ch)
        {
            const float expected = b[(std::size_t) ch][(std::size_t) i] * gain;
            ASSERT_NEAR (a[(std::size_t) ch][(std::size_t) i], expected, 2.4e-7f * std::fabs (expected) + 1e-30f) << i;
        }
    }
}

// THRU plays the sanitised input delayed by the latency (20 samples, or 57
// at twice the rate), so does the bypass; both fade over 10 ms.
TEST (TapeThru, PlaysTheSanitisedInputDelayedByTheLatency)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        auto input = Signal { signals::whiteNoise (4000, 0.5, 9) };
        input[0][100] = 1000.0f;
        input[0][101] = -1000.0f;
        input[0][102] = std::numeric_limits<float>::quiet_NaN();
        input[0][103] = std::numeric_limits<float>::infinity();
        Tape tape;
        tape.set ("path", tape::pathThru);
        const auto out = tape.run (input, rate);
        const int latency = tape.runner.engine->getLatencySamples();
        for (int i = 0; i < 4000; ++i)
        {
            float expected = i < latency ? 0.0f : input[0][(std::size_t) (i - latency)];
            expected = std::isfinite (expected) ? std::clamp (expected, -64.0f, 64.0f) : 0.0f;
            ASSERT_EQ (out[0][(std::size_t) i], expected) << rate << " Hz, sample " << i;
        }
    }
}

TEST (TapeThru, BypassFadesOverTenMilliseconds)
{
    const double rate = 96000.0;
    const int fade = 960, on = 64 * 40, off = 64 * 120;
    const auto music = signals::musicLike (rate, 16000, 2, 7);
    Render wet, bypassed;
    tape::Settings bypass;
    bypass.bypass = true;
    bypassed.changes = { { on, bypass }, { off, tape::Settings {} } };
    const auto w = wet (music), out = bypassed (music);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 16000; ++i)
        {
            const float dry = i < 20 ? 0.0f : music[(std::size_t) ch][(std::size_t) (i - 20)];
            const float x = out[(std::size_t) ch][(std::size_t) i], y = w[(std::size_t) ch][(std::size_t) i];
            if (i < on || i >= off + fade - 1)
                ASSERT_EQ (x, y) << i;
            else if (i >= on + fade - 1 && i < off)
                ASSERT_EQ (x, dry) << i;
            else
            {
                // The mix after k + 1 steps of 1 / 960, to float rounding.
                const double m = i < off ? (i - on + 1.0) / fade : 1.0 - (i - off + 1.0) / fade;
                ASSERT_NEAR (x, y + (dry - y) * m, 1e-5) << i;
            }
        }
}

TEST (TapeProcess, RefusesWhatItWasNotPreparedFor)
{
    tape::Engine engine;
    std::vector<float> left (64, 0.1f), right (64, 0.1f);
    float* both[] = { left.data(), right.data() };
    EXPECT_FALSE (engine.process (both, 2, 64)); // not prepared
    ASSERT_TRUE (engine.prepare (2, true, 48000.0));
    EXPECT_FALSE (engine.process (both, 1, 64));
    EXPECT_FALSE (engine.process (both, 2, -1));
    float* missing[] = { left.data(), nullptr };
    EXPECT_FALSE (engine.process (missing, 2, 64));
    EXPECT_EQ (left, std::vector<float> (64, 0.1f));

    EXPECT_TRUE (engine.process (both, 2, 64));
    EXPECT_GT (engine.getInputPeak(), 0.0f);
    EXPECT_TRUE (engine.process (both, 2, 0));
    EXPECT_EQ (engine.getInputPeak(), 0.0f);
    EXPECT_EQ (engine.getOutputPeak(), 0.0f);

    for (const int channels : { 0, 3 })
        EXPECT_FALSE (tape::Engine().prepare (channels, true, 48000.0));
    for (const double rate : { 44099.0, 192001.0, std::numeric_limits<double>::quiet_NaN() })
        EXPECT_FALSE (tape::Engine().prepare (2, true, rate));
}

// Blocks of any length give the same output, through design changes,
// level changes and noise: the engine's runs of internal samples follow its
// own state, not the host's blocks.
TEST (TapeProcess, BlockSizeDoesNotShowInTheOutput)
{
    for (const double rate : { 44100.0, 96000.0 })
    {
        const auto music = signals::musicLike (rate, 12000, 2, 8);
        Signal reference;
        for (const int block : { 64, 1, 23, 7 })
        {
            ModuleRunner runner ("c-tape");
            runner.set ("noise", 1);
            ASSERT_TRUE (runner.prepare (2, rate).wasOk());
            auto out = music;
            // The changes arrive between blocks, so the blocks end there.
            const int changes[] = { 3000, 3500, 8000, 12000 };
            for (int i = 0, next = 0; i < 12000;)
            {
                if (i == 3000)
                    runner.set ("tape", 3).set ("output", -3.0);
                if (i == 3500)
                    runner.set ("ips", 2).set ("hiss", 12.0);
                if (i == 8000)
                    runner.set ("path", tape::pathSync);
                if (i == changes[next])
                    ++next;
                const int n = std::min (block, changes[next] - i);
                float* channels[] = { out[0].data() + i, out[1].data() + i };
                ASSERT_TRUE (runner.engine->process (channels, 2, n, runner.values.data(), runner.values.size(), false));
                i += n;
            }
            if (reference.empty())
                reference = out;
            else
                EXPECT_EQ (largestDifference (out, reference), 0.0f) << rate << " Hz, blocks of " << block;
        }
    }
}

// With "Auto Cal" on the bias and the alignment controls do nothing; with it
// off and the controls at their defaults the machine is the same.
TEST (TapeAutoCal, TheCalibratedMachineIgnoresItsAlignmentControls)
{
    const auto music = signals::musicLike (48000.0, 6000, 2, 10);
    const auto calibrated = Tape().run (music, 48000.0);
    EXPECT_EQ (Tape().set ("auto-cal-enable", 0).run (music, 48000.0), calibrated);
    Tape moved, movedUncalibrated;
    for (auto* tape : { &moved, &movedUncalibrated })
        tape->set ("bias", 3.0).set ("hf-record-eq", 9.0).set ("repro-lf", 1.0).set ("repro-hf", 8.0);
    movedUncalibrated.set ("auto-cal-enable", 0);
    EXPECT_EQ (moved.run (music, 48000.0), calibrated);
    EXPECT_GT (largestDifference (movedUncalibrated.run (music, 48000.0), calibrated), 1e-3f);
}

} // namespace
