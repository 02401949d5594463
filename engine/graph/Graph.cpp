/*
 * Translates sources and ports to and from their document words, tells whether a graph is the
 * serial default, and finds buses by id. One table per enum serves both directions, so the two
 * cannot drift apart. Nothing here keeps state, and the lookups are linear scans in which the
 * first match wins.
 */
#include "engine/graph/Graph.h"

namespace orvik::graph
{
namespace
{

template <typename Value>
struct WordRow
{
    Value value;
    const char* word;
};

// An enumerator without a row here turns into an empty text, and its word is not recognised on the
// way back.
constexpr WordRow<Source> sourceWords[] = {
    { Source::input,    "input" },
    { Source::module,   "module" },
    { Source::bus,      "bus" },
    { Source::external, "external" },
};

constexpr WordRow<Port> portWords[] = {
    { Port::mainInput,  "main-input" },
    { Port::busInput,   "bus-input" },
    { Port::preModule,  "pre-module" },
    { Port::postModule, "post-module" },
    { Port::preLevel,   "pre-level" },
    { Port::postLevel,  "post-level" },
};

template <typename Value, std::size_t count>
juce::String wordOf (const WordRow<Value> (&rows)[count], Value value)
{
    for (const auto& row : rows)
        if (row.value == value)
            return row.word;
    return {};
}

template <typename Value, std::size_t count>
bool valueOf (const WordRow<Value> (&rows)[count], const juce::String& word, Value& out)
{
    for (const auto& row : rows)
        if (word == row.word)
        {
            out = row.value;
            return true;
        }
    return false;
}

} // namespace

juce::String toWord (Source source)
{
    return wordOf (sourceWords, source);
}

juce::String toWord (Port port)
{
    return wordOf (portWords, port);
}

bool fromWord (const juce::String& word, Source& out)
{
    return valueOf (sourceWords, word, out);
}

bool fromWord (const juce::String& word, Port& out)
{
    return valueOf (portWords, word, out);
}

bool isTrivial (const Graph& graph, const std::vector<ModuleRef>& modules)
{
    // A disabled or muted send still counts, since only an empty list passes. A NaN level compares
    // unequal and so fails too.
    if (graph.inputGainDb != 0.0f || graph.outputGainDb != 0.0f || graph.outputMix != 1.0f
        || graph.outputPan != 0.0f || ! graph.sends.empty())
        return false;

    for (const auto& module : modules)
        if (module.bus != "main" || module.externalKey)
            return false;

    // Needs its own pass: the loop below returns at "main" and would miss a solo on a later bus.
    for (const auto& bus : graph.buses)
        if (bus.solo || bus.duckingEnabled)
            return false;

    for (const auto& bus : graph.buses)
        if (bus.id == "main")
            return bus.gainDb == 0.0f && bus.balance == 0.0f && ! bus.mute && ! bus.bypass;
    // With no "main" listed its defaults apply, so an empty bus list passes.
    return true;
}

int findBus (const Graph& graph, const juce::String& busId)
{
    for (std::size_t i = 0; i < graph.buses.size(); ++i)
        if (graph.buses[i].id == busId)
            return (int) i;
    return -1;
}

} // namespace orvik::graph
