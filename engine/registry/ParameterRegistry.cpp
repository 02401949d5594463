/*
 * Hands out each type's descriptor list and answers questions about it by parameter id. Lists come
 * from the buildDescriptors hook of the type's row, and those hooks can use
 * buildParameterDescriptors to turn a plain table into descriptors. parameterIndex maps type and
 * parameter id to a list position for the types in moduleRows, and findParameterIndex falls back
 * to a scan for other types. Positions in the index stay right only because a list never changes
 * once built.
 */
#include "engine/registry/ParameterRegistry.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <string>
#include <unordered_map>

#include "engine/registry/ModuleTable.h"
#include "engine/registry/ModuleCatalogue.h"

namespace orvik::registry
{
namespace
{

// Together with std::equal_to<>, this lets the maps be searched with a string_view, without
// building a std::string for each lookup.
struct TransparentHash
{
    using is_transparent = void;
    std::size_t operator() (std::string_view s) const noexcept { return std::hash<std::string_view> {}(s); }
};

using ParameterMap = std::unordered_map<std::string, int, TransparentHash, std::equal_to<>>;
using TypeMap = std::unordered_map<std::string, ParameterMap, TransparentHash, std::equal_to<>>;

const TypeMap& parameterIndex()
{
    // Magic static: concurrent first callers wait for one construction.
    static const TypeMap index = [] {
        TypeMap types;
        for (const auto* row : moduleRows())
        {
            const auto typeId = row->entry.typeId;
            // The entry is created even when the type's list is empty, so a lookup in such a type
            // ends at the index with -1.
            auto& parameters = types[std::string (typeId)];
            const auto list = getParameterDescriptors (typeId);
            for (std::size_t i = 0; i < list.size(); ++i)
                parameters.emplace (list[i].id.toStdString(), static_cast<int> (i)); // first position stays
        }
        return types;
    }();
    return index;
}

} // namespace

ParameterSpan getCoreParameterDescriptors (std::string_view typeId)
{
    if (! isCoreModule (typeId))
        return {};
    return getParameterDescriptors (typeId);
}

ParameterSpan getParameterDescriptors (std::string_view typeId)
{
    const auto* row = findModuleRow (typeId);
    if (row == nullptr || row->buildDescriptors == nullptr)
        return {};
    return row->buildDescriptors();
}

juce::String formatDefaultNumber (double value)
{
    std::ostringstream out;
    // The classic locale keeps the decimal point a point; under some global locales 0.5 would
    // otherwise print as "0,5".
    out.imbue (std::locale::classic());
    out << value;
    return juce::String (out.str());
}

std::vector<ParameterDescriptor> buildParameterDescriptors (const ParameterRecord* records, std::size_t count)
{
    std::vector<ParameterDescriptor> result;
    result.reserve (count);

    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& record = records[i];
        ParameterDescriptor d;
        d.id = juce::String::fromUTF8 (record.id);
        d.name = juce::String::fromUTF8 (record.name);
        d.label = d.name.toUpperCase();
        d.unit = juce::String::fromUTF8 (record.unit);
        d.minimum = record.minimum;
        d.maximum = record.maximum;
        d.steps = record.steps;
        // A flag other than 1 means the linear law.
        d.law = record.logarithmic == 1 ? 1 : 0;
        d.choices = record.choices;
        // This has to follow minimum, maximum and law, because toNormalised reads all three. A
        // linear range of 0 to 10 with default 2.5 gives 0.25.
        d.defaultNormalised = d.toNormalised (record.defaultValue);

        if (! record.choices.isEmpty())
        {
            // For a choice the default is an index: 2 shows the third choice's text. An index
            // outside the list leaves the text empty.
            const auto index = std::lround (record.defaultValue);
            d.defaultText = (index >= 0 && index < record.choices.size()) ? record.choices[(int) index] : juce::String();
        }
        else
        {
            d.defaultText = formatDefaultNumber (record.defaultValue);
        }

        result.push_back (std::move (d));
    }
    return result;
}

int findParameterIndex (std::string_view typeId, const juce::String& parameterId)
{
    const auto& index = parameterIndex();
    const auto id = toView (parameterId);

    // For an indexed type the map's answer is final: an unknown parameter gives -1 without a scan.
    if (const auto type = index.find (typeId); type != index.end())
    {
        const auto found = type->second.find (id);
        return found != type->second.end() ? found->second : -1;
    }

    // Reached by types outside the built-in table, such as a test binary's added ones. The scan
    // also returns the first match, as the index does.
    const auto list = getParameterDescriptors (typeId);
    for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].id == parameterId)
            return static_cast<int> (i);
    return -1;
}

std::vector<float> getDefaultParameterValues (std::string_view typeId)
{
    std::vector<float> values;
    for (const auto& d : getParameterDescriptors (typeId))
        values.push_back (d.defaultNormalised);
    return values;
}

bool isSnappedValue (std::string_view typeId, const juce::String& parameterId, float value)
{
    const auto index = findParameterIndex (typeId, parameterId);
    // The subscript below does no bounds check, so -1 has to leave here.
    if (index < 0)
        return false;
    return getParameterDescriptors (typeId)[(std::size_t) index].isSnapped (value);
}

} // namespace orvik::registry
