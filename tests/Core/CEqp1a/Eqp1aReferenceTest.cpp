#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "Core/CEqp1a/Eqp1aEngine.h"
#include "tests/Core/CEqp1a/EngineProbe.h"
#include "tests/Core/CEqp1a/PlainEqp1a.h"
#include "tests/support/Signals.h"

// The engine runs a chunk at a time, stage by stage, both channels side by
// side on one design, with the half-band pair in blocks and the tanh of the
// lane kit. Here it is held to the plain engine (PlainEqp1a.h), which does
// everything a frame, a channel and a section at a time as written: glides
// started and restarted, the EQ-in and bypass fades, the amplifier beyond
// its knee, mono, with and without the twice-rate path, and the recovery
// from a non-finite output.

using namespace orvik;
namespace signals = orvik::testing;

namespace
{

using eqp1a::Settings;

struct Change
{
    int at; // host sample
    std::function<void (Settings&)> edit;
    bool poison = false; // a section state turns non-finite, instead of an edit
};

struct Scenario
{
    const char* name;
    double rate;
    int channels;
    std::function<void (Settings&)> start;
    std::vector<Change> changes;
    double level = 1.0; // of the music-like signal, about -6 dBFS peaks at 1
    int length = 12000;
};

struct Outcome
{
    float largest = 0.0f;      // difference
    float largestOutput = 0.0f; // the plain engine's largest output magnitude
};

// Runs the signal through both, the engine in blocks of varying length that
// end at every change.
Outcome compare (const Scenario& scenario)
{
    auto signal = signals::musicLike (scenario.rate, scenario.length, scenario.channels, 23);
    for (auto& ch : signal)
        for (auto& x : ch)
            x = (float) (x * scenario.level);
    auto expected = signal, actual = signal;

    Settings settings;
    scenario.start (settings);

    eqp1a::plain::Engine plain;
    plain.prepare (scenario.channels, scenario.rate);
    plain.setSettings (settings, true);

    eqp1a::Engine engine;
    EXPECT_TRUE (engine.prepare (scenario.channels, true, scenario.rate));
    EXPECT_TRUE (engine.setSettings (settings, true));

    const int blocks[] = { 64, 1, 17, 64, 33, 5, 64, 100, 2, 64 };
    std::size_t nextChange = 0, nextBlock = 0;
    for (int i = 0; i < scenario.length;)
    {
        while (nextChange < scenario.changes.size() && scenario.changes[nextChange].at <= i)
        {
            const auto& change = scenario.changes[nextChange++];
            if (change.poison)
            {
                eqp1a::EngineProbe::poisonSection (engine, 2);
                for (auto& channel : plain.sections)
                    channel[2].s1 = std::numeric_limits<double>::quiet_NaN();
                continue;
            }
            change.edit (settings);
            plain.setSettings (settings, false);
            EXPECT_TRUE (engine.setSettings (settings, false));
        }
        int n = blocks[nextBlock++ % std::size (blocks)];
        n = std::min (n, scenario.length - i);
        if (nextChange < scenario.changes.size())
            n = std::min (n, scenario.changes[nextChange].at - i);

        float* e[2] {}, *a[2] {};
        for (int ch = 0; ch < scenario.channels; ++ch)
        {
            e[ch] = expected[(std::size_t) ch].data() + i;
            a[ch] = actual[(std::size_t) ch].data() + i;
        }
        plain.process (e, n);
        EXPECT_TRUE (engine.process (a, scenario.channels, n));
        i += n;
    }

    Outcome outcome;
    for (int ch = 0; ch < scenario.channels; ++ch)
        for (int i = 0; i < scenario.length; ++i)
        {
            const float x = expected[(std::size_t) ch][(std::size_t) i], y = actual[(std::size_t) ch][(std::size_t) i];
            outcome.largest = std::max (outcome.largest, std::fabs (x - y));
            outcome.largestOutput = std::max (outcome.largestOutput, std::fabs (x));
            if (! (std::fabs (x - y) <= 1.0f)) // a NaN or a gross fault: stop counting
                outcome.largest = std::numeric_limits<float>::infinity();
        }
    return outcome;
}

// Every knob, choice and gain off its default.
void coloured (Settings& s)
{
    s.lowBoost = 6.0f;
    s.lowAtten = 3.0f;
    s.lowFrequency = 2;
    s.highBoost = 7.0f;
    s.bandwidth = 2.0f;
    s.highFrequency = 4;
    s.highAtten = 4.0f;
    s.attenFrequency = 0;
    s.inputTrimDb = 3.0f;
    s.outputTrimDb = -2.0f;
    s.headroomDb = 4.0f;
}

std::vector<Change> everyMove()
{
    return {
        { 1500, [] (Settings& s) { s.lowBoost = 9.5f; s.highBoost = 2.0f; s.highFrequency = 0; s.bandwidth = 9.0f; s.highAtten = 10.0f; s.attenFrequency = 2; } },
        // Mid-glide: the new glide starts where the coefficients stand.
        { 2200, [] (Settings& s) { s.lowAtten = 10.0f; s.lowFrequency = 3; s.inputTrimDb = -6.0f; } },
        { 4000, [] (Settings& s) { s.eqIn = false; s.headroomDb = -12.0f; } },
        { 5200, [] (Settings& s) { s.eqIn = true; s.highFrequency = 6; s.outputTrimDb = 6.0f; } },
        { 6500, [] (Settings& s) { s.bypass = true; } },
        { 6900, [] (Settings& s) { s.bypass = false; s.lowFrequency = 0; } },
        // Loud: past the amplifier's knee and into the transformer's limit.
        { 8000, [] (Settings& s) { s.inputTrimDb = 24.0f; s.headroomDb = 12.0f; s.lowBoost = 10.0f; s.highBoost = 10.0f; s.highAtten = 0.0f; } },
        { 10000, [] (Settings& s) { s.headroomDb = -12.0f; s.bandwidth = 0.0f; s.highFrequency = 3; } },
    };
}

TEST (Eqp1aReference, TheEngineFollowsThePlainEngine)
{
    const auto recovery = std::vector<Change> {
        { 2000, nullptr, true },
        // Pass-through until this change brings the network back.
        { 5000, [] (Settings& s) { s.highBoost = 9.0f; } },
        { 7000, nullptr, true },
    };
    const Scenario scenarios[] = {
        { "44.1 kHz stereo", 44100.0, 2, coloured, everyMove() },
        { "48 kHz mono", 48000.0, 1, coloured, everyMove() },
        { "96 kHz stereo", 96000.0, 2, coloured, everyMove() },
        { "192 kHz mono", 192000.0, 1, coloured, everyMove(), 1.0, 24000 },
        { "88.2 kHz stereo, loud", 88200.0, 2, [] (Settings& s) { coloured (s); s.inputTrimDb = 24.0f; s.headroomDb = 12.0f; }, {}, 4.0 },
        { "48 kHz stereo, non-finite state", 48000.0, 2, coloured, recovery },
        { "96 kHz mono, non-finite state", 96000.0, 1, coloured, recovery },
    };
    for (const auto& scenario : scenarios)
    {
        SCOPED_TRACE (scenario.name);
        const auto outcome = compare (scenario);
        // The two differ only in tanh (the lane kit's, within a few double
        // ulps, against the library's), which could move a float output by
        // one step (1.2e-7 of the largest output); measured: no difference
        // at all in any scenario.
        EXPECT_LE (outcome.largest, 1.2e-7f * std::max (1.0f, outcome.largestOutput))
            << "largest output " << outcome.largestOutput;
    }
}

} // namespace
