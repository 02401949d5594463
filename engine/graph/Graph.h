#pragma once

#include <vector>

#include <juce_core/juce_core.h>

namespace orvik::graph
{

// The kind of signal a send or a ducking detector taps.
enum class Source : int
{
    input = 0,    // the rack input
    module = 1,   // a module, sourceId = its UUID
    bus = 2,      // a bus, sourceId = its id
    external = 3, // the external sidechain
};

// Where on its source a tap sits.
enum class Port : int
{
    mainInput = 0,
    busInput = 1,
    preModule = 2,
    postModule = 3,
    preLevel = 4,
    postLevel = 5,
};

// One bus: a chain of the modules assigned to it, its level stage and an
// optional ducking detector. The detector fields only matter while
// duckingEnabled is set.
struct Bus
{
    juce::String id;
    float gainDb = 0.0f;
    float balance = 0.0f;
    bool mute = false;
    bool solo = false;
    bool bypass = false;
    bool duckingEnabled = false;
    Source source = Source::input;
    juce::String sourceId;
    Port port = Port::mainInput;
    float depthDb = 4.0f;
    float thresholdDb = -30.0f;
    float attackMs = 5.0f;
    float releaseMs = 200.0f;
};

// A send: copies the signal of a tap point to a bus or to the rack output.
struct Route
{
    juce::String id;
    Source source = Source::input;
    juce::String sourceId;
    Port port = Port::mainInput;
    juce::String destination; // a bus id, or "output"
    float gainDb = 0.0f;
    float balance = 0.0f;
    bool enabled = true;
    bool muted = false;
};

// The mixing graph of a rack document. A value type: edits and the writer
// work on copies. Without buses and sends it is the serial default, every
// module in one chain on the bus "main".
struct Graph
{
    float inputGainDb = 0.0f;
    float outputGainDb = 0.0f;
    float outputMix = 1.0f; // 1 = fully processed
    float outputPan = 0.0f;
    std::vector<Bus> buses;  // the first is "main"
    std::vector<Route> sends;
};

// What validation and compilation need to know of one module, built by the
// caller from the module records in rack order.
struct ModuleRef
{
    juce::String uuid;
    juce::String bus;
    bool externalKey = false;
};

// The document words of sources and ports. toWord gives an empty text for a
// value outside the list; fromWord matches exactly and leaves out alone when
// the text is no word.
juce::String toWord (Source source);
juce::String toWord (Port port);
bool fromWord (const juce::String& word, Source& out);
bool fromWord (const juce::String& word, Port& out);

// True when the graph is the serial default: unit rack gains, full mix, no
// pan, no sends, every module on "main" keyed by itself, no bus soloed or
// ducking, and "main" (when listed) at 0 dB, centred, neither muted nor
// bypassed. Other buses may differ in level, balance, mute and bypass: with
// no module and no send they carry nothing. Exact comparisons.
bool isTrivial (const Graph& graph, const std::vector<ModuleRef>& modules);

// Index of the bus with exactly this id, or -1.
int findBus (const Graph& graph, const juce::String& busId);

} // namespace orvik::graph
