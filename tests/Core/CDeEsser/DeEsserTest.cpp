#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <memory>
#include <vector>

#include "Core/CDeEsser/DeEsser.h"
#include "engine/ModuleEngine.h"
#include "engine/rack/Rack.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/Signals.h"

using namespace orvik;
using orvik::testing::sine;

namespace
{

constexpr double rate = 48000.0;
constexpr int chunk = 64;

// At 48 kHz the detector window is 1248 samples long. Tones on its bins fill
// it with whole periods, so the windowed powers of a sum of such tones are
// exactly the sums of their powers.
constexpr double windowBin = rate / 1248.0;
constexpr double bandTone = 390.0 * windowBin; // 15 kHz: deep in the detector band
constexpr double lowTone = 1.0 * windowBin;    // 38.5 Hz: far below it

// Settings whose detector follows the key instantly and without delay.
deesser::Settings instantDetector (float sensitivity)
{
    deesser::Settings s;
    s.sensitivity = sensitivity;
    s.smoothing = 0.0f;
    s.detectorLow = 500.0f;
    s.detectorHigh = 20000.0f;
    return s;
}

// A key of the two tones at a total power of 0.25, whose band-to-full power
// ratio steps through `ratios`, one per span of `windows` detector windows.
// The tones keep their phase across the steps, and a first span without the
// band tone lets the detector settle on a ratio of 0: the ratio then only
// approaches each value, it never overshoots on the way.
std::vector<float> keyWithRatios (std::initializer_list<double> ratios, int windows = 8)
{
    const int span = windows * 1248;
    std::vector<double> steps { 0.0 };
    steps.insert (steps.end(), ratios);
    std::vector<float> key;
    int i = 0;
    for (const double ratio : steps)
        for (int k = 0; k < span; ++k, ++i)
        {
            const double t = i / rate;
            key.push_back ((float) (std::sqrt (0.5 * ratio) * std::sin (2.0 * M_PI * bandTone * t)
                                    + std::sqrt (0.5 * (1.0 - ratio)) * std::sin (2.0 * M_PI * lowTone * t)));
        }
    return key;
}

struct Run
{
    std::vector<std::vector<float>> output;
    std::vector<float> presence; // meter float 7 after every chunk
    std::vector<float> reduction; // meter float 4 after every chunk
};

// Runs the program (one vector per channel) through the engine in chunks,
// with the key channels when there are any.
Run run (deesser::Engine& engine, std::vector<std::vector<float>> program, const std::vector<std::vector<float>>& key = {})
{
    Run result;
    const int channels = (int) program.size();
    const int length = (int) program[0].size();
    for (int start = 0; start < length; start += chunk)
    {
        const int n = std::min (chunk, length - start);
        std::vector<float*> io;
        for (auto& ch : program)
            io.push_back (ch.data() + start);
        std::vector<const float*> keys;
        for (const auto& ch : key)
            keys.push_back (ch.data() + start);
        engine.setExternalKey (keys.empty() ? nullptr : keys.data(), (int) keys.size());
        EXPECT_TRUE (engine.process (io.data(), channels, n));
        engine.setExternalKey (nullptr, 0);
        MeterSnapshot meters;
        engine.fillMeters (meters);
        result.presence.push_back (meters[MeterSnapshot::sibilance]);
        result.reduction.push_back (meters[MeterSnapshot::gainReductionDb]);
    }
    result.output = std::move (program);
    return result;
}

std::unique_ptr<deesser::Engine> preparedEngine (const deesser::Settings& s, int channels = 1, double sampleRate = rate)
{
    auto engine = std::make_unique<deesser::Engine>();
    EXPECT_TRUE (engine->prepare (channels, sampleRate));
    EXPECT_TRUE (engine->setSettings (s, true));
    return engine;
}

// Presence over the last quarter of one span of a run (span 0 is the
// settling span of keyWithRatios, or the whole run): all 1 or all 0 once
// the detector has settled.
bool settledDetected (const Run& r, int span = 0, int windows = 0)
{
    const std::size_t chunksPerSpan = windows > 0 ? (std::size_t) (windows * 1248 / chunk) : r.presence.size();
    const auto end = r.presence.begin() + (std::ptrdiff_t) (chunksPerSpan * (std::size_t) (span + 1));
    const auto from = end - (std::ptrdiff_t) (chunksPerSpan / 4);
    const bool first = *from == 1.0f;
    EXPECT_TRUE (std::all_of (from, end, [&] (float m) { return m == (first ? 1.0f : 0.0f); }))
        << "the detector did not settle";
    return first;
}

// Amplitude of one frequency over a span, by correlation with it.
double toneAmplitude (const std::vector<float>& x, double frequency, int start, int length)
{
    std::complex<double> sum;
    for (int i = start; i < start + length; ++i)
        sum += (double) x[(std::size_t) i] * std::polar (1.0, -2.0 * M_PI * frequency * i / rate);
    return 2.0 * std::abs (sum) / length;
}

TEST (DeEsserDetection, ThresholdFollowsSensitivity)
{
    struct Case
    {
        float sensitivity;
        double threshold;
    };
    const Case cases[] = { { 0.0f, 19.1 }, { 50.0f, 0.264 }, { 100.0f, 0.00365 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sensitivity);
        auto engine = preparedEngine (instantDetector (c.sensitivity));
        const double threshold = engine->getDetectionThreshold();
        EXPECT_NEAR (threshold, c.threshold, c.threshold * 0.003);

        // Just above and just below the threshold. A ratio above 1 cannot
        // be made, so at 0 % even a key entirely in the band stays quiet.
        const auto ratios = c.threshold < 1.0 ? std::vector<double> { threshold * 1.02, threshold * 0.98 }
                                              : std::vector<double> { 1.0, 1.0 };
        for (const auto ratio : ratios)
        {
            const auto key = keyWithRatios ({ ratio });
            const std::vector<float> silence (key.size(), 0.0f);
            auto fresh = preparedEngine (instantDetector (c.sensitivity));
            const auto r = run (*fresh, { silence }, { key });
            EXPECT_FALSE (settledDetected (r, 0, 8)) << "while settling";
            EXPECT_EQ (settledDetected (r, 1, 8), ratio > threshold) << ratio;
        }
    }
}

TEST (DeEsserDetection, ReleasesOnlyBelowTheHysteresis)
{
    auto engine = preparedEngine (instantDetector (50.0f));
    const double threshold = engine->getDetectionThreshold();
    // A fresh detector would not fire at 0.95 of the threshold; one that
    // has fired holds until the ratio falls below 0.89 of it.
    const auto key = keyWithRatios ({ threshold * 1.02, threshold * 0.95, threshold * 0.85, threshold * 0.95 });
    const std::vector<float> silence (key.size(), 0.0f);
    const auto r = run (*engine, { silence }, { key });
    EXPECT_TRUE (settledDetected (r, 1, 8));
    EXPECT_TRUE (settledDetected (r, 2, 8));
    EXPECT_FALSE (settledDetected (r, 3, 8));
    EXPECT_FALSE (settledDetected (r, 4, 8));
}

TEST (DeEsserDetection, MonoEngineListensToBothKeyChannels)
{
    const int length = 8 * 1248;
    const std::vector<float> silence ((std::size_t) length, 0.0f);
    auto engine = preparedEngine (instantDetector (50.0f));
    EXPECT_TRUE (settledDetected (run (*engine, { silence }, { silence, sine (bandTone, rate, length, 0.5) })));
}

// The presence follows the detection up with the detector's attack and down
// with its release, one-pole at the rate: measured from the output of a
// constant program with the tonal part muted and the sibilant part at
// 0 dB, which is the presence times the program. The key switches from a
// low tone to a tone in the detector band and back, so the detection comes
// on once and goes off once; each run of rising or falling presence is a
// pure exponential whatever value it starts from, and its time constant is
// fitted over the samples between 10 % and 90 % of its way.
TEST (DeEsserDetection, PresenceRisesWithTheAttackAndFallsWithTheRelease)
{
    struct Case
    {
        const char* name;
        double rate;
        float smoothing, attack, release; // ms; 0 derives the time from the smoothing
        double attackMs, releaseMs;
    };
    const Case cases[] = {
        { "derived from the default smoothing", 48000.0, 25.0f, 0.0f, 0.0f, 25.0 / 12.0, 25.0 / 8.0 },
        { "derived from 40 ms", 44100.0, 40.0f, 0.0f, 0.0f, 40.0 / 12.0, 40.0 / 8.0 },
        { "set", 96000.0, 10.0f, 8.0f, 60.0f, 8.0, 60.0 },
        { "set, longest", 192000.0, 5.0f, 50.0f, 500.0f, 50.0, 500.0 },
        { "set release, derived attack", 48000.0, 30.0f, 0.0f, 20.0f, 30.0 / 12.0, 20.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto s = instantDetector (50.0f);
        s.smoothing = c.smoothing;
        s.detectorAttack = c.attack;
        s.detectorRelease = c.release;
        s.tonal = -96.0f;
        auto engine = preparedEngine (s, 1, c.rate);

        // Tones on the window's bins, as above: a low one and one near 15 kHz.
        const int window = (int) std::lround (0.026 * c.rate);
        const double bin = c.rate / window;
        const double low = bin, band = std::round (15000.0 / bin) * bin;
        const int settle = 4 * window;
        const int on = settle + 2 * window + (int) (6.0 * c.attackMs * 0.001 * c.rate);
        const int length = on + 2 * window + (int) (6.0 * c.releaseMs * 0.001 * c.rate);
        // The low tone fades in over two windows, so that its start puts no
        // click into the detector band.
        std::vector<float> key ((std::size_t) length);
        for (int i = 0; i < length; ++i)
        {
            const double fade = i < 2 * window ? 0.5 - 0.5 * std::cos (M_PI * i / (2.0 * window)) : 1.0;
            key[(std::size_t) i] = (float) (0.5 * fade * std::sin (2.0 * M_PI * (i >= settle && i < on ? band : low) * i / c.rate));
        }
        const auto r = run (*engine, { std::vector<float> ((std::size_t) length, 0.5f) }, { key });

        std::vector<double> presence ((std::size_t) length);
        for (int i = 0; i < length; ++i)
            presence[(std::size_t) i] = r.output[0][(std::size_t) i] / 0.5;

        // The slope of log(1 - m) over a rising run, of log(m) over a falling
        // one, by least squares: -1 / (time x rate).
        const auto fittedMs = [&] (bool rising) {
            int from = -1, to = -1;
            for (int i = 1; i < length; ++i)
            {
                const double m = presence[(std::size_t) i], previous = presence[(std::size_t) (i - 1)];
                if ((rising ? m > previous : m < previous) && m > 0.1 && m < 0.9)
                {
                    if (from < 0)
                        from = i;
                    to = i;
                }
            }
            double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
            for (int i = from; i <= to; ++i)
            {
                const double m = presence[(std::size_t) i];
                // One run: the detection did not flicker on the way.
                if (i > from && ! (rising ? m > presence[(std::size_t) (i - 1)] : m < presence[(std::size_t) (i - 1)]))
                {
                    ADD_FAILURE() << "the presence turned at " << i;
                    return 0.0;
                }
                const double y = std::log (rising ? 1.0 - m : m);
                n += 1;
                sx += i;
                sy += y;
                sxx += (double) i * i;
                sxy += i * y;
            }
            EXPECT_GT (n, 50) << (rising ? "rise" : "fall");
            const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
            return -1000.0 / (slope * c.rate);
        };

        // Detection comes on within the first window of the band tone.
        const auto firstAbove = std::find_if (presence.begin(), presence.end(), [] (double m) { return m > 0.0; }) - presence.begin();
        EXPECT_GT (firstAbove, settle);
        EXPECT_LT (firstAbove, settle + window);

        // The output is a float, which moves each presence value by up to
        // 6e-8; over hundreds of samples the fitted times come within 1e-8
        // of the set ones (measured). 1e-6 leaves room for that rounding.
        EXPECT_NEAR (fittedMs (true), c.attackMs, c.attackMs * 1e-6);
        EXPECT_NEAR (fittedMs (false), c.releaseMs, c.releaseMs * 1e-6);
    }
}

// Gains applied to a program of two tones while the key holds the detector
// fully on (m = 1) or the sensitivity holds it off (m = 0).
TEST (DeEsserGains, PartsAndSolos)
{
    struct Case
    {
        const char* name;
        bool detected;
        float tonal, sibilance;
        bool tonalSolo, sibilanceSolo;
        double gain;
    };
    const Case cases[] = {
        { "sibilant part -12 dB", true, 0.0f, -12.0f, false, false, std::pow (10.0, -12.0 / 20.0) },
        { "sibilant part muted", true, 0.0f, -96.0f, false, false, 0.0 },
        { "tonal part muted while sibilant", true, -96.0f, 0.0f, false, false, 1.0 },
        { "tonal solo while sibilant", true, 0.0f, 0.0f, true, false, 0.0 },
        { "both solos while sibilant", true, 0.0f, -6.0f, true, true, std::pow (10.0, -6.0 / 20.0) },
        { "tonal part -6 dB", false, -6.0f, 0.0f, false, false, std::pow (10.0, -6.0 / 20.0) },
        { "sibilance solo while tonal", false, 0.0f, 0.0f, false, true, 0.0 },
        { "both solos while tonal", false, -6.0f, 0.0f, true, true, std::pow (10.0, -6.0 / 20.0) },
        { "tonal solo while tonal", false, 3.0f, -20.0f, true, false, std::pow (10.0, 3.0 / 20.0) },
    };
    const int length = 12 * 1248;
    const int measureFrom = 6 * 1248, span = 4 * 1248;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto s = instantDetector (c.detected ? 50.0f : 0.0f);
        s.tonal = c.tonal;
        s.sibilance = c.sibilance;
        s.tonalSolo = c.tonalSolo;
        s.sibilanceSolo = c.sibilanceSolo;
        auto engine = preparedEngine (s);

        auto program = sine (10 * windowBin, rate, length, 0.3);
        const auto high = sine (260 * windowBin, rate, length, 0.2);
        for (std::size_t i = 0; i < program.size(); ++i)
            program[i] += high[i];
        const auto r = run (*engine, { program }, { sine (bandTone, rate, length, 0.5) });

        for (const double f : { 10 * windowBin, 260 * windowBin })
        {
            const double in = toneAmplitude (program, f, measureFrom, span);
            EXPECT_NEAR (toneAmplitude (r.output[0], f, measureFrom, span), c.gain * in, 1e-4) << f << " Hz";
        }
        const double expectedReduction = -20.0 * std::log10 (std::max (1e-5, std::min (1.0, c.gain)));
        EXPECT_NEAR (r.reduction.back(), expectedReduction, 0.01);
    }
}

TEST (DeEsserGains, SplitModeActsAboveTheCrossoverOnly)
{
    struct Case
    {
        const char* name;
        bool detected;
        float tonal, sibilance;
        double lowGain, highGain; // -1: only bounded, by 0.1
        double reductionDb;
    };
    const double half = std::pow (10.0, -6.0 / 20.0);
    const Case cases[] = {
        // Below the crossover the tonal part carries everything; above it
        // the muted sibilant part leaves only the crossover's low-pass skirt.
        { "sibilant, sibilant part muted", true, 0.0f, -96.0f, 1.0, -1.0, 100.0 },
        // Without sibilance the tonal gain covers the whole band.
        { "tonal, tonal part -6 dB", false, -6.0f, 0.0f, half, half, 6.0 },
    };
    const int length = 12 * 1248;
    const int measureFrom = 6 * 1248, span = 4 * 1248;
    const double low = 10 * windowBin, high = 416 * windowBin; // 385 Hz and 16 kHz
    auto program = sine (low, rate, length, 0.3);
    const auto top = sine (high, rate, length, 0.3);
    for (std::size_t i = 0; i < program.size(); ++i)
        program[i] += top[i];

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto s = instantDetector (c.detected ? 50.0f : 0.0f);
        s.split = true;
        s.frequency = 4000.0f;
        s.tonal = c.tonal;
        s.sibilance = c.sibilance;
        auto engine = preparedEngine (s);
        const auto r = run (*engine, { program }, { sine (bandTone, rate, length, 0.5) });

        EXPECT_NEAR (toneAmplitude (r.output[0], low, measureFrom, span), 0.3 * c.lowGain, 0.003);
        if (c.highGain < 0.0)
            EXPECT_LT (toneAmplitude (r.output[0], high, measureFrom, span), 0.3 * 0.1);
        else
            EXPECT_NEAR (toneAmplitude (r.output[0], high, measureFrom, span), 0.3 * c.highGain, 0.002);
        // The meter tracks the wide gain in both band modes.
        EXPECT_NEAR (r.reduction.back(), c.reductionDb, 0.01);
    }
}

TEST (DeEsserGains, AuditionPlaysTheDetectorBandDelayedByTheLookAhead)
{
    deesser::Settings s; // smoothing 25 ms: 600 samples of look-ahead
    s.detectorAudition = true;
    s.output = -6.0f;
    const double gain = std::pow (10.0, -6.0 / 20.0);

    // A low and a high tone: only the high one lies in the detector band.
    const int length = 10 * 1248;
    const double low = 10 * windowBin, high = 312 * windowBin; // 385 Hz and 12 kHz
    auto program = sine (low, rate, length, 0.3);
    const auto top = sine (high, rate, length, 0.3);
    for (std::size_t i = 0; i < program.size(); ++i)
        program[i] += top[i];
    auto engine = preparedEngine (s);
    const auto r = run (*engine, { program });
    const int from = length / 2, span = 4 * 1248;
    EXPECT_LT (toneAmplitude (r.output[0], low, from, span), 1e-3);
    EXPECT_NEAR (toneAmplitude (r.output[0], high, from, span), 0.3 * gain, 0.3 * gain * 0.01);

    // An impulse comes out of the detector band exactly 600 samples late.
    std::vector<float> impulse ((std::size_t) 2048, 0.0f);
    impulse[0] = 0.5f;
    auto again = preparedEngine (s);
    const auto out = run (*again, { impulse }).output[0];
    const auto first = std::find_if (out.begin(), out.end(), [] (float x) { return x != 0.0f; }) - out.begin();
    EXPECT_EQ (first, 600);
}

// Values of the registry's list with smoothing set, in milliseconds.
std::vector<float> valuesWithSmoothing (double milliseconds)
{
    auto values = registry::getDefaultParameterValues ("c-de-esser");
    values[1] = (float) (milliseconds / 50.0);
    return values;
}

int impulsePeak (ModuleEngine& engine, int channels, const std::vector<float>& values, int length)
{
    std::vector<std::vector<float>> signal ((std::size_t) channels, std::vector<float> ((std::size_t) length, 0.0f));
    for (auto& ch : signal)
        ch[0] = 0.01f;
    for (int start = 0; start < length; start += chunk)
    {
        std::vector<float*> io;
        for (auto& ch : signal)
            io.push_back (ch.data() + start);
        EXPECT_TRUE (engine.process (io.data(), channels, std::min (chunk, length - start), values.data(), values.size(), false));
    }
    const auto& out = signal[0];
    return (int) (std::max_element (out.begin(), out.end(), [] (float a, float b) { return std::fabs (a) < std::fabs (b); })
                  - out.begin());
}

TEST (DeEsserLatency, LookAheadIsHalfTheSmoothing)
{
    struct Case
    {
        double sampleRate;
        double smoothingMs;
        int latency;
    };
    const Case cases[] = {
        { 48000.0, 25.0, 600 }, { 44100.0, 25.0, 551 }, { 96000.0, 50.0, 2400 }, { 192000.0, 50.0, 4800 },
        { 44100.0, 50.0, 1103 }, { 48000.0, 0.0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.sampleRate);
        SCOPED_TRACE (c.smoothingMs);
        auto engine = registry::createModuleEngine ("c-de-esser", nullptr);
        const auto values = valuesWithSmoothing (c.smoothingMs);
        ASSERT_TRUE (engine->prepare (chunk, 2, values.data(), values.size(), c.sampleRate, false).wasOk());
        EXPECT_EQ (engine->getLatencySamples(), c.latency);
        EXPECT_EQ (impulsePeak (*engine, 2, values, c.latency + 2048), c.latency);
    }
}

TEST (DeEsserLatency, SmoothingChangesThatMoveTheLookAheadAreRefusedWhilePlaying)
{
    auto engine = registry::createModuleEngine ("c-de-esser", nullptr);
    const auto defaults = registry::getDefaultParameterValues ("c-de-esser");
    ASSERT_TRUE (engine->prepare (chunk, 1, defaults.data(), defaults.size(), rate, false).wasOk());
    ASSERT_EQ (engine->getLatencySamples(), 600);

    auto block = sine (1000.0, rate, chunk, 0.5);
    const auto original = block;
    float* io[] = { block.data() };
    const auto moved = valuesWithSmoothing (20.0);
    EXPECT_FALSE (engine->process (io, 1, chunk, moved.data(), moved.size(), false));
    EXPECT_EQ (block, original);
    EXPECT_EQ (engine->getLatencySamples(), 600);

    // 25.01 ms still rounds to 600 samples, and other edits pass.
    auto close = valuesWithSmoothing (25.01);
    close[0] = 0.8f;
    EXPECT_TRUE (engine->process (io, 1, chunk, close.data(), close.size(), false));

    // A new preparation takes the new smoothing.
    ASSERT_TRUE (engine->prepare (chunk, 1, moved.data(), moved.size(), rate, false).wasOk());
    EXPECT_EQ (engine->getLatencySamples(), 480);
}

TEST (DeEsserLatency, LowLatencyModeHasNoLookAhead)
{
    auto engine = registry::createModuleEngine ("c-de-esser", nullptr);
    engine->setLowLatency (true);
    const auto defaults = registry::getDefaultParameterValues ("c-de-esser");
    ASSERT_TRUE (engine->prepare (chunk, 2, defaults.data(), defaults.size(), rate, false).wasOk());
    EXPECT_EQ (engine->getLatencySamples(), 0);
    EXPECT_EQ (impulsePeak (*engine, 2, defaults, 2048), 0);

    // Smoothing no longer moves the latency, so it may change while playing.
    const auto moved = valuesWithSmoothing (40.0);
    std::vector<float> left ((std::size_t) chunk, 0.1f), right ((std::size_t) chunk, 0.1f);
    float* io[] = { left.data(), right.data() };
    EXPECT_TRUE (engine->process (io, 2, chunk, moved.data(), moved.size(), false));

    // Switching the mode back without a new preparation would move the
    // look-ahead, so blocks are refused until the engine is prepared again.
    engine->setLowLatency (false);
    EXPECT_FALSE (engine->process (io, 2, chunk, moved.data(), moved.size(), false));
    ASSERT_TRUE (engine->prepare (chunk, 2, moved.data(), moved.size(), rate, false).wasOk());
    EXPECT_EQ (engine->getLatencySamples(), 960);
}

TEST (DeEsserMigration, SchemaOneDocumentsGetSensitivityAndSibilanceFromThresholdAndRange)
{
    struct Case
    {
        const char* name;
        const char* parameters;
        double sensitivityPercent;
        double sibilanceDb;
    };
    const Case cases[] = {
        { "no parameters", "", 50.0, -6.0 },
        { "threshold -30 dB, range 12 dB",
          "<Parameters><Parameter id='threshold' value='0.5'/><Parameter id='range' value='0.5'/></Parameters>",
          50.0 + 6.0 * 50.0 / 36.0, -12.0 },
        { "threshold 0 dB", "<Parameters><Parameter id='threshold' value='1'/></Parameters>", 50.0 - 24.0 * 50.0 / 36.0, -6.0 },
        { "threshold -60 dB", "<Parameters><Parameter id='threshold' value='0'/></Parameters>", 100.0, -6.0 },
        { "range 24 dB", "<Parameters><Parameter id='range' value='1'/></Parameters>", 50.0, -24.0 },
    };
    const auto descriptors = registry::getParameterDescriptors ("c-de-esser");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const juce::String text = "<OrvikPreset schemaVersion='2' engine='Orvik'><Modules>"
                                  "<Module uuid='3f2b8c1e-4d5a-4b6c-8d7e-9f0a1b2c3d4e' typeId='c-de-esser' parameterSchema='1'>"
                                  + juce::String (c.parameters) + "</Module></Modules></OrvikPreset>";
        const auto root = juce::parseXML (text);
        ASSERT_NE (root, nullptr);
        Rack rack;
        ASSERT_TRUE (rack.readState (*root).wasOk());
        const auto modules = rack.getModules();
        ASSERT_EQ (modules.size(), 1u);
        const auto& values = modules[0].values;
        ASSERT_EQ (values.size(), 15u);
        EXPECT_NEAR (descriptors[0].toPlain (values[0]), c.sensitivityPercent, 1e-4);
        EXPECT_NEAR (descriptors[3].toPlain (values[3]), c.sibilanceDb, 1e-4);
        // Everything else keeps its default.
        const auto defaults = registry::getDefaultParameterValues ("c-de-esser");
        for (std::size_t i : { 1u, 2u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u })
            EXPECT_EQ (values[i], defaults[i]) << i;
    }
}

TEST (DeEsserInRack, SmoothingEditsThatMoveTheLatencyNeedAReprepare)
{
    const juce::String message = "c-de-esser: this change alters the module latency; apply it with a re-prepare";

    Rack unprepared;
    juce::String uuid;
    ASSERT_TRUE (unprepared.addModule ("c-de-esser", &uuid).wasOk());
    EXPECT_TRUE (unprepared.setModuleParameter (uuid, "smoothing", 0.4f).wasOk());

    // The edit made before preparation is what the engine starts with.
    ASSERT_TRUE (unprepared.prepare (2, rate).wasOk());
    EXPECT_EQ (unprepared.latencySamples, 480);

    Rack rack;
    ASSERT_TRUE (rack.addModule ("c-de-esser", &uuid).wasOk());
    ASSERT_TRUE (rack.prepare (2, rate).wasOk());
    EXPECT_EQ (rack.latencySamples, 600);
    EXPECT_EQ (rack.setModuleParameter (uuid, "smoothing", 0.4f).getErrorMessage(), message);
    EXPECT_EQ (rack.getModules()[0].values[1], 0.5f);
    // Edits that leave the look-ahead alone apply while prepared, and the
    // rack keeps playing.
    EXPECT_TRUE (rack.setModuleParameter (uuid, "sensitivity", 0.8f).wasOk());
    std::vector<std::vector<float>> signal { sine (1000.0, rate, 1024, 0.5), sine (1000.0, rate, 1024, 0.5) };
    float* channels[] = { signal[0].data(), signal[1].data() };
    EXPECT_TRUE (rack.process (channels, 2, 1024, nullptr, 0));
}

} // namespace
