#include "tests/support/FakeModules.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <utility>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ModuleTable.h"
#include "Core/CChannel/ChannelParameters.h"
#include "Core/CHarmony/HarmonyParameters.h"
#include "Core/CMixBus/MixBusParameters.h"
#include "Core/CTune/TuneParameters.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::testing
{

const FakeType fakeTypes[8] = {
    { "test-gain", FakeFault::none },
    { "test-fault-latency", FakeFault::wrongLatency },
    { "test-fault-bypass", FakeFault::misalignedBypass },
    { "test-fault-nonfinite", FakeFault::passesNonFinite },
    { "test-fault-extremes", FakeFault::refusesExtremes },
    { "test-fault-accepts", FakeFault::acceptsBadSettings },
    { "test-fault-partial", FakeFault::appliesBeforeRefusing },
    { "test-fault-allocates", FakeFault::allocates },
};

namespace
{

ParameterSpan fakeDescriptors()
{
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

template <FakeFault fault>
std::unique_ptr<ModuleEngine> createFake (std::size_t expectedCount, const juce::XmlElement*)
{
    auto adapter = std::make_unique<FakeAdapter> (&convertFakeParameters, expectedCount, fakeDisplayName);
    adapter->engine.fault = fault;
    return adapter;
}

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

class RecorderEngine final : public ModuleEngine
{
public:
    RecorderEngine() : instance (nextInstance++) {}

    juce::Result prepare (int maxBlock, int numChannels, const float* values, std::size_t count, double, bool) override
    {
        recorderLog().add (RecorderLog::prepare, instance, maxBlock * 10 + numChannels, false);
        if (auto hook = std::exchange (recorderLog().onNextPrepare, {}))
            hook();
        if (count != 1)
            return juce::Result::fail ("Invalid C-Fake configuration");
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

class ConvolutionStandIn final : public ModuleEngine
{
public:
    explicit ConvolutionStandIn (const juce::XmlElement* element)
        : latency (element != nullptr ? element->getIntAttribute ("fakeLatency") : 0),
          fails (element != nullptr && element->getStringAttribute ("fakeFail") == "1"),
          generation (element != nullptr ? element->getIntAttribute ("generation") : 0)
    {
    }
    juce::Result prepare (int, int, const float*, std::size_t count, double, bool) override
    {
        if (fails || count != 2)
            return juce::Result::fail ("C-Shadel test IR is missing");
        return juce::Result::ok();
    }
    bool process (float* const*, int, int, const float*, std::size_t count, bool) override { return count == 2; }
    int getLatencySamples() override { return latency; }
    double getTailSeconds() override { return 1.0 + generation; }
    MeterSnapshot getMeters() override { return {}; }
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

const registry::ModuleRow standInRow { "c-shadel", false, &standInDescriptors, &createStandIn, nullptr, nullptr, nullptr };

std::atomic<bool> linkedTypeStandIns { false };

// Passes audio through and keeps the values it last played with. Probes
// register by the UUID of their module element on the message side; the
// audio thread only stores into the probe's own atomics.
class ValueProbe final : public ModuleEngine
{
public:
    explicit ValueProbe (const juce::XmlElement* element)
        : uuid (element != nullptr ? element->getStringAttribute ("uuid") : juce::String())
    {
        const std::lock_guard lock (mutex());
        probes().push_back (this);
    }
    ~ValueProbe() override
    {
        const std::lock_guard lock (mutex());
        auto& list = probes();
        list.erase (std::remove (list.begin(), list.end(), this), list.end());
    }

    juce::Result prepare (int, int, const float* values, std::size_t count, double, bool) override
    {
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
    juce::var handleCommand (const juce::var&, const float*, std::size_t) override { return {}; }

    static std::vector<float> played (const juce::String& id)
    {
        const std::lock_guard lock (mutex());
        const auto& list = probes();
        for (auto it = list.rbegin(); it != list.rend(); ++it)
            if ((*it)->uuid == id)
            {
                std::vector<float> values ((std::size_t) (*it)->count.load (std::memory_order_acquire));
                for (std::size_t k = 0; k < values.size(); ++k)
                    values[k] = (*it)->seen[k].load (std::memory_order_relaxed);
                return values;
            }
        return {};
    }

private:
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
    std::array<std::atomic<float>, 64> seen {};
    std::atomic<int> count { 0 };
};

std::unique_ptr<ModuleEngine> createValueProbe (std::size_t, const juce::XmlElement* element)
{
    return std::make_unique<ValueProbe> (element);
}

const registry::ModuleRow linkedTypeRows[] = {
    { "c-channel", false, &cchannel::buildChannelParameterDescriptors, &createValueProbe, nullptr, nullptr, nullptr },
    { "c-mixbus", false, &cmixbus::buildMixBusParameterDescriptors, &createValueProbe, nullptr, nullptr, nullptr },
    { "c-tune", false, &tune::buildTuneParameterDescriptors, &createValueProbe, nullptr, nullptr, nullptr },
    { "c-harmony", false, &harmony::buildHarmonyParameterDescriptors, &createValueProbe, nullptr, nullptr, nullptr },
};

std::atomic<bool> equaliserStandIn { false };
std::atomic<int> equaliserComparisons { 0 };

bool standInKeepsLatency (const float* oldValues, std::size_t oldCount, const float* newValues, std::size_t newCount)
{
    equaliserComparisons.fetch_add (1, std::memory_order_relaxed);
    return oldCount > 1 && newCount > 1 && oldValues[1] == newValues[1];
}

#define ORVIK_FAKE_ROW(id, fault) { id, false, &fakeDescriptors, &createFake<fault>, nullptr, nullptr, nullptr }

const registry::ModuleRow fakeRows[] = {
    ORVIK_FAKE_ROW ("test-gain", FakeFault::none),
    ORVIK_FAKE_ROW ("test-fault-latency", FakeFault::wrongLatency),
    ORVIK_FAKE_ROW ("test-fault-bypass", FakeFault::misalignedBypass),
    ORVIK_FAKE_ROW ("test-fault-nonfinite", FakeFault::passesNonFinite),
    ORVIK_FAKE_ROW ("test-fault-extremes", FakeFault::refusesExtremes),
    ORVIK_FAKE_ROW ("test-fault-accepts", FakeFault::acceptsBadSettings),
    ORVIK_FAKE_ROW ("test-fault-partial", FakeFault::appliesBeforeRefusing),
    ORVIK_FAKE_ROW ("test-fault-allocates", FakeFault::allocates),
    { "test-recorder", false, &recorderDescriptors, &createRecorder, nullptr, nullptr, nullptr },
    { "test-no-engine", false, &fakeDescriptors, nullptr, nullptr, nullptr, nullptr },
};

#undef ORVIK_FAKE_ROW

const registry::ModuleRow equaliserStandInRow { "c-veskel", false, &fakeDescriptors, &createFake<FakeFault::none>, nullptr,
                                                &standInKeepsLatency, nullptr };

float sanitise (float x)
{
    if (! std::isfinite (x))
        return 0.0f;
    return std::clamp (x, -64.0f, 64.0f);
}

} // namespace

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

void useEqualiserStandIn (bool enabled) noexcept
{
    equaliserStandIn.store (enabled);
}

int equaliserLatencyComparisons() noexcept
{
    return equaliserComparisons.load();
}

RecorderLog& recorderLog()
{
    static RecorderLog log;
    return log;
}

FakeSettings convertFakeParameters (const float* values, std::size_t, bool bypass)
{
    const auto d = fakeDescriptors();
    FakeSettings s;
    s.gainDb = (float) d[0].toPlain (values[0]);
    s.latencySamples = (float) d[1].toPlain (values[1]);
    s.invert = std::lround ((d[2].steps - 1) * values[2]) == 1;
    s.bypass = bypass;
    return s;
}

bool FakeEngine::prepare (int numChannels, bool, double sampleRate)
{
    if (numChannels < 1 || numChannels > 2 || ! std::isfinite (sampleRate) || sampleRate < 44100.0 || sampleRate > 192000.0)
        return false;
    channels = numChannels;
    preparedRate = sampleRate;
    delayLines.assign ((std::size_t) numChannels, std::vector<float> (maxLatency + 2, 0.0f));
    writeIndex = 0;
    latency = (int) settings.latencySamples;
    return true;
}

bool FakeEngine::inRange (const FakeSettings& s) const
{
    const auto gainLimit = fault == FakeFault::refusesExtremes ? 23.999f : 24.0f;
    return std::isfinite (s.gainDb) && s.gainDb >= -24.0f && s.gainDb <= gainLimit && s.latencySamples >= 0.0f
           && s.latencySamples <= (float) maxLatency && s.latencySamples == std::floor (s.latencySamples);
}

void FakeEngine::applyGain (float gainDb, bool invert, bool immediate)
{
    targetGain = std::pow (10.0f, gainDb / 20.0f) * (invert ? -1.0f : 1.0f);
    if (immediate)
    {
        currentGain = targetGain;
        rampRemaining = 0;
    }
    else
    {
        rampStep = (targetGain - currentGain) / (float) rampLength;
        rampRemaining = rampLength;
    }
}

bool FakeEngine::setSettings (const FakeSettings& s, bool immediate)
{
    if (! inRange (s))
    {
        if (fault == FakeFault::acceptsBadSettings)
        {
            settings.gainDb = s.gainDb;
            applyGain (s.gainDb, s.invert, immediate);
            return true;
        }
        if (fault == FakeFault::appliesBeforeRefusing)
            applyGain (s.gainDb, s.invert, immediate);
        return false;
    }
    // Latency is fixed between preparations, as in the real modules.
    if (! immediate && s.latencySamples != settings.latencySamples)
        return false;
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
    if (channels == 0 || numChannels != channels || numSamples < 0)
        return false;
    for (int ch = 0; ch < numChannels; ++ch)
        if (io[ch] == nullptr)
            return false;

    if (fault == FakeFault::allocates)
    {
        auto scratch = std::make_unique<float[]> ((std::size_t) numSamples + 1);
        scratch[0] = 0.0f;
        inputPeak = scratch[0];
    }

    if (keyChannels != nullptr)
        for (int k = 0; k < numKeyChannels; ++k)
            for (int i = 0; i < numSamples; ++i)
                keySum += keyChannels[k][i];

    const int size = maxLatency + 2;
    // The faulty wet path runs one sample late while the dry path and the
    // report follow the setting.
    const int wetLatency = latency + (fault == FakeFault::wrongLatency ? 1 : 0);
    inputPeak = outputPeak = 0.0f;

    for (int i = 0; i < numSamples; ++i)
    {
        if (rampRemaining > 0)
        {
            currentGain += rampStep;
            if (--rampRemaining == 0)
                currentGain = targetGain;
        }
        for (int ch = 0; ch < numChannels; ++ch)
        {
            auto& line = delayLines[(std::size_t) ch];
            const float x = fault == FakeFault::passesNonFinite ? io[ch][i] : sanitise (io[ch][i]);
            inputPeak = std::max (inputPeak, std::fabs (x));
            line[(std::size_t) writeIndex] = x;
            const float delayed = line[(std::size_t) ((writeIndex - latency + size) % size)];
            const float wet = line[(std::size_t) ((writeIndex - wetLatency + size) % size)] * currentGain;
            float y = settings.bypass ? (fault == FakeFault::misalignedBypass ? x : delayed) : wet;
            if (fault != FakeFault::passesNonFinite && ! std::isfinite (y))
                y = 0.0f;
            io[ch][i] = y;
            outputPeak = std::max (outputPeak, std::fabs (y));
        }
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

void FakeEngine::setExternalKey (const float* const* keys, int numKeys)
{
    keyChannels = keys;
    numKeyChannels = numKeys;
}

} // namespace orvik::testing

const orvik::registry::ModuleRow* orvik::registry::detail::findTestModuleRow (std::string_view typeId) noexcept
{
    if (typeId == "c-shadel" && orvik::testing::convolutionStandIn.load())
        return &orvik::testing::standInRow;
    if (orvik::testing::linkedTypeStandIns.load())
        for (const auto& row : orvik::testing::linkedTypeRows)
            if (row.typeId == typeId)
                return &row;
    if (typeId == "c-veskel" && orvik::testing::equaliserStandIn.load())
        return &orvik::testing::equaliserStandInRow;
    for (const auto& row : orvik::testing::fakeRows)
        if (row.typeId == typeId)
            return &row;
    return nullptr;
}

const orvik::ModuleCatalogueEntry* orvik::registry::detail::findTestCatalogueEntry (std::string_view typeId) noexcept
{
    // The fakes count as integrated types, so racks can hold them.
    static constexpr orvik::ModuleCatalogueEntry rows[] = {
#define ORVIK_FAKE_ENTRY(id) { id, "C-Fake", true, "test-only", "fake module for tests", 1 }
        ORVIK_FAKE_ENTRY ("test-gain"),          ORVIK_FAKE_ENTRY ("test-fault-latency"),
        ORVIK_FAKE_ENTRY ("test-fault-bypass"),  ORVIK_FAKE_ENTRY ("test-fault-nonfinite"),
        ORVIK_FAKE_ENTRY ("test-fault-extremes"), ORVIK_FAKE_ENTRY ("test-fault-accepts"),
        ORVIK_FAKE_ENTRY ("test-fault-partial"), ORVIK_FAKE_ENTRY ("test-fault-allocates"),
        ORVIK_FAKE_ENTRY ("test-recorder"),      ORVIK_FAKE_ENTRY ("test-no-engine"),
#undef ORVIK_FAKE_ENTRY
    };
    for (const auto& row : rows)
        if (row.typeId == typeId)
            return &row;
    return nullptr;
}
