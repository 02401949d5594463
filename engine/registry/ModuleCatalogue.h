#pragma once

#include <string_view>

#include <juce_core/juce_core.h>

namespace orvik
{

// One constant row of the module catalogue. Rows live in static storage and
// are handed out by address; they are never copied or freed.
struct ModuleCatalogueEntry
{
    std::string_view typeId;
    std::string_view displayName;
    bool integrated;
    std::string_view provenance;
    std::string_view description;
    int parameterSchema;
};

namespace registry
{

// The catalogue is the entry of every module type's row (ModuleTable.h), in
// table order, which is the order the parameter index is built in.

// Exact, case-sensitive match on the whole id; nothing is trimmed. A test
// binary's fake types follow the built-in ones. Pure and lock-free: safe on
// the audio thread.
const ModuleCatalogueEntry* findCatalogueEntry (std::string_view typeId) noexcept;

bool isIntegrated (const juce::String& typeId);

// juce::String holds UTF-8; this view is valid while the string lives.
inline std::string_view toView (const juce::String& s) noexcept
{
    return { s.toRawUTF8(), s.getNumBytesAsUTF8() };
}

} // namespace registry
} // namespace orvik
