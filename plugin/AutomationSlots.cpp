/*
 * Holds the host-visible parameters and the bank they share. Each slot keeps its value and a
 * change counter in one atomic word, so readers on other threads get a matching pair without a
 * lock. A write is snapped to the grid, judged by its origin and then stored, after which the
 * bank's change count is raised to tell the audio thread to look. Names, units and descriptors
 * live in a separate display table under its own mutex, rebuilt whenever a binding changes. The
 * code also converts between normalised values and the text shown or typed in the host.
 */
#include "plugin/AutomationSlots.h"

#include <cmath>

#include <pthread.h>

#include "engine/registry/ModuleCatalogue.h"
#include "engine/registry/ParameterRegistry.h"
#include "engine/util/NumberText.h"

namespace orvik::automation
{

namespace
{
std::uintptr_t callingThread() noexcept
{
    return (std::uintptr_t) pthread_self();
}
} // namespace

// Remembers the state it replaces, so scopes can be nested. The thread word is stored last, with
// release, because writeOriginOfCallingThread checks it first and only then trusts the origin.
ScopedWriteOrigin::ScopedWriteOrigin (Bank& b, WriteOrigin o) noexcept
    : bank (b), previousThread (b.originThread.load (std::memory_order_relaxed)), previous (b.origin.load (std::memory_order_relaxed))
{
    bank.origin.store (o, std::memory_order_relaxed);
    bank.originThread.store (callingThread(), std::memory_order_release);
}

// Puts the outer state back, so after an inner internal scope an outer editor scope on the same
// thread goes on as editor.
ScopedWriteOrigin::~ScopedWriteOrigin()
{
    bank.origin.store (previous, std::memory_order_relaxed);
    bank.originThread.store (previousThread, std::memory_order_release);
}

// A thread that has no open scope counts as the host, so code of the plug-in that sets a slot
// without a scope is subject to the editor hold.
WriteOrigin Bank::writeOriginOfCallingThread() const noexcept
{
    // Only the scope's own thread can match its word, and it stored the
    // origin before the word.
    if (originThread.load (std::memory_order_acquire) != callingThread())
        return WriteOrigin::host;
    return origin.load (std::memory_order_relaxed);
}

namespace
{

// Counts from one for the reader: slot 0 gives "0001".
juce::String fourDigits (int slot)
{
    return juce::String (slot + 1).paddedLeft ('0', 4);
}

// Packs one write into 64 bits: the low 20 bits of the millisecond clock at the top, then one bit
// for a dropped write, 11 bits of slot number, and the float's raw bits in the lower half. The
// time wraps after 1048576 ms, about 17 minutes, so it only orders records that lie close
// together.
DebugRecord makeDebugRecord (std::uint32_t now, bool leftOut, int slot, float value) noexcept
{
    return ((DebugRecord) (now & 0xfffffu) << 44) | ((DebugRecord) (leftOut ? 1 : 0) << 43)
           | ((DebugRecord) ((std::uint32_t) slot & 0x7ffu) << 32) | std::bit_cast<std::uint32_t> (value);
}

// Read once per process, on the first editor write.
int cachedEditorHold()
{
    static const int hold = editorHoldMilliseconds();
    return hold;
}

} // namespace

juce::String formatParameterValue (const ParameterDescriptor& descriptor, float v)
{
    if (! std::isfinite (v))
        v = 0.0f;
    v = snapToGrid (juce::jlimit (0.0f, 1.0f, v), descriptor.steps);
    if (! descriptor.choices.isEmpty())
    {
        if (descriptor.steps < 2)
            return descriptor.choices[0];
        // With 5 steps, 0.5 gives lround (0.5 * 4) = 2, the third choice. The clamp covers a
        // descriptor that has fewer choices than steps.
        const auto choice = juce::jlimit (0, descriptor.choices.size() - 1, (int) std::lround (v * (float) (descriptor.steps - 1)));
        return descriptor.choices[choice];
    }
    if (descriptor.unit == "boolean")
        return v > 0.5f ? "ON" : "OFF";
    const double x = descriptor.toPlain (v);
    if (descriptor.steps >= 2)
        return juce::String ((juce::int64) std::nearbyint (x));
    const auto magnitude = std::abs (x);
    // The magnitude decides, so the sign makes no difference: 3.14159 shows as 3.14 and -12.34 as
    // -12.3.
    return juce::String (x, magnitude >= 100.0 ? 0 : (magnitude >= 10.0 ? 1 : 2));
}

// Serves every kind of parameter, not just booleans. Choice names are tried first, ignoring case,
// then on/off, then a number in plain units. The third of 5 choices with 5 steps gives 2 / 4 =
// 0.5. For a boolean, text other than "on" or "1" means off.
float parseBooleanText (const ParameterDescriptor& descriptor, const juce::String& rawText)
{
    const auto text = rawText.trim();
    for (int i = 0; i < descriptor.choices.size(); ++i)
        if (descriptor.choices[i].equalsIgnoreCase (text))
            return descriptor.steps < 2 ? 0.0f : (float) i / (float) (descriptor.steps - 1);
    if (descriptor.unit == "boolean")
        return text.equalsIgnoreCase ("on") || text == "1" ? 1.0f : 0.0f;

    // A descriptor may run downwards, with its minimum above its maximum, while jlimit needs its
    // bounds in rising order.
    const double low = std::min (descriptor.minimum, descriptor.maximum);
    const double high = std::max (descriptor.minimum, descriptor.maximum);
    const double x = juce::jlimit (low, high, leadingNumber (text.toStdString()));
    if (descriptor.law == 1 && x <= 0.0)
        return 0.0f;
    float v = descriptor.toNormalised (x);
    if (! std::isfinite (v))
        v = 0.0f;
    return snapToGrid (juce::jlimit (0.0f, 1.0f, v), descriptor.steps);
}

juce::String freeSlotName (int slot)
{
    return "Free " + fourDigits (slot);
}

// The id travels in the framework's parameter-with-id base because the
// plug-in wrappers read it only from there: without it they name a
// parameter by its index, and the LV2 wrapper turns indices into URIs
// that collide ("_" for every index from 2 to 9).
Slot::Slot (Bank& owner, int slotIndex, const ParameterDescriptor* descriptor)
    : juce::AudioProcessorParameterWithID (
        juce::ParameterID { descriptor != nullptr ? "effect." + descriptor->id : "orvik.auto." + fourDigits (slotIndex), 2 },
        juce::String()),
      bank (owner), index (slotIndex),
      stepCount (descriptor != nullptr ? descriptor->steps : 0)
{
}

Slot::~Slot() = default;

float Slot::getValue() const
{
    return wordValue (valueWord.load (std::memory_order_relaxed));
}

// Host writes arriving during an editor hold are dropped entirely: neither the word nor the change
// count moves, so the audio thread never sees them. Editor writes start or extend the hold, and
// internal writes ignore it.
void Slot::setValue (float v)
{
    if (! std::isfinite (v))
        v = 0.0f;
    v = juce::jlimit (0.0f, 1.0f, v);
    v = snapToGrid (v, stepCount);

    switch (bank.writeOriginOfCallingThread())
    {
        case WriteOrigin::host:
        {
            const auto now = juce::Time::getMillisecondCounter();
            if (holdActive.load (std::memory_order_acquire))
            {
                // The signed difference stays right when the 32-bit millisecond clock wraps: a
                // deadline of 5 with now at 4294967290 gives 11, so the hold still has 11 ms to
                // run. The first host write at or after the deadline clears the flag and goes
                // through.
                if ((std::int32_t) ((std::uint32_t) holdDeadline.load (std::memory_order_relaxed) - now) > 0)
                {
                    if (bank.debugEnabled)
                        bank.debugRing[bank.ringWriteIndex.fetch_add (1) % debugRingSize].store (makeDebugRecord (now, true, index, v));
                    return;
                }
                holdActive.store (false, std::memory_order_release);
            }
            if (bank.debugEnabled)
                bank.debugRing[bank.ringWriteIndex.fetch_add (1) % debugRingSize].store (makeDebugRecord (now, false, index, v));
            break;
        }
        case WriteOrigin::editor:
            if (const auto hold = cachedEditorHold(); hold != 0)
            {
                // The deadline is stored before the flag is released, so a host thread that sees
                // the flag set also sees a deadline belonging to it.
                holdDeadline.store ((std::int32_t) (juce::Time::getMillisecondCounter() + (std::uint32_t) hold), std::memory_order_relaxed);
                holdActive.store (true, std::memory_order_release);
            }
            break;
        case WriteOrigin::internal:
            break;
    }
    store (v);
}

void Slot::store (float v) noexcept
{
    // The value and the raised counter go in together. A failed exchange reloads the word, so the
    // next try counts on from the latest write and no two writes share a counter step. Storing an
    // equal value still raises the counter.
    auto word = valueWord.load (std::memory_order_relaxed);
    while (! valueWord.compare_exchange_weak (word, makeWord (wordCounter (word) + 1, v), std::memory_order_release,
                                              std::memory_order_relaxed))
    {
    }
    // After the word, so a reader that sees the new count sees the new word.
    bank.changeCount.fetch_add (1, std::memory_order_release);
}

float Slot::getDefaultValue() const
{
    return defaultValue;
}

juce::String Slot::getName (int maximumLength) const
{
    if (maximumLength <= 0)
        return {};
    const std::lock_guard lock (bank.displayMutex);
    return bank.display[(std::size_t) index].name.substring (0, maximumLength);
}

juce::String Slot::getLabel() const
{
    const std::lock_guard lock (bank.displayMutex);
    return bank.display[(std::size_t) index].label;
}

int Slot::getNumSteps() const
{
    // Fewer than 2 steps means a continuous parameter, for which the framework's own step count is
    // used.
    return stepCount >= 2 ? stepCount : juce::AudioProcessorParameter::getNumSteps();
}

bool Slot::isDiscrete() const
{
    return stepCount > 1;
}

juce::String Slot::getText (float value, int maximumLength) const
{
    const ParameterDescriptor* descriptor = nullptr;
    {
        // The lock covers only the copying of the pointer, so that building the text does not keep
        // refreshSlotName waiting.
        const std::lock_guard lock (bank.displayMutex);
        descriptor = bank.display[(std::size_t) index].descriptor;
    }
    // A free or inactive slot has no descriptor and shows the bare value with three decimals, such
    // as 0.500.
    const auto text = descriptor != nullptr ? formatParameterValue (*descriptor, value) : juce::String (value, 3);
    return text.substring (0, juce::jmax (0, maximumLength));
}

float Slot::getValueForText (const juce::String& text) const
{
    const ParameterDescriptor* descriptor = nullptr;
    {
        const std::lock_guard lock (bank.displayMutex);
        descriptor = bank.display[(std::size_t) index].descriptor;
    }
    if (descriptor != nullptr)
        return parseBooleanText (*descriptor, text);
    // Without a descriptor the text is read as a normalised value, so "0.25" gives 0.25 and "7" is
    // clamped to 1.
    const auto v = leadingNumber (text.toStdString());
    return std::isfinite (v) ? (float) juce::jlimit (0.0, 1.0, v) : 0.0f;
}

bool Slot::isAutomatable() const
{
    return true;
}

juce::String Slot::getParameterID() const
{
    return paramID;
}

Bank::Bank()
{
    for (int i = 0; i < maxSlots; ++i)
        display[(std::size_t) i].name = freeSlotName (i);
}

// The range is checked against maxSlots, not slotCount, so a row may be set beyond the slots in
// use. The comparison must come before the copying, or no change would ever be found. False means
// either a slot out of range or a row that was already the same.
bool Bank::setBinding (int slot, const AutomationBinding& keys, BindingStatus status)
{
    if (slot < 0 || slot >= maxSlots)
        return false;
    auto& row = bindings[(std::size_t) slot];
    const bool changed = row.uuid != keys.uuid || row.typeId != keys.typeId || row.parameter != keys.parameter
                         || row.parameterSchema != keys.parameterSchema || row.status != status;
    row.uuid = keys.uuid;
    row.typeId = keys.typeId;
    row.parameter = keys.parameter;
    row.parameterSchema = keys.parameterSchema;
    row.status = status;
    if (changed)
        refreshSlotName (slot);
    return changed;
}

void Bank::refreshSlotName (int slot)
{
    const auto& row = bindings[(std::size_t) slot];
    // Built aside and moved in under the lock at the end, so a host thread asking for the name,
    // unit or descriptor never meets a half-filled entry.
    SlotDisplay next;
    if (row.status == BindingStatus::free)
        next.name = freeSlotName (slot);
    else
    {
        const auto type = registry::toView (row.typeId);
        const auto* entry = registry::findCatalogueEntry (type);
        // A module type missing from the catalogue is shown by its raw type ID, so an inactive row
        // still says what it was bound to.
        const auto moduleName = entry != nullptr ? juce::String (juce::CharPointer_UTF8 (entry->displayName.data()),
                                                                 entry->displayName.size())
                                                 : row.typeId;
        const ParameterDescriptor* descriptor = nullptr;
        if (const auto p = registry::findParameterIndex (type, row.parameter); p >= 0)
            descriptor = &registry::getParameterDescriptors (type)[(std::size_t) p];
        const auto parameterName = descriptor != nullptr ? descriptor->label : row.parameter;
        // The last four characters of the UUID tell two modules of the same type apart: one ending
        // in 9f3a shows 9F3A between the module's and the parameter's name.
        next.name = singleModule ? parameterName
                                 : moduleName + " " + row.uuid.getLastCharacters (4).toUpperCase() + " " + parameterName;

        if (row.status == BindingStatus::bound)
        {
            // Only a bound row passes its descriptor on. An inactive one uses it for the name
            // alone, so its values are shown as bare numbers.
            next.descriptor = descriptor;
            if (descriptor != nullptr && descriptor->choices.isEmpty() && descriptor->unit != "boolean"
                && descriptor->unit != "enum" && descriptor->unit != "step")
                next.label = descriptor->unit;
        }
        else
            next.name = "(inactive) " + next.name;
    }

    // The pointer may be null, as rows can be refreshed for places that hold no slot. Without a
    // descriptor the default value falls back to 0.
    if (auto* s = slots[(std::size_t) slot])
        s->defaultValue = next.descriptor != nullptr ? next.descriptor->defaultNormalised : 0.0f;
    const std::lock_guard lock (displayMutex);
    display[(std::size_t) slot] = std::move (next);
}

} // namespace orvik::automation

namespace orvik
{

int editorHoldMilliseconds()
{
    const auto text = juce::SystemStats::getEnvironmentVariable ("ORVIK_EDITOR_HOLD_MS", {});
    // The digit test also refuses signs, spaces and decimal points, so "-5" or "2.5" switches the
    // hold off just as an unset variable does.
    if (text.isEmpty() || ! text.containsOnly ("0123456789"))
        return 0;
    // Saturates instead of overflowing on long digit strings.
    int value = 0;
    for (const auto c : text)
        value = std::min (value * 10 + (int) (c - '0'), 5001);
    return std::clamp (value, 0, 5000);
}

} // namespace orvik
