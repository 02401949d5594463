#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Core/CVeskel/VeskelEngine.h"
#include "Core/CVeskel/VeskelEngineAdapter.h"
#include "Core/CVeskel/VeskelParameters.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik::veskel;
using namespace orvik::veskel::testing;
using orvik::VeskelEngineAdapter;

namespace
{

constexpr double rate = 48000.0;

using Signal = std::vector<std::vector<float>>;

// Runs the engine pair in blocks of `block` samples.
void runEngine (Engine& e, Signal& x, int block, int from = 0, int to = -1)
{
    const int length = to < 0 ? (int) x[0].size() : to;
    for (int start = from; start < length; start += block)
    {
        const int n = std::min (block, length - start);
        float* p[2] = { x[0].data() + start, x.size() > 1 ? x[1].data() + start : nullptr };
        ASSERT_TRUE (e.process (p, (int) x.size(), n, nullptr, 0));
    }
}

bool runAdapter (VeskelEngineAdapter& a, Signal& x, const std::vector<float>& values, int block = 64, int from = 0, int to = -1,
                 bool bypass = false)
{
    const int length = to < 0 ? (int) x[0].size() : to;
    for (int start = from; start < length; start += block)
    {
        const int n = std::min (block, length - start);
        float* p[2] = { x[0].data() + start, x.size() > 1 ? x[1].data() + start : nullptr };
        if (! a.process (p, (int) x.size(), n, values.data(), values.size(), bypass))
            return false;
    }
    return true;
}

int impulsePeak (const Signal& x)
{
    int at = 0;
    for (int i = 0; i < (int) x[0].size(); ++i)
        if (std::fabs (x[0][(std::size_t) i]) > std::fabs (x[0][(std::size_t) at]))
            at = i;
    return at;
}

Settings withBands()
{
    Settings s;
    s.bands[0] = makeBand (bell, 300.0, 4.0, 1.2);
    s.bands[1] = makeBand (highShelf, 6000.0, -3.0);
    return s;
}

TEST (VeskelEngine, PreparationLimitsCompanionAndSwitchLength)
{
    struct RateCase
    {
        double rate;
        int channels;
        bool ok;
    };
    const RateCase rates[] = { { 44100.0, 2, true }, { 44099.0, 2, false }, { 192000.0, 1, true }, { 192001.0, 2, false },
                               { 48000.0, 3, false }, { std::numeric_limits<double>::quiet_NaN(), 2, false } };
    for (const auto& c : rates)
    {
        VeskelEngineAdapter a;
        const auto values = VeskelValues().values;
        const auto r = a.prepare (64, c.channels, values.data(), values.size(), c.rate, false);
        EXPECT_EQ (r.wasOk(), c.ok) << c.rate << " Hz, " << c.channels << " ch";
        if (! c.ok)
        {
            EXPECT_EQ (r.getErrorMessage(), "Invalid C-Veskel configuration");
        }
    }

    struct CompanionCase
    {
        const char* name;
        int phaseMode, character;
        bool dynamicBand;
        bool companion;
    };
    const CompanionCase companions[] = {
        { "Zero Latency, Clean", 0, 0, false, false },
        { "Zero Latency, Subtle", 0, 1, false, true },
        { "Linear Phase with the convolver, Warm", 2, 2, false, false },
        { "Linear Phase with a dynamic band (spectral path)", 2, 0, true, true },
    };
    for (const auto& c : companions)
    {
        Engine e;
        Settings s = withBands();
        s.phaseMode = c.phaseMode;
        s.character = c.character;
        if (c.dynamicBand)
            s.bands[0] = dynamicBand (s.bands[0], -20.0, -6.0);
        ASSERT_TRUE (e.preparePair (2, s, rate)) << c.name;
        EXPECT_EQ (e.companion != nullptr, c.companion) << c.name;
    }

    for (const auto& [fs, length] : { std::pair { 44100.0, 882 }, { 48000.0, 960 }, { 96000.0, 1920 }, { 192000.0, 3840 } })
    {
        Engine e;
        ASSERT_TRUE (e.preparePair (2, Settings {}, fs));
        EXPECT_EQ (e.switchLength, length) << fs;
    }
}

// The reported latency is the delay of an impulse in every mode the plan
// knows, at every rate class.
TEST (VeskelEngine, LatencyIsTheImpulseDelayInEveryMode)
{
    struct Case
    {
        const char* name;
        int phaseMode, resolution;
        bool dynamic, spectral;
        double rate;
        int latency;
    };
    const Case cases[] = {
        { "Zero Latency", 0, 1, false, false, 48000.0, 0 },
        { "Zero Latency, spectral band", 0, 1, true, true, 48000.0, 4096 },
        { "Zero Latency, spectral band at Maximum (no spectral path)", 0, 4, true, true, 48000.0, 0 },
        { "Natural Phase", 1, 1, false, false, 44100.0, 64 },
        { "Natural Phase at 96 kHz", 1, 1, false, false, 96000.0, 128 },
        { "Natural Phase, spectral band, Low", 1, 0, true, true, 192000.0, 8448 },
        { "Linear Phase, Low", 2, 0, false, false, 48000.0, 3072 },
        { "Linear Phase, Medium, a dynamic band", 2, 1, true, false, 48000.0, 5120 },
        { "Linear Phase, Maximum", 2, 4, false, false, 88200.0, 133120 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Settings s = withBands();
        s.phaseMode = c.phaseMode;
        s.resolution = c.resolution;
        if (c.dynamic)
        {
            s.bands[0] = dynamicBand (s.bands[0], -20.0, -6.0);
            s.bands[0].spectral = c.spectral;
        }
        Engine e;
        ASSERT_TRUE (e.preparePair (2, s, c.rate));
        EXPECT_EQ (e.activeInstance().plan.latency, c.latency);
        Signal x (2, std::vector<float> ((std::size_t) c.latency + 2048, 0.0f));
        x[0][0] = x[1][0] = 0.5f;
        runEngine (e, x, 64);
        EXPECT_EQ (impulsePeak (x), c.latency);
    }
}

// Block size does not show in the output: the same signal in blocks of 1,
// 64, 300 and 1000 samples, on the direct path, on the latent ones (Natural
// Phase with a soloed band, the convolver, the spectral path in each mode),
// through a change of settings at a common block boundary: a bank fade, a
// correction designed and faded in, a kernel build swapped in, an instance
// switch.
TEST (VeskelEngine, BlockSizeDoesNotShow)
{
    Settings zero = withBands();
    zero.bands[2] = dynamicBand (makeBand (bell, 2000.0, 0.0, 2.0, 96.0), -30.0, -9.0);
    zero.outputLevel = -2.0;
    auto latent = zero;
    latent.phaseMode = 1;
    latent.soloBand = 1;
    auto linear = zero;
    linear.phaseMode = 2;
    linear.resolution = 0;
    linear.bands[2].dynamic = false;
    auto spectral = zero;
    spectral.resolution = 0;
    spectral.bands[2].spectral = true;
    auto naturalSpectral = spectral;
    naturalSpectral.phaseMode = 1;
    auto linearSpectral = zero;
    linearSpectral.phaseMode = 2;
    linearSpectral.resolution = 0;
    for (const auto* s : { &zero, &latent, &linear, &spectral, &naturalSpectral, &linearSpectral })
    {
        auto changed = *s;
        changed.bands[0].gain = -5.0;
        changed.outputPan = 30.0;
        Signal reference;
        for (const int block : { 1, 64, 300, 1000 })
        {
            Engine e;
            ASSERT_TRUE (e.preparePair (2, *s, rate));
            auto x = orvik::testing::musicLike (rate, 36000, 2, 12);
            runEngine (e, x, block, 0, 12000);
            ASSERT_TRUE (e.updateConfiguration (changed, false));
            runEngine (e, x, block, 12000);
            EXPECT_FALSE (e.busy() || e.switchRunning()) << "the change has played out";
            if (reference.empty())
                reference = x;
            else
                EXPECT_EQ (largestDifference (reference, x), 0.0f) << "mode " << s->phaseMode << ", blocks of " << block;
        }
    }
}

// Bypass with latency: prepared bypassed the output is the aligned dry
// signal from the first sample; switched on while playing it ramps over
// 20 ms onto the dry signal delayed by the latency.
TEST (VeskelEngine, BypassWithLatencyStaysAligned)
{
    Settings s = withBands();
    s.phaseMode = 2;
    s.resolution = 0; // 3072 samples at 48 kHz
    s.bypass = 1;
    s.outputLevel = -6.0; // so that the processed signal differs from the dry one
    const double g = std::pow (10.0, -6.0 / 20.0);
    const auto dry = orvik::testing::musicLike (rate, 12000, 2, 2);
    {
        Engine e;
        ASSERT_TRUE (e.preparePair (2, s, rate));
        auto x = dry;
        runEngine (e, x, 64);
        for (int i = 0; i < 12000; ++i)
            ASSERT_EQ (x[0][(std::size_t) i], i < 3072 ? 0.0f : dry[0][(std::size_t) (i - 3072)]) << i;
    }
    {
        auto playing = s;
        playing.bypass = 0;
        Engine e;
        ASSERT_TRUE (e.preparePair (2, playing, rate));
        auto x = dry;
        runEngine (e, x, 64, 0, 4096);
        ASSERT_TRUE (e.updateConfiguration (s, false));
        runEngine (e, x, 64, 4096);
        for (int i = 4096 + 960; i < 12000; ++i)
            ASSERT_EQ (x[0][(std::size_t) i], dry[0][(std::size_t) (i - 3072)]) << i;
        // What the module plays unbypassed: the convolver's bands at -6 dB.
        Engine reference;
        ASSERT_TRUE (reference.preparePair (2, playing, rate));
        auto processed = dry;
        runEngine (reference, processed, 64);
        // Half way along the ramp: processed and dry in equal parts (the
        // mix after 480 steps of 1/960, in double, rounded to float).
        const double d = dry[0][4096 + 479 - 3072];
        const double p = processed[0][4096 + 479];
        EXPECT_NEAR (x[0][4096 + 479], p + (d - p) * 0.5, 1e-7);
        EXPECT_EQ (x[0][4000], processed[0][4000]) << "before the switch";
        // The processed signal is not the dry one: the ramp had work to do.
        EXPECT_GT (std::fabs (p - d), 1e-3);
        EXPECT_GT (std::fabs (p - g * d), 1e-4) << "the bands play";
    }
}

// Soloing a Left band in stereo: the right channel fades to silence over
// 20 ms while the left plays the band's solo filter.
TEST (VeskelEngine, SoloedLeftBandSilencesTheRightOverTwentyMilliseconds)
{
    Settings s;
    s.bands[3] = makeBand (bell, 1000.0, -6.0, 2.0, 12.0, left);
    Engine e;
    ASSERT_TRUE (e.preparePair (2, s, rate));
    auto soloed = s;
    soloed.soloBand = 3;
    const auto input = orvik::testing::musicLike (rate, 9600, 2, 4);
    auto x = input;
    runEngine (e, x, 64, 0, 960);
    ASSERT_TRUE (e.updateConfiguration (soloed, false));
    runEngine (e, x, 64, 960);

    BandDesign solo;
    designSoloFilter (solo, s.bands[3], rate);
    // The right channel: the input scaled by the falling mix (the band does
    // nothing to the right), then silence.
    for (const int n : { 1, 480, 959 })
        EXPECT_NEAR (x[1][(std::size_t) (960 + n - 1)], input[1][(std::size_t) (960 + n - 1)] * (1.0 - n / 960.0), 1e-6) << n;
    for (int i = 960 + 960; i < 9600; ++i)
        ASSERT_EQ (x[1][(std::size_t) i], 0.0f) << i;
    // The left channel after the ramp is the solo filter of the input
    // (started at the change).
    double state[16][4] {};
    for (int i = 960; i < 9600; ++i)
    {
        double v = input[0][(std::size_t) i];
        for (int k = 0; k < solo.count; ++k)
        {
            const auto& q = solo.sections[(std::size_t) k];
            double* m = state[k];
            const double y = q.b0 * v + q.b1 * m[0] + q.b2 * m[1] - q.a1 * m[2] - q.a2 * m[3];
            m[1] = m[0], m[0] = v, m[3] = m[2], m[2] = y;
            v = y;
        }
        if (i >= 1920)
        {
            ASSERT_NEAR (x[0][(std::size_t) i], v, 1e-6) << i;
        }
    }
}

TEST (VeskelEngine, RefusalsAndListenChoice)
{
    // A NaN in Natural Phase: a 0 in the aligned dry signal, no NaN out.
    Settings s = withBands();
    s.phaseMode = 1;
    s.bypass = 1;
    Engine e;
    ASSERT_TRUE (e.preparePair (2, s, rate));
    auto x = orvik::testing::musicLike (rate, 2048, 2, 3);
    const auto input = x;
    x[0][100] = std::numeric_limits<float>::quiet_NaN();
    runEngine (e, x, 64);
    EXPECT_EQ (x[0][164], 0.0f);
    EXPECT_EQ (x[0][165], input[0][101]);
    for (const auto v : x[0])
        ASSERT_TRUE (std::isfinite (v));

    // Equal stereo pointers are refused and the block left alone.
    std::vector<float> a (64, 0.25f);
    float* same[2] = { a.data(), a.data() };
    EXPECT_FALSE (e.process (same, 2, 64, nullptr, 0));
    EXPECT_FALSE (e.process (same, 1, 64, nullptr, 0)) << "wrong channel count";
    EXPECT_EQ (a, std::vector<float> (64, 0.25f));

    // A listen index outside -1..23 changes nothing.
    Engine f;
    ASSERT_TRUE (f.preparePair (2, withBands(), rate));
    f.setListenBand (0);
    EXPECT_TRUE (f.soloActive);
    f.setListenBand (24);
    EXPECT_EQ (f.soloIndex, 0);
    f.setListenBand (5); // an inactive band: nothing to hear
    EXPECT_FALSE (f.soloActive);
}

// With a companion (a character stage outside the convolver), a change of
// two bands and a global is prepared on the idle instance from rest and
// cross-faded in after the latency: W = 3, T = W + 960 at 48 kHz.
TEST (VeskelEngine, InstanceSwitchFollowsItsTiming)
{
    Settings s = withBands();
    s.character = 1;
    auto next = s;
    next.bands[0].gain = 9.0;
    next.bands[1].frequency = 3000.0;
    next.outputLevel = -3.0;

    Engine e;
    ASSERT_TRUE (e.preparePair (2, s, rate));
    ASSERT_NE (e.companion, nullptr);
    EXPECT_TRUE (e.needsCompanionSwitch (s, next));
    auto one = s;
    one.bands[0].gain = 9.0;
    EXPECT_FALSE (e.needsCompanionSwitch (s, one)) << "one band: in place";

    const auto input = orvik::testing::musicLike (rate, 9600, 2, 8);
    auto x = input;
    runEngine (e, x, 64, 0, 1024);
    ASSERT_TRUE (e.updateConfiguration (next, false));
    EXPECT_EQ (e.switchPosition, 0);
    EXPECT_FALSE (e.updateConfiguration (s, false)) << "refused while the switch runs";

    // What the two instances play on their own: the old one carrying on,
    // the new one started from rest at the switch.
    Engine old, fresh;
    ASSERT_TRUE (old.preparePair (2, s, rate));
    ASSERT_TRUE (fresh.preparePair (2, next, rate));
    auto y = input, z = input;
    runEngine (old, y, 64);
    runEngine (fresh, z, 64, 1024);

    runEngine (e, x, 64, 1024, 1024 + 3 + 960);
    EXPECT_EQ (e.switchPosition, -1);
    EXPECT_TRUE (e.companionActive);
    runEngine (e, x, 64, 1024 + 963);
    for (int p = 0; p < 1200; ++p)
    {
        const auto i = (std::size_t) (1024 + p);
        const double w = p < 3 ? 0.0 : std::min (1.0, (p - 3 + 1) / 960.0);
        const double expected = (1.0 - w) * y[0][i] + w * z[0][i];
        ASSERT_NEAR (x[0][i], expected, 1e-6) << p;
    }
}

// Zero Latency with a spectral band (frame 4096 at Medium, 48 kHz): a
// change of a static band and of the spectral band's threshold goes to the
// idle instance, whose frames fall half a hop from the active one's, and
// is heard after W = 960 + 4096 samples, over the 960 that follow: 6016 in
// all, read off the output against what each configuration plays alone.
TEST (VeskelEngine, ZeroLatencySwitchWithASpectralBand)
{
    Settings s;
    s.bands[0] = makeBand (bell, 500.0, 4.0, 1.0);
    s.bands[5] = dynamicBand (makeBand (bell, 2500.0, 0.0, 1.0), -40.0, -9.0);
    s.bands[5].spectral = true;
    auto next = s;
    next.bands[0].gain = 10.0;
    next.bands[5].threshold = -20.0;

    Engine e;
    ASSERT_TRUE (e.preparePair (2, s, rate));
    ASSERT_EQ (e.plan.latency, 4096);
    ASSERT_NE (e.companion, nullptr);
    EXPECT_TRUE (e.needsCompanionSwitch (s, next));

    const int start = 1024 + 300; // not on a hop
    const auto input = orvik::testing::musicLike (rate, 16000, 2, 21);
    auto x = input;
    runEngine (e, x, 64, 0, start);
    EXPECT_GT (e.gainReductionDb(), 1.0) << "the spectral band cuts, and the reading shows it";
    EXPECT_DOUBLE_EQ (e.gainReductionDb(), e.spectral.reductionDb());
    const int offset = (e.spectral.hop / 2 + e.spectral.hopCounter) % e.spectral.hop;
    ASSERT_TRUE (e.updateConfiguration (next, false));
    runEngine (e, x, 64, start);
    EXPECT_FALSE (e.switchRunning());
    EXPECT_TRUE (e.companionActive);

    Engine old, fresh;
    ASSERT_TRUE (old.preparePair (2, s, rate));
    ASSERT_TRUE (fresh.preparePair (2, next, rate));
    fresh.resetSpectralDynamics (offset);
    auto y = input, z = input;
    runEngine (old, y, 64);
    runEngine (fresh, z, 64, start);

    int firstNotOld = -1, lastNotNew = -1;
    for (int i = start; i < 16000; ++i)
    {
        const bool isOld = x[0][(std::size_t) i] == y[0][(std::size_t) i] && x[1][(std::size_t) i] == y[1][(std::size_t) i];
        const bool isNew = x[0][(std::size_t) i] == z[0][(std::size_t) i] && x[1][(std::size_t) i] == z[1][(std::size_t) i];
        if (! isOld && firstNotOld < 0)
            firstNotOld = i;
        if (! isNew)
            lastNotNew = i;
    }
    EXPECT_EQ (firstNotOld - start, 960 + 4096) << "heard after W";
    EXPECT_EQ (lastNotNew - start, 6014) << "the last of the 6016 samples is the new instance's alone";
    for (int p = 5056; p < 6016; ++p)
    {
        const auto i = (std::size_t) (start + p);
        const double w = (p - 5056 + 1) / 960.0;
        ASSERT_NEAR (x[0][i], (1.0 - w) * y[0][i] + w * z[0][i], 1e-6) << p;
    }
}

// Auto gain in Linear Phase: a band edit that raises the compensation
// waits for the module latency from the edit, not for the kernel build,
// then ramps over 20 ms.
TEST (VeskelEngine, AutoGainRaiseWaitsForTheLatencyInLinearPhase)
{
    Settings s;
    s.phaseMode = 2;
    s.resolution = 4; // 131072 taps at 48 kHz: latency 66560
    s.autoGain = true;
    s.bands[0] = makeBand (bell, 1000.0, 3.0, 0.7);
    auto cut = s;
    cut.bands[0].gain = -6.0; // a cut: the compensation rises

    Engine e;
    ASSERT_TRUE (e.preparePair (2, s, rate));
    ASSERT_EQ (e.plan.latency, 66560);
    Signal x = stereoNoise (64, 0.1, 3);
    const auto block = [&] {
        float* p[2] = { x[0].data(), x[1].data() };
        ASSERT_TRUE (e.process (p, 2, 64, nullptr, 0));
    };
    const double start = e.output.currentGain;
    ASSERT_TRUE (e.updateConfiguration (cut, false));
    const double target = e.output.targetGain;
    ASSERT_GT (target, start * 1.3) << "-1.1 dB to +1.8 dB";
    int blocks = 0, builtAfter = -1;
    while (e.output.currentGain == start)
    {
        block();
        ++blocks;
        if (builtAfter < 0 && ! e.linear.busy())
            builtAfter = blocks * 64;
        ASSERT_LT (blocks, 2000);
    }
    EXPECT_GT (builtAfter, 64 * 10) << "the build takes many blocks";
    // The gain moves in the block that holds sample latency + 1.
    EXPECT_EQ (blocks, 66560 / 64 + 1);
    for (int k = 0; k < 15; ++k)
        block();
    EXPECT_EQ (e.output.currentGain, target) << "the 960-sample ramp has ended";
}

// While audio plays a kernel build gets its budget per 256 samples, spread
// over the samples: a 64-sample callback carries a quarter of it (plus the
// one item a step may finish past its budget, at most a partition's 12P),
// so a 131072-tap build with cross terms spreads over hundreds of
// callbacks instead of putting a whole budget into each.
TEST (VeskelEngine, KernelBuildWhilePlayingKeepsItsRatePerSample)
{
    Settings s;
    s.phaseMode = 2;
    s.resolution = 4;
    for (int i = 0; i < 12; ++i)
        s.bands[(std::size_t) i] = makeBand (i % 2 ? bell : lowShelf, 50.0 * std::pow (1.6, i), i % 2 ? 4.0 : -3.0, 1.0, 24.0);
    s.bands[5].placement = mid;
    auto next = s;
    next.bands[3].gain = -7.0;

    Engine e;
    ASSERT_TRUE (e.preparePair (2, s, rate));
    const int p = e.linear.partitionLength;
    Signal x = stereoNoise (64, 0.1, 9);
    ASSERT_TRUE (e.updateConfiguration (next, false));
    ASSERT_TRUE (e.linear.busy());
    const auto startedAt = e.linear.unitsSpent;
    int blocks = 0;
    while (e.linear.buildState != LinearPhaseConvolver::idle)
    {
        const auto before = e.linear.unitsSpent;
        float* q[2] = { x[0].data(), x[1].data() };
        ASSERT_TRUE (e.process (q, 2, 64, nullptr, 0));
        ASSERT_LE (e.linear.unitsSpent - before, kernelBuildBudget * 64 / kernelBuildPiece + 12 * p) << "block " << blocks;
        ++blocks;
        ASSERT_LT (blocks, 20000);
    }
    const auto spent = e.linear.unitsSpent - startedAt;
    EXPECT_GE (blocks, spent / (kernelBuildBudget / 4 + 12 * p)) << spent << " units";
    EXPECT_GT (blocks, 200);
    EXPECT_TRUE (e.linear.crossTerms[1 - e.linear.activeSet]) << "the Mid band couples the channels";
    for (int k = 0; k < p / 64 + 1 && e.linear.busy(); ++k)
    {
        float* q[2] = { x[0].data(), x[1].data() };
        ASSERT_TRUE (e.process (q, 2, 64, nullptr, 0));
    }
    EXPECT_FALSE (e.linear.busy()) << "the new set is swapped in at the next partition boundary";
}

// Adapter: unchanged values are not offered again; refused ones wait as
// pending and are offered again only once they change.
TEST (VeskelEngineAdapter, PendingValuesAreNotOfferedAgainUntilTheyChange)
{
    VeskelEngineAdapter a;
    auto values = VeskelValues().values;
    ASSERT_TRUE (a.prepare (64, 1, values.data(), values.size(), rate, false).wasOk());
    Signal x { orvik::testing::sine (440.0, rate, 64 * 10, 0.5) };
    ASSERT_TRUE (runAdapter (a, x, values, 64, 0, 128));
    EXPECT_EQ (a.updatesOffered, 0u) << "identical values";

    auto leftBand = VeskelValues().band (5, "enabled", 1).band (5, "placement", left).values;
    ASSERT_TRUE (runAdapter (a, x, leftBand, 64, 128, 192)) << "audio plays on";
    EXPECT_EQ (a.updatesOffered, 1u);
    EXPECT_TRUE (a.hasPending);
    ASSERT_TRUE (runAdapter (a, x, leftBand, 64, 192, 320));
    EXPECT_EQ (a.updatesOffered, 1u) << "the same refused values are not offered again";
    auto changed = leftBand;
    changed[index::outputLevel] = 0.6f;
    ASSERT_TRUE (runAdapter (a, x, changed, 64, 320, 384));
    EXPECT_EQ (a.updatesOffered, 2u);

    // Plan changes wait too; the latency never moves while playing.
    VeskelEngineAdapter b;
    ASSERT_TRUE (b.prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
    auto linear = VeskelValues().set ("phase.mode", 2).values;
    Signal y (2, std::vector<float> (640, 0.1f));
    ASSERT_TRUE (runAdapter (b, y, linear, 64));
    EXPECT_EQ (b.getLatencySamples(), 0);
    EXPECT_EQ (b.updatesOffered, 1u);

    EXPECT_FALSE (b.process (nullptr, 2, 64, values.data(), values.size() - 1, false)) << "wrong count";
}

// An update arriving during a bank fade is retried once the fade has ended,
// never lost.
TEST (VeskelEngineAdapter, UpdatesDuringAFadeAreRetried)
{
    VeskelEngineAdapter a;
    auto first = VeskelValues().band (1, "enabled", 1).band (1, "gain", 6.0).values;
    ASSERT_TRUE (a.prepare (64, 2, first.data(), first.size(), rate, false).wasOk());
    auto second = VeskelValues().band (1, "enabled", 1).band (1, "gain", -6.0).values;
    auto third = VeskelValues().band (1, "enabled", 1).band (1, "gain", 3.0).band (2, "enabled", 1).values;
    Signal x = stereoNoise (4800, 0.2, 1);
    ASSERT_TRUE (runAdapter (a, x, second, 64, 0, 64));
    EXPECT_TRUE (a.engine.bank.fading);
    ASSERT_TRUE (runAdapter (a, x, third, 64, 64, 960)) << "offered during the fade: held back";
    EXPECT_EQ (a.updatesOffered, 1u);
    EXPECT_EQ (a.acceptedValues, second);
    ASSERT_TRUE (runAdapter (a, x, third, 64, 960, 1088));
    EXPECT_EQ (a.updatesOffered, 2u);
    EXPECT_EQ (a.acceptedValues, third);
    EXPECT_EQ (a.engine.settings.bands[1].active, true);
}

TEST (VeskelEngineAdapter, RingsTailKeyAndMeters)
{
    for (const auto& [fs, frames] : { std::pair { 44100.0, 32768 }, { 96000.0, 65536 }, { 192000.0, 131072 } })
    {
        VeskelEngineAdapter a;
        const auto values = VeskelValues().values;
        ASSERT_TRUE (a.prepare (64, 2, values.data(), values.size(), fs, false).wasOk());
        EXPECT_EQ (a.analyser.ringLength, frames);
        EXPECT_EQ (a.analyser.pre.slots.size(), (std::size_t) frames);
    }

    for (const double fs : { 48000.0, 96000.0 })
    {
        VeskelEngineAdapter a;
        const auto values = VeskelValues().set ("phase.mode", 2).set ("phase.resolution", 1).values;
        ASSERT_TRUE (a.prepare (64, 2, values.data(), values.size(), fs, false).wasOk());
        EXPECT_DOUBLE_EQ (a.getTailSeconds(), a.getLatencySamples() / 44100.0 + 0.25);
        if (fs == 48000.0)
        {
            EXPECT_NEAR (a.getTailSeconds(), 0.3661, 1e-4);
        }
    }

    // Mono: each sample twice in the pre and post rings; a key table with a
    // null first pointer leaves the key ring alone.
    VeskelEngineAdapter m;
    const auto values = VeskelValues().set ("output.level", -6.0).values;
    ASSERT_TRUE (m.prepare (64, 1, values.data(), values.size(), rate, false).wasOk());
    std::vector<float> block { 0.5f, -0.25f, 0.125f };
    float* p[1] = { block.data() };
    const float* keys[2] = { nullptr, block.data() };
    m.setExternalKey (keys, 2, true);
    ASSERT_TRUE (m.process (p, 1, 3, values.data(), values.size(), false));
    EXPECT_EQ (m.analyser.pre.writeCount.load(), 3u);
    EXPECT_EQ (m.analyser.pre.frameAt (1)[0], -0.25f);
    EXPECT_EQ (m.analyser.pre.frameAt (1)[1], -0.25f);
    EXPECT_EQ (m.getMeters()[orvik::MeterSnapshot::inputPeak], 0.5f);
    EXPECT_NEAR (m.getMeters()[orvik::MeterSnapshot::outputPeak], 0.5 * std::pow (10.0, -6.0 / 20.0), 1e-6) << "after -6 dB";
    EXPECT_EQ (m.analyser.post.frameAt (0)[0], m.analyser.post.frameAt (0)[1]);
    EXPECT_EQ (m.analyser.post.frameAt (0)[0], block[0]);
    EXPECT_EQ (m.analyser.key.writeCount.load(), 0u);
    EXPECT_EQ (m.analyser.keyIdleMark.load(), 0u);
    const float* goodKey[1] = { block.data() };
    m.setExternalKey (goodKey, 1, true);
    ASSERT_TRUE (m.process (p, 1, 3, values.data(), values.size(), false));
    EXPECT_EQ (m.analyser.key.writeCount.load(), 3u);
    m.setExternalKey (nullptr, 0, false);
    ASSERT_TRUE (m.process (p, 1, 3, values.data(), values.size(), false));
    EXPECT_EQ (m.analyser.keyIdleMark.load(), 3u) << "follows the key count";
}

} // namespace
