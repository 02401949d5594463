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
// 64, 300 and 1000 samples, on the direct path and on the latent one with a
// soloed band, through a change of settings at a common block boundary.
TEST (VeskelEngine, BlockSizeDoesNotShow)
{
    Settings zero = withBands();
    zero.bands[2] = dynamicBand (makeBand (bell, 2000.0, 0.0, 2.0, 96.0), -30.0, -9.0);
    zero.outputLevel = -2.0;
    auto latent = zero;
    latent.phaseMode = 1;
    latent.soloBand = 1;
    for (const auto* s : { &zero, &latent })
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
            if (reference.empty())
                reference = x;
            else
                EXPECT_EQ (largestDifference (reference, x), 0.0f) << "blocks of " << block;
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
        // Half way along the ramp: processed (the delayed input at -6 dB;
        // the convolver's bands join later) and dry in equal parts.
        const double d = dry[0][4096 + 479 - 3072];
        EXPECT_NEAR (x[0][4096 + 479], g * d + (d - g * d) * 0.5, 1e-6);
        EXPECT_NEAR (x[0][4000], g * dry[0][4000 - 3072], 1e-6) << "before the switch";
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
