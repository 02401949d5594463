#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/rack/Rack.h"
#include "engine/registry/ParameterRegistry.h"
#include "tests/Core/C4000E/E4000TestSupport.h"
#include "tests/engine/rack/RackTestSupport.h"

using namespace orvik;
using namespace orvik::e4000::testing;

namespace
{

constexpr double rate = 48000.0;
const juce::String uuid = orvik::testing::uuidFor (0);

// A rack holding one channel strip with its compressor (-20 dB) and its
// gate ("GATE 1" at -20 dB: closed below -36.5 dB) on, following the
// external key or its own program.
void prepareStrip (Rack& rack, bool externalKey)
{
    const auto& d = registry::getParameterDescriptors ("c-4000e");
    const auto value = [&] (int i, double real) { return juce::String ((double) d[(std::size_t) i].toNormalised (real), 9); };
    const juce::String module = "<Module uuid='" + uuid + "' typeId='c-4000e'" + (externalKey ? " key='external'" : "")
                                + "><Parameters><Parameter id='comp-enable' value='1'/><Parameter id='comp-threshold' value='"
                                + value (19, -20.0) + "'/><Parameter id='gate-enable' value='1'/><Parameter id='gate-mode' value='0.5'/>"
                                + "<Parameter id='gate-threshold' value='" + value (24, -20.0) + "'/></Parameters></Module>";
    // An external key needs a document with a graph.
    orvik::testing::load (rack, orvik::testing::rackDocument (module, "<Graph><Bus id='main'/></Graph>"));
    ASSERT_TRUE (rack.prepare (2, rate).wasOk());
}

struct Heard
{
    float compressorDb, gateDb;
    double outputDb; // the program's level at the output, against its level at the input
};

// Plays two seconds to settle (the gate closes with 0.4 s / 2.3) and reads
// the meters over the next 0.2 s.
Heard play (Rack& rack, float programAmplitude, float keyAmplitude, int keyChannels)
{
    const int settle = (int) (2.0 * rate), measure = (int) (0.2 * rate);
    Signal program (2, tone (1000.0, rate, settle + measure, programAmplitude));
    Signal key ((std::size_t) keyChannels, tone (500.0, rate, settle + measure, keyAmplitude));
    Signal first (2), second (2), keyFirst, keySecond;
    for (std::size_t c = 0; c < 2; ++c)
    {
        first[c].assign (program[c].begin(), program[c].begin() + settle);
        second[c].assign (program[c].begin() + settle, program[c].end());
    }
    for (const auto& k : key)
    {
        keyFirst.emplace_back (k.begin(), k.begin() + settle);
        keySecond.emplace_back (k.begin() + settle, k.end());
    }
    EXPECT_TRUE (orvik::testing::render (rack, first, 256, &keyFirst));
    rack.readModuleMeters (uuid);
    EXPECT_TRUE (orvik::testing::render (rack, second, 256, &keySecond));
    const auto meters = rack.readModuleMeters (uuid);
    return { meters.compressorDb, meters.gateDb, toDb (amplitudeAt (second[0], 0, measure, 1000.0, rate) / programAmplitude) };
}

// Through a prepared rack the compressor and the gate follow the external
// key, not the program: a loud key over a quiet program compresses and keeps
// the gate open; a silent key under a loud program closes the gate and
// leaves the compressor idle. A single key channel serves both key samples.
TEST (E4000InRack, GateAndCompressorFollowTheExternalKey)
{
    const float quiet = 0.001f, loud = 1.0f; // -60 and 0 dBFS
    const double makeUp = orvik::e4000::compressorCurve (4.0, -20.0).makeUp;
    {
        Rack self;
        prepareStrip (self, false);
        const auto own = play (self, quiet, loud, 2);
        EXPECT_EQ (own.compressorDb, 0.0f) << "the quiet program alone stays below the knee";
        EXPECT_NEAR (own.gateDb, 53.88f, 1e-3f) << "and below the gate's";
    }
    Rack rack;
    prepareStrip (rack, true);
    const auto keyed = play (rack, quiet, loud, 2);
    EXPECT_GT (keyed.compressorDb, 10.0f);
    EXPECT_EQ (keyed.gateDb, 0.0f);
    // The reduction ripples a little with the 500 Hz key and the meter shows
    // its largest value: measured 5e-4 dB apart.
    EXPECT_NEAR (keyed.outputDb, makeUp - keyed.compressorDb, 0.005);

    Rack fresh;
    prepareStrip (fresh, true);
    const auto silentKey = play (fresh, loud, 0.0f, 2);
    EXPECT_EQ (silentKey.compressorDb, 0.0f);
    // Two seconds leave 2e-4 dB of the gate's closing.
    EXPECT_NEAR (silentKey.gateDb, 53.88f, 1e-3f);
    EXPECT_NEAR (silentKey.outputDb, makeUp - 53.88, 1e-3);

    // One key channel against the same channel twice: the same output.
    Rack one, two;
    prepareStrip (one, true);
    prepareStrip (two, true);
    Signal a (2, tone (1000.0, rate, 9600, 0.3)), b = a;
    Signal keyOne (1, tone (700.0, rate, 9600, 0.8)), keyTwo (2, keyOne[0]);
    ASSERT_TRUE (orvik::testing::render (one, a, 256, &keyOne));
    ASSERT_TRUE (orvik::testing::render (two, b, 256, &keyTwo));
    EXPECT_EQ (a, b);
    EXPECT_GT (one.readModuleMeters (uuid).compressorDb, 1.0f);
}

} // namespace
