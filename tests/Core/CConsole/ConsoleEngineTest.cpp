#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/Core/CConsole/PlainConsole.h"
#include "tests/support/ModuleRunner.h"
#include "tests/support/Signals.h"

// The console modules through their adapters, measured at their outputs.

using namespace orvik;
using orvik::testing::ModuleRunner;

namespace
{

using Signal = std::vector<std::vector<float>>;

constexpr double rate = 48000.0;

// The amplitude of one frequency in samples from .. from + length.
double amplitudeAt (const std::vector<float>& x, double frequency, int from, int length)
{
    std::complex<double> sum;
    for (int i = 0; i < length; ++i)
        sum += (double) x[(std::size_t) (from + i)] * std::polar (1.0, -2.0 * std::numbers::pi * frequency * i / rate);
    return 2.0 * std::abs (sum) / length;
}

double rmsDb (const std::vector<float>& x, int from)
{
    double sum = 0.0;
    for (std::size_t i = (std::size_t) from; i < x.size(); ++i)
        sum += (double) x[i] * x[i];
    return 10.0 * std::log10 (sum / (double) (x.size() - (std::size_t) from));
}

Signal render (ModuleRunner& m, Signal signal, int channels = 2, int chunk = 64)
{
    EXPECT_TRUE (m.prepare (channels, rate).wasOk());
    EXPECT_TRUE (m.run (signal, chunk));
    return signal;
}

Signal stereoSine (double frequency, double amplitude, int length)
{
    const auto s = orvik::testing::sine (frequency, rate, length, amplitude);
    return { s, s };
}

const char* typeOf (int kind)
{
    return kind == console::channelKind ? "c-channel" : "c-mixbus";
}

// A small 1 kHz sine passes at the model's level term: its drive, plus any
// group drive, held to 0..12 dB, picks the term between the fits at 0, 6
// and 12 dB.
TEST (ConsoleDrive, SmallSignalGainFollowsTheLevelTermBetweenItsFits)
{
    struct Drive
    {
        double drive, groupDrive;
        int group; // 0: none
        double effective;
    };
    const Drive drives[] = {
        { 0.0, 0.0, 0, 0.0 }, { 3.0, 0.0, 0, 3.0 }, { 6.0, 0.0, 0, 6.0 }, { 9.0, 0.0, 0, 9.0 }, { 12.0, 0.0, 0, 12.0 },
        { 4.5, 3.0, 2, 7.5 },  // group drive adds while the group is active
        { 9.0, 9.0, 3, 12.0 }, // a sum past 12 dB plays as 12
        { 3.0, -9.0, 1, 0.0 }, // a negative sum as 0
    };
    const int length = (int) (0.2 * rate), from = (int) (0.1 * rate), span = (int) (0.1 * rate);
    for (const int kind : { console::channelKind, console::mixBusKind })
        for (int model = 0; model < 3; ++model)
            for (const auto& d : drives)
            {
                ModuleRunner m (typeOf (kind));
                m.set ("console", model).set ("drive", d.drive).set ("group-drive", d.groupDrive).set ("group", d.group);
                const auto out = render (m, stereoSine (1000.0, 0.001, length));
                const double gainDb = 20.0 * std::log10 (amplitudeAt (out[0], 1000.0, from, span) / 0.001);
                const double expected = orvik::testing::plain::levelTermDb (kind, model, d.effective);
                // The shaper's f |f| term adds to the fundamental even at
                // -60 dBFS: measured up to 0.0073 dB (IVORY at 12 dB, whose
                // term is largest), the band limits far less.
                EXPECT_NEAR (gainDb, expected, 0.01) << typeOf (kind) << " model " << model << " drive " << d.drive
                                                       << " group drive " << d.groupDrive;
            }
}
// What the group does, as pairs of modules that must play the same (bit for
// bit) or not: while a group letter is chosen and group enable is on, group
// drive and trim (output) add to drive and trim and group noise replaces
// noise; otherwise the group values are ignored.
TEST (ConsoleGroup, GroupValuesApplyOnlyWhileTheGroupIsActive)
{
    using Values = std::vector<std::pair<const char*, double>>;
    struct Case
    {
        const char* name;
        const char* type;
        Values a, b;
        bool same;
    };
    const Case cases[] = {
        { "a default mix bus is in group A and plays group noise (off), not noise", "c-mixbus", { { "noise", 1.0 } },
          { { "group", 0.0 } }, true },
        { "its group noise on is noise on", "c-mixbus", { { "group-noise", 1.0 } }, { { "group", 0.0 }, { "noise", 1.0 } }, true },
        { "group noise on adds the floor", "c-mixbus", { { "group-noise", 1.0 } }, {}, false },
        { "group drive and trim add", "c-mixbus", { { "drive", 3.0 }, { "group-drive", 3.0 }, { "trim", 3.0 }, { "group-trim", -6.0 } },
          { { "group", 0.0 }, { "drive", 6.0 }, { "trim", -3.0 } }, true },
        { "a drive sum past 12 dB plays as 12", "c-mixbus", { { "drive", 9.0 }, { "group-drive", 6.0 } }, { { "drive", 12.0 } }, true },
        { "a negative drive sum plays as 0", "c-mixbus", { { "drive", 3.0 }, { "group-drive", -6.0 } }, { { "drive", 0.0 } }, true },
        { "group enable off ignores the group values", "c-mixbus",
          { { "group-enable", 0.0 }, { "group-drive", 6.0 }, { "group-trim", 6.0 }, { "group-noise", 1.0 } },
          { { "group", 0.0 } }, true },
        { "group enable off plays noise", "c-mixbus", { { "group-enable", 0.0 }, { "noise", 1.0 } },
          { { "group", 0.0 }, { "noise", 1.0 } }, true },
        { "a default channel has no group: group values are ignored", "c-channel",
          { { "group-drive", 6.0 }, { "group-output", -6.0 }, { "group-noise", 1.0 } }, {}, true },
        { "a channel in group B takes them", "c-channel",
          { { "group", 2.0 }, { "drive", 3.0 }, { "group-drive", 3.0 }, { "output", 3.0 }, { "group-output", -6.0 }, { "noise", 1.0 } },
          { { "drive", 6.0 }, { "output", -3.0 } }, true },
        { "the group letter itself changes nothing", "c-channel", { { "group", 4.0 } }, { { "group", 1.0 } }, true },
        { "a channel group drive moves the sound", "c-channel", { { "group", 1.0 }, { "group-drive", 6.0 } }, {}, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto input = orvik::testing::musicLike (rate, 9600, 2, 3);
        Signal outputs[2];
        for (int k = 0; k < 2; ++k)
        {
            ModuleRunner m (c.type);
            for (const auto& [id, value] : k == 0 ? c.a : c.b)
                m.set (id, value);
            outputs[k] = render (m, input);
        }
        EXPECT_EQ (outputs[0] == outputs[1], c.same);
    }
}

// The tilt's gain and its shelf, as functions of s = j f (Hz) and of
// z = exp (j w) after the bilinear transform prewarped at the corner.
struct Shelf
{
    double a;

    explicit Shelf (double tiltDb) : a (tiltDb >= -30.0 ? std::pow (10.0, std::min (tiltDb, 30.0) / 40.0) : 0.1778279410038923) {}

    double analogPower (double f) const
    {
        const std::complex<double> s (0.0, f);
        return std::norm ((a * a * s * s + 2000.0 * std::pow (a, 1.5) * s + 1e6 * a) / (s * s + 2000.0 * std::sqrt (a) * s + 1e6 * a));
    }

    // Mean |H|^2 over the host band, on a grid fine enough to be the
    // integral: what white noise through the digital shelf keeps.
    double digitalMeanPower() const
    {
        const double h = 1000.0 * std::sqrt (a), k = h / std::tan (std::numbers::pi * h / rate);
        const double n0 = a * a * k * k, n1 = 2000.0 * std::pow (a, 1.5) * k, d1 = 2000.0 * std::sqrt (a) * k, c = 1e6 * a;
        const int points = 20000;
        double sum = 0.0;
        for (int i = 0; i < points; ++i)
        {
            const auto z = std::polar (1.0, -std::numbers::pi * (i + 0.5) / points);
            // (k (1 - z) / (1 + z)) substituted and multiplied out by (1 + z)^2.
            const auto num = n0 * (1.0 - z) * (1.0 - z) + n1 * (1.0 - z) * (1.0 + z) + c * (1.0 + z) * (1.0 + z);
            const auto den = k * k * (1.0 - z) * (1.0 - z) + d1 * (1.0 - z) * (1.0 + z) + c * (1.0 + z) * (1.0 + z);
            sum += std::norm (num / den);
        }
        return sum / points;
    }
};

// Silent input with noise on plays the model's floor at its drive, tilted,
// through the trim; neither the level term nor the channel's component
// offsets move it.
TEST (ConsoleNoise, SilentInputPlaysTheModelsFloor)
{
    struct Case
    {
        int kind, model;
        double drive, trim;
        int channel;
        bool varied;
    };
    const Case cases[] = {
        { console::channelKind, 0, 0.0, 0.0, 0, false }, { console::channelKind, 1, 12.0, 0.0, 0, false },
        { console::channelKind, 2, 6.0, -6.0, 0, false }, { console::channelKind, 0, 3.0, 0.0, 3, true },
        { console::channelKind, 1, 9.0, 6.0, 7, true },   { console::mixBusKind, 0, 0.0, 0.0, 0, false },
        { console::mixBusKind, 1, 12.0, 0.0, 0, false },  { console::mixBusKind, 2, 6.0, 12.0, 0, false },
    };
    const int length = (int) (2.1 * rate), from = (int) (0.1 * rate);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (typeOf (c.kind)) + " model " + std::to_string (c.model) + " drive " + std::to_string (c.drive)
                      + " channel " + std::to_string (c.channel));
        ModuleRunner m (typeOf (c.kind));
        m.set ("console", c.model).set ("drive", c.drive).set (c.kind == console::channelKind ? "output" : "trim", c.trim);
        m.set (c.kind == console::channelKind ? "noise" : "group-noise", 1.0);
        if (c.kind == console::channelKind)
            m.set ("channel", c.channel).set ("pairing", c.varied ? 1.0 : 0.0);
        const auto out = render (m, Signal (2, std::vector<float> ((std::size_t) length, 0.0f)));
        const double measuredDb = 10.0 * std::log10 ((std::pow (10.0, rmsDb (out[0], from) / 10.0) + std::pow (10.0, rmsDb (out[1], from) / 10.0)) / 2.0);

        using orvik::testing::plain::model;
        const double floorDb = model (c.kind, c.model, 30) + (model (c.kind, c.model, 31) - model (c.kind, c.model, 30)) * c.drive / 12.0;
        const Shelf shelf (model (c.kind, c.model, 32) + (model (c.kind, c.model, 33) - model (c.kind, c.model, 32)) * c.drive / 12.0 - 18.06);

        // The floor's level is normalised on 64 points of the analog shelf
        // from a 128th of the rate up, which miss most of the band below
        // the first point, where the shelf passes at unity: by design the
        // noise plays up to 0.76 dB above the table's floor (the mix bus
        // GRAPHITE, whose tilt is steepest; measured 0.79 dB there, 0.14 dB
        // or less elsewhere).
        EXPECT_NEAR (measuredDb, floorDb + c.trim, 0.85);

        // Exactly: uniform noise (1/3 of full-scale power, which the 4.77 dB
        // make up) through the digital shelf, against the 64-point mean.
        double sampled = 0.0;
        for (int i = 1; i <= 64; ++i)
            sampled += shelf.analogPower (i * rate / 128.0);
        const double expectedDb = floorDb + c.trim + 4.77 + 10.0 * std::log10 (shelf.digitalMeanPower() / 3.0 / (sampled / 64.0));
        // Two seconds of two channels: where the tilt is steepest the noise
        // is mostly below 1 kHz and its power estimate spreads most;
        // measured within 0.036 dB.
        EXPECT_NEAR (measuredDb, expectedDb, 0.1);
    }
}
// Each side of a channel takes its position's components; the mix bus and
// a MATCHED channel treat both sides alike. The net level of a side is its
// level term plus its position's offset plus the trim.
TEST (ConsoleSides, PositionsSetEachSidesLevel)
{
    struct Case
    {
        const char* type;
        int channel;
        bool varied;
        double leftOffsetDb, rightOffsetDb;
    };
    const Case cases[] = {
        { "c-mixbus", 0, false, 0.0, 0.0 },   { "c-channel", 0, false, 0.0, 0.0 }, { "c-channel", 0, true, 0.0, 0.08 },
        { "c-channel", 3, false, 0.11, 0.11 }, { "c-channel", 3, true, 0.11, -0.09 }, { "c-channel", 7, true, 0.06, 0.0 },
    };
    const int length = (int) (0.2 * rate), from = (int) (0.1 * rate), span = (int) (0.1 * rate);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (std::string (c.type) + " channel " + std::to_string (c.channel + 1) + (c.varied ? " VARIED" : " MATCHED"));
        ModuleRunner m (c.type);
        m.set ("drive", 6.0).set (std::string (c.type) == "c-channel" ? "output" : "trim", -3.0);
        if (std::string (c.type) == "c-channel")
            m.set ("channel", c.channel).set ("pairing", c.varied ? 1.0 : 0.0);
        const auto out = render (m, stereoSine (1000.0, 0.001, length));
        const double levelDb = orvik::testing::plain::levelTermDb (std::string (c.type) == "c-channel" ? 0 : 1, 0, 6.0) - 3.0;
        // The shaper's odd terms and the band limits at their scaled
        // corners leave under 0.001 dB at 1 kHz (measured 0.00085 dB); the
        // offsets are 0.06 to 0.12 dB.
        const double left = 20.0 * std::log10 (amplitudeAt (out[0], 1000.0, from, span) / 0.001);
        const double right = 20.0 * std::log10 (amplitudeAt (out[1], 1000.0, from, span) / 0.001);
        EXPECT_NEAR (left, levelDb + c.leftOffsetDb, 0.002);
        EXPECT_NEAR (right, levelDb + c.rightOffsetDb, 0.002);
        if (! c.varied)
        {
            EXPECT_EQ (out[0], out[1]); // one position: the sides are one process
        }
    }
}

// Bypass fades to the input delayed by the latency over 10 ms of host
// samples and then plays it exactly; the latency is the twice-rate path's.
TEST (ConsoleBypass, FadesToTheDelayedInputInTenMilliseconds)
{
    for (const double r : { 44100.0, 48000.0, 88200.0, 96000.0 })
    {
        SCOPED_TRACE (r);
        ModuleRunner m ("c-mixbus");
        m.set ("drive", 12.0).set ("group-noise", 1.0);
        ASSERT_TRUE (m.prepare (2, r).wasOk());
        const int latency = m.engine->getLatencySamples();
        EXPECT_EQ (latency, r < 88000.0 ? 47 : 0);

        const int on = 640, length = on + (int) (0.03 * r);
        const auto input = orvik::testing::musicLike (r, length, 2, 9);
        auto signal = input;
        std::vector<float*> pointers (2);
        for (int start = 0; start < length; start += 64)
        {
            m.bypass = start >= on;
            for (int ch = 0; ch < 2; ++ch)
                pointers[(std::size_t) ch] = signal[(std::size_t) ch].data() + start;
            ASSERT_TRUE (m.engine->process (pointers.data(), 2, std::min (64, length - start), m.values.data(), m.values.size(), m.bypass));
        }
        const int fade = (int) std::lround (0.01 * r);
        for (int ch = 0; ch < 2; ++ch)
        {
            int firstExact = -1;
            for (int i = on; i < length; ++i)
            {
                const bool exact = signal[(std::size_t) ch][(std::size_t) i] == input[(std::size_t) ch][(std::size_t) (i - latency)];
                if (exact && firstExact < 0)
                    firstExact = i;
                if (! exact)
                    firstExact = -1;
            }
            // The ramp's last step lands on the dry sample.
            EXPECT_EQ (firstExact, on + fade - 1) << "channel " << ch;
        }
    }
}

// Non-finite input plays as silence and anything beyond 64 as 64, also in
// the input meter; the output stays finite.
TEST (ConsoleInput, NonFiniteAndLoudSamplesAreSanitised)
{
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        float given, played;
    };
    const Case cases[] = { { nan, 0.0f }, { inf, 0.0f }, { -inf, 0.0f }, { 100.0f, 64.0f }, { -1e30f, -64.0f } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.given);
        auto signal = orvik::testing::musicLike (rate, 512, 2, 4);
        auto expected = signal;
        signal[0][100] = signal[1][300] = c.given;
        expected[0][100] = expected[1][300] = c.played;
        for (auto* s : { &signal, &expected })
        {
            ModuleRunner m ("c-channel");
            m.set ("drive", 12.0);
            std::vector<MeterSnapshot> meters;
            ASSERT_TRUE (m.prepare (2, rate).wasOk());
            ASSERT_TRUE (m.run (*s, 64, &meters));
            // Samples 100 and 300 fall in the second and fifth chunks; the
            // music itself stays below 1.
            for (const int chunk : { 1, 4 })
            {
                if (std::fabs (c.played) > 1.0f)
                    EXPECT_EQ (meters[(std::size_t) chunk][MeterSnapshot::inputPeak], std::fabs (c.played));
                else
                    EXPECT_LT (meters[(std::size_t) chunk][MeterSnapshot::inputPeak], 1.0f);
            }
        }
        EXPECT_EQ (signal, expected);
    }
}

// The output does not depend on how a stream is cut into blocks, also while
// the settings glide (they change at the stream's start).
TEST (ConsoleBlocks, BlockSizeDoesNotShowInTheOutput)
{
    for (const char* type : { "c-channel", "c-mixbus" })
        for (const double r : { 44100.0, 96000.0 })
        {
            SCOPED_TRACE (std::string (type) + " at " + std::to_string (r));
            const auto input = orvik::testing::musicLike (r, 6000, 2, 8);
            std::vector<Signal> outputs;
            for (const int block : { 64, 1, 7, 63, 1000 })
            {
                ModuleRunner m (type);
                m.set ("drive", 3.0);
                ASSERT_TRUE (m.prepare (2, r).wasOk());
                m.set ("console", 1).set ("drive", 11.0).set (std::string (type) == "c-channel" ? "noise" : "group-noise", 1.0);
                auto signal = input;
                ASSERT_TRUE (m.run (signal, block));
                outputs.push_back (signal);
            }
            for (std::size_t k = 1; k < outputs.size(); ++k)
                EXPECT_EQ (outputs[k], outputs[0]) << "block " << k;
        }
}

} // namespace
