#pragma once

#include <vector>

#include <juce_core/juce_core.h>

#include "engine/graph/Graph.h"

namespace orvik::graph
{

// What is known of a graph's buses and modules while they are checked: the
// bus ids in bus order and, per module in rack order, its lower-case UUID
// and the index of its bus.
struct ValidationContext
{
    std::vector<juce::String> busIds;
    std::vector<juce::String> moduleUuids; // lower case
    std::vector<int> moduleBuses;          // -1 when the bus is not listed

    // Index of the bus with exactly this id, or -1.
    int findBus (const juce::String& id) const noexcept;

    // Index of the module whose UUID equals uuid without regard to case, the
    // last one when a UUID repeats; -1 when none.
    int findModule (const juce::String& uuid) const;

    void addBus (const juce::String& id);

    // Records the module with the bus its bus text names; returns that index.
    int addModule (const ModuleRef& module);
};

// Checks a graph against the modules of its rack; the first failure is
// returned as one user-facing sentence. Message side only.
juce::Result validate (const Graph& graph, const std::vector<ModuleRef>& modules);

// 1 to 90 characters out of a-z, A-Z, 0-9, "-", "_" and ".".
bool isValidId (const juce::String& id);

// Checks that a tap is well formed and finds the bus it lies on: busIndex is
// set to that bus, or -1 when the tap lies on no bus (the rack input, the
// external key, or a module that is not in the rack).
juce::Result resolveSource (Source source, const juce::String& sourceId, Port port,
                            const ValidationContext& context, int& busIndex);

} // namespace orvik::graph
