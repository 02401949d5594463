// The audio path: distortion voicings, the audio high-pass, the soft limit,
// mix and bypass, and the kernel's ramps.
#include <gtest/gtest.h>

#include <iostream>

#include "Core/CDistress/DistressParameters.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/CDistress/DistressTestSupport.h"
#include "tests/support/Signals.h"

using namespace orvik;
using namespace orvik::distress;
using namespace orvik::distress::testing;

namespace
{

// Harmonic levels of a 1 kHz sine, relative to the fundamental, over the
// settled last quarter second.
struct Harmonics
{
    double second, third;
};

Harmonics harmonicsOf (const std::vector<float>& out, double rate)
{
    const int window = (int) rate / 4;
    const int start = (int) out.size() - window;
    const double h1 = amplitudeAt (out, start, window, 1000.0, rate);
    return { amplitudeAt (out, start, window, 2000.0, rate) / h1, amplitudeAt (out, start, window, 3000.0, rate) / h1 };
}

struct Voicing
{
    int distortion;
    double A, B, C;
};
const Voicing voicings[] = {
    { 0, 0.00356, 0.0636, -0.0026 },
    { 1, 0.0071, 0.142, 0.046 },
    { 2, 0.0142, 0.566, -0.018 },
};

// Without gain reduction the even term gives a second harmonic of A a / 2 and
// the soft clip a third of B a^2 / 8 (relative to the fundamental).
TEST (DistressAudio, VoicingsShapeTheHarmonicsWithoutGainReduction)
{
    constexpr double rate = 96000.0;
    const double a = 0.1;
    for (const auto& v : voicings)
    {
        Settings s;
        s.ratio = 0;
        s.distortion = v.distortion;
        Prepared p (s, rate);
        const auto r = run (p.engine, { orvik::testing::sine (1000.0, rate, (int) rate, a) });
        const auto h = harmonicsOf (r.out[0], rate);
        EXPECT_NEAR (h.second, v.A * a / 2.0, 0.03 * v.A * a / 2.0) << v.distortion;
        EXPECT_NEAR (h.third, v.B * a * a / 8.0, 0.03 * v.B * a * a / 8.0) << v.distortion;
    }
}

// Under steady gain reduction g the gain-dependent term joins the even term:
// the second harmonic becomes |A + C g| a / 2, C weighted by 1 - exp(-GR / 1.5).
TEST (DistressAudio, GainDependentTermGrowsWithGainReduction)
{
    constexpr double rate = 96000.0;
    const double a = 0.5;
    const double reductionDb = 21.019; // a 0 dBFS key on "10:1"
    const double g = std::pow (10.0, -reductionDb / 20.0);
    const double weight = 1.0 - std::exp (-reductionDb / 1.5);
    for (const auto& v : voicings)
    {
        Settings s;
        s.ratio = 5;
        s.attack = 0.0f;
        s.distortion = v.distortion;
        Prepared p (s, rate);
        const int length = (int) rate;
        const Signal key { square (96, length, 1.0f) };
        const auto r = run (p.engine, { orvik::testing::sine (1000.0, rate, length, a) }, 64, &key);
        ASSERT_NEAR (r.lastReduction(), reductionDb, 1e-3);
        const double expected = std::fabs (v.A + weight * v.C * g) * a / 2.0;
        EXPECT_NEAR (harmonicsOf (r.out[0], rate).second, expected, 0.03 * expected) << v.distortion;
    }
}

// The audio high-pass: a 62 Hz one-pole and a 38 Hz second-order section
// with damping 1.25, relative to the path without it.
TEST (DistressAudio, AudioHighPassFollowsItsTwoSections)
{
    constexpr double rate = 96000.0;
    const auto expectedDb = [] (double f) {
        const double x1 = f / 62.0, x2 = f / 38.0;
        const double onePole = x1 / std::sqrt (1.0 + x1 * x1);
        const double second = x2 * x2 / std::sqrt ((1.0 - x2 * x2) * (1.0 - x2 * x2) + (1.25 * x2) * (1.25 * x2));
        return amplitudeToDb (onePole * second);
    };
    const auto levelAt = [] (bool on, double f) {
        Settings s;
        s.ratio = 0;
        s.audioHp = on;
        Prepared p (s, rate);
        const int length = (int) (1.5 * rate);
        const auto r = run (p.engine, { orvik::testing::sine (f, rate, length, 0.01) });
        return amplitudeToDb (amplitudeAt (r.out[0], length - (int) rate / 2, (int) rate / 2, f, rate));
    };
    for (const double f : { 20.0, 38.0, 62.0, 200.0, 1000.0 })
        EXPECT_NEAR (levelAt (true, f) - levelAt (false, f), expectedDb (f), 0.05) << f << " Hz";
}

// ---------------------------------------------------------------------------
// The soft limit

// Inputs that push the output as far as it goes, including what sanitising
// turns into +-64.
std::vector<std::pair<std::string, std::vector<float>>> harshInputs (int length)
{
    std::vector<std::pair<std::string, std::vector<float>>> inputs;
    for (const int period : { 2, 3, 8, 100, 2000 })
        inputs.emplace_back ("+-64 square, period " + std::to_string (period), square (period, length, 64.0f));
    inputs.emplace_back ("+-64 step", square (length, length, 64.0f));
    inputs.emplace_back ("+-64 noise", orvik::testing::whiteNoise (length, 64.0, 3));
    std::vector<float> impulses ((std::size_t) length, 0.0f);
    for (int i = 0; i < length; i += 500)
        impulses[(std::size_t) i] = (i / 500) % 2 == 0 ? 64.0f : -64.0f;
    inputs.emplace_back ("+-64 impulses", impulses);
    auto wild = orvik::testing::whiteNoise (length, 1e6, 4);
    orvik::testing::Rng rng (6);
    for (auto& x : wild)
        if (rng.uniform() < 0.1)
            x = rng.uniform() < 0.5 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
    inputs.emplace_back ("out-of-range and non-finite", wild);
    auto music = orvik::testing::musicLike (48000.0, length, 1, 2)[0];
    for (auto& x : music)
        x *= 200.0f;
    inputs.emplace_back ("music at +50 dB", music);
    return inputs;
}

std::vector<Settings> harshSettings()
{
    std::vector<Settings> list (5);
    list[1].input = 10.5f, list[1].output = 10.5f, list[1].headroom = 4.0f, list[1].ratio = 0, list[1].distortion = 2;
    list[1].audioHp = list[1].detectorHp = list[1].detectorHf = true;
    list[2].input = 10.5f, list[2].output = 10.5f, list[2].headroom = 28.0f, list[2].ratio = 7, list[2].distortion = 1;
    list[2].link = true;
    list[3].input = 0.0f, list[3].output = 10.5f, list[3].headroom = 4.0f, list[3].ratio = 0;
    list[4].output = 10.5f, list[4].ratio = 5, list[4].attack = 10.5f, list[4].release = 0.0f, list[4].headroom = 4.0f;
    list[4].audioHp = true;
    return list;
}

// The normalised list the host would send for these settings.
std::vector<float> normalisedFor (const Settings& s)
{
    const auto d = buildDistressParameterDescriptors();
    return { d[0].toNormalised (s.input), d[1].toNormalised (s.attack), d[2].toNormalised (s.release),
             d[3].toNormalised (s.output), (float) s.ratio / 7.0f, (float) s.distortion / 2.0f,
             s.audioHp ? 1.0f : 0.0f, s.detectorHp ? 1.0f : 0.0f, s.detectorHf ? 1.0f : 0.0f,
             s.link ? 1.0f : 0.0f, d[10].toNormalised (s.mix * 100.0), ((s.headroom - 4.0f) / 4.0f) / 6.0f };
}

float largestModuleOutput (double rate, const Settings& s, std::vector<float> input)
{
    auto engine = createDistressAdapter (12, nullptr);
    const auto values = normalisedFor (s);
    EXPECT_TRUE (engine->prepare (64, 2, values.data(), values.size(), rate, false).wasOk());
    auto right = input;
    std::reverse (right.begin(), right.end());
    float* channels[] = { input.data(), right.data() };
    for (int start = 0; start < (int) input.size(); start += 64)
    {
        float* block[] = { channels[0] + start, channels[1] + start };
        EXPECT_TRUE (engine->process (block, 2, 64, values.data(), values.size(), false));
    }
    return std::max (peakOf (input), peakOf (right));
}

TEST (DistressSoftLimit, KernelOutputNeverExceedsOnePointOne)
{
    constexpr int length = 8192;
    float largest = 0.0f;
    for (const double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 176400.0, 192000.0 })
        for (const auto& s : harshSettings())
            for (const auto& [name, input] : harshInputs (length))
            {
                // The kernel alone: no oversampling at any rate.
                Prepared p (s, rate, 2, false);
                auto right = input;
                std::reverse (right.begin(), right.end());
                const auto r = run (p.engine, { input, right });
                const float peak = std::max (peakOf (r.out[0]), peakOf (r.out[1]));
                EXPECT_LE (peak, 1.1f) << name << " at " << rate;
                largest = std::max (largest, peak);
            }
    // The knee approaches its ceiling rather than stopping short of it.
    EXPECT_GT (largest, 1.09f);
}

TEST (DistressSoftLimit, ModuleOutputObeysItWithoutOversampling)
{
    constexpr int length = 8192;
    for (const double rate : { 88200.0, 96000.0, 176400.0, 192000.0 })
        for (const auto& s : harshSettings())
            for (const auto& [name, input] : harshInputs (length))
                EXPECT_LE (largestModuleOutput (rate, s, input), 1.1f) << name << " at " << rate;
}

// Below 88 kHz the down step's half-band filter rings on the limited
// signal. Its output can never exceed 1.1 times the sum of the filter's
// absolute taps; what the harshest inputs reach is reported.
TEST (DistressSoftLimit, OversampledModuleOutputStaysWithinTheFilterBound)
{
    HalfBandFir fir;
    designOversamplingFir (fir);
    double absoluteSum = 0.5; // the centre tap
    for (const float c : fir.channels[0].coefficients)
        absoluteSum += std::fabs (c);
    const float bound = (float) (1.1 * absoluteSum);

    constexpr int length = 8192;
    const auto inputs = harshInputs (length);
    std::vector<float> largestPerInput (inputs.size(), 0.0f);
    for (const double rate : { 44100.0, 48000.0 })
        for (const auto& s : harshSettings())
            for (std::size_t k = 0; k < inputs.size(); ++k)
            {
                const float peak = largestModuleOutput (rate, s, inputs[k].second);
                EXPECT_LE (peak, bound) << inputs[k].first << " at " << rate;
                largestPerInput[k] = std::max (largestPerInput[k], peak);
            }
    const float largest = *std::max_element (largestPerInput.begin(), largestPerInput.end());
    EXPECT_GT (largest, 1.1f); // the overshoot is real
    RecordProperty ("largestOversampledOutput", std::to_string (largest));
    RecordProperty ("filterBound", std::to_string (bound));
    std::cout << "oversampled module output, bound " << bound << ":\n";
    for (std::size_t k = 0; k < inputs.size(); ++k)
        std::cout << "  " << inputs[k].first << ": " << largestPerInput[k] << "\n";
}

// ---------------------------------------------------------------------------
// Mix, bypass and ramps

struct MixFixture : ::testing::Test
{
    static constexpr double rate = 48000.0; // oversampled: the dry path is delayed by 47
    static constexpr int length = 4096;
    Signal input = orvik::testing::musicLike (rate, length, 2, 13);

    Signal delayedInput() const
    {
        Signal d = input;
        for (auto& ch : d)
        {
            ch.insert (ch.begin(), 47, 0.0f);
            ch.resize ((std::size_t) length);
        }
        return d;
    }
    Signal wet (Settings s) const
    {
        s.mix = 1.0f;
        s.bypass = false;
        Prepared p (s, rate, 2);
        return run (p.engine, input).out;
    }
    // Runs with `before` for the first `at` samples, then `after` (ramped).
    Signal switched (const Settings& before, const Settings& after, int at) const
    {
        Prepared p (before, rate, 2);
        Signal head = input, tail = input;
        for (auto& ch : head)
            ch.resize ((std::size_t) at);
        for (auto& ch : tail)
            ch.erase (ch.begin(), ch.begin() + at);
        auto out = run (p.engine, head).out;
        EXPECT_TRUE (p.engine.setSettings (after, false));
        const auto rest = run (p.engine, tail).out;
        for (std::size_t c = 0; c < out.size(); ++c)
            out[c].insert (out[c].end(), rest[c].begin(), rest[c].end());
        return out;
    }
};

TEST_F (MixFixture, MixBlendsTheAlignedDryAndWetSignals)
{
    Settings s;
    s.input = 8.0f;
    const auto dry = delayedInput();
    const auto full = wet (s);

    s.mix = 0.0f;
    Prepared none (s, rate, 2);
    EXPECT_TRUE (identical (run (none.engine, input).out, dry));

    s.mix = 0.25f;
    Prepared quarter (s, rate, 2);
    const auto blended = run (quarter.engine, input).out;
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < length; ++i)
            ASSERT_NEAR (blended[c][i], dry[c][i] + 0.25f * (full[c][i] - dry[c][i]), 1e-6f) << i;
}

TEST_F (MixFixture, BypassAndMixRampLinearlyAtTheHostRate)
{
    Settings s;
    s.input = 8.0f;
    const auto dry = delayedInput();
    const auto full = wet (s);
    constexpr int at = 1024;

    struct Case
    {
        const char* name;
        Settings after;
        int length;
    };
    Settings bypassed = s, dryMix = s;
    bypassed.bypass = true;
    dryMix.mix = 0.0f;
    const Case cases[] = { { "bypass", bypassed, 480 }, { "mix", dryMix, 960 } }; // 10 ms and 20 ms
    for (const auto& c : cases)
    {
        const auto out = switched (s, c.after, at);
        for (int ch = 0; ch < 2; ++ch)
        {
            for (int i = 0; i < at; ++i)
                ASSERT_EQ (out[ch][i], full[ch][i]) << c.name << " " << i;
            for (int i = at; i < length; ++i)
            {
                const double share = std::min (1.0, (double) (i - at + 1) / c.length); // of the dry signal
                const double expected = full[ch][i] + share * (dry[ch][i] - full[ch][i]);
                ASSERT_NEAR (out[ch][i], expected, 2e-6) << c.name << " " << i;
                if (i >= at + c.length - 1)
                {
                    ASSERT_EQ (out[ch][i], dry[ch][i]) << c.name << " " << i;
                }
            }
        }
    }
}

// Gains inside the kernel glide over 30 ms at the internal rate, linear in
// gain: a step of the input knob shows as a straight ramp of the level.
TEST (DistressRamps, KernelGainsGlideOverThirtyMilliseconds)
{
    for (const double rate : { 48000.0, 96000.0 })
    {
        Settings s;
        s.ratio = 0;
        Prepared p (s, rate);
        const int period = (int) (rate / 1000.0);
        const int at = 40 * period;
        const int rampSamples = (int) (0.03 * rate); // at the host rate
        const auto in = orvik::testing::sine (1000.0, rate, at + rampSamples + 20 * period, 0.01);
        std::vector<float> head (in.begin(), in.begin() + at), tail (in.begin() + at, in.end());
        auto out = run (p.engine, { head }).out[0];
        s.input = 6.0f; // 0 -> +5.948 dB
        ASSERT_TRUE (p.engine.setSettings (s, false));
        const auto rest = run (p.engine, { tail }).out[0];
        out.insert (out.end(), rest.begin(), rest.end());

        // The kernel sits between the up and the down step, so its glide
        // shows after the down step's 23.5 samples.
        const int shown = at + (p.engine.isOversampled() ? 24 : 0);
        const auto levelAround = [&] (int centre) {
            return amplitudeAt (out, centre - period / 2, period, 1000.0, rate) / amplitudeAt (in, centre - period / 2, period, 1000.0, rate);
        };
        const double before = levelAround (shown - 5 * period);
        const double after = levelAround (shown + rampSamples + 5 * period);
        EXPECT_NEAR (after / before, std::pow (10.0, 5.948 / 20.0), 1e-3) << rate;
        for (const double fraction : { 0.25, 0.5, 0.75 })
        {
            const double expected = before + fraction * (after - before);
            EXPECT_NEAR (levelAround (shown + (int) (fraction * rampSamples)), expected, 0.003 * expected) << rate << " at " << fraction;
        }
    }
}

} // namespace
