#include "Shared/FeedbackDelayNetwork.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <vector>

#include "tests/Shared/ReferenceDelayNetwork.h"
#include "tests/support/RealtimeCheck.h"
#include "tests/support/Signals.h"

namespace orvik
{
namespace
{

// A hall-like setting with every path in use.
DelayNetworkParameters hall()
{
    DelayNetworkParameters p;
    p.preDelayMs = 12.0;
    p.size = 1.3;
    p.decayLowSeconds = 2.4;
    p.decayMidSeconds = 2.0;
    p.crossoverLowHz = 400.0;
    p.crossoverHighHz = 4000.0;
    p.decayHighSeconds = 1.1;
    p.tapLevel = 0.5;
    p.earlyLevel = 0.6;
    p.diffuseLevel = 0.2;
    p.lateLevel = 1.0;
    p.dampingHz = 9000.0;
    p.diffusion = 0.7;
    p.modulationDepth = 0.4;
    p.shimmerAmount = 0.0;
    p.shimmerRatio = 2.0;
    p.shimmerLowCutHz = 200.0;
    p.inputLowCutHz = 30.0;
    p.inputHighCutHz = 16000.0;
    p.loopLowCutHz = 25.0;
    p.diffuserCount = 4;
    return p;
}

struct Stereo
{
    std::vector<double> left, right;
};

Stereo run (FeedbackDelayNetwork& network, const std::vector<float>& input, int channelOffset = 0)
{
    Stereo out { std::vector<double> (input.size()), std::vector<double> (input.size()) };
    for (std::size_t i = 0; i < input.size(); ++i)
    {
        const double x = input[i];
        network.processDelayNetwork (x, channelOffset == 0 ? x : -0.5 * x, out.left[i], out.right[i]);
    }
    return out;
}

double peakOf (const std::vector<double>& x, std::size_t from = 0, std::size_t to = SIZE_MAX)
{
    double peak = 0.0;
    for (std::size_t i = from; i < std::min (to, x.size()); ++i)
        peak = std::max (peak, std::fabs (x[i]));
    return peak;
}

double rms (const std::vector<double>& x, std::size_t from, std::size_t count)
{
    double sum = 0.0;
    for (std::size_t i = from; i < from + count; ++i)
        sum += x[i] * x[i];
    return std::sqrt (sum / (double) count);
}

TEST (FeedbackDelayNetwork, BuffersAndCrossFadeAt48k)
{
    FeedbackDelayNetwork network;
    network.prepareDelayNetwork (48000.0);
    const std::size_t lines[] = { 4343, 5408, 5985, 6359, 6964, 7741, 8692, 9815 };
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (network.getLineBufferSize (i), lines[i]) << "line " << i;
    const std::size_t diffusers[] = { 681, 523, 1833, 1344 };
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ (network.getDiffuserBufferSize (k), diffusers[k]) << "diffuser " << k;
    EXPECT_EQ (network.getPreDelayBufferSize(), 29764u);
    EXPECT_EQ (network.getShimmerBufferSize(), 4808u);
    EXPECT_EQ (network.getCrossfadeLength(), 576);
}

// Each early tap by an impulse: left taps at 0, 8.9, 17.8 and 31.1 ms,
// right at 4.3, 13.1, 23.3 and 37.9 ms, all scaled by the size and behind
// the pre-delay, with the table's weights. Size 1.25 at 48 kHz puts every
// tap on a whole sample (60 samples per table millisecond).
TEST (FeedbackDelayNetwork, EarlyTapsByImpulse)
{
    FeedbackDelayNetwork network;
    network.prepareDelayNetwork (48000.0);
    auto p = hall();
    p.size = 1.25;
    p.preDelayMs = 10.0;
    p.earlyLevel = 1.0;
    p.lateLevel = 0.0;
    p.diffuseLevel = 0.0;
    p.inputLowCutHz = 1.0;
    p.inputHighCutHz = 1e9;
    network.updateDelayNetwork (p);
    std::vector<float> impulse (3000, 0.0f);
    impulse[0] = 1.0f;
    const auto out = run (network, impulse);

    // The band limiter's response peaks in its first sample, so each tap's
    // peak sits on its delay; weights are read relative to the left 0 ms
    // tap. 5e-4: the 1 Hz high-pass leaves a tail of 1.3e-4 of each earlier
    // tap under the later ones (measured up to 3.2e-4 under the last).
    const double first = out.left[480];
    ASSERT_GT (first, 0.5);
    struct Case
    {
        bool left;
        double ms, weight;
    };
    const Case cases[] = { { true, 0.0, 0.9 },   { true, 8.9, 0.8 },   { true, 17.8, 0.55 }, { true, 31.1, 0.4 },
                           { false, 4.3, 0.75 }, { false, 13.1, 0.6 }, { false, 23.3, 0.5 }, { false, 37.9, 0.35 } };
    for (const auto& c : cases)
    {
        const auto at = (std::size_t) std::lround (480.0 + 60.0 * c.ms);
        const auto& side = c.left ? out.left : out.right;
        EXPECT_NEAR (side[at] / first, c.weight / 0.9, 5e-4) << c.ms << " ms";
        EXPECT_LT (std::fabs (side[at - 1]), 0.01 * std::fabs (side[at])) << c.ms << " ms arrives late";
    }
    for (std::size_t i = 0; i < 480; ++i)
        ASSERT_EQ (out.left[i], 0.0) << "output before the pre-delay at " << i;
}

// The lane kernel against the plain per-sample form, over settings that
// reach every branch, with length fades started (and one arriving during a
// fade) in the middle of the run.
TEST (FeedbackDelayNetwork, MatchesPlainFormSampleBySample)
{
    struct Case
    {
        const char* name;
        double rate;
        std::function<void (DelayNetworkParameters&)> change;
    };
    const Case cases[] = {
        { "hall", 48000.0, [] (DelayNetworkParameters&) {} },
        { "hall 44.1 kHz", 44100.0, [] (DelayNetworkParameters&) {} },
        { "hall 96 kHz", 96000.0, [] (DelayNetworkParameters&) {} },
        { "shimmer up", 48000.0, [] (DelayNetworkParameters& p) { p.shimmerAmount = 0.4; } },
        { "shimmer down", 44100.0, [] (DelayNetworkParameters& p) { p.shimmerAmount = 0.7; p.shimmerRatio = 0.5; } },
        { "shimmer still", 48000.0, [] (DelayNetworkParameters& p) { p.shimmerAmount = 0.3; p.shimmerRatio = 1.0; } },
        { "freeze", 48000.0, [] (DelayNetworkParameters& p) { p.freeze = true; } },
        { "freeze damped", 48000.0, [] (DelayNetworkParameters& p) { p.freeze = true; p.freezeDamping = true; } },
        { "no loop cut, one diffuser", 48000.0, [] (DelayNetworkParameters& p) { p.loopLowCutHz = 0.0; p.diffuserCount = 0; } },
        { "no early taps, seven diffusers", 48000.0, [] (DelayNetworkParameters& p) { p.earlyLevel = 0.0; p.diffuserCount = 7; } },
        { "deep modulation, large", 48000.0, [] (DelayNetworkParameters& p) { p.modulationDepth = 1.0; p.size = 2.95; } },
        { "beyond the line limit", 48000.0, [] (DelayNetworkParameters& p) { p.size = 3.6; p.preDelayMs = 800.0; } },
        { "tiny", 192000.0, [] (DelayNetworkParameters& p) { p.size = 0.01; p.preDelayMs = 0.0; } },
    };
    for (const auto& c : cases)
    {
        auto p = hall();
        FeedbackDelayNetwork network;
        testing::ReferenceDelayNetwork reference;
        network.prepareDelayNetwork (c.rate);
        reference.prepare (c.rate);
        network.updateDelayNetwork (p);
        reference.update (p);

        const int length = (int) (0.4 * c.rate);
        auto input = testing::whiteNoise (length, 0.5, 11);
        for (int i = length / 4; i < length; ++i)
            input[(std::size_t) i] *= 0.1f;
        double largest = 0.0, peak = 0.0;
        for (int i = 0; i < length; ++i)
        {
            if (i == length / 8)
            {
                // The case's own settings after the hall has filled the lines.
                c.change (p);
                network.updateDelayNetwork (p);
                reference.update (p);
            }
            if (i == length / 2 || i == length / 2 + 100 || i == length / 2 + 2000)
            {
                // A size change, another during its fade, then a pre-delay change.
                p.size *= i == length / 2 + 100 ? 0.8 : 1.15;
                if (i == length / 2 + 2000)
                    p.preDelayMs += 7.3;
                network.updateDelayNetwork (p);
                reference.update (p);
            }
            const double l = input[(std::size_t) i], r = 0.3 * input[(std::size_t) ((i * 7) % length)];
            double fl, fr, rl, rr;
            network.processDelayNetwork (l, r, fl, fr);
            reference.process (l, r, rl, rr);
            largest = std::max ({ largest, std::fabs (fl - rl), std::fabs (fr - rr) });
            peak = std::max ({ peak, std::fabs (rl), std::fabs (rr) });
        }
        EXPECT_EQ (network.getCurrentLengths(), reference.current) << c.name;
        EXPECT_EQ (network.getCrossfadeRemaining(), reference.remaining) << c.name;
        // The two forms differ in the order of the Hadamard and tap sums and
        // in the sine (a polynomial against the library's), all within a few
        // double ulps: measured up to 2e-13 of the peak. Now and then a value
        // written to a float line rounds the other way, one float ulp, which
        // then recirculates: measured 2.3e-8 of the peak once (96 kHz).
        // 2e-7 leaves room for that; a fault in any step shows at 1e-3.
        EXPECT_LT (largest, 2e-7 * peak) << c.name << ": largest difference " << largest << " against peak " << peak;
        EXPECT_GT (peak, 0.01) << c.name;
    }
}

TEST (FeedbackDelayNetwork, BlockFormIsTheSampleForm)
{
    auto p = hall();
    p.shimmerAmount = 0.3;
    FeedbackDelayNetwork bySample, byBlock;
    for (auto* n : { &bySample, &byBlock })
    {
        n->prepareDelayNetwork (48000.0);
        n->updateDelayNetwork (p);
    }
    const auto left = testing::whiteNoise (9000, 0.5, 3), right = testing::whiteNoise (9000, 0.5, 4);
    std::vector<double> inL (left.begin(), left.end()), inR (right.begin(), right.end()), outL (9000), outR (9000);
    for (int start = 0; start < 9000; start += 1000)
    {
        byBlock.processDelayNetwork (inL.data() + start, inR.data() + start, outL.data() + start, outR.data() + start,
                                     1000);
        if (start == 4000)
        {
            p.size = 1.7;
            byBlock.updateDelayNetwork (p);
        }
    }
    for (int i = 0; i < 9000; ++i)
    {
        if (i == 5000)
            bySample.updateDelayNetwork (p);
        double l, r;
        bySample.processDelayNetwork (inL[(std::size_t) i], inR[(std::size_t) i], l, r);
        ASSERT_EQ (l, outL[(std::size_t) i]) << i;
        ASSERT_EQ (r, outR[(std::size_t) i]) << i;
    }
}

TEST (FeedbackDelayNetwork, SilenceInGivesExactlyZero)
{
    auto p = hall();
    p.shimmerAmount = 0.5;
    p.modulationDepth = 1.0;
    FeedbackDelayNetwork network;
    network.prepareDelayNetwork (48000.0);
    network.updateDelayNetwork (p);
    const std::vector<float> silence (48000, 0.0f);
    auto out = run (network, silence);
    EXPECT_EQ (peakOf (out.left), 0.0);
    EXPECT_EQ (peakOf (out.right), 0.0);

    // And again after a loud passage and a clear.
    run (network, testing::whiteNoise (20000, 1.0, 5));
    network.clearDelayNetwork();
    network.updateDelayNetwork (p);
    out = run (network, silence);
    EXPECT_EQ (peakOf (out.left), 0.0);
    EXPECT_EQ (peakOf (out.right), 0.0);
}

// Freeze without damping closes the loop at unit gain: the Hadamard mix is
// orthogonal, so the lines keep their energy and the late output keeps its
// level. Size 1.25 at 48 kHz puts every line on a whole sample and the
// modulation is off, so no interpolation filters the loop.
TEST (FeedbackDelayNetwork, FreezeHoldsEnergy)
{
    struct Case
    {
        bool freezeDamping;
        double lowestDb, highestDb;
    };
    // Held: every half second within 0.2 dB of the first one after the
    // diffusers have emptied (measured: the last one 0.03 dB below it, the
    // others within 0.08 dB, as the mix of eight lines that reaches the
    // output wanders). The lines average 2850 samples, about 170 passes
    // in the span measured, so a loop gain of 0.9998 a pass would lose
    // 0.3 dB. Damped at 2 kHz the loop
    // drains the noise's upper bands: measured -5.9 dB.
    const Case cases[] = { { false, -0.2, 0.2 }, { true, -200.0, -3.0 } };
    for (const auto& c : cases)
    {
        auto p = hall();
        p.size = 1.25;
        p.modulationDepth = 0.0;
        p.earlyLevel = 0.0;
        p.diffuseLevel = 0.0;
        p.tapLevel = 0.0;
        p.preDelayMs = 0.0;
        p.dampingHz = 2000.0;
        FeedbackDelayNetwork network;
        network.prepareDelayNetwork (48000.0);
        network.updateDelayNetwork (p);
        run (network, testing::whiteNoise (24000, 0.5, 9));
        p.freeze = true;
        p.freezeDamping = c.freezeDamping;
        network.updateDelayNetwork (p);
        const std::vector<float> silence (48000 * 10, 0.0f);
        const auto out = run (network, silence);
        const std::size_t window = 24000;
        const double first = rms (out.left, 48000, window) + rms (out.right, 48000, window);
        const double last = rms (out.left, out.left.size() - window, window) + rms (out.right, out.right.size() - window, window);
        ASSERT_GT (first, 0.01);
        const double changeDb = 20.0 * std::log10 (std::max (last, 1e-30) / first);
        EXPECT_GE (changeDb, c.lowestDb) << "damping " << c.freezeDamping;
        EXPECT_LE (changeDb, c.highestDb) << "damping " << c.freezeDamping;
        // No window of the ten seconds strays further than the last.
        if (! c.freezeDamping)
            for (std::size_t at = 48000; at + window <= out.left.size(); at += window)
            {
                const double level = rms (out.left, at, window) + rms (out.right, at, window);
                EXPECT_NEAR (20.0 * std::log10 (level / first), 0.0, 0.2) << "window at " << at;
            }
    }
}

// A size change fades between the reads with the old and the new lengths:
// y = W a + (1 - W) b with W = remaining / 576. Measured against a network
// that keeps the old lengths (a) and one that takes the new ones at once
// (b): with the sizes used here the shortest line tap reads what was
// written more than 576 samples earlier, so for the whole fade all three
// hold the same lines. Then, with c = a - b and W falling by 1/576 a
// sample (bending once where it starts and once where it ends),
//   |y" | <= max (|a"|, |b"|) + 2 |c'| / 576 + |c| / 576,
// with " and ' the second and first differences: no step beyond what
// either set of lengths plays, whereas the switch itself jumps by |c|.
TEST (FeedbackDelayNetwork, SizeChangeCrossFadesWithoutAStep)
{
    struct Case
    {
        double fromSize, toSize;
    };
    const Case cases[] = { { 1.5, 2.2 }, { 2.2, 1.5 }, { 1.4, 3.0 } };
    for (const auto& c : cases)
    {
        auto p = hall();
        p.modulationDepth = 0.3;
        p.earlyLevel = 0.0;
        p.diffuseLevel = 0.0;
        p.preDelayMs = 0.0;
        p.size = c.fromSize;
        FeedbackDelayNetwork kept, switched, faded;
        for (auto* n : { &kept, &switched, &faded })
        {
            n->prepareDelayNetwork (48000.0);
            n->updateDelayNetwork (p);
        }
        const int change = 48000, fade = faded.getCrossfadeLength();
        const auto tone = testing::sine (220.0, 48000.0, change + fade + 8, 0.5);
        std::vector<double> a, b, y;
        for (int i = 0; i < (int) tone.size(); ++i)
        {
            if (i == change)
            {
                p.size = c.toSize;
                switched.updateDelayNetwork (p);
                switched.settleDelayNetwork();
                faded.updateDelayNetwork (p);
            }
            double l, r;
            kept.processDelayNetwork (tone[(std::size_t) i], 0.0, l, r);
            a.push_back (l);
            switched.processDelayNetwork (tone[(std::size_t) i], 0.0, l, r);
            b.push_back (l);
            faded.processDelayNetwork (tone[(std::size_t) i], 0.0, l, r);
            y.push_back (l);
        }
        double lawError = 0.0, curveA = 0.0, curveB = 0.0, curveY = 0.0, gap = 0.0, gapStep = 0.0, jump = 0.0;
        for (int i = change - 2; i < change + fade + 4; ++i)
        {
            const auto n = (std::size_t) i;
            const double w = i < change ? 1.0 : std::max (0.0, (double) (change + fade - i) / fade);
            lawError = std::max (lawError, std::fabs (y[n] - (w * a[n] + (1.0 - w) * b[n])));
            curveA = std::max (curveA, std::fabs (a[n] - 2.0 * a[n - 1] + a[n - 2]));
            curveB = std::max (curveB, std::fabs (b[n] - 2.0 * b[n - 1] + b[n - 2]));
            curveY = std::max (curveY, std::fabs (y[n] - 2.0 * y[n - 1] + y[n - 2]));
            gap = std::max (gap, std::fabs (a[n] - b[n]));
            gapStep = std::max (gapStep, std::fabs ((a[n] - b[n]) - (a[n - 1] - b[n - 1])));
            jump = std::max (jump, std::fabs (b[n] - 2.0 * b[n - 1] + b[n - 2]) * (i == change ? 1.0 : 0.0));
        }
        // Rounding: the fade's weights against the ones formed here.
        EXPECT_LT (lawError, 1e-12) << c.fromSize << " to " << c.toSize;
        const double bound = std::max (curveA, curveB) + (2.0 * gapStep + gap) / fade;
        EXPECT_LE (curveY, bound) << c.fromSize << " to " << c.toSize;
        // The switch without a fade steps by the gap; the fade's largest
        // bend stays far below it.
        EXPECT_GT (jump, 0.5 * gap) << c.fromSize << " to " << c.toSize;
        EXPECT_LT (curveY, 0.1 * jump) << c.fromSize << " to " << c.toSize;
    }
}

// One fade at a time, the latest target winning; the first update after a
// clear applies its lengths at once.
TEST (FeedbackDelayNetwork, LengthFadesQueue)
{
    FeedbackDelayNetwork network;
    network.prepareDelayNetwork (48000.0);
    auto p = hall();
    p.size = 1.0;
    struct Step
    {
        double size;     // set by an update first; 0: no update
        bool clearFirst; // clearDelayNetwork before the update
        int samples;     // then processed
        double current, pending;
        int remaining;
    };
    const Step steps[] = {
        { 1.0, false, 1, 1.0, 1.0, 0 },     // first update: no fade
        { 1.5, false, 100, 1.0, 1.5, 476 }, // fades in
        { 2.0, false, 0, 1.0, 1.5, 476 },   // waits for the running fade
        { 2.5, false, 475, 1.0, 1.5, 1 },   // the latest target wins
        { 0.0, false, 1, 1.5, 2.5, 576 },   // the next fade starts at once
        { 0.0, false, 576, 2.5, 2.5, 0 },
        { 3.0, true, 10, 3.0, 3.0, 0 },     // after a clear: no fade
        { 2.0, false, 0, 3.0, 2.0, 576 },
    };
    for (const auto& s : steps)
    {
        if (s.clearFirst)
            network.clearDelayNetwork();
        if (s.size > 0.0)
        {
            p.size = s.size;
            network.updateDelayNetwork (p);
        }
        for (int i = 0; i < s.samples; ++i)
        {
            double l, r;
            network.processDelayNetwork (0.1, 0.1, l, r);
        }
        EXPECT_EQ (network.getCurrentLengths().size, s.current) << "after size " << s.size;
        EXPECT_EQ (network.getPendingLengths().size, s.pending) << "after size " << s.size;
        EXPECT_EQ (network.getCrossfadeRemaining(), s.remaining) << "after size " << s.size;
    }
    network.settleDelayNetwork();
    EXPECT_EQ (network.getCurrentLengths(), network.getTargetLengths());
    EXPECT_EQ (network.getCrossfadeRemaining(), 0);
}

// Settings that the network holds or ignores give the output of the
// setting they stand for.
TEST (FeedbackDelayNetwork, HeldSettingsMatchTheirLimits)
{
    struct Case
    {
        const char* name;
        std::function<void (DelayNetworkParameters&)> held, limit;
        bool differs; // a control pair whose outputs must differ
    };
    const Case cases[] = {
        { "early level below 0 reads no taps", [] (DelayNetworkParameters& p) { p.earlyLevel = -0.5; },
          [] (DelayNetworkParameters& p) { p.earlyLevel = 0.0; }, false },
        { "no diffusers run one", [] (DelayNetworkParameters& p) { p.diffuserCount = 0; },
          [] (DelayNetworkParameters& p) { p.diffuserCount = 1; }, false },
        { "negative diffusers run one", [] (DelayNetworkParameters& p) { p.diffuserCount = -3; },
          [] (DelayNetworkParameters& p) { p.diffuserCount = 1; }, false },
        { "seven diffusers run four", [] (DelayNetworkParameters& p) { p.diffuserCount = 7; },
          [] (DelayNetworkParameters& p) { p.diffuserCount = 4; }, false },
        { "pre-delay above 500 ms", [] (DelayNetworkParameters& p) { p.preDelayMs = 900.0; },
          [] (DelayNetworkParameters& p) { p.preDelayMs = 500.0; }, false },
        { "negative pre-delay", [] (DelayNetworkParameters& p) { p.preDelayMs = -20.0; },
          [] (DelayNetworkParameters& p) { p.preDelayMs = 0.0; }, false },
        { "damping above 0.45 x rate", [] (DelayNetworkParameters& p) { p.dampingHz = 30000.0; },
          [] (DelayNetworkParameters& p) { p.dampingHz = 21600.0; }, false },
        { "loop cut below 1 Hz", [] (DelayNetworkParameters& p) { p.loopLowCutHz = 0.2; },
          [] (DelayNetworkParameters& p) { p.loopLowCutHz = 1.0; }, false },
        { "shimmer at or below 0 is off", [] (DelayNetworkParameters& p) { p.shimmerAmount = -0.0; p.shimmerRatio = 3.0; },
          [] (DelayNetworkParameters& p) { p.shimmerAmount = 0.0; }, false },
        // Controls: each setting above must matter where it is not held.
        { "one diffuser is not two", [] (DelayNetworkParameters& p) { p.diffuserCount = 1; },
          [] (DelayNetworkParameters& p) { p.diffuserCount = 2; }, true },
        { "early level 0.1 reads the taps", [] (DelayNetworkParameters& p) { p.earlyLevel = 0.1; },
          [] (DelayNetworkParameters& p) { p.earlyLevel = 0.0; }, true },
    };
    const auto input = testing::whiteNoise (30000, 0.5, 21);
    for (const auto& c : cases)
    {
        auto a = hall(), b = hall();
        c.held (a);
        c.limit (b);
        FeedbackDelayNetwork one, two;
        one.prepareDelayNetwork (48000.0);
        two.prepareDelayNetwork (48000.0);
        one.updateDelayNetwork (a);
        two.updateDelayNetwork (b);
        const auto x = run (one, input), y = run (two, input);
        bool same = true;
        for (std::size_t i = 0; i < input.size() && same; ++i)
            same = x.left[i] == y.left[i] && x.right[i] == y.right[i];
        EXPECT_EQ (same, ! c.differs) << c.name;
    }
}

// Settings far outside what the owners pass still read inside the buffers
// (every position is reduced modulo its buffer) and give finite output.
TEST (FeedbackDelayNetwork, ExtremeSettingsStayInsideTheBuffers)
{
    struct Case
    {
        double size, preDelayMs, modulationDepth;
    };
    const Case cases[] = { { 1e-12, 0.0, 0.0 }, { 0.0, -1e9, 0.0 }, { -4.0, 10.0, 1.0 }, { 50.0, 1e12, 30.0 },
                           { 1e15, 400.0, 200.0 }, { 3.0, 500.0, 1.0 } };
    for (const auto& c : cases)
    {
        auto p = hall();
        p.size = c.size;
        p.preDelayMs = c.preDelayMs;
        p.modulationDepth = c.modulationDepth;
        p.earlyLevel = 1.0;
        p.shimmerAmount = 0.5;
        p.shimmerRatio = 1e6;
        FeedbackDelayNetwork network;
        network.prepareDelayNetwork (44100.0);
        network.updateDelayNetwork (p);
        const auto out = run (network, testing::whiteNoise (20000, 0.5, 2));
        bool finite = true;
        for (std::size_t i = 0; i < out.left.size(); ++i)
            finite = finite && std::isfinite (out.left[i]) && std::isfinite (out.right[i]);
        EXPECT_TRUE (finite) << "size " << c.size << ", pre-delay " << c.preDelayMs;
    }
    // Not a number: no crash; the owners see the non-finite output.
    auto p = hall();
    p.size = std::numeric_limits<double>::quiet_NaN();
    FeedbackDelayNetwork network;
    network.prepareDelayNetwork (48000.0);
    network.updateDelayNetwork (p);
    run (network, testing::whiteNoise (2000, 0.5, 2));
}

TEST (FeedbackDelayNetwork, ProcessingAllocatesNothing)
{
    std::unique_ptr<FeedbackDelayNetwork> network;
    std::vector<double> in (512, 0.25), outL (512), outR (512);
    const auto verdict = testing::runRealtimeChecked (
        [&] {
            network = std::make_unique<FeedbackDelayNetwork>();
            network->prepareDelayNetwork (96000.0);
        },
        [&] {
            auto p = hall();
            for (int block = 0; block < 40; ++block)
            {
                p.size = 0.8 + 0.05 * block;
                p.shimmerAmount = block % 3 == 0 ? 0.4 : 0.0;
                p.freeze = block % 7 == 3;
                network->updateDelayNetwork (p);
                network->processDelayNetwork (in.data(), in.data(), outL.data(), outR.data(), 512);
                double l, r;
                network->processDelayNetwork (0.1, -0.1, l, r);
                if (block == 20)
                    network->clearDelayNetwork();
                if (block == 30)
                    network->settleDelayNetwork();
            }
        });
    if (! verdict.available)
        GTEST_SKIP() << verdict.detail;
    EXPECT_TRUE (verdict.clean) << verdict.detail;
}

} // namespace
} // namespace orvik
