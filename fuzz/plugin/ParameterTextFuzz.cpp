// Texts a user types into a host's parameter field, read back as a bound
// slot's and a macro's value. Every text must give a finite value in 0..1
// on its parameter's grid, whatever the text; and for a parameter with
// steps, the text the slot shows for that value reads back as the same
// value. Every parameter of every module type is tried, since their units,
// laws and choice names decide the reading.

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "engine/registry/ModuleTable.h"
#include "engine/registry/ParameterDescriptor.h"
#include "fuzz/support/FuzzSupport.h"
#include "plugin/AutomationSlots.h"
#include "plugin/Macros.h"

namespace
{

[[noreturn]] void violation (const char* what, const juce::String& detail)
{
    orvik::fuzzing::violation ("parameter-text", what, detail);
}

bool isNormalised (float v) noexcept
{
    return std::isfinite (v) && v >= 0.0f && v <= 1.0f;
}

void checkParameter (const orvik::ParameterDescriptor& descriptor, const juce::String& text)
{
    const auto v = orvik::automation::parseBooleanText (descriptor, text);
    if (! isNormalised (v) || orvik::snapToGrid (v, descriptor.steps) != v)
        violation ("a text read as a value off the parameter's range or grid",
                   descriptor.id + " = " + juce::String (v, 9) + "\n" + text);
    if (descriptor.steps < 2)
        return;
    const auto shown = orvik::automation::formatParameterValue (descriptor, v);
    if (const auto again = orvik::automation::parseBooleanText (descriptor, shown); again != v)
        violation ("the text shown for a value reads back as another value",
                   descriptor.id + ": " + juce::String (v, 9) + " shows \"" + shown + "\", read as " + juce::String (again, 9));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    // Host fields are short; longer inputs only slow the run.
    if (size > 256)
        return 0;
    // Hosts hand text over as juce::Strings made from their own valid
    // Unicode; JUCE's string functions assume as much of every string.
    if (! juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (data), (int) size))
        return 0;
    const auto text = juce::String::fromUTF8 (reinterpret_cast<const char*> (data), (int) size);

    static orvik::macros::Parameter macro (0);
    if (const auto v = macro.getValueForText (text); ! isNormalised (v))
        violation ("a macro text read as a value outside 0..1", juce::String (v, 9) + "\n" + text);

    for (const auto* row : orvik::registry::moduleRows())
        if (row->buildDescriptors != nullptr)
            for (const auto& descriptor : row->buildDescriptors())
                checkParameter (descriptor, text);
    return 0;
}
