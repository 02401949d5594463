#pragma once

#include <array>
#include <vector>

#include <juce_core/juce_core.h>

#include "engine/graph/Graph.h"

namespace orvik::graph
{

// One connection that carries audio between two points of the graph, with
// its own delay line so that every path reaches a summing point aligned
// with the longest one. The renderer writes a chunk at writePos and reads
// the same count `delay` samples behind it; `delay` + the maximum block
// samples of ring keep the write from overtaking unread samples.
struct Edge
{
    // Values of `destination` below 0.
    static constexpr int toOutput = -1;    // summed into the rack output
    static constexpr int toModuleKey = -2; // a module's external key input
    static constexpr int toDucking = -3;   // a bus's ducking detector

    Source sourceKind = Source::input;
    Port port = Port::mainInput;
    int sourceBus = -1;    // bus whose signal is tapped; -1 rack input and external key
    int sourceModule = -1; // module of a module tap or module key
    int destination = 0;   // bus index, or one of the values above
    bool busOutput = false; // the implicit output edge of a bus (metered)
    int duckedBus = -1;    // for a ducking edge, the bus it ducks
    std::array<float, 2> gain { 1.0f, 1.0f }; // linear, per channel, applied when writing
    int channels = 1;      // number of rings, 1 or 2
    int delay = 0;         // samples
    int ringLength = 0;    // delay + maximum block
    int writePos = 0;
    std::array<std::vector<float>, 2> ring; // `channels` rings of ringLength samples
};

// The render data of one bus.
struct BusPlan
{
    std::vector<int> modules;       // module indices on this bus, in rack order
    std::vector<int> incomingEdges; // summed into the bus at its start
    std::vector<int> busInputTaps;  // written before the first module
    std::vector<int> preLevelTaps;  // written after ducking, before the level
    std::vector<int> postLevelTaps; // written after the level
    std::array<float, 2> balanceGain { 1.0f, 1.0f }; // 0 and 0 when muted or bypassed
    std::array<float, 2> levelGain { 1.0f, 1.0f };   // balance x linear level (graph without buses)
    int duckingEdge = -1;
    float depthDb = 0.0f;
    float thresholdDb = 0.0f;
    double attackCoeff = 0.0;
    double releaseCoeff = 0.0;
    double envelope = 0.0; // detector state, owned by the renderer
};

// The compiled render plan of a rack. Edge lists hold indices into `edges`.
struct Plan
{
    bool trivial = true; // serial default: modules run as one chain, the rest is ignored
    int latency = 0;     // aggregate latency of the rack, samples
    float inputGain = 1.0f;
    float outputGain = 1.0f;
    float mix = 1.0f;    // 1 = fully processed
    std::array<float, 2> panGains { 1.0f, 1.0f };
    bool mixPanActive = false; // the output stage must run
    std::vector<Edge> edges;   // in creation order
    std::vector<BusPlan> buses; // in graph bus order
    std::vector<int> busOrder;  // rendering order: every bus after the buses it depends on
    std::vector<int> inputEdges;    // written from the rack input
    std::vector<int> externalEdges; // written from the external key in the rack's layout
    std::vector<int> keyEdges;      // written from the external key as a stereo pair
    std::vector<int> moduleKeyEdge; // per module: edge carrying its external key, or -1
    bool usesExternalKey = false;
    int largestDuckingLateness = 0; // samples a ducking tap arrives after its level point
    std::vector<int> outputEdges;   // summed into the rack output
    std::vector<std::vector<int>> preModuleTaps;  // per module: written just before it
    std::vector<std::vector<int>> postModuleTaps; // per module: written just after it
};

// Delay memory one plan may hold, summed over all rings (16 MiB of floats).
constexpr long long ringBudgetSamples = 4194304;

// Compiles a graph, its modules (rack order) and their engine latencies
// (0 for a module without engine; a missing entry counts 0) into plan, with every ring allocated and
// zeroed. The plan is reset first; on failure it is left as far as it got.
// Fails with the validation message, a feedback, latency-guard or memory
// message. Message side only; this is where the renderer's memory comes from.
juce::Result compile (const Graph& graph, const std::vector<ModuleRef>& modules,
                      const std::vector<int>& moduleLatencies, int numChannels, int maxBlock,
                      double sampleRate, int latencyGuard, Plan& plan);

} // namespace orvik::graph
