#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "Core/CTune/TuneAnalysis.h"
#include "tests/Core/CTune/TuneSignals.h"
#include "tests/support/Signals.h"

namespace orvik::tune
{
namespace
{

using orvik::testing::Rng;

// Runs the analysis over a signal as the engine does, taking each estimate
// when the delayed audio reaches it.
std::vector<PitchEstimate> estimatesOf (const std::vector<std::vector<float>>& x, double fs, std::int32_t mode)
{
    CorrectionSettings settings;
    settings.effectiveMode = mode;
    const AnalysisContext context { mode, latencyOfMode (mode, fs), fs, &settings };
    auto analysis = std::make_unique<Analysis>();
    analysis->prepare (fs);
    std::vector<PitchEstimate> taken;
    const int channels = (int) x.size();
    for (std::size_t i = 0; i < x[0].size(); ++i)
    {
        const double x0 = x[0][i], x1 = channels == 2 ? x[1][i] : x0;
        analysis->push (x0, x1, channels, (std::int64_t) i, context);
        PitchEstimate e;
        while (analysis->takeDue ((std::int64_t) i - context.latency, e))
            taken.push_back (e);
    }
    return taken;
}

TEST (TuneAnalysis, TheDifferenceFunctionSumsEachLagInOrder)
{
    // Uneven values, so any other order of the sums shows in the last bits.
    Rng rng (3);
    std::vector<double> v (1024);
    for (auto& x : v)
        x = rng.uniform (-1.0, 1.0) * std::exp2 (rng.uniform (-20.0, 2.0));
    for (const int terms : { 256, 48, 117, 370 })
        for (const int maxLag : { 9, 16, 17, 170, 181, 185, 194, 254 })
        {
            std::vector<double> d ((std::size_t) maxLag + 1 + differencePadding, -1.0);
            differenceFunction (v.data(), terms, maxLag, d.data());
            for (int tau = 1; tau <= maxLag; ++tau)
            {
                double sum = 0.0;
                for (int i = 0; i < terms; ++i)
                    sum += (v[(std::size_t) i] - v[(std::size_t) (i + tau)]) * (v[(std::size_t) i] - v[(std::size_t) (i + tau)]);
                ASSERT_EQ (d[(std::size_t) tau], sum) << "terms " << terms << ", lag " << tau << " of " << maxLag;
            }
        }
}

TEST (TuneAnalysis, DerivedValuesFollowTheRate)
{
    struct Case
    {
        double fs;
        int decimation, minLag, maxLag;
        double rate;
    };
    const Case cases[] = { { 44100, 4, 9, 170, 11025 }, { 48000, 4, 10, 185, 12000 },  { 88200, 7, 10, 194, 12600 },
                           { 96000, 8, 10, 185, 12000 }, { 176400, 15, 9, 181, 11760 }, { 192000, 16, 10, 185, 12000 } };
    for (const auto& c : cases)
    {
        Analysis analysis;
        analysis.prepare (c.fs);
        EXPECT_EQ (analysis.decimation(), c.decimation) << c.fs;
        EXPECT_DOUBLE_EQ (analysis.analysisRate(), c.rate) << c.fs;
        EXPECT_EQ (analysis.minimumLag(), c.minLag) << c.fs;
        EXPECT_EQ (analysis.maximumLag(), c.maxLag) << c.fs;
    }
}

TEST (TuneAnalysis, ASineIsVoicedAtItsNoteInEveryModeAndRate)
{
    for (const double fs : { 44100.0, 48000.0, 96000.0, 192000.0 })
        for (const std::int32_t mode : { studio, live, zeroMs })
        {
            const auto estimates = estimatesOf ({ orvik::testing::sine (440.0, fs, (int) (0.5 * fs), 0.5) }, fs, mode);
            ASSERT_GT (estimates.size(), 20u) << fs << " Hz, mode " << mode;
            double worst = 0.0, lowestConfidence = 1.0;
            for (const auto& e : estimates)
            {
                ASSERT_TRUE (e.voiced) << fs << " Hz, mode " << mode;
                worst = std::max (worst, std::fabs (e.midi - 69.0));
                lowestConfidence = std::min (lowestConfidence, e.confidence);
            }
            // Measured: at most 2.1 cents off (a parabola through three lags
            // of a 27-lag period) with a confidence of at least 0.9978.
            EXPECT_LT (worst, 0.025) << fs << " Hz, mode " << mode;
            EXPECT_GT (lowestConfidence, 0.997) << fs << " Hz, mode " << mode;
        }
}

TEST (TuneAnalysis, ToneBelowTheRangeAndSilenceAreUnvoiced)
{
    for (const double fs : { 44100.0, 48000.0, 192000.0 })
    for (const std::int32_t mode : { studio, live })
        for (const auto& [what, signal] : { std::pair { "60 Hz", orvik::testing::sine (60.0, fs, (int) fs / 2, 0.5) },
                                            { "silence", std::vector<float> ((std::size_t) fs / 2, 0.0f) },
                                            { "below the silence level", orvik::testing::sine (440.0, fs, (int) fs / 2, 1e-4) } })
        {
            const auto estimates = estimatesOf ({ signal }, fs, mode);
            ASSERT_GT (estimates.size(), 5u) << what;
            for (const auto& e : estimates)
                EXPECT_FALSE (e.voiced) << what << ", mode " << mode;
        }
}

TEST (TuneAnalysis, TheLowestNotesOfTheRangeAreVoiced)
{
    for (const double fs : { 44100.0, 48000.0, 192000.0 })
        for (const double hz : { 66.0, 70.0 })
        {
            const auto estimates = estimatesOf ({ orvik::testing::sine (hz, fs, (int) fs / 2, 0.5) }, fs, studio);
            ASSERT_FALSE (estimates.empty());
            EXPECT_TRUE (estimates.back().voiced) << hz << " Hz at " << fs;
            EXPECT_NEAR (estimates.back().midi, 12.0 * std::log2 (hz / 440.0) + 69.0, 0.05) << hz << " Hz at " << fs;
        }
}

TEST (TuneAnalysis, TheLouderChannelIsAnalysed)
{
    const double fs = 48000.0;
    for (const bool louderFirst : { true, false })
    {
        const auto a = orvik::testing::sine (330.0, fs, 24000, louderFirst ? 0.5 : 0.1);
        const auto b = orvik::testing::sine (440.0, fs, 24000, louderFirst ? 0.1 : 0.5);
        const auto estimates = estimatesOf ({ a, b }, fs, live);
        ASSERT_FALSE (estimates.empty());
        EXPECT_NEAR (estimates.back().midi, louderFirst ? 12.0 * std::log2 (330.0 / 440.0) + 69.0 : 69.0, 0.01);
    }
}

// The STUDIO stabiliser, fed estimates one frame (256 samples) apart.
struct StabiliserRun
{
    StabiliserRun()
    {
        analysis.prepare (48000.0);
        settings.effectiveMode = studio;
        context = { studio, 2400, 48000.0, &settings };
    }

    void frame (double midi, bool voiced = true)
    {
        now += 256;
        analysis.queueEstimate ({ now - 1680, voiced, 440.0 * std::exp2 ((midi - 69.0) / 12.0), midi, 0.9 }, now, context);
    }

    // The midi values of the queued voiced entries from the k-th frame on.
    std::vector<double> queuedFrom (int k) const
    {
        std::vector<double> out;
        for (int i = 0; i < analysis.queuedCount(); ++i)
            if (analysis.queued (i).voiced && analysis.queued (i).time >= 10000 + 256 * (k + 1) - 1680)
                out.push_back (analysis.queued (i).midi);
        return out;
    }

    Analysis analysis;
    CorrectionSettings settings;
    AnalysisContext context;
    std::int64_t now = 10000;
};

TEST (TuneStabiliser, ANoteChangePassesOnlyOnceConfirmedAndRewritesTheFramesQueuedMeanwhile)
{
    struct Case
    {
        const char* what;
        double jitter;  // alternating either side of the new note
        int confirmedAt; // frames after the change
    };
    const Case cases[] = {
        { "steady new note: the second repetition confirms", 0.0, 2 },
        { "unsteady new note: the eighth repetition confirms", 0.04, 8 },
    };
    for (const auto& c : cases)
    {
        StabiliserRun run;
        for (int k = 0; k < 4; ++k)
            run.frame (69.0);
        // The second voiced frame settled the onset: every frame since then
        // carries the accepted pitch.
        for (const double m : run.queuedFrom (0))
            EXPECT_DOUBLE_EQ (m, 69.0) << c.what;

        for (int k = 0; k <= c.confirmedAt; ++k)
        {
            run.frame (71.0 + (k % 2 == 0 ? c.jitter : -c.jitter));
            const auto changed = run.queuedFrom (4);
            ASSERT_EQ (changed.size(), (std::size_t) k + 1) << c.what;
            if (k < c.confirmedAt)
                EXPECT_DOUBLE_EQ (changed.back(), 69.0) << c.what << ", frame " << k;
            else
                for (const double m : changed)
                    EXPECT_DOUBLE_EQ (m, 71.0 + (k % 2 == 0 ? c.jitter : -c.jitter)) << c.what << ", rewritten at frame " << k;
        }
    }
}

TEST (TuneStabiliser, SmallMovesOnTheSameNotePassAtOnce)
{
    StabiliserRun run;
    for (int k = 0; k < 3; ++k)
        run.frame (69.0);
    run.frame (69.2);
    EXPECT_DOUBLE_EQ (run.queuedFrom (3).back(), 69.2);
    run.frame (69.45); // 0.25 from the accepted 69.2, and still the note 69
    EXPECT_DOUBLE_EQ (run.queuedFrom (4).back(), 69.45);
    // Within 0.25, but past the point where the note becomes 70: a candidate,
    // queued with the accepted pitch.
    run.frame (69.55);
    EXPECT_DOUBLE_EQ (run.queuedFrom (5).back(), 69.45);
}

TEST (TuneAnalysis, ZeroLatencyExtrapolatesASlowGlide)
{
    const double fs = 48000.0;
    // 220 Hz gliding up: 10 semitones per second is extrapolated; at 80 the
    // pitch moves more than 0.3 semitones in two frames, too fast to trust.
    for (const double speed : { 10.0, 80.0 })
    {
        const auto tone = orvik::testing::sungTone (fs, 12000, [=] (double t) { return 57.0 + speed * t; });
        const auto plain = estimatesOf ({ tone }, fs, live);
        const auto predicted = estimatesOf ({ tone }, fs, zeroMs);
        ASSERT_EQ (plain.size(), predicted.size());
        double smallestLead = 1.0, largestLead = -1.0, sum = 0.0;
        int count = 0;
        for (std::size_t k = 20; k < plain.size(); ++k)
        {
            ASSERT_TRUE (plain[k].voiced && predicted[k].voiced) << k;
            const double lead = predicted[k].midi - plain[k].midi;
            smallestLead = std::min (smallestLead, lead);
            largestLead = std::max (largestLead, lead);
            sum += lead;
            ++count;
        }
        if (speed == 10.0)
        {
            // 70 % of the slope over the estimate's age, 3 ms plus half the
            // window and lag: 10.1 ms at 220 Hz falling to 9.4 ms at 247 Hz,
            // so 0.068 semitones on average (measured 0.0665); the slope
            // comes from estimates two frames apart, so a single lead wobbles
            // between 0.03 and 0.10.
            EXPECT_NEAR (sum / count, 0.068, 0.005);
            EXPECT_GT (smallestLead, 0.0);
        }
        else
        {
            EXPECT_EQ (smallestLead, 0.0);
            EXPECT_EQ (largestLead, 0.0);
        }
    }
}

} // namespace
} // namespace orvik::tune
