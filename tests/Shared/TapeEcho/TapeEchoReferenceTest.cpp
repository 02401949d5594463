#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Shared/TapeEcho/TapeEchoUnit.h"
#include "tests/Shared/TapeEcho/ReferenceTapeEcho.h"
#include "tests/Shared/TapeEcho/UnitProbe.h"
#include "tests/support/Signals.h"

// The unit's kernel works a chunk at a time: the speed terms and the sines a
// quad at a time, every head read before the writes, tanh on octets, the
// three spring lines side by side, the mix eight samples at a time and a
// fault worked out by running the rest of the chunk again. Here it is held
// to the plain per-sample form of the algorithm through settings changes,
// tempo changes, splices and a fault.

using namespace orvik;
using namespace orvik::tapeecho;
namespace signals = orvik::testing;

namespace
{

constexpr int block = 64;

// What happens before a block.
struct Event
{
    int block;
    std::function<void (Settings&)> change; // may be empty
    double bpm = 0.0;                       // 0: no tempo call
    bool force = false;
    bool splice = false;
    bool poison = false; // NaN on the tape ahead of head 1, read mid-block
};

struct Scenario
{
    const char* name;
    double rate;
    int channels;
    int blocks;
    std::function<void (Settings&)> initial;
    std::vector<Event> events;
};

struct Comparison
{
    float largestOutput = 0.0f, outputPeak = 0.0f;
    double largestDisplay = 0.0;
    float largestRecordPeak = 0.0f;
    double largestRecordRms = 0.0;
    int zeroedSamples = 0;
};

Comparison compare (const Scenario& scenario)
{
    Settings settings;
    scenario.initial (settings);

    Unit unit;
    EXPECT_TRUE (unit.prepare (scenario.channels, true, scenario.rate));
    EXPECT_TRUE (unit.setSettings (settings, true));
    signals::ReferenceTapeEcho reference;
    reference.prepare (scenario.channels, scenario.rate, settings);

    const int length = scenario.blocks * block;
    auto signal = signals::musicLike (scenario.rate, length, scenario.channels, 17);
    auto expected = signal;
    Comparison c;
    for (int b = 0; b < scenario.blocks; ++b)
    {
        for (const auto& event : scenario.events)
        {
            if (event.block != b)
                continue;
            if (event.change)
            {
                event.change (settings);
                EXPECT_TRUE (unit.setSettings (settings, false)) << scenario.name;
                reference.change (settings);
            }
            if (event.bpm > 0.0)
            {
                unit.setTempo (event.force, event.bpm);
                reference.setTempo (event.force, event.bpm);
            }
            if (event.splice)
            {
                unit.requestSplice();
                reference.splice();
            }
            if (event.poison)
            {
                // Around head 1's read position 30 samples on (no wow;
                // the speed may glide a few samples' worth meanwhile).
                auto& loop = UnitProbe::tapeLoop (unit);
                const auto size = (long) loop.size();
                const double delay = 0.177 * scenario.rate / unit.getSpeedRatio();
                const long centre = (long) std::floor ((double) UnitProbe::tapeWrite (unit) + 30.0 - delay);
                for (long i = centre - 10; i <= centre + 10; ++i)
                {
                    const auto at = (std::size_t) (((i % size) + size) % size);
                    loop[at] = reference.loop[at] = std::numeric_limits<float>::quiet_NaN();
                }
            }
        }
        float* actualChannels[2], *expectedChannels[2];
        for (int ch = 0; ch < scenario.channels; ++ch)
        {
            actualChannels[ch] = signal[(std::size_t) ch].data() + b * block;
            expectedChannels[ch] = expected[(std::size_t) ch].data() + b * block;
        }
        EXPECT_TRUE (unit.process (actualChannels, scenario.channels, block));
        reference.process (expectedChannels, block);

        MeterSnapshot meters;
        unit.fillMeters (meters);
        c.largestRecordPeak = std::max (c.largestRecordPeak, std::fabs (meters[MeterSnapshot::tapeRecordPeak] - reference.recordPeak));
        c.largestRecordRms = std::max (c.largestRecordRms, std::fabs ((double) meters[MeterSnapshot::tapeRecordRms]
                                                                      - std::sqrt (reference.meanSquare)));
        for (int h = 0; h < headCount; ++h)
            c.largestDisplay = std::max (c.largestDisplay, std::fabs ((double) unit.getHeadDisplayMs (h) - reference.headDisplayMs (h)));
    }
    for (int ch = 0; ch < scenario.channels; ++ch)
        for (int i = 0; i < length; ++i)
        {
            const float a = signal[(std::size_t) ch][(std::size_t) i], e = expected[(std::size_t) ch][(std::size_t) i];
            EXPECT_TRUE (std::isfinite (a)) << scenario.name << " sample " << i;
            c.largestOutput = std::max (c.largestOutput, std::fabs (a - e));
            c.outputPeak = std::max (c.outputPeak, std::fabs (e));
            c.zeroedSamples += a == 0.0f && e == 0.0f ? 1 : 0;
        }
    return c;
}

const Scenario scenarios[] = {
    { "defaults of the three-head echo", 48000.0, 2, 700, [] (Settings& s) { s.tapeMovement = 0.15f; }, {} },
    { "every head with the spring, worn tape, boosted loop at its limit", 44100.0, 2, 700,
      [] (Settings& s) {
          s.headMode = 10;
          s.feedback = 0.9f;
          s.bassDb = 9.0f;
          s.trebleDb = -4.0f;
          s.inputDb = 12.0f;
          s.tapeMovement = 1.0f;
          s.tapeWear = 1.0f;
          s.springTone = 0.8f;
          s.springPredelayMs = 37.3f;
          s.echoPan = -0.6f;
          s.reverbPan = 0.7f;
          s.reverbLevel = 0.9f;
          s.echoLevel = 0.8f;
      },
      {} },
    { "mono, synced speed and pre-delay, tempo and settings moving", 48000.0, 1, 900,
      [] (Settings& s) {
          s.headMode = 9;
          s.sync = true;
          s.syncDivision = 7;
          s.springSync = true;
          s.springDivision = 4;
          s.tapeMovement = 0.4f;
          s.tapeWear = 1.0f;
      },
      {
          { 40, {}, 120.0, false },
          { 150, {}, 96.0, true },
          { 200, [] (Settings& s) { s.repeatRate = 0.2f; s.sync = false; s.mix = 0.6f; s.outputDb = -7.0f; } },
          { 320, [] (Settings& s) { s.bypass = true; s.wetSolo = true; } },
          { 360, [] (Settings& s) { s.bypass = false; s.inputSend = false; s.springSync = false; s.springPredelayMs = 120.0f; } },
          { 600, [] (Settings& s) { s.headMode = 11; s.reverbLevel = 1.0f; s.mix = 0.0f; } },
          { 700, [] (Settings& s) { s.mix = 1.0f; } },
      } },
    { "splices while the echo plays", 96000.0, 2, 800, [] (Settings& s) { s.headMode = 7; s.feedback = 0.6f; },
      { { 30, {}, 0.0, false, true }, { 500, {}, 0.0, false, true } } },
    { "a fault in the middle of a block", 48000.0, 2, 500,
      [] (Settings& s) {
          s.headMode = 4;
          s.repeatRate = 0.3f;
          s.tapeMovement = 0.0f;
      },
      // The speed and the pre-delay are still gliding when it comes.
      { { 390, [] (Settings& s) { s.repeatRate = 0.8f; s.springPredelayMs = 200.0f; } },
        { 400, {}, 0.0, false, false, true } } },
    { "the highest rate", 192000.0, 2, 400, [] (Settings& s) { s.headMode = 8; s.tapeMovement = 0.7f; }, {} },
};

TEST (TapeEchoReference, KernelMatchesThePlainForm)
{
    for (const auto& scenario : scenarios)
    {
        const auto c = compare (scenario);
        // The kernel's tanh of the input is a lane form within a few float
        // ulps of the library's, and its sines are within 2e-16; everything
        // else rounds as the plain form does. Those ulps reach the output
        // through the record stage and the feedback: up to 5e-7 of the
        // output's peak here, a few float ulps.
        EXPECT_LT (c.largestOutput, 1e-6f * std::max (1.0f, c.outputPeak)) << scenario.name;
        EXPECT_LT (c.largestRecordPeak, 1e-6f) << scenario.name;
        EXPECT_LT (c.largestRecordRms, 1e-6) << scenario.name;
        // Head delays from the same speed ratio, rounded to float.
        EXPECT_LT (c.largestDisplay, 1e-4) << scenario.name;
        const bool faulted = std::any_of (scenario.events.begin(), scenario.events.end(), [] (const Event& e) { return e.poison; });
        if (faulted)
        {
            EXPECT_GE (c.zeroedSamples, 2) << scenario.name << ": the fault should silence its sample on both channels";
        }
        std::printf ("%-66s output %.3g (peak %.3g), record peak %.3g, display %.3g ms\n", scenario.name,
                     (double) c.largestOutput, (double) c.outputPeak, (double) c.largestRecordPeak, c.largestDisplay);
    }
}

} // namespace
