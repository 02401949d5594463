/*
 * Checks a clipper from its transfer curve up to its adapter. Formulas written out here supply the
 * expected curve, first static and then averaged numerically over a window. The engine is next run
 * at factor 1, where samples can be predicted exactly, and at factor 4, where peaks and levels are
 * checked instead. The command and adapter tests create engines through the registry and pass
 * normalised values, so they also cover the conversion to decibels. Tests that process audio
 * prepare the engine first and then work in place, keeping a copy wherever the input is needed
 * again.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <juce_dsp/juce_dsp.h>

#include "Core/CClip/ClipEngine.h"
#include "Core/CClip/ClipEngineAdapter.h"
#include "engine/registry/EngineFactory.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/support/Signals.h"

using namespace orvik;
using orvik::clip::Engine;
using orvik::clip::Settings;
using orvik::testing::sine;

namespace
{

constexpr double rate = 48000.0;
constexpr int chunk = 64;
const char* const configurationMessage = "Invalid original C-Shearn configuration";

// The static curve in magnitudes normalised by the ceiling, odd in x.
double staticReference (double x, double shape)
{
    // The knee starts at t, is w wide and is centred on 1. Shape 0.5 gives t = 0.6 and w = 0.8, so
    // it ends at 1.4; shape 0 leaves no knee at all.
    const double t = 1.0 - 0.8 * shape, w = 2.0 * (1.0 - t);
    const double u = std::fabs (x);
    double k = u;
    // Over the knee the slope falls evenly from 1 to 0, so the curve meets both straight parts
    // without a corner. With shape 0.5, u = 1 gives 1 - 0.16 / 1.6 = 0.9. The test on w avoids
    // dividing by zero for a hard clip.
    if (u > t)
        k = (w < 1e-6 || u >= t + w) ? 1.0 : u - (u - t) * (u - t) / (2.0 * w);
    return std::copysign (k, x);
}

// The static curve averaged over the quadratic B-spline window of
// half-width 1.5 s around h, by Simpson's rule.
double smoothedReference (double h, double s, double shape)
{
    // The window has unit area, so the sum needs no normalising, and its pieces meet at 0.5 with
    // the value 0.5.
    const auto window = [] (double u) {
        const double a = std::fabs (u);
        return a <= 0.5 ? 0.75 - a * a : a <= 1.5 ? 0.5 * (1.5 - a) * (1.5 - a) : 0.0;
    };
    // Simpson's rule needs an even number of steps. The window's joints at -0.5 and 0.5 fall on
    // steps 20000 and 40000, both even, so no parabola spans a joint.
    const int steps = 60000;
    const double dx = 3.0 / steps;
    double sum = 0.0;
    for (int i = 0; i <= steps; ++i)
    {
        const double u = -1.5 + i * dx;
        // The weights run 1, 4, 2, 4, ... 4, 1.
        const double weight = (i == 0 || i == steps) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
        sum += weight * window (u) * staticReference (h + s * u, shape);
    }
    return sum * dx / 3.0;
}

TEST (ClipTransfer, IsTheStaticCurveAveragedOverTheSlopeWindow)
{
    for (const double shape : { 0.0, 0.25, 0.5, 1.0 })
        for (const double h : { 0.0, 0.3, 0.7, 0.95, 1.0, 1.1, 1.4, 1.9, 2.6 })
            for (const double s : { 0.001, 0.05, 0.3, 1.0 })
                for (const double ceiling : { 1.0, 0.25 })
                {
                    // h and s are in units of the ceiling and are scaled back for the engine. The
                    // negative slope shows that its sign does not matter, since the reference
                    // window is symmetric.
                    const auto y = Engine::transfer ((float) (h * ceiling), (float) (-s * ceiling), (float) ceiling, (float) shape);
                    // The true average lies between 0 and 1 for these h, so the clamp removes
                    // nothing but rounding of the numeric sum.
                    const double expected = std::clamp (smoothedReference (h, s, shape), 0.0, 1.0) * ceiling;
                    EXPECT_NEAR (y, expected, 2e-6) << "shape " << shape << ", h " << h << ", s " << s << ", ceiling " << ceiling;
                    // Odd in the sample.
                    EXPECT_EQ (Engine::transfer ((float) (-h * ceiling), (float) (s * ceiling), (float) ceiling, (float) shape), -y);
                }
}

TEST (ClipTransfer, HardClipPassesWindowsBelowTheCeilingAndFlattensThoseAbove)
{
    // Drive 0, ceiling 0 dBFS, shape 0.
    struct Case
    {
        float a, slope, expected;
    };
    // A window wholly on one straight part must come out exactly. Binary fractions make the edge
    // cases exact too: 0.625 + 1.5 x 0.25 is precisely 1.
    const Case cases[] = {
        { 0.5f, 0.2f, 0.5f },       // h + 1.5 s = 0.8
        { 0.625f, -0.25f, 0.625f }, // exactly 1
        { -0.85f, 0.1f, -0.85f },
        { 1.375f, 0.25f, 1.0f },    // h - 1.5 s exactly 1
        { -2.0f, 0.5f, -1.0f },
        { 5.0f, 0.0f, 1.0f },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Engine::transfer (c.a, c.slope, 1.0f, 0.0f), c.expected) << c.a << ", " << c.slope;
    // Without slope the curve is the static knee.
    for (const float a : { 0.61f, 0.9f, 1.2f, 1.39f })
        EXPECT_EQ (Engine::transfer (a, 0.0f, 1.0f, 0.5f), Engine::staticCurve (a, 1.0f, 0.5f)) << a;
}

// Sends one command with the values in normalised form. The tests using it do not prepare the
// engine: the curve must follow from the values alone.
juce::var transferReply (ModuleEngine& engine, const std::vector<float>& values, const char* op = "transfer")
{
    auto* message = new juce::DynamicObject();
    message->setProperty ("op", op);
    return engine.handleCommand (juce::var (message), values.data(), values.size());
}

TEST (ClipCommand, TransferCurveOfTheDefaults)
{
    auto engine = registry::createModuleEngine ("c-clip", nullptr);
    const auto values = registry::getDefaultParameterValues ("c-clip");
    const auto reply = transferReply (*engine, values);
    // The array belongs to the reply's shared data, so reply has to stay alive while curve is in
    // use.
    const auto* curve = reply.getProperty ("transfer", {}).getArray();
    ASSERT_NE (curve, nullptr);
    // One point every 0.5 dB from -36 to +6 dB, both ends included: 84 steps, 85 points.
    ASSERT_EQ (curve->size(), 85);

    // Identity up to 0.6 of the -1 dBFS ceiling (-5.44 dBFS), flat at -1 dB
    // from 1.4 of it (+1.92 dBFS), a rising knee between.
    const double kneeStart = -1.0 + 20.0 * std::log10 (0.6), kneeEnd = -1.0 + 20.0 * std::log10 (1.4);
    // These two lines check the test's own knee limits, not the engine.
    EXPECT_NEAR (kneeStart, -5.4, 0.05);
    EXPECT_NEAR (kneeEnd, 1.9, 0.05);
    double previous = -1000.0;
    for (int i = 0; i < 85; ++i)
    {
        const double in = -36.0 + 0.5 * i;
        const double out = (*curve)[i];
        if (in <= kneeStart)
            EXPECT_NEAR (out, in, 1e-4) << in;
        else if (in >= kneeEnd)
            EXPECT_NEAR (out, -1.0, 1e-5) << in;
        else
        {
            // No exact value is asked for inside the knee: the curve must bend below the input,
            // keep rising and stay under the ceiling. On this grid that concerns the points from
            // -5.0 to 1.5 dB.
            EXPECT_LT (out, in) << in;
            EXPECT_GT (out, previous) << in;
            EXPECT_LT (out, -1.0) << in;
        }
        previous = out;
    }
}

TEST (ClipCommand, DriveShiftsTheInputAndOutputShiftsTheResult)
{
    auto engine = registry::createModuleEngine ("c-clip", nullptr);
    // The descriptors turn decibels into normalised values, in the order drive, ceiling, shape,
    // output. Shape is given directly as 0.
    const auto d = registry::getParameterDescriptors ("c-clip");
    // Drive 6 dB, ceiling -12 dBFS, hard clip, output -3 dB.
    const std::vector<float> values { d[0].toNormalised (6.0), d[1].toNormalised (-12.0), 0.0f, d[3].toNormalised (-3.0) };
    const auto reply = transferReply (*engine, values);
    const auto* curve = reply.getProperty ("transfer", {}).getArray();
    ASSERT_NE (curve, nullptr);
    for (int i = 0; i < 85; ++i)
    {
        const double in = -36.0 + 0.5 * i;
        // An input of -20 dB gives -14 after the drive and -17 at the output; from -18 dB up the
        // result stays at -15.
        EXPECT_NEAR ((double) (*curve)[i], std::min (in + 6.0, -12.0) - 3.0, 1e-4) << in;
    }

    // Other operations and other value counts have no reply.
    EXPECT_TRUE (transferReply (*engine, values, "display").isVoid());
    // Three values instead of the four that the module takes.
    EXPECT_TRUE (transferReply (*engine, { 0.0f, 0.5f, 0.5f }).isVoid());
}

// A factor-1 engine runs the static curve without filters, so its output
// can be predicted sample for sample.
TEST (ClipEngineProcessing, StaticPathAppliesDriveCurveAndOutputWithRampsInDecibels)
{
    Engine engine;
    ASSERT_TRUE (engine.prepare (chunk, 1, 1, rate));
    ASSERT_EQ (engine.getLatencySamples(), 0);
    Settings s;
    s.drive = 6.0f;
    s.ceiling = -6.0f;
    s.shape = 0.5f;
    s.output = -3.0f;
    ASSERT_TRUE (engine.setSettings (s, true));

    // 0.115129255 is ln(10) / 20. The comparisons below are exact, so this must round just as the
    // engine's own conversion does.
    const auto gain = [] (float dB) { return std::exp (dB * 0.115129255f); };
    auto signal = sine (440.0, rate, 512, 0.9);
    auto io = signal;
    float* channels[] = { io.data() };
    // The 512 samples exceed the 64 given to prepare, so the engine has to cope with a longer
    // call.
    ASSERT_TRUE (engine.process (channels, 1, 512));
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (io[(std::size_t) i], gain (-3.0f) * Engine::staticCurve (gain (6.0f) * signal[(std::size_t) i], gain (-6.0f), 0.5f)) << i;

    // A ramped output change moves in dB, linearly over 5 ms (240 samples).
    s.output = 3.0f;
    ASSERT_TRUE (engine.setSettings (s, false));
    // The first pass overwrote io, so the input is restored before the second.
    io = signal;
    ASSERT_TRUE (engine.process (channels, 1, 512));
    LinearRamp ramp;
    ramp.reset (240, -3.0f);
    // Six decibels over 240 steps are 0.025 dB a sample. The gain is computed from the ramped
    // decibels; ramping the linear gain instead would give other values between the ends.
    ramp.setTarget (3.0f);
    for (int i = 0; i < 512; ++i)
    {
        const float expected = gain (ramp.next()) * Engine::staticCurve (gain (6.0f) * signal[(std::size_t) i], gain (-6.0f), 0.5f);
        ASSERT_EQ (io[(std::size_t) i], expected) << i;
    }
}

TEST (ClipEngineProcessing, LoudInputIsHeldAtTheCeilingInsideTheOversampledPath)
{
    Engine engine;
    ASSERT_TRUE (engine.prepare (chunk, 2, 4, rate));
    Settings s;
    s.ceiling = -6.0f;
    s.shape = 0.0f;
    ASSERT_TRUE (engine.setSettings (s, true));

    // The left channel is driven far beyond the ceiling of about 0.5, while the right one stays
    // well below it.
    auto left = sine (200.0, rate, 4096, 4.0), right = sine (300.0, rate, 4096, 0.1);
    left[100] = 1.0e9f; // limited in place before anything else sees it
    float* channels[] = { left.data(), right.data() };
    ASSERT_TRUE (engine.process (channels, 2, 4096));
    EXPECT_EQ (engine.getInputPeak(), 1.0e6f);
    // Exactly the ceiling, because this peak is taken at the clipper; the output after
    // downsampling needs the tolerance below.
    EXPECT_EQ (engine.getClipPeak(), std::exp (-6.0f * 0.115129255f));
    // Long after the spike the flat tops sit at the ceiling; downsampling
    // lets them ring a little, no more.
    double tail = 0.0;
    for (int i = 2048; i < 4096; ++i)
        tail = std::max (tail, (double) std::fabs (left[(std::size_t) i]));
    // 0.501 is -6 dB as a factor, so the bounds are about 0.476 and 0.576.
    EXPECT_GT (tail, 0.501 * 0.95);
    EXPECT_LT (tail, 0.501 * 1.15);
}

TEST (ClipEngineProcessing, PreparationChecksItsArguments)
{
    struct Case
    {
        int maxBlock, channels, factor;
        double sampleRate;
        bool accepted;
    };
    // The accepted rows reach the smallest and largest block and rate. Each refused row breaks one
    // argument, often by a single step: 65537 samples, 3 channels, 44099 Hz.
    const Case cases[] = {
        { 64, 2, 4, 48000.0, true },    { 1, 1, 8, 44100.0, true },      { 65536, 2, 2, 192000.0, true },
        { 0, 2, 4, 48000.0, false },    { 65537, 2, 4, 48000.0, false }, { 64, 3, 4, 48000.0, false },
        { 64, 0, 4, 48000.0, false },   { 64, 2, 3, 48000.0, false },    { 64, 2, 16, 48000.0, false },
        { 64, 2, 4, 44099.0, false },   { 64, 2, 4, 192001.0, false },   { 64, 2, 4, std::nan (""), false },
    };
    for (const auto& c : cases)
    {
        // A fresh engine for each row, so that an earlier preparation cannot influence the answer.
        Engine engine;
        EXPECT_EQ (engine.prepare (c.maxBlock, c.channels, c.factor, c.sampleRate), c.accepted)
            << c.maxBlock << " " << c.channels << " " << c.factor << " " << c.sampleRate;
    }
}

TEST (ClipAdapter, ReportsTheOversamplersLatencyAndRefusesWithItsOwnMessage)
{
    for (const double sampleRate : { 44100.0, 96000.0 })
    {
        auto engine = registry::createModuleEngine ("c-clip", nullptr);
        ASSERT_NE (dynamic_cast<clip::ClipEngineAdapter*> (engine.get()), nullptr);
        const auto values = registry::getDefaultParameterValues ("c-clip");
        ASSERT_TRUE (engine->prepare (chunk, 2, values.data(), values.size(), sampleRate, false).wasOk());
        // Two channels and two stages, hence factor 4. The adapter's default latency has to agree
        // with this.
        juce::dsp::Oversampling<float> reference (2, 2, juce::dsp::Oversampling<float>::filterHalfBandFIREquiripple, true, true);
        reference.initProcessing (chunk);
        EXPECT_EQ (engine->getLatencySamples(), (int) std::lroundf (reference.getLatencyInSamples()));
        // Rules out agreement by both sides reporting zero.
        EXPECT_GT (engine->getLatencySamples(), 0);
    }

    // One value too few and one too many. After the refused preparation a block must be refused as
    // well.
    for (const std::size_t count : { 3u, 5u })
    {
        auto engine = registry::createModuleEngine ("c-clip", nullptr);
        const std::vector<float> values (count, 0.5f);
        EXPECT_EQ (engine->prepare (chunk, 2, values.data(), count, rate, false).getErrorMessage(), configurationMessage);
        std::vector<float> left (chunk, 0.1f), right (chunk, 0.1f);
        float* io[] = { left.data(), right.data() };
        EXPECT_FALSE (engine->process (io, 2, chunk, values.data(), count, false));
    }

    auto engine = registry::createModuleEngine ("c-clip", nullptr);
    const std::vector<float> values { 0.0f, 0.5f, 0.5f, 0.5f };
    // Here the number of values is right and the block size is zero, which must give the same
    // message.
    EXPECT_EQ (engine->prepare (0, 2, values.data(), 4, rate, false).getErrorMessage(), configurationMessage);
}

// With a quiet tone the clip stage is linear, so the wet path is the input
// delayed by the latency and scaled by the output gain; a bypass fade can
// only stay clean if the dry path has that same delay.
TEST (ClipAdapter, BypassFadeStaysAlignedWithTheOversampler)
{
    auto engine = registry::createModuleEngine ("c-clip", nullptr);
    const auto d = registry::getParameterDescriptors ("c-clip");
    auto values = registry::getDefaultParameterValues ("c-clip");
    values[3] = d[3].toNormalised (-6.0206); // output x 0.5
    ASSERT_TRUE (engine->prepare (chunk, 1, values.data(), values.size(), rate, false).wasOk());
    const int latency = engine->getLatencySamples();

    const int length = 8192, toggleAt = 4096, fade = 240;
    const auto input = sine (1000.0, rate, length, 0.1);
    auto output = input;
    for (int start = 0; start < length; start += chunk)
    {
        float* io[] = { output.data() + start };
        // Bypass is switched on at a chunk boundary, 64 x 64 = 4096, so the fade starts with the
        // first sample of that call.
        ASSERT_TRUE (engine->process (io, 1, chunk, values.data(), values.size(), start >= toggleAt));
    }

    double worst = 0.0;
    // Starts well after the filters have filled, and late enough that i - latency is a valid
    // index.
    for (int i = toggleAt - 1024; i < length; ++i)
    {
        // The fade has already moved one step at its first sample, 1/240, and reaches 1 at
        // toggleAt + 239.
        const double b = std::clamp ((double) (i - toggleAt + 1) / fade, 0.0, 1.0);
        const double delayed = input[(std::size_t) (i - latency)];
        // The gain goes from 0.5, the output setting, to 1, the untouched dry signal. At toggleAt
        // + 119 b is 0.5 and the gain 0.75.
        const double expected = delayed * (0.5 + 0.5 * b);
        worst = std::max (worst, std::fabs (output[(std::size_t) i] - expected));
    }
    // One sample of misalignment would be 0.1 x 2 pi x 1000 / 48000 = 0.013.
    EXPECT_LT (worst, 1e-3);
    // Fully bypassed, the output is the delayed input exactly.
    for (int i = toggleAt + fade; i < length; ++i)
        ASSERT_EQ (output[(std::size_t) i], input[(std::size_t) (i - latency)]) << i;
}

} // namespace
