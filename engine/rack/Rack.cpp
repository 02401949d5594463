/*
 * Edits the rack document while keeping it in step with the engines that may be rendering it.
 * Records and prepared modules are paired by index, and the mutex serialises the editing calls.
 * Value and bypass edits reach a running engine through atomics; adding a module instead holds the
 * audio out, saves the live values and destroys the engines, so the rack must be prepared again.
 * Live values can be newer than the records because automation writes them directly, which is why
 * edits start from the live list where one exists.
 */
#include "engine/rack/Rack.h"

#include <thread>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/registry/ModuleResources.h"
#include "engine/registry/ParameterValidation.h"

namespace orvik
{

std::unique_ptr<juce::XmlElement> copyXmlElement (const juce::XmlElement* element)
{
    return element != nullptr ? std::make_unique<juce::XmlElement> (*element) : nullptr;
}

namespace
{

bool isIntegratedType (const juce::String& typeId)
{
    return registry::isIntegrated (typeId);
}

juce::Result latencyRefusal (const juce::String& typeId)
{
    return juce::Result::fail (typeId + ": this change alters the module latency; apply it with a re-prepare");
}

} // namespace

Rack::Rack() = default;

// The audio is held out first so that no render can be using an engine while it is destroyed.
Rack::~Rack()
{
    suspendAudio();
    for (auto it = preparedModules.rbegin(); it != preparedModules.rend(); ++it)
        it->reset();
}

// The bit is set before the wait: tryEnterAudio needs the word to be 0, so no new render can slip
// in after the check. With a render inside, the word goes from 1 to 3, then to 2 when leaveAudio
// subtracts its bit.
void Rack::holdAudio() noexcept
{
    entryWord.fetch_or (held, std::memory_order_acq_rel);
    while ((entryWord.load (std::memory_order_acquire) & audioInside) != 0)
        std::this_thread::yield();
}

void Rack::suspendAudio()
{
    const std::lock_guard lock (mutex);
    holdAudio();
}

void Rack::resumeAudio()
{
    // An unprepared rack stays held. The exchange succeeds just from the exact value 2, so a word
    // already at 0 is left alone.
    const std::lock_guard lock (mutex);
    if (! isPrepared)
        return;
    std::uint32_t expected = held;
    entryWord.compare_exchange_strong (expected, 0, std::memory_order_release, std::memory_order_relaxed);
}

void Rack::releaseEngines()
{
    for (auto it = preparedModules.rbegin(); it != preparedModules.rend(); ++it)
        it->reset();
    preparedModules.clear();
}

// Spins until the previous value was false, yielding between tries. It can wait, so it suits the
// message side; the real-time write reports busy instead.
void Rack::acquireLiveValueLock() noexcept
{
    while (liveValueLock.exchange (true, std::memory_order_acquire))
        std::this_thread::yield();
}

void Rack::releaseLiveValueLock() noexcept
{
    liveValueLock.store (false, std::memory_order_release);
}

// The counter goes from even to odd and back, for example 6, 7, 8, so a reader can tell that a
// list was being changed. Values beyond the prepared count are ignored.
void Rack::writeLiveValues (PreparedModule& prepared, const float* values, std::size_t count) noexcept
{
    prepared.liveSequence.fetch_add (1, std::memory_order_acq_rel);
    for (std::size_t i = 0; i < count && i < prepared.valueCount; ++i)
        prepared.liveValues[i].store (values[i], std::memory_order_relaxed);
    prepared.liveSequence.fetch_add (1, std::memory_order_release);
}

// Must run before the engines are released, since automated values and the live bypass flag are
// held in the prepared modules. Records without a prepared module keep what they have.
void Rack::harvestLiveValues()
{
    for (std::size_t i = 0; i < preparedModules.size() && i < modules.size(); ++i)
    {
        const auto* prepared = preparedModules[i].get();
        if (prepared == nullptr)
            continue;
        auto& record = modules[i];
        record.values.resize (prepared->valueCount);
        for (std::size_t v = 0; v < prepared->valueCount; ++v)
            record.values[v] = prepared->liveValues[v].load (std::memory_order_relaxed);
        record.bypass = prepared->bypass.load (std::memory_order_acquire);
    }
}

// The pointer refers into the modules vector and is valid until that vector changes. If nothing
// matches, index is left untouched.
ModuleRecord* Rack::findRecord (const juce::String& uuid, std::size_t* index)
{
    for (std::size_t i = 0; i < modules.size(); ++i)
        if (modules[i].uuid == uuid)
        {
            if (index != nullptr)
                *index = i;
            return &modules[i];
        }
    return nullptr;
}

// Keeps the record order, so a position in the result is also the module's index in the rack.
std::vector<graph::ModuleRef> Rack::moduleRefs (const std::vector<ModuleRecord>& records) const
{
    std::vector<graph::ModuleRef> refs;
    refs.reserve (records.size());
    for (const auto& r : records)
        refs.push_back ({ r.uuid, r.bus, r.externalKey });
    return refs;
}

std::vector<ModuleRecord> Rack::getModules() const
{
    const std::lock_guard lock (mutex);
    return modules;
}

// The checks come before anything is torn down, so a refusal leaves a running rack running. The
// 64th module is accepted and the 65th refused.
juce::Result Rack::addModule (const juce::String& typeId, juce::String* newUuid)
{
    const std::lock_guard lock (mutex);
    if (! isIntegratedType (typeId))
        return juce::Result::fail ("No integrated native engine for " + typeId);
    if (modules.size() >= (std::size_t) maxModules)
        return juce::Result::fail ("Development graph capacity 64 exceeded");

    // suspendAudio locks the mutex again, which works because it is recursive. The order matters:
    // hold the audio, save the live values, then destroy the engines. The audio stays held on
    // return because the rack is no longer prepared.
    suspendAudio();
    harvestLiveValues();
    releaseEngines();
    isPrepared = false;

    ModuleRecord record;
    record.uuid = juce::Uuid().toDashedString();
    record.typeId = typeId;
    record.values = registry::getDefaultParameterValues (registry::toView (typeId));
    record.preserved = registry::makeDefaultModuleElement (registry::toView (typeId));

    if (newUuid != nullptr)
        *newUuid = record.uuid;
    modules.push_back (std::move (record));
    return juce::Result::ok();
}

juce::Result Rack::setModuleParameter (const juce::String& uuid, const juce::String& parameterId, float value)
{
    const std::lock_guard lock (mutex);
    std::size_t index = 0;
    auto* record = findRecord (uuid, &index);
    if (record == nullptr)
        return juce::Result::fail ("Module UUID not found");
    if (! isIntegratedType (record->typeId))
        return juce::Result::fail ("Module is unavailable; preserved data is not editable as DSP");

    const auto type = registry::toView (record->typeId);
    const auto parameter = registry::findParameterIndex (type, parameterId);
    if (parameter < 0 || ! registry::isSnappedValue (type, parameterId, value))
        return juce::Result::fail ("Unknown, out-of-range or unsnapped parameter");

    // Works on a copy, so a refused value leaves the record as it was. With an engine present, the
    // live lock is held from this read to the write, so no other holder of the lock can change the
    // list in between; each return on the way must release it.
    auto values = record->values;
    auto* prepared = index < preparedModules.size() ? preparedModules[index].get() : nullptr;
    if (prepared != nullptr)
    {
        acquireLiveValueLock();
        values.resize (prepared->valueCount);
        for (std::size_t v = 0; v < prepared->valueCount; ++v)
            values[v] = prepared->liveValues[v].load (std::memory_order_relaxed);
    }
    if ((std::size_t) parameter >= values.size())
    {
        if (prepared != nullptr)
            releaseLiveValueLock();
        return juce::Result::fail ("Unknown, out-of-range or unsnapped parameter");
    }

    const auto liveValue = values[(std::size_t) parameter];
    values[(std::size_t) parameter] = value;

    // The whole list is validated, not just the new value, so rules spanning several parameters
    // can apply. A channel count of 0 is passed while the rack is not prepared.
    const auto valid = registry::validateParameterValues (type, values.data(), values.size(), isPrepared ? numChannels : 0);
    if (valid.failed())
    {
        if (prepared != nullptr)
            releaseLiveValueLock();
        return valid;
    }

    if (prepared != nullptr)
    {
        // Rebuilds the list as it was before the edit, so the latency comparison sees a difference
        // in this one parameter alone.
        auto old = values;
        old[(std::size_t) parameter] = liveValue;
        if (! registry::keepsLatency (type, old.data(), old.size(), values.data(), values.size()))
        {
            releaseLiveValueLock();
            return latencyRefusal (record->typeId);
        }
        prepared->liveSequence.fetch_add (1, std::memory_order_acq_rel);
        prepared->liveValues[(std::size_t) parameter].store (value, std::memory_order_relaxed);
        prepared->liveSequence.fetch_add (1, std::memory_order_release);
        releaseLiveValueLock();
    }

    // Stores the full list, so values automated since the last edit enter the record as well.
    record->values = std::move (values);
    return juce::Result::ok();
}

// With checkOnly the same checks run, including the latency comparison against the live values,
// but neither the engine nor the record changes. The list must have exactly the record's length.
juce::Result Rack::setModuleParameters (const juce::String& uuid, const std::vector<float>& values, bool checkOnly)
{
    const std::lock_guard lock (mutex);
    std::size_t index = 0;
    auto* record = findRecord (uuid, &index);
    if (record == nullptr)
        return juce::Result::fail ("Module UUID not found");
    if (! isIntegratedType (record->typeId) || values.size() != record->values.size())
        return juce::Result::fail ("Module is unavailable or the parameter list does not match its type");

    const auto type = registry::toView (record->typeId);
    const auto valid = registry::validateParameterValues (type, values.data(), values.size(), isPrepared ? numChannels : 0);
    if (valid.failed())
        return valid;

    if (auto* prepared = index < preparedModules.size() ? preparedModules[index].get() : nullptr)
    {
        acquireLiveValueLock();
        std::vector<float> old (prepared->valueCount);
        for (std::size_t v = 0; v < prepared->valueCount; ++v)
            old[v] = prepared->liveValues[v].load (std::memory_order_relaxed);
        if (! registry::keepsLatency (type, old.data(), old.size(), values.data(), values.size()))
        {
            releaseLiveValueLock();
            return latencyRefusal (record->typeId);
        }
        if (! checkOnly)
            writeLiveValues (*prepared, values.data(), values.size());
        releaseLiveValueLock();
    }

    if (! checkOnly)
        record->values = values;
    return juce::Result::ok();
}

// The flag is a single atomic, so it needs neither the live value lock nor a sequence step. It is
// written to both places because harvestLiveValues later copies the prepared flag over the
// record's.
juce::Result Rack::setModuleBypass (const juce::String& uuid, bool bypass)
{
    const std::lock_guard lock (mutex);
    std::size_t index = 0;
    auto* record = findRecord (uuid, &index);
    if (record == nullptr)
        return juce::Result::fail ("Module UUID not found");
    if (! isIntegratedType (record->typeId))
        return juce::Result::fail ("Unavailable module bypass is opaque; preserved without DSP edits");
    record->bypass = bypass;
    if (auto* prepared = index < preparedModules.size() ? preparedModules[index].get() : nullptr)
        prepared->bypass.store (bypass, std::memory_order_release);
    return juce::Result::ok();
}

// Replaces the UiState children of the root with a copy of the given element, so the caller keeps
// its own. Null just removes them.
void Rack::setUiState (const juce::XmlElement* uiState)
{
    const std::lock_guard lock (mutex);
    if (preservedRoot == nullptr)
        preservedRoot = std::make_unique<juce::XmlElement> ("OrvikPreset");
    for (auto* child = preservedRoot->getFirstChildElement(); child != nullptr;)
    {
        // The successor is fetched first because removeChildElement deletes the child here.
        auto* next = child->getNextElement();
        if (child->hasTagName ("UiState"))
            preservedRoot->removeChildElement (child, true);
        child = next;
    }
    if (uiState != nullptr)
        preservedRoot->addChildElement (new juce::XmlElement (*uiState));
}

} // namespace orvik
