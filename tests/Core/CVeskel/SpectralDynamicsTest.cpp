#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "Core/CVeskel/SpectralDynamics.h"
#include "Core/CVeskel/VeskelEngine.h"
#include "tests/Core/CVeskel/SpectralReference.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik::veskel;
using namespace orvik::veskel::testing;

namespace
{

constexpr double pi = std::numbers::pi;
constexpr double rate = 48000.0;
using Signal = std::vector<std::vector<float>>;
using Flags = std::array<bool, bandSlots>;

Flags handing (std::initializer_list<int> indices)
{
    Flags f {};
    for (const int i : indices)
        f[(std::size_t) i] = true;
    return f;
}

// Pieces of `piece` samples; key, when given, as two channels (or one).
void run (SpectralDynamics& s, Signal& x, int piece = 64, const Signal* key = nullptr, int from = 0, int to = -1)
{
    const int length = to < 0 ? (int) x[0].size() : to;
    for (int start = from; start < length; start += piece)
    {
        const int n = std::min (piece, length - start);
        float* p[2] = { x[0].data() + start, x.size() > 1 ? x[1].data() + start : nullptr };
        const float* k[2] = { nullptr, nullptr };
        if (key != nullptr)
            for (std::size_t c = 0; c < key->size(); ++c)
                k[c] = (*key)[c].data() + start;
        s.process (p, n, key != nullptr ? k : nullptr, key != nullptr ? (int) key->size() : 0);
    }
}

// A sine on a bin centre of an N-point frame, so that its peak bin reads
// its amplitude.
std::vector<float> binSine (int bin, int n, int length, double amplitude, double fs = rate)
{
    return orvik::testing::sine (bin * fs / n, fs, length, amplitude);
}

// The level of a bin-centred sine over the last `span` samples, by
// correlation (dB re its amplitude 1).
double sineLevelDb (const std::vector<float>& x, double f, int span, double fs = rate)
{
    std::complex<double> sum;
    const int from = (int) x.size() - span;
    for (int i = from; i < (int) x.size(); ++i)
        sum += (double) x[(std::size_t) i] * std::polar (1.0, -2.0 * pi * f * i / fs);
    return 20.0 * std::log10 (2.0 * std::abs (sum) / span);
}

Band spectralBell (double frequency, double threshold, double range, double density = 0.0)
{
    Band b = dynamicBand (makeBand (bell, frequency, 0.0, 1.0), threshold, range);
    b.spectral = true;
    b.density = density;
    return b;
}

// When no band acts the square-root Hann frames at a hop of N/4 with the
// 0.5/N factor give the input back, delayed by N (and P in Linear Phase).
TEST (SpectralDynamics, ReconstructsTheInputWhenNoBandActs)
{
    struct Case
    {
        const char* name;
        int channels, n, partition;
        double fs;
        bool idleBand;
    };
    const Case cases[] = {
        { "no band, N 4096", 2, 4096, 0, 48000.0, false },
        { "Linear Phase, N 2048 + P 1024", 2, 2048, 1024, 48000.0, false },
        { "a band below its threshold, mono, 96 kHz", 1, 8192, 0, 96000.0, true },
        { "a band below its threshold, 192 kHz Linear", 2, 8192, 4096, 192000.0, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SpectralDynamics s;
        ASSERT_TRUE (s.prepare (c.channels, c.n, c.partition, c.fs));
        EXPECT_EQ (s.latency(), c.n + c.partition);
        Settings settings;
        // A gain of 0 dB and a threshold the music never reaches: static
        // and dynamic gains stay 0 dB.
        settings.bands[3] = spectralBell (2000.0, 0.0, -12.0);
        s.configure (settings, c.idleBand ? handing ({ 3 }) : Flags {}, true);
        const int delay = s.latency();
        auto input = orvik::testing::musicLike (c.fs, delay + 4 * c.n, c.channels, 6);
        for (auto& ch : input)
            for (auto& v : ch)
                v *= 0.25f; // peaks well below 0 dBFS
        auto x = input;
        run (s, x, 100);
        float worst = 0.0f;
        for (int ch = 0; ch < c.channels; ++ch)
            for (int i = 0; i < (int) x[0].size(); ++i)
            {
                const float expected = i < delay ? 0.0f : input[(std::size_t) ch][(std::size_t) (i - delay)];
                worst = std::max (worst, std::fabs (x[(std::size_t) ch][(std::size_t) i] - expected));
            }
        // Measured 2e-17 to 3e-17, on the tiniest samples: the frames give
        // the input back to double rounding, far below a float step.
        EXPECT_LT (worst, 1e-15f);
    }
}

// The block processor against the plain form, on music, with per-bin and
// broadband bands, every placement, the external key, the automatic
// threshold and density, through a change that recomputes curves two a
// frame and fades a band out.
TEST (SpectralDynamics, FollowsThePlainForm)
{
    struct Case
    {
        const char* name;
        int channels, n, partition;
    };
    for (const auto& c : { Case { "stereo, Zero Latency frame", 2, 4096, 0 }, Case { "stereo, Linear Phase", 2, 2048, 1024 },
                           Case { "mono", 1, 2048, 0 } })
    {
        SCOPED_TRACE (c.name);
        const bool stereoCase = c.channels == 2;
        Settings first;
        first.bands[0] = spectralBell (300.0, -30.0, -9.0, 0.0);
        first.bands[1] = spectralBell (2500.0, -36.0, 6.0, 40.0);
        first.bands[1].placement = stereoCase ? mid : stereo;
        first.bands[2] = dynamicBand (makeBand (highShelf, 6000.0, 3.0, 1.0, 24.0), -30.0, -6.0); // broadband
        first.bands[2].placement = stereoCase ? side : stereo;
        first.bands[3] = spectralBell (900.0, -40.0, -12.0, 100.0);
        first.bands[3].externalSidechain = true;
        first.bands[3].freeSidechainFilter = true;
        first.bands[3].sidechainLow = 200.0;
        first.bands[3].sidechainHigh = 3000.0;
        first.bands[4] = makeBand (lowShelf, 120.0, -4.0); // static
        first.bands[4].placement = stereoCase ? left : stereo;
        first.bands[5] = spectralBell (5000.0, -30.0, -8.0, 20.0);
        first.bands[5].autoThreshold = true;
        first.bands[5].placement = stereoCase ? right : stereo;
        auto second = first;
        second.bands[0].frequency = 450.0;
        second.bands[2].gain = -2.0;
        second.bands[3].range = -5.0;
        second.bands[5].density = 70.0;
        const Flags all = handing ({ 0, 1, 2, 3, 4, 5 });
        const Flags fewer = handing ({ 0, 2, 3, 5 }); // bands 1 and 4 fade out

        SpectralDynamics block;
        ASSERT_TRUE (block.prepare (c.channels, c.n, c.partition, rate));
        ReferenceSpectral plain (c.channels, c.n, c.partition, rate);
        block.configure (first, all, true);
        plain.configure (first, all, true);

        const int length = 12 * c.n;
        auto input = orvik::testing::musicLike (rate, length, c.channels, 3);
        const auto key = orvik::testing::musicLike (rate, length, 2, 4);
        auto x = input;
        const int change = 5 * c.n + 77;
        run (block, x, 64, &key, 0, change);
        block.configure (second, fewer, false);
        run (block, x, 64, &key, change);

        auto y = input;
        for (int i = 0; i < length; ++i)
        {
            if (i == change)
                plain.configure (second, fewer, false);
            double l = y[0][(std::size_t) i], r = stereoCase ? (double) y[1][(std::size_t) i] : 0.0;
            const double k[2] = { key[0][(std::size_t) i], key[1][(std::size_t) i] };
            plain.sample (l, r, k);
            y[0][(std::size_t) i] = (float) l;
            if (stereoCase)
                y[1][(std::size_t) i] = (float) r;
        }
        EXPECT_EQ (block.bands[1].state, SpectralBand::idle) << "faded out";
        // Measured 0: the curves by section powers and by complex
        // responses round to the same floats here; where one did not, the
        // two would part by about a float step of the output (6e-8 at
        // this level).
        EXPECT_LE (largestDifference (x, y), 6e-8f);
        EXPECT_GT (largestDifference (x, input), 0.05f) << "the bands act";
    }
}

// A steady sine at the band's centre settles on the soft-knee law of its
// overshoot: density 100 % reads the band's level, which for a sine is its
// amplitude in dB; the Stereo bell's dynamic shape is 1 at its centre.
TEST (SpectralDynamics, DynamicGainFollowsTheLaw)
{
    constexpr int n = 4096, bin = 85; // 996.1 Hz
    const double f = bin * rate / n;
    struct Case
    {
        const char* name;
        double amplitudeDb, threshold, range, expectedDb;
    };
    const Case cases[] = {
        { "far above: the full cut", -10.0, -30.0, -12.0, -12.0 },
        { "2 dB over: the knee's 2.45 dB", -10.0, -12.0, -12.0, -2.45 },
        { "5 dB under: no change", -10.0, -5.0, -12.0, 0.0 },
        { "a boost", -20.0, -30.0, 4.0, 4.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SpectralDynamics s;
        ASSERT_TRUE (s.prepare (2, n, 0, rate));
        Settings settings;
        settings.bands[0] = spectralBell (f, c.threshold, c.range, 100.0);
        settings.bands[0].q = 0.5; // wide, so that the shape is flat near the centre
        s.configure (settings, handing ({ 0 }), true);
        const double amplitude = std::pow (10.0, c.amplitudeDb / 20.0);
        Signal x { binSine (bin, n, 40 * n, amplitude), binSine (bin, n, 40 * n, amplitude) };
        run (s, x);
        const double gain = sineLevelDb (x[0], f, 8 * n) - c.amplitudeDb;
        // Measured within 3e-4 dB: the band level of a sine at the centre
        // of a wide band is its amplitude to a few ten-thousandths of a dB.
        EXPECT_NEAR (gain, c.expectedDb, 1e-3);
        if (c.range < 0.0)
        {
            EXPECT_NEAR (s.reductionDb(), -c.expectedDb, 1e-3);
        }
    }
}

// Density 0 %: each bin follows its own level, so a quiet sine inside the
// band is left alone beside a loud one; 100 %: every bin follows the
// band's level and the quiet one is cut as much as the loud one.
TEST (SpectralDynamics, DensityBlendsBinAndBandLevels)
{
    constexpr int n = 4096;
    const int loudBin = 85, quietBin = 110; // 996 and 1289 Hz
    const double quietF = quietBin * rate / n;
    for (const double density : { 0.0, 100.0 })
    {
        SpectralDynamics s;
        ASSERT_TRUE (s.prepare (2, n, 0, rate));
        Settings settings;
        settings.bands[0] = spectralBell (1100.0, -30.0, -12.0, density);
        settings.bands[0].q = 0.3;
        s.configure (settings, handing ({ 0 }), true);
        auto loud = binSine (loudBin, n, 40 * n, 0.3), quiet = binSine (quietBin, n, 40 * n, 0.003); // -10.5 and -50.5 dB
        Signal x (2, std::vector<float> (loud.size()));
        for (std::size_t i = 0; i < loud.size(); ++i)
            x[0][i] = x[1][i] = loud[i] + quiet[i];
        run (s, x);
        const double quietGain = sineLevelDb (x[0], quietF, 8 * n) - 20.0 * std::log10 (0.003);
        BandDesign cut;
        {
            const AnalogOnlyDesignScope curvesOnly;
            designBandFilter (cut, settings.bands[0], true, rate, -12.0);
        }
        const double fullCutThere = 20.0 * std::log10 (std::abs (analogDesignResponse (cut, quietF)));
        // Measured within 1e-5 dB either way.
        if (density == 0.0)
            EXPECT_NEAR (quietGain, 0.0, 1e-3) << "its own level is 20 dB under the threshold";
        else
            EXPECT_NEAR (quietGain, fullCutThere, 1e-3) << "the band's level is 19.5 dB over";
    }
}

// At most two bands compute their curves in a frame, so a change of many
// bands spreads over frames; the audition band always computes its own.
TEST (SpectralDynamics, AtMostTwoBandsRecomputeCurvesPerFrame)
{
    constexpr int n = 2048;
    for (const bool audition : { false, true })
    {
        SpectralDynamics s;
        ASSERT_TRUE (s.prepare (2, n, 0, rate));
        Settings settings;
        for (int i = 0; i < 5; ++i)
            settings.bands[(std::size_t) i] = spectralBell (200.0 * (i + 1), -30.0, -6.0);
        settings.bands[4].audition = audition;
        s.configure (settings, handing ({ 0, 1, 2, 3, 4 }), false);
        const auto pending = [&] {
            int count = 0;
            for (const auto& b : s.bands)
                count += b.needsCurves ? 1 : 0;
            return count;
        };
        EXPECT_EQ (pending(), 5);
        Signal x = stereoNoise (n / 4, 0.1, 2);
        const int perFrame = audition ? 3 : 2;
        for (int frame = 1; frame <= 3; ++frame)
        {
            run (s, x);
            EXPECT_EQ (pending(), std::max (0, 5 - perFrame - 2 * (frame - 1))) << "after frame " << frame;
        }
        EXPECT_EQ (s.bands[4].needsCurves, false);
    }
}

// The key as the spectral path stores it: a one-channel key stands for
// both channels, a non-finite key value is kept and drives the bins to the
// full range (no key rule of the bank), and with no key for N samples the
// band detects its own signal.
TEST (SpectralDynamics, KeyRules)
{
    constexpr int n = 2048, bin = 43; // 1008 Hz
    const double f = bin * rate / n;
    struct Case
    {
        const char* name;
        int placement, keyChannels;
        bool nonFinite, keyStops;
        double expectedDb;
    };
    // The input sine at -40 dB is under the threshold; the key at -10 dB
    // is far over it.
    const Case cases[] = {
        { "a two-channel key", stereo, 2, false, false, -12.0 },
        { "a one-channel key for a Right band", right, 1, false, false, -12.0 },
        { "a key with a NaN: the full range while it is in the frames", stereo, 2, true, false, -12.0 },
        { "the key gone: its own signal, under the threshold", stereo, 2, false, true, 0.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        SpectralDynamics s;
        ASSERT_TRUE (s.prepare (2, n, 0, rate));
        Settings settings;
        settings.bands[0] = spectralBell (f, -30.0, -12.0, 100.0);
        settings.bands[0].q = 0.5;
        settings.bands[0].externalSidechain = true;
        settings.bands[0].placement = c.placement;
        settings.releaseMs = 20.0; // so that a gain let go is back within the measure
        s.configure (settings, handing ({ 0 }), true);
        const int length = 40 * n;
        Signal x { binSine (bin, n, length, 0.01), binSine (bin, n, length, 0.01) };
        Signal key { binSine (bin, n, length, 0.3) };
        if (c.keyChannels == 2)
            key.push_back (key[0]);
        if (c.nonFinite)
        {
            // Silence with one NaN in every frame's reach: only the NaN
            // can drive the band.
            for (auto& k : key)
                for (std::size_t i = 0; i < k.size(); ++i)
                    k[i] = i % (n / 2) == 7 ? std::numeric_limits<float>::quiet_NaN() : 0.0f;
        }
        if (c.keyStops)
        {
            run (s, x, 64, &key, 0, length / 2);
            run (s, x, 64, nullptr, length / 2);
        }
        else
            run (s, x, 64, &key);
        for (const auto& ch : x)
            for (const auto v : ch)
                ASSERT_TRUE (std::isfinite (v));
        const int out = c.placement == right ? 1 : 0;
        const double gain = sineLevelDb (x[(std::size_t) out], f, 8 * n) + 40.0;
        // Measured within 1.1e-3 dB (a narrower frame than the law's test).
        EXPECT_NEAR (gain, c.expectedDb, 3e-3);
    }
}

// A band taken away fades out along its curve with the 20 ms smoothing
// applied once a hop, the output following it, then goes idle.
TEST (SpectralDynamics, ABandTakenAwayFadesOut)
{
    constexpr int n = 2048, bin = 43, hop = n / 4;
    const double f = bin * rate / n;
    SpectralDynamics s;
    ASSERT_TRUE (s.prepare (2, n, 1024, rate)); // Linear Phase: a static band lives here too
    Settings settings;
    settings.bands[0] = makeBand (bell, f, 6.0, 0.5);
    s.configure (settings, handing ({ 0 }), true);
    Signal x { binSine (bin, n, 80 * hop, 0.1), binSine (bin, n, 80 * hop, 0.1) };
    run (s, x, hop, nullptr, 0, 20 * hop);
    const float before = s.bands[0].curveDb[(std::size_t) bin];
    EXPECT_NEAR (before, 6.0f, 1e-3f);
    s.configure (settings, Flags {}, false);
    EXPECT_EQ (s.bands[0].state, SpectralBand::fadingOut);
    const double c = 1.0 - std::exp (-hop / (0.02 * rate));
    for (int frame = 1; frame <= 8; ++frame)
    {
        run (s, x, hop, nullptr, (19 + frame) * hop, (20 + frame) * hop);
        // Float curve values, stepped in double: a relative rounding.
        EXPECT_NEAR (s.bands[0].curveDb[(std::size_t) bin], before * std::pow (1.0 - c, frame), 1e-5 * before) << frame;
    }
    run (s, x, hop, nullptr, 28 * hop);
    EXPECT_EQ (s.bands[0].state, SpectralBand::idle);
    // Heard (over frame-long spans, a whole number of the sine's cycles):
    // from +6 dB down to 0 dB, step by step, never abruptly.
    double previous = 7.0;
    for (int k = 0; k < 28; ++k)
    {
        const int from = 20 * hop + s.latency() - n + k * hop;
        std::vector<float> span (x[0].begin() + from, x[0].begin() + from + n);
        const double level = sineLevelDb (span, f, n) + 20.0;
        EXPECT_LE (level, previous + 1e-4) << k;
        EXPECT_LT (previous - level, 2.5) << k;
        previous = level;
    }
    EXPECT_NEAR (previous, 0.0, 1e-4);
}

// The automatic threshold takes each of the first four frames' levels as
// they come and only then starts its slow estimate.
TEST (SpectralDynamics, AutomaticThresholdStartsOverForFourFrames)
{
    constexpr int n = 2048, hop = n / 4;
    SpectralDynamics s;
    ASSERT_TRUE (s.prepare (2, n, 0, rate));
    Settings settings;
    settings.bands[0] = spectralBell (1000.0, -30.0, -6.0, 100.0);
    settings.bands[0].autoThreshold = true;
    s.configure (settings, handing ({ 0 }), true);
    // Quieter every hop, so that the level never rises over the estimate
    // and no gain changes the spectra the level is read from.
    Signal x = stereoNoise (8 * hop, 0.1, 8);
    for (int i = 0; i < 8 * hop; ++i)
        for (auto& ch : x)
            ch[(std::size_t) i] *= (float) (8 - i / hop) / 8.0f;
    double previous = 0.0;
    for (int frame = 1; frame <= 6; ++frame)
    {
        run (s, x, hop, nullptr, (frame - 1) * hop, frame * hop);
        const auto& b = s.bands[0];
        const double level = s.bandLevelDb (b, stereo, false);
        if (frame < 4)
        {
            EXPECT_FALSE (b.autoThresholdStarted) << frame;
            EXPECT_DOUBLE_EQ (b.autoThresholdDb, level) << frame;
        }
        else if (frame == 4)
        {
            EXPECT_TRUE (b.autoThresholdStarted);
            EXPECT_DOUBLE_EQ (b.autoThresholdDb, level);
        }
        else
        {
            EXPECT_DOUBLE_EQ (b.autoThresholdDb, previous + (level - previous) * s.autoThresholdCoefficient) << frame;
        }
        previous = b.autoThresholdDb;
    }
}

// Side-chain audition replaces the output by what the band's detector
// hears: the input shaped by the root of the detector's power response,
// a sine at the band's centre through, one far from it gone.
TEST (SpectralDynamics, AuditionPlaysTheDetectorsSignal)
{
    constexpr int n = 4096;
    SpectralDynamics s;
    ASSERT_TRUE (s.prepare (2, n, 0, rate));
    Settings settings;
    settings.bands[2] = spectralBell (85 * rate / n, -30.0, -6.0);
    settings.bands[2].q = 8.0;
    settings.bands[2].audition = true;
    s.configure (settings, handing ({ 2 }), true);
    EXPECT_EQ (s.auditionBand, 2);
    auto centre = binSine (85, n, 30 * n, 0.2), far = binSine (1500, n, 30 * n, 0.2), flank = binSine (98, n, 30 * n, 0.2);
    Signal x (2, std::vector<float> (centre.size()));
    for (std::size_t i = 0; i < centre.size(); ++i)
        x[0][i] = x[1][i] = centre[i] + far[i] + flank[i];
    run (s, x);
    // On the flank the weight is about 0.28: the root of it, -5.6 dB.
    const double t = 98.0 / 85.0, u = t / (8.0 / std::numbers::sqrt2);
    const double weight = u * u / ((1.0 - t * t) * (1.0 - t * t) + u * u);
    // Measured 0.005 dB from it: the weight's curvature over the sine's
    // neighbouring bins.
    EXPECT_NEAR (sineLevelDb (x[0], 98 * rate / n, 8 * n) - 20.0 * std::log10 (0.2), 10.0 * std::log10 (weight), 0.02);
    // Measured -0.018 dB at the centre (the weight falls off over the
    // sine's neighbouring bins) and -40 dB far away, where the root of the
    // weight is 0.01.
    EXPECT_NEAR (sineLevelDb (x[0], 85 * rate / n, 8 * n), 20.0 * std::log10 (0.2), 0.03) << "weight 1 at the centre";
    EXPECT_LT (sineLevelDb (x[0], 1500 * rate / n, 8 * n), 20.0 * std::log10 (0.2) - 38.0) << "weight near 0 far away";
}

} // namespace
