#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "Core/C1073/DunmoreEngine.h"
#include "tests/Core/C1073/EngineProbe.h"
#include "tests/Core/C1073/PlainDunmore.h"
#include "tests/support/Signals.h"

// The engine runs a chunk at a time, both channels side by side on one
// design, with the half-band pair in blocks and the tanh of the lane kit.
// Here it is held to the plain engine (PlainDunmore.h), which does
// everything a frame, a channel and a section at a time as written: every
// switch cross-faded (one change waiting for a fade to finish), band gains
// gliding through boosts and cuts (the low band's mix crossing from its
// feed-forward to its feedback form), both clippers, polarity and bypass,
// mono, with and without the twice-rate path, and the recovery from a
// non-finite output.

using namespace orvik;
namespace signals = orvik::testing;

namespace
{

using dunmore::Settings;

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
    float largest = 0.0f;       // difference
    float largestOutput = 0.0f; // the plain engine's largest output magnitude
};

// Runs the signal through both, the engine in blocks of varying length that
// end at every change.
Outcome compare (const Scenario& scenario)
{
    auto signal = signals::musicLike (scenario.rate, scenario.length, scenario.channels, 29);
    for (auto& ch : signal)
        for (auto& x : ch)
            x = (float) (x * scenario.level);
    auto expected = signal, actual = signal;

    Settings settings;
    scenario.start (settings);

    dunmore::plain::Engine plain;
    plain.prepare (scenario.channels, scenario.rate);
    plain.setSettings (settings, true);

    dunmore::Engine engine;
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
                dunmore::EngineProbe::poisonSection (engine, dunmore::midPeak);
                for (auto& channel : plain.banks[plain.active])
                    channel.stages[dunmore::midPeak].coefficients.s1 = std::numeric_limits<double>::quiet_NaN();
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

// Every switch and gain off its default.
void coloured (Settings& s)
{
    s.highGainDb = 6.0f;
    s.midFrequency = 4;
    s.midGainDb = -5.0f;
    s.lowFrequency = 2;
    s.lowGainDb = 8.0f;
    s.highPass = 1;
    s.outputDb = -3.0f;
    s.headroomDb = 3.0f;
    s.inputGain = 4;
}

std::vector<Change> everyMove()
{
    return {
        // The low band from boost to cut: its mix crosses into the feedback form.
        { 700, [] (Settings& s) { s.lowGainDb = -14.0f; s.highGainDb = -12.0f; s.midGainDb = 15.0f; } },
        // Switches: a fade, and a second request that waits for its end.
        { 1500, [] (Settings& s) { s.midFrequency = 1; s.highPass = 4; } },
        { 1800, [] (Settings& s) { s.lowFrequency = 4; s.inputGain = 0; } },
        { 4200, [] (Settings& s) { s.input = 1; s.inputGain = 8; s.pad = true; s.micImpedanceLo = true; } },
        { 5000, [] (Settings& s) { s.phaseInverted = true; s.midFrequency = 0; s.lowFrequency = 0; } },
        { 6300, [] (Settings& s) { s.eq = false; s.outputDb = 6.0f; } },
        { 7200, [] (Settings& s) { s.bypass = true; s.eq = true; s.highPass = 0; } },
        { 7600, [] (Settings& s) { s.bypass = false; s.midFrequency = 6; s.lowFrequency = 1; s.lowGainDb = 16.0f; } },
        // Loud: both clippers.
        { 9000, [] (Settings& s) { s.pad = false; s.inputGain = 12; s.headroomDb = 12.0f; s.highGainDb = 16.0f; } },
        { 10500, [] (Settings& s) { s.headroomDb = -12.0f; s.input = 0; s.inputGain = 18; s.midGainDb = -18.0f; } },
    };
}

TEST (DunmoreReference, TheEngineFollowsThePlainEngine)
{
    const auto recovery = std::vector<Change> {
        { 2000, nullptr, true },
        { 3000, [] (Settings& s) { s.highGainDb = -9.0f; s.midFrequency = 2; } },
        { 3100, nullptr, true }, // during the fade, and again in the same chunk
        { 3120, nullptr, true },
    };
    const Scenario scenarios[] = {
        { "44.1 kHz stereo", 44100.0, 2, coloured, everyMove() },
        { "48 kHz mono", 48000.0, 1, coloured, everyMove() },
        { "96 kHz stereo", 96000.0, 2, coloured, everyMove() },
        { "192 kHz mono", 192000.0, 1, coloured, everyMove(), 1.0, 24000 },
        { "88.2 kHz stereo, loud", 88200.0, 2, [] (Settings& s) { coloured (s); s.input = 1; s.inputGain = 10; s.headroomDb = 12.0f; }, {}, 1.0 },
        { "48 kHz stereo, non-finite state", 48000.0, 2, coloured, recovery },
        { "96 kHz mono, non-finite state", 96000.0, 1, coloured, recovery },
    };
    for (const auto& scenario : scenarios)
    {
        SCOPED_TRACE (scenario.name);
        const auto outcome = compare (scenario);
        // The two differ only in tanh (the lane kit's, within a few double
        // ulps, against the library's), which could move a float output by
        // one step (1.2e-7 of the largest output); measured: none at 44.1,
        // 48 and 96 kHz, 7e-12 at 88.2 and 192 kHz.
        EXPECT_LE (outcome.largest, 1.2e-7f * std::max (1.0f, outcome.largestOutput))
            << "largest output " << outcome.largestOutput;
    }
}

} // namespace
