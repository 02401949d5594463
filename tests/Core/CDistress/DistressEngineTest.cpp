// Preparation, settings checks, processing refusals, sanitising, reset and
// meters of the engine.
#include <gtest/gtest.h>

#include <limits>

#include "tests/Core/CDistress/DistressTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::distress;
using namespace orvik::distress::testing;

namespace
{

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

TEST (DistressEngine, OversamplesBelow88kHzOnlyWhenAllowed)
{
    struct Case
    {
        double rate;
        bool allow, oversampled;
    };
    // The pair 87999 and 88000 brackets the switch: 88000 itself already runs without
    // oversampling. The last two rows show that a low rate alone does not turn it on.
    const Case cases[] = {
        { 44100.0, true, true },    { 48000.0, true, true },    { 87999.0, true, true },
        { 88000.0, true, false },   { 88200.0, true, false },   { 192000.0, true, false },
        { 44100.0, false, false },  { 48000.0, false, false },
    };
    for (const auto& c : cases)
    {
        Engine e;
        ASSERT_TRUE (e.prepare (2, c.allow, c.rate)) << c.rate;
        EXPECT_EQ (e.isOversampled(), c.oversampled) << c.rate << " " << c.allow;
        // The dry path is delayed by the same 47 samples as the wet one.
        Settings dry;
        // With the mix at 0 only the dry path is heard, so the impulse comes out unchanged and its
        // position shows the delay alone.
        dry.mix = 0.0f;
        ASSERT_TRUE (e.setSettings (dry, true));
        std::vector<float> impulse (128, 0.0f);
        impulse[3] = 0.5f;
        const auto r = run (e, { impulse, impulse });
        // The impulse at sample 3 lands on sample 50 with oversampling and stays on 3 without. The
        // loop below compares exactly, so the dry path may neither scale nor smear it.
        const int expected = 3 + (c.oversampled ? 47 : 0);
        for (int i = 0; i < 128; ++i)
            ASSERT_EQ (r.out[1][(std::size_t) i], i == expected ? 0.5f : 0.0f) << c.rate << " sample " << i;
    }
}

TEST (DistressEngine, RefusedPreparationKeepsThePreviousOne)
{
    Engine e;
    ASSERT_TRUE (e.prepare (1, true, 48000.0));
    // Each entry breaks one limit. 44099 and 192001 lie 1 Hz outside the edges accepted at the end
    // of the test. NaN compares false with everything, so a check that merely asks whether the
    // rate is too low or too high would let it pass.
    for (const auto& [channels, rate] : std::vector<std::pair<int, double>> {
             { 0, 48000.0 }, { 3, 48000.0 }, { 2, 44099.0 }, { 2, 192001.0 }, { 2, 32000.0 },
             { 2, (double) nan }, { 2, (double) inf } })
    {
        EXPECT_FALSE (e.prepare (channels, true, rate)) << channels << " channels at " << rate;
        // At 192001 Hz an engine that stored the rate before checking it would report no
        // oversampling here.
        EXPECT_TRUE (e.isOversampled());
    }
    // Still a mono engine at 48 kHz.
    float mono[64] {};
    float* one[] = { mono };
    // Both entries point to the same buffer, which does no harm because the call has to be refused
    // for its channel count alone.
    float* two[] = { mono, mono };
    EXPECT_TRUE (e.process (one, 1, 64));
    EXPECT_FALSE (e.process (two, 2, 64));
    EXPECT_TRUE (e.prepare (2, true, 44100.0));
    EXPECT_TRUE (e.prepare (2, true, 192000.0));
}

TEST (DistressEngine, SettingsOutOfRangeAreRefusedAsAWhole)
{
    struct Case
    {
        const char* name;
        void (*change) (Settings&);
    };
    // Each row changes one field to a value just or far outside its range, so a refusal can be
    // traced to that field. The lambdas capture nothing and therefore convert to plain function
    // pointers.
    const Case refused[] = {
        { "input NaN", [] (Settings& s) { s.input = nan; } },
        { "input above 10.5", [] (Settings& s) { s.input = 10.5001f; } },
        { "attack below 0", [] (Settings& s) { s.attack = -0.001f; } },
        { "release infinite", [] (Settings& s) { s.release = inf; } },
        { "output above 10.5", [] (Settings& s) { s.output = 11.0f; } },
        { "ratio 8", [] (Settings& s) { s.ratio = 8; } },
        { "ratio -1", [] (Settings& s) { s.ratio = -1; } },
        { "distortion 3", [] (Settings& s) { s.distortion = 3; } },
        { "distortion -1", [] (Settings& s) { s.distortion = -1; } },
        { "mix above 1", [] (Settings& s) { s.mix = 1.01f; } },
        { "mix NaN", [] (Settings& s) { s.mix = nan; } },
        { "headroom below 4", [] (Settings& s) { s.headroom = 3.9f; } },
        { "headroom above 28", [] (Settings& s) { s.headroom = 28.1f; } },
        { "headroom -inf", [] (Settings& s) { s.headroom = -inf; } },
    };
    // These values differ from the defaults, so an engine that fell back to default settings on a
    // refusal would fail the comparison below.
    Settings applied;
    applied.ratio = 2;
    applied.input = 7.0f;
    for (const auto& c : refused)
    {
        Prepared p (applied, 48000.0, 2);
        // The twin never sees a refused call. Equal audio from both shows that the refusal also
        // left alone what getSettings cannot reveal, such as coefficients or running ramps.
        Prepared twin (applied, 48000.0, 2);
        Settings bad = applied;
        bad.link = true; // a valid change alongside the bad one is not applied either
        c.change (bad);
        // Both values of the flag are tried, since a check made on just one of the two routes
        // would let bad settings in through the other.
        EXPECT_FALSE (p.engine.setSettings (bad, false)) << c.name;
        EXPECT_FALSE (p.engine.setSettings (bad, true)) << c.name;
        EXPECT_EQ (p.engine.getSettings(), applied) << c.name;
        const auto music = orvik::testing::musicLike (48000.0, 2048, 2, 3);
        EXPECT_TRUE (identical (run (p.engine, music).out, run (twin.engine, music).out)) << c.name;
    }

    Engine unprepared;
    EXPECT_FALSE (unprepared.setSettings (Settings {}, true));

    // Edges and in-between headrooms pass; a negative zero counts as 0.
    Prepared p (applied, 48000.0);
    // The unary plus turns each lambda into a function pointer. Without it every lambda has its
    // own type and the braced list could not be deduced.
    for (auto change : { +[] (Settings& s) { s.input = -0.0f; }, +[] (Settings& s) { s.output = 10.5f; },
                         +[] (Settings& s) { s.headroom = 10.0f; }, +[] (Settings& s) { s.headroom = 4.0f; },
                         +[] (Settings& s) { s.mix = 0.0f; }, +[] (Settings& s) { s.ratio = 7; } })
    {
        // Each change starts from the same base settings, but the engine is shared, so it moves on
        // from whatever the previous round left in it.
        Settings s = applied;
        change (s);
        EXPECT_TRUE (p.engine.setSettings (s, false));
        EXPECT_EQ (p.engine.getSettings(), s);
    }
}

TEST (DistressEngine, ProcessRefusesWhatItCannotServeAndLeavesTheBuffer)
{
    // A constant non-zero fill makes a stray write visible, whether it clears the buffer or
    // processes it.
    std::vector<float> left (64, 0.25f), right (64, 0.25f);
    float* both[] = { left.data(), right.data() };
    float* withNull[] = { left.data(), nullptr };

    Engine unprepared;
    EXPECT_FALSE (unprepared.process (both, 2, 64));

    // The engine is prepared for two channels, so a count of 1 is refused just as 3 is: the count
    // must match exactly, not merely fit.
    Prepared p (Settings {}, 48000.0, 2);
    EXPECT_FALSE (p.engine.process (nullptr, 2, 64));
    EXPECT_FALSE (p.engine.process (both, 1, 64));
    EXPECT_FALSE (p.engine.process (both, 3, 64));
    EXPECT_FALSE (p.engine.process (withNull, 2, 64));
    EXPECT_FALSE (p.engine.process (both, 2, -1));
    // This has to come before the successful call below, which processes the same buffers in
    // place.
    EXPECT_EQ (left, std::vector<float> (64, 0.25f));
    EXPECT_EQ (right, std::vector<float> (64, 0.25f));

    // An empty block succeeds and zeroes the meters.
    ASSERT_TRUE (p.engine.process (both, 2, 64));
    MeterSnapshot m;
    p.engine.fillMeters (m);
    // Checks first that the meter holds something, otherwise the zeros after the empty block would
    // prove nothing.
    EXPECT_GT (m[MeterSnapshot::inputPeak], 0.0f);
    EXPECT_TRUE (p.engine.process (both, 2, 0));
    p.engine.fillMeters (m);
    EXPECT_EQ (m[MeterSnapshot::inputPeak], 0.0f);
    EXPECT_EQ (m[MeterSnapshot::outputPeak], 0.0f);
    EXPECT_EQ (m[MeterSnapshot::gainReductionDb], 0.0f);
}

TEST (DistressEngine, SilenceInGivesSilenceOut)
{
    Settings loud;
    // The top knob positions give the most gain, and the filters and the distortion are switched
    // on as well, so even a tiny offset from one of the stages would be raised and show up.
    loud.input = loud.output = 10.5f;
    loud.distortion = 2;
    loud.audioHp = loud.detectorHp = loud.detectorHf = loud.link = true;
    // The lower rate runs oversampled and the higher one does not, so both signal paths are
    // covered.
    for (const double rate : { 44100.0, 96000.0 })
    {
        Prepared p (loud, rate, 2);
        const Signal silence (2, std::vector<float> (4096, 0.0f));
        const auto r = run (p.engine, silence);
        EXPECT_TRUE (identical (r.out, silence)) << rate;
        EXPECT_EQ (r.largestReduction(), 0.0f);
        EXPECT_EQ (r.meters.back()[MeterSnapshot::outputPeak], 0.0f);
    }
}

// Non-finite samples (infinities too) count as 0 and everything beyond +-64
// as +-64, in the program and in the key alike.
TEST (DistressEngine, InputsAreSanitisedBeforeAnythingSeesThem)
{
    constexpr int length = 2048;
    const auto music = orvik::testing::musicLike (48000.0, length, 2, 7);
    Signal bad = music, clean = music;
    // The first value of a pair goes into the bad signal, the second into the clean one. Infinity
    // becomes 0 and not 64, while the finite -1e30 is limited to -64.
    const std::pair<float, float> substitutions[] = { { nan, 0.0f }, { inf, 0.0f }, { -inf, 0.0f }, { 100.0f, 64.0f }, { -1e30f, -64.0f } };
    for (int k = 0; k < 5; ++k)
        for (int c = 0; c < 2; ++c)
        {
            // The replaced samples run from 300 to 1101 and differ by one between the channels, so
            // the two channels never get a bad value at the same time.
            const auto i = (std::size_t) (300 + 200 * k + c);
            bad[(std::size_t) c][i] = substitutions[k].first;
            clean[(std::size_t) c][i] = substitutions[k].second;
        }

    Settings s;
    // A ratio that compresses makes the detector matter: a bad value reaching it would alter the
    // gain of later samples too.
    s.ratio = 5;
    Prepared a (s, 48000.0, 2), b (s, 48000.0, 2);
    EXPECT_TRUE (identical (run (a.engine, bad).out, run (b.engine, clean).out));

    // Here the program is the same for both engines and just the key differs, so the key's own
    // sanitising is tested apart from the program's.
    Prepared keyedA (s, 48000.0, 2), keyedB (s, 48000.0, 2);
    const auto ra = run (keyedA.engine, music, 64, &bad);
    const auto rb = run (keyedB.engine, music, 64, &clean);
    EXPECT_TRUE (identical (ra.out, rb.out));
    // Equality alone would accept the same infinity in both outputs, hence the separate check.
    for (const auto& ch : ra.out)
        for (const float x : ch)
            ASSERT_TRUE (std::isfinite (x));
}

// A new preparation leaves nothing of what came before: not the envelopes,
// the filters, the half-band rings, the key frame nor the dry lines.
TEST (DistressEngine, PreparationStartsOver)
{
    Settings s;
    s.ratio = 5;
    // The slowest release keeps the reduction up for seconds, so an envelope that survived the new
    // preparation would still be acting on the probe.
    s.release = 10.5f;
    s.audioHp = s.detectorHp = s.detectorHf = true;
    constexpr double rate = 48000.0;
    const auto loud = orvik::testing::musicLike (rate, (int) rate, 2, 1);
    Signal louder = loud;
    for (auto& ch : louder)
        for (auto& x : ch)
            x *= 3.0f;
    const auto probe = orvik::testing::musicLike (rate, 4096, 2, 2);

    Prepared used (s, rate, 2);
    // Running with a key fills the key's state too. The new preparation uses the same rate and
    // channel count, so the engine may not skip the clearing because nothing changed.
    run (used.engine, louder, 64, &loud);
    ASSERT_TRUE (used.engine.prepare (2, true, rate));
    ASSERT_TRUE (used.engine.setSettings (s, true));

    Prepared fresh (s, rate, 2);
    EXPECT_TRUE (identical (run (used.engine, probe).out, run (fresh.engine, probe).out));
}

TEST (DistressEngine, MetersReportEachBlockAlone)
{
    Settings s;
    s.ratio = 5;
    s.attack = 0.0f;
    // At 96 kHz there is no oversampling and so no delay, which lets output samples 0 to 127 be
    // matched with the first block's meters.
    Prepared p (s, 96000.0, 2);
    Signal in (2, std::vector<float> (256, 0.0f));
    for (int i = 0; i < 128; ++i)
        in[1][(std::size_t) i] = (i % 2 == 0 ? 0.75f : -0.75f);
    // A single negative sample in the otherwise silent channel sets the input peak. It is found
    // only if the meter takes absolute values and looks at both channels.
    in[0][40] = -0.9f;
    const auto r = run (p.engine, in, 128);
    ASSERT_EQ (r.meters.size(), 2u);
    EXPECT_EQ (r.meters[0][MeterSnapshot::inputPeak], 0.9f);
    EXPECT_EQ (r.meters[0][MeterSnapshot::outputPeak], std::max (peakOf ({ r.out[0].begin(), r.out[0].begin() + 128 }), peakOf ({ r.out[1].begin(), r.out[1].begin() + 128 })));
    EXPECT_GT (r.meters[0][MeterSnapshot::gainReductionDb], 10.0f);
    // The second block is silent at the input; its reduction is what the
    // release still holds.
    EXPECT_EQ (r.meters[1][MeterSnapshot::inputPeak], 0.0f);
    // A meter that kept its maximum from block to block would show equal values here, so the
    // comparison is strict.
    EXPECT_LT (r.meters[1][MeterSnapshot::gainReductionDb], r.meters[0][MeterSnapshot::gainReductionDb]);
    for (const int i : { 2, 3, 5, 6, 7, 8, 9, 10, 11, 12 })
        EXPECT_EQ (r.meters[0][i], 0.0f) << i;
}

} // namespace
