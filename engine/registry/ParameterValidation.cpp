/*
 * Judges whole value lists against the rules of their type's row: validity, schema migration,
 * latency and timing. Both validation entry points go through check, which tests the count, then
 * each value, then the row's own rule, and stops at the first failure. The remaining functions
 * look up the row and run its hook, each with a fixed answer for a type that has no row or no such
 * hook.
 */
#include "engine/registry/ParameterValidation.h"

#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterRegistry.h"

namespace orvik::registry
{
namespace
{

const char* const countMismatch = "Module parameter count does not match its descriptor";
const char* const monoPlacement = "C-Veskel: enabled mono bands require Stereo placement";

enum class Verdict
{
    valid,
    badCount,
    badValue,
    badPlacement
};

// Shared by both validation entry points; reports where it stopped so the
// message form can name the parameter. Allocates nothing.
Verdict check (std::string_view typeId, const float* values, std::size_t count, int channelMode, std::size_t& failedIndex) noexcept
{
    const auto descriptors = getParameterDescriptors (typeId);
    // The counts must agree before the loop, which indexes both lists with the same i. A type
    // without parameters is refused here even with a count of 0.
    if (descriptors.empty() || count > maxParameterCount || count != descriptors.size())
        return Verdict::badCount;

    for (std::size_t i = 0; i < count; ++i)
    {
        if (! descriptors[i].isSnapped (values[i]))
        {
            // Written for badValue alone; under the other verdicts the caller's index keeps its
            // old value.
            failedIndex = i;
            return Verdict::badValue;
        }
    }

    // The row's rule runs last, so it can rely on a full list of finite values within 0..1 and on
    // their grids. A channelMode other than 1 reaches it as 2.
    if (const auto* row = findModuleRow (typeId); row != nullptr && row->checkValues != nullptr)
        if (! row->checkValues (values, count, channelMode == 1 ? 1 : 2))
            return Verdict::badPlacement;

    return Verdict::valid;
}

bool sameValueAt (std::size_t index, const float* oldValues, std::size_t oldCount, const float* newValues, std::size_t newCount)
{
    // The comparison is exact, without a tolerance. A list too short to hold the index, or a NaN
    // on either side, counts as different, so callers err towards a latency change.
    return oldCount > index && newCount > index && oldValues[index] == newValues[index];
}

} // namespace

juce::Result validateParameterValues (std::string_view typeId, const float* values, std::size_t count, int channelMode)
{
    std::size_t failed = 0;
    switch (check (typeId, values, count, channelMode, failed))
    {
        case Verdict::valid:
            return juce::Result::ok();
        case Verdict::badCount:
            return juce::Result::fail (countMismatch);
        case Verdict::badValue:
            // The list here is the one check walked, so the failed index is within it.
            return juce::Result::fail ("Invalid value for " + getParameterDescriptors (typeId)[failed].id);
        case Verdict::badPlacement:
            return juce::Result::fail (monoPlacement);
    }
    // The four verdicts all return above; this covers the path after the switch that the language
    // still allows.
    return juce::Result::fail (countMismatch);
}

bool areParameterValuesValid (std::string_view typeId, const float* values, std::size_t count, int channelMode) noexcept
{
    std::size_t failed = 0;
    return check (typeId, values, count, channelMode, failed) == Verdict::valid;
}

juce::Result migrateParameterSchema (std::string_view typeId, int fromSchema, std::vector<float>& values,
                                     const juce::XmlElement* moduleElement)
{
    // A row migrates from every older schema, starting at 1.
    if (const auto* row = findModuleRow (typeId); row != nullptr && row->migrateSchema != nullptr && fromSchema >= 1
                                                  && fromSchema < row->entry.parameterSchema)
        return row->migrateSchema (fromSchema, values, moduleElement);

    // With a current schema of 3, schemas 1 and 2 migrate, while 0, 3 and 4 end here with the
    // values untouched. The size is passed along because a string_view need not end in a null
    // character.
    return juce::Result::fail (juce::String (typeId.data(), typeId.size()) + ": no migration from parameter schema "
                               + juce::String (fromSchema));
}

bool keepsLatency (std::string_view typeId, const float* oldValues, std::size_t oldCount, const float* newValues,
                   std::size_t newCount)
{
    const auto* row = findModuleRow (typeId);
    if (row == nullptr)
        return true;
    // A plan comparison replaces the id list entirely; latencyParameters is not consulted for such
    // a type.
    if (row->sameLatencyPlan != nullptr)
        return row->sameLatencyPlan (oldValues, oldCount, newValues, newCount);
    // Without latency parameters the answer is true whatever the lengths or contents of the two
    // lists.
    if (row->latencyParameters.empty())
        return true;

    // By position in the type's list; a parameter the list lacks cannot be
    // compared, so nothing is proven.
    const auto descriptors = getParameterDescriptors (typeId);
    for (const auto id : row->latencyParameters)
    {
        std::size_t index = 0;
        // Walks to the parameter's position; stopping at descriptors.size() means the list lacks
        // it. One missing or changed parameter settles the answer as false.
        while (index < descriptors.size() && toView (descriptors[index].id) != id)
            ++index;
        if (index == descriptors.size() || ! sameValueAt (index, oldValues, oldCount, newValues, newCount))
            return false;
    }
    return true;
}

// When this is false, keepsLatency answers true without comparing a single value, so the two
// conditions have to change together.
bool hasParameterDependentLatency (std::string_view typeId) noexcept
{
    const auto* row = findModuleRow (typeId);
    return row != nullptr && (row->sameLatencyPlan != nullptr || ! row->latencyParameters.empty());
}

bool hasKeyDetector (std::string_view typeId) noexcept
{
    const auto* row = findModuleRow (typeId);
    return row != nullptr && row->keyDetector;
}

TimingReport getTimingReport (std::string_view typeId, const float* values, std::size_t count, double bpm)
{
    const auto* row = findModuleRow (typeId);
    // A type without tempo-synced clamping gets a default-constructed report, and its values are
    // not read.
    if (row == nullptr || row->timingReport == nullptr)
        return {};
    return row->timingReport (values, count, bpm);
}

} // namespace orvik::registry
