// Gains, gain-reduction curves and envelope times, measured from what the
// engine puts out.
#include <gtest/gtest.h>

#include "tests/Core/CDistress/DistressTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::distress;
using namespace orvik::distress::testing;

namespace
{

Settings withRatio (int ratio)
{
    Settings s;
    s.ratio = ratio;
    return s;
}

// Overall gain of a small 1 kHz sine on "1:1" (no gain reduction; the
// distortion terms are far below the tolerance at this level).
double smallSignalGainDb (const Settings& s, double rate)
{
    Prepared p (s, rate);
    EXPECT_TRUE (p.ok);
    const int length = (int) rate / 2;
    const auto in = orvik::testing::sine (1000.0, rate, length, 0.01);
    const auto r = run (p.engine, { in });
    const int window = (int) rate / 10; // 100 whole periods
    return amplitudeToDb (amplitudeAt (r.out[0], length - window, window, 1000.0, rate) / 0.01);
}

TEST (DistressGain, KnobLawsGiveTheirGainsAtTheOutput)
{
    struct Case
    {
        float input, output;
        double expectedDb;
    };
    const Case cases[] = {
        { 5.0f, 6.5f, 6.345 },               // the defaults: 0 dB in, +6.345 dB out
        { 5.0f, 5.0f, -2.282 },
        { 6.5f, 6.5f, 6.345 + 8.143 },       // the input law has no point at 6.5: halfway from 6 to 7
        { 10.5f, 7.0f, 21.294 + 8.106 },
        { 2.5f, 3.0f, -6.7705 - 6.522 },     // halfway from 2 to 3
        { 0.0f, 10.5f, -48.699 + 19.256 },
        { 10.0f, 0.0f, 21.293 - 79.741 },
    };
    for (const double rate : { 48000.0, 96000.0 })
        for (const auto& c : cases)
        {
            Settings s = withRatio (0);
            s.input = c.input;
            s.output = c.output;
            EXPECT_NEAR (smallSignalGainDb (s, rate), c.expectedDb, 0.01) << "input " << c.input << ", output " << c.output << " at " << rate;
        }
}

TEST (DistressGain, HeadroomTradesInputDriveForOutputLevel)
{
    // Unchanged overall level on "1:1" ...
    for (const float headroom : { 4.0f, 16.0f, 28.0f })
    {
        Settings s = withRatio (0);
        s.headroom = headroom;
        EXPECT_NEAR (smallSignalGainDb (s, 96000.0), 6.345, 0.01) << headroom;
    }
    // ... while the curves are driven 12 dB harder at 28 dB than at 16 dB.
    const auto reductionAt = [] (float headroom, double levelDb) {
        Settings s = withRatio (5);
        s.attack = 0.0f;
        s.headroom = headroom;
        Prepared p (s, 96000.0);
        return run (p.engine, { square (96, 96000, dbToAmplitude (levelDb)) }).lastReduction();
    };
    EXPECT_NEAR (reductionAt (28.0f, -15.0), reductionAt (16.0f, -3.0), 1e-3);
    EXPECT_NEAR (reductionAt (28.0f, -15.0), 18.176, 2e-3);
    EXPECT_NEAR (reductionAt (4.0f, 9.0), reductionAt (16.0f, -3.0), 1e-3);
}

// A square wave holds the detector at one level, so the envelope settles on
// the curve's value for it.
TEST (DistressGain, CurvesGiveTheirGainReductionAtEachLevel)
{
    struct Case
    {
        int ratio;
        double levelDb;
        double expectedDb;
    };
    const Case cases[] = {
        { 0, 0.0, 0.0 },         // "1:1" compresses nothing
        { 0, 12.0, 0.0 },
        { 1, -61.0, 0.0 },       // at or below -60 dBFS nothing is reduced ...
        { 1, -59.5, 0.071 + (0.09 - 0.071) / 6.0 }, // ... "2:1" starts just above it
        { 1, -30.0, 0.362 },
        { 1, 6.0, 15.938 + 2.0 * (15.938 - 13.588) }, // straight continuation above 0 dBFS
        { 2, -12.0, 6.467 },
        { 3, -19.5, (1.141 + 3.045) / 2.0 },
        { 4, 0.0, 17.459 },
        { 4, -40.0, 0.0 },
        { 5, 3.0, 23.862 },      // 21.019 + (21.019 - 18.176)
        { 5, -18.0, 3.972 },
        { 6, -15.0, 1.711 },
        { 7, -6.0, 14.113 },
        { 7, -24.0, 0.001 },
    };
    for (const auto& c : cases)
    {
        Settings s = withRatio (c.ratio);
        s.attack = 0.0f; // the second stage settles within the run
        Prepared p (s, 96000.0);
        const auto r = run (p.engine, { square (96, 2 * 96000, dbToAmplitude (c.levelDb)) });
        EXPECT_NEAR (r.lastReduction(), c.expectedDb, 1e-3) << "ratio " << c.ratio << " at " << c.levelDb << " dBFS";
    }
}

// The +3 dBFS figure on "10:1", read from the audio rather than the meter: the
// transitions of the square wave carry the gain exactly (the even term and
// the DC filter shift both half-waves alike), so the step height over the
// input's shows the gain reduction.
TEST (DistressGain, TenToOneAtPlusThreeReducesTheAudioBy23Point862Db)
{
    for (const double rate : { 96000.0, 192000.0 })
    {
        Settings s = withRatio (5);
        s.attack = 0.0f;
        Prepared p (s, rate);
        const float amplitude = dbToAmplitude (3.0);
        const int length = (int) rate;
        const auto r = run (p.engine, { square (96, length, amplitude) });
        const double step = largestStep (r.out[0], length - 960, length);
        const double outputGain = std::pow (10.0, 6.345 / 20.0);
        const double reductionDb = amplitudeToDb (2.0 * amplitude * outputGain / step);
        EXPECT_NEAR (reductionDb, 23.862, 0.01) << rate;
        EXPECT_NEAR (r.lastReduction(), 23.862, 1e-3) << rate;
    }
}

// Time for the first stage to cover 1 - 1/e of a step in the target. The
// second stage rises far more slowly in every case here, so the reduction
// (0.85 of the first stage plus 0.15 of the second) crosses 0.85 (1 - 1/e) of
// the target after one attack time.
TEST (DistressGain, AttackTimesFollowTheTimeLawAndTheRatioScale)
{
    struct Case
    {
        int ratio;
        float attack;
        double expectedSeconds;
    };
    const Case cases[] = {
        { 1, 0.0f, 0.00018 },                 // 0.00004 x 4.5
        { 1, 10.5f, 0.0162 * 4.5 },
        { 2, 2.0f, 0.000207 * 2.8 },
        { 2, 3.0f, std::sqrt (0.000207 * 0.000854) * 2.8 }, // geometric between 2 and 4
        { 3, 5.0f, 0.00137 * 1.8 },
    };
    constexpr double rate = 192000.0;
    for (const auto& c : cases)
    {
        Settings s = withRatio (c.ratio);
        s.attack = c.attack;
        Prepared p (s, rate);
        const int length = (int) (c.expectedSeconds * rate * 3.0) + 64;
        const auto r = run (p.engine, { square (64, length, 1.0f) }, 1); // a meter per sample

        // Settled target of a 0 dBFS detector on this curve.
        const double target = c.ratio == 1 ? 15.938 : c.ratio == 2 ? 16.185 : 17.87;
        const double threshold = 0.85 * (1.0 - std::exp (-1.0)) * target;
        double crossing = -1.0;
        for (std::size_t n = 1; n < r.meters.size(); ++n)
        {
            const double a = r.meters[n - 1][MeterSnapshot::gainReductionDb];
            const double b = r.meters[n][MeterSnapshot::gainReductionDb];
            if (a < threshold && b >= threshold)
            {
                // Meter n follows n + 1 envelope steps.
                crossing = (double) n + (threshold - a) / (b - a);
                break;
            }
        }
        ASSERT_GT (crossing, 0.0) << "ratio " << c.ratio << ", attack " << c.attack;
        EXPECT_NEAR (crossing / rate, c.expectedSeconds, 0.02 * c.expectedSeconds)
            << "ratio " << c.ratio << ", attack " << c.attack;
    }
}

// After a long burst the fast stages release and the memory stage, weighted
// by its share, carries the reduction with its own fall time. On the way
// down the memory relaxes toward the faster stages rather than toward 0, so
// its late decay extrapolates back to more than the held value:
//   share x (1 + (1/M) (1/a + 0.15 / (T a^2))), a = 1/T - 1/M,
// with T the release of the first stages and M the memory's fall time.
TEST (DistressGain, MemoryHoldsItsShareAndFallsWithItsOwnTime)
{
    struct Case
    {
        int ratio;
        float release;
        double share, memorySeconds, releaseSeconds;
        double t1, t2; // after the burst, where only the memory is left
    };
    const Case cases[] = {
        { 5, 10.5f, 0.6, 9.0, 0.5 * 0.751, 4.0, 8.0 }, // "10:1": 60 %, its own table
        { 5, 5.0f, 0.6, 1.0, 0.5 * 0.169, 1.5, 2.5 },
        { 3, 5.0f, 0.35, 0.39, 0.169, 1.5, 2.5 },      // the others: 35 %, at least 0.39 s
        { 6, 0.0f, 0.35, 0.39, 0.0344, 1.0, 2.0 },
    };
    constexpr double rate = 44100.0;
    constexpr int block = 64;
    constexpr int burstBlocks = 6890; // 10 s: charges the memory to within 1e-4
    for (const auto& c : cases)
    {
        Settings s = withRatio (c.ratio);
        s.release = c.release;
        s.attack = 0.0f;
        Prepared p (s, rate, 1, false);
        const int burst = burstBlocks * block;
        auto in = square (64, burst, 1.0f);
        in.resize ((std::size_t) (burst + (int) (c.t2 * rate) + block), 0.0f);
        const auto r = run (p.engine, { in }, block);
        const auto reductionAt = [&] (double t) {
            return (double) r.meters[(std::size_t) (burstBlocks + (int) (t * rate / block))][MeterSnapshot::gainReductionDb];
        };
        const double held = r.meters[burstBlocks - 1][MeterSnapshot::gainReductionDb];
        const double g1 = reductionAt (c.t1), g2 = reductionAt (c.t2);
        const double measuredSeconds = (c.t2 - c.t1) / std::log (g1 / g2);
        EXPECT_NEAR (measuredSeconds, c.memorySeconds, 0.01 * c.memorySeconds) << "ratio " << c.ratio << ", release " << c.release;

        const double a = 1.0 / c.releaseSeconds - 1.0 / c.memorySeconds;
        const double expected = c.share * (1.0 + (1.0 / a + 0.15 / (c.releaseSeconds * a * a)) / c.memorySeconds);
        const double extrapolated = g1 * std::exp (c.t1 / c.memorySeconds) / held;
        EXPECT_NEAR (extrapolated, expected, 0.01 * expected) << "ratio " << c.ratio << ", release " << c.release;
    }
}

// A short burst leaves the memory low, so the first two stages alone release:
// e1 falls as exp(-t / T) and e2 follows it, which puts the reduction at
// (1 + 0.15 t / T) exp(-t / T) of its held value.
TEST (DistressGain, ReleaseTimesFollowTheTimeLaw)
{
    struct Case
    {
        int ratio;
        float release;
        double releaseSeconds; // T
    };
    const Case cases[] = {
        { 7, 5.0f, 0.169 },
        { 7, 0.0f, 0.0344 },
        { 7, 3.0f, std::sqrt (0.0783 * 0.118) }, // geometric between 2 and 4
        { 6, 8.0f, 0.645 },
        { 5, 5.0f, 0.5 * 0.169 },                // "10:1" halves it
        { 5, 0.0f, 0.5 * 0.0344 },
    };
    // x with (1 + 0.15 x) exp(-x) = 0.1: the reduction is down to a tenth at t = x T.
    double lo = 1.0, hi = 4.0;
    for (int i = 0; i < 60; ++i)
    {
        const double mid = 0.5 * (lo + hi);
        ((1.0 + 0.15 * mid) * std::exp (-mid) > 0.1 ? lo : hi) = mid;
    }
    const double tenth = lo;

    constexpr double rate = 44100.0;
    constexpr int block = 8;
    for (const auto& c : cases)
    {
        Settings s = withRatio (c.ratio);
        s.attack = 0.0f; // both stages settle within the burst
        s.release = c.release;
        Prepared p (s, rate, 1, false);
        const int burst = (int) (0.05 * rate) / block * block;
        auto in = square (64, burst, 1.0f);
        in.resize ((std::size_t) burst + (std::size_t) (4.0 * c.releaseSeconds * rate), 0.0f);
        const auto r = run (p.engine, { in }, block);
        const auto first = (std::size_t) (burst / block);
        const double held = r.meters[first - 1][MeterSnapshot::gainReductionDb];
        double measured = -1.0;
        for (std::size_t b = first; b < r.meters.size(); ++b)
            if (r.meters[b][MeterSnapshot::gainReductionDb] < 0.1 * held)
            {
                measured = (double) ((b - first) * block) / rate;
                break;
            }
        EXPECT_NEAR (measured, tenth * c.releaseSeconds, 0.01 * tenth * c.releaseSeconds + block / rate)
            << "ratio " << c.ratio << ", release " << c.release;
    }
}

} // namespace
