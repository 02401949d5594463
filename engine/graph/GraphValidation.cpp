/*
 * Checks that a graph fits the modules of its rack and holds no feedback loop. validate records
 * first the buses and then the modules in a ValidationContext, and resolves each send and active
 * detector against it through resolveSource. Where a tap lies on one bus and feeds another, it
 * becomes an arc in feeds, which hasCycle searches at the end. The compiler fills and reads the
 * same kind of context, so the indices found here and there mean the same buses and modules.
 */
#include "engine/graph/GraphValidation.h"

#include <algorithm>
#include <cmath>

namespace orvik::graph
{
namespace
{

constexpr std::size_t maxBuses = 16;
constexpr std::size_t maxSends = 128;
constexpr int maxIdLength = 90;

// Both bounds are allowed. The comparison is made in double, and an attack of 0.1 still passes as
// a float because 0.1f lies slightly above 0.1.
bool inRange (float value, double min, double max) noexcept
{
    return std::isfinite (value) && value >= min && value <= max;
}

// A module source names its module by UUID text. Only the hex digits count,
// in order, two to a byte, missing ones zero; a text whose first 32 hex
// digits are all 0 (or that has none) cannot name any module.
bool namesNoUuid (const juce::String& text)
{
    // Counts zeros only, since any other hex digit ends the search at once. "0000-1" gives false;
    // "xyz" has no hex digit and gives true.
    int digits = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty() && digits < 32; ++p)
    {
        const auto c = *p;
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (! hex)
            continue;
        if (c != '0')
            return false;
        ++digits;
    }
    return true;
}

enum class Mark
{
    unvisited,
    onPath,
    done,
};

// Depth-first search from one bus; true when it reaches a bus on the path.
bool reachesPath (int bus, const std::vector<std::vector<int>>& edges, std::vector<Mark>& marks)
{
    // Each call marks a bus that was unvisited, so the recursion goes no deeper than the number of
    // buses, which validate limits to 16.
    marks[static_cast<std::size_t> (bus)] = Mark::onPath;
    for (const int next : edges[static_cast<std::size_t> (bus)])
    {
        const auto mark = marks[static_cast<std::size_t> (next)];
        // A bus on the path is one whose call is still running, so this arc closes a loop. A
        // finished bus is merely reached a second time: with arcs 0 to 1, 0 to 2 and 1 to 2, bus 2
        // is done when bus 0 comes to it, and no loop is reported.
        if (mark == Mark::onPath)
            return true;
        if (mark == Mark::unvisited && reachesPath (next, edges, marks))
            return true;
    }
    marks[static_cast<std::size_t> (bus)] = Mark::done;
    return false;
}

// A loop need not be reachable from bus 0, so a search starts at each bus still unvisited. The
// marks are shared, which keeps finished buses from being searched again.
bool hasCycle (const std::vector<std::vector<int>>& edges)
{
    std::vector<Mark> marks (edges.size(), Mark::unvisited);
    for (std::size_t bus = 0; bus < edges.size(); ++bus)
        if (marks[bus] == Mark::unvisited && reachesPath (static_cast<int> (bus), edges, marks))
            return true;
    return false;
}

} // namespace

int ValidationContext::findBus (const juce::String& id) const noexcept
{
    for (std::size_t i = 0; i < busIds.size(); ++i)
        if (busIds[i] == id)
            return static_cast<int> (i);
    return -1;
}

int ValidationContext::findModule (const juce::String& uuid) const
{
    const auto key = uuid.toLowerCase();
    // The test reads i before it is decremented, so index 0 is still visited and an empty list is
    // skipped.
    for (auto i = moduleUuids.size(); i-- > 0;)
        if (moduleUuids[i] == key)
            return static_cast<int> (i);
    return -1;
}

void ValidationContext::addBus (const juce::String& id)
{
    busIds.push_back (id);
}

// The module is recorded even when its bus is unknown, which keeps both lists parallel and in rack
// order. A caller must rule out -1 before using the result as an index.
int ValidationContext::addModule (const ModuleRef& module)
{
    const int bus = findBus (module.bus);
    moduleUuids.push_back (module.uuid.toLowerCase());
    moduleBuses.push_back (bus);
    return bus;
}

bool isValidId (const juce::String& id)
{
    // containsOnly accepts an empty string, so it is the length test that refuses an empty id.
    const int length = id.length();
    return length >= 1 && length <= maxIdLength
        && id.containsOnly ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.");
}

juce::Result resolveSource (Source source, const juce::String& sourceId, Port port,
                            const ValidationContext& context, int& busIndex)
{
    busIndex = -1;
    switch (source)
    {
        case Source::input:
        case Source::external:
            if (port != Port::mainInput || sourceId.isNotEmpty())
                return juce::Result::fail ("The rack input and the external sidechain have one port, main-input.");
            return juce::Result::ok();

        case Source::module:
        {
            // Tested before the module is looked up, so a wrong port fails even when the module
            // has left the rack.
            if (port != Port::preModule && port != Port::postModule)
                return juce::Result::fail ("A module source uses pre-module or post-module.");
            const int module = context.findModule (sourceId);
            if (module >= 0)
            {
                busIndex = context.moduleBuses[static_cast<std::size_t> (module)];
                return juce::Result::ok();
            }
            // A well-formed UUID of a module that has left the rack stays in
            // the document and carries nothing.
            if (namesNoUuid (sourceId))
                return juce::Result::fail ("A module source needs the module's UUID.");
            // busIndex is still -1, so validate adds no arc for this tap, and findTap makes the
            // compiler drop it.
            return juce::Result::ok();
        }

        case Source::bus:
            if (port != Port::busInput && port != Port::preLevel && port != Port::postLevel)
                return juce::Result::fail ("A bus source uses bus-input, pre-level or post-level.");
            busIndex = context.findBus (sourceId);
            if (busIndex < 0)
                return juce::Result::fail ("A source bus does not exist.");
            return juce::Result::ok();
    }
    return juce::Result::ok();
}

juce::Result validate (const Graph& graph, const std::vector<ModuleRef>& modules)
{
    if (! inRange (graph.inputGainDb, -24.0, 24.0) || ! inRange (graph.outputGainDb, -24.0, 24.0))
        return juce::Result::fail ("Input and output gain must be -24 to +24 dB.");
    if (! inRange (graph.outputMix, 0.0, 1.0) || ! inRange (graph.outputPan, -1.0, 1.0))
        return juce::Result::fail ("Invalid rack output mix or pan.");
    if (graph.buses.size() > maxBuses || graph.sends.size() > maxSends)
        return juce::Result::fail ("At most 16 buses and 128 sends.");

    // Without a bus list each module must sit on "main", the one bus that compile then supplies by
    // itself.
    if (graph.buses.empty())
    {
        for (const auto& module : modules)
            if (module.bus != "main")
                return juce::Result::fail ("A module refers to a bus that does not exist.");
        if (! graph.sends.empty())
            return juce::Result::fail ("Sends need a bus list.");
        return juce::Result::ok();
    }

    // compile sends the rack input to bus 0, so "main" has to be there.
    if (graph.buses.front().id != "main")
        return juce::Result::fail ("The first bus must be MAIN.");

    ValidationContext context;
    for (const auto& bus : graph.buses)
    {
        // The bus is added only after this test; otherwise findBus would find the bus itself and
        // call it a duplicate.
        if (! isValidId (bus.id) || context.findBus (bus.id) >= 0)
            return juce::Result::fail ("Missing, invalid or duplicate bus ID.");
        if (! inRange (bus.gainDb, -60.0, 6.0) || ! inRange (bus.balance, -1.0, 1.0))
            return juce::Result::fail ("Bus level must be -60 to +6 dB and balance -1 to 1.");
        context.addBus (bus.id);
    }

    for (const auto& module : modules)
        if (context.addModule (module) < 0)
            return juce::Result::fail ("A module refers to a bus that does not exist.");

    // Which bus feeds which, in the order found; the cycle search follows
    // this order so the same document always fails or passes the same way.
    std::vector<std::vector<int>> feeds (graph.buses.size());

    std::vector<juce::String> sendIds;
    for (const auto& send : graph.sends)
    {
        if (! isValidId (send.id) || std::find (sendIds.begin(), sendIds.end(), send.id) != sendIds.end())
            return juce::Result::fail ("Missing, invalid or duplicate send ID.");
        sendIds.push_back (send.id);
        if (! inRange (send.gainDb, -60.0, 6.0) || ! inRange (send.balance, -1.0, 1.0))
            return juce::Result::fail ("Send level must be -60 to +6 dB and balance -1 to 1.");

        // The output also gives -1, so the next test looks at the text again to tell it from an
        // unknown bus.
        const int destination = send.destination == "output" ? -1 : context.findBus (send.destination);
        if (send.destination != "output" && destination < 0)
            return juce::Result::fail ("A send goes to a bus that does not exist.");

        int sourceBus = -1;
        const auto tap = resolveSource (send.source, send.sourceId, send.port, context, sourceBus);
        if (tap.failed())
            return tap;

        // The rack input, the external key and absent modules have no source bus, and the output
        // feeds no bus, so none of them can close a loop.
        if (sourceBus >= 0 && destination >= 0)
        {
            // hasCycle would refuse this arc as well; the test here gives the more exact message.
            if (sourceBus == destination)
                return juce::Result::fail ("A send back into its own bus would be feedback.");
            feeds[static_cast<std::size_t> (sourceBus)].push_back (destination);
        }
    }

    for (std::size_t b = 0; b < graph.buses.size(); ++b)
    {
        const auto& bus = graph.buses[b];
        // Settings of a detector that is off are not checked, and compile does not read them
        // either.
        if (! bus.duckingEnabled)
            continue;
        if (! inRange (bus.depthDb, 0.0, 24.0) || ! inRange (bus.thresholdDb, -60.0, 0.0)
            || ! inRange (bus.attackMs, 0.1, 100.0) || ! inRange (bus.releaseMs, 10.0, 2000.0))
            return juce::Result::fail ("Ducking: depth 0-24 dB, threshold -60-0 dBFS, attack 0.1-100 ms, release 10-2000 ms.");

        int sourceBus = -1;
        const auto tap = resolveSource (bus.source, bus.sourceId, bus.port, context, sourceBus);
        if (tap.failed())
            return tap;

        // A bus may duck from its own input or its own modules. No arc is added for that, since
        // hasCycle would take an arc from a bus to itself for a loop.
        if (sourceBus == static_cast<int> (b))
        {
            // The level points come after the detector: ducking from them
            // would feed the bus's own output back into its gain.
            if (bus.port == Port::preLevel || bus.port == Port::postLevel)
                return juce::Result::fail ("A bus cannot duck from its own level points.");
        }
        else if (sourceBus >= 0)
        {
            // A detector needs its source bus rendered first, just as a send does. A send from bus
            // 1 to bus 2 together with bus 1 ducking from bus 2 is therefore a loop.
            feeds[static_cast<std::size_t> (sourceBus)].push_back (static_cast<int> (b));
        }
    }

    if (hasCycle (feeds))
        return juce::Result::fail ("The sends would make a feedback loop.");

    return juce::Result::ok();
}

} // namespace orvik::graph
