// What the detector listens to: stereo link, the external key and the two
// detector filters.
#include <gtest/gtest.h>

#include "tests/Core/CDistress/DistressTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::distress;
using namespace orvik::distress::testing;

namespace
{

constexpr double rate = 96000.0; // no oversampling: the detector sees the input as it is
const double outputGain = std::pow (10.0, 6.345 / 20.0);

Settings fastFourToOne (bool link)
{
    Settings s;
    s.ratio = 3; // "4:1"
    s.attack = 0.0f;
    s.link = link;
    return s;
}

// Gain reduction of one channel, from the transitions of a square wave of
// known amplitude that went through it.
double reductionFromSquare (const std::vector<float>& out, float amplitude)
{
    const int n = (int) out.size();
    return amplitudeToDb (2.0 * amplitude * outputGain / largestStep (out, n - 960, n));
}

TEST (DistressLink, LeftOnlySignalReducesBothChannelsFromHalfItsLevel)
{
    const int length = (int) rate;
    // A faint square in phase on the right shows that channel's gain without
    // moving the mean (it adds 0.05 %).
    const float probe = 0.001f;
    Prepared linked (fastFourToOne (true), rate, 2);
    const auto r = run (linked.engine, { square (96, length, 1.0f), square (96, length, probe) });
    const double expected = 10.138 + (12.676 - 10.138) * (20.0 * std::log10 (0.5005) + 9.0) / 3.0; // -6.01 dBFS
    EXPECT_NEAR (r.lastReduction(), expected, 1e-3);
    EXPECT_NEAR (reductionFromSquare (r.out[0], 1.0f), expected, 0.03);
    EXPECT_NEAR (reductionFromSquare (r.out[1], probe), expected, 0.03);

    // Unlinked, the left channel is reduced from its own level and the probe
    // channel not at all.
    Prepared apart (fastFourToOne (false), rate, 2);
    const auto u = run (apart.engine, { square (96, length, 1.0f), square (96, length, probe) });
    EXPECT_NEAR (u.lastReduction(), 17.87, 1e-3);
    EXPECT_NEAR (reductionFromSquare (u.out[0], 1.0f), 17.87, 0.03);
    EXPECT_NEAR (reductionFromSquare (u.out[1], probe), 0.0, 0.01);
}

// The link takes the signed mean of the two detectors: a stereo signal whose
// channels are in anti-phase cancels in it and is not compressed at all,
// however loud, while the same signal unlinked is.
TEST (DistressLink, AntiPhaseStereoCancelsInTheLinkedDetector)
{
    const int length = (int) rate / 2;
    const auto left = square (96, length, 1.0f);
    auto right = left;
    for (auto& x : right)
        x = -x;

    Prepared linked (fastFourToOne (true), rate, 2);
    const auto r = run (linked.engine, { left, right });
    EXPECT_EQ (r.largestReduction(), 0.0f);

    Prepared apart (fastFourToOne (false), rate, 2);
    EXPECT_NEAR (run (apart.engine, { left, right }).lastReduction(), 17.87, 1e-3);

    // Music in anti-phase, peaking near 0 dBFS: nothing at all when linked.
    auto music = orvik::testing::musicLike (rate, length, 1, 5);
    for (auto& x : music[0])
        x *= 1.8f;
    auto inverted = music[0];
    for (auto& x : inverted)
        x = -x;
    Prepared linkedMusic (fastFourToOne (true), rate, 2);
    EXPECT_EQ (run (linkedMusic.engine, { music[0], inverted }).largestReduction(), 0.0f);
    Prepared apartMusic (fastFourToOne (false), rate, 2);
    EXPECT_GT (run (apartMusic.engine, { music[0], inverted }).largestReduction(), 3.0f);
}

// The key takes the program's place in the detector, through the same input
// gain, filters and (below 88 kHz) the same kind of up step, so a key equal
// to the program gives the same gain reduction sample for sample.
TEST (DistressKey, KeyReplacesTheProgramInTheDetector)
{
    for (const double r : { 48000.0, 96000.0 })
        for (const bool highPass : { false, true })
        {
            Settings s = fastFourToOne (false);
            s.detectorHp = highPass;
            s.detectorHf = true;
            s.input = 6.0f;
            const int length = (int) r / 2;
            const auto program = orvik::testing::musicLike (r, length, 1, 9);

            Prepared self (s, r);
            const auto own = run (self.engine, program);

            Prepared keyed (s, r);
            const Signal quiet { std::vector<float> ((std::size_t) length, 0.0f) };
            const auto byKey = run (keyed.engine, quiet, 64, &program);

            ASSERT_EQ (own.meters.size(), byKey.meters.size());
            ASSERT_GT (own.largestReduction(), 1.0f);
            for (std::size_t b = 0; b < own.meters.size(); ++b)
                ASSERT_EQ (own.meters[b][MeterSnapshot::gainReductionDb], byKey.meters[b][MeterSnapshot::gainReductionDb])
                    << "block " << b << " at " << r << (highPass ? " with" : " without") << " the detector high-pass";
        }
}

TEST (DistressKey, KeyChannelsFeedTheirOwnDetectors)
{
    const int length = (int) rate / 2;
    const float probe = 0.001f;
    const Signal program { square (96, length, probe), square (96, length, probe) };

    // Unlinked: each audio channel is reduced by its own key channel.
    {
        Prepared p (fastFourToOne (false), rate, 2);
        const Signal key { square (96, length, dbToAmplitude (-6.0)), square (96, length, 1.0f) };
        const auto r = run (p.engine, program, 64, &key);
        EXPECT_NEAR (reductionFromSquare (r.out[0], probe), 12.676, 0.02);
        EXPECT_NEAR (reductionFromSquare (r.out[1], probe), 17.87, 0.02);
    }
    // Linked: both follow the louder key channel.
    {
        Prepared p (fastFourToOne (true), rate, 2);
        const Signal key { square (96, length, dbToAmplitude (-6.0)), square (96, length, 1.0f) };
        const auto r = run (p.engine, program, 64, &key);
        EXPECT_NEAR (reductionFromSquare (r.out[0], probe), 17.87, 0.02);
        EXPECT_NEAR (reductionFromSquare (r.out[1], probe), 17.87, 0.02);
    }
    // One key channel feeds both detectors.
    {
        Prepared p (fastFourToOne (false), rate, 2);
        const Signal key { square (96, length, dbToAmplitude (-6.0)) };
        const auto r = run (p.engine, program, 64, &key);
        EXPECT_NEAR (reductionFromSquare (r.out[0], probe), 12.676, 0.02);
        EXPECT_NEAR (reductionFromSquare (r.out[1], probe), 12.676, 0.02);
    }
    // A mono engine with a stereo key follows the louder key channel, either way round.
    for (const bool swapped : { false, true })
    {
        Prepared p (fastFourToOne (false), rate, 1);
        Signal key { square (96, length, dbToAmplitude (-6.0)), square (96, length, 1.0f) };
        if (swapped)
            std::swap (key[0], key[1]);
        const auto r = run (p.engine, { program[0] }, 64, &key);
        EXPECT_NEAR (reductionFromSquare (r.out[0], probe), 17.87, 0.02) << swapped;
    }
    // Without the key the detector goes back to the program.
    {
        Prepared p (fastFourToOne (false), rate, 1);
        Signal key { square (96, length, 1.0f) };
        run (p.engine, { program[0] }, 64, &key);
        EXPECT_NEAR (run (p.engine, { square (96, 4 * length, dbToAmplitude (-6.0)) }).lastReduction(), 12.676, 1e-3);
    }
}

// The detector filters seen through the gain reduction: a sine at a level
// the filter changes by G dB gives the same reduction as the unfiltered sine
// G dB louder (the envelope only sees the detector's level).
TEST (DistressDetector, FiltersShapeWhatTheDetectorHears)
{
    struct Case
    {
        const char* name;
        bool highPass, emphasis;
        double frequency;
        double expectedDb; // the filter's gain at that frequency
    };
    const auto highPassDb = [] (double f) { return amplitudeToDb ((f / 107.0) / std::sqrt (1.0 + (f / 107.0) * (f / 107.0))); };
    const Case cases[] = {
        { "emphasis at 6.5 kHz", false, true, 6500.0, 5.4 },
        { "emphasis far below", false, true, 100.0, -3.3 },
        { "high-pass at 30 Hz", true, false, 30.0, highPassDb (30.0) },
        { "high-pass at 107 Hz", true, false, 107.0, -3.0103 },
        { "high-pass at 1 kHz", true, false, 1000.0, highPassDb (1000.0) },
    };
    constexpr double fast = 192000.0;
    const auto reduction = [] (const Settings& s, double frequency, double levelDb) {
        Prepared p (s, fast);
        const int length = (int) fast;
        const auto in = orvik::testing::sine (frequency, fast, length, dbToAmplitude (levelDb));
        const auto r = run (p.engine, { in });
        return r.largestReduction (r.meters.size() / 2); // the settled half
    };
    for (const auto& c : cases)
    {
        Settings s;
        s.ratio = 1; // "2:1": reduction changes smoothly with level
        s.attack = 0.0f;
        s.release = 10.5f;
        s.detectorHp = c.highPass;
        s.detectorHf = c.emphasis;
        Settings plain = s;
        plain.detectorHp = plain.detectorHf = false;

        const double level = -12.0;
        const double filtered = reduction (s, c.frequency, level);
        EXPECT_NEAR (filtered, reduction (plain, c.frequency, level + c.expectedDb), 0.02) << c.name;
        // Sensitivity: half a decibel of detector level is well outside that.
        EXPECT_GT (std::fabs (filtered - reduction (plain, c.frequency, level + c.expectedDb + 0.5)), 0.1) << c.name;
    }
}

} // namespace
