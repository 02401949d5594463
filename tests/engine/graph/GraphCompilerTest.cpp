/*
 * Compiles small racks and compares the resulting plans with delays, gains, tap lists and bus
 * orders worked out by hand, then checks random racks against delays added up independently. Where
 * paths meet, early signals wait for the latest one, so most expected delays are differences
 * between positions in samples. Many expectations address edges by index: the rack input into main
 * is 0, one output edge per bus follows in bus order, then the sends that have a real source in
 * list order, then detector or module key edges. In the property test at the end, RackMaker builds
 * a loop-free graph, compile turns it into a plan, and PathWalk follows that plan's edges from the
 * sources to the output.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/GraphValidation.h"
#include "engine/graph/GraphXml.h"
#include "engine/graph/Plan.h"
#include "tests/engine/graph/GraphTestSupport.h"

using namespace orvik::graph;
using namespace orvik::graph::testdata;

namespace
{

// A ring holds its edge's delay plus one block, so the ring sizes and budget figures below depend
// on this value: a delay of 16384 gives a ring of 16448.
constexpr int block = 64;
// The default latency limit lies above every latency used here, the largest being 32704, so only
// LatencyGuard, which passes its own limit of 600, runs into it.
constexpr int guard = 262144;
// The ducking coefficients are expected in samples at this rate: 5 ms is 240 samples and 200 ms is
// 9600.
constexpr double rate = 48000.0;

// Casts an index for vector access. A negative index would wrap to a huge one, so code that can
// meet -1 tests for it before calling this.
std::size_t at (int i)
{
    return static_cast<std::size_t> (i);
}

// Carries the result next to the plan, so a test can check the error message before it reads any
// edges.
struct Compiled
{
    // juce::Result has no public default constructor, so the member needs an explicit starting
    // value.
    juce::Result result = juce::Result::ok();
    Plan plan;
};

// Entry i of latencies belongs to entry i of modules, in samples. Each call compiles into a fresh
// Plan, so nothing carries over between calls; the test that needs a used Plan calls compile
// directly.
Compiled compileRack (const Graph& graph, const std::vector<ModuleRef>& modules, const std::vector<int>& latencies,
                      int channels = 2, int latencyGuard = guard)
{
    Compiled c;
    c.result = compile (graph, modules, latencies, channels, block, rate, latencyGuard, c.plan);
    return c;
}

// The implicit output edge of a bus.
const Edge& outputEdgeOf (const Plan& plan, int bus)
{
    // Searches by the busOutput flag and not by index, because other edges can start from the same
    // bus.
    for (const auto& edge : plan.edges)
        if (edge.busOutput && edge.sourceBus == bus)
            return edge;
    // ADD_FAILURE records the failure but doesn't leave the function, so a reference must still be
    // returned; the first edge serves for that.
    ADD_FAILURE() << "no output edge for bus " << bus;
    return plan.edges.front();
}

// The order of the ids becomes the bus numbering: in { "main", "fx" }, main is bus 0 and fx is bus
// 1, and the tests compare sourceBus, duckedBus and busOrder with these numbers.
Graph busesOf (std::initializer_list<const char*> ids)
{
    Graph graph;
    for (auto* id : ids)
        graph.buses.push_back (makeBus (id));
    return graph;
}

// Starts from a graph that counts as trivial and applies one change per case, which shows what
// takes a rack off the serial path and what does not.
TEST (GraphTrivial, SerialDefaultTest)
{
    const std::vector<ModuleRef> onMain { moduleOn (uuidA, "main"), moduleOn (uuidB, "main") };
    struct Case
    {
        const char* name;
        // Both arguments are references, so a case can alter the graph, the modules or both.
        std::function<void (Graph&, std::vector<ModuleRef>&)> edit;
        bool trivial;
    };
    // An empty second bus may differ in gain, mute, bypass and balance and the graph stays
    // trivial, since no module or send uses that bus. Its solo does count, because a solo silences
    // the other buses' outputs, and so does its ducking.
    const Case cases[] = {
        { "default", [] (Graph&, std::vector<ModuleRef>&) {}, true },
        { "main listed plainly", [] (Graph& g, std::vector<ModuleRef>&) { g.buses = { makeBus ("main") }; }, true },
        { "input gain", [] (Graph& g, std::vector<ModuleRef>&) { g.inputGainDb = 0.5f; }, false },
        { "output gain", [] (Graph& g, std::vector<ModuleRef>&) { g.outputGainDb = -0.5f; }, false },
        { "mix", [] (Graph& g, std::vector<ModuleRef>&) { g.outputMix = 0.99f; }, false },
        { "pan", [] (Graph& g, std::vector<ModuleRef>&) { g.outputPan = 0.01f; }, false },
        { "a send", [] (Graph& g, std::vector<ModuleRef>&) { g.buses = { makeBus ("main") }; g.sends.push_back (makeSend ("s", Source::input, {}, Port::mainInput, "output")); }, false },
        { "module on another bus", [] (Graph& g, std::vector<ModuleRef>& m) { g.buses = { makeBus ("main"), makeBus ("fx") }; m[1].bus = "fx"; }, false },
        { "external key", [] (Graph&, std::vector<ModuleRef>& m) { m[0].externalKey = true; }, false },
        { "main level", [] (Graph& g, std::vector<ModuleRef>&) { g.buses = { makeBus ("main") }; g.buses[0].gainDb = -1.0f; }, false },
        { "main balance", [] (Graph& g, std::vector<ModuleRef>&) { g.buses = { makeBus ("main") }; g.buses[0].balance = 0.1f; }, false },
        { "main muted", [] (Graph& g, std::vector<ModuleRef>&) { g.buses = { makeBus ("main") }; g.buses[0].mute = true; }, false },
        { "main bypassed", [] (Graph& g, std::vector<ModuleRef>&) { g.buses = { makeBus ("main") }; g.buses[0].bypass = true; }, false },
        { "empty bus differs", [] (Graph& g, std::vector<ModuleRef>&) { g.buses = { makeBus ("main"), makeBus ("fx") }; g.buses[1].gainDb = -12.0f; g.buses[1].mute = true; g.buses[1].bypass = true; g.buses[1].balance = 1.0f; }, true },
        { "empty bus soloed", [] (Graph& g, std::vector<ModuleRef>&) { g.buses = { makeBus ("main"), makeBus ("fx") }; g.buses[1].solo = true; }, false },
        { "empty bus ducking", [] (Graph& g, std::vector<ModuleRef>&) { g.buses = { makeBus ("main"), makeBus ("fx") }; g.buses[1].duckingEnabled = true; }, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new graph and a new copy of the modules for each case keep one edit from leaking into
        // the next.
        Graph graph;
        auto modules = onMain;
        c.edit (graph, modules);
        EXPECT_EQ (isTrivial (graph, modules), c.trivial);
    }
}

TEST (GraphCompile, TrivialGraphSumsLatenciesWithoutValidating)
{
    // "fx" alone would fail validation (main must come first), but with every
    // module on "main" and nothing else the graph is the serial default.
    const auto graph = busesOf ({ "fx" });
    const std::vector<ModuleRef> modules { moduleOn (uuidA, "main"), moduleOn (uuidB, "main"), moduleOn (uuidC, "main") };
    // Secures the premise: if validate accepted this graph, the successful compile below would no
    // longer show that the trivial path skips validation.
    ASSERT_FALSE (validate (graph, modules).wasOk());

    const auto c = compileRack (graph, modules, { 10, 0, 32 });
    ASSERT_TRUE (c.result.wasOk());
    EXPECT_TRUE (c.plan.trivial);
    // Modules in series add up: 10 + 0 + 32 = 42. No edges are needed, as there is nothing to
    // align.
    EXPECT_EQ (c.plan.latency, 42);
    EXPECT_TRUE (c.plan.edges.empty());
    EXPECT_EQ (c.plan.panGains, (std::array<float, 2> { 1.0f, 1.0f }));
}

// A non-trivial graph may leave its bus list empty and still compile, with one bus holding all
// modules in rack order. Sends are the exception, as the last lines show.
TEST (GraphCompile, GraphWithoutBusesGetsOneSyntheticMain)
{
    Graph graph;
    graph.inputGainDb = -6.0f;
    // The external key on the second module, like the input gain, takes this graph off the trivial
    // path.
    const std::vector<ModuleRef> modules { moduleOn (uuidA, "main"), moduleOn (uuidB, "main", true) };
    const auto c = compileRack (graph, modules, { 40, 7 }, 1);
    ASSERT_TRUE (c.result.wasOk()) << c.result.getErrorMessage();
    const auto& plan = c.plan;
    EXPECT_FALSE (plan.trivial);
    // -6 dB is 10^(-6/20), about 0.501187.
    EXPECT_NEAR (plan.inputGain, 0.501187f, 1e-5f);
    EXPECT_EQ (plan.outputGain, 1.0f);
    ASSERT_EQ (plan.buses.size(), 1u);
    EXPECT_EQ (plan.buses[0].modules, (std::vector<int> { 0, 1 }));
    EXPECT_EQ (plan.buses[0].levelGain, (std::array<float, 2> { 1.0f, 1.0f }));
    EXPECT_EQ (plan.busOrder, (std::vector<int> { 0 }));
    ASSERT_EQ (plan.edges.size(), 3u); // input, main's output, the key
    EXPECT_EQ (plan.outputEdges, (std::vector<int> { 1 }));
    EXPECT_EQ (plan.latency, 47);

    // The key reaches the second module together with its input.
    EXPECT_EQ (plan.moduleKeyEdge, (std::vector<int> { -1, 2 }));
    const auto& key = plan.edges[2];
    EXPECT_EQ (key.destination, Edge::toModuleKey);
    EXPECT_EQ (key.sourceKind, Source::external);
    EXPECT_EQ (key.sourceModule, 1);
    EXPECT_EQ (key.sourceBus, 0);
    // The key is present at 0, but module 1 hears its input only after module 0's 40 samples, so
    // the key must wait as long.
    EXPECT_EQ (key.delay, 40);
    EXPECT_EQ (key.channels, 2); // a stereo pair even on a mono rack
    EXPECT_EQ (plan.keyEdges, (std::vector<int> { 2 }));
    EXPECT_TRUE (plan.usesExternalKey);

    // The same modules without a bus list, but now with a send, are refused.
    Graph withSend;
    withSend.sends.push_back (makeSend ("s", Source::input, {}, Port::mainInput, "output"));
    EXPECT_EQ (compileRack (withSend, modules, { 0, 0 }).result.getErrorMessage(), "Sends need a bus list.");
}

TEST (GraphCompile, InputSentToEmptyBusWaitsForMain)
{
    auto graph = busesOf ({ "main", "fx" });
    graph.sends.push_back (makeSend ("dry", Source::input, {}, Port::mainInput, "fx"));
    const auto c = compileRack (graph, { moduleOn (uuidA, "main"), moduleOn (uuidB, "main") }, { 100, 50 });
    ASSERT_TRUE (c.result.wasOk()) << c.result.getErrorMessage();

    // main takes 100 + 50 = 150 samples. The empty fx starts at 0 and adds nothing, so its output
    // waits all 150 while main's output goes straight through.
    EXPECT_EQ (outputEdgeOf (c.plan, 1).delay, 150);
    EXPECT_EQ (outputEdgeOf (c.plan, 0).delay, 0);
    EXPECT_EQ (c.plan.latency, 150);
    EXPECT_EQ (c.plan.edges[0].delay, 0); // rack input into main
    EXPECT_EQ (c.plan.edges[3].delay, 0); // the send starts fx at 0
    // Everything fed by the rack input is listed together: the implicit edge into main and the
    // send.
    EXPECT_EQ (c.plan.inputEdges, (std::vector<int> { 0, 3 }));
}

TEST (GraphCompile, PreModuleSendStartsBusAtThatPoint)
{
    auto graph = busesOf ({ "main", "X" });
    graph.sends.push_back (makeSend ("tap", Source::module, uuidB, Port::preModule, "X"));
    // The tap sits before the second module, 30 samples into main. X therefore starts at 30, and
    // its output waits 50 - 30 = 20 for main to finish.
    const auto c = compileRack (graph, { moduleOn (uuidA, "main"), moduleOn (uuidB, "main") }, { 30, 20 });
    ASSERT_TRUE (c.result.wasOk()) << c.result.getErrorMessage();
    const auto& plan = c.plan;

    const auto& send = plan.edges[3];
    EXPECT_EQ (send.sourceModule, 1);
    EXPECT_EQ (send.sourceBus, 0);
    EXPECT_EQ (send.delay, 0);
    EXPECT_EQ (plan.latency, 50);
    EXPECT_EQ (outputEdgeOf (plan, 1).delay, 20);
    EXPECT_EQ (outputEdgeOf (plan, 0).delay, 0);
    EXPECT_EQ (plan.latency - outputEdgeOf (plan, 1).delay, 30); // start(X): X is empty
    // preModuleTaps is indexed by module, not by bus, so the send is found under module 1, in
    // front of which it reads.
    EXPECT_EQ (plan.preModuleTaps[1], (std::vector<int> { 3 }));
    EXPECT_TRUE (plan.preModuleTaps[0].empty());
    EXPECT_EQ (plan.buses[1].incomingEdges, (std::vector<int> { 3 }));
}

// Pan gains keep the sum of the squares at 2 in each stereo row: pan 0.5 gives 0.5 and 1.32288,
// and 0.25 + 1.75 = 2.
TEST (GraphCompile, OutputMixAndPan)
{
    struct Case
    {
        float pan;
        float mix;
        int channels;
        float left;
        float right;
        // Expected to be false only where the stage would change nothing: full mix with a pan that
        // is centred or, on a mono rack, ignored.
        bool active;
    };
    const Case cases[] = {
        { -1.0f, 1.0f, 2, 1.41421f, 0.0f, true },
        { 1.0f, 1.0f, 2, 0.0f, 1.41421f, true },
        { 0.5f, 1.0f, 2, 0.5f, 1.32288f, true },
        { 0.0f, 1.0f, 2, 1.0f, 1.0f, false },
        { -1.0f, 1.0f, 1, 1.0f, 1.0f, false }, // a mono rack ignores pan
        { -1.0f, 0.5f, 1, 1.0f, 1.0f, true },  // but not the mix
        { 0.0f, 0.0f, 2, 1.0f, 1.0f, true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "pan " << c.pan << " mix " << c.mix << " channels " << c.channels);
        Graph graph;
        graph.outputPan = c.pan;
        graph.outputMix = c.mix;
        const auto compiled = compileRack (graph, {}, {}, c.channels);
        ASSERT_TRUE (compiled.result.wasOk());
        EXPECT_NEAR (compiled.plan.panGains[0], c.left, 1e-5f);
        EXPECT_NEAR (compiled.plan.panGains[1], c.right, 1e-5f);
        EXPECT_EQ (compiled.plan.mixPanActive, c.active);
        EXPECT_EQ (compiled.plan.mix, c.mix);
    }
}

// A solo acts on the output edges of the other buses and leaves explicit sends alone, so main
// still feeds verb and verb still reaches the output through send b.
TEST (GraphCompile, SoloSilencesOtherOutputsButNotTheirSends)
{
    auto graph = busesOf ({ "main", "vox", "verb" });
    graph.buses[1].solo = true;
    graph.sends.push_back (makeSend ("a", Source::bus, "main", Port::postLevel, "verb"));
    graph.sends.back().gainDb = -6.0f;
    graph.sends.push_back (makeSend ("b", Source::bus, "verb", Port::preLevel, "output"));
    graph.sends.back().gainDb = -12.0f;
    graph.sends.back().balance = 0.5f;

    const auto c = compileRack (graph, {}, {});
    ASSERT_TRUE (c.result.wasOk()) << c.result.getErrorMessage();
    const auto& plan = c.plan;

    EXPECT_EQ (outputEdgeOf (plan, 0).gain, (std::array<float, 2> { 0.0f, 0.0f }));
    EXPECT_EQ (outputEdgeOf (plan, 1).gain, (std::array<float, 2> { 1.0f, 1.0f }));
    EXPECT_EQ (outputEdgeOf (plan, 2).gain, (std::array<float, 2> { 0.0f, 0.0f }));

    // Edge 0 is the input and 1 to 3 are the bus outputs, so the two sends are 4 and 5.
    const auto& a = plan.edges[4];
    const auto& b = plan.edges[5];
    EXPECT_EQ (a.sourceBus, 0);
    EXPECT_NEAR (a.gain[0], 0.501187f, 1e-5f);
    EXPECT_NEAR (a.gain[1], 0.501187f, 1e-5f);
    EXPECT_NEAR (b.gain[0], 0.5f * 0.251189f, 1e-5f); // balance right takes the left down
    EXPECT_NEAR (b.gain[1], 0.251189f, 1e-5f);
    // The silenced outputs stay in the list with gain 0; they are not removed.
    EXPECT_EQ (plan.outputEdges, (std::vector<int> { 1, 2, 3, 5 }));
}

// Separates the two gain pairs of a bus: mute and bypass zero both balanceGain and levelGain,
// while a gain of -60 dB zeroes only levelGain.
TEST (GraphCompile, BusAndSendGains)
{
    auto graph = busesOf ({ "main", "muted", "bypassed", "quiet", "wide" });
    graph.buses[1].mute = true;
    graph.buses[2].bypass = true;
    graph.buses[3].gainDb = -60.0f;
    graph.buses[4].gainDb = 6.0f;
    graph.buses[4].balance = -0.25f;
    graph.sends.push_back (makeSend ("pre", Source::bus, "muted", Port::preLevel, "output"));
    graph.sends.push_back (makeSend ("off", Source::input, {}, Port::mainInput, "wide"));
    graph.sends.back().enabled = false;
    graph.sends.push_back (makeSend ("hush", Source::input, {}, Port::mainInput, "wide"));
    graph.sends.back().muted = true;
    graph.sends.push_back (makeSend ("floor", Source::input, {}, Port::mainInput, "wide"));
    graph.sends.back().gainDb = -60.0f;

    // Balance has an effect only in stereo, so the same graph is compiled for both channel counts.
    for (const int channels : { 2, 1 })
    {
        SCOPED_TRACE (channels);
        const auto c = compileRack (graph, {}, {}, channels);
        ASSERT_TRUE (c.result.wasOk()) << c.result.getErrorMessage();
        const auto& buses = c.plan.buses;
        using Pair = std::array<float, 2>;
        EXPECT_EQ (buses[0].balanceGain, (Pair { 1.0f, 1.0f }));
        EXPECT_EQ (buses[1].balanceGain, (Pair { 0.0f, 0.0f }));
        EXPECT_EQ (buses[1].levelGain, (Pair { 0.0f, 0.0f }));
        EXPECT_EQ (buses[2].balanceGain, (Pair { 0.0f, 0.0f }));
        EXPECT_EQ (buses[3].balanceGain, (Pair { 1.0f, 1.0f }));
        EXPECT_EQ (buses[3].levelGain, (Pair { 0.0f, 0.0f })); // -60 dB is silence
        // A balance of -0.25 lowers the right side to 1 - 0.25 = 0.75 in stereo and is ignored in
        // mono.
        const float right = channels == 2 ? 0.75f : 1.0f;
        EXPECT_EQ (buses[4].balanceGain, (Pair { 1.0f, right }));
        // 6 dB is 10^(6/20), about 1.995262; the right side is multiplied by the balance on top.
        EXPECT_NEAR (buses[4].levelGain[0], 1.995262f, 1e-5f);
        EXPECT_NEAR (buses[4].levelGain[1], 1.995262f * right, 1e-5f);

        // A muted bus's tap before the level still carries signal.
        const auto& edges = c.plan.edges;
        EXPECT_EQ (edges[6].gain, (Pair { 1.0f, 1.0f }));
        // The disabled, the muted and the -60 dB send all keep their edges, with gain 0. So
        // switching a send off changes no edge index.
        for (std::size_t e = 7; e < 10; ++e)
            EXPECT_EQ (edges[e].gain, (Pair { 0.0f, 0.0f })) << "send " << e;
    }
}

// Covers three kinds of detector in one rack: one that hears its source too late, one that has to
// wait, and one whose source doesn't exist.
TEST (GraphCompile, DuckingEdges)
{
    auto graph = busesOf ({ "main", "music", "voice", "keyed", "lost" });
    // voice is long; music ducks from voice's output, which comes 300 samples
    // after music's own level point.
    auto& music = graph.buses[1];
    music.duckingEnabled = true;
    music.source = Source::bus;
    music.sourceId = "voice";
    music.port = Port::postLevel;
    music.attackMs = 5.0f;
    music.releaseMs = 200.0f;
    music.depthDb = 12.0f;
    music.thresholdDb = -24.0f;
    // This reference and the others into graph.buses stay valid because no bus is added after
    // busesOf.
    auto& keyed = graph.buses[3];
    keyed.duckingEnabled = true;
    keyed.source = Source::external;
    auto& lost = graph.buses[4];
    lost.duckingEnabled = true;
    lost.source = Source::module;
    lost.sourceId = uuidGone;
    lost.port = Port::postModule;

    const std::vector<ModuleRef> modules { moduleOn (uuidA, "music"), moduleOn (uuidB, "voice"), moduleOn (uuidC, "keyed") };
    const auto c = compileRack (graph, modules, { 100, 400, 250 }, 1);
    ASSERT_TRUE (c.result.wasOk()) << c.result.getErrorMessage();
    const auto& plan = c.plan;
    // One input edge, five bus outputs and two detectors. The detector on lost adds none.
    ASSERT_EQ (plan.edges.size(), 1u + 5u + 2u);

    const auto& fromVoice = plan.edges[6];
    EXPECT_EQ (fromVoice.destination, Edge::toDucking);
    EXPECT_EQ (fromVoice.duckedBus, 1);
    EXPECT_EQ (fromVoice.sourceBus, 2);
    // voice reaches its level point at 400 and music at 100. A delay can't be negative, so it is 0
    // and the missing 300 samples are reported as largestDuckingLateness.
    EXPECT_EQ (fromVoice.delay, 0);
    EXPECT_EQ (fromVoice.channels, 1);
    EXPECT_EQ (plan.largestDuckingLateness, 300);
    EXPECT_EQ (plan.buses[1].duckingEdge, 6);
    EXPECT_EQ (plan.buses[2].postLevelTaps, (std::vector<int> { 3, 6 })); // its output edge, then the detector
    EXPECT_EQ (plan.buses[1].depthDb, 12.0f);
    EXPECT_EQ (plan.buses[1].thresholdDb, -24.0f);
    // The coefficient is 1 - exp(-1/n), with n the time in samples: 5 ms x 48 = 240 for the attack
    // and 200 ms x 48 = 9600 for the release.
    EXPECT_DOUBLE_EQ (plan.buses[1].attackCoeff, 1.0 - std::exp (-1.0 / 240.0));
    EXPECT_DOUBLE_EQ (plan.buses[1].releaseCoeff, 1.0 - std::exp (-1.0 / 9600.0));
    EXPECT_EQ (plan.buses[1].envelope, 0.0);

    // The external key arrives at once and waits for the keyed bus's level point.
    const auto& fromKey = plan.edges[7];
    EXPECT_EQ (fromKey.sourceKind, Source::external);
    EXPECT_EQ (fromKey.duckedBus, 3);
    EXPECT_EQ (fromKey.delay, 250);
    EXPECT_EQ (fromKey.channels, 2);
    // A detector on the external key goes into keyEdges, while a send from the external input
    // would go into externalEdges.
    EXPECT_EQ (plan.keyEdges, (std::vector<int> { 7 }));
    EXPECT_TRUE (plan.externalEdges.empty());
    EXPECT_TRUE (plan.usesExternalKey);

    // A detector whose module has left the rack is no detector.
    EXPECT_EQ (plan.buses[4].duckingEdge, -1);
    EXPECT_EQ (plan.buses[0].duckingEdge, -1);

    // voice must render before the bus it ducks.
    const auto& order = plan.busOrder;
    // voice has the higher bus number, so following the list order would put music first; the
    // detector edge forces voice ahead.
    EXPECT_LT (std::find (order.begin(), order.end(), 2), std::find (order.begin(), order.end(), 1));
}

// One send per kind of tap checks that its edge lands in the list of the point where its signal is
// written. With edges 0 to 2 taken by the input and the two bus outputs, send n becomes edge n +
// 3.
TEST (GraphCompile, TapsGoToTheListsOfTheirWriters)
{
    auto graph = busesOf ({ "main", "fx" });
    const struct
    {
        Source source;
        const char* sourceId;
        Port port;
        const char* destination;
    } sends[] = {
        { Source::input, "", Port::mainInput, "fx" },
        { Source::external, "", Port::mainInput, "fx" },
        { Source::bus, "main", Port::busInput, "fx" },
        { Source::module, uuidA, Port::preModule, "fx" },
        { Source::module, uuidA, Port::postModule, "output" },
        { Source::bus, "main", Port::preLevel, "fx" },
        { Source::bus, "fx", Port::postLevel, "output" },
        { Source::module, uuidGone, Port::postModule, "fx" }, // no module: no edge
    };
    int n = 0;
    for (const auto& s : sends)
        graph.sends.push_back (makeSend ("s" + juce::String (n++), s.source, s.sourceId, s.port, s.destination));

    const auto c = compileRack (graph, { moduleOn (uuidA, "main") }, { 10 }, 1);
    ASSERT_TRUE (c.result.wasOk()) << c.result.getErrorMessage();
    const auto& plan = c.plan;
    using List = std::vector<int>;
    // The input, two bus outputs and seven of the eight sends. The one from the missing module
    // comes last, so its absence shifts no index.
    ASSERT_EQ (plan.edges.size(), 1u + 2u + 7u);
    EXPECT_EQ (plan.inputEdges, (List { 0, 3 }));
    EXPECT_EQ (plan.externalEdges, (List { 4 }));
    EXPECT_TRUE (plan.keyEdges.empty());
    // Set by the external send alone, although keyEdges is empty.
    EXPECT_TRUE (plan.usesExternalKey);
    EXPECT_EQ (plan.buses[0].busInputTaps, (List { 5 }));
    EXPECT_EQ (plan.preModuleTaps[0], (List { 6 }));
    EXPECT_EQ (plan.postModuleTaps[0], (List { 7 }));
    EXPECT_EQ (plan.buses[0].preLevelTaps, (List { 8 }));
    // fx's own output edge and the last send both read after its level, so they share one list, in
    // edge order.
    EXPECT_EQ (plan.buses[1].postLevelTaps, (List { 2, 9 }));
    EXPECT_EQ (plan.buses[0].postLevelTaps, (List { 1 }));
    EXPECT_EQ (plan.buses[1].incomingEdges, (List { 3, 4, 5, 6, 8 }));
    EXPECT_EQ (plan.buses[0].incomingEdges, (List { 0 }));
    EXPECT_EQ (plan.outputEdges, (List { 1, 2, 7, 9 }));

    // fx starts when main's level point is reached; everything else waits.
    EXPECT_EQ (plan.edges[3].delay, 10);
    EXPECT_EQ (plan.edges[5].delay, 10);
    EXPECT_EQ (plan.edges[6].delay, 10);
    EXPECT_EQ (plan.edges[8].delay, 0);
    for (const auto& edge : plan.edges)
    {
        EXPECT_EQ (edge.ringLength, edge.delay + block);
        EXPECT_EQ (edge.ring[0].size(), at (edge.ringLength));
        // On a mono rack the second ring stays empty for all edges here, including the send from
        // the external input.
        EXPECT_TRUE (edge.ring[1].empty());
        EXPECT_EQ (edge.writePos, 0);
    }
}

// Validation lets a send or detector with an unknown source kind through;
// there is nothing to tap, so it must feed nothing rather than name bus -1.
TEST (GraphCompile, UnknownSourceKindFeedsNothing)
{
    auto graph = busesOf ({ "main", "fx" });
    // The id and the port are valid ones, so only the source kind can be the reason for the
    // missing edge.
    graph.sends.push_back (makeSend ("odd", static_cast<Source> (7), "main", Port::busInput, "fx"));
    graph.buses[1].duckingEnabled = true;
    graph.buses[1].source = static_cast<Source> (-1);
    graph.buses[1].port = Port::postLevel;
    // Secures the premise that the odd kinds reach the compiler at all and aren't stopped by
    // validation.
    ASSERT_TRUE (validate (graph, {}).wasOk());

    const auto c = compileRack (graph, {}, {});
    ASSERT_TRUE (c.result.wasOk()) << c.result.getErrorMessage();
    EXPECT_EQ (c.plan.edges.size(), 3u); // input and the two bus outputs
    EXPECT_EQ (c.plan.buses[1].duckingEdge, -1);
    EXPECT_TRUE (c.plan.buses[0].busInputTaps.empty());
}

TEST (GraphCompile, DelayMemoryBudget)
{
    // Every send waits for main's 16384 samples: 128 x 2 x 16448 samples of
    // ring alone pass the budget of 4194304.
    auto graph = busesOf ({ "main" });
    for (int i = 0; i < 128; ++i)
        graph.sends.push_back (makeSend ("s" + juce::String (i), Source::input, {}, Port::mainInput, "output"));
    const std::vector<ModuleRef> modules { moduleOn (uuidA, "main") };
    // 128 x 2 x 16448 = 4210688, which is above 4194304 before the input and output edges are
    // counted.
    EXPECT_EQ (compileRack (graph, modules, { 16384 }).result.getErrorMessage(),
               "The sends need more delay memory than the prepared budget allows.");

    // Mono: input and main's output edge take 64 each, the sends 128 x
    // (latency + 64); latency 32703 fills the budget exactly.
    const auto full = compileRack (graph, modules, { 32703 }, 1);
    ASSERT_TRUE (full.result.wasOk()) << full.result.getErrorMessage();
    // Adds up the vectors really allocated, not ringLength, so the budget is compared with actual
    // memory.
    long long total = 0;
    for (const auto& edge : full.plan.edges)
        total += static_cast<long long> (edge.ring[0].size() + edge.ring[1].size());
    EXPECT_EQ (total, ringBudgetSamples);
    // One more sample of latency lengthens all 128 send rings, which goes 128 samples over.
    EXPECT_EQ (compileRack (graph, modules, { 32704 }, 1).result.getErrorMessage(),
               "The sends need more delay memory than the prepared budget allows.");
}

// The two buses run in parallel, so the guard compares the longer path, 600, and not the sum of
// 1000. A latency equal to the guard is still accepted; 601 is not.
TEST (GraphCompile, LatencyGuard)
{
    auto graph = busesOf ({ "main", "fx" });
    const std::vector<ModuleRef> modules { moduleOn (uuidA, "main"), moduleOn (uuidB, "fx") };
    EXPECT_TRUE (compileRack (graph, modules, { 600, 400 }, 2, 600).result.wasOk());
    const auto over = compileRack (graph, modules, { 601, 400 }, 2, 600);
    EXPECT_EQ (over.result.getErrorMessage(), "Aggregate graph latency exceeds the development guard.");
}

TEST (GraphCompile, FeedbackFromDuckingAloneIsRefused)
{
    // The send leads from main to fx, and main's detector leads back from fx's input. The sends
    // alone form no loop, so detector edges must count in the check too.
    auto graph = busesOf ({ "main", "fx" });
    graph.sends.push_back (makeSend ("s", Source::bus, "main", Port::postLevel, "fx"));
    graph.buses[0].duckingEnabled = true;
    graph.buses[0].source = Source::bus;
    graph.buses[0].sourceId = "fx";
    graph.buses[0].port = Port::busInput;
    EXPECT_EQ (compileRack (graph, {}, {}).result.getErrorMessage(), "The sends would make a feedback loop.");
}

TEST (GraphCompile, BusOrderIsFixedByTheDocument)
{
    // In bus numbers, 0 and 1 both feed 2, and 3 feeds 1, so only 0 and 3 start without a source.
    const auto xml = document (
        "<Bus id='main'/><Bus id='a'/><Bus id='b'/><Bus id='c'/>"
        "<Route id='r1' source='bus' sourceId='main' port='post-level' destination='b'/>"
        "<Route id='r2' source='bus' sourceId='a' port='pre-level' destination='b'/>"
        "<Route id='r3' source='bus' sourceId='c' port='bus-input' destination='a'/>");

    std::vector<std::vector<int>> orders;
    // Each round parses the text again, so an order that depended on anything but the document
    // could show up as a difference.
    for (int i = 0; i < 3; ++i)
    {
        Graph graph;
        ASSERT_TRUE (read (*parse (xml), graph).wasOk());
        const auto c = compileRack (graph, {}, {});
        ASSERT_TRUE (c.result.wasOk()) << c.result.getErrorMessage();
        orders.push_back (c.plan.busOrder);
    }
    // Roots pushed from the last index down, the last pushed taken first.
    EXPECT_EQ (orders[0], (std::vector<int> { 0, 3, 1, 2 }));
    EXPECT_EQ (orders[1], orders[0]);
    EXPECT_EQ (orders[2], orders[0]);
}

// Compiles twice into the same Plan. After a failure the caller must find it empty and not holding
// the edges of the earlier graph.
TEST (GraphCompile, ResetsThePlanFirst)
{
    auto graph = busesOf ({ "main", "fx" });
    graph.sends.push_back (makeSend ("s", Source::input, {}, Port::mainInput, "fx"));
    Plan plan;
    ASSERT_TRUE (compile (graph, {}, {}, 2, block, rate, guard, plan).wasOk());
    ASSERT_FALSE (plan.edges.empty());

    // Gives both buses the same id, which validation refuses.
    graph.buses[1].id = "main"; // now invalid
    EXPECT_FALSE (compile (graph, {}, {}, 2, block, rate, guard, plan).wasOk());
    EXPECT_TRUE (plan.edges.empty());
    EXPECT_TRUE (plan.busOrder.empty());
    EXPECT_EQ (plan.latency, 0);
}

// ---------------------------------------------------------------------------
// Random legal graphs: sends and detectors only run from a bus of lower rank
// to one of higher rank, so validation must pass; then every path through
// the plan must have the same total delay.

struct RandomRack
{
    Graph graph;
    std::vector<ModuleRef> modules;
    // Parallel to modules: latencies[m] belongs to modules[m].
    std::vector<int> latencies;
    int channels = 2;
};

// Builds one random rack that is legal by construction. Use a new maker for each rack: moduleBus
// only grows, so its entries match the module indices only on the first call of make.
class RackMaker
{
public:
    // The engine's numbers are set by the standard, but those of uniform_int_distribution and
    // std::shuffle are not. A seed therefore rebuilds the same rack only with the same standard
    // library.
    explicit RackMaker (unsigned seed) : rng (seed) {}

    // The order of the steps matters: tapInto reads the buses, the ranks and the modules, so all
    // three must be complete before the first send. All draws come from one generator, so adding
    // or moving one changes everything drawn after it for the same seed.
    RandomRack make()
    {
        RandomRack rack;
        rack.channels = chance (50) ? 2 : 1;

        const int busCount = uniform (1, 16);
        for (int b = 0; b < busCount; ++b)
        {
            // The first bus has to be main, or validation fails.
            auto bus = makeBus (b == 0 ? "main" : ("bus" + std::to_string (b)).c_str());
            bus.gainDb = static_cast<float> (uniform (-60, 6));
            bus.balance = static_cast<float> (uniform (-4, 4)) / 4.0f;
            bus.mute = chance (10);
            bus.solo = chance (10);
            bus.bypass = chance (10);
            rack.graph.buses.push_back (bus);
        }
        // A random ranking apart from the bus number lets signals run from high numbers to low
        // ones too. With ranks { 2, 0, 1 }, bus 1 may feed buses 2 and 0, and bus 2 may feed bus
        // 0.
        rank.resize (at (busCount));
        std::iota (rank.begin(), rank.end(), 0);
        std::shuffle (rank.begin(), rank.end(), rng);

        const int moduleCount = uniform (0, 12);
        for (int m = 0; m < moduleCount; ++m)
        {
            // The module number in the last group keeps the ids within a rack distinct.
            const auto uuid = juce::String::formatted ("%08x-0000-4000-8000-%012x", 0x5eed, m + 1);
            moduleBus.push_back (uniform (0, busCount - 1));
            rack.modules.push_back ({ uuid, rack.graph.buses[at (moduleBus.back())].id, chance (20) });
            // About a fifth of the modules get no latency, so taps in front of and behind them
            // share a position.
            rack.latencies.push_back (chance (20) ? 0 : uniform (1, 1000));
        }

        const int sendCount = uniform (0, 24);
        for (int s = 0; s < sendCount; ++s)
        {
            // -1 stands for the rack output, which any bus may feed whatever its rank.
            const int destination = chance (30) ? -1 : uniform (0, busCount - 1);
            // tapInto fills in only the source, its id and the port; the lines below set the rest.
            auto send = tapInto (rack, destination, false);
            send.id = "send" + juce::String (s);
            send.destination = destination < 0 ? juce::String ("output") : rack.graph.buses[at (destination)].id;
            send.gainDb = static_cast<float> (uniform (-60, 6));
            send.balance = static_cast<float> (uniform (-2, 2)) / 2.0f;
            send.enabled = ! chance (20);
            send.muted = chance (10);
            rack.graph.sends.push_back (send);
        }

        for (int b = 0; b < busCount; ++b)
        {
            if (! chance (30))
                continue;
            // The last argument is true here, which lets a bus duck from a point earlier on
            // itself.
            const auto tap = tapInto (rack, b, true);
            auto& bus = rack.graph.buses[at (b)];
            bus.duckingEnabled = true;
            bus.source = tap.source;
            bus.sourceId = tap.sourceId;
            bus.port = tap.port;
        }
        return rack;
    }

private:
    // Both bounds are inclusive, which is why index draws end at size - 1.
    int uniform (int lo, int hi) { return std::uniform_int_distribution<int> (lo, hi) (rng); }
    // Draws from 0 to 99, so chance (30) is true for 0 to 29.
    bool chance (int percent) { return uniform (0, 99) < percent; }

    bool mayFeed (int from, int to, bool ducking) const
    {
        // Rank must strictly rise along a connection, so no chain of them can come back to its
        // start. A bus may feed itself only through a detector, and tapInto then picks a point
        // ahead of the bus's level.
        return to < 0 || rank[at (from)] < rank[at (to)] || (ducking && from == to);
    }

    // A tap that may feed bus `to` (-1: the rack output) without a loop.
    Route tapInto (const RandomRack& rack, int to, bool ducking)
    {
        Route tap;
        const int busCount = static_cast<int> (rack.graph.buses.size());
        switch (uniform (0, 4))
        {
            case 0:
                break; // the rack input
            case 1:
                tap.source = Source::external;
                break;
            case 2:
            {
                const int from = uniform (0, busCount - 1);
                // A refused pick isn't drawn again: the tap keeps its starting state, the rack
                // input, which may feed anything.
                if (! mayFeed (from, to, ducking))
                    break;
                tap.source = Source::bus;
                tap.sourceId = rack.graph.buses[at (from)].id;
                // A bus's own level points come after its detector.
                const Port ports[] = { Port::busInput, Port::preLevel, Port::postLevel };
                tap.port = from == to ? Port::busInput : ports[uniform (0, 2)];
                break;
            }
            case 3:
            {
                if (rack.modules.empty())
                    break;
                const int m = uniform (0, static_cast<int> (rack.modules.size()) - 1);
                // For a detector this also admits a module on the ducked bus itself, since both
                // sides of a module lie before the bus's level point.
                if (! mayFeed (moduleBus[at (m)], to, ducking))
                    break;
                tap.source = Source::module;
                tap.sourceId = rack.modules[at (m)].uuid;
                tap.port = chance (50) ? Port::preModule : Port::postModule;
                break;
            }
            default:
                tap.source = Source::module; // a module that has left the rack
                tap.sourceId = uuidGone;
                tap.port = Port::postModule;
                break;
        }
        return tap;
    }

    std::mt19937 rng;
    // Position of each bus in the feeding order, by bus index.
    std::vector<int> rank;
    // Bus index of each module, parallel to the rack's modules, so that a module tap can be ranked
    // by its bus.
    std::vector<int> moduleBus;
};

// Key and detector edges end at a control input and lead no further to the output, so they are
// left out of the path sums and checked on their own.
bool carriesAudio (const Edge& edge)
{
    return edge.destination != Edge::toModuleKey && edge.destination != Edge::toDucking;
}

// Delays along every path of a plan, worked out from the rack itself: the
// position of a tap on its bus comes from the modules and their latencies,
// not from the compiler's arithmetic.
struct PathWalk
{
    // Both are references, so the rack and the plan must outlive the walk.
    const RandomRack& rack;
    const Plan& plan;
    // By bus, the different total delays at which signal reaches its start. More than one entry
    // means that its sources are not aligned.
    std::vector<std::set<long long>> startDelays;
    // The different totals at the rack output; an aligned plan leaves a single value.
    std::set<long long> outputTotals;
    // Counts arrivals at the output. A bus met again at a known delay isn't walked again, so this
    // can be lower than the number of routes.
    long long paths = 0;

    PathWalk (const RandomRack& r, const Plan& p) : rack (r), plan (p), startDelays (r.graph.buses.size()) {}

    // Adds the latencies of the earlier modules on the same bus. With latencies { 10, 20, 30 } on
    // main, fx and main, module 2 starts at 10.
    long long moduleInput (int module) const
    {
        long long position = 0;
        for (int m = 0; m < module; ++m)
            if (rack.modules[at (m)].bus == rack.modules[at (module)].bus)
                position += rack.latencies[at (m)];
        return position;
    }

    // Adds all latencies on the bus, which gives the position of its level point: 40 for main in
    // the same example.
    long long busLength (int bus) const
    {
        long long length = 0;
        for (std::size_t m = 0; m < rack.modules.size(); ++m)
            if (rack.modules[m].bus == rack.graph.buses[at (bus)].id)
                length += rack.latencies[m];
        return length;
    }

    long long tapPosition (const Edge& edge) const
    {
        // Both level taps share one position because the level stage adds no latency. Whatever
        // falls to the default, such as a bus input, lies at 0.
        switch (edge.port)
        {
            case Port::preModule: return moduleInput (edge.sourceModule);
            case Port::postModule: return moduleInput (edge.sourceModule) + rack.latencies[at (edge.sourceModule)];
            case Port::preLevel:
            case Port::postLevel: return busLength (edge.sourceBus);
            default: return 0;
        }
    }

    // Follows one edge and calls walkBus again if it ends at a bus. The recursion ends because
    // ranks rise along audio edges, so no path returns to a bus it has left.
    void follow (const Edge& edge, long long delayAtTap)
    {
        const auto total = delayAtTap + edge.delay;
        if (edge.destination == Edge::toOutput)
        {
            ++paths;
            outputTotals.insert (total);
        }
        else
        {
            walkBus (edge.destination, total);
        }
    }

    // delayAtStart is the total from the source up to this bus; each tap adds its own position on
    // the bus before its edge is followed.
    void walkBus (int bus, long long delayAtStart)
    {
        // The same bus at the same delay continues the same way.
        if (! startDelays[at (bus)].insert (delayAtStart).second)
            return;
        for (const auto& edge : plan.edges)
            if (carriesAudio (edge) && edge.sourceBus == bus)
                follow (edge, delayAtStart + tapPosition (edge));
    }

    void run()
    {
        // A negative sourceBus marks edges fed from outside the buses; their signal starts at 0.
        for (const auto& edge : plan.edges)
            if (carriesAudio (edge) && edge.sourceBus < 0)
                follow (edge, 0);
        // Buses nothing feeds start at 0 (they carry silence, but still sum
        // into the output).
        for (std::size_t b = 0; b < plan.buses.size(); ++b)
            if (plan.buses[b].incomingEdges.empty())
                walkBus (static_cast<int> (b), 0);
    }
};

TEST (GraphCompileProperty, EveryPathHasTheSameTotalDelay)
{
    // Counted over all seeds, to prove at the end that the checks met cases in which delays were
    // needed.
    int seedsWithAlignment = 0, delayedDetectors = 0, delayedExternalDetectors = 0;
    for (unsigned seed = 1; seed <= 400; ++seed)
    {
        SCOPED_TRACE (testing::Message() << "seed " << seed);
        const auto rack = RackMaker (seed).make();
        ASSERT_TRUE (validate (rack.graph, rack.modules).wasOk()) << validate (rack.graph, rack.modules).getErrorMessage();
        const auto c = compileRack (rack.graph, rack.modules, rack.latencies, rack.channels);
        ASSERT_TRUE (c.result.wasOk()) << c.result.getErrorMessage();
        const auto& plan = c.plan;
        // A trivial plan has no edges, so there is nothing to walk.
        if (plan.trivial)
            continue;

        PathWalk walk (rack, plan);
        walk.run();
        // Comparing the whole set catches paths that disagree as well as a common total that
        // differs from the reported latency.
        EXPECT_EQ (walk.outputTotals, (std::set<long long> { plan.latency }));
        for (std::size_t b = 0; b < walk.startDelays.size(); ++b)
            EXPECT_LE (walk.startDelays[b].size(), 1u) << "bus " << b << " is reached at different delays";

        // A module's external key arrives together with the module's input.
        for (std::size_t m = 0; m < rack.modules.size(); ++m)
        {
            const int e = plan.moduleKeyEdge[m];
            EXPECT_EQ (e >= 0, rack.modules[m].externalKey);
            if (e < 0)
                continue;
            // A key edge names its module's own bus as sourceBus, although the signal comes from
            // outside, so this is the start of the bus the module sits on.
            const auto& starts = walk.startDelays[at (plan.edges[at (e)].sourceBus)];
            const long long start = starts.empty() ? 0 : *starts.begin();
            // The key is present at 0 and gets no head start from any path, so its delay is the
            // module's full position in the rack.
            EXPECT_EQ (plan.edges[at (e)].delay, start + walk.moduleInput (static_cast<int> (m)));
        }

        // A ducking detector hears its tap at the ducked bus's level point, or
        // as soon after it as the tap arrives (the plan records how late).
        const auto startOf = [&] (int bus) {
            const auto& starts = walk.startDelays[at (bus)];
            // The check above allows at most one entry per bus, so the first is the only one.
            return starts.empty() ? 0LL : *starts.begin();
        };
        int lateness = 0;
        for (std::size_t b = 0; b < plan.buses.size(); ++b)
        {
            const int e = plan.buses[b].duckingEdge;
            if (e < 0)
                continue;
            const auto& edge = plan.edges[at (e)];
            EXPECT_EQ (edge.duckedBus, static_cast<int> (b));
            const long long levelPoint = startOf (static_cast<int> (b)) + walk.busLength (static_cast<int> (b));
            const long long tap = edge.sourceBus < 0 ? 0 : startOf (edge.sourceBus) + walk.tapPosition (edge);
            // With the level point at 250 and the tap at 0 the delay is 250. With the level point
            // at 100 and the tap at 400 the difference is -300, so the delay is 0 and the 300
            // count as lateness.
            EXPECT_EQ (edge.delay, std::max (0LL, levelPoint - tap)) << "ducking edge of bus " << b;
            delayedDetectors += edge.delay > 0 ? 1 : 0;
            delayedExternalDetectors += edge.delay > 0 && edge.sourceKind == Source::external ? 1 : 0;
            // The difference is negative for detectors that are on time; starting from 0 keeps
            // those out of the maximum.
            lateness = std::max (lateness, static_cast<int> (tap - levelPoint));
        }
        EXPECT_EQ (plan.largestDuckingLateness, lateness);

        // Each bus renders after every bus that writes into it or its detector.
        std::vector<int> position (plan.buses.size(), -1);
        for (std::size_t i = 0; i < plan.busOrder.size(); ++i)
            position[at (plan.busOrder[i])] = static_cast<int> (i);
        EXPECT_EQ (plan.busOrder.size(), plan.buses.size());
        for (const auto& edge : plan.edges)
        {
            // Audio edges name the bus they write into, detector edges the bus they duck. Edges
            // that write into no bus leave a negative target and are skipped below.
            const int target = edge.destination >= 0 ? edge.destination : edge.duckedBus;
            // A bus ducked from a point on itself can't come before itself, so equal ends are left
            // out.
            if (edge.sourceBus >= 0 && target >= 0 && edge.sourceBus != target)
            {
                EXPECT_LT (position[at (edge.sourceBus)], position[at (target)]);
            }
            EXPECT_GE (edge.delay, 0);
            EXPECT_EQ (edge.ringLength, edge.delay + block);
            // The external key stays a stereo pair for modules and detectors, whatever the rack. A
            // send from the external input takes the rack's channel count like other audio.
            const int expectedChannels = edge.destination == Edge::toModuleKey
                                             || (edge.destination == Edge::toDucking && edge.sourceKind == Source::external)
                                           ? 2 : rack.channels;
            EXPECT_EQ (edge.channels, expectedChannels);
            for (int ch = 0; ch < 2; ++ch)
                EXPECT_EQ (edge.ring[at (ch)].size(), ch < edge.channels ? at (edge.ringLength) : 0u);
        }

        bool aligned = false;
        for (const auto& edge : plan.edges)
            aligned = aligned || (carriesAudio (edge) && edge.delay > 0);
        // With a single path there is nothing to disagree with, so a seed counts only if an audio
        // edge was delayed and more than one arrival was seen.
        seedsWithAlignment += aligned && walk.paths > 1 ? 1 : 0;
    }
    // The property only means something when paths actually needed delays.
    EXPECT_GT (seedsWithAlignment, 200);
    // And the detectors' delays only when detectors needed them (294 and 76
    // of them in these seeds).
    EXPECT_GT (delayedDetectors, 100);
    EXPECT_GT (delayedExternalDetectors, 30);
}

} // namespace
