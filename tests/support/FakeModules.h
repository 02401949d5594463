#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <vector>

#include "engine/CoreAdapter.h"

namespace orvik::testing
{

// Test-only module types, known to the registry only in binaries that link
// the test module table.
//   "test-gain": a clean delay-and-gain core engine with a key recorder.
//   "test-fault-*": the same engine with one deliberate fault each, to show
//   that the conformance checks catch it ("test-fault-key-undeclared": the
//   fault is in its row, which denies the engine's key detector).
//   "test-gain-db": "test-gain" with its gain parameter named "gainDb".
//   "test-permissive": the same engine behind an adapter that refuses
//   nothing at preparation, only mismatched blocks at process;
//   "test-fault-permissive" clears the blocks it refuses.
struct FakeSettings
{
    float gainDb = 0.0f;
    float latencySamples = 0.0f;
    bool invert = false;
    bool bypass = false;

    bool operator== (const FakeSettings&) const = default;
};

enum class FakeFault
{
    none,
    wrongLatency,        // its wet path is one sample later than it reports
    misalignedBypass,    // bypass passes the input undelayed
    passesNonFinite,     // no input sanitising
    refusesExtremes,     // its range check rejects the descriptor maximum
    acceptsBadSettings,  // applies out-of-range settings
    appliesBeforeRefusing, // applies a refused gain before saying no
    allocates,           // allocates in process
    allocatesWithoutLatency // allocates in process while its latency is 0, a list the defaults do not reach
};

class FakeEngine
{
public:
    static constexpr int maxLatency = 4096;

    FakeFault fault = FakeFault::none;

    bool prepare (int numChannels, bool allowOversampling, double sampleRate);
    bool setSettings (const FakeSettings& s, bool immediate);
    bool process (float* const* channels, int numChannels, int numSamples);
    void fillMeters (MeterSnapshot& m) const;
    int getLatencySamples() const;
    void setExternalKey (const float* const* keys, int numKeys);
    void setTempo (double bpm) { lastTempo = bpm; }

    // What the key recorder saw.
    const float* const* keyChannels = nullptr;
    int numKeyChannels = 0;
    double keySum = 0.0;
    double lastTempo = 0.0;
    double preparedRate = 0.0;
    FakeSettings settings;

private:
    bool inRange (const FakeSettings& s) const;
    void applyGain (float gainDb, bool invert, bool immediate);

    static constexpr int rampLength = 64;
    float currentGain = 1.0f, targetGain = 1.0f, rampStep = 0.0f;
    int rampRemaining = 0;

    int channels = 0;
    int latency = 0;
    std::vector<std::vector<float>> delayLines;
    int writeIndex = 0;
    float inputPeak = 0.0f, outputPeak = 0.0f;
};

using FakeAdapter = CoreAdapter<FakeEngine, FakeSettings>;

FakeSettings convertFakeParameters (const float* values, std::size_t count, bool bypass);

// How many times convertFakeParameters has run in this process.
int fakeConversions() noexcept;

// "test-recorder": passes audio through untouched, reports the latency its
// one parameter names (0..262145 samples, without delaying anything) and
// records the calls it receives, for tests of the order and shape of calls.
struct RecorderLog
{
    static constexpr int capacity = 4096;
    enum Call : std::uint8_t
    {
        tempo,
        lowLatency,
        prepare,
        process,
        key
    };
    struct Entry
    {
        Call call;
        int instance;
        double number; // tempo, channel count, block length, key channels
        bool flag;     // tempo force, low latency, key flag
    };
    std::array<Entry, capacity> entries {};
    std::atomic<int> count { 0 };
    // Run once, by the next recorder preparation (message side), then
    // cleared: a way into the middle of a rack's preparation.
    std::function<void()> onNextPrepare;

    void add (Call call, int instance, double number, bool flag) noexcept
    {
        const int i = count.fetch_add (1);
        if (i < capacity)
            entries[(std::size_t) i] = { call, instance, number, flag };
    }
    void clear() noexcept { count = 0; }
};
RecorderLog& recorderLog();

// While set, the convolution type "c-shadel" is played by a stand-in whose
// engine takes its latency ("fakeLatency") and a preparation failure
// ("fakeFail" = "1") from the module's preserved element, as the real one
// takes its impulse response, and whose command handler echoes the values it
// was given ({"values": [...]}). Its list: "mix" (continuous), "mode"
// (3 steps).
void useConvolutionStandIn (bool enabled) noexcept;

// While set, "c-channel", "c-mixbus", "c-tune" and "c-harmony" play through
// a stand-in with their real parameter lists that passes audio untouched and
// keeps the values it was prepared with and last rendered with, so a test
// can see what the playing rack of a processor hands each module. Its
// analysis query answers the JSON of the module element's "fakeAnalysis"
// attribute, and its commands that of "fakeAnswer" (void when absent), or,
// with "fakeEcho" = "1", the values the command was given ({"values":
// [...]}).
void useLinkedTypeStandIns (bool enabled) noexcept;

// The values the newest stand-in engine of the module with this UUID last
// played (empty when there is none). Any thread.
std::vector<float> standInPlayedValues (const juce::String& uuid);
// The commands the newest stand-in engine of the module with this UUID
// has been given, oldest first (empty when there is none). Message thread.
std::vector<juce::var> standInCommands (const juce::String& uuid);

// While set, the equaliser type "c-veskel" plays through a value probe (as
// above) with its own parameter list and without its value check.
void useEqualiserProbe (bool enabled) noexcept;

// While set, the equaliser type "c-veskel" is played by the "test-gain"
// engine (its list: gain, latency, invert) under the equaliser's own
// catalogue entry, so that a rack holds a type whose latency depends on its
// values: two lists keep the latency when their "latency" values agree.
// Every such comparison is counted. The parameter index is built once per
// process, so a binary switches this on before anything asks for it.
void useEqualiserStandIn (bool enabled) noexcept;
int equaliserLatencyComparisons() noexcept;

// Ids of the fakes, and the fault each one carries.
struct FakeType
{
    const char* typeId;
    FakeFault fault;
};
extern const FakeType fakeTypes[9];

// The fakes' display name in configuration messages.
inline constexpr const char* fakeDisplayName = "C-Fake";

} // namespace orvik::testing
