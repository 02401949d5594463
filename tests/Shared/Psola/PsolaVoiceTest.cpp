#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "Shared/PitchTracker.h"
#include "Shared/Psola/PsolaVoice.h"
#include "tests/Shared/Psola/PsolaReference.h"
#include "tests/support/Signals.h"

namespace orvik
{
namespace
{

// Eight harmonics falling as 1/k, peak about 0.3: a voice-like tone.
std::vector<float> harmonicTone (double hz, double rate, int length)
{
    std::vector<float> x ((std::size_t) length);
    for (int i = 0; i < length; ++i)
    {
        double s = 0.0;
        for (int k = 1; k <= 8 && k * hz < 0.45 * rate; ++k)
            s += std::sin (2.0 * M_PI * k * hz * i / rate) / k;
        x[(std::size_t) i] = (float) (0.11 * s);
    }
    return x;
}

std::unique_ptr<PsolaVoice> preparedVoice (bool lowLatency, double rate)
{
    auto v = std::make_unique<PsolaVoice>();
    EXPECT_TRUE (preparePsolaVoice (*v, lowLatency, rate));
    return v;
}

// One active voice at the given ratios, the others off.
void soloVoice (PsolaVoice& v, double pitch, double formant = 1.0, double delay = 0.0)
{
    for (auto& c : v.controls)
        c = {};
    v.controls[0] = { pitch, formant, delay, 1.0, 1.0, 1.0, true };
}

// The left sum of the whole signal.
std::vector<double> render (PsolaVoice& v, const std::vector<float>& x)
{
    std::vector<double> out (x.size());
    double right = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
        processPsolaVoice (v, x[i], out[i], right);
    return out;
}

// The median frequency a fresh tracker reads over [from, to).
double measuredHz (const std::vector<double>& y, double rate, std::size_t from, std::size_t to)
{
    PitchTracker tracker;
    tracker.preparePitchTracker (rate);
    std::vector<double> readings;
    for (std::size_t i = 0; i < to; ++i)
        if (tracker.pushPitchSample (y[i]) && i >= from && tracker.voiced)
            readings.push_back (tracker.frequencyHz);
    if (readings.empty())
        return 0.0;
    std::nth_element (readings.begin(), readings.begin() + (long) readings.size() / 2, readings.end());
    return readings[readings.size() / 2];
}

double rms (const std::vector<double>& y, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += y[i] * y[i];
    return std::sqrt (sum / (double) (to - from));
}

TEST (PsolaVoice, RingSizesAndLookaheadByRate)
{
    struct Case
    {
        double rate;
        bool low;
        int lookahead, input, output;
    };
    const Case cases[] = {
        { 44100.0, false, 2205, 11583, 7648 }, { 44100.0, true, 882, 10260, 6325 },
        { 48000.0, false, 2400, 12606, 8323 }, { 48000.0, true, 960, 11166, 6883 },
        { 96000.0, false, 4800, 25197, 16631 }, { 96000.0, true, 1920, 22317, 13751 },
        { 192000.0, false, 9600, 50379, 33246 }, { 192000.0, true, 3840, 44619, 27486 },
    };
    for (const auto& c : cases)
    {
        const auto v = preparedVoice (c.low, c.rate);
        EXPECT_EQ (v->lookahead, c.lookahead) << c.rate << " " << c.low;
        EXPECT_EQ (v->inputRing.size(), (std::size_t) c.input) << c.rate << " " << c.low;
        EXPECT_EQ (v->outputFrames.size(), (std::size_t) c.output * 4) << c.rate << " " << c.low;
    }
    // Never prepared: the 48 kHz figure its owners report until then.
    EXPECT_EQ (PsolaVoice().lookahead, 2400);
}

// The kernel against the plain form, with every control moving: ratios,
// formants, delays, voices switched on and off, a glide, a noise burst
// (unvoiced marks) and silence. Same operations in the same order but for
// the precision of one subtraction in the linear read: they agree to float
// rounding (measured at most 4.5e-8; 1e-6 leaves room for reordering).
TEST (PsolaVoice, MatchesThePlainForm)
{
    struct Case
    {
        double rate;
        bool low;
    };
    for (const Case c : { Case { 48000.0, false }, Case { 44100.0, true }, Case { 96000.0, false }, Case { 48000.0, true } })
    {
        const int length = (int) (0.7 * c.rate);
        std::vector<float> x ((std::size_t) length);
        double phase = 0.0;
        const auto noise = testing::whiteNoise (length, 0.2, 7);
        for (int i = 0; i < length; ++i)
        {
            const double t = i / c.rate;
            const double hz = t < 0.25 ? 180.0 : 180.0 + 400.0 * (t - 0.25);
            phase += hz / c.rate;
            x[(std::size_t) i] = t > 0.45 && t < 0.55 ? noise[(std::size_t) i] : t > 0.62 ? 0.0f : (float) (0.3 * std::sin (2.0 * M_PI * phase) + 0.1 * std::sin (6.0 * M_PI * phase));
        }

        auto v = preparedVoice (c.low, c.rate);
        testing::PlainPsola plain;
        plain.prepare (c.low, c.rate);
        double worst = 0.0;
        for (int i = 0; i < length; ++i)
        {
            const double t = i / c.rate;
            const std::array<PsolaVoiceControl, 4> controls = { {
                { 1.5, 1.0, 0.0, 1.0, 1.0, 0.2, true },
                { 0.7 + 0.3 * t, 1.3, 300.0 + 2000.0 * t, 0.8, 0.5, 1.0, true },
                { 1.2, 0.8, 40.0, 1.2, 1.0, 1.0, (i / 5000) % 2 == 0 },
                { 2.0, 0.5, 2000.0, 0.5, 0.0, 1.0, t > 0.2 },
            } };
            v->controls = controls;
            plain.controls = controls;
            double l1, r1, l2, r2;
            processPsolaVoice (*v, x[(std::size_t) i], l1, r1);
            plain.process (x[(std::size_t) i], l2, r2);
            worst = std::max ({ worst, std::fabs (l1 - l2), std::fabs (r1 - r2) });
        }
        EXPECT_LE (worst, 1e-6) << c.rate << " " << c.low;
        for (int i = 0; i < 4; ++i)
            EXPECT_NEAR (v->peaks[(std::size_t) i], plain.peaks[(std::size_t) i], 1e-6) << i;
    }
}

// The look-ahead is warm-up: both sums exactly 0 (not merely small), after
// preparation and after a reset, then the voices sound.
TEST (PsolaVoice, WarmUpIsExactlySilent)
{
    for (const bool low : { false, true })
        for (const double rate : { 44100.0, 48000.0, 192000.0 })
        {
            auto v = preparedVoice (low, rate);
            for (auto& c : v->controls)
                c = { 1.3, 0.8, 100.0, 2.0, 1.0, 1.0, true };
            const auto x = testing::sine (220.0, rate, 3 * v->lookahead, 0.9);
            for (int pass = 0; pass < 2; ++pass)
            {
                int firstSound = -1;
                for (int i = 0; i < (int) x.size(); ++i)
                {
                    double l, r;
                    processPsolaVoice (*v, x[(std::size_t) i], l, r);
                    if (i < v->lookahead)
                        ASSERT_TRUE (l == 0.0 && r == 0.0) << rate << " " << low << " at " << i;
                    else if (firstSound < 0 && l != 0.0)
                        firstSound = i;
                }
                EXPECT_GE (firstSound, v->lookahead);
                EXPECT_LT (firstSound, v->lookahead + (int) (0.01 * rate)) << "sounds once the warm-up ends";
                resetPsolaVoice (*v);
            }
        }
}

// Ratio 1: overlapping two-period Hann grains at a one-period hop sum to
// unity, so the voice gives the input back, lookahead samples late. The
// residue comes from the linear read at fractional mark positions while the
// tracker refines the period (measured 3.8e-5 at 44.1 kHz, 1.8e-5 at 48 kHz,
// on a tone peaking near 0.2): 2e-4.
TEST (PsolaVoice, UnityRatioGivesTheDelayedInput)
{
    for (const bool low : { false, true })
        for (const double rate : { 44100.0, 48000.0 })
        {
            const int length = (int) (1.0 * rate);
            const auto x = harmonicTone (220.0, rate, length);
            auto v = preparedVoice (low, rate);
            soloVoice (*v, 1.0);
            const auto y = render (*v, x);
            const int d = v->lookahead;
            EXPECT_EQ (d, (int) std::lround ((low ? 0.02 : 0.05) * rate));
            double worst = 0.0;
            for (int i = length / 2; i < length; ++i)
                worst = std::max (worst, std::fabs (y[(std::size_t) i] - x[(std::size_t) (i - d)]));
            EXPECT_LT (worst, 2e-4) << rate << " " << low;
        }
}

// The amplitude of one frequency over [from, to), Hann-weighted so that
// neighbouring harmonics do not leak into it.
double amplitudeAt (const std::vector<double>& y, double hz, double rate, std::size_t from, std::size_t to)
{
    double re = 0.0, im = 0.0, weights = 0.0;
    for (std::size_t i = from; i < to; ++i)
    {
        const double w = 0.5 - 0.5 * std::cos (2.0 * M_PI * (double) (i - from) / (double) (to - from));
        re += w * y[i] * std::cos (2.0 * M_PI * hz * (double) i / rate);
        im += w * y[i] * std::sin (2.0 * M_PI * hz * (double) i / rate);
        weights += w;
    }
    return 2.0 * std::hypot (re, im) / weights;
}

// The tracked tone's frequency, measured from the output by a fresh
// tracker: doubled, halved and so on. The tracker reads these tones within
// 2 cents; the grain boundaries add a little (measured at most 1.3 cents,
// at ratio 2): 5 cents. The level: with formants kept, a shifted tone keeps the
// harmonics its new pitch shares with the input at their level (the grain
// gain undoes the overlap), so the shared harmonic is compared (measured
// within 0.01 dB): 0.1 dB.
TEST (PsolaVoice, RatiosShiftTheTrackedPitch)
{
    struct Case
    {
        double inputHz, ratio, sharedHarmonic; // of the input
    };
    const double rate = 48000.0;
    for (const Case c : { Case { 220.0, 2.0, 2.0 }, Case { 220.0, 0.5, 1.0 }, Case { 300.0, 1.5, 3.0 }, Case { 200.0, 0.75, 3.0 } })
    {
        const int length = (int) (1.0 * rate);
        const auto x = harmonicTone (c.inputHz, rate, length);
        auto v = preparedVoice (false, rate);
        soloVoice (*v, c.ratio);
        const auto y = render (*v, x);
        const auto from = (std::size_t) length / 2, to = (std::size_t) length;
        const double hz = measuredHz (y, rate, from, to);
        EXPECT_NEAR (1200.0 * std::log2 (hz / (c.inputHz * c.ratio)), 0.0, 5.0) << c.ratio;
        const std::vector<double> dry (x.begin(), x.end());
        const double shared = c.inputHz * c.sharedHarmonic;
        const double gainDb = 20.0 * std::log10 (amplitudeAt (y, shared, rate, from, to) / amplitudeAt (dry, shared, rate, from, to));
        EXPECT_NEAR (gainDb, 0.0, 0.1) << c.ratio;
    }
}

// A voice switched off places nothing new: once its queued grains have
// played out it is exactly silent; switched on again it starts from the
// schedule that kept moving with the marks, not from the start.
TEST (PsolaVoice, AnInactiveVoiceStopsAndRestartsOnTheCurrentSchedule)
{
    const double rate = 48000.0;
    const int length = (int) rate;
    const auto x = harmonicTone (220.0, rate, length);
    auto v = preparedVoice (false, rate);
    soloVoice (*v, 1.2);
    const int off = length / 3, on = 2 * length / 3;
    const int drain = v->lookahead + (int) (4.0 * v->maxPeriod) + 1;
    double l, r;
    for (int i = 0; i < length; ++i)
    {
        v->controls[0].active = i < off || i >= on;
        processPsolaVoice (*v, x[(std::size_t) i], l, r);
        if (i >= off + drain && i < on)
        {
            ASSERT_EQ (l, 0.0) << i;
        }
        if (i == on)
        {
            // The next grain lies within one horizon ahead of the output time.
            const double t = (double) v->sampleCount - 1 - v->lookahead;
            EXPECT_GE (v->nextGrainPositions[0], t - 2.0 * v->maxPeriod);
            EXPECT_LE (v->nextGrainPositions[0], t + 2.0 * v->maxPeriod + v->maxPeriod);
        }
    }
    EXPECT_NE (l, 0.0);
}

// Noise leaves the tracker unvoiced: marks on the 5 ms grid are copied at
// ratio 1 whatever the voice asks for.
TEST (PsolaVoice, UnvoicedInputPassesUnshifted)
{
    const double rate = 48000.0;
    const auto x = testing::whiteNoise ((int) (0.5 * rate), 0.3, 3);
    auto shifted = preparedVoice (false, rate), plain = preparedVoice (false, rate);
    soloVoice (*shifted, 2.0, 0.5);
    soloVoice (*plain, 1.0);
    const auto a = render (*shifted, x), b = render (*plain, x);
    EXPECT_FALSE (shifted->tracker.voiced);
    EXPECT_EQ (a, b);
    EXPECT_GT (rms (a, a.size() / 2, a.size()), 0.1);
}

// Peaks hold the grain gain (not the stereo weights) of each voice alone.
TEST (PsolaVoice, PeaksPerVoiceIncludeGainNotWeights)
{
    const double rate = 48000.0;
    const auto x = harmonicTone (220.0, rate, (int) (0.5 * rate));
    auto v = preparedVoice (false, rate);
    for (auto& c : v->controls)
        c = {};
    v->controls[1] = { 1.0, 1.0, 0.0, 0.5, 0.0, 0.0, true };
    v->controls[2] = { 1.0, 1.0, 0.0, 1.0, 0.0, 0.0, true };
    const auto y = render (*v, x);
    EXPECT_EQ (v->peaks[0], 0.0f);
    EXPECT_EQ (v->peaks[3], 0.0f);
    EXPECT_NEAR (v->peaks[1] / v->peaks[2], 0.5, 1e-3); // same grains, half the gain
    EXPECT_GT (v->peaks[2], 0.15f); // the tone peaks near 0.2
    EXPECT_EQ (rms (y, 0, y.size()), 0.0); // both weights 0
}

} // namespace
} // namespace orvik
