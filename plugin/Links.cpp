#include "plugin/Links.h"

#include <cmath>

#include "Core/ScaleMasks.h"
#include "engine/rack/Rack.h"

namespace orvik
{
namespace
{

// Per pitch-correction scale (Major, Minor, Chromatic, Harmonic Minor,
// Melodic Minor, Harmonic Major, Major Pentatonic, Minor Pentatonic, Blues):
// the nearest of the harmoniser's Major, Minor and Chromatic.
constexpr int harmoniserScale[scaleCount] = { 0, 1, 2, 1, 1, 0, 0, 1, 1 };

} // namespace

bool isValidLinkScope (const juce::String& scope)
{
    return scope.isNotEmpty() && scope.length() <= 32
           && scope.containsOnly ("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 _-.");
}

bool tryReadLinkCell (const LinkCell& cell, LinkReading& reading) noexcept
{
    const auto before = cell.sequence.load (std::memory_order_acquire);
    if ((before & 1) != 0)
        return false;
    // Acquire loads keep the second sequence reading after them, and one
    // that sees a value written inside a change also sees its odd sequence.
    for (std::size_t k = 0; k < 3; ++k)
        reading.values[k] = cell.values[k].load (std::memory_order_acquire);
    reading.owner = cell.owner.load (std::memory_order_acquire);
    if (cell.sequence.load (std::memory_order_relaxed) != before)
        return false;
    reading.sequence = before;
    return true;
}

LinkRegistry& LinkRegistry::instance()
{
    static auto* registry = new LinkRegistry();
    return *registry;
}

LinkCell* LinkRegistry::findCell (const juce::String& scope, int group)
{
    if (! isValidLinkScope (scope) || group < 1 || group > linkGroupCount)
        return nullptr;
    const std::lock_guard lock (mutex);
    // Places fill in order and are never released, so the first free one
    // comes after every taken one.
    for (int i = 0; i < maxLinkScopes; ++i)
    {
        auto& name = scopes[(std::size_t) i];
        if (name.isEmpty())
            name = scope;
        if (name == scope)
            return &cells[(std::size_t) i][(std::size_t) (group - 1)];
    }
    return nullptr;
}

std::int32_t LinkRegistry::publish (LinkCell& cell, const std::array<float, 3>& values, std::uint64_t owner)
{
    const std::lock_guard lock (mutex);
    const auto sequence = cell.sequence.load (std::memory_order_relaxed);
    cell.sequence.store (sequence + 1, std::memory_order_relaxed);
    // Release stores publish the odd sequence along with each value.
    for (std::size_t k = 0; k < 3; ++k)
        cell.values[k].store (values[k], std::memory_order_release);
    cell.owner.store (owner, std::memory_order_release);
    cell.sequence.store (sequence + 2, std::memory_order_release);
    return sequence + 2;
}

LinkReading LinkRegistry::readLocked (const LinkCell& cell)
{
    const std::lock_guard lock (mutex);
    LinkReading reading;
    reading.sequence = cell.sequence.load (std::memory_order_relaxed);
    reading.owner = cell.owner.load (std::memory_order_relaxed);
    for (std::size_t k = 0; k < 3; ++k)
        reading.values[k] = cell.values[k].load (std::memory_order_relaxed);
    return reading;
}

LinkCell* findLinkCell (const juce::String& scope, int group)
{
    return LinkRegistry::instance().findCell (scope, group);
}

std::array<float, 3> cellToModuleForm (const LinkEntry& entry, const std::array<float, 3>& cell) noexcept
{
    if (! entry.harmoniser)
        return cell;
    const long rounded = std::lroundf (cell[1] * 8.0f);
    const auto s = (std::size_t) std::clamp (rounded, 0L, 8L);
    std::array<float, 3> module { cell[0], (float) harmoniserScale[s] * 0.5f, cell[2] };
    if (cell[2] == 0.0f && rounded >= 3)
        module[2] = (float) scaleMaskOfChoice ((int) s) / 4095.0f;
    return module;
}

std::array<float, 3> moduleToCellForm (const LinkEntry& entry, const std::array<float, 3>& module) noexcept
{
    if (! entry.harmoniser)
        return module;
    return { module[0], (float) std::clamp (std::lroundf (module[1] * 2.0f), 0L, 2L) * 0.125f, module[2] };
}

void applyLinkValues (Rack& rack, const LinkEntry& entry, const std::array<float, 3>& values)
{
    for (std::size_t k = 0; k < 3; ++k)
        if (entry.parameterIndex[k] >= 0)
            (void) rack.setModuleParameter (entry.moduleUuid, entry.parameterId[k], values[k]);
}

} // namespace orvik
