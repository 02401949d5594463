#include "Shared/PitchTracker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tests/support/RealtimeCheck.h"
#include "tests/support/Signals.h"

namespace orvik
{
namespace
{

double cents (double measured, double expected)
{
    return 1200.0 * std::log2 (measured / expected);
}

// The YIN step written lag by lag on the ring itself, as its description
// reads; the tracker's kernel must give exactly its result.
struct PlainAnalysis
{
    bool voiced = false;
    double frequency = 0.0;
    double period = 0.0;

    void analyse (const std::array<double, 512>& ring, int w, double decimatedRate, double fullRate, int minLag, int maxLag)
    {
        double energy = 0.0;
        for (int i = 0; i < 512; ++i)
            energy += ring[(std::size_t) i] * ring[(std::size_t) i];
        if (energy / 512 < 1e-8)
            return unvoiced();
        std::vector<double> d ((std::size_t) maxLag + 1, 0.0), n ((std::size_t) maxLag + 1, 1.0);
        for (int t = 1; t <= maxLag; ++t)
            for (int j = 0; j < 256; ++j)
            {
                const double diff = ring[(std::size_t) ((w + j) % 512)] - ring[(std::size_t) ((w + j + t) % 512)];
                d[(std::size_t) t] += diff * diff;
            }
        double s = 0.0;
        for (int t = 1; t <= maxLag; ++t)
        {
            s += d[(std::size_t) t];
            n[(std::size_t) t] = s > 1e-30 ? d[(std::size_t) t] * t / s : 1.0;
        }
        int t = -1;
        for (int k = minLag; k <= maxLag - 1; ++k)
            if (n[(std::size_t) k] < 0.12)
            {
                t = k;
                break;
            }
        if (t < 0)
            return unvoiced();
        while (t + 1 < maxLag && n[(std::size_t) t + 1] < n[(std::size_t) t])
            ++t;
        const double a = n[(std::size_t) t - 1], b = n[(std::size_t) t], c = n[(std::size_t) t + 1];
        const double den = a - 2 * b + c;
        double shift = std::fabs (den) <= 1e-15 ? 0.0 : (a - c) * 0.5 / den;
        shift = std::min (0.5, std::max (-0.5, shift));
        const double f = decimatedRate / (t + shift);
        if (! (std::isfinite (f) && f >= 65.0 && f <= 1200.0))
            return unvoiced();
        voiced = true;
        frequency = f;
        period = fullRate / f;
    }

    void unvoiced()
    {
        voiced = false;
        frequency = 0.0;
    }
};

TEST (PitchTracker, RatesAndLagRange)
{
    struct Case
    {
        double rate;
        int decimation;
        double decimatedRate;
        int minLag, maxLag;
    };
    const Case cases[] = {
        { 44100.0, 4, 11025.0, 9, 170 },  { 48000.0, 4, 12000.0, 10, 185 },  { 88200.0, 7, 12600.0, 10, 194 },
        { 96000.0, 8, 12000.0, 10, 185 }, { 176400.0, 15, 11760.0, 9, 181 }, { 192000.0, 16, 12000.0, 10, 185 },
    };
    for (const auto& c : cases)
    {
        PitchTracker tracker;
        tracker.preparePitchTracker (c.rate);
        EXPECT_EQ (tracker.getDecimation(), c.decimation) << c.rate;
        EXPECT_DOUBLE_EQ (tracker.getDecimatedRate(), c.decimatedRate) << c.rate;
        EXPECT_EQ (tracker.getMinLag(), c.minLag) << c.rate;
        EXPECT_EQ (tracker.getMaxLag(), c.maxLag) << c.rate;
        EXPECT_FALSE (tracker.voiced);
        EXPECT_EQ (tracker.frequencyHz, 0.0);
        EXPECT_DOUBLE_EQ (tracker.periodSamples, c.rate / 220.0);
    }
}

// The first analysis comes with the 512th decimated sample, then one every
// 64; pushPitchSample answers true on exactly those calls.
TEST (PitchTracker, AnswersTrueExactlyWhenItAnalyses)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        PitchTracker tracker;
        tracker.preparePitchTracker (rate);
        const int decimation = tracker.getDecimation();
        const auto tone = testing::sine (220.0, rate, decimation * (512 + 64 * 6), 0.5);
        std::vector<int> analysed;
        for (int i = 0; i < (int) tone.size(); ++i)
            if (tracker.pushPitchSample (tone[(std::size_t) i]))
                analysed.push_back (i);
        ASSERT_EQ (analysed.size(), 7u) << rate;
        for (int k = 0; k < 7; ++k)
            EXPECT_EQ (analysed[(std::size_t) k], decimation * (512 + 64 * k) - 1) << rate << " analysis " << k;
        EXPECT_TRUE (tracker.voiced) << rate;
    }
}

TEST (PitchTracker, HundredHertzAt48k)
{
    PitchTracker tracker;
    tracker.preparePitchTracker (48000.0);
    const auto tone = testing::sine (100.0, 48000.0, 2047, 0.5);
    for (const float x : tone)
        tracker.pushPitchSample (x);
    EXPECT_FALSE (tracker.voiced) << "no estimate before 512 decimated samples";
    EXPECT_TRUE (tracker.pushPitchSample (std::sin (2.0 * M_PI * 100.0 * 2047 / 48000.0) * 0.5));
    ASSERT_TRUE (tracker.voiced);
    // Measured 100.0004 Hz, 479.998 samples; the tone table allows 1.6
    // cents (0.09 Hz) here, a lag of error would be 0.8 Hz.
    EXPECT_NEAR (tracker.frequencyHz, 100.0, 0.05);
    EXPECT_NEAR (tracker.periodSamples, 480.0, 0.25);
}

// The tolerance of a steady tone's reading: the parabola through three
// values of the normalised difference is not the curve's own shape around
// the dip, and its offset is a share of a lag that grows as the period
// shrinks towards ten decimated samples, about 10 cents x (f / 1200 Hz)^2
// (measured 10.1 cents at 1190 Hz, 8.8 at 1100, 4.6 at 800, 1.9 at 520);
// below 260 Hz up to 1.2 cents remain (at 65 Hz the 256-sample window
// holds 1.4 periods). A lag's error would show as 14 cents at 100 Hz and
// as over 100 cents above 900 Hz.
double toleranceCents (double hz)
{
    return 1.5 + 10.0 * (hz / 1200.0) * (hz / 1200.0);
}

// Steady tones from the lowest to near the highest frequency, at three
// rates, read over the last 0.2 s of half a second.
TEST (PitchTracker, ReadsTonesWithinTolerance)
{
    const double tones[] = { 65.0, 70.0, 82.41, 98.0, 110.0, 146.83, 196.0, 261.63, 329.63, 440.0, 523.25,
                             659.26, 783.99, 880.0, 987.77, 1046.5, 1100.0, 1150.0, 1170.0, 1190.0 };
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
        for (const double hz : tones)
        {
            PitchTracker tracker;
            tracker.preparePitchTracker (rate);
            const auto tone = testing::sine (hz, rate, (int) (0.5 * rate), 0.3, 0.4);
            double worst = 0.0;
            int frames = 0, voicedFrames = 0;
            for (int i = 0; i < (int) tone.size(); ++i)
                if (tracker.pushPitchSample (tone[(std::size_t) i]) && i > (int) (0.3 * rate))
                {
                    ++frames;
                    if (tracker.voiced)
                    {
                        ++voicedFrames;
                        worst = std::max (worst, std::fabs (cents (tracker.frequencyHz, hz)));
                        EXPECT_NEAR (tracker.periodSamples, rate / tracker.frequencyHz, 1e-9);
                    }
                }
            EXPECT_EQ (voicedFrames, frames) << hz << " Hz at " << rate;
            EXPECT_LT (worst, toleranceCents (hz)) << hz << " Hz at " << rate;
        }
}

// Within about 9 cents below 1200 Hz the dip lies just above the smallest
// lag searched and the refinement puts it below that lag: the frequency
// comes out above 1200 Hz and the frame is unvoiced (measured from 1193.5
// Hz at 44.1 kHz, 1194.5 Hz at 48 and 96 kHz). Above the range only the
// first dip counts: it is unvoiced when it refines above 1200 Hz, even
// where a deeper dip follows, and otherwise reads a multiple of the
// period.
TEST (PitchTracker, EdgesOfTheRange)
{
    struct Case
    {
        double rate, hz;
        bool voiced;
        double readsHz; // when voiced
    };
    const Case cases[] = {
        { 48000.0, 1194.0, true, 1194.0 }, { 48000.0, 1195.0, false, 0.0 },  { 48000.0, 1199.0, false, 0.0 },
        { 96000.0, 1198.0, false, 0.0 },   { 44100.0, 1192.0, true, 1192.0 }, { 44100.0, 1194.0, false, 0.0 },
        { 48000.0, 1250.0, false, 0.0 },   { 48000.0, 1500.0, true, 750.0 },  { 48000.0, 3000.0, true, 1000.0 },
    };
    for (const auto& c : cases)
    {
        PitchTracker tracker;
        tracker.preparePitchTracker (c.rate);
        const auto tone = testing::sine (c.hz, c.rate, (int) (0.3 * c.rate), 0.3, 0.4);
        for (const float x : tone)
            tracker.pushPitchSample (x);
        EXPECT_EQ (tracker.voiced, c.voiced) << c.hz << " Hz at " << c.rate << " reads " << tracker.frequencyHz;
        if (c.voiced)
            EXPECT_LT (std::fabs (cents (tracker.frequencyHz, c.readsHz)), toleranceCents (c.readsHz)) << c.hz << " Hz";
        else
            EXPECT_EQ (tracker.frequencyHz, 0.0);
    }
}

TEST (PitchTracker, NoiseAndSilenceReadUnvoiced)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (std::uint64_t seed = 1; seed <= 4; ++seed)
        {
            PitchTracker tracker;
            tracker.preparePitchTracker (rate);
            int voicedFrames = 0;
            for (const float x : testing::whiteNoise ((int) (0.5 * rate), 0.5, seed))
                if (tracker.pushPitchSample (x) && tracker.voiced)
                    ++voicedFrames;
            EXPECT_EQ (voicedFrames, 0) << "noise seed " << seed << " at " << rate;
        }

        // Silence after a tone: the frames that still hold some of it may
        // move the period; once the ring holds silence the frame is
        // unvoiced and the last voiced period stays.
        PitchTracker tracker;
        tracker.preparePitchTracker (rate);
        for (const float x : testing::sine (300.0, rate, (int) (0.2 * rate), 0.5))
            tracker.pushPitchSample (x);
        ASSERT_TRUE (tracker.voiced);
        double lastVoicedPeriod = tracker.periodSamples;
        int silentFrames = 0;
        for (int i = 0; i < (int) (0.2 * rate); ++i)
            if (tracker.pushPitchSample (0.0))
            {
                if (tracker.voiced)
                    lastVoicedPeriod = tracker.periodSamples;
                else
                    ++silentFrames;
            }
        EXPECT_GT (silentFrames, 20);
        EXPECT_FALSE (tracker.voiced);
        EXPECT_EQ (tracker.frequencyHz, 0.0);
        EXPECT_EQ (tracker.periodSamples, lastVoicedPeriod);
        EXPECT_LT (std::fabs (cents (rate / lastVoicedPeriod, 300.0)), 50.0);
        tracker.resetPitchTracker();
        EXPECT_DOUBLE_EQ (tracker.periodSamples, rate / 220.0);
    }
}

// Every analysis of the tracker against the plain form on the same ring:
// the same voicing, frequency and period, bit for bit.
TEST (PitchTracker, AnalysisMatchesPlainForm)
{
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        PitchTracker tracker;
        tracker.preparePitchTracker (rate);
        PlainAnalysis plain;
        plain.period = rate / 220.0;
        testing::Rng rng (17);
        const int length = (int) (1.5 * rate);
        int analyses = 0, voicedOnes = 0;
        for (int i = 0; i < length; ++i)
        {
            // A glide from 70 to 900 Hz, noise, a tone in rising noise (its
            // dips pass the threshold), a quiet glide.
            const double t = i / rate;
            double x;
            if (t < 0.6)
                x = 0.4 * std::sin (2.0 * M_PI * (70.0 * t + 0.5 * 1390.0 * t * t));
            else if (t < 0.8)
                x = rng.uniform (-0.3, 0.3);
            else if (t < 1.3)
                x = 0.3 * std::sin (2.0 * M_PI * 220.0 * t) + (t - 0.8) * 1.6 * rng.uniform (-1.0, 1.0);
            else
                x = 0.01 * std::sin (2.0 * M_PI * (300.0 * t + 200.0 * t * t));
            if (! tracker.pushPitchSample (x))
                continue;
            ++analyses;
            plain.analyse (tracker.getAnalysisRing(), tracker.getWriteIndex(), tracker.getDecimatedRate(), rate,
                           tracker.getMinLag(), tracker.getMaxLag());
            voicedOnes += plain.voiced ? 1 : 0;
            ASSERT_EQ (tracker.voiced, plain.voiced) << "analysis " << analyses << " at " << rate;
            ASSERT_EQ (tracker.frequencyHz, plain.frequency) << "analysis " << analyses << " at " << rate;
            ASSERT_EQ (tracker.periodSamples, plain.period) << "analysis " << analyses << " at " << rate;
        }
        EXPECT_GT (voicedOnes, analyses / 3) << rate;
        EXPECT_LT (voicedOnes, analyses * 3 / 4) << rate;
    }
}

TEST (PitchTracker, TrackingAllocatesNothing)
{
    std::unique_ptr<PitchTracker> tracker;
    std::vector<float> tone;
    const auto verdict = testing::runRealtimeChecked (
        [&] {
            tracker = std::make_unique<PitchTracker>();
            tracker->preparePitchTracker (48000.0);
            tone = testing::sine (220.0, 48000.0, 48000, 0.5);
        },
        [&] {
            int analyses = 0;
            for (const float x : tone)
                analyses += tracker->pushPitchSample (x) ? 1 : 0;
            tracker->resetPitchTracker();
            if (analyses < 100 || ! std::isfinite (tracker->periodSamples))
                std::abort();
        });
    if (! verdict.available)
        GTEST_SKIP() << verdict.detail;
    EXPECT_TRUE (verdict.clean) << verdict.detail;
}

} // namespace
} // namespace orvik
