#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "Core/CTape/TapeEngine.h"
#include "tests/Core/CTape/PlainTape.h"
#include "tests/support/Signals.h"

// The engine runs its kernel stage by stage over runs of internal samples
// with both channels side by side, and plans its runs around the cross-fade
// and the pending design. Here it must give the bits of the plain machine
// (PlainTape.h), which does everything one sample and one channel at a time
// as written, on every path and section: the magnetisation with and without
// the bias blend, the alignment pairs, the notch, noise and hum, design
// changes with a waiting one, and blocks of any size.

using namespace orvik;
namespace signals = orvik::testing;

namespace
{

using Signal = std::vector<std::vector<float>>;

struct Change
{
    int at; // host sample
    std::function<void (tape::Settings&)> edit;
    bool clearState = false; // what a non-finite output does, instead of an edit
};

struct Scenario
{
    const char* name;
    double rate;
    int channels;
    std::function<void (tape::Settings&)> start;
    std::vector<Change> changes;
    double level = 1.0; // of the music-like signal, about -6 dBFS peaks at 1
    int length = 12000;
};

// Runs the signal through both in blocks that end at every change and
// otherwise vary in length; returns the largest difference and sets the
// first host sample that differs.
float largestDifference (const Scenario& scenario, const std::vector<int>& blocks, int& firstDifference)
{
    auto signal = signals::musicLike (scenario.rate, scenario.length, scenario.channels, 17);
    for (auto& ch : signal)
        for (auto& x : ch)
            x = (float) (x * scenario.level);
    auto expected = signal, actual = signal;

    tape::Settings settings;
    scenario.start (settings);

    tape::plain::Engine plain;
    plain.prepare (scenario.channels, scenario.rate);
    plain.setSettings (settings, true);

    tape::Engine engine;
    EXPECT_TRUE (engine.prepare (scenario.channels, true, scenario.rate));
    EXPECT_TRUE (engine.setSettings (settings, true));

    std::size_t nextChange = 0, nextBlock = 0;
    for (int i = 0; i < scenario.length;)
    {
        while (nextChange < scenario.changes.size() && scenario.changes[nextChange].at <= i)
        {
            const auto& change = scenario.changes[nextChange++];
            if (change.clearState)
            {
                plain.clearState();
                engine.clearState();
                continue;
            }
            change.edit (settings);
            plain.setSettings (settings, false);
            EXPECT_TRUE (engine.setSettings (settings, false));
        }
        int n = blocks[nextBlock++ % blocks.size()];
        n = std::min (n, scenario.length - i);
        if (nextChange < scenario.changes.size())
            n = std::min (n, scenario.changes[nextChange].at - i);
        float* e[2] = { expected[0].data() + i, expected[scenario.channels - 1].data() + i };
        float* a[2] = { actual[0].data() + i, actual[scenario.channels - 1].data() + i };
        plain.process (e, n);
        EXPECT_TRUE (engine.process (a, scenario.channels, n));
        i += n;
    }

    float largest = 0.0f;
    firstDifference = -1;
    for (int ch = 0; ch < scenario.channels; ++ch)
        for (int i = 0; i < scenario.length; ++i)
        {
            const float d = std::fabs (expected[(std::size_t) ch][(std::size_t) i] - actual[(std::size_t) ch][(std::size_t) i]);
            if (d > 0.0f && firstDifference < 0)
                firstDifference = i;
            largest = std::max (largest, d);
        }
    return largest;
}

const auto defaults = [] (tape::Settings&) {};

std::vector<Scenario> scenarios()
{
    return {
        { "defaults 44.1 kHz", 44100.0, 2, defaults, {} },
        { "defaults 48 kHz", 48000.0, 2, defaults, {} },
        { "defaults 96 kHz", 96000.0, 2, defaults, {} },
        { "defaults 192 kHz mono", 192000.0, 1, defaults, {} },
        { "hot into a 7.5 ips NAB, 250 at +9 with its notch, bias and alignment off their references", 48000.0, 2,
          [] (tape::Settings& s) {
              s.inputDb = 18.0f;
              s.speed = 0;
              s.tape = 0;
              s.cal = 3;
              s.autoCal = false;
              s.bias = 6.9f;
              s.hfRecordEq = 4.0f;
              s.reproLf = 3.0f;
              s.reproHf = 7.5f;
          },
          {} },
        { "sync head, 7.5 ips CCIR, GP9, bias below the table", 96000.0, 2,
          [] (tape::Settings& s) {
              s.inputDb = 12.0f;
              s.speed = 0;
              s.emphasis = 1;
              s.tape = 3;
              s.path = tape::pathSync;
              s.autoCal = false;
              s.bias = 2.0f;
              s.syncLf = 9.5f;
              s.syncHf = 0.5f;
          },
          {} },
        { "30 ips 900, top bias, noise and hum at 50 Hz", 44100.0, 2,
          [] (tape::Settings& s) {
              s.speed = 2;
              s.tape = 2;
              s.autoCal = false;
              s.bias = 15.5f;
              s.noise = true;
              s.humDb = 10.0f;
              s.hissDb = 20.0f;
              s.humFrequency = 0;
          },
          {} },
        { "INPUT driven into its soft limit", 48000.0, 2,
          [] (tape::Settings& s) {
              s.path = tape::pathInput;
              s.inputDb = 24.0f;
              s.noise = true;
          },
          {}, 4.0 },
        { "design changes, one waiting for the other, levels, noise and bypass on the way", 48000.0, 2,
          [] (tape::Settings& s) { s.noise = true; },
          { { 1000, [] (tape::Settings& s) { s.tape = 2; } },
            { 1300, [] (tape::Settings& s) { s.tape = 3; s.outputDb = -6.0f; } },
            { 1301, [] (tape::Settings& s) { s.cal = 2; } },
            { 2200, [] (tape::Settings& s) { s.noise = false; } },
            { 2400, [] (tape::Settings& s) { s.noise = true; } },
            { 3000, [] (tape::Settings& s) { s.path = tape::pathThru; s.hissDb = 10.0f; } },
            { 5000, [] (tape::Settings& s) { s.path = tape::pathRepro; s.autoCal = false; s.bias = 12.0f; } },
            { 7000, [] (tape::Settings& s) { s.bypass = true; s.inputDb = 6.0f; } },
            { 7500, [] (tape::Settings& s) { s.bypass = false; s.humDb = -20.0f; } } },
          1.0, 12000 },
        // Filter states cleared while a cross-fade runs and while noise,
        // hum and a level ramp go on.
        { "states cleared mid-stream", 44100.0, 2,
          [] (tape::Settings& s) { s.noise = true; s.hissDb = 20.0f; s.humDb = 20.0f; },
          { { 900, [] (tape::Settings& s) { s.speed = 2; s.outputDb = 3.0f; } },
            { 1000, {}, true },
            { 4000, {}, true } },
          1.0, 6000 },
        // 0.03 x 88234 Hz rounds to an odd number of internal samples, so
        // a waiting design starts between the two internal samples of a
        // host sample.
        { "a waiting design that starts inside a host sample", 44117.0, 2, defaults,
          { { 640, [] (tape::Settings& s) { s.speed = 0; } },
            { 700, [] (tape::Settings& s) { s.emphasis = 1; } },
            { 2100, [] (tape::Settings& s) { s.tape = 0; } } },
          1.0, 6000 },
        { "mono design change", 88200.0, 1, defaults, { { 500, [] (tape::Settings& s) { s.tape = 0; s.path = tape::pathSync; } } } },
    };
}

TEST (TapeReference, TheEngineGivesThePlainMachinesBits)
{
    // Block lengths: the rack's 64, odd ones that cut the engine's runs
    // anywhere, single samples.
    const std::vector<std::vector<int>> blockPatterns { { 64 }, { 37, 1, 64, 5, 13 } };
    for (const auto& scenario : scenarios())
        for (const auto& blocks : blockPatterns)
        {
            int first = -1;
            EXPECT_EQ (largestDifference (scenario, blocks, first), 0.0f)
                << scenario.name << ", " << blocks.size() << " block lengths, first at sample " << first;
        }
}

TEST (TapeReference, ThePlainCurvesAndTapsAreTheEnginesOwn)
{
    const auto& bank = tape::buildMagnetisationCurves();
    const auto& plainCurves = tape::plain::curves();
    for (int k = 0; k < tape::numCurves; ++k)
    {
        for (int j = 0; j <= tape::curveSegments; ++j)
        {
            const auto& p = bank.curves[k].points[j];
            const auto& q = plainCurves.curve[k];
            ASSERT_EQ (p.y, q.y[j]) << k << " " << j;
            ASSERT_EQ (p.slope, q.s[j]) << k << " " << j;
            ASSERT_EQ (p.q2, q.q2[j]) << k << " " << j;
            ASSERT_EQ (p.q3, q.q3[j]) << k << " " << j;
        }
        EXPECT_EQ (bank.curves[k].saturation, plainCurves.curve[k].c);
    }
    // The taps as printed to eight places.
    const double long31[] = { 0.31309412, -0.09135237, 0.04173611, -0.01947258, 0.00826781, -0.00293843, 0.00077361, -0.00010826 };
    const double short15[] = { 0.29789207, -0.05737558, 0.01013806, -0.00065455 };
    const auto& taps = tape::buildHalfBandTaps();
    for (int k = 0; k < 8; ++k)
    {
        EXPECT_NEAR (taps.long31[k], long31[k], 5e-9) << k;
        EXPECT_EQ (taps.long31[k], tape::plain::taps().h31[k]) << k;
    }
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_NEAR (taps.short15[k], short15[k], 5e-9) << k;
        EXPECT_EQ (taps.short15[k], tape::plain::taps().h15[k]) << k;
    }
}

} // namespace
