#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

#include <juce_core/juce_core.h>

namespace orvik
{

class Rack;

inline constexpr int maxLinkEntries = 64;
inline constexpr int maxLinkScopes = 32;
// Groups 1 to 4 are the console groups A to D; 5 is the key link.
inline constexpr int linkGroupCount = 5;
inline constexpr int keyLinkGroup = 5;

// One shared link value set. Writers (message side, under the registry's
// mutex) make the sequence odd, write, and make it even again; readers take
// values only between two equal even sequence readings. Every field is an
// atomic because readers on other threads never take the mutex.
struct LinkCell
{
    std::atomic<std::int32_t> users { 0 };
    std::atomic<std::int32_t> sequence { 0 };
    std::atomic<std::uint64_t> owner { 0 };
    std::array<std::atomic<float>, 3> values {};
};

// A consistent copy of a cell.
struct LinkReading
{
    std::int32_t sequence = 0;
    std::uint64_t owner = 0;
    std::array<float, 3> values {};
};

// One attempt at a lock-free consistent reading; false while a writer is
// inside or wrote during the read. Any thread, audio thread included.
bool tryReadLinkCell (const LinkCell& cell, LinkReading& reading) noexcept;

// A link scope a rack document may carry: 1 to 32 letters, digits, blanks,
// "_", "-" or "."; anything else links nothing.
bool isValidLinkScope (const juce::String& scope);

// The process-wide table of link cells: 32 scopes of 5 groups. Scope places
// are taken in order of first use and never released; cells are never freed.
class LinkRegistry
{
public:
    // Created on first use and never destroyed, so that a processor torn
    // down during static destruction still finds its cells.
    static LinkRegistry& instance();

    // The cell of a scope and group, or null (see findLinkCell).
    LinkCell* findCell (const juce::String& scope, int group);

    // Message side: writes the three values and the owner as one change;
    // returns the cell's new sequence.
    std::int32_t publish (LinkCell& cell, const std::array<float, 3>& values, std::uint64_t owner);

    // Message side: a reading taken under the mutex, which serialises every
    // writer, so it never waits on the sequence.
    LinkReading readLocked (const LinkCell& cell);

private:
    LinkRegistry() = default;

    std::mutex mutex;
    std::array<juce::String, maxLinkScopes> scopes;
    std::array<std::array<LinkCell, linkGroupCount>, maxLinkScopes> cells;
};

// The registry's cell for a link scope and group: none for a scope that is
// not valid, a group outside 1..5, or when all 32 scope places hold other
// scopes.
LinkCell* findLinkCell (const juce::String& scope, int group);

// One linked module of a processor. Built on the message side while the
// audio thread is held out; the audio thread owns audioSeen.
struct LinkEntry
{
    std::int32_t moduleIndex = -1;
    std::array<std::int32_t, 3> parameterIndex { -1, -1, -1 };
    LinkCell* cell = nullptr;
    std::int32_t audioSeen = 0;
    std::int32_t messageSeen = 0;
    juce::String moduleUuid;
    std::array<juce::String, 3> parameterId;
    bool harmoniser = false;
    std::int32_t keySetIndex = -1;
};

// Cells hold the key link in the pitch-correction form (nine scales, value
// = index / 8; note set = 12-bit mask / 4095, 0 meaning the scale's own
// notes). The harmoniser has three scales (value = index / 2) and spells an
// empty note set of a scale it lacks as that scale's mask. Group links and
// pitch-correction modules pass the values through. Audio-thread safe.
std::array<float, 3> cellToModuleForm (const LinkEntry& entry, const std::array<float, 3>& cell) noexcept;
std::array<float, 3> moduleToCellForm (const LinkEntry& entry, const std::array<float, 3>& module) noexcept;

// Message side: writes the entry's linked parameters on a rack (the third
// only when the entry has one); refusals are ignored.
void applyLinkValues (Rack& rack, const LinkEntry& entry, const std::array<float, 3>& values);

} // namespace orvik
