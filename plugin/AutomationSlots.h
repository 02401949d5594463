#pragma once

#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>

#include <juce_audio_processors/juce_audio_processors.h>

#include "engine/registry/ParameterDescriptor.h"

namespace orvik::automation
{

inline constexpr int maxSlots = 1024;
inline constexpr int debugRingSize = 256;

// Who is writing a slot on this thread. Code that writes on the
// processor's behalf sets it around the write (ScopedWriteOrigin); hosts
// write with the default.
enum class WriteOrigin : int
{
    host = 0,
    internal = 1,
    editor = 2,
};

class Bank;

// Marks the calling thread's slot writes of one bank as the processor's own
// for the scope's lifetime; every other thread still writes as the host.
// Message side, under the processor's mutex, so one thread at a time holds
// a bank's origin (scopes nest on that thread). Kept in the bank, not in a
// thread_local: in a plug-in loaded at run time a thread_local gets its
// storage from malloc on each thread's first touch, and a host's first
// parameter write on its audio thread would be that touch.
class ScopedWriteOrigin
{
public:
    ScopedWriteOrigin (Bank& bank, WriteOrigin origin) noexcept;
    ~ScopedWriteOrigin();
    ScopedWriteOrigin (const ScopedWriteOrigin&) = delete;
    ScopedWriteOrigin& operator= (const ScopedWriteOrigin&) = delete;

private:
    Bank& bank;
    std::uintptr_t previousThread;
    WriteOrigin previous;
};

enum class BindingStatus : std::uint8_t
{
    free = 0,
    bound = 1,
    missingModule = 2,
    typeChanged = 3,
    schemaChanged = 4,
    unknownParameter = 5,
};

// One binding row: which module parameter a slot drives.
struct AutomationBinding
{
    juce::String uuid;
    juce::String typeId;
    juce::String parameter;
    int parameterSchema = 0;
    BindingStatus status = BindingStatus::free;
};

// Where the audio thread applies a slot's value. Bit 63: valid; bits
// 32-47: module index; bits 16-31: parameter index; bits 0-15: step count.
using Route = std::uint64_t;

inline constexpr Route routeValid = Route { 1 } << 63;

constexpr Route makeRoute (int moduleIndex, int parameterIndex, int steps) noexcept
{
    return routeValid | ((Route) (std::uint16_t) moduleIndex << 32) | ((Route) (std::uint16_t) parameterIndex << 16)
           | (Route) (std::uint16_t) steps;
}
constexpr bool isValidRoute (Route r) noexcept { return (r & routeValid) != 0; }
constexpr int routeModule (Route r) noexcept { return (int) ((r >> 32) & 0xffffu); }
constexpr int routeParameter (Route r) noexcept { return (int) ((r >> 16) & 0xffffu); }
constexpr int routeSteps (Route r) noexcept { return (int) (r & 0xffffu); }

// Host-visible texts of a slot; read and written under the bank's display
// mutex only, since hosts ask for names from any thread.
struct SlotDisplay
{
    juce::String name;
    juce::String label;
    const ParameterDescriptor* descriptor = nullptr;
};

// A host write as the debug log records it. Bits 44-63: millisecond
// counter mod 2^20; bit 43: left out by the editor hold; bits 32-42: slot;
// bits 0-31: the value's float bits.
using DebugRecord = std::uint64_t;

// The value word of a slot: low half the float bits, high half a change
// counter raised by every store.
constexpr float wordValue (std::uint64_t word) noexcept
{
    return std::bit_cast<float> ((std::uint32_t) (word & 0xffffffffu));
}
constexpr std::uint32_t wordCounter (std::uint64_t word) noexcept { return (std::uint32_t) (word >> 32); }
constexpr std::uint64_t makeWord (std::uint32_t counter, float value) noexcept
{
    return ((std::uint64_t) counter << 32) | std::bit_cast<std::uint32_t> (value);
}

// One automation slot: a host parameter that a binding row points at a
// module parameter. Lock-free for the host: setValue is one compare-and-
// swap loop and one increment.
class Slot final : public juce::AudioProcessorParameterWithID
{
public:
    // descriptor: the build's parameter in a single-module build, null in
    // the rack.
    Slot (Bank& bank, int index, const ParameterDescriptor* descriptor);
    ~Slot() override;

    float getValue() const override;
    // Any thread, including real-time host threads.
    void setValue (float newValue) override;
    float getDefaultValue() const override;
    juce::String getName (int maximumLength) const override;
    juce::String getLabel() const override;
    int getNumSteps() const override;
    bool isDiscrete() const override;
    juce::String getText (float value, int maximumLength) const override;
    float getValueForText (const juce::String& text) const override;
    bool isAutomatable() const override;
    juce::String getParameterID() const override;

    int getIndex() const noexcept { return index; }
    std::uint64_t getValueWord() const noexcept { return valueWord.load (std::memory_order_acquire); }
    // Replaces the word only when it still holds `expected`; no other
    // bookkeeping. The rebinding uses it to lose cleanly to a host write.
    bool exchangeWord (std::uint64_t expected, std::uint64_t next) noexcept
    {
        return valueWord.compare_exchange_strong (expected, next, std::memory_order_acq_rel, std::memory_order_acquire);
    }

    // Normalised default the host sees; written on the message side.
    float defaultValue = 0.0f;

private:
    friend class Bank;

    void store (float v) noexcept;

    Bank& bank;
    const int index;
    const int stepCount;
    std::atomic<std::uint64_t> valueWord { 0 };
    std::atomic<std::int32_t> holdDeadline { 0 };
    std::atomic<bool> holdActive { false };
};

// The processor's slots with their binding rows, display rows and route
// words. Bindings and routes change on the message side under the
// processor's mutex; the audio thread reads routes, value words and the
// change count, and owns audioSeen and appliedChangeCount (which the
// rebinding after an install rewrites while the audio thread is held out).
class Bank
{
public:
    Bank();

    // The origin of a slot write made on this thread: the scope's on the
    // thread that holds one, the host's on every other. Any thread,
    // lock-free.
    WriteOrigin writeOriginOfCallingThread() const noexcept;

    // Writes a row; true when any key or the status changed, in which case
    // the slot's display row is recomputed. The caller holds the
    // processor's mutex.
    bool setBinding (int slot, const AutomationBinding& keys, BindingStatus status);
    // Recomputes a slot's name, label, descriptor and default value from
    // its row.
    void refreshSlotName (int slot);

    // Set by ScopedWriteOrigin only; the thread word is written last.
    std::atomic<std::uintptr_t> originThread { 0 };
    std::atomic<WriteOrigin> origin { WriteOrigin::host };

    std::array<std::atomic<Route>, maxSlots> routes {};
    std::atomic<std::int32_t> changeCount { 0 };
    bool debugEnabled = false;
    std::array<std::atomic<DebugRecord>, debugRingSize> debugRing {};
    std::atomic<std::uint32_t> ringWriteIndex { 0 };
    bool singleModule = false;
    int slotCount = maxSlots;
    std::array<Slot*, maxSlots> slots {};
    std::array<AutomationBinding, maxSlots> bindings;
    mutable std::mutex displayMutex;
    std::array<SlotDisplay, maxSlots> display;
    std::array<std::int32_t, maxSlots> audioSeen {};
    std::array<std::int32_t, maxSlots> messageSeen {};
    std::int32_t appliedChangeCount = 0;
};

// The host's text of a bound slot's normalised value, and its inverse.
juce::String formatParameterValue (const ParameterDescriptor& descriptor, float normalised);
float parseBooleanText (const ParameterDescriptor& descriptor, const juce::String& text);

// The texts a free slot shows: "Free " and its 1-based number in four digits.
juce::String freeSlotName (int slot);

// What a bound slot held before an install, so that the rebinding can tell
// a host write made meanwhile from the document's own value.
struct AutomationSnapshot
{
    int slot = 0;
    juce::String uuid;
    juce::String typeId;
    juce::String parameter;
    int parameterSchema = 0;
    std::uint64_t word = 0;
};

} // namespace orvik::automation

namespace orvik
{

// The editor-hold time host writes wait out after an editor edit of the
// same slot: "ORVIK_EDITOR_HOLD_MS" when it is all digits, at most 5000;
// otherwise 0. Read afresh on every call; the slots keep their first reading.
int editorHoldMilliseconds();

// The descriptor index of a module parameter that a slot may drive, or -1
// when the type has no such parameter or keeps it away from slots (as the
// harmoniser does with the note set its key link writes).
int bindableParameterIndex (const juce::String& typeId, const juce::String& parameterId);

} // namespace orvik
