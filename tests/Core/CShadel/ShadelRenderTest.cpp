// The convolution set's render path held to a plain per-sample form of its
// algorithm: the four engines as direct convolutions, every other stage
// written out sample by sample from the same rules.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "Core/CShadel/ShadelConvolution.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::shadel;

namespace
{

constexpr double twoPi = 2.0 * std::numbers::pi;

// A small four-path IR pair with every path distinct, the forward IR longer
// than the engines' 256-sample head so that their tail runs too.
TransformedIr smallIr (int forwardLength, int reverseLength, bool anticipate)
{
    TransformedIr t;
    // The fixed seed gives the same IR on every call. The one generator runs on from the forward
    // into the reverse fill, so the two do not repeat each other's samples.
    juce::Random random (3);
    const auto fill = [&] (juce::AudioBuffer<float>& b, int length, float decay) {
        b.setSize (numIrPaths, length);
        // Before the envelope, paths 0 and 3 stay within 0.3 of zero and the other two within 0.1,
        // so swapped paths would show in the output.
        for (int p = 0; p < numIrPaths; ++p)
            for (int i = 0; i < length; ++i)
                b.setSample (p, i, (p == 0 || p == 3 ? 0.6f : 0.2f) * (random.nextFloat() - 0.5f) * std::exp (-decay * (float) i / (float) length));
    };
    fill (t.forward, forwardLength, 4.0f);
    fill (t.reverse, reverseLength, -3.0f); // swelling, as a reversed IR does
    t.forwardLength = forwardLength;
    t.reverseLength = reverseLength;
    // With 150 reverse samples the latency is 149, the index of the last tap, where the swelling
    // envelope is loudest. An impulse therefore meets that tap just as its delayed dry sample
    // comes out.
    t.anticipationLatency = anticipate && reverseLength >= 2 ? reverseLength - 1 : 0;
    return t;
}

// A second-order section in transposed direct form II, its coefficients already divided by a0. The
// history sits in s1 and s2 apart from the coefficients, so new coefficients can be put in while
// it runs.
struct Filter
{
    double b0, b1, b2, a1, a2;
    double s1 = 0.0, s2 = 0.0;
    double run (double x)
    {
        const double y = b0 * x + s1;
        // This has to read s2 before the next line overwrites it, as s1 takes the value from one
        // sample ago.
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }
};

// Second-order Butterworth by the bilinear transform. The low-pass has gain 1 at 0 Hz and the
// high-pass has gain 0 there; both share the same poles, a1 and a2.
Filter butterworth (double fc, double rate, bool highPass)
{
    // fc must stay below half the rate, where the tangent runs off to infinity; the callers cap it
    // at 0.45 of the rate.
    const double k = std::tan (std::numbers::pi * fc / rate);
    const double g = 1.0 / (1.0 + std::sqrt (2.0) * k + k * k);
    const double a1 = 2.0 * (k * k - 1.0) * g, a2 = (1.0 - std::sqrt (2.0) * k + k * k) * g;
    if (highPass)
        return { g, -2.0 * g, g, a1, a2 };
    return { k * k * g, 2.0 * k * k * g, k * k * g, a1, a2 };
}

// The render path written out per sample.
struct Reference
{
    Reference (const TransformedIr& irIn, int channelsIn, double rateIn, const ShadelRuntime& runtime)
        : ir (irIn), channels (channelsIn), rate (rateIn)
    {
        N = ir.anticipationLatency;
        // 500 ms plus two samples: at 48 kHz that is 24002, so a delay of 24000 can still read the
        // older neighbour it interpolates with.
        preLine.assign ((std::size_t) (std::ceil (0.5 * rate) + 2), { 0.0f, 0.0f });
        layerLine.assign ((std::size_t) std::ceil (0.3 * rate) + 4, 0.0f);
        const int length = (int) std::floor (0.02 * rate);
        // The ramps need their 20 ms length (960 samples at 48 kHz) before design() runs, because
        // its immediate form resets each ramp with the length it already has.
        for (auto* r : { &mix, &balance, &width, &predelay, &bypass, &duck, &amount, &verb, &spread, &time })
            r->reset (length, 0.0f);
        for (auto& r : coefficients)
            r.reset (length, 0.0);
        // One-pole coefficients for 5 ms up and 180 ms down; at 48 kHz about 0.0042 and 0.00012 of
        // the remaining distance per sample.
        attack = (float) (1.0 - std::exp (-1.0 / (0.005 * rate)));
        release = (float) (1.0 - std::exp (-1.0 / (0.18 * rate)));
        design (runtime, true);
    }

    // Takes over new settings, either at once or as 20 ms ramps from the present values. Pitch and
    // drift depth are not ramped: voice() reads them straight from rt, so they change on the next
    // sample.
    void design (const ShadelRuntime& r, bool atOnce)
    {
        rt = r;
        const auto set = [atOnce] (auto& ramp, auto v) {
            if (atOnce)
                ramp.reset (ramp.length, v);
            else
                ramp.setTarget (v);
        };
        set (duck, r.duck);
        set (mix, r.mix);
        set (balance, r.reverseBalance);
        set (width, r.width);
        // Kept in samples and with its fraction: 3.3 ms at 48 kHz is 158.4.
        set (predelay, (float) (r.predelayMs * rate / 1000.0));
        set (bypass, r.bypass ? 1.0f : 0.0f);
        set (amount, r.layerAmount);
        set (verb, r.layerVerb);
        set (spread, r.layerWidth);
        set (time, (float) (r.layerTimeMs * rate / 1000.0));
        const auto lp = butterworth (std::min ((double) r.toneHz, 0.45 * rate), rate, false);
        const double c[] = { lp.b0, lp.b1, lp.b2, lp.a1, lp.a2 };
        // The wet low-pass glides by ramping its five coefficients one by one, not its cutoff.
        for (int k = 0; k < 5; ++k)
            set (coefficients[(std::size_t) k], c[k]);
        auto hp = butterworth (std::min (0.45 * rate, 180.0), rate, true);
        auto tone = butterworth (std::min ((double) r.layerToneHz, 0.45 * rate), rate, false);
        // Only the coefficients are copied. Assigning the whole Filter would also clear s1 and s2
        // and put a step into the layer on every change of settings.
        layerHp.b0 = hp.b0, layerHp.b1 = hp.b1, layerHp.b2 = hp.b2, layerHp.a1 = hp.a1, layerHp.a2 = hp.a2;
        layerTone.b0 = tone.b0, layerTone.b1 = tone.b1, layerTone.b2 = tone.b2, layerTone.a1 = tone.a1, layerTone.a2 = tone.a2;
    }

    // Reads the layer line at a fractional distance behind the write position. With layerWrite 10
    // and distance 2.25, p is 7.75, giving a quarter of sample 7 and three quarters of sample 8.
    float readLayer (double distance) const
    {
        const int length = (int) layerLine.size();
        double p = layerWrite - distance;
        while (p < 0.0)
            p += length;
        // The modulo is needed for i too: a tiny negative p plus the length can round to the
        // length itself.
        const int i = (int) std::floor (p) % length;
        const double t = p - std::floor (p);
        return (float) (layerLine[(std::size_t) i] * (1.0 - t) + layerLine[(std::size_t) ((i + 1) % length)] * t);
    }

    // Shifts pitch with two taps half a window apart on a moving delay. The caller owns the phase,
    // so each voice keeps its own.
    float voice (double& phase, double driftSine, double window, double T) const
    {
        const double ratio = std::pow (2.0, (driftSine * rt.layerDriftCents / 100.0 + rt.layerPitch) / 12.0);
        // The distance changes by 1 - ratio per sample, so the tap moves through the line at ratio
        // times normal speed. An octave down has ratio 0.5: the distance grows by half a sample
        // each time, and a window of 2880 samples lasts 5760.
        phase += (1.0 - ratio) / window;
        phase -= std::floor (phase);
        const double other = phase + 0.5 - std::floor (phase + 0.5);
        const float tap1 = readLayer (window * phase + T), tap2 = readLayer (window * other + T);
        // The two weights add up to 1, and a tap's weight is 0 where its phase wraps, which hides
        // the jump across the window.
        return (float) (tap1 * (0.5 - 0.5 * std::cos (twoPi * phase)) + tap2 * (0.5 + 0.5 * std::cos (twoPi * phase)));
    }

    std::pair<float, float> layer (float s)
    {
        const float A = amount.next(), W = spread.next();
        const double T = time.next();
        // Written before the voices read, so that a distance of 0 finds the current sample;
        // layerWrite moves on only after both have read.
        layerLine[(std::size_t) layerWrite] = (float) layerTone.run (layerHp.run (s));
        drift += 0.4 / rate;
        drift -= std::floor (drift);
        const double window = 0.06 * rate;
        const float a = voice (phaseA, std::sin (twoPi * drift), window, T);
        // The second voice drifts a quarter cycle ahead of the first, so the two detune
        // differently.
        const float b = voice (phaseB, std::sin (twoPi * (drift + 0.25)), window, T);
        layerWrite = (layerWrite + 1) % (int) layerLine.size();
        // Spread 0 gives both sides voice a; spread 1 gives the right side voice b alone.
        return { A * a, A * (a + W * (b - a)) };
    }

    // The engines: direct convolution of their input histories.
    float convolve (const juce::AudioBuffer<float>& paths, int path, const std::vector<float>& history) const
    {
        double sum = 0.0;
        // The newest input is at t and tap j looks j samples back. Inputs before the start count
        // as silence, hence the j <= t bound.
        const int t = (int) history.size() - 1;
        for (int j = 0; j < paths.getNumSamples() && j <= t; ++j)
            sum += (double) paths.getSample (path, j) * history[(std::size_t) (t - j)];
        return (float) sum;
    }

    // Renders one sample in place. Each running ramp must be stepped exactly once per call, or it
    // falls out of step with the set under test.
    void process (float& left, float& right)
    {
        const float xL = std::isfinite (left) ? left : 0.0f;
        const float xR = channels == 2 ? (std::isfinite (right) ? right : 0.0f) : xL;
        float send[2] {}, direct[2] {};
        // The layer goes on until its amount has ramped down to 0. After that its line, phases and
        // four ramps stand still.
        if (rt.layerAmount > 0.0f || amount.isRamping() || amount.current > 0.0f)
        {
            auto [yL, yR] = layer (channels == 2 ? (xL + xR) / 2.0f : xL);
            if (channels == 1)
                yL = yR = (yL + yR) / 2.0f;
            const float v = verb.next();
            send[0] = v * yL, send[1] = v * yR;
            direct[0] = (1.0f - v) * yL, direct[1] = (1.0f - v) * yR;
        }
        // The engines hear the input plus the part of the layer sent to the reverb; the rest of
        // the layer goes direct to the output.
        fromLeft.push_back (xL + send[0]);
        fromRight.push_back (xR + send[1]);
        const float fwd[2] = { convolve (ir.forward, pathLL, fromLeft) + convolve (ir.forward, pathRL, fromRight),
                               convolve (ir.forward, pathLR, fromLeft) + convolve (ir.forward, pathRR, fromRight) };
        const float rev[2] = { convolve (ir.reverse, pathLL, fromLeft) + convolve (ir.reverse, pathRL, fromRight),
                               convolve (ir.reverse, pathLR, fromLeft) + convolve (ir.reverse, pathRR, fromRight) };

        // PRE-VERB: dry, layer direct and forward wet N samples late.
        delayed.push_back ({ xL, xR, direct[0], direct[1], fwd[0], fwd[1] });
        // The first N calls have nothing that old yet and take zeros. The reverse wet is left out
        // of this delay, since its IR brings the lead itself.
        const auto& late = (int) delayed.size() > N ? delayed[delayed.size() - 1 - (std::size_t) N] : std::array<float, 6> {};
        const float dry[2] = { late[0], late[1] }, ld[2] = { late[2], late[3] }, f[2] = { late[4], late[5] };

        const float b = balance.next();
        preLine[(std::size_t) h] = { rev[0] * b + f[0] * (1.0f - b), rev[1] * b + f[1] * (1.0f - b) };
        const float d = predelay.next();
        double c[5];
        for (int k = 0; k < 5; ++k)
            c[k] = coefficients[(std::size_t) k].next();
        const int length = (int) preLine.size();
        // Here the fraction leans towards the older neighbour: a delay of 158.4 takes 0.6 of the
        // sample 158 back and 0.4 of the one 159 back.
        const int j = ((h - (int) std::floor (d)) % length + length) % length;
        const float t = d - std::floor (d);
        float wet[2];
        for (int ch = 0; ch < 2; ++ch)
        {
            const double x = preLine[(std::size_t) j][(std::size_t) ch] * (1.0f - t) + preLine[(std::size_t) ((j - 1 + length) % length)][(std::size_t) ch] * t;
            const double y = c[0] * x + s1[ch];
            s1[ch] = c[1] * x - c[3] * y + s2[ch];
            s2[ch] = c[2] * x - c[4] * y;
            wet[ch] = (float) y;
        }
        // Width scales the side signal only, so 0 makes the wet mono and 1 leaves it alone. In
        // mono only mid is used, but the ramp still steps.
        const float mid = (wet[0] + wet[1]) / 2.0f, side = (wet[0] - wet[1]) / 2.0f * width.next();
        const float wetL = channels == 2 ? mid + side : mid, wetR = mid - side;
        const float e = std::max (std::fabs (dry[0]), std::fabs (dry[1]));
        envelope += (e - envelope) * (e > envelope ? attack : release);
        // With duck 0.5 and an envelope of 0.5 the gain is 1 / (1 + 3), a quarter.
        const float gain = 1.0f / (1.0f + 12.0f * duck.next() * envelope);
        const float q = bypass.next();
        const float m = mix.next() * (1.0f - q);
        // Ducking acts on the wet signal and the direct layer, not on the dry. At full bypass q is
        // 1 and m is 0, which leaves the delayed dry signal alone.
        left = (ld[0] * (1.0f - q) + wetL * m) * gain + dry[0] * (1.0f - m);
        if (channels == 2)
            right = (ld[1] * (1.0f - q) + wetR * m) * gain + dry[1] * (1.0f - m);
        h = (h + 1) % length;
    }

    TransformedIr ir;
    int channels;
    double rate;
    int N = 0;
    ShadelRuntime rt;
    LinearRamp mix, balance, width, predelay, bypass, duck, amount, verb, spread, time;
    std::array<LinearRampDouble, 5> coefficients;
    Filter layerHp { 1, 0, 0, 0, 0 }, layerTone { 1, 0, 0, 0, 0 };
    // The two input histories are never trimmed, so the cost of a sample grows until it covers the
    // whole IR.
    std::vector<float> fromLeft, fromRight, layerLine;
    std::vector<std::array<float, 6>> delayed;
    std::vector<std::array<float, 2>> preLine;
    double s1[2] {}, s2[2] {};
    int h = 0, layerWrite = 0;
    double drift = 0.0, phaseA = 0.0, phaseB = 0.25;
    float envelope = 0.0f, attack = 0.0f, release = 0.0f;
};

ShadelRuntime busyRuntime()
{
    ShadelRuntime r;
    r.mix = 0.6f;
    r.reverseBalance = 0.4f;
    r.predelayMs = 3.3f;
    r.toneHz = 7000.0f;
    r.width = 1.6f;
    r.layerAmount = 0.8f;
    r.layerPitch = 7;
    r.layerTimeMs = 12.0f;
    r.layerDriftCents = 30.0f;
    r.layerToneHz = 6000.0f;
    r.layerVerb = 0.35f;
    r.duck = 0.5f;
    r.layerWidth = 0.7f;
    return r;
}

struct RenderCase
{
    const char* name;
    int channels;
    bool anticipate;
};

class ShadelRender : public ::testing::TestWithParam<RenderCase>
{
};

// Every stage at work, values changed twice while it plays (the second time
// the layer fades out and bypass fades the wet signal), non-finite input
// samples among the music: the set plays what the per-sample form does.
TEST_P (ShadelRender, MatchesThePerSampleForm)
{
    const auto& c = GetParam();
    constexpr double rate = 48000.0;
    const auto ir = smallIr (700, 150, c.anticipate);
    auto runtime = busyRuntime();
    std::unique_ptr<ShadelConvolution> set;
    ASSERT_TRUE (buildShadelConvolution (&ir, ir.anticipationLatency, 64, c.channels, rate, runtime, set).wasOk());
    Reference reference (ir, c.channels, rate, runtime);

    constexpr int length = 8960; // whole chunks
    auto music = orvik::testing::musicLike (rate, length, 2, 5);
    music[0][3000] = std::numeric_limits<float>::quiet_NaN();
    music[1][3001] = std::numeric_limits<float>::infinity();
    auto expected = music, actual = music;
    float largest = 0.0f, worst = 0.0f;
    for (int start = 0; start < length; start += 64)
    {
        // Both change points are multiples of 64 (blocks 40 and 80), so the set and the reference
        // take the new values on the same sample.
        if (start == 2560)
        {
            runtime.predelayMs = 9.0f;
            runtime.toneHz = 2500.0f;
            runtime.layerPitch = -12;
            runtime.reverseBalance = 0.9f;
            designShadelFilter (*set, runtime, false);
            reference.design (runtime, false);
        }
        if (start == 5120)
        {
            runtime.layerAmount = 0.0f;
            runtime.bypass = true;
            designShadelFilter (*set, runtime, false);
            reference.design (runtime, false);
        }
        float* channels[] = { actual[0].data() + start, actual[1].data() + start };
        ASSERT_TRUE (renderShadelConvolution (set.get(), channels, c.channels, 64));
        for (int i = start; i < start + 64; ++i)
            reference.process (expected[0][(std::size_t) i], expected[1][(std::size_t) i]);
    }
    for (int ch = 0; ch < c.channels; ++ch)
        for (int i = 0; i < length; ++i)
        {
            // Needed before the maximum below: std::max keeps its first argument when the second
            // is NaN, so a NaN would slip past the error bound.
            ASSERT_TRUE (std::isfinite (actual[(std::size_t) ch][(std::size_t) i])) << i;
            largest = std::max (largest, std::fabs (expected[(std::size_t) ch][(std::size_t) i]));
            worst = std::max (worst, std::fabs (expected[(std::size_t) ch][(std::size_t) i] - actual[(std::size_t) ch][(std::size_t) i]));
        }
    // The engines convolve by FFT in single precision, the reference
    // directly in double: their sums of about 700 terms differ by a few
    // float roundings of the output's size (measured 3.4e-7 of it here).
    EXPECT_LT (worst, 1e-6f * largest) << "largest " << largest;
    EXPECT_GT (largest, 0.1f);
    if (c.channels == 1)
    {
        // This comparison works because channel 1 holds the infinity and channel 0 the NaN; a NaN
        // never equals itself.
        EXPECT_EQ (actual[1], music[1]) << "a mono set writes only its channel";
    }
}

INSTANTIATE_TEST_SUITE_P (Shadel, ShadelRender,
                          ::testing::Values (RenderCase { "stereo", 2, false }, RenderCase { "stereoPreVerb", 2, true },
                                             RenderCase { "mono", 1, false }, RenderCase { "monoPreVerb", 1, true }),
                          [] (const auto& info) { return std::string (info.param.name); });

// With the layer at rest its line does not move and nothing of it reaches
// the output; mix 0 gives the dry signal itself, N samples late with
// PRE-VERB.
TEST (ShadelRender, RestingLayerAndDryMix)
{
    for (const bool anticipate : { false, true })
    {
        const auto ir = smallIr (300, 40, anticipate);
        ShadelRuntime runtime;
        runtime.mix = 0.0f;
        std::unique_ptr<ShadelConvolution> set;
        ASSERT_TRUE (buildShadelConvolution (&ir, ir.anticipationLatency, 64, 2, 48000.0, runtime, set).wasOk());
        auto music = orvik::testing::musicLike (48000.0, 1024, 2, 9);
        auto out = music;
        float* channels[] = { out[0].data(), out[1].data() };
        // One call covers all 1024 samples, 16 times the 64 given when the set was built.
        ASSERT_TRUE (renderShadelConvolution (set.get(), channels, 2, 1024));
        const int n = ir.anticipationLatency;
        EXPECT_EQ (n, anticipate ? 39 : 0);
        // Compared exactly, without tolerance: at mix 0 the dry factor is 1 and the wet factor 0,
        // so no rounding comes in.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 1024; ++i)
                ASSERT_EQ (out[(std::size_t) ch][(std::size_t) i], i >= n ? music[(std::size_t) ch][(std::size_t) (i - n)] : 0.0f) << i;
        EXPECT_EQ (set->layerWrite, 0) << "the layer line stayed";
        EXPECT_TRUE (std::all_of (set->layerLine.begin(), set->layerLine.end(), [] (float v) { return v == 0.0f; }));
    }
}

// The pre-delay line holds 500 ms at 192 kHz: an impulse comes out 96000
// samples later than without pre-delay.
TEST (ShadelRender, LongestPredelayAtTheHighestRate)
{
    TransformedIr ir;
    ir.forward.setSize (numIrPaths, 1);
    ir.forward.clear();
    ir.forward.setSample (pathLL, 0, 1.0f);
    ir.forward.setSample (pathRR, 0, 1.0f);
    // A single unit tap on LL and RR makes the engines pass their input through, which leaves the
    // pre-delay and the low-pass to place the peak.
    ir.reverse = ir.forward;
    ir.forwardLength = ir.reverseLength = 1;
    const auto peakAt = [&] (float predelayMs) {
        ShadelRuntime runtime;
        // Full mix takes the dry impulse out, which would otherwise stand at sample 0 and could
        // win the search for the peak.
        runtime.mix = 1.0f;
        runtime.reverseBalance = 0.0f;
        runtime.predelayMs = predelayMs;
        runtime.toneHz = 20000.0f;
        std::unique_ptr<ShadelConvolution> set;
        EXPECT_TRUE (buildShadelConvolution (&ir, 0, 64, 1, 192000.0, runtime, set).wasOk());
        // Room for 96000 samples of delay and the few the low-pass adds.
        std::vector<float> signal (96200, 0.0f);
        signal[0] = 1.0f;
        float* channels[] = { signal.data() };
        EXPECT_TRUE (renderShadelConvolution (set.get(), channels, 1, (int) signal.size()));
        return std::max_element (signal.begin(), signal.end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); })
               - signal.begin();
    };
    // The wet low-pass (20 kHz at 192 kHz) puts the peak of an impulse a
    // couple of samples late, with or without pre-delay.
    const auto undelayed = peakAt (0.0f);
    EXPECT_LE (undelayed, 3);
    EXPECT_EQ (peakAt (500.0f), 96000 + undelayed);
}

} // namespace
