/*
 * Drives the compressor engine with synthetic signals and checks its gain law, timing, detector,
 * sound models, state handling and input cleaning. A test fills the fixture's settings, calls
 * prepare, then passes audio through run, which overwrites the signal in place and records
 * gain-reduction readings from the engine's meters. Tests that compare output with input therefore
 * copy the signal before running it. Mid-stream setting changes go through change or setSettings
 * without a new prepare, so they exercise ramps and kept state. Many gain tests use 96 kHz and the
 * "Modern" model, where output divided by input gives the gain directly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "Core/CCL1B/Cl1bEngine.h"
#include "tests/support/Signals.h"

using namespace orvik::cl1b;
using orvik::MeterSnapshot;

namespace
{

using Signal = std::vector<std::vector<float>>;

// Levels of the gain computer's own test signal: a square wave, whose
// absolute value (the detector) is constant.
std::vector<float> square (double amplitude, int numSamples, int halfPeriod = 48)
{
    // The default half period of 48 samples gives +amplitude for samples 0 to 47 and -amplitude
    // for 48 to 95, which is a 1 kHz tone at 96 kHz.
    std::vector<float> out ((std::size_t) numSamples);
    for (int i = 0; i < numSamples; ++i)
        out[(std::size_t) i] = (float) ((i / halfPeriod) % 2 == 0 ? amplitude : -amplitude);
    return out;
}

double fromDb (double dB)
{
    return std::pow (10.0, dB / 20.0);
}

// The gain must be positive, so callers divide samples of equal sign or take absolute values
// first.
double toDb (double gain)
{
    return 20.0 * std::log10 (gain);
}

// "Modern" gives 1.024 times the compressed signal; at 96 kHz and above it
// has neither oversampling nor band limit, so the gain is readable sample by
// sample.
constexpr double modernGain = 1.024;

// The knee offset of the ratio law: the effective threshold lies this far
// below the knob.
double kneeOffset (double ratio)
{
    // The two slopes meet at ratio 4, where both branches give 0.69. Ratio 2 gives 0.62 and ratio
    // 10 gives 0.90, the same factors that appear in the expected reductions.
    const double c = ratio <= 4.0 ? (ratio - 2.0) * 0.035 + 0.62 : (ratio - 4.0) * 0.035 + 0.69;
    // The offset is the level L at which the law removes exactly 1 dB, so a signal at the knob's
    // threshold loses 1 dB. Above the knee C x L = 1 gives L = 1 / C; inside it C x (L + 1.5)^2 /
    // 6 = 1 gives the square root. Ratio 2 takes the first branch (1.61 dB), ratio 10 the second
    // (1.08 dB).
    return 1.0 / c > 1.5 ? 1.0 / c : std::sqrt (6.0 / c) - 1.5;
}

// GoogleTest builds a new fixture for every test, so engine and settings start fresh there. Within
// one test they persist, which is why loops over cases reset settings and call prepare again.
struct Cl1bEngine : ::testing::Test
{
    Engine engine;
    Settings settings;
    // Reading taken after the latest block of run, in dB; positive means the level is being
    // reduced.
    float lastGainReduction = 0.0f;

    // Applies the current settings member, so a test must fill settings before calling this.
    void prepare (int channels, double rate)
    {
        ASSERT_TRUE (engine.prepare (channels, true, rate));
        // The flag is true here and false in change, where the new values are ramped in while
        // audio runs.
        ASSERT_TRUE (engine.setSettings (settings, true));
    }

    // Runs the signal through in blocks (1 sample gives a gain-reduction
    // reading per sample) and keeps the per-block readings.
    std::vector<float> run (Signal& signal, int block = 64, const std::vector<std::vector<float>>* key = nullptr)
    {
        std::vector<float> readings;
        // The first channel sets the length, so the other channels and every key channel must hold
        // at least as many samples.
        const int length = (int) signal[0].size();
        std::vector<float*> pointers (signal.size());
        std::vector<const float*> keyPointers (key != nullptr ? key->size() : 0);
        for (int start = 0; start < length; start += block)
        {
            const int n = std::min (block, length - start);
            for (std::size_t c = 0; c < signal.size(); ++c)
                pointers[c] = signal[c].data() + start;
            if (key != nullptr)
            {
                for (std::size_t c = 0; c < key->size(); ++c)
                    keyPointers[c] = (*key)[c].data() + start;
                // The key has to be set again before each block because its pointers advance in
                // step with the programme's.
                engine.setExternalKey (keyPointers.data(), (int) keyPointers.size());
            }
            // GoogleTest's ASSERT macros need a function returning void; run returns its readings,
            // so it uses EXPECT.
            EXPECT_TRUE (engine.process (pointers.data(), (int) signal.size(), n));
            // Clearing the key keeps the engine from holding pointers into keyPointers or the
            // caller's key after the block, and lets a later run without a key use its own signal
            // as detector.
            engine.setExternalKey (nullptr, 0);
            MeterSnapshot meters;
            engine.fillMeters (meters);
            lastGainReduction = meters[MeterSnapshot::gainReductionDb];
            readings.push_back (lastGainReduction);
        }
        return readings;
    }

    // Stores the new settings as well, so a later prepare in the same test would start from them.
    void change (const Settings& next)
    {
        settings = next;
        ASSERT_TRUE (engine.setSettings (settings, false));
    }
};

TEST_F (Cl1bEngine, SettlesAtTheRatioLawsGainReduction)
{
    // 10 dB over the effective threshold removes C x 10 dB; L relative to
    // the effective threshold, through the knee where |L| < 1.5.
    struct Case
    {
        float ratio;
        double overDb;
        double expectedDb;
    };
    // The knee term is (L + 1.5)^2 / 6: L = 0 gives 0.375, L = 0.75 gives 0.84375 and L = -0.75
    // gives 0.09375, each then multiplied by C. At L = 1.5 it equals 1.5, where the straight line
    // takes over, and below -1.5 nothing is removed.
    const Case cases[] = {
        { 2.0f, 10.0, 6.2 },           { 10.0f, 10.0, 9.0 },           { 4.0f, 10.0, 6.9 },
        { 2.0f, 0.0, 0.375 * 0.62 },   { 10.0f, 0.0, 0.375 * 0.90 },   { 2.0f, 1.5, 1.5 * 0.62 },
        { 2.0f, 0.75, 0.84375 * 0.62 }, { 2.0f, -0.75, 0.09375 * 0.62 }, { 2.0f, -3.0, 0.0 },
    };
    for (const auto& c : cases)
    {
        settings = {};
        settings.threshold = -30.0f;
        settings.ratio = c.ratio;
        settings.timing = timingFixed;
        settings.voicing = true;
        prepare (1, 96000.0);

        // For ratio 2 and 10 dB over, the level is -30 - 1.61 + 10 = -21.61 dB, and the expected
        // reduction is 0.62 x 10 = 6.2 dB.
        const double level = -30.0 - kneeOffset (c.ratio) + c.overDb;
        // Half a second of constant level gives the envelope time to settle, so the last reading
        // is the static value.
        Signal signal { square (fromDb (level), 48000) };
        const auto input = signal;
        run (signal);
        EXPECT_NEAR (lastGainReduction, c.expectedDb, 0.002) << "ratio " << c.ratio << ", " << c.overDb << " dB over";

        // The applied gain agrees with the meter.
        const double gain = std::fabs (signal[0].back()) / (modernGain * std::fabs (input[0].back()));
        EXPECT_NEAR (toDb (gain), -c.expectedDb, 0.002) << "ratio " << c.ratio << ", " << c.overDb << " dB over";
    }
}

// Heavy compression, then a quiet stretch: the fast FIXED release lets go
// while the slow MANUAL release still holds about 27 dB.
struct Cl1bTiming : Cl1bEngine
{
    // At this rate the "Modern" output is not delayed, so gainsOf can pair output and input
    // samples by index.
    static constexpr double rate = 96000.0;
    // This is 20 dB under the threshold set in SetUp, so the quiet signal asks for no reduction
    // and its gain shows just the release of what came before.
    static constexpr double quietDb = -60.0;

    // With these values a -10 dB signal lies 31.08 dB above the effective threshold, so it settles
    // at 0.9 x 31.08, about 28 dB of reduction.
    void SetUp() override
    {
        settings.threshold = -40.0f;
        settings.ratio = 10.0f;
        settings.attack = 0.5f;
        settings.release = 10.0f;
        settings.voicing = true;
    }

    // Per-sample gain, dB, of a quiet signal that does not move the detector.
    std::vector<double> gainsOf (const Signal& in, const Signal& out)
    {
        std::vector<double> gains;
        for (std::size_t i = 0; i < in[0].size(); ++i)
            gains.push_back (toDb (out[0][i] / (modernGain * in[0][i])));
        return gains;
    }
};

TEST_F (Cl1bTiming, SwitchingSystemsCrossFadesWithoutAClick)
{
    settings.timing = timingFixed;
    prepare (1, rate);
    // Half a second of loud signal charges both envelopes; the 0.2 s of quiet that follows is
    // enough for FIXED to release but not for MANUAL.
    Signal loud { square (fromDb (-10.0), (int) rate / 2) };
    run (loud);
    Signal quiet { square (fromDb (quietDb), (int) rate / 5) };
    run (quiet);
    ASSERT_LT (lastGainReduction, 0.1f) << "FIXED has released";

    auto next = settings;
    next.timing = timingManual;
    change (next);
    // 60 ms is twice the length of the fade, which leaves room to read the gain after it has
    // ended.
    Signal after { square (fromDb (quietDb), (int) (0.06 * rate)) };
    const auto input = after;
    run (after);
    const auto gains = gainsOf (input, after);

    const int fade = (int) std::lround (0.03 * rate);
    // Taken 100 samples after the 2880-sample fade, so it shows MANUAL's gain alone.
    const double held = gains[(std::size_t) fade + 100];
    EXPECT_LT (held, -20.0) << "MANUAL's envelope kept running while FIXED was heard";
    double largestStep = 0.0;
    for (std::size_t i = 1; i < gains.size(); ++i)
        largestStep = std::max (largestStep, std::fabs (gains[i] - gains[i - 1]));
    EXPECT_LT (largestStep, 0.05) << "a linear 30 ms cross-fade moves about 0.01 dB per sample";
    // The midpoint shows that the fade is linear in dB: from 0 to -27 dB it passes -13.5 dB,
    // whereas a fade between the linear gains would be near -5.6 dB there.
    EXPECT_NEAR (gains[(std::size_t) fade / 2], held / 2.0, 2.0) << "halfway through the fade";
    EXPECT_NEAR (gains[(std::size_t) fade], held, 0.05) << "the fade is over after 30 ms";
}

TEST_F (Cl1bTiming, EnvelopesRunWhileTheirSystemIsNotHeard)
{
    // Steady compression under FIXED: MANUAL has reached the same value, so
    // the switch changes nothing.
    settings.timing = timingFixed;
    prepare (1, rate);
    Signal loud { square (fromDb (-10.0), (int) rate) };
    run (loud);
    const float before = lastGainReduction;
    // Guards against a trivial pass, since two envelopes resting at zero would agree as well.
    ASSERT_GT (before, 20.0f);

    auto next = settings;
    next.timing = timingManual;
    change (next);
    // 50 ms covers the 30 ms cross-fade and 20 ms after it, with one reading per sample.
    Signal more { square (fromDb (-10.0), (int) (0.05 * rate)) };
    const auto readings = run (more, 1);
    for (const float r : readings)
        ASSERT_NEAR (r, before, 0.01f);
}

TEST_F (Cl1bTiming, FixManFollowsTheSlowerSystem)
{
    // Bursts with gaps: FIXED attacks faster, MANUAL (a 2 s release knob)
    // lets go more slowly, so the larger envelope changes sides.
    Signal programme { square (fromDb (-10.0), (int) (0.1 * rate)) };
    // A copy is needed because the loop grows programme[0], and inserting a range of a vector into
    // that same vector is not allowed.
    const auto burst = programme[0];
    const auto gap = square (fromDb (quietDb), (int) (0.05 * rate));
    for (int k = 0; k < 2; ++k)
    {
        programme[0].insert (programme[0].end(), gap.begin(), gap.end());
        programme[0].insert (programme[0].end(), burst.begin(), burst.begin() + (long) (0.01 * rate));
    }

    // Indexed by the timing constants, so the three values must be distinct and lie in 0 to 2.
    std::vector<float> readings[3];
    for (const int timing : { timingFixed, timingManual, timingFixMan })
    {
        settings.timing = timing;
        settings.release = 2.0f;
        // Preparing before each pass starts all three systems from the same state, so their
        // readings can be compared sample by sample.
        prepare (1, rate);
        auto signal = programme;
        readings[timing] = run (signal, 1);
    }

    int fixedLarger = 0, manualLarger = 0;
    for (std::size_t i = 0; i < readings[0].size(); ++i)
    {
        const float f = readings[timingFixed][i], m = readings[timingManual][i], x = readings[timingFixMan][i];
        const float larger = std::max (f, m);
        // The combined system may hold slightly more than either system alone, but not less.
        ASSERT_GE (x, larger - 1e-4f) << i;
        // Closeness is checked only where one system clearly leads; near a crossing just the lower
        // bound above applies.
        if (std::fabs (f - m) > 0.5f)
        {
            ASSERT_NEAR (x, larger, 0.05f) << i;
            ++(f > m ? fixedLarger : manualLarger);
        }
    }
    // Both counts must be reached, otherwise the test would pass without the lead having changed
    // sides. FIXED leads only during short attacks, hence the much smaller minimum.
    EXPECT_GT (fixedLarger, 10);
    EXPECT_GT (manualLarger, 1000);
}

TEST_F (Cl1bEngine, LinkingGivesTheQuietChannelTheOthersReduction)
{
    for (const bool linked : { true, false })
    {
        settings = {};
        settings.threshold = -30.0f;
        settings.ratio = 4.0f;
        settings.timing = timingFixed;
        settings.voicing = true;
        settings.linking = linked;
        prepare (2, 96000.0);
        // The quiet channel is 40 dB under the threshold and earns no reduction itself. The loud
        // one is 20 dB over, which at ratio 4 gives 0.69 x 21.45, about 14.8 dB.
        Signal signal { square (fromDb (-10.0), 48000), square (fromDb (-70.0), 48000) };
        const auto input = signal;
        run (signal);
        const double loudGain = toDb (signal[0].back() / (modernGain * input[0].back()));
        const double quietGain = toDb (signal[1].back() / (modernGain * input[1].back()));
        EXPECT_LT (loudGain, -10.0);
        if (linked)
            EXPECT_NEAR (quietGain, loudGain, 0.001);
        else
            EXPECT_NEAR (quietGain, 0.0, 0.001);
    }
}

TEST_F (Cl1bEngine, SidechainLowCutTakesBassOutOfTheDetector)
{
    // Indexed by the low-cut constants, so they must be distinct and lie in 0 to 2.
    float reductions[3];
    for (const int cut : { lowCutOff, lowCut80Hz, lowCut220Hz })
    {
        settings = {};
        settings.threshold = -40.0f;
        settings.timing = timingFixed;
        settings.voicing = true;
        settings.sidechainLowCut = cut;
        prepare (1, 96000.0);
        Signal signal { orvik::testing::sine (30.0, 96000.0, 96000, 0.3) };
        // A 30 Hz cycle is 3200 samples, or 50 blocks of 64, so the last 200 readings span four
        // cycles. The maximum is used because the reduction can ripple with the rectified sine.
        const auto readings = run (signal);
        // The largest reduction over the last few cycles.
        reductions[cut] = *std::max_element (readings.end() - 200, readings.end());
    }
    EXPECT_GT (reductions[lowCutOff], reductions[lowCut80Hz] + 3.0f);
    EXPECT_GT (reductions[lowCut80Hz], reductions[lowCut220Hz] + 3.0f);
}

TEST_F (Cl1bEngine, ExternalKeyReplacesTheDetector)
{
    settings.threshold = -30.0f;
    settings.timing = timingFixed;
    settings.voicing = true;
    const int length = 48000;

    // Reference: the loud signal as its own detector.
    prepare (1, 96000.0);
    Signal loud { square (fromDb (-10.0), length) };
    run (loud);
    const float reference = lastGainReduction;
    ASSERT_GT (reference, 10.0f);

    // A mono engine keyed by two channels uses the louder one, either way round.
    const std::vector<std::vector<float>> keys[] = { { square (fromDb (-70.0), length), square (fromDb (-10.0), length) },
                                                     { square (fromDb (-10.0), length), square (fromDb (-70.0), length) } };
    for (const auto& key : keys)
    {
        prepare (1, 96000.0);
        // At -70 dB the programme is far below the threshold, so any reduction measured here must
        // come from the key.
        Signal quiet { square (fromDb (-70.0), length) };
        run (quiet, 64, &key);
        EXPECT_NEAR (lastGainReduction, reference, 0.001f);
    }

    // A silent key holds a loud programme uncompressed.
    prepare (2, 96000.0);
    Signal programme { square (fromDb (-10.0), length), square (fromDb (-10.0), length) };
    // One key channel serves a two-channel engine here, and silence must override the programme,
    // which would be compressed if it were its own detector.
    const std::vector<std::vector<float>> silent { std::vector<float> ((std::size_t) length, 0.0f) };
    run (programme, 64, &silent);
    EXPECT_EQ (lastGainReduction, 0.0f);
}

TEST_F (Cl1bEngine, ParallelZeroAndBypassGiveTheDelayedDry)
{
    constexpr double rate = 48000.0;
    constexpr int latency = 47;
    const int length = 9600;
    settings.threshold = -50.0f;
    settings.parallel = 0.0f;
    prepare (2, rate);
    auto signal = orvik::testing::musicLike (rate, length, 2, 3);
    const auto input = signal;
    run (signal);
    // The comparison is exact, so the dry path must return the input bit for bit, 47 samples late.
    // The first 47 outputs precede the input and are skipped.
    for (int c = 0; c < 2; ++c)
        for (int i = latency; i < length; ++i)
            ASSERT_EQ (signal[(std::size_t) c][(std::size_t) i], input[(std::size_t) c][(std::size_t) (i - latency)]) << i;

    // Full wet, then bypass: the output fades to the delayed dry over 10 ms
    // and is exactly the dry from then on.
    settings.parallel = 1.0f;
    prepare (2, rate);
    // Different audio fills the delay and the wet path before bypass is switched on. Its tail
    // occupies the first 47 outputs, which is why the comparison below also starts at latency.
    auto before = orvik::testing::musicLike (rate, length, 2, 5);
    run (before);
    auto next = settings;
    next.bypass = true;
    change (next);
    signal = input;
    run (signal);
    const int fade = (int) std::lround (0.01 * rate);
    // Stays at -1 if the output equals the dry from the start, which fails the first check below.
    int lastDifferent = -1;
    for (int i = latency; i < length; ++i)
        if (signal[0][(std::size_t) i] != input[0][(std::size_t) (i - latency)])
            lastDifferent = i;
    // The fade lasts 480 samples, so the last difference must fall in 460 to 479. The margin of 20
    // allows for final steps whose wet share is too small to change the rounded sample.
    EXPECT_GE (lastDifferent, fade - 20) << "the bypass fades in, it does not jump";
    EXPECT_LT (lastDifferent, fade) << "and is the plain dry once the fade is over";
}

TEST_F (Cl1bEngine, BadInputSamplesAreSanitised)
{
    // Non-finite becomes 0, anything else is clamped to +-64.
    struct Case
    {
        float bad;
        float same;
    };
    const Case cases[] = { { std::numeric_limits<float>::quiet_NaN(), 0.0f },
                           { std::numeric_limits<float>::infinity(), 0.0f },
                           { -std::numeric_limits<float>::infinity(), 0.0f },
                           { 100.0f, 64.0f },
                           { -1e30f, -64.0f } };
    for (const auto& c : cases)
    {
        auto a = orvik::testing::musicLike (48000.0, 4800, 2, 7);
        auto b = a;
        // The channels are hit at different positions, so each has to be cleaned on its own.
        a[0][1000] = a[1][1200] = c.bad;
        b[0][1000] = b[1][1200] = c.same;

        prepare (2, 48000.0);
        run (a);
        prepare (2, 48000.0);
        run (b);
        // Comparing the whole output also catches lasting damage: a NaN caught in a recursive
        // filter or envelope would spoil later samples, and NaN compares unequal to itself.
        EXPECT_EQ (a, b) << c.bad;
    }
}

TEST_F (Cl1bEngine, OutputDoesNotDependOnTheBlockSize)
{
    // The engine works on chunks of its blocks; any block size, including
    // sizes that split chunks and vectors, must give the same samples. Each
    // case runs 0.25 s, changes its settings with a ramp, and runs 0.25 s
    // more, so the ramped paths are covered too.
    struct Case
    {
        int channels;
        double rate;
        bool key;
        Settings first, second;
    };
    Settings keyed;
    keyed.threshold = -40.0f;
    keyed.sidechainLowCut = lowCut220Hz;
    keyed.voicing = true;
    keyed.timing = timingFixMan;
    Settings keyedNext = keyed;
    keyedNext.timing = timingFixed;
    keyedNext.voicing = false;
    keyedNext.inputTrim = 6.0f;
    Settings plainNext;
    plainNext.timing = timingFixMan;
    plainNext.outputVolume = 4.0f;
    plainNext.parallel = 0.6f;
    plainNext.linking = false;
    const Case cases[] = { { 2, 48000.0, false, Settings {}, plainNext },
                           { 1, 44100.0, true, keyed, keyedNext },
                           { 2, 96000.0, true, keyed, keyedNext } };
    for (const auto& c : cases)
    {
        // 12000 and 11025 samples are not multiples of 64, so the settings change also arrives
        // after a partial block.
        const int half = (int) (0.25 * c.rate);
        const auto key = orvik::testing::musicLike (c.rate, 2 * half, 2, 5);
        // run reads a key from its first sample, so the key is cut where the programme is cut to
        // stay aligned with it.
        const std::vector<std::vector<float>> keyHalves[2] = {
            { std::vector<float> (key[0].begin(), key[0].begin() + half), std::vector<float> (key[1].begin(), key[1].begin() + half) },
            { std::vector<float> (key[0].begin() + half, key[0].end()), std::vector<float> (key[1].begin() + half, key[1].end()) }
        };
        Signal reference;
        // The first size, 64, supplies the reference for the others.
        for (const int block : { 64, 1, 7, 33, 100, 257 })
        {
            // Needed on every pass because change has replaced settings with the second set.
            settings = c.first;
            prepare (c.channels, c.rate);
            // Generated anew for each block size, since run overwrites its signal.
            Signal parts[2] = { orvik::testing::musicLike (c.rate, half, c.channels, 3),
                                orvik::testing::musicLike (c.rate, half, c.channels, 4) };
            run (parts[0], block, c.key ? &keyHalves[0] : nullptr);
            change (c.second);
            run (parts[1], block, c.key ? &keyHalves[1] : nullptr);
            Signal out = parts[0];
            for (std::size_t ch = 0; ch < out.size(); ++ch)
                out[ch].insert (out[ch].end(), parts[1][ch].begin(), parts[1][ch].end());
            if (reference.empty())
                reference = out;
            else
                EXPECT_EQ (out, reference) << c.channels << " channels at " << c.rate << " Hz, blocks of " << block;
        }
    }
}

TEST_F (Cl1bEngine, PrepareLeavesNoTraceOfEarlierAudio)
{
    // Everything with state: oversampling, key, band limit, low cut,
    // colouring filters and envelopes.
    settings.threshold = -40.0f;
    settings.sidechainLowCut = lowCut80Hz;
    settings.voicing = true;
    settings.parallel = 0.7f;
    const std::vector<std::vector<float>> key = orvik::testing::musicLike (48000.0, 48000, 2, 1);

    prepare (2, 48000.0);
    auto fresh = orvik::testing::musicLike (48000.0, 9600, 2, 2);
    run (fresh, 64, &key);

    prepare (2, 48000.0);
    auto noise = orvik::testing::musicLike (48000.0, 48000, 2, 9);
    run (noise, 64, &key);
    // Switching the model gives the "Hardware" filters a history too; running without a key also
    // feeds the detector from the programme.
    settings.voicing = false;
    ASSERT_TRUE (engine.setSettings (settings, false));
    run (noise);
    // Restored before prepare, so the last pass has the same configuration as the first and only
    // leftover state could make them differ.
    settings.voicing = true;
    prepare (2, 48000.0);
    auto again = orvik::testing::musicLike (48000.0, 9600, 2, 2);
    run (again, 64, &key);

    // Exact equality is intended: even a tiny remainder in a filter or envelope would show.
    EXPECT_EQ (fresh, again);
}

TEST_F (Cl1bEngine, ReturningToModernStartsTheBandLimitAfresh)
{
    // Leave "Modern" while loud, so the band limit's history is full when
    // it stops; a long silent "Hardware" stretch lets every other state
    // decay. Back in "Modern", silence must stay silent.
    constexpr double rate = 48000.0;
    settings.voicing = true;
    prepare (2, rate);
    auto loud = orvik::testing::musicLike (rate, (int) (0.2 * rate), 2, 4);
    run (loud);
    auto next = settings;
    next.voicing = false;
    change (next);
    // Loud audio continues through the change, so the band limit stops on a full history rather
    // than a faded one.
    loud = orvik::testing::musicLike (rate, (int) (0.1 * rate), 2, 6);
    run (loud);
    Signal silence (2, std::vector<float> ((std::size_t) rate, 0.0f));
    run (silence);

    next.voicing = true;
    change (next);
    // The input is zero, so anything audible here would be old history released when the band
    // limit restarts.
    Signal after (2, std::vector<float> ((std::size_t) (0.05 * rate), 0.0f));
    run (after);
    for (const auto& ch : after)
        for (const float x : ch)
            ASSERT_LT (std::fabs (x), 1e-6f);
}

TEST_F (Cl1bEngine, SoundModelsDifferWhereTheyShould)
{
    // "Modern" band-limits below 88.2 kHz; "Hardware" rolls off at 25 kHz and
    // blocks DC.
    struct Case
    {
        double rate;
        bool bandLimited;
    };
    // 88.1 kHz sits just under the limit and must still be filtered; 96 kHz must pass 21 kHz
    // unchanged.
    const Case cases[] = { { 44100.0, true }, { 88100.0, true }, { 96000.0, false } };
    for (const auto& c : cases)
    {
        settings = {};
        settings.voicing = true;
        const int length = (int) c.rate / 2;
        double levels[2];
        for (const int k : { 0, 1 })
        {
            prepare (1, c.rate);
            Signal signal { orvik::testing::sine (k == 0 ? 1000.0 : 21000.0, c.rate, length, 0.01) };
            run (signal);
            // Only the second half is summed, after the filters have settled. It lasts 0.25 s, a
            // whole number of cycles for both tones, so the difference in level is the difference
            // in filter gain.
            double energy = 0.0;
            for (int i = length / 2; i < length; ++i)
                energy += (double) signal[0][(std::size_t) i] * signal[0][(std::size_t) i];
            levels[k] = 10.0 * std::log10 (energy);
        }
        if (c.bandLimited)
            EXPECT_LT (levels[1] - levels[0], -50.0) << c.rate;
        else
            EXPECT_NEAR (levels[1] - levels[0], 0.0, 0.01) << c.rate;
    }

    // "Hardware" rolls off with a second-order low-pass whose -3 dB corner
    // is 25 kHz; "Modern" does not.
    for (const bool modern : { false, true })
    {
        settings = {};
        settings.voicing = modern;
        double levels[2];
        for (const int k : { 0, 1 })
        {
            prepare (1, 192000.0);
            Signal signal { orvik::testing::sine (k == 0 ? 1000.0 : 25000.0, 192000.0, 96000, 0.01) };
            run (signal);
            double energy = 0.0;
            for (int i = 48000; i < 96000; ++i)
                energy += (double) signal[0][(std::size_t) i] * signal[0][(std::size_t) i];
            levels[k] = 10.0 * std::log10 (energy);
        }
        // At the corner the power is halved: 10 x log10(0.5) = -3.01 dB.
        EXPECT_NEAR (levels[1] - levels[0], modern ? 0.0 : -3.01, 0.05) << (modern ? "Modern" : "Hardware");
    }

    for (const bool modern : { false, true })
    {
        settings = {};
        settings.voicing = modern;
        prepare (1, 96000.0);
        // One second of constant 0.01 lets the DC block settle: "Modern" must end at 0.01024,
        // "Hardware" within 1 percent of the input from zero.
        Signal dc { std::vector<float> (96000, 0.01f) };
        run (dc);
        if (modern)
            EXPECT_NEAR (dc[0].back(), 0.01 * modernGain, 1e-6);
        else
            EXPECT_NEAR (dc[0].back(), 0.0, 1e-4);
    }
}

} // namespace
