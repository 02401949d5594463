/*
 * Supplies module types for tests through the lookup at the end, which turns a type id into a
 * registry row. Some rows are fixed fakes with ids of their own; others stand in for built-in
 * types while an atomic switch is on. A row's function creates the engine: a small gain and delay
 * with a selectable fault, a call recorder, a tolerant adapter, a convolution substitute or a
 * probe that keeps the values it played. For the gain fakes, normalised values become settings in
 * convertFakeParameters, setSettings checks them and starts a gain ramp, and process applies them.
 * Log, counters, switches and the probe list are shared by the whole process, so they outlive a
 * single test.
 */
#include "tests/support/FakeModules.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::testing
{

// Pairs type ids with the fault their engine carries. The ids and faults repeat those in fakeRows,
// so a change to one table has to be made in the other.
const FakeType fakeTypes[9] = {
    { "test-gain", FakeFault::none },
    { "test-fault-latency", FakeFault::wrongLatency },
    { "test-fault-bypass", FakeFault::misalignedBypass },
    { "test-fault-nonfinite", FakeFault::passesNonFinite },
    { "test-fault-extremes", FakeFault::refusesExtremes },
    { "test-fault-accepts", FakeFault::acceptsBadSettings },
    { "test-fault-partial", FakeFault::appliesBeforeRefusing },
    { "test-fault-allocates", FakeFault::allocates },
    { "test-fault-allocates-without-latency", FakeFault::allocatesWithoutLatency },
};

namespace
{

// The order gain, latency, invert is fixed, because convertFakeParameters reads by position.
// Latency has maxLatency + 1 steps, one per whole sample from 0 to maxLatency.
ParameterSpan fakeDescriptors()
{
    // Built on the first call and kept until the program ends, so the returned span stays valid.
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "gain", "Gain", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
            { "latency", "Latency", "samples", 0.0, (double) FakeEngine::maxLatency, 37.0, FakeEngine::maxLatency + 1, 0, {} },
            { "invert", "Invert", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "OFF", "ON" } },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

// The "test-gain" list with its gain named as the request layer names bus
// levels, for checks that a module parameter is never taken for one.
ParameterSpan gainDbDescriptors()
{
    // Ranges and order match fakeDescriptors, because the engine behind this list still converts
    // its values with that one.
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "gainDb", "Gain", "dB", -24.0, 24.0, 0.0, 0, 0, {} },
            { "latency", "Latency", "samples", 0.0, (double) FakeEngine::maxLatency, 37.0, FakeEngine::maxLatency + 1, 0, {} },
            { "invert", "Invert", "enum", 0.0, 1.0, 0.0, 2, 0, juce::StringArray { "OFF", "ON" } },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

// The fault is a template argument so that every variant is a plain function whose address fits in
// a row. It is set before the adapter is handed out, and so before any preparation.
template <FakeFault fault>
std::unique_ptr<ModuleEngine> createFake (std::size_t expectedCount, const juce::XmlElement*)
{
    auto adapter = std::make_unique<FakeAdapter> (&convertFakeParameters, expectedCount, fakeDisplayName);
    adapter->engine.fault = fault;
    return adapter;
}

// 262146 steps over 0 to 262145 give one step per whole sample, so a test can ask for any latency
// in that range exactly.
ParameterSpan recorderDescriptors()
{
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "latency", "Latency", "samples", 0.0, 262145.0, 0.0, 262146, 0, {} },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

// Logs calls with its instance number and leaves the audio untouched, so a test can check which
// engine was called, in what order and with what.
class RecorderEngine final : public ModuleEngine
{
public:
    // Numbers rise with each engine made, which tells a rebuilt engine from the one it replaces.
    RecorderEngine() : instance (nextInstance++) {}

    juce::Result prepare (int maxBlock, int numChannels, const float* values, std::size_t count, double, bool) override
    {
        // Block size and channel count share one number: 512 samples and 2 channels log as 5122.
        // The entry is made before the count check, so a refused preparation is logged too.
        recorderLog().add (RecorderLog::prepare, instance, maxBlock * 10 + numChannels, false);
        // The hook is taken out of the log before it runs, so it fires once and may itself set a
        // new hook for the next preparation.
        if (auto hook = std::exchange (recorderLog().onNextPrepare, {}))
            hook();
        if (count != 1)
            return juce::Result::fail ("Invalid C-Fake configuration");
        // Latency is read at preparation only; values passed to process later don't change what is
        // reported.
        latency = (int) std::lround (recorderDescriptors()[0].toPlain (values[0]));
        return juce::Result::ok();
    }
    bool process (float* const*, int, int numSamples, const float*, std::size_t count, bool) override
    {
        recorderLog().add (RecorderLog::process, instance, numSamples, false);
        return count == 1;
    }
    int getLatencySamples() override { return latency; }
    MeterSnapshot getMeters() override { return {}; }
    // Tempo goes in as the logged number and force as the flag; the calls below use the same two
    // fields for their own arguments.
    void setTempo (bool force, double bpm) override { recorderLog().add (RecorderLog::tempo, instance, bpm, force); }
    void setLowLatency (bool enabled) override { recorderLog().add (RecorderLog::lowLatency, instance, 0, enabled); }
    void setExternalKey (const float* const*, int numKeyChannels, bool flag) override
    {
        recorderLog().add (RecorderLog::key, instance, numKeyChannels, flag);
    }
    bool hasKeyDetector() override { return true; }
    juce::var handleCommand (const juce::var&, const float*, std::size_t) override { return {}; }

    static inline std::atomic<int> nextInstance { 0 };

private:
    int instance;
    int latency = 0;
};

std::unique_ptr<ModuleEngine> createRecorder (std::size_t, const juce::XmlElement*)
{
    return std::make_unique<RecorderEngine>();
}

// The "test-gain" engine behind an adapter that refuses nothing at
// preparation: values are held to 0..1 and any list is prepared; a block
// with another value count or channel count than prepared is refused. The
// faulty one clears such a block before refusing it.
class PermissiveFake final : public ModuleEngine
{
public:
    explicit PermissiveFake (bool touchesRefusedBlocks) : faulty (touchesRefusedBlocks) {}

    // Reports success whatever it is given. The engine gets 1 or 2 channels, while the requested
    // number is kept for process to compare with. Values are read only when there are three, so a
    // shorter list is never read past its end.
    juce::Result prepare (int, int numChannels, const float* values, std::size_t count, double sampleRate, bool bypass) override
    {
        channels = numChannels;
        engine.prepare (std::clamp (numChannels, 1, 2), true, sampleRate);
        if (count == valueCount)
            apply (values, bypass, true);
        return juce::Result::ok();
    }
    bool process (float* const* block, int numChannels, int numSamples, const float* values, std::size_t count, bool bypass) override
    {
        // Tested before the values are applied, so a refused block changes no settings. Only the
        // faulty variant writes to the audio here.
        if (numChannels != channels || count != valueCount)
        {
            if (faulty)
                for (int ch = 0; ch < numChannels; ++ch)
                    std::fill_n (block[ch], numSamples, 0.0f);
            return false;
        }
        apply (values, bypass, false);
        return engine.process (block, numChannels, numSamples);
    }
    int getLatencySamples() override { return engine.getLatencySamples(); }
    MeterSnapshot getMeters() override
    {
        MeterSnapshot m;
        engine.fillMeters (m);
        return m;
    }
    bool hasKeyDetector() override { return true; }
    juce::var handleCommand (const juce::var&, const float*, std::size_t) override { return {}; }

private:
    // Has to equal the length of the fakeDescriptors list, because apply and the conversion read
    // that many values.
    static constexpr std::size_t valueCount = 3;

    void apply (const float* values, bool bypass, bool immediate)
    {
        float held[valueCount];
        // An infinite or NaN value becomes 0 and 1.5 becomes 1, so the converted settings stay
        // within the engine's range.
        for (std::size_t i = 0; i < valueCount; ++i)
            held[i] = std::isfinite (values[i]) ? std::clamp (values[i], 0.0f, 1.0f) : 0.0f;
        // The result is dropped. When a playing block brings another latency, the engine refuses
        // the whole set and plays on with its earlier settings.
        engine.setSettings (convertFakeParameters (held, valueCount, bypass), immediate);
    }

    FakeEngine engine;
    const bool faulty;
    int channels = 0;
};

template <bool faulty>
std::unique_ptr<ModuleEngine> createPermissive (std::size_t, const juce::XmlElement*)
{
    return std::make_unique<PermissiveFake> (faulty);
}

// Read when a type is looked up, so switching it doesn't alter engines that already exist.
std::atomic<bool> convolutionStandIn { false };

ParameterSpan standInDescriptors()
{
    static const auto list = [] {
        const std::vector<ParameterRecord> records = {
            { "mix", "Mix", "%", 0.0, 100.0, 100.0, 0, 0, {} },
            { "mode", "Mode", "enum", 0.0, 2.0, 0.0, 3, 0, juce::StringArray { "A", "B", "C" } },
        };
        return registry::buildParameterDescriptors (records);
    }();
    return { list.data(), list.size() };
}

// Takes its latency, failure and generation from attributes of the module element, so the test
// document decides how it behaves.
class ConvolutionStandIn final : public ModuleEngine
{
public:
    // A null element gives no latency, no failure and generation 0. The attributes are copied, so
    // the element isn't needed after construction.
    explicit ConvolutionStandIn (const juce::XmlElement* element)
        : latency (element != nullptr ? element->getIntAttribute ("fakeLatency") : 0),
          fails (element != nullptr && element->getStringAttribute ("fakeFail") == "1"),
          generation (element != nullptr ? element->getIntAttribute ("generation") : 0)
    {
    }
    juce::Result prepare (int, int, const float*, std::size_t count, double, bool) override
    {
        // A wrong value count gives the same message as the requested failure.
        if (fails || count != 2)
            return juce::Result::fail ("C-Shadel test IR is missing");
        return juce::Result::ok();
    }
    bool process (float* const*, int, int, const float*, std::size_t count, bool) override { return count == 2; }
    int getLatencySamples() override { return latency; }
    // The tail shows which element the engine was built from: generation 2 gives 3 seconds.
    double getTailSeconds() override { return 1.0 + generation; }
    MeterSnapshot getMeters() override { return {}; }
    // Sends back the values it was given, the op of the message and its generation, so a test can
    // tell which engine answered and with which parameters.
    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count) override
    {
        auto* reply = new juce::DynamicObject();
        juce::Array<juce::var> list;
        for (std::size_t i = 0; i < count; ++i)
            list.add (values[i]);
        reply->setProperty ("values", list);
        reply->setProperty ("op", message.getProperty ("op", {}));
        reply->setProperty ("generation", generation);
        return juce::var (reply);
    }

private:
    int latency;
    bool fails;
    int generation;
};

std::unique_ptr<ModuleEngine> createStandIn (std::size_t, const juce::XmlElement* element)
{
    return std::make_unique<ConvolutionStandIn> (element);
}

// A test row in place of a built-in one: the type's own declaration with
// another engine (and list). Every test row answers as keyed.
registry::ModuleRow standInFor (std::string_view typeId, std::unique_ptr<ModuleEngine> (*createEngine) (std::size_t, const juce::XmlElement*),
                                ParameterSpan (*buildDescriptors)() = nullptr)
{
    // Dereferenced without a check, so the id has to belong to a built-in type. The row is a copy,
    // and the built-in one stays as it is.
    auto row = *registry::findBuiltInModuleRow (typeId);
    row.createEngine = createEngine;
    // Without a list of its own, the row keeps the built-in type's parameters.
    if (buildDescriptors != nullptr)
        row.buildDescriptors = buildDescriptors;
    row.keyDetector = true;
    return row;
}

const registry::ModuleRow& standInRow()
{
    // Kept static because the lookup hands out its address.
    static const auto row = standInFor ("c-shadel", &createStandIn, &standInDescriptors);
    return row;
}

std::atomic<bool> linkedTypeStandIns { false };

// Passes audio through and keeps the values it last played with. Probes
// register by the UUID of their module element on the message side; the
// audio thread only stores into the probe's own atomics.
class ValueProbe final : public ModuleEngine
{
public:
    // The element also scripts the replies: fakeAnalysis is returned by query, fakeAnswer by
    // handleCommand, and fakeEcho set to 1 makes commands return the current values instead.
    explicit ValueProbe (const juce::XmlElement* element)
        : uuid (element != nullptr ? element->getStringAttribute ("uuid") : juce::String()),
          analysis (element != nullptr ? juce::JSON::parse (element->getStringAttribute ("fakeAnalysis")) : juce::var()),
          answer (element != nullptr ? juce::JSON::parse (element->getStringAttribute ("fakeAnswer")) : juce::var()),
          echo (element != nullptr && element->getStringAttribute ("fakeEcho") == "1")
    {
        const std::lock_guard lock (mutex());
        // Registering comes last, after the members are set, so a search through the list finds a
        // complete probe.
        probes().push_back (this);
    }
    ~ValueProbe() override
    {
        // Takes the lock that the searches hold, so a probe can't be destroyed while one of them
        // is reading it.
        const std::lock_guard lock (mutex());
        auto& list = probes();
        list.erase (std::remove (list.begin(), list.end(), this), list.end());
    }

    juce::Result prepare (int, int, const float* values, std::size_t count, double, bool) override
    {
        // Values given at preparation count as played, so they can be read before the first block.
        keep (values, count);
        return juce::Result::ok();
    }
    bool process (float* const*, int, int, const float* values, std::size_t count, bool) override
    {
        keep (values, count);
        return true;
    }
    int getLatencySamples() override { return 0; }
    MeterSnapshot getMeters() override { return {}; }
    // A deep copy, so a caller that changes the result doesn't change later answers.
    juce::var query (bool) override { return analysis.clone(); }
    juce::var handleCommand (const juce::var& message, const float* values, std::size_t count) override
    {
        {
            // The inner scope releases the lock before the reply is built. The message is cloned
            // so that later changes by the sender don't reach the record.
            const std::lock_guard lock (mutex());
            commands.push_back (message.clone());
        }
        if (! echo)
            return answer.clone();
        auto* reply = new juce::DynamicObject();
        juce::Array<juce::var> list;
        for (std::size_t i = 0; i < count; ++i)
            list.add (values[i]);
        reply->setProperty ("values", list);
        return juce::var (reply);
    }

    static std::vector<float> played (const juce::String& id)
    {
        const std::lock_guard lock (mutex());
        const auto& list = probes();
        // Searched from the newest probe back, so when an old and a new engine for the same module
        // exist together, the new one answers.
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if ((*it)->uuid == id)
            {
                // The acquire pairs with the release in keep: once a count is seen, the values
                // stored before it are visible too. A count of 0 gives an empty list, as an
                // unknown id does.
                std::vector<float> values ((std::size_t) (*it)->count.load (std::memory_order_acquire));
                for (std::size_t k = 0; k < values.size(); ++k)
                    values[k] = (*it)->seen[k].load (std::memory_order_relaxed);
                return values;
            }
        return {};
    }

    static std::vector<juce::var> given (const juce::String& id)
    {
        const std::lock_guard lock (mutex());
        const auto& list = probes();
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if ((*it)->uuid == id)
                return (*it)->commands;
        return {};
    }

private:
    // Runs on the audio thread, so it stores into fixed atomics without locking or allocating.
    // Values beyond the 64 slots are dropped: of the equaliser's 542, the first 64 are kept.
    void keep (const float* values, std::size_t count) noexcept
    {
        const auto n = std::min (count, seen.size());
        for (std::size_t k = 0; k < n; ++k)
            seen[k].store (values[k], std::memory_order_relaxed);
        this->count.store ((int) n, std::memory_order_release);
    }

    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<ValueProbe*>& probes()
    {
        static std::vector<ValueProbe*> list;
        return list;
    }

    const juce::String uuid;
    const juce::var analysis, answer;
    const bool echo;
    std::array<std::atomic<float>, 64> seen {};
    std::atomic<int> count { 0 };
    std::vector<juce::var> commands; // message side, under the mutex
};

std::unique_ptr<ModuleEngine> createValueProbe (std::size_t, const juce::XmlElement* element)
{
    return std::make_unique<ValueProbe> (element);
}

// No descriptor list is passed, so these rows keep the parameters of their own types and tests can
// use the real value layouts.
const std::array<registry::ModuleRow, 4>& linkedTypeRows()
{
    static const std::array<registry::ModuleRow, 4> rows {
        standInFor ("c-channel", &createValueProbe),
        standInFor ("c-mixbus", &createValueProbe),
        standInFor ("c-tune", &createValueProbe),
        standInFor ("c-harmony", &createValueProbe),
    };
    return rows;
}

std::atomic<bool> equaliserProbe { false };

// The equaliser's own list on a value probe, without the equaliser's value
// check, so that a mono rack can hold bands placed off centre.
const registry::ModuleRow& equaliserProbeRow()
{
    static const auto row = [] {
        auto r = standInFor ("c-veskel", &createValueProbe);
        r.checkValues = nullptr;
        return r;
    }();
    return row;
}

// Has an effect only while equaliserProbe is off, as the lookup asks for that one first.
std::atomic<bool> equaliserStandIn { false };
std::atomic<int> equaliserComparisons { 0 };

// Index 1 is the latency in the fake list. Changing gain alone, from 0.5, 0.1, 0 to 0.7, 0.1, 0,
// keeps the latency; a list too short to hold one counts as a change. The call is counted whatever
// the answer.
bool standInKeepsLatency (const float* oldValues, std::size_t oldCount, const float* newValues, std::size_t newCount)
{
    equaliserComparisons.fetch_add (1, std::memory_order_relaxed);
    return oldCount > 1 && newCount > 1 && oldValues[1] == newValues[1];
}

// The fakes count as integrated types, so racks can hold them; all of them
// record their key.
#define ORVIK_FAKE_ROW(id, descriptors, engine)                                                                           \
    {                                                                                                                     \
        .entry = { id, fakeDisplayName, true, "test-only", "fake module for tests", 1 }, .buildDescriptors = descriptors, \
        .createEngine = engine, .keyDetector = true                                                                       \
    }

// Constant initialisation makes the table usable before any dynamic initialiser runs. It works
// because the rows hold function addresses, and the descriptor lists are built on first use.
constinit const registry::ModuleRow fakeRows[] = {
    ORVIK_FAKE_ROW ("test-gain", &fakeDescriptors, &createFake<FakeFault::none>),
    ORVIK_FAKE_ROW ("test-fault-latency", &fakeDescriptors, &createFake<FakeFault::wrongLatency>),
    ORVIK_FAKE_ROW ("test-fault-bypass", &fakeDescriptors, &createFake<FakeFault::misalignedBypass>),
    ORVIK_FAKE_ROW ("test-fault-nonfinite", &fakeDescriptors, &createFake<FakeFault::passesNonFinite>),
    ORVIK_FAKE_ROW ("test-fault-extremes", &fakeDescriptors, &createFake<FakeFault::refusesExtremes>),
    ORVIK_FAKE_ROW ("test-fault-accepts", &fakeDescriptors, &createFake<FakeFault::acceptsBadSettings>),
    ORVIK_FAKE_ROW ("test-fault-partial", &fakeDescriptors, &createFake<FakeFault::appliesBeforeRefusing>),
    ORVIK_FAKE_ROW ("test-fault-allocates", &fakeDescriptors, &createFake<FakeFault::allocates>),
    ORVIK_FAKE_ROW ("test-fault-allocates-without-latency", &fakeDescriptors, &createFake<FakeFault::allocatesWithoutLatency>),
    ORVIK_FAKE_ROW ("test-recorder", &recorderDescriptors, &createRecorder),
    ORVIK_FAKE_ROW ("test-permissive", &fakeDescriptors, &createPermissive<false>),
    ORVIK_FAKE_ROW ("test-fault-permissive", &fakeDescriptors, &createPermissive<true>),
    ORVIK_FAKE_ROW ("test-no-engine", &fakeDescriptors, nullptr),
    ORVIK_FAKE_ROW ("test-gain-db", &gainDbDescriptors, &createFake<FakeFault::none>),
    // A row that says its engine follows no key, which it does.
    { .entry = { "test-fault-key-undeclared", fakeDisplayName, true, "test-only", "fake module for tests", 1 },
      .buildDescriptors = &fakeDescriptors,
      .createEngine = &createFake<FakeFault::none> },
};

#undef ORVIK_FAKE_ROW

const registry::ModuleRow& equaliserStandInRow()
{
    static const auto row = [] {
        // Puts the three-value fake list under the equaliser's id, so the hooks of the real type,
        // which expect its own values, have to be replaced below.
        auto r = standInFor ("c-veskel", &createFake<FakeFault::none>, &fakeDescriptors);
        r.sameLatencyPlan = &standInKeepsLatency;
        r.checkValues = nullptr; // the equaliser's own check reads its own 542 values
        return r;
    }();
    return row;
}

// NaN and infinities become silence and anything else is held to +-64, so 100 becomes 64. This
// keeps bad input out of the delay lines, where it would come back later.
float sanitise (float x)
{
    if (! std::isfinite (x))
        return 0.0f;
    return std::clamp (x, -64.0f, 64.0f);
}

} // namespace

// Takes effect at the next lookup. The switch keeps its state until it is set again, so a test
// that turns it on has to turn it off.
void useConvolutionStandIn (bool enabled) noexcept
{
    convolutionStandIn.store (enabled);
}

void useLinkedTypeStandIns (bool enabled) noexcept
{
    linkedTypeStandIns.store (enabled);
}

std::vector<float> standInPlayedValues (const juce::String& uuid)
{
    return ValueProbe::played (uuid);
}

std::vector<juce::var> standInCommands (const juce::String& uuid)
{
    return ValueProbe::given (uuid);
}

// Wins over useEqualiserStandIn when both are on.
void useEqualiserProbe (bool enabled) noexcept
{
    equaliserProbe.store (enabled);
}

void useEqualiserStandIn (bool enabled) noexcept
{
    equaliserStandIn.store (enabled);
}

// The count runs on for the life of the program, so compare readings taken before and after an
// action.
int equaliserLatencyComparisons() noexcept
{
    return equaliserComparisons.load();
}

RecorderLog& recorderLog()
{
    static RecorderLog log;
    return log;
}

std::atomic<int> conversions { 0 };

int fakeConversions() noexcept
{
    return conversions.load();
}

// The count isn't checked: callers must pass at least three values. A call adds one to the shared
// counter, whichever adapter or test makes it.
FakeSettings convertFakeParameters (const float* values, std::size_t, bool bypass)
{
    conversions.fetch_add (1, std::memory_order_relaxed);
    const auto d = fakeDescriptors();
    FakeSettings s;
    s.gainDb = (float) d[0].toPlain (values[0]);
    s.latencySamples = (float) d[1].toPlain (values[1]);
    // With two steps the value is rounded to 0 or 1, and halves round up: 0.5 inverts, 0.49 does
    // not.
    s.invert = std::lround ((d[2].steps - 1) * values[2]) == 1;
    s.bypass = bypass;
    return s;
}

// A refused preparation returns before changing anything. The negated isfinite test is there
// because NaN would pass both rate comparisons.
bool FakeEngine::prepare (int numChannels, bool, double sampleRate)
{
    if (numChannels < 1 || numChannels > 2 || ! std::isfinite (sampleRate) || sampleRate < 44100.0 || sampleRate > 192000.0)
        return false;
    channels = numChannels;
    preparedRate = sampleRate;
    // The longest delay is maxLatency, or one sample more with the late wet path, and the sample
    // being written needs a slot as well, hence + 2. Sizing for the maximum means a latency change
    // needs no new memory.
    delayLines.assign ((std::size_t) numChannels, std::vector<float> (maxLatency + 2, 0.0f));
    writeIndex = 0;
    latency = (int) settings.latencySamples;
    return true;
}

bool FakeEngine::inRange (const FakeSettings& s) const
{
    // With refusesExtremes, the top of the range, +24 dB, is turned down while -24 dB still
    // passes.
    const auto gainLimit = fault == FakeFault::refusesExtremes ? 23.999f : 24.0f;
    // Latency must be a whole number because it is used as an index offset. A NaN latency fails
    // the comparisons.
    return std::isfinite (s.gainDb) && s.gainDb >= -24.0f && s.gainDb <= gainLimit && s.latencySamples >= 0.0f
           && s.latencySamples <= (float) maxLatency && s.latencySamples == std::floor (s.latencySamples);
}

void FakeEngine::applyGain (float gainDb, bool invert, bool immediate)
{
    // -6 dB gives about 0.501, and inverted about -0.501.
    targetGain = std::pow (10.0f, gainDb / 20.0f) * (invert ? -1.0f : 1.0f);
    if (immediate)
    {
        currentGain = targetGain;
        rampRemaining = 0;
    }
    else
    {
        // The step starts from the gain reached so far, so a change in the middle of a ramp causes
        // no jump. Inverting from 1 to -1 passes through silence on the way.
        rampStep = (targetGain - currentGain) / (float) rampLength;
        rampRemaining = rampLength;
    }
}

bool FakeEngine::setSettings (const FakeSettings& s, bool immediate)
{
    if (! inRange (s))
    {
        // This fault takes over gain and polarity but leaves latency and bypass alone, then
        // reports success.
        if (fault == FakeFault::acceptsBadSettings)
        {
            settings.gainDb = s.gainDb;
            applyGain (s.gainDb, s.invert, immediate);
            return true;
        }
        // Here the gain moves although the call reports a refusal, which is the fault a test has
        // to notice.
        if (fault == FakeFault::appliesBeforeRefusing)
            applyGain (s.gainDb, s.invert, immediate);
        return false;
    }
    // Latency is fixed between preparations, as in the real modules.
    if (! immediate && s.latencySamples != settings.latencySamples)
        return false;
    // Repeating the current settings must not restart the ramp. Otherwise a caller that sends them
    // with every block would keep stretching the ramp.
    if (! immediate && s == settings)
        return true;
    settings = s;
    applyGain (s.gainDb, s.invert, immediate);
    if (immediate)
        latency = (int) s.latencySamples;
    return true;
}

bool FakeEngine::process (float* const* io, int numChannels, int numSamples)
{
    // Zero channels means not prepared. This check and the null check below come before any write,
    // so a refused block is left as it was.
    if (channels == 0 || numChannels != channels || numSamples < 0)
        return false;
    for (int ch = 0; ch < numChannels; ++ch)
        if (io[ch] == nullptr)
            return false;

    if (fault == FakeFault::allocates || (fault == FakeFault::allocatesWithoutLatency && latency == 0))
    {
        // The extra element keeps index 0 valid for an empty block.
        auto scratch = std::make_unique<float[]> ((std::size_t) numSamples + 1);
        scratch[0] = 0.0f;
        inputPeak = scratch[0];
    }

    // The sum runs on across blocks, so it shows that key samples were read. The key pointers are
    // the caller's and must still be valid here.
    if (keyChannels != nullptr)
        for (int k = 0; k < numKeyChannels; ++k)
            for (int i = 0; i < numSamples; ++i)
                keySum += keyChannels[k][i];

    const int size = maxLatency + 2;
    // The faulty wet path runs one sample late while the dry path and the
    // report follow the setting.
    const int wetLatency = latency + (fault == FakeFault::wrongLatency ? 1 : 0);
    // Peaks cover one block; an empty block leaves both at 0.
    inputPeak = outputPeak = 0.0f;

    for (int i = 0; i < numSamples; ++i)
    {
        // The ramp advances once per sample, outside the channel loop, so both channels get the
        // same gain.
        if (rampRemaining > 0)
        {
            currentGain += rampStep;
            // The last step sets the target itself, which removes the rounding error of the added
            // steps.
            if (--rampRemaining == 0)
                currentGain = targetGain;
        }
        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto& line = delayLines[(std::size_t) ch];
            const float x = fault == FakeFault::passesNonFinite ? io[ch][i] : sanitise (io[ch][i]);
            inputPeak = std::max (inputPeak, std::fabs (x));
            // Written before the reads below, so a latency of 0 returns the current sample.
            line[(std::size_t) writeIndex] = x;
            // Adding size keeps the index from going negative: at write position 0 with a latency
            // of 37 it reads slot size - 37.
            const float delayed = line[(std::size_t) ((writeIndex - latency + size) % size)];
            const float wet = line[(std::size_t) ((writeIndex - wetLatency + size) % size)] * currentGain;
            // Bypass returns the input delayed by the reported latency, without gain or inversion,
            // so switching it doesn't shift the signal in time. The misaligned fault returns it
            // undelayed.
            float y = settings.bypass ? (fault == FakeFault::misalignedBypass ? x : delayed) : wet;
            if (fault != FakeFault::passesNonFinite && ! std::isfinite (y))
                y = 0.0f;
            io[ch][i] = y;
            outputPeak = std::max (outputPeak, std::fabs (y));
        }
        // Moves on after both channels have used the position, since they share one write index.
        writeIndex = (writeIndex + 1) % size;
    }
    return true;
}

void FakeEngine::fillMeters (MeterSnapshot& m) const
{
    m[MeterSnapshot::inputPeak] = inputPeak;
    m[MeterSnapshot::outputPeak] = outputPeak;
}

int FakeEngine::getLatencySamples() const
{
    return latency;
}

// Keeps the pointer without copying samples. Passing null makes process skip the key.
void FakeEngine::setExternalKey (const float* const* keys, int numKeys)
{
    keyChannels = keys;
    numKeyChannels = numKeys;
}

} // namespace orvik::testing

const orvik::registry::ModuleRow* orvik::registry::detail::findTestModuleRow (std::string_view typeId) noexcept
{
    if (typeId == "c-shadel" && orvik::testing::convolutionStandIn.load())
        return &orvik::testing::standInRow();
    if (orvik::testing::linkedTypeStandIns.load())
        for (const auto& row : orvik::testing::linkedTypeRows())
            if (row.entry.typeId == typeId)
                return &row;
    if (typeId == "c-veskel" && orvik::testing::equaliserProbe.load())
        return &orvik::testing::equaliserProbeRow();
    if (typeId == "c-veskel" && orvik::testing::equaliserStandIn.load())
        return &orvik::testing::equaliserStandInRow();
    for (const auto& row : orvik::testing::fakeRows)
        if (row.entry.typeId == typeId)
            return &row;
    return nullptr;
}
