#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "Core/CBusComp/BusCompEngine.h"
#include "engine/ModuleEngine.h"
#include "engine/dsp/DryDelayPair.h"
#include "engine/dsp/HalfBandFir.h"
#include "tests/support/Signals.h"

// The engine's gain computer is written for speed: short series with proved
// bounds, gains carried by factors and corrected every few frames, sub-step
// rows worked through after the loop. Its behavioural tests resolve about
// 1e-3 dB. Here the same compressor is written out plainly, one sample and
// one sub-step at a time with full exponentials in double, and the engine
// must match it to a few float ulps on a signal with dynamics: a rewritten
// form that strays from the plain algorithm by far less than a behavioural
// test sees, but by more than rounding, fails here.

using namespace orvik;
namespace signals = orvik::testing;

namespace
{

using Signal = std::vector<std::vector<float>>;

// ---------------------------------------------------------------------------
// The plain bus compressor. Same data types where the engine's output depends
// on them (float samples, ramps, detector scale and offset, side-chain filter;
// double gain computer), otherwise no shortcuts.

struct PlainRamp
{
    float current = 1.0f, target = 1.0f, step = 0.0f;
    int remaining = 0, length = 1;

    void startTowards (float newTarget)
    {
        if (newTarget == target)
            return;
        target = newTarget;
        step = (target - current) / (float) length;
        remaining = length;
    }

    void jump()
    {
        current = target;
        step = 0.0f;
        remaining = 0;
    }

    float tick()
    {
        if (remaining > 0)
        {
            --remaining;
            current = remaining == 0 ? target : current + step;
        }
        return current;
    }
};

struct PlainHighPass
{
    float g = 0.0f, k = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f, ic1 = 0.0f, ic2 = 0.0f;

    void design (float cornerHz, double rate)
    {
        g = (float) std::tan (std::numbers::pi * std::min (0.49 * rate, (double) cornerHz) / rate);
        k = 1.4142135f;
        a1 = 1.0f / (1.0f + g * (g + k));
        a2 = g * a1;
        a3 = g * a2;
    }

    float process (float x)
    {
        const float e = x - ic2;
        const float f1 = a1 * ic1 + a2 * e;
        const float f2 = ic2 + a2 * ic1 + a3 * e;
        ic1 = 2.0f * f1 - ic1;
        ic2 = 2.0f * f2 - ic2;
        return x - k * f1 - f2;
    }
};

// Per choice index: attack and release times and the ratio's K1 and K2. A
// copy of the engine's table on purpose, so that a wrong entry there shows.
struct TimingRow
{
    double attack, release, k1, k2;
};

constexpr TimingRow timing[] = {
    { 0.0001, 0.0567, 65.8, 0.0 },
    { 0.00037, 0.0757, 280.05, 0.0 },
    { 0.00077, 0.0946, 1126.8, 0.014402 },
    { 0.00225, 0.1261, 1571.4, 0.020093 },
    { 0.00783, 0.1621, 2949.6, 0.02698 },
    { 0.0168, 0.2268, 4087.2, 0.03184 },
    { 0.0259, 0.021, 4701.3, 0.031838 },
};

float sanitise (float x)
{
    return std::isfinite (x) ? std::clamp (x, -64.0f, 64.0f) : 0.0f;
}

class PlainBusComp
{
public:
    PlainBusComp (int channelCount, double rate) : numChannels (channelCount), hostRate (rate)
    {
        for (auto* record : { &up, &down, &keyUp })
            designOversamplingFir (*record);
        oversampled = rate < 88000.0;
        fs = oversampled ? 2.0 * rate : rate;
        dry.prepare (oversampled ? 47 : 0);
        const auto length = [] (double seconds, double r) { return std::max (1, (int) std::lround (seconds * r)); };
        for (auto* ramp : { &scaleRamp, &offsetRamp, &makeupRamp, &highPassRamp })
            ramp->length = length (0.03, fs);
        mixRamp.length = length (0.02, hostRate);
        outRamp.length = length (0.01, hostRate);
        outRamp.current = outRamp.target = 0.0f;
        updateCoefficients (settings);
        for (auto* ramp : { &scaleRamp, &offsetRamp, &makeupRamp, &highPassRamp, &mixRamp, &outRamp })
            ramp->jump();
    }

    void setSettings (const buscomp::Settings& next, bool immediate)
    {
        if (! (next == settings))
        {
            updateCoefficients (next);
            settings = next;
        }
        if (immediate)
            for (auto* ramp : { &scaleRamp, &offsetRamp, &makeupRamp, &highPassRamp, &mixRamp, &outRamp })
                ramp->jump();
    }

    // Host sample i of the channels in place; keys (null for none) holds
    // numKeys key channels. Returns the largest gain reduction of the
    // sample's frames.
    double processHostSample (std::vector<float*>& channels, int i, const float* const* keys, int numKeys)
    {
        keyed = keys != nullptr && numKeys > 0;
        largestReduction = 0.0;
        float x[2] = { sanitise (channels[0][i]), sanitise (channels[(std::size_t) (numChannels - 1)][i]) };
        float drySample[2];
        for (int c = 0; c < numChannels; ++c)
            drySample[c] = dry.step (c, x[c]);

        if (keyed)
        {
            const float k0 = sanitise (keys[0][i]);
            const float k1 = numKeys >= 2 ? sanitise (keys[1][i]) : k0;
            const float k[2] = { k0, k1 };
            for (int c = 0; c < 2; ++c)
            {
                if (oversampled)
                {
                    const auto [branch, centre] = keyUp.upStep (c, k[c]);
                    keyFrame[c][0] = branch;
                    keyFrame[c][1] = centre;
                }
                else
                    keyFrame[c][0] = k[c];
            }
            keyIndex = 0;
        }

        processOversampled (x[0], x[1]);

        const float m = mixRamp.tick();
        const float o = outRamp.tick();
        for (int c = 0; c < numChannels; ++c)
        {
            float out = drySample[c];
            if (o < 1.0f)
            {
                const float u = drySample[c] + (x[c] - drySample[c]) * m;
                out = u + (drySample[c] - u) * o;
            }
            if (! std::isfinite (out))
            {
                for (auto* record : { &up, &down, &keyUp })
                    record->clear();
                keyFrame[0][0] = keyFrame[0][1] = keyFrame[1][0] = keyFrame[1][1] = 0.0f;
                for (auto& filter : sideChain)
                    filter.ic1 = filter.ic2 = 0.0f;
                env = slow = lastReduction = previousPeak = 0.0;
                out = 0.0f;
            }
            channels[(std::size_t) c][i] = out;
        }
        return largestReduction;
    }

private:
    void updateCoefficients (const buscomp::Settings& next)
    {
        const auto& row = timing[next.ratio];
        const double a = std::pow (10.0, (next.threshold + 10.0) / 20.0);
        const auto g = (float) (row.k1 / a);
        const auto h = (float) (a * row.k2);
        const auto makeup = std::exp (next.makeup * 0.115129255f);

        const bool isAuto = next.release == 6;
        cA = 1.0 / ((isAuto ? 0.45 : 1.0) * timing[next.attack].attack * 4.0 * fs);
        cR = 1.0 / ((isAuto ? 0.021 : timing[next.release].release) * 4.0 * fs);
        cS = 1.0 - std::exp (-1.0 / (4.0 * fs * 1.05));
        if (isAuto != autoLast)
        {
            if (isAuto)
                slow = lastReduction;
            else
                env = lastReduction;
            autoLast = isAuto;
        }
        w1 = isAuto ? 0.248 : 1.0;
        w2 = isAuto ? 0.752 : 0.0;

        const bool highPassOn = next.sidechainHp > 20.5f;
        if (highPassOn)
            for (auto& filter : sideChain)
                filter.design (next.sidechainHp, fs);

        scaleRamp.startTowards (g);
        offsetRamp.startTowards (h);
        makeupRamp.startTowards (makeup);
        highPassRamp.startTowards (highPassOn ? 1.0f : 0.0f);
        mixRamp.startTowards (next.mix);
        outRamp.startTowards ((next.bypass || ! next.in) ? 1.0f : 0.0f);
    }

    void processOversampled (float& left, float& right)
    {
        if (! oversampled)
        {
            processFrame (left, right);
            return;
        }
        const float rightIn = numChannels == 2 ? right : left;
        auto [leftBranch, leftCentre] = up.upStep (0, left);
        auto [rightBranch, rightCentre] = up.upStep (1, rightIn);
        processFrame (leftBranch, rightBranch);
        processFrame (leftCentre, rightCentre);
        left = down.downStep (0, leftBranch, leftCentre);
        right = down.downStep (1, rightBranch, rightCentre);
    }

    void processFrame (float& left, float& right)
    {
        const double G = scaleRamp.tick();
        const double H = offsetRamp.tick();
        const double M = makeupRamp.tick();
        const double h = highPassRamp.tick();
        const float rightIn = numChannels == 2 ? right : left;

        float inputs[2] = { left, rightIn };
        int numInputs = numChannels;
        if (keyed)
        {
            inputs[0] = keyFrame[0][keyIndex];
            inputs[1] = keyFrame[1][keyIndex];
            numInputs = 2;
            if (oversampled)
                keyIndex = 1 - keyIndex;
        }
        double peak = 0.0;
        for (int i = 0; i < numInputs; ++i)
        {
            const float x = inputs[i];
            const float highPassed = sideChain[i].process (x);
            peak = std::max (peak, std::fabs (x + (highPassed - (double) x) * h));
        }

        double acc = 0.0;
        for (int j = 1; j <= 4; ++j)
        {
            const double pk = previousPeak + (j / 4.0) * (peak - previousPeak);
            const double slowStart = slow;
            const auto T = [&] (double e) {
                const double gain = keyed ? 1.0 : std::pow (10.0, -(w1 * e + w2 * slowStart) / 20.0);
                return std::clamp (G * (gain * pk - H), 0.0, 28.334);
            };
            const double t = T (env);
            double settled = t;
            if (t > env)
            {
                double lo = env, flo = cA * (env - t);
                double hi = (env + cA * t) / (1.0 + cA);
                double fhi = (1.0 + cA) * hi - cA * T (hi) - env;
                for (int it = 0; it < 12 && hi - lo > 1e-7 && fhi > 0.0; ++it)
                {
                    double m = lo - (hi - lo) * flo / (fhi - flo);
                    m = m < lo ? lo : std::min (m, hi);
                    const double fm = (1.0 + cA) * m - cA * T (m) - env;
                    if (fm > 0.0)
                    {
                        hi = m;
                        fhi = fm;
                        flo = flo / 2.0;
                    }
                    else
                    {
                        lo = m;
                        flo = fm;
                        fhi = fhi / 2.0;
                    }
                }
                env = fhi > 0.0 ? (lo + hi) / 2.0 : hi;
                settled = T (env);
            }
            else if (env > 0.0 || t > 0.0)
            {
                if (keyed)
                    env = (env + cR * t) / (1.0 + cR);
                else
                {
                    const double e1 = (env + cR * t) / (1.0 + cR);
                    env = (env + cR * T (e1)) / (1.0 + cR);
                    settled = T (env);
                }
            }
            slow = slow + cS * (settled - slow);
            acc += w1 * env + w2 * slow;
        }

        const double reduction = acc / 4.0;
        const double g = std::pow (10.0, -reduction / 20.0);
        lastReduction = reduction;
        previousPeak = peak;
        largestReduction = std::max (largestReduction, reduction);
        left = (float) ((left * g) * M);
        right = numChannels == 2 ? (float) ((rightIn * g) * M) : left;
    }

    int numChannels;
    double hostRate, fs = 0.0;
    bool oversampled = false;
    buscomp::Settings settings;

    HalfBandFir up, down, keyUp;
    DryDelayPair dry;
    bool keyed = false;
    float keyFrame[2][2] {};
    int keyIndex = 0;
    PlainHighPass sideChain[2];

    double cA = 0.0, cR = 0.0, cS = 0.0, w1 = 1.0, w2 = 0.0;
    bool autoLast = true;
    double env = 0.0, slow = 0.0, lastReduction = 0.0, previousPeak = 0.0;
    double largestReduction = 0.0;

    PlainRamp scaleRamp, offsetRamp, makeupRamp, highPassRamp, mixRamp, outRamp;
};

// ---------------------------------------------------------------------------

// How far the two sides may part. Outputs are compared relative to the larger
// of the input and output peaks, meters in dB beyond the rounding of the float
// the meter holds (which resolves about 1e-7 of its value).
//
// Where the gain computers agree, what remains is float rounding: the gain's
// product with the sample is rounded once on one side and twice on the
// other, spread by the half-band sums, and the dry/wet mix rounds at the
// level of the dry signal. A few ulps.
//
// The gain computers themselves part where the solve's outcome turns on
// rounding. The search stops once its bracket is narrower than its tolerance
// and takes the bracket's midpoint, or hi when f(hi) <= 0. When a sub-step's
// whole attack is narrower than the tolerance, or a false-position point
// lands within rounding of the root, which of these it takes depends on the
// sign of an f that is within rounding of 0, and two evaluations that differ
// only in rounding then end up to half the tolerance (5e-8 dB) apart. A long
// release keeps such differences for many thousand sub-steps. Short times
// hardly ever meet it; "AUTO" at "2:1" (no ratio offset, so small attacks
// all the time) meets it constantly, and there the plain form itself moves
// by up to 1.5e-6 dB when its exponential is written as exp instead of pow.
struct Bounds
{
    double output, meterDb;
};
constexpr Bounds wellConditioned { 2e-7, 2e-8 };
constexpr Bounds longMemory { 2e-7, 5e-7 };
constexpr Bounds roundingSensitive { 1e-6, 2e-5 };

struct Case
{
    const char* name;
    double rate;
    int channels;
    buscomp::Settings settings {};
    float inputGainDb = 0.0f;
    bool keyed = false;
    // Settings applied ramped from host sample changeAt on; a multiple of
    // every block size used, so that both sides change at the same sample.
    std::optional<buscomp::Settings> later = std::nullopt;
    int changeAt = 0;
    bool reachesClamp = false;
    Bounds bounds = longMemory;
};

buscomp::Settings with (void (*change) (buscomp::Settings&))
{
    buscomp::Settings s;
    change (s);
    return s;
}

struct Render
{
    Signal output;
    std::vector<double> reductionPerSample; // largest of the sample's frames
    std::vector<MeterSnapshot> meters;      // per block, engine only
};

Render renderPlain (const Case& c, const Signal& input, const Signal& key)
{
    PlainBusComp plain (c.channels, c.rate);
    plain.setSettings (c.settings, true);
    Render r { input, {}, {} };
    std::vector<float*> pointers;
    for (auto& ch : r.output)
        pointers.push_back (ch.data());
    const float* keys[] = { key[0].data(), key[1].data() };
    const int length = (int) input[0].size();
    for (int i = 0; i < length; ++i)
    {
        if (c.later && i == c.changeAt)
            plain.setSettings (*c.later, false);
        r.reductionPerSample.push_back (plain.processHostSample (pointers, i, c.keyed ? keys : nullptr, 2));
    }
    return r;
}

Render renderEngine (const Case& c, const Signal& input, const Signal& key, int block)
{
    buscomp::Engine engine;
    EXPECT_TRUE (engine.prepare (c.channels, true, c.rate));
    EXPECT_TRUE (engine.setSettings (c.settings, true));
    Render r { input, {}, {} };
    const int length = (int) input[0].size();
    std::vector<float*> pointers ((std::size_t) c.channels);
    for (int start = 0; start < length; start += block)
    {
        if (c.later && start == c.changeAt)
        {
            EXPECT_TRUE (engine.setSettings (*c.later, false));
        }
        const float* keys[] = { key[0].data() + start, key[1].data() + start };
        engine.setExternalKey (c.keyed ? keys : nullptr, c.keyed ? 2 : 0);
        for (int ch = 0; ch < c.channels; ++ch)
            pointers[(std::size_t) ch] = r.output[(std::size_t) ch].data() + start;
        EXPECT_TRUE (engine.process (pointers.data(), c.channels, std::min (block, length - start)));
        MeterSnapshot meters;
        engine.fillMeters (meters);
        r.meters.push_back (meters);
    }
    return r;
}

TEST (BusCompReference, EngineMatchesThePlainAlgorithm)
{
    constexpr int blockSizes[] = { 64, 37 };
    constexpr int change = 64 * 37 * 20; // 47360 host samples, about 1 s at 48 kHz
    const Case cases[] = {
        { .name = "48 kHz defaults", .rate = 48000.0, .channels = 2, .bounds = roundingSensitive },
        { .name = "96 kHz defaults", .rate = 96000.0, .channels = 2, .bounds = roundingSensitive },
        { .name = "44.1 kHz X, 0.1 ms, 0.1 s, -10 dB, HP 120 Hz, mix 70 %",
          .rate = 44100.0,
          .channels = 2,
          .settings = with ([] (auto& s) {
              s.ratio = 6;
              s.attack = 0;
              s.release = 0;
              s.threshold = -10.0f;
              s.sidechainHp = 120.0f;
              s.mix = 0.7f;
          }),
          .bounds = wellConditioned },
        { .name = "mono 48 kHz 20:1",
          .rate = 48000.0,
          .channels = 1,
          .settings = with ([] (auto& s) {
              s.ratio = 5;
              s.threshold = 0.0f;
          }) },
        { .name = "48 kHz keyed, 4:1, HP 60 Hz",
          .rate = 48000.0,
          .channels = 2,
          .settings = with ([] (auto& s) {
              s.ratio = 3;
              s.threshold = -5.0f;
              s.attack = 2;
              s.sidechainHp = 60.0f;
          }),
          .keyed = true },
        { .name = "96 kHz mono keyed, 2:1",
          .rate = 96000.0,
          .channels = 1,
          .settings = with ([] (auto& s) { s.release = 3; }),
          .keyed = true },
        { .name = "48 kHz gliding to -15 dB, release 0.4 s, HP 80 Hz, makeup 3 dB",
          .rate = 48000.0,
          .channels = 2,
          .later = with ([] (auto& s) {
              s.threshold = -15.0f;
              s.release = 2;
              s.sidechainHp = 80.0f;
              s.makeup = 3.0f;
          }),
          .changeAt = change,
          .bounds = roundingSensitive },
        { .name = "48 kHz +12 dB into 10:1 at -20 dB",
          .rate = 48000.0,
          .channels = 2,
          .settings = with ([] (auto& s) {
              s.ratio = 4;
              s.threshold = -20.0f;
              s.attack = 0;
              s.release = 5;
          }),
          .inputGainDb = 12.0f,
          .reachesClamp = true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const int length = std::max ((int) (2.2 * c.rate), change + 1);
        auto input = signals::musicLike (c.rate, length, 2, 11);
        const float inputGain = std::pow (10.0f, c.inputGainDb / 20.0f);
        for (auto& ch : input)
            for (auto& x : ch)
                x *= inputGain;
        input.resize ((std::size_t) c.channels);
        auto key = signals::musicLike (c.rate, length, 2, 12);
        for (auto& x : key[0])
            x *= 2.0f; // the key's channels differ in level, so the larger one counts

        const Render plain = renderPlain (c, input, key);
        const auto peakOf = [] (const Signal& signal) {
            double p = 0.0;
            for (const auto& ch : signal)
                for (float x : ch)
                    p = std::max (p, (double) std::fabs (x));
            return p;
        };
        const double peak = std::max (peakOf (input), peakOf (plain.output));
        const double largestReduction =
            *std::max_element (plain.reductionPerSample.begin(), plain.reductionPerSample.end());
        // The case must compress, or it would compare little.
        EXPECT_GT (largestReduction, 1.0);
        if (c.reachesClamp)
        {
            EXPECT_GT (largestReduction, 28.334 - 1e-6);
            EXPECT_LE (largestReduction, 28.334);
        }

        const Bounds& bounds = c.bounds;
        for (const int block : blockSizes)
        {
            const Render engine = renderEngine (c, input, key, block);
            double worst = 0.0;
            int worstAt = 0, worstChannel = 0;
            for (int ch = 0; ch < c.channels; ++ch)
                for (int i = 0; i < length; ++i)
                {
                    const double d = std::fabs ((double) engine.output[(std::size_t) ch][(std::size_t) i]
                                                - plain.output[(std::size_t) ch][(std::size_t) i]);
                    if (d > worst)
                    {
                        worst = d;
                        worstAt = i;
                        worstChannel = ch;
                    }
                }
            EXPECT_LE (worst, bounds.output * peak)
                << "block " << block << ": largest difference " << worst / peak << " of the peak " << peak
                << " at sample " << worstAt << " of channel " << worstChannel;

            double worstMeter = 0.0;
            int worstBlock = 0;
            for (std::size_t b = 0; b < engine.meters.size(); ++b)
            {
                const auto from = plain.reductionPerSample.begin() + (std::ptrdiff_t) (b * (std::size_t) block);
                const auto to = plain.reductionPerSample.begin()
                                + (std::ptrdiff_t) std::min ((b + 1) * (std::size_t) block, (std::size_t) length);
                const double expected = *std::max_element (from, to);
                const float held = (float) expected;
                const double halfUlp =
                    0.5 * std::max (std::nextafter (held, INFINITY) - held, held - std::nextafter (held, -INFINITY));
                const double d = std::fabs ((double) engine.meters[b][MeterSnapshot::gainReductionDb] - expected)
                                 - halfUlp;
                if (d > worstMeter)
                {
                    worstMeter = d;
                    worstBlock = (int) b;
                }
            }
            EXPECT_LE (worstMeter, bounds.meterDb)
                << "block " << block << ": meter of block " << worstBlock << " off by " << worstMeter
                << " dB beyond the float's rounding";

            char figures[96];
            std::snprintf (figures, sizeof figures, "%.3g of the peak; meter %.3g dB", worst / peak, worstMeter);
            ::testing::Test::RecordProperty (std::string (c.name) + ", block " + std::to_string (block), figures);
        }
    }
}

} // namespace
