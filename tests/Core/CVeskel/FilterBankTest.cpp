#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "Core/CVeskel/FilterBank.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik::veskel;
using namespace orvik::veskel::testing;

namespace
{

constexpr double rate = 48000.0;

// Runs a signal through the bank in blocks of varying size (the block
// kernel's seams must not show).
void runBank (FilterBank& bank, std::vector<std::vector<float>>& signal, const std::vector<std::vector<float>>* key,
              std::uint64_t seed)
{
    orvik::testing::Rng rng (seed);
    const int length = (int) signal[0].size();
    for (int start = 0; start < length;)
    {
        const int n = std::min (rng.integer (1, 200), length - start);
        float* ch[2] = { signal[0].data() + start, signal.size() > 1 ? signal[1].data() + start : nullptr };
        const float* k[2] = { nullptr, nullptr };
        if (key != nullptr)
            k[0] = (*key)[0].data() + start, k[1] = (*key)[1].data() + start;
        ASSERT_TRUE (bank.process (ch, (int) signal.size(), n, key != nullptr ? k : nullptr, key != nullptr ? 2 : 0));
        start += n;
    }
}

Settings everyShapeAndPlacement()
{
    Settings s;
    const int shapes[] = { bell, lowShelf, highShelf, lowCut, highCut, notch, bandPass, tiltShelf, allPass, flatTilt };
    for (int b = 0; b < 24; ++b)
    {
        auto band = makeBand (shapes[b % 10], 40.0 * std::pow (1.3, b), (b % 2 ? 1 : -1) * (3.0 + b % 7), 0.5 + 0.2 * (b % 5),
                              6.0 + 9.0 * (b % 11), b % 5);
        band.brickwall = b == 13;
        band.rackCurve = b % 6 == 5;
        s.bands[(std::size_t) b] = band;
    }
    return s;
}

Settings dynamicEverywhere()
{
    Settings s;
    for (int b = 0; b < 10; ++b)
    {
        auto band = dynamicBand (makeBand (b % 3 == 2 ? highShelf : bell, 120.0 * std::pow (1.8, b), b % 2 ? 2.0 : -3.0,
                                           1.0 + 0.3 * b, b % 2 ? 96.0 : 24.0, b % 5),
                                 -40.0 + 3.0 * b, b % 4 == 3 ? 8.0 : -12.0);
        band.rackCurve = b % 3 == 1;
        band.autoThreshold = b == 4;
        band.externalSidechain = b == 6 || b == 7;
        band.freeSidechainFilter = b == 2 || b == 7;
        band.sidechainLow = 200.0;
        band.sidechainHigh = 4000.0;
        band.attack = 10.0 * b;
        band.release = 100.0 - 10.0 * b;
        s.bands[(std::size_t) b] = band;
    }
    s.attackMs = 2.0;
    s.releaseMs = 80.0;
    return s;
}

struct KernelCase
{
    const char* name;
    Settings first, second; // second arrives mid-signal and fades in
    int channels;
    bool key;
};

// The block kernel against the plain per-sample form: every shape and
// placement, dynamic bands of both curve models with side chains and the
// automatic threshold, mono and stereo, and an update that fades in while
// unchanged bands carry their memories across.
TEST (FilterBank, BlockKernelIsThePlainPerSampleForm)
{
    auto moved = everyShapeAndPlacement();
    moved.bands[3].gain += 2.0;
    moved.bands[17].frequency *= 1.5;
    auto dynamicMoved = dynamicEverywhere();
    dynamicMoved.bands[1].threshold = -50.0;
    auto listened = dynamicEverywhere();
    listened.bands[5].audition = true;
    auto bypassed = everyShapeAndPlacement();
    bypassed.bypass = 1;
    auto timesMoved = dynamicEverywhere();
    timesMoved.releaseMs = 300.0;
    Settings mono;
    for (int b = 0; b < 6; ++b)
        mono.bands[(std::size_t) b] = dynamicBand (makeBand (b % 2 ? lowShelf : bell, 200.0 * (b + 1), 4.0, 1.5, 48.0), -30.0, -8.0);
    auto monoMoved = mono;
    monoMoved.bands[2].gain = -6.0;

    const KernelCase cases[] = {
        { "every shape and placement", everyShapeAndPlacement(), moved, 2, false },
        { "dynamic bands with a key", dynamicEverywhere(), dynamicMoved, 2, true },
        { "dynamic bands without a key", dynamicEverywhere(), dynamicMoved, 2, false },
        { "side-chain audition", dynamicEverywhere(), listened, 2, true },
        { "bypass cross-faded", everyShapeAndPlacement(), bypassed, 2, false },
        { "global times changed", dynamicEverywhere(), timesMoved, 2, false },
        { "mono", mono, monoMoved, 1, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        FilterBank bank;
        bank.prepare (rate, c.channels);
        ASSERT_TRUE (bank.update (c.first, true));
        ReferenceBank reference (rate, c.channels);
        reference.update (c.first, true);

        auto music = orvik::testing::musicLike (rate, 12000, c.channels, 5);
        for (auto& ch : music)
            for (auto& x : ch)
                x *= 2.0f;
        auto key = orvik::testing::musicLike (rate, 12000, 2, 9);
        auto expected = music;
        auto actual = music;
        std::vector<std::vector<float>> firstHalf[2], secondHalf[2];
        for (int which = 0; which < 2; ++which)
        {
            auto& s = which == 0 ? expected : actual;
            firstHalf[which] = { std::vector<float> (s[0].begin(), s[0].begin() + 5000) };
            secondHalf[which] = { std::vector<float> (s[0].begin() + 5000, s[0].end()) };
            if (c.channels == 2)
            {
                firstHalf[which].emplace_back (s[1].begin(), s[1].begin() + 5000);
                secondHalf[which].emplace_back (s[1].begin() + 5000, s[1].end());
            }
        }
        const std::vector<std::vector<float>> key1 { { key[0].begin(), key[0].begin() + 5000 }, { key[1].begin(), key[1].begin() + 5000 } };
        const std::vector<std::vector<float>> key2 { { key[0].begin() + 5000, key[0].end() }, { key[1].begin() + 5000, key[1].end() } };

        reference.process (firstHalf[0], c.key ? &key1 : nullptr);
        runBank (bank, firstHalf[1], c.key ? &key1 : nullptr, 3);
        ASSERT_TRUE (reference.update (c.second, false));
        ASSERT_TRUE (bank.update (c.second, false));
        EXPECT_TRUE (bank.fading);
        reference.process (secondHalf[0], c.key ? &key2 : nullptr);
        runBank (bank, secondHalf[1], c.key ? &key2 : nullptr, 4);
        EXPECT_FALSE (bank.fading);

        // The two are the same arithmetic in the same order.
        EXPECT_EQ (largestDifference (firstHalf[0], firstHalf[1]), 0.0f);
        EXPECT_EQ (largestDifference (secondHalf[0], secondHalf[1]), 0.0f);
        // And the configuration did something.
        EXPECT_GT (largestDifference ({ secondHalf[1][0] }, { std::vector<float> (music[0].begin() + 5000, music[0].end()) }), 0.01f);
    }
}

double amplitudeAt (const std::vector<float>& x, int from, int to)
{
    double sum = 0.0;
    for (int i = from; i < to; ++i)
        sum += (double) x[(std::size_t) i] * x[(std::size_t) i];
    return std::sqrt (2.0 * sum / (to - from));
}

// A change fades in linearly over 20 ms; a second change during the fade
// is refused until it has ended.
TEST (FilterBank, ChangesFadeInOverTwentyMillisecondsAndWaitForTheFade)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (fs);
        const int fade = (int) std::ceil (0.02 * fs);
        FilterBank bank;
        bank.prepare (fs, 2);
        EXPECT_EQ (bank.fadeLength, fade);
        Settings s;
        s.bands[0] = makeBand (bell, 1000.0, 0.01);
        ASSERT_TRUE (bank.update (s, true));
        // Whole cycles of 1 kHz at each rate would need a rate that is a
        // multiple of 1000: a 1.2 kHz tone at 48 and 96 kHz, 1.05 at 44.1.
        const double f = fs == 44100.0 ? 1050.0 : 1200.0;
        const int period = (int) std::lround (fs / f);
        std::vector<std::vector<float>> x { orvik::testing::sine (f, fs, 3 * fade, 0.25), orvik::testing::sine (f, fs, 3 * fade, 0.25) };
        float* first[2] = { x[0].data(), x[1].data() };
        ASSERT_TRUE (bank.process (first, 2, fade, nullptr, 0));

        auto louder = s;
        louder.bands[0] = makeBand (bell, f, 6.0, 0.5);
        ASSERT_TRUE (bank.update (louder, false));
        auto again = louder;
        again.bands[0].gain = 9.0;
        EXPECT_FALSE (bank.update (again, false)) << "a second change while the fade runs";

        float* second[2] = { x[0].data() + fade, x[1].data() + fade };
        ASSERT_TRUE (bank.process (second, 2, fade - 1, nullptr, 0));
        EXPECT_FALSE (bank.update (again, false)) << "one sample before the end";
        float* last[2] = { x[0].data() + 2 * fade - 1, x[1].data() + 2 * fade - 1 };
        ASSERT_TRUE (bank.process (last, 2, fade + 1, nullptr, 0));
        EXPECT_FALSE (bank.fading);
        EXPECT_TRUE (bank.update (again, false));

        // Amplitude along the fade: 0.25 before, 0.5 after, linear in
        // between (measured over one period, so within about 4 % of the
        // mean of the ramp over that period; the new bell starts from rest
        // but settles within a millisecond at Q 0.5).
        const double g = std::pow (10.0, 6.0 / 20.0);
        for (const double at : { 0.25, 0.5, 0.75 })
        {
            const int centre = fade + (int) (at * fade);
            const double measured = amplitudeAt (x[0], centre - period / 2, centre - period / 2 + period);
            EXPECT_NEAR (measured, 0.25 * (1.0 + (g - 1.0) * at), 0.01) << at;
        }
        EXPECT_NEAR (amplitudeAt (x[1], 2 * fade, 2 * fade + 4 * period), 0.25 * g, 0.002);
    }
}

// A resonant band that did not change keeps ringing through the fade of
// another band's change: its memories go with it into the new bank.
TEST (FilterBank, UnchangedBandsRingOnThroughAFade)
{
    Settings s;
    s.bands[0] = makeBand (bell, 60.0, 12.0, 8.0);
    auto changed = s;
    changed.bands[5] = makeBand (highShelf, 16000.0, 0.5);
    const int length = 24000;
    std::vector<std::vector<float>> input { orvik::testing::sine (60.0, rate, length, 0.1), orvik::testing::sine (60.0, rate, length, 0.1) };

    const auto render = [&] (bool change) {
        FilterBank bank;
        bank.prepare (rate, 2);
        bank.update (s, true);
        auto x = input;
        float* a[2] = { x[0].data(), x[1].data() };
        bank.process (a, 2, 12000, nullptr, 0);
        if (change)
            bank.update (changed, false);
        float* b[2] = { x[0].data() + 12000, x[1].data() + 12000 };
        bank.process (b, 2, length - 12000, nullptr, 0);
        return x;
    };
    const auto steady = render (false);
    const auto faded = render (true);
    float most = 0.0f;
    for (int i = 12000; i < length; ++i)
        most = std::max (most, std::fabs (steady[0][(std::size_t) i] - faded[0][(std::size_t) i]));
    // The 0.5 dB shelf at 16 kHz moves a 60 Hz tone by about 1e-5 of its
    // level; a band restarted from rest would be off by most of its 0.4
    // amplitude.
    EXPECT_LT (most, 1e-4f);
}

// Placement: one band response on the channel, mid or side it names, the
// same way in the bank as in the placement matrix the curves use.
TEST (FilterBank, PlacementsActWhereTheyNameAndAsTheirMatrixSays)
{
    struct Case
    {
        int placement;
        double inLeft, inRight; // amplitudes of the same sine on the two inputs
        double outLeft, outRight; // expected amplitudes, as factors of the band gain g or 1
    };
    const double g = std::pow (10.0, 9.0 / 20.0);
    const Case cases[] = {
        { stereo, 1.0, 1.0, g, g },     { left, 1.0, 1.0, g, 1.0 },     { right, 1.0, 1.0, 1.0, g },
        { mid, 1.0, 1.0, g, g },        { mid, 1.0, -1.0, 1.0, -1.0 },  { side, 1.0, -1.0, g, -g },
        { side, 1.0, 1.0, 1.0, 1.0 },   { mid, 1.0, 0.0, (g + 1) / 2, (g - 1) / 2 },
        { side, 1.0, 0.0, (g + 1) / 2, (1 - g) / 2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (::testing::Message() << "placement " << c.placement << " in " << c.inLeft << ", " << c.inRight);
        Settings s;
        s.bands[0] = makeBand (bell, 1200.0, 9.0, 0.7);
        s.bands[0].placement = c.placement;
        FilterBank bank;
        bank.prepare (rate, 2);
        ASSERT_TRUE (bank.update (s, true));
        const int length = 9600;
        std::vector<std::vector<float>> x { orvik::testing::sine (1200.0, rate, length, 0.2 * c.inLeft),
                                            orvik::testing::sine (1200.0, rate, length, 0.2 * c.inRight) };
        float* p[2] = { x[0].data(), x[1].data() };
        ASSERT_TRUE (bank.process (p, 2, length, nullptr, 0));
        // Signed amplitude by correlation with the input sine (the bell is
        // zero-phase at its centre).
        const auto reference = orvik::testing::sine (1200.0, rate, length, 1.0);
        for (int ch = 0; ch < 2; ++ch)
        {
            double dot = 0.0;
            for (int i = 4800; i < length; ++i)
                dot += (double) x[(std::size_t) ch][(std::size_t) i] * reference[(std::size_t) i];
            const double measured = 2.0 * dot / (length - 4800) / 0.2;
            EXPECT_NEAR (measured, ch == 0 ? c.outLeft : c.outRight, 2e-3) << "channel " << ch;
        }

        // The matrix the curves and kernels use says the same.
        const auto m = applyPlacementResponse (c.placement, { g, 0.0 }, identityResponse());
        EXPECT_NEAR (std::real (m[0][0] * c.inLeft + m[0][1] * c.inRight), c.outLeft, 1e-12);
        EXPECT_NEAR (std::real (m[1][0] * c.inLeft + m[1][1] * c.inRight), c.outRight, 1e-12);
    }
}

TEST (FilterBank, RefusesInvalidSettingsAndBlocks)
{
    FilterBank bank;
    std::vector<float> a (64, 0.1f), b (64, 0.1f);
    float* both[2] = { a.data(), b.data() };
    EXPECT_FALSE (bank.process (both, 2, 64, nullptr, 0)) << "not prepared";
    bank.prepare (rate, 1);
    Settings leftBand;
    leftBand.bands[4] = makeBand (bell, 500.0, 3.0, 1.0, 12.0, left);
    EXPECT_FALSE (bank.update (leftBand, true)) << "mono bank, Left band";
    EXPECT_FALSE (bank.process (both, 2, 64, nullptr, 0)) << "two channels into a mono bank";
    bank.prepare (rate, 2);
    EXPECT_TRUE (bank.update (leftBand, true));
    float* same[2] = { a.data(), a.data() };
    EXPECT_FALSE (bank.process (same, 2, 64, nullptr, 0)) << "one buffer twice";
    EXPECT_FALSE (bank.process (both, 2, -1, nullptr, 0));
    EXPECT_TRUE (bank.process (both, 2, 0, nullptr, 0));
}

TEST (FilterBank, SoloFiltersFollowTheirTable)
{
    struct Case
    {
        Band band;
        double passHz, stopHz; // a frequency the solo filter passes and one it rejects
    };
    const Case cases[] = {
        { makeBand (lowShelf, 200.0, 6.0), 100.0, 1500.0 },
        { makeBand (highShelf, 4000.0, 6.0), 8000.0, 500.0 },
        { makeBand (lowCut, 300.0, 0.0, 1.0, 24.0), 60.0, 3000.0 },
        { makeBand (highCut, 3000.0, 0.0, 1.0, 24.0), 12000.0, 300.0 },
        { makeBand (bell, 1000.0, -6.0, 2.0), 1000.0, 4000.0 },
        { makeBand (notch, 1000.0, 0.0, 2.0), 1000.0, 5000.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.band.shape);
        BandDesign d;
        designSoloFilter (d, c.band, rate);
        const double pass = std::abs (digitalCascadeResponse (d, c.passHz, rate));
        const double stop = std::abs (digitalCascadeResponse (d, c.stopHz, rate));
        EXPECT_GT (pass, 0.5);
        EXPECT_LT (stop, 0.1);
    }
    // A boosting bell is heard at its gain.
    BandDesign boosted, flat;
    designSoloFilter (boosted, makeBand (bell, 1000.0, 12.0, 2.0), rate);
    designSoloFilter (flat, makeBand (bell, 1000.0, -12.0, 2.0), rate);
    EXPECT_NEAR (std::abs (digitalCascadeResponse (boosted, 1000.0, rate)) / std::abs (digitalCascadeResponse (flat, 1000.0, rate)),
                 std::pow (10.0, 12.0 / 20.0), 1e-9);
}

} // namespace
