/*
 * Checks a limiter engine from outside: knob gains, time constants, gain-reduction traces,
 * latency, switching between two revisions and refusal of bad input. Most tests build an engine
 * with preparedEngine(), pass a signal through run(), which overwrites it in blocks of 64 and
 * returns one meter reading per block, and then compare levels or readings. ReferenceDetector
 * solves the detector equations a second way, so the engine's trace can be held against numbers it
 * did not produce. Some tests reach the same engine through the registry adapter, where settings
 * are a flat array of values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "Core/C1176/FetEngine.h"
#include "Core/C1176/FetParameters.h"
#include "engine/dsp/HalfBandFir.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/Signals.h"

using namespace orvik;
using orvik::testing::sine;

namespace
{

constexpr int block = 64;
using Signal = std::vector<std::vector<float>>;

// The remaining settings keep their defaults. Tests below count on these being attack position 4
// and release position 5, so a changed default would break their expected times.
fet::Settings quietDefaults (int model = 0)
{
    fet::Settings s;
    s.input = -36.0f;
    s.model = model;
    return s;
}

// Preparing has to come before the settings, which an unprepared engine refuses. The settings are
// applied at once, so a test starts without ramps. The checks are EXPECT because gtest's ASSERT
// cannot be used in a function that returns a value.
std::unique_ptr<fet::Engine> preparedEngine (const fet::Settings& s, double rate, int channels = 2)
{
    auto engine = std::make_unique<fet::Engine>();
    EXPECT_TRUE (engine->prepare (channels, true, rate));
    EXPECT_TRUE (engine->setSettings (s, true));
    return engine;
}

// Processes in place in blocks; returns the gain-reduction meter of each
// block. The key, when given, is fed with every block.
std::vector<float> run (fet::Engine& engine, Signal& signal, const Signal* key = nullptr)
{
    std::vector<float> reduction;
    const int length = (int) signal[0].size();
    // Reading b covers the samples from 64 * b on, so the reading for a time t sits at index t *
    // rate / 64. The tests below look up their moments this way. The last block may be shorter.
    for (int start = 0; start < length; start += block)
    {
        const int n = std::min (block, length - start);
        float* channels[2] = {};
        for (std::size_t ch = 0; ch < signal.size(); ++ch)
            channels[ch] = signal[ch].data() + start;
        const float* keys[2] = {};
        if (key != nullptr)
        {
            // The key needs two channels at least as long as the signal. Its pointers are valid
            // for one block's samples, so they are set again before each call and taken away after
            // it.
            keys[0] = (*key)[0].data() + start;
            keys[1] = (*key)[1].data() + start;
            engine.setExternalKey (keys, 2);
        }
        EXPECT_TRUE (engine.process (channels, (int) signal.size(), n));
        if (key != nullptr)
            engine.setExternalKey (nullptr, 0);
        MeterSnapshot meters;
        engine.fillMeters (meters);
        reduction.push_back (meters[MeterSnapshot::gainReductionDb]);
    }
    return reduction;
}

Signal stereo (const std::vector<float>& x)
{
    return { x, x };
}

// Mean square in dB over samples from up to, but not including, to. The range must not be empty;
// pure silence gives minus infinity, which the comparison for the input knob's stop can handle.
double rmsDb (const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (auto i = from; i < to; ++i)
        sum += (double) x[i] * x[i];
    return 10.0 * std::log10 (sum / (double) (to - from));
}

// Gain of the engine for a quiet 1 kHz tone with the limiter switched off.
double quietGainDb (fet::Settings s, double rate = 48000.0)
{
    // Attack at 0 turns limiting off, and the 0.001 tone stays small, so what remains is the plain
    // gain of the knobs.
    s.attack = 0.0f;
    auto engine = preparedEngine (s, rate);
    const auto input = sine (1000.0, rate, (int) (0.5 * rate), 0.001);
    auto signal = stereo (input);
    run (*engine, signal);
    // The window starts well after the onset and holds 100 whole cycles of the tone. The output's
    // delay therefore does not change its level, and input and output can be compared over the
    // same samples.
    const auto from = (std::size_t) (0.35 * rate), to = (std::size_t) (0.45 * rate);
    return rmsDb (signal[0], from, to) - rmsDb (input, from, to);
}

// The input and output knobs follow each revision's measured laws: at the
// -24 input mark the input stage is at unity, so the output gain shows on
// its own, and the input gain is what a move away from -24 adds.
TEST (FetEngine, QuietGainsFollowTheKnobLaws)
{
    struct Case
    {
        int model;
        float input, output;
        double inputDb, outputDb;
    };
    const Case cases[] = {
        { 0, -36.0f, -24.0f, -13.68, 4.62 },  // defaults
        { 1, -36.0f, -24.0f, -14.19, 3.0 },   // defaults
        { 0, -34.5f, -24.0f, -11.88, 4.62 },  // halfway between two marks
        { 0, -54.0f, -30.0f, -28.40, -6.27 }, // below the last mark the knob fades out
        { 1, -24.0f, 0.0f, 0.0, 24.81 },
        { 1, -60.0f, -24.0f, -200.0, 3.0 },   // the stop
    };
    for (const auto& c : cases)
    {
        auto s = quietDefaults (c.model);
        s.output = c.output;
        s.input = -24.0f;
        // With the input at -24 the input stage adds nothing, which isolates the output gain. A
        // fixed 6 dB comes on top: model 0 at output -24 should measure 4.62 + 6 = 10.62 dB here.
        const double atUnity = quietGainDb (s);
        s.input = c.input;
        const double total = quietGainDb (s);

        EXPECT_NEAR (atUnity - 6.0, c.outputDb, 0.02) << "model " << c.model << " output " << c.output;
        // The -200 entry means silence rather than a measured gain. The real difference may be
        // minus infinity, which no tolerance would match, so that case is checked against an upper
        // limit.
        if (c.inputDb > -100.0)
            EXPECT_NEAR (total - atUnity, c.inputDb, 0.02) << "model " << c.model << " input " << c.input;
        else
            EXPECT_LT (total - atUnity, -150.0) << "model " << c.model << " input " << c.input;
    }

    // Headroom moves level from the input stage to the output; a quiet
    // signal does not notice.
    for (const float headroom : { -12.0f, 12.0f })
    {
        auto s = quietDefaults();
        const double reference = quietGainDb (s);
        s.headroom = headroom;
        EXPECT_NEAR (quietGainDb (s), reference, 0.02) << headroom;
    }
}

TEST (FetEngine, PositionLawsGiveTheTimesOfBothRevisions)
{
    struct Case
    {
        int model;
        double attackAt4, releaseAt5, attackAt1;
    };
    const Case cases[] = { { 0, 0.0091, 0.689, 0.018 }, { 1, 0.0043, 0.466, 0.0086 } };
    for (const auto& c : cases)
    {
        // Index 2 of a table belongs to position 4, index 3 to 5.5 and index 4 to 7. That makes
        // 4.75 the midpoint of two points, used in the last check.
        const auto& table = fet::revisionTables[c.model];
        EXPECT_NEAR (fet::positionSeconds (table.attackSeconds, 4.0f), c.attackAt4, 1e-9);
        EXPECT_NEAR (fet::positionSeconds (table.releaseSeconds, 5.0f), c.releaseAt5, 0.0005);
        // Positions between OFF and 1 act as 1; 7 is the fastest.
        EXPECT_NEAR (fet::positionSeconds (table.attackSeconds, 0.6f), c.attackAt1, 1e-9);
        EXPECT_NEAR (fet::positionSeconds (table.releaseSeconds, 7.0f), table.releaseSeconds[4], 1e-9);
        // Geometric in between: the midpoint of two table points is their geometric mean.
        EXPECT_NEAR (fet::positionSeconds (table.attackSeconds, 4.75f),
                     std::sqrt ((double) table.attackSeconds[2] * table.attackSeconds[3]), 1e-9);
    }
}

// The times are time constants of the detector, per internal sample.
TEST (FetEngine, DetectorCoefficientsComeFromThePositionTimes)
{
    // The share of the remaining distance covered in one internal sample. For 0.0091 s at 96 kHz
    // this is 1 - exp (-1 / 873.6), about 0.001144.
    const auto coefficientFor = [] (double seconds, double fs) { return 1.0 - std::exp (-1.0 / (seconds * fs)); };
    // The tables hold single-precision times; the interpolated release
    // times are known to three figures.
    const auto expectCoefficient = [] (double actual, double expected, const char* what, double relative = 1e-6) {
        EXPECT_NEAR (actual, expected, relative * expected) << what;
    };
    struct Case
    {
        double rate, internalRate;
    };
    // Rates below 88 kHz run doubled inside and 96 kHz runs as it is. The same times must then
    // give coefficients that suit the internal rate, not the host's.
    for (const auto& rates : { Case { 48000.0, 96000.0 }, Case { 96000.0, 96000.0 }, Case { 44100.0, 88200.0 } })
    {
        auto engine = preparedEngine (quietDefaults(), rates.rate);
        const double fs = engine->getInternalRate();
        EXPECT_EQ (fs, rates.internalRate);

        // The engine holds coefficients for both revisions whichever model is set, so one engine
        // serves both groups of checks.
        const auto& bluey = engine->getCoefficients (0);
        expectCoefficient (bluey.attack, coefficientFor (0.0091, fs), "Bluey attack");
        expectCoefficient (bluey.release, coefficientFor (0.689, fs), "Bluey release", 1e-3);
        // 0.689 s is slower than the 0.29 s floor: biased release, no memory.
        EXPECT_NEAR (bluey.releaseBiasDb, 6.5, 1e-9);
        EXPECT_EQ (bluey.memoryShare, 0.0);

        const auto& blacky = engine->getCoefficients (1);
        expectCoefficient (blacky.attack, coefficientFor (0.0043, fs), "Blacky attack");
        expectCoefficient (blacky.release, coefficientFor (0.466, fs), "Blacky release", 1e-3);
        // 0.466 s is faster than the 0.85 s floor: memory that fades at the floor.
        EXPECT_EQ (blacky.releaseBiasDb, 0.0);
        EXPECT_NEAR (blacky.memoryShare, 0.25, 1e-7);
        expectCoefficient (blacky.memoryRelease, coefficientFor (0.85, fs), "Blacky memory release");
        expectCoefficient (blacky.memoryCharge, coefficientFor (0.1, fs), "memory charge");
    }

    // All buttons in: the fifth row, a four times slower attack, six times
    // the distortion.
    auto s = quietDefaults();
    s.ratio = fet::ratioAll;
    auto engine = preparedEngine (s, 96000.0);
    const auto& all = engine->getCoefficients (0);
    expectCoefficient (all.attack, coefficientFor (4.0 * 0.0091, 96000.0), "all-buttons attack");
    EXPECT_NEAR (all.thresholdDb, -32.4, 1e-5);
    // A ratio of 16, kept as ratio minus one. The 4 dB knee is likewise kept divided by the ratio,
    // which gives 0.25.
    EXPECT_NEAR (all.ratioMinusOne, 15.0, 1e-6);
    EXPECT_NEAR (all.kneeOverRatio, 4.0 / 16.0, 1e-7);
    EXPECT_NEAR (all.distortionAmount, 6.0 * 0.0058, 1e-8);
}

// With a key the detector runs forward, so the release shows directly in
// the meter: a slow release heads for 6.5 dB beyond zero reduction with the
// release time as its time constant.
TEST (FetEngine, KeyedReleaseShowsTheReleaseTimeConstant)
{
    const double rate = 48000.0;
    auto engine = preparedEngine (quietDefaults(), rate);
    const int keyOn = (int) (0.5 * rate), length = (int) (1.0 * rate);
    auto tone = sine (1000.0, rate, length, 0.5);
    // The key sounds up to this sample and is silent from there on, so the release starts at 0.5
    // s. The audio is silent throughout and cannot hold the reduction up.
    std::fill (tone.begin() + keyOn, tone.end(), 0.0f);
    const Signal key = stereo (tone);
    Signal audio (2, std::vector<float> ((std::size_t) length, 0.0f));
    const auto reduction = run (*engine, audio, &key);

    const auto at = [&] (double seconds) { return (double) reduction[(std::size_t) ((0.5 + seconds) * rate / block)]; };
    // Both moments fall on block borders, readings 450 and 600, so they are exactly 0.2 s apart.
    const double g1 = at (0.1), g2 = at (0.3);
    // The reduction stops at zero, and a reading from there would no longer lie on the exponential
    // curve.
    ASSERT_GT (g2, 1.0) << "still releasing";
    // Measured from -6.5 dB the release is a plain exponential, so the time constant is 0.2 s over
    // the log of the ratio. A fall from 10 to 5.84 dB gives 0.2 / ln (16.5 / 12.34), about 0.689
    // s.
    EXPECT_NEAR (0.2 / std::log ((g1 + 6.5) / (g2 + 6.5)), 0.689, 0.003);
    EXPECT_GT (reduction[(std::size_t) (0.45 * rate / block)], 12.0) << "the key drove the reduction";
}

TEST (FetEngine, KeyReplacesTheAudioInTheDetector)
{
    const double rate = 48000.0;
    const int length = (int) (0.3 * rate);
    const Signal loud = stereo (sine (1000.0, rate, length, 0.5));
    const Signal silent (2, std::vector<float> ((std::size_t) length, 0.0f));

    // Each case gets a new engine, since reduction left from the one before would still be
    // releasing and spoil the reading.
    auto engine = preparedEngine (quietDefaults(), rate);
    auto audio = silent;
    EXPECT_GT (run (*engine, audio, &loud).back(), 10.0) << "a loud key limits silence";

    engine = preparedEngine (quietDefaults(), rate);
    audio = loud;
    EXPECT_EQ (run (*engine, audio, &silent).back(), 0.0f) << "a silent key leaves loud audio alone";

    engine = preparedEngine (quietDefaults(), rate);
    audio = loud;
    EXPECT_GT (run (*engine, audio).back(), 10.0) << "without a key the audio drives the detector";

    // Through the adapter a single key channel serves both detector inputs.
    auto adapter = registry::createModuleEngine ("c-1176", nullptr);
    const auto values = registry::getDefaultParameterValues ("c-1176");
    ASSERT_TRUE (adapter->prepare (block, 1, values.data(), values.size(), rate, false).wasOk());
    std::vector<float> mono ((std::size_t) block, 0.0f);
    // The 0.3 s are 14400 samples, or 225 whole blocks. This loop passes full blocks, so a length
    // that does not divide by 64 would read past the end of the key.
    for (int start = 0; start < length; start += block)
    {
        const float* keys[] = { loud[0].data() + start, nullptr, nullptr };
        float* channels[] = { mono.data() };
        adapter->setExternalKey (keys, 1, true);
        ASSERT_TRUE (adapter->process (channels, 1, block, values.data(), values.size(), false));
        adapter->setExternalKey (nullptr, 0, false);
    }
    EXPECT_GT (adapter->getMeters()[MeterSnapshot::gainReductionDb], 10.0f);
}

// An independent reading of the detector equations: the feedback gain
// computer, its implicit step solved by bisection, release with bias and
// memory. It runs on the signal the kernel sees (the kit's up step below
// 88 kHz) and yields the largest reduction per block.
class ReferenceDetector
{
public:
    struct Revision
    {
        double inputDb, thresholdDb, ratio, kneeDb, attackSeconds, releaseSeconds;
        double memoryShare, memoryFloorSeconds, releaseBiasDb;
    };

    ReferenceDetector (const Revision& r, double rate) : facts (r), oversampled (rate < 88000.0)
    {
        const double fs = oversampled ? 2.0 * rate : rate;
        const auto coefficient = [fs] (double seconds) { return 1.0 - std::exp (-1.0 / (seconds * fs)); };
        inputGain = std::pow (10.0, r.inputDb / 20.0);
        attack = coefficient (r.attackSeconds);
        release = coefficient (r.releaseSeconds);
        // The two ways of releasing exclude each other. A release faster than the floor uses the
        // memory and no bias; a slower one uses the bias and leaves the memory at zero.
        const bool fast = r.releaseSeconds < r.memoryFloorSeconds;
        memoryShare = fast ? r.memoryShare : 0.0;
        bias = fast ? 0.0 : r.releaseBiasDb;
        memoryRelease = coefficient (std::max (r.releaseSeconds, r.memoryFloorSeconds));
        memoryCharge = coefficient (0.1);
        // Coefficient of a trapezoidal one-pole low-pass at 20 Hz. frame() uses it to split off
        // the slow part of the signal.
        const double t = std::tan (M_PI * 20.0 / fs);
        lowPassG = t / (1.0 + t);
        designOversamplingFir (up);
    }

    float block (const float* left, const float* right, int n)
    {
        double largest = 0.0;
        for (int i = 0; i < n; ++i)
        {
            if (oversampled)
            {
                const auto l = up.upStep (0, left[i]);
                const auto r = up.upStep (1, right[i]);
                // Both internal samples count towards the block's maximum. Taking one of the two
                // could miss the peak that the engine's meter holds.
                largest = std::max (largest, frame (l.first, r.first));
                largest = std::max (largest, frame (l.second, r.second));
            }
            else
                largest = std::max (largest, frame (left[i], right[i]));
        }
        return (float) largest;
    }

private:
    // How far the level lies over the threshold, with a soft knee of width w. The curve is
    // quadratic within half a width either side and meets the straight line at w / 2. At e = 0 it
    // already gives w / 8, so a knee of 14 / 6 dB yields about 0.29.
    double over (double e, double w) const
    {
        if (e <= -w / 2)
            return 0.0;
        if (e < w / 2)
            return (e + w / 2) * (e + w / 2) / (2 * w);
        return e;
    }

    // g - prev = c ((R - 1) over (L - g, W) - g); the left side minus the
    // right rises with g, so the root is bracketed and bisected.
    double implicitStep (double prev, double c, double level) const
    {
        const double w = facts.kneeDb / facts.ratio;
        // The level is reduced by the unknown g itself, as in a feedback limiter. For a ratio of 6
        // and a level 12 dB over, the settled state is g = 5 * (12 - g), so g = 10 dB and the
        // output rises 2 dB for 12.
        const auto f = [&] (double g) { return g - prev - c * ((facts.ratio - 1.0) * over (level - g, w) - g); };
        double lo = -100.0, hi = 300.0;
        // A hundred halvings shrink the 400 dB bracket far below double precision, so the result
        // is as exact as the type allows.
        for (int i = 0; i < 100; ++i)
        {
            const double mid = 0.5 * (lo + hi);
            (f (mid) > 0.0 ? hi : lo) = mid;
        }
        return 0.5 * (lo + hi);
    }

    double frame (float left, float right)
    {
        double detector = 0.0;
        const float x[] = { left, right };
        for (int ch = 0; ch < 2; ++ch)
        {
            const double u = x[ch] * inputGain;
            const double v = (u - lowPass[ch]) * lowPassG;
            const double lp = lowPass[ch] + v;
            lowPass[ch] = lp + v;
            // The part above 20 Hz passes straight, while the slow part is bent by the square root
            // and stops growing when large. The power of ten adds 6 dB.
            const double y = (u - lp + lp / std::sqrt (1.0 + 0.09 * lp * lp)) * std::pow (10.0, 0.3);
            // The louder channel sets the reduction for both.
            detector = std::max (detector, std::fabs (y));
        }
        // The floor of 1e-12 keeps silence from taking the logarithm of zero.
        const double level = 20.0 * std::log10 (std::max (detector, 1e-12)) - facts.thresholdDb;
        const double w = facts.kneeDb / facts.ratio;
        double g;
        // If the present reduction is less than the level asks for, the attack runs; otherwise it
        // is a release.
        if ((facts.ratio - 1.0) * over (level - gain, w) > gain)
            g = implicitStep (gain, attack, level);
        else
        {
            // With so large a coefficient the step all but reaches the settled value. It serves as
            // the lower limit of the release, so the reduction cannot fall below what the signal
            // still demands.
            const double target = implicitStep (gain, 10000.0, level);
            // The reduction above the memory is taken before the memory fades. Fading first would
            // count the loss of memory as ordinary reduction.
            double d = std::max (0.0, gain - memory);
            memory *= 1.0 - memoryRelease;
            // Heads for -bias instead of zero, so a biased release reaches zero in finite time
            // where a plain exponential would just come near it.
            d = std::max (0.0, d - (bias + d) * release);
            g = std::max (d + memory, target);
        }
        g = std::clamp (g, 0.0, 60.0);
        // The memory charges towards its share of the reduction while it is below that share, and
        // otherwise fades at its own rate. Holding it to at most g keeps the difference above from
        // going negative.
        if (memoryShare * g > memory)
            memory += (memoryShare * g - memory) * memoryCharge;
        memory = std::min (memory, g);
        gain = g;
        return g;
    }

    Revision facts;
    bool oversampled;
    double inputGain, attack, release, memoryShare, bias, memoryRelease, memoryCharge, lowPassG;
    double lowPass[2] = {}, gain = 0.0, memory = 0.0;
    HalfBandFir up;
};

// Release at position 5 lies a third of the way from the 4 to the 5.5 point.
double releaseAt5 (double at4, double at55)
{
    // A weighted geometric mean: position 5 is 1 of the 1.5 steps from 4 to 5.5, so the 5.5 time
    // carries two thirds of the weight. For 1.21 and 0.52 s this gives about 1.066 * 0.647 = 0.689
    // s.
    return std::pow (at4, 1.0 / 3.0) * std::pow (at55, 2.0 / 3.0);
}

TEST (FetEngine, GainReductionTraceOfAToneBurstMatchesTheDetectorEquations)
{
    struct Case
    {
        int model;
        double rate;
        ReferenceDetector::Revision revision;
    };
    const ReferenceDetector::Revision bluey { -13.68, -30.4, 6.0, 14.0, 0.0091, releaseAt5 (1.21, 0.52), 0.53, 0.29, 6.5 };
    const ReferenceDetector::Revision blacky { -14.19, -28.75, 5.9, 8.0, 0.0043, releaseAt5 (0.93, 0.33), 0.25, 0.85, 0.0 };
    const Case cases[] = { { 0, 48000.0, bluey }, { 1, 48000.0, blacky }, { 0, 96000.0, bluey }, { 1, 44100.0, blacky } };

    for (const auto& c : cases)
    {
        // Quiet, a loud burst, quiet again: attack, hold and release.
        const double rate = c.rate;
        const int length = (int) (1.4 * rate);
        auto burst = sine (1000.0, rate, length, 0.05);
        const auto loud = sine (1000.0, rate, length, 0.7);
        // The loud part is cut from a sine of the same frequency and phase at the same place, so
        // the level changes but the phase runs on. The right channel stays quiet throughout, which
        // leaves the burst to the left.
        std::copy (loud.begin() + (int) (0.1 * rate), loud.begin() + (int) (0.4 * rate), burst.begin() + (int) (0.1 * rate));
        auto signal = Signal { burst, sine (1000.0, rate, length, 0.05) };

        ReferenceDetector reference (c.revision, rate);
        std::vector<float> expected;
        // The reference has to read the signal first, because run() overwrites it with the
        // engine's output.
        for (int start = 0; start < length; start += block)
            expected.push_back (reference.block (signal[0].data() + start, signal[1].data() + start, std::min (block, length - start)));

        auto engine = preparedEngine (quietDefaults (c.model), rate);
        const auto measured = run (*engine, signal);

        // The loop below reads both lists by one index, so unequal lengths have to end the test
        // here.
        ASSERT_EQ (measured.size(), expected.size());
        const float peak = *std::max_element (measured.begin(), measured.end());
        // For model 0 the burst peaks at about -10.8 dB in the detector, 19.6 dB over the
        // threshold. Five sixths of that, about 16.3 dB, is the most the limiter can settle at;
        // model 1 comes to about 14.5 dB.
        EXPECT_GT (peak, 14.0f) << "the burst is limited hard";
        EXPECT_GT (measured[(std::size_t) (0.5 * rate / block)], 2.0f) << "and released slowly";
        EXPECT_EQ (measured[(std::size_t) (0.05 * rate / block)], 0.0f) << "the quiet lead-in stays below the knee";
        double worst = 0.0;
        std::size_t worstBlock = 0;
        for (std::size_t b = 0; b < measured.size(); ++b)
            if (std::fabs (measured[b] - expected[b]) > worst)
            {
                worst = std::fabs (measured[b] - expected[b]);
                worstBlock = b;
            }
        EXPECT_LT (worst, 0.01) << "model " << c.model << " at " << rate << " Hz: block " << worstBlock << " measured "
                                << measured[worstBlock] << " dB, equations give " << expected[worstBlock] << " dB";
    }
}

TEST (FetEngine, LatencyIsThatOfTheHalfBandPairBelow88kHz)
{
    struct Case
    {
        double rate;
        int latency;
    };
    const Case cases[] = { { 44100.0, 47 }, { 48000.0, 47 }, { 88200.0, 0 }, { 96000.0, 0 }, { 176400.0, 0 }, { 192000.0, 0 } };
    auto values = registry::getDefaultParameterValues ("c-1176");
    values[2] = 0.0f; // limiter off
    for (const auto& c : cases)
    {
        // The peak must stay on the same sample at each mix. A dry path whose delay differed from
        // the wet one would shift it at one of the settings.
        for (const float mix : { 0.0f, 0.5f, 1.0f })
        {
            values[7] = mix;
            auto adapter = registry::createModuleEngine ("c-1176", nullptr);
            ASSERT_TRUE (adapter->prepare (block, 1, values.data(), values.size(), c.rate, false).wasOk());
            EXPECT_EQ (adapter->getLatencySamples(), c.latency) << c.rate;

            std::vector<float> x (1024, 0.0f);
            x[0] = 0.1f;
            for (int start = 0; start < 1024; start += block)
            {
                float* channels[] = { x.data() + start };
                ASSERT_TRUE (adapter->process (channels, 1, block, values.data(), values.size(), false));
            }
            // Compared by size, so an output of inverted polarity would still be found.
            const auto peak = std::max_element (x.begin(), x.end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); });
            EXPECT_EQ (peak - x.begin(), c.latency) << c.rate << " Hz, mix " << mix;
        }
    }

    // A host that forbids oversampling gets the plain kernel and no delay.
    fet::Engine engine;
    ASSERT_TRUE (engine.prepare (2, false, 48000.0));
    EXPECT_FALSE (engine.isOversampled());
    EXPECT_EQ (engine.getInternalRate(), 48000.0);
}

// The largest jump between neighbouring samples within the range. A click shows up as a step
// bigger than the tone makes by itself.
double largestStep (const std::vector<float>& x, std::size_t from, std::size_t to)
{
    double step = 0.0;
    for (auto i = from + 1; i < to; ++i)
        step = std::max (step, (double) std::fabs (x[i] - x[i - 1]));
    return step;
}

// Switching the revision while a sine plays: both revisions run for 30 ms
// and their outputs cross-fade, so no sample jumps further than the sine
// itself moves. Jumping straight to the other revision does click.
TEST (FetEngine, RevisionSwitchCrossFadesWithoutAClick)
{
    const double rate = 48000.0;
    const int before = (int) (0.5 * rate) + 17, length = (int) (1.2 * rate);
    const auto tone = sine (220.0, rate, length, 0.3);

    struct Result
    {
        double steadyBefore, steadyAfter, atSwitch;
    };
    const auto switchAt = [&] (bool fade, int from, int to) {
        auto s = quietDefaults (from);
        auto engine = preparedEngine (s, rate);
        auto signal = stereo (tone);
        for (int start = 0; start < length; start += block)
        {
            // The switch falls on the start of the block that contains sample 24017, which is
            // sample 24000. Settings can change just between calls to process().
            if (start == before - before % block)
            {
                s.model = to;
                EXPECT_TRUE (engine->setSettings (s, ! fade));
            }
            float* channels[] = { signal[0].data() + start, signal[1].data() + start };
            EXPECT_TRUE (engine->process (channels, 2, std::min (block, length - start)));
        }
        // The steady windows are 100 ms each, 22 cycles of the tone. The one at the switch is 50
        // ms, long enough for the 30 ms fade and the delay of the half-band pair.
        const auto sw = (std::size_t) (before - before % block);
        return Result { largestStep (signal[0], sw - 4800, sw), largestStep (signal[0], (std::size_t) length - 4800, (std::size_t) length),
                        largestStep (signal[0], sw, sw + 2400) };
    };

    for (const auto& [from, to] : { std::pair { 0, 1 }, std::pair { 1, 0 } })
    {
        const auto faded = switchAt (true, from, to);
        // The revisions differ in level, so the larger of the two steady steps is the fair
        // allowance.
        const double steady = std::max (faded.steadyBefore, faded.steadyAfter);
        EXPECT_LT (faded.atSwitch, 1.1 * steady) << from << " to " << to;

        const auto abrupt = switchAt (false, from, to);
        EXPECT_GT (abrupt.atSwitch, 2.0 * steady) << "the measure must see an unfaded switch";
    }
}

TEST (FetEngine, MonoIsTheLeftChannelOfStereo)
{
    const double rate = 48000.0;
    const auto music = orvik::testing::musicLike (rate, (int) (0.3 * rate), 1, 5);
    for (int model : { 0, 1 })
    {
        auto s = quietDefaults (model);
        // Turns the side-chain filter on, so its mono and stereo paths are compared as well.
        s.sidechainHpf = 80.0f;
        auto mono = Signal { music[0] };
        auto both = stereo (music[0]);
        auto monoEngine = preparedEngine (s, rate, 1);
        auto stereoEngine = preparedEngine (s, rate, 2);
        const auto monoReduction = run (*monoEngine, mono);
        const auto stereoReduction = run (*stereoEngine, both);
        // Exact equality is intended: the mono path has to do the same arithmetic, not merely
        // something close. The check for more than 1 dB of reduction makes sure the limiter was at
        // work.
        EXPECT_EQ (mono[0], both[0]);
        EXPECT_EQ (both[0], both[1]);
        EXPECT_EQ (monoReduction, stereoReduction);
        EXPECT_GT (*std::max_element (monoReduction.begin(), monoReduction.end()), 1.0f);
    }
}

TEST (FetEngine, AttackOffStopsNewReductionAndReleasesOld)
{
    const double rate = 48000.0;
    // A release slower than the memory floor runs out in finite time.
    const int length = (int) (0.8 * rate);
    auto s = quietDefaults();
    // Position 5.5 takes 0.52 s on model 0, above the 0.29 s floor, so the biased release applies.
    // From 16 dB it reaches zero after 0.52 * ln (22.5 / 6.5), about 0.65 s, within the 0.8 s of
    // signal.
    s.release = 5.5f;

    auto engine = preparedEngine (s, rate);
    auto signal = stereo (sine (1000.0, rate, length, 0.7));
    auto reduction = run (*engine, signal);
    ASSERT_GT (reduction.back(), 10.0f);

    // The test needs 0.4 to count as off, though it is not zero. The engine is kept, so the second
    // run starts from the reduction the first one built up.
    s.attack = 0.4f;
    ASSERT_TRUE (engine->setSettings (s, false));
    signal = stereo (sine (1000.0, rate, length, 0.7));
    reduction = run (*engine, signal);
    EXPECT_EQ (reduction.back(), 0.0f) << "released while the loud tone goes on";
    EXPECT_GT (reduction.front(), 5.0f) << "released, not dropped";

    // A new engine that starts with the attack off must show no reduction at all, not even at the
    // onset of the tone.
    engine = preparedEngine (s, rate);
    signal = stereo (sine (1000.0, rate, length, 0.7));
    reduction = run (*engine, signal);
    EXPECT_EQ (*std::max_element (reduction.begin(), reduction.end()), 0.0f);
}

// Low notes are kept out of the detector when the side-chain filter is up.
TEST (FetEngine, SidechainHighPassEasesOnLowNotes)
{
    const double rate = 48000.0;
    const auto reductionAt = [&] (float hpf, double frequency) {
        auto s = quietDefaults();
        s.sidechainHpf = hpf;
        auto engine = preparedEngine (s, rate);
        auto signal = stereo (sine (frequency, rate, (int) (0.5 * rate), 0.5));
        return run (*engine, signal).back();
    };
    const float open = reductionAt (20.0f, 60.0);
    EXPECT_GT (open, 10.0f);
    // A 500 Hz filter takes most of a 60 Hz tone out of the detector, so the reduction has to drop
    // by over 10 dB. The 8 kHz check at the end guards against a filter that lowers all
    // frequencies alike.
    EXPECT_LT (reductionAt (500.0f, 60.0), open - 10.0f);
    EXPECT_LT (reductionAt (20.5f, 60.0), open) << "any setting above 20 Hz engages the filter";
    EXPECT_NEAR (reductionAt (500.0f, 8000.0), reductionAt (20.0f, 8000.0), 0.3) << "highs pass unchanged";
}

// Applying the same settings again, mid-ramp, must not restart the ramps.
TEST (FetEngine, EqualSettingsChangeNothing)
{
    const double rate = 48000.0;
    const auto tone = sine (1000.0, rate, 4096, 0.01);
    auto s = quietDefaults();
    auto once = preparedEngine (s, rate);
    auto again = preparedEngine (s, rate);
    s.input = -12.0f;
    s.output = -30.0f;
    s.mix = 0.5f;
    ASSERT_TRUE (once->setSettings (s, false));
    ASSERT_TRUE (again->setSettings (s, false));

    auto a = stereo (tone), b = stereo (tone);
    for (int start = 0; start < 4096; start += block)
    {
        float* pa[] = { a[0].data() + start, a[1].data() + start };
        float* pb[] = { b[0].data() + start, b[1].data() + start };
        ASSERT_TRUE (once->process (pa, 2, block));
        // One engine gets the settings again before every block. Had that restarted a ramp, its
        // ramps would still be under way when the other engine's had ended, and the outputs would
        // differ.
        ASSERT_TRUE (again->setSettings (s, false));
        ASSERT_TRUE (again->process (pb, 2, block));
    }
    EXPECT_EQ (a, b);
    EXPECT_NE (a[0], tone) << "the ramps did move";
}

// A preparation whose settings are then refused must leave the engine
// playing what it had, not fall back to built-in values.
TEST (FetEngine, PreparingAgainKeepsTheAppliedSettings)
{
    const double rate = 48000.0;
    auto s = quietDefaults (1);
    s.input = -12.0f;
    s.mix = 0.7f;
    // The first preparation is at 96 kHz, which runs without oversampling. The next one, at 48
    // kHz, changes the internal rate and the delay, so everything that depends on the rate has to
    // be worked out again.
    auto engine = preparedEngine (s, 96000.0);
    auto music = orvik::testing::musicLike (rate, 8192, 2, 2);
    run (*engine, music);

    ASSERT_TRUE (engine->prepare (2, true, rate));
    EXPECT_EQ (engine->getSettings(), s);
    auto fresh = preparedEngine (s, rate);
    auto a = orvik::testing::musicLike (rate, 8192, 2, 3), b = a;
    run (*engine, a);
    run (*fresh, b);
    // Matching a new engine sample for sample shows two things: the settings survived, and nothing
    // of the music played before is left in the filters or the detector.
    EXPECT_EQ (a, b);
}

TEST (FetEngine, RefusesBadSettingsAndCallsWithoutApplyingAnything)
{
    fet::Engine engine;
    EXPECT_FALSE (engine.setSettings (fet::Settings {}, true)) << "unprepared";
    float x[block] = {};
    float* channels[] = { x, x };
    EXPECT_FALSE (engine.process (channels, 2, block)) << "unprepared";

    // Three channels, a rate of 32 kHz and a rate that is not a number are refused. The engine
    // must still accept a valid preparation afterwards, and a second one at another rate.
    EXPECT_FALSE (engine.prepare (3, true, 48000.0));
    EXPECT_FALSE (engine.prepare (2, true, 32000.0));
    EXPECT_FALSE (engine.prepare (2, true, std::nan ("")));
    ASSERT_TRUE (engine.prepare (2, true, 192000.0));
    ASSERT_TRUE (engine.prepare (2, true, 44100.0));

    const auto good = quietDefaults();
    ASSERT_TRUE (engine.setSettings (good, true));
    // Changes one field of a valid setting, so a refusal can be traced to that field alone. Values
    // like -60.1 and 1.01 lie just outside the range.
    const auto bad = [&] (auto change) {
        auto s = good;
        change (s);
        return s;
    };
    // The last entry is not a number. Comparisons with NaN are false, so a range check that looks
    // for values too low or too high would let it through.
    const fet::Settings refused[] = {
        bad ([] (auto& s) { s.input = -60.1f; }),       bad ([] (auto& s) { s.output = 0.1f; }),
        bad ([] (auto& s) { s.attack = 7.1f; }),        bad ([] (auto& s) { s.release = 0.9f; }),
        bad ([] (auto& s) { s.ratio = 5; }),            bad ([] (auto& s) { s.model = -1; }),
        bad ([] (auto& s) { s.sidechainHpf = 19.9f; }), bad ([] (auto& s) { s.mix = 1.01f; }),
        bad ([] (auto& s) { s.headroom = 12.5f; }),     bad ([] (auto& s) { s.input = std::nanf (""); }),
    };
    for (const auto& s : refused)
    {
        EXPECT_FALSE (engine.setSettings (s, false));
        // A refused call must leave all fields as they were, including those that were valid in
        // the refused settings.
        EXPECT_EQ (engine.getSettings(), good);
    }

    // The engine was prepared for two channels and takes just that many. A negative length and a
    // null in either place are refused too, while an empty block is a valid call that does
    // nothing.
    EXPECT_FALSE (engine.process (channels, 1, block)) << "channel count differs";
    EXPECT_FALSE (engine.process (channels, 2, -1));
    float* withNull[] = { x, nullptr };
    EXPECT_FALSE (engine.process (withNull, 2, block));
    EXPECT_FALSE (engine.process (nullptr, 2, block));
    EXPECT_TRUE (engine.process (channels, 2, 0));
}

} // namespace
