/*
 * Turns a graph and the latencies of its modules into a Plan: gains, buses in rendering order, and
 * edges with their delay rings and tap lists. compile places the modules on their buses, adds an
 * edge for every signal path, orders the buses, and only then works out arrival times and the
 * delays that line the paths up. Edges and buses refer to each other by index, so the edge list
 * must be complete before orderBuses runs, and the order must exist before arrival is used. A
 * failed compile can leave the plan partly filled, so it is usable only when the result is ok.
 */
#include "engine/graph/Plan.h"

#include <algorithm>
#include <cmath>

#include "engine/graph/GraphValidation.h"

namespace orvik::graph
{
namespace
{

using Index = std::size_t;

Index at (int i) noexcept
{
    return static_cast<Index> (i);
}

float decibelsToGain (float db)
{
    return static_cast<float> (std::pow (10.0, static_cast<double> (db) / 20.0));
}

// Balance b attenuates the side it moves away from; the other stays at 1.
std::array<float, 2> balanceFactors (float balance, bool stereo)
{
    // A mono rack ignores balance. In stereo, 0.25 gives the factors 0.75 and 1, and -0.25 gives 1
    // and 0.75.
    const float b = stereo ? balance : 0.0f;
    return { b > 0.0f ? 1.0f - b : 1.0f, b < 0.0f ? 1.0f + b : 1.0f };
}

// Where the modules sit: each module's bus, its offset into the bus and
// its latency, and the length of every bus.
struct Placement
{
    std::vector<int> moduleBus;
    std::vector<long long> offset;
    std::vector<long long> latency;
    std::vector<long long> busLength;
};

// The tap a send or a detector reads, once its module or bus is found.
struct Tap
{
    bool exists = false;
    int bus = -1;
    int module = -1;
};

// Turns a checked source into indices. An unknown bus id would still give exists = true with bus
// -1, so compile calls this only after validate has accepted the graph.
Tap findTap (Source source, const juce::String& sourceId, const ValidationContext& context, const Placement& placement)
{
    switch (source)
    {
        case Source::input:
        case Source::external:
            return { true, -1, -1 };
        case Source::bus:
            return { true, context.findBus (sourceId), -1 };
        case Source::module:
        {
            // A module that has left the rack feeds nothing.
            const int module = context.findModule (sourceId);
            if (module < 0)
                return {};
            return { true, placement.moduleBus[at (module)], module };
        }
    }
    // A source kind without a meaning has nothing to tap.
    return {};
}

// Returns an index rather than a reference, because a later push_back may move the edges.
// Channels, delay and ring are filled in at the end of compile, once all arrival times are known.
int addEdge (Plan& plan, Source kind, Port port, int sourceBus, int sourceModule, int destination,
             std::array<float, 2> gain)
{
    Edge edge;
    edge.sourceKind = kind;
    edge.port = port;
    edge.sourceBus = sourceBus;
    edge.sourceModule = sourceModule;
    edge.destination = destination;
    edge.gain = gain;
    plan.edges.push_back (std::move (edge));
    return static_cast<int> (plan.edges.size()) - 1;
}

// Rendering order by Kahn's method. The stack (not a queue) and the push
// order fix the result for a given document.
bool orderBuses (Plan& plan)
{
    const auto busCount = plan.buses.size();
    std::vector<std::vector<int>> arcs (busCount);
    std::vector<int> incoming (busCount, 0);

    for (const auto& edge : plan.edges)
    {
        // A detector edge has a negative destination but is still a dependency: the bus it taps
        // must be rendered before the bus it ducks.
        const int target = edge.destination >= 0 ? edge.destination : edge.duckedBus;
        // A bus may duck from its own input or from one of its own modules. Counted as an arc,
        // that would keep the bus's count above zero for good and look like a loop.
        if (edge.sourceBus >= 0 && target >= 0 && edge.sourceBus != target)
        {
            // Parallel edges add one arc each and are also counted off one by one: two sends from
            // bus 0 to bus 1 raise incoming[1] to 2, and rendering bus 0 brings it back to 0.
            arcs[at (edge.sourceBus)].push_back (target);
            ++incoming[at (target)];
        }
    }

    std::vector<int> stack;
    // Pushed from the highest index down so that the lowest free bus is popped first; three
    // unconnected buses come out as 0, 1, 2.
    for (auto b = busCount; b-- > 0;)
        if (incoming[b] == 0)
            stack.push_back (static_cast<int> (b));

    while (! stack.empty())
    {
        const int bus = stack.back();
        stack.pop_back();
        plan.busOrder.push_back (bus);
        for (const int target : arcs[at (bus)])
            if (--incoming[at (target)] == 0)
                stack.push_back (target);
    }
    // A bus on a loop, or fed from one, never gets down to a count of zero, so an order that is
    // too short means feedback.
    return plan.busOrder.size() == busCount;
}

// Time in samples, counted from the rack input, at which an edge's tap carries its signal. The
// start of the source bus must already be final. On a bus that starts at 100 with modules of
// latency 64 and 32, the second module gives 164 at preModule and 196 at postModule, and the level
// points are at 196 too.
long long arrival (const Edge& edge, const std::vector<long long>& start, const Placement& placement)
{
    if (edge.sourceBus < 0)
        return 0; // rack input and external key
    const auto busStart = start[at (edge.sourceBus)];
    switch (edge.port)
    {
        // Reached by module key edges, which carry their module's bus in sourceBus although the
        // signal comes from outside at time 0.
        case Port::mainInput:
            return 0;
        case Port::busInput:
            return busStart;
        case Port::preModule:
            return busStart + placement.offset[at (edge.sourceModule)];
        case Port::postModule:
            return busStart + placement.offset[at (edge.sourceModule)] + placement.latency[at (edge.sourceModule)];
        case Port::preLevel:
        case Port::postLevel:
            return busStart + placement.busLength[at (edge.sourceBus)];
    }
    return busStart;
}

// Sorts an edge into the list of its reader and of its writer.
void listEdge (Plan& plan, int index)
{
    const auto& edge = plan.edges[at (index)];
    const bool external = edge.sourceKind == Source::external;

    // A key that goes to a module or a detector is listed only here. An external send to a bus or
    // to the output goes on to the lists below.
    if (edge.destination == Edge::toModuleKey || (edge.destination == Edge::toDucking && external))
    {
        plan.keyEdges.push_back (index);
        plan.usesExternalKey = true;
        return;
    }

    if (edge.destination == Edge::toOutput)
        plan.outputEdges.push_back (index);
    else if (edge.destination >= 0)
        plan.buses[at (edge.destination)].incomingEdges.push_back (index);
    // A ducking edge is read through its bus's duckingEdge.

    if (external)
    {
        // External edges also use mainInput, so without the return below they would land in
        // inputEdges next to the edges that carry the rack input.
        plan.externalEdges.push_back (index);
        plan.usesExternalKey = true;
        return;
    }

    switch (edge.port)
    {
        case Port::mainInput:  plan.inputEdges.push_back (index); break;
        case Port::busInput:   plan.buses[at (edge.sourceBus)].busInputTaps.push_back (index); break;
        case Port::preModule:  plan.preModuleTaps[at (edge.sourceModule)].push_back (index); break;
        case Port::postModule: plan.postModuleTaps[at (edge.sourceModule)].push_back (index); break;
        case Port::preLevel:   plan.buses[at (edge.sourceBus)].preLevelTaps.push_back (index); break;
        case Port::postLevel:  plan.buses[at (edge.sourceBus)].postLevelTaps.push_back (index); break;
    }
}

} // namespace

// modules must be in rack order, since that order sets each module's offset within its bus, and
// moduleLatencies is matched to it by index. latencyGuard is the largest total latency accepted,
// in samples.
juce::Result compile (const Graph& graph, const std::vector<ModuleRef>& modules,
                      const std::vector<int>& moduleLatencies, int numChannels, int maxBlock,
                      double sampleRate, int latencyGuard, Plan& plan)
{
    plan = Plan {};

    const auto moduleCount = modules.size();
    // The latency list may be shorter than the module list; a module past its end counts as 0.
    auto latencyOf = [&] (Index m) -> long long {
        return m < moduleLatencies.size() ? moduleLatencies[m] : 0;
    };

    // A trivial graph returns before any bus or edge is built, with only its latency set: modules
    // of 64 and 32 samples give 96.
    plan.trivial = isTrivial (graph, modules);
    if (plan.trivial)
    {
        long long sum = 0;
        for (Index m = 0; m < moduleCount; ++m)
            sum += latencyOf (m);
        plan.latency = static_cast<int> (sum);
        return juce::Result::ok();
    }

    // The code below uses lookup results as indices without testing them, so the graph must have
    // passed validation first.
    if (auto valid = validate (graph, modules); valid.failed())
        return valid;

    std::vector<Bus> buses = graph.buses;
    // With no bus list, validation has made sure that every module names "main" and that there are
    // no sends, so one bus with default settings is enough.
    if (buses.empty())
    {
        Bus synthetic;
        synthetic.id = "main";
        buses.push_back (synthetic);
    }
    const auto busCount = buses.size();

    jassert (numChannels == 1 || numChannels == 2);
    const bool stereo = numChannels == 2;
    const int rackChannels = stereo ? 2 : 1;

    plan.inputGain = decibelsToGain (graph.inputGainDb);
    plan.outputGain = decibelsToGain (graph.outputGainDb);
    plan.mix = graph.outputMix;
    // Pan has no effect on a mono rack, so there only the mix can switch this on.
    plan.mixPanActive = plan.mix != 1.0f || (stereo && graph.outputPan != 0.0f);
    if (stereo && graph.outputPan != 0.0f)
    {
        // Constant power: the far side keeps a = 1 - |p|, the near side
        // rises to sqrt(2 - a^2), so the squares always sum to 2 as at the
        // centre; pan +-1 gives 0 and sqrt 2.
        const float a = 1.0f - std::fabs (graph.outputPan);
        // Pan 0.5 gives a = 0.5 and strong = sqrt(1.75), about 1.323; the squares are 0.25 and
        // 1.75. With a between 0 and 1 the root's argument stays at 1 or more.
        const float strong = std::sqrt (2.0f - a * a);
        plan.panGains = graph.outputPan > 0.0f ? std::array<float, 2> { a, strong }
                                               : std::array<float, 2> { strong, a };
    }

    plan.buses.resize (busCount);
    plan.preModuleTaps.resize (moduleCount);
    plan.postModuleTaps.resize (moduleCount);
    plan.moduleKeyEdge.assign (moduleCount, -1);

    // Buses go in first because addModule looks its bus up among them. Modules are added in rack
    // order, so an index from findModule also fits placement and the plan's module lists.
    ValidationContext context;
    for (const auto& bus : buses)
        context.addBus (bus.id);

    Placement placement;
    placement.busLength.assign (busCount, 0);
    for (Index m = 0; m < moduleCount; ++m)
    {
        const int bus = context.addModule (modules[m]);
        placement.moduleBus.push_back (bus);
        placement.latency.push_back (latencyOf (m));
        // The offset is the bus length before this module is added, which is the latency of the
        // modules ahead of it on the same bus. Latencies 10, 20 and 30 on buses 0, 1 and 0 give
        // offsets 0, 0 and 10 and bus lengths 40 and 20.
        placement.offset.push_back (placement.busLength[at (bus)]);
        placement.busLength[at (bus)] += latencyOf (m);
        plan.buses[at (bus)].modules.push_back (static_cast<int> (m));
    }

    bool anySolo = false;
    for (Index b = 0; b < busCount; ++b)
    {
        const auto& bus = buses[b];
        auto& busPlan = plan.buses[b];
        anySolo = anySolo || bus.solo;

        const auto factors = balanceFactors (bus.balance, stereo);
        // Mute and bypass only zero these gains; the bus keeps its edges, its place in the order
        // and its latency.
        const bool silenced = bus.mute || bus.bypass;
        busPlan.balanceGain = silenced ? std::array<float, 2> { 0.0f, 0.0f } : factors;
        // The lowest level, -60 dB, counts as off and gives exactly 0 instead of 0.001.
        const float level = ! silenced && bus.gainDb > -60.0f ? decibelsToGain (bus.gainDb) : 0.0f;
        busPlan.levelGain = { factors[0] * level, factors[1] * level };
    }

    // The rack input enters bus 0, which is "main" both in a validated list and in the implied
    // one.
    addEdge (plan, Source::input, Port::mainInput, -1, -1, 0, { 1.0f, 1.0f });

    for (Index b = 0; b < busCount; ++b)
    {
        // Solo acts on the edge to the output only, so a bus that is not soloed still feeds its
        // sends. The silenced edge stays in the plan, and toggling solo leaves the delays as they
        // are.
        const float gain = anySolo && ! buses[b].solo ? 0.0f : 1.0f;
        const int e = addEdge (plan, Source::bus, Port::postLevel, static_cast<int> (b), -1, Edge::toOutput, { gain, gain });
        plan.edges[at (e)].busOutput = true;
    }

    for (const auto& send : graph.sends)
    {
        const auto tap = findTap (send.source, send.sourceId, context, placement);
        if (! tap.exists)
            continue;
        const int destination = send.destination == "output" ? Edge::toOutput : context.findBus (send.destination);
        const auto factors = balanceFactors (send.balance, stereo);
        // A disabled, muted or fully lowered send stays an edge with gain 0, so these switches
        // change neither the bus order nor the delays.
        const float level = send.enabled && ! send.muted && send.gainDb > -60.0f ? decibelsToGain (send.gainDb) : 0.0f;
        addEdge (plan, send.source, send.port, tap.bus, tap.module, destination,
                 { factors[0] * level, factors[1] * level });
    }

    for (Index b = 0; b < busCount; ++b)
    {
        const auto& bus = buses[b];
        if (! bus.duckingEnabled)
            continue;
        const auto tap = findTap (bus.source, bus.sourceId, context, placement);
        if (! tap.exists)
            continue;
        const int e = addEdge (plan, bus.source, bus.port, tap.bus, tap.module, Edge::toDucking, { 1.0f, 1.0f });
        // destination says only that the edge feeds a detector; duckedBus says whose, and both
        // orderBuses and the delay step below need it.
        plan.edges[at (e)].duckedBus = static_cast<int> (b);

        auto& busPlan = plan.buses[b];
        busPlan.duckingEdge = e;
        busPlan.depthDb = bus.depthDb;
        busPlan.thresholdDb = bus.thresholdDb;
        // One-pole smoothing reaching 1 - 1/e of a step in the given time.
        busPlan.attackCoeff = 1.0 - std::exp (-1.0 / (static_cast<double> (bus.attackMs) * 0.001 * sampleRate));
        // At 48000 Hz a release of 100 ms is 4800 samples and gives about 0.000208. The validated
        // minimum times keep the divisor above zero for any positive sample rate.
        busPlan.releaseCoeff = 1.0 - std::exp (-1.0 / (static_cast<double> (bus.releaseMs) * 0.001 * sampleRate));
    }

    for (Index m = 0; m < moduleCount; ++m)
    {
        if (! modules[m].externalKey)
            continue;
        // For a key edge, sourceBus and sourceModule name the module that receives the key, not
        // where it comes from.
        plan.moduleKeyEdge[m] = addEdge (plan, Source::external, Port::mainInput, placement.moduleBus[m],
                                         static_cast<int> (m), Edge::toModuleKey, { 1.0f, 1.0f });
    }

    if (! orderBuses (plan))
        return juce::Result::fail ("The sends would make a feedback loop.");

    // A bus starts when its latest incoming edge arrives. Going through busOrder makes every
    // source bus final before it is read. With the input at 0 and a send at 64, the bus starts at
    // 64, and the input edge is later delayed by 64.
    std::vector<long long> start (busCount, 0);
    for (const int b : plan.busOrder)
        for (const auto& edge : plan.edges)
            if (edge.destination == b)
                start[at (b)] = std::max (start[at (b)], arrival (edge, start, placement));

    long long total = 0;
    for (const auto& edge : plan.edges)
        if (edge.destination < 0)
            total = std::max (total, arrival (edge, start, placement));
    // The sum stays in long long until it has passed the guard, so the cast to int below cannot
    // overflow.
    if (total > latencyGuard)
        return juce::Result::fail ("Aggregate graph latency exceeds the development guard.");
    plan.latency = static_cast<int> (total);

    long long ringSamples = 0;
    for (Index i = 0; i < plan.edges.size(); ++i)
    {
        auto& edge = plan.edges[i];
        const auto tapArrival = arrival (edge, start, placement);
        long long delay = 0;

        if (edge.destination == Edge::toModuleKey)
        {
            // The key reaches the module together with the module's input.
            const auto m = at (edge.sourceModule);
            edge.channels = 2;
            // The key arrives at time 0, so the time at which the module's input arrives is the
            // whole delay.
            delay = start[at (placement.moduleBus[m])] + placement.offset[m];
        }
        else if (edge.destination == Edge::toDucking)
        {
            // A tap that arrives after the level point cannot be delayed into
            // the past; the detector then lags by the difference.
            const auto ducked = at (edge.duckedBus);
            const auto levelPoint = start[ducked] + placement.busLength[ducked];
            edge.channels = edge.sourceKind == Source::external ? 2 : rackChannels;
            // Detector edges do not push back the start of the ducked bus, so both cases occur:
            // with the level point at 100, a tap at 30 is delayed by 70, while a tap at 130 gets 0
            // and counts as 30 late.
            delay = std::max (0LL, levelPoint - tapArrival);
            plan.largestDuckingLateness = static_cast<int> (std::max<long long> (plan.largestDuckingLateness,
                                                                                  tapArrival - levelPoint));
        }
        else
        {
            edge.channels = rackChannels;
            // Not negative, because start and total are maxima over these same arrivals; the
            // latest edge into a bus gets 0.
            delay = (edge.destination >= 0 ? start[at (edge.destination)] : total) - tapArrival;
        }

        edge.delay = static_cast<int> (delay);
        // The ring holds a whole block on top of the delay: 64 samples of delay with blocks of 512
        // make 576 per channel.
        edge.ringLength = edge.delay + maxBlock;
        ringSamples += static_cast<long long> (edge.channels) * edge.ringLength;
        // Tested before this edge's rings are allocated, so the memory taken stays within the
        // budget.
        if (ringSamples > ringBudgetSamples)
            return juce::Result::fail ("The sends need more delay memory than the prepared budget allows.");
        for (int c = 0; c < edge.channels; ++c)
            edge.ring[at (c)].assign (at (edge.ringLength), 0.0f);

        listEdge (plan, static_cast<int> (i));
    }

    return juce::Result::ok();
}

} // namespace orvik::graph
