#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/Core/CLimiter/LimiterTestSupport.h"
#include "tests/support/ModuleConformance.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::limiter;
using namespace orvik::limiter::testing;
namespace signals = orvik::testing;

namespace
{

// The ceiling holds in true peak to this margin for content below about
// 0.38 of the rate; an eight-phase detector reads a tone near Nyquist low.
constexpr double marginDb = 0.1;

Settings limiting (float ceilingDb, float thresholdDb)
{
    Settings s;
    s.outCeiling = ceilingDb;
    s.threshold = thresholdDb;
    return s;
}

Signal stereoSine (double frequency, double rate, int length, double amplitude, double phase)
{
    return { signals::sine (frequency, rate, length, amplitude, phase), signals::sine (frequency, rate, length, amplitude, phase + 0.5) };
}

// Music peaking near 0 dBFS, its content held below 0.38 of the rate.
Signal loudMusic (double rate, int length, std::uint64_t seed)
{
    auto signal = signals::musicLike (rate, length, 2, seed);
    for (auto& ch : signal)
    {
        ch = bandLimited (ch);
        for (auto& x : ch)
            x *= 2.0f;
    }
    return signal;
}

// Music driven 11 to 16 dB into the ceiling, at every rate.
TEST (LimiterTruePeak, LoudMusicStaysUnderTheCeiling)
{
    struct Case
    {
        float ceilingDb, thresholdDb;
        bool autoRelease;
        float releaseMs;
    };
    const Case cases[] = { { -1.0f, -12.0f, true, 100.0f }, { -6.0f, -22.0f, false, 10.0f }, { 0.0f, -16.0f, true, 1.0f } };
    for (const double rate : signals::conformanceRates)
        for (const auto& c : cases)
        {
            auto settings = limiting (c.ceilingDb, c.thresholdDb);
            settings.autoRelease = c.autoRelease;
            settings.release = c.releaseMs;
            Engine engine;
            prepareWith (engine, 2, rate, settings);
            auto signal = loudMusic (rate, (int) (2.0 * rate), 17);
            run (engine, signal);

            const double peakDb = toDb (referenceTruePeak (signal, rate));
            EXPECT_LE (peakDb, c.ceilingDb + marginDb) << rate << " Hz, ceiling " << c.ceilingDb;
            EXPECT_GE (peakDb, c.ceilingDb - 1.0) << rate << " Hz: limited far below the ceiling";
        }
}

// Tones whose peaks fall between samples (at fs/4 with a 45 degree offset
// every sample sits 3 dB under the true peak), driven 7 dB over the ceiling.
TEST (LimiterTruePeak, InterSamplePeaksAreHeldWithTruePeakOn)
{
    const double fractions[] = { 0.02, 0.13, 0.25, 0.31, 0.37 };
    for (const double rate : signals::conformanceRates)
        for (const double fraction : fractions)
        {
            const float ceilingDb = -1.0f;
            Engine engine;
            prepareWith (engine, 2, rate, limiting (ceilingDb, ceilingDb));
            const int length = (int) (0.5 * rate);
            auto signal = stereoSine (fraction * rate, rate, length, 2.0, M_PI / 4.0);
            std::vector<MeterSnapshot> meters;
            run (engine, signal, &meters);

            const double peakDb = toDb (referenceTruePeak (signal, rate));
            EXPECT_LE (peakDb, ceilingDb + marginDb) << rate << " Hz, tone at " << fraction << " of the rate";
            // Settled, the tone sits at the ceiling and the engine's own meter
            // reads what the reference reads. At 192 kHz the reference
            // oversamples too little to read these tones in full.
            const auto settled = (std::size_t) length / 2;
            if (rate < 192000.0)
            {
                EXPECT_GE (toDb (referenceTruePeak (signal, rate, settled)), ceilingDb - 0.3)
                    << rate << " Hz, tone at " << fraction << ": held far below the ceiling";
                EXPECT_NEAR (toDb (meters.back()[MeterSnapshot::outputTruePeak]), toDb (referenceTruePeak (signal, rate, settled)), 0.1)
                    << rate << " Hz, tone at " << fraction;
            }
        }
}

// A tone whose samples stay under the ceiling while its reconstructed peak
// exceeds it: reduced with true peak on, passed unreduced with it off, and
// the output meter shows the true peak either way.
TEST (LimiterTruePeak, PeaksBetweenSamplesPassWithTruePeakOff)
{
    const double rate = 48000.0;
    const int length = 24000;
    const float ceilingDb = -1.0f;          // 0.891
    const double sampleAmplitude = 0.8;     // under the ceiling
    const double amplitude = sampleAmplitude * std::sqrt (2.0); // 1.13, over it
    const int latency = 255;

    for (const bool truePeak : { false, true })
    {
        auto settings = limiting (ceilingDb, ceilingDb);
        settings.truePeak = truePeak;
        Engine engine;
        prepareWith (engine, 1, rate, settings);
        Signal signal { signals::sine (rate / 4.0, rate, length, amplitude, M_PI / 4.0) };
        const auto input = signal;
        std::vector<MeterSnapshot> meters;
        run (engine, signal, &meters);

        const double outputTruePeak = referenceTruePeak (signal, rate, length / 2);
        EXPECT_NEAR (meters.back()[MeterSnapshot::outputTruePeak], outputTruePeak, outputTruePeak * 0.01) << truePeak;
        if (truePeak)
        {
            EXPECT_LE (toDb (outputTruePeak), ceilingDb + marginDb);
            EXPECT_GT (meters.back()[MeterSnapshot::gainReductionDb], 2.0f);
        }
        else
        {
            for (int i = latency; i < length; ++i)
                ASSERT_EQ (signal[0][(std::size_t) i], input[0][(std::size_t) (i - latency)]) << "sample " << i;
            EXPECT_NEAR (outputTruePeak, amplitude, 0.01);
            EXPECT_EQ (meters.back()[MeterSnapshot::gainReductionDb], 0.0f);
        }
    }
}

// The window moves while loud music plays: between 0.5 and 5 ms, growing and
// shrinking. Peaks that the old window had not reached yet still land under
// the ceiling, and the latency stays put.
TEST (LimiterTruePeak, ChangingTheLookaheadWhilePlayingKeepsTheCeiling)
{
    const float lookaheads[] = { 0.5f, 5.0f, 1.0f, 3.0f, 0.5f, 2.0f, 5.0f, 0.7f };
    for (const double rate : { 44100.0, 48000.0, 96000.0 })
    {
        auto settings = limiting (-1.0f, -14.0f);
        Engine engine;
        prepareWith (engine, 2, rate, settings);
        const int latency = engine.getLatencySamples();
        const int segment = (int) (0.15 * rate);
        const int length = segment * 24;
        auto signal = loudMusic (rate, length, 23);

        float* pointers[2];
        for (int start = 0, k = 0; start < length; start += 64, ++k)
        {
            if (start % segment < 64)
            {
                settings.lookahead = lookaheads[(std::size_t) (start / segment) % std::size (lookaheads)];
                ASSERT_TRUE (engine.setSettings (settings, false));
                ASSERT_EQ (engine.getLatencySamples(), latency);
            }
            pointers[0] = signal[0].data() + start;
            pointers[1] = signal[1].data() + start;
            ASSERT_TRUE (engine.process (pointers, 2, std::min (64, length - start)));
        }
        EXPECT_LE (toDb (referenceTruePeak (signal, rate)), -1.0 + marginDb) << rate;
    }
}

} // namespace
