#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

#include "Core/CVeskel/FilterBank.h"
#include "Core/CVeskel/NaturalPhase.h"
#include "Core/CVeskel/VeskelEngine.h"
#include "tests/Core/CVeskel/VeskelTestSupport.h"

using namespace orvik::veskel;
using namespace orvik::veskel::testing;

namespace
{

constexpr double pi = std::numbers::pi;
using Signal = std::vector<std::vector<float>>;
using Arrival = NaturalPhaseCorrector::Arrival;

// What the bank hands the corrector: its static designs, a dynamic band's
// with the bank's dynamic flag.
std::array<BandDesign, bandSlots> bankDesigns (const Settings& s, double rate)
{
    std::array<BandDesign, bandSlots> d {};
    for (std::size_t i = 0; i < bandSlots; ++i)
    {
        const auto& b = s.bands[i];
        designBandFilter (d[i], b, b.active && b.dynamic && isGainShape (b.shape) && b.range != 0.0, rate, 0.0);
    }
    return d;
}

Settings wideBands()
{
    Settings s;
    s.bands[0] = makeBand (bell, 11000.0, 9.0, 0.8);
    s.bands[1] = makeBand (highShelf, 6000.0, -6.0, 1.0, 24.0);
    s.bands[2] = makeBand (bell, 2000.0, 5.0, 0.7, 12.0, mid);
    s.bands[3] = makeBand (lowShelf, 150.0, 4.0);
    return s;
}

void run (NaturalPhaseCorrector& c, Signal& x, int piece = 64)
{
    const int length = (int) x[0].size();
    for (int start = 0; start < length; start += piece)
    {
        const int n = std::min (piece, length - start);
        float* p[2] = { x[0].data() + start, x.size() > 1 ? x[1].data() + start : nullptr };
        if (c.designing())
            c.designStep (c.stepBudget (n));
        c.process (p, n);
    }
}

void runEngine (Engine& e, Signal& x, int block = 64)
{
    const int length = (int) x[0].size();
    for (int start = 0; start < length; start += block)
    {
        const int n = std::min (block, length - start);
        float* p[2] = { x[0].data() + start, x.size() > 1 ? x[1].data() + start : nullptr };
        ASSERT_TRUE (e.process (p, (int) x.size(), n, nullptr, 0));
    }
}

std::complex<double> responseAt (const std::vector<float>& h, double f, double rate)
{
    std::complex<double> sum;
    const double w = 2.0 * pi * f / rate;
    for (std::size_t n = 0; n < h.size(); ++n)
        sum += (double) h[n] * std::polar (1.0, -w * (double) n);
    return sum;
}

// The bands' s-domain matrix: what Natural Phase aims at.
ResponseMatrix analogMatrix (const Settings& s, double f, double rate)
{
    auto m = identityResponse();
    for (const auto& band : s.bands)
    {
        BandDesign d;
        designBandFilter (d, band, false, rate, 0.0);
        if (d.count > 0)
            m = applyPlacementResponse (band.placement, analogDesignResponse (d, f), m);
    }
    return m;
}

// Impulse responses of an engine pair: [input channel][output channel].
std::array<Signal, 2> impulseResponses (const Settings& s, double rate, int length)
{
    std::array<Signal, 2> r;
    for (int in = 0; in < 2; ++in)
    {
        Engine e;
        EXPECT_TRUE (e.preparePair (2, s, rate));
        Signal x (2, std::vector<float> ((std::size_t) length, 0.0f));
        x[(std::size_t) in][0] = 0.25f;
        runEngine (e, x);
        r[(std::size_t) in] = x;
    }
    return r;
}

TEST (NaturalPhaseCorrector, WithNoBandItIsAPureDelayOfHalfItsLength)
{
    for (const auto& [rate, delay] : { std::pair { 48000.0, 64 }, { 96000.0, 128 }, { 192000.0, 256 } })
        for (const int channels : { 1, 2 })
            for (const bool designed : { false, true })
            {
                NaturalPhaseCorrector c;
                ASSERT_TRUE (c.prepare (channels, rate));
                EXPECT_EQ (c.latency(), delay);
                if (designed)
                    c.buildCorrection (Settings {}, bankDesigns (Settings {}, rate), Arrival::now);
                auto input = stereoNoise (delay + 2000, 0.5, 2);
                input.resize ((std::size_t) channels);
                auto x = input;
                run (c, x);
                float worst = 0.0f;
                for (int ch = 0; ch < channels; ++ch)
                    for (int i = 0; i < (int) x[0].size(); ++i)
                    {
                        const float expected = i < delay ? 0.0f : input[(std::size_t) ch][(std::size_t) (i - delay)];
                        worst = std::max (worst, std::fabs (x[(std::size_t) ch][(std::size_t) i] - expected));
                    }
                // Prepared: a tap of exactly 1. Designed: identity through
                // a transform of 4L points, exact to rounding (measured
                // 1e-15 to 8e-15 on the tiniest samples).
                if (designed)
                    EXPECT_LT (worst, 2e-14f) << rate << " Hz, " << channels << " ch";
                else
                    EXPECT_EQ (worst, 0.0f) << rate << " Hz, " << channels << " ch";
            }
}

// Bank and correction together follow the bands' s-domain response in
// magnitude and phase, delayed by L/2, where the bank alone (Zero Latency)
// departs from it near Nyquist: both channels and the Mid band's cross
// terms.
TEST (NaturalPhaseCorrector, BankAndCorrectionFollowTheAnalogResponse)
{
    constexpr double rate = 48000.0;
    auto natural = wideBands();
    natural.phaseMode = 1;
    auto zero = natural;
    zero.phaseMode = 0;
    const int delay = 64;
    const auto corrected = impulseResponses (natural, rate, 4096);
    const auto plain = impulseResponses (zero, rate, 4096);

    double worst = 0.0, worstPlain = 0.0;
    for (const double f : { 300.0, 1000.0, 2000.0, 5000.0, 9000.0, 14000.0, 18000.0 })
    {
        const auto want = analogMatrix (natural, f, rate);
        for (int out = 0; out < 2; ++out)
            for (int in = 0; in < 2; ++in)
            {
                const auto target = want[(std::size_t) out][(std::size_t) in];
                const auto got = responseAt (corrected[(std::size_t) in][(std::size_t) out], f, rate) / 0.25
                                 * std::polar (1.0, 2.0 * pi * f * delay / rate);
                const auto bank = responseAt (plain[(std::size_t) in][(std::size_t) out], f, rate) / 0.25;
                worst = std::max (worst, std::abs (got - target));
                worstPlain = std::max (worstPlain, std::abs (bank - target));
            }
    }
    // Measured 5.2e-4 (entries up to 2.8 in size): 128 Blackman-windowed
    // taps follow the wide bands closely. The bank alone departs by up to
    // 0.39, on the 11 kHz bell towards Nyquist.
    EXPECT_LT (worst, 1e-3);
    EXPECT_GT (worstPlain, 0.3) << "the bank alone departs from the analog response";

}

// Where the bank's digital response vanishes the determinant is held at
// 1e-6 and no correction entry exceeds 31.62 (+30 dB); the taps stay finite.
TEST (NaturalPhaseCorrector, AVanishingDigitalResponseIsHeld)
{
    constexpr double rate = 48000.0;
    Settings s;
    // A Rack EQ high cut is a bilinear section: its digital response is 0
    // at Nyquist, where the s-domain one is not.
    s.bands[0] = makeBand (highCut, 15000.0, 0.0, 1.0, 12.0);
    s.bands[0].rackCurve = true;
    s.bands[1] = makeBand (notch, 937.5, 0.0, 4.0); // on a design bin (W = 512)
    NaturalPhaseCorrector c;
    ASSERT_TRUE (c.prepare (2, rate));
    c.buildCorrection (s, bankDesigns (s, rate), Arrival::now);
    double largest = 0.0;
    for (const auto& v : c.correction)
    {
        ASSERT_TRUE (std::isfinite (v.real()) && std::isfinite (v.imag()));
        largest = std::max (largest, std::abs (v));
    }
    EXPECT_LE (largest, 31.62 * (1.0 + 1e-12));
    EXPECT_GT (largest, 31.6) << "the cut's vanishing digital response reaches the limit";
    for (int e = 0; e < 4; ++e)
        for (int t = 0; t < c.length; ++t)
            ASSERT_TRUE (std::isfinite (c.kernel (c.activeSet, e)[t]));
}

// Entries 1 and 2 are convolved only where a band couples the channels; a
// mono corrector convolves entry 0 alone.
TEST (NaturalPhaseCorrector, CrossTermsOnlyWhereBandsCoupleTheChannels)
{
    constexpr double rate = 48000.0;
    struct Case
    {
        const char* name;
        int channels, placement;
        bool cross;
    };
    for (const auto& c : { Case { "Stereo", 2, stereo, false }, Case { "Left", 2, left, false }, Case { "Mid", 2, mid, true },
                           Case { "Side", 2, side, true }, Case { "mono", 1, stereo, false } })
    {
        Settings s;
        s.bands[4] = makeBand (bell, 9000.0, 8.0, 1.0, 12.0, c.placement);
        NaturalPhaseCorrector n;
        ASSERT_TRUE (n.prepare (c.channels, rate));
        n.buildCorrection (s, bankDesigns (s, rate), Arrival::now);
        EXPECT_EQ (n.crossTerms[n.activeSet] != 0, c.cross) << c.name;
        for (int e = 1; e < 4; ++e)
        {
            double energy = 0.0;
            for (int t = 0; t < n.length; ++t)
                energy += n.kernel (n.activeSet, e)[t] * n.kernel (n.activeSet, e)[t];
            const bool used = c.channels == 2 && (e == 3 || c.cross);
            EXPECT_EQ (energy > 0.0, used) << c.name << ", entry " << e;
        }
    }
}

// The per-sample kernel over the doubled history against the plain sum
// over the taps, through a change that is designed in steps and
// cross-faded over 20 ms: old + (new - old) p / 960.
TEST (NaturalPhaseCorrector, ConvolutionAndFadeFollowThePlainForm)
{
    constexpr double rate = 48000.0;
    const auto first = wideBands();
    auto second = first;
    second.bands[0].gain = -7.0;
    second.bands[5] = makeBand (bell, 16000.0, 6.0, 2.0, 12.0, side);

    NaturalPhaseCorrector c;
    ASSERT_TRUE (c.prepare (2, rate));
    c.buildCorrection (first, bankDesigns (first, rate), Arrival::now);
    const int l = c.length;
    const auto taps = [&] (int set) {
        std::array<std::vector<double>, 4> k;
        for (int e = 0; e < 4; ++e)
            k[(std::size_t) e].assign (c.kernel (set, e), c.kernel (set, e) + l);
        return k;
    };
    const auto oldTaps = taps (c.activeSet);

    const auto input = stereoNoise (6000, 0.5, 4);
    auto x = input;
    const int change = 1024;
    int fadeStart = -1;
    for (int start = 0; start < 6000; start += 64)
    {
        if (start == change)
            c.buildCorrection (second, bankDesigns (second, rate), Arrival::fading);
        if (c.designing())
            c.designStep (c.stepBudget (64));
        if (c.fading && fadeStart < 0)
            fadeStart = start;
        float* p[2] = { x[0].data() + start, x[1].data() + start };
        c.process (p, std::min (64, 6000 - start));
    }
    ASSERT_EQ (fadeStart, change) << "designed within the step of the change's block";
    EXPECT_FALSE (c.waiting());
    const auto newTaps = taps (c.activeSet);

    const auto convolve = [&] (const std::array<std::vector<double>, 4>& k, int out, int i) {
        double y = 0.0;
        for (int t = 0; t < l && t <= i; ++t)
        {
            // Stored time-reversed: index L - 1 - t holds tap t.
            const double tap = k[(std::size_t) (out == 0 ? 0 : 3)][(std::size_t) (l - 1 - t)];
            const double cross = k[(std::size_t) (out == 0 ? 1 : 2)][(std::size_t) (l - 1 - t)];
            y += tap * input[(std::size_t) out][(std::size_t) (i - t)] + cross * input[(std::size_t) (1 - out)][(std::size_t) (i - t)];
        }
        return y;
    };
    float worst = 0.0f;
    for (int i = 0; i < 6000; ++i)
        for (int out = 0; out < 2; ++out)
        {
            const double a = convolve (oldTaps, out, i);
            double y = a;
            if (i >= fadeStart)
            {
                const double b = convolve (newTaps, out, i);
                const int p = std::min (960, i - fadeStart + 1);
                y = a + (b - a) * p / 960.0;
            }
            worst = std::max (worst, std::fabs (x[(std::size_t) out][(std::size_t) i] - (float) y));
        }
    // The kernel sums in four lanes, the plain form in order: measured 0
    // here; the two orders of the double sums may part by one float step
    // of the output (6e-8 at this level).
    EXPECT_LE (worst, 6e-8f);
}

// A design spread over small steps gives the same kernels, to the bit, as
// one made at once.
TEST (NaturalPhaseCorrector, ADesignInStepsEqualsOneAtOnce)
{
    for (const double rate : { 48000.0, 192000.0 })
    {
        Settings s = wideBands();
        s.bands[6] = dynamicBand (makeBand (bell, 700.0, -3.0, 3.0, 96.0), -30.0, -6.0); // designed again as static
        NaturalPhaseCorrector now, stepped;
        ASSERT_TRUE (now.prepare (2, rate));
        ASSERT_TRUE (stepped.prepare (2, rate));
        now.buildCorrection (s, bankDesigns (s, rate), Arrival::now);
        stepped.buildCorrection (s, bankDesigns (s, rate), Arrival::reset);
        int steps = 0;
        while (stepped.designing())
        {
            const auto before = stepped.unitsSpent;
            stepped.designStep (500);
            // A step stops once its budget is spent: at most one item more
            // (a band designed again, or one entry's transform of W points).
            const int w = stepped.transformSize;
            const std::int64_t largestItem = std::max<std::int64_t> (NaturalPhaseCorrector::redesignUnits, w / 2 * std::log2 (w) + 2 * w);
            ASSERT_LE (stepped.unitsSpent - before, 500 + largestItem);
            ++steps;
        }
        EXPECT_GT (steps, 10);
        EXPECT_FALSE (stepped.fading) << "an instance not yet heard takes it at once";
        for (int e = 0; e < 4; ++e)
            EXPECT_EQ (std::memcmp (now.kernel (now.activeSet, e), stepped.kernel (stepped.activeSet, e), sizeof (double) * (std::size_t) now.length), 0)
                << rate << " Hz, entry " << e;
    }
}

// In the engine the instance counts as busy (5.106) while a correction is
// designed and while it fades in; an update offered then is refused and
// taken once both are over. A heavy design spreads over several blocks at
// the step budget instead of one callback.
TEST (NaturalPhaseCorrector, TheInstanceWaitsForItsDesignAndFade)
{
    constexpr double rate = 192000.0;
    Settings s;
    s.phaseMode = 1;
    for (int i = 0; i < 24; ++i)
        s.bands[(std::size_t) i] = makeBand (i % 2 ? lowShelf : bell, 40.0 * std::pow (1.3, i), i % 3 - 1.5, 1.0, 96.0);
    Engine e;
    ASSERT_TRUE (e.preparePair (2, s, rate));
    auto next = s;
    next.bands[3].gain = 5.0;
    auto third = next;
    third.bands[4].gain = -5.0;

    Signal x = stereoNoise (64, 0.1, 1);
    const auto block = [&] {
        float* p[2] = { x[0].data(), x[1].data() };
        ASSERT_TRUE (e.process (p, 2, 64, nullptr, 0));
    };
    ASSERT_TRUE (e.updateConfiguration (next, false));
    int designBlocks = 0, waitingBlocks = 0;
    while (e.busy())
    {
        EXPECT_FALSE (e.updateConfiguration (third, false)) << "refused while busy";
        if (e.natural.designing())
            ++designBlocks;
        ++waitingBlocks;
        block();
        ASSERT_LT (waitingBlocks, 1000);
    }
    EXPECT_GE (designBlocks, 3) << "24 steep bands at 192 kHz take several steps";
    // Steps come at the end of each 64-sample block; the fade of 20 ms
    // (60 blocks) follows the block whose step ends the design.
    EXPECT_EQ (waitingBlocks, designBlocks + 3840 / 64);
    EXPECT_TRUE (e.updateConfiguration (third, false));
}

} // namespace
